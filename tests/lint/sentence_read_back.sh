#!/usr/bin/env bash
# A refusal crosses from one process to another as fields (its error, the
# path and what lay there), and the process that prints it words it: no code
# recognises a sentence again by its shape. A sentence read back is wrong the
# day its words change, and takes whatever a path or a peer says that looks
# like one for it.
#
# The check reads src/ with comments blanked and fails on:
#  - a reader named for the job: a call or definition of a function whose
#    name is is…, from…, parse… or read… followed by Sentence (isSentence,
#    fromSentence, readSentenceOf);
#  - a phrase of the sentences that name what lay at a name of a home (the
#    middles src/base/name_refusal.cpp words them with, read from that file)
#    in a string literal that is looked for rather than written: on a line
#    that finds, compares or tests a text's start or end with it, or in a
#    table of them (a braced list).
# A line that must do so otherwise is listed in sentence_read_back.allow with
# the reason (an entry must match a hit).
set -u
root="$1"
allow="${KEL_SENTENCE_READ_BACK_ALLOW:-$(cd "$(dirname "$0")" && pwd)/sentence_read_back.allow}"
command -v perl >/dev/null 2>&1 || { echo "sentence read back: perl is not installed"; exit 1; }
lib=$(cd "$(dirname "$0")" && pwd)
cd "$root" || exit 1
words="src/base/name_refusal.cpp"
[ -f "$words" ] || { echo "sentence read back: $words is missing"; exit 1; }
out=$(find src \( -name '*.cpp' -o -name '*.h' \) -type f -print | sort |
  perl -e '
use strict;
use warnings;
my ($allow_file, $words, $lib) = @ARGV;
require "$lib/allow_list.pl";
my $allow = AllowList::load($allow_file);
# The middles of the sentences, as the wording file spells them: every
# string literal there that opens with " is " and ends with " (".
my @phrases;
{
  open(my $w, "<", $words) or die "cannot read $words";
  local $/;
  my $t = <$w>;
  while ($t =~ /"( is [^"\\]*? \()"/g) { push @phrases, $1; }
}
print "BAD\t$words: no sentence phrase found to look for\n" unless @phrases;
my $phrase = @phrases ? join("|", map { quotemeta } @phrases) : "(?!)";
my $reader = qr/\b(?:is|from|parse|read)\w*Sentence\w*\s*\(/;
my $looks = qr/\b(?:find|rfind|find_first_of|starts_with|ends_with|contains|compare|strstr|search)\s*\(|[!=]=/;
AllowList::each_source(sub {
  my ($file, $lines, $text) = @_;
  return if $file eq $words;
  my @code = split /\n/, $text, -1;
  my %hit;
  for my $i (0 .. $#code) {
    my $l = $code[$i];
    $hit{$i + 1} = 1 if $l =~ $reader;
    next unless $l =~ /"[^"]*(?:$phrase)/;
    # A phrase looked for on its line, or one entry of a braced table.
    my $table = 0;
    for (my $j = $i; $j >= 0 && $j > $i - 8; --$j) {
      if ($code[$j] =~ /(?:\[\s*\w*\s*\]|=)\s*\{\s*$|(?:\[\s*\w*\s*\]|=)\s*\{\s*"/) { $table = 1; last; }
      last if $j < $i && $code[$j] =~ /;\s*$/;
    }
    $hit{$i + 1} = 1 if $l =~ $looks || $table;
  }
  AllowList::report($allow, $file, $lines, \%hit);
});
AllowList::finish($allow);
' "$allow" "$words" "$lib")
source "$lib/allow_list.sh"
allow_verdict "$out" "a sentence read back by its shape (carry the refusal as fields and word it where it is printed; or list a line that must read words in sentence_read_back.allow with the reason):" "sentence read back"
