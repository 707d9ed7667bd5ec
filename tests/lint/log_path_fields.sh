#!/usr/bin/env bash
# A path in a log line is the account's word (its home, a name in a folder of
# it) and may hold any byte, and so may a key a peer submits (an attention
# surface's key): a control byte written raw forges or breaks the line it
# sits in. Every log call whose format names such a field (path=, dir=,
# home=, file=, temporary=, directory=, cwd=, exe=, socket=, sock=,
# socket_dir=, kel_home=, key=) passes that field's argument through an
# escape (escapeControlsForLog, escapeLogWord, terminalSafe, a file's own
# forLog or safe wrapper), a value named for being escaped (safe…,
# …escaped…), or a name the file sets from one of those escapes.
#
# The check reads src/ with comments blanked, matches each {} of the format
# to its argument, and fails on a path field whose argument is not escaped.
# A call that must pass a path as it is is listed in log_path_fields.allow
# with the reason (an entry must match a hit).
set -u
root="$1"
allow="${KEL_LOG_PATH_FIELDS_ALLOW:-$(cd "$(dirname "$0")" && pwd)/log_path_fields.allow}"
command -v perl >/dev/null 2>&1 || { echo "log path fields: perl is not installed"; exit 1; }
lib=$(cd "$(dirname "$0")" && pwd)
cd "$root" || exit 1
out=$(find src \( -name '*.cpp' -o -name '*.h' \) -type f -print | sort |
  perl -e '
use strict;
use warnings;
my ($allow_file, $lib) = @ARGV;
require "$lib/allow_list.pl";
my $allow = AllowList::load($allow_file);
my $fields = qr/(?:path|dir|home|file|temporary|directory|cwd|exe|socket|sock|socket_dir|kel_home|key)/;
my $named = qr/(?:path|home|dir|directory|temporary|socketPath|target|home_dir|state_dir)/;
my $escapes = qr/(?:escapeControlsForLog|escapeLogWord|terminalSafe|forLog|safe)/;
my $escaped = qr/\b$escapes\s*\(|\b\w*(?:[Ss]afe|[Ee]scaped)\w*\b/;
AllowList::each_source(sub {
  my ($file, $lines, $text) = @_;
  my %hit;
  # Names this file sets from an escape (const std::string sl = forLog(s)):
  # a field that writes one of them is escaped.
  my %escaped_name;
  $escaped_name{$1} = 1 while $text =~ /\b(\w+)\s*=\s*$escapes\s*\(/g;
  while ($text =~ /[.>]\s*(?:err|warn|info)\s*\(\s*(?=")/g) {
    my $start = pos($text);
    my $line = 1 + (substr($text, 0, $start) =~ tr/\n//);
    # The call s arguments, up to its closing parenthesis.
    my ($depth, $i, $arg) = (1, $start, "");
    my @args;
    while ($i < length($text) && $depth > 0) {
      my $c = substr($text, $i, 1);
      if ($c eq "\"") {
        my $rest = substr($text, $i);
        $rest =~ /^("(?:\\.|[^"\\\n])*")/;
        $arg .= $1; $i += length($1); next;
      }
      $depth++ if $c =~ /[([{]/;
      $depth-- if $c =~ /[)\]}]/;
      last if $depth == 0;
      if ($c eq "," && $depth == 1) { push @args, $arg; $arg = ""; } else { $arg .= $c; }
      $i++;
    }
    push @args, $arg;
    my $format = join("", shift(@args) =~ /"((?:\\.|[^"\\])*)"/g);
    my $n = 0;
    while ($format =~ /(\w*)=?\{[^}]*\}/g) {
      my $name = $1;
      my $value = $args[$n++] // "";
      # A path field, or a value whose own name says it is a path (the
      # format names it in its words: "run target {} cannot be read").
      (my $bare = $value) =~ s/^\s+|\s+$//g;
      next unless $name =~ /^$fields$/ || $bare =~ /^[\w.>*-]*?(?:\b|_)$named(?:_|\(\))?$/;
      $hit{$line} = 1 unless $value =~ $escaped || $escaped_name{$bare};
    }
  }
  AllowList::report($allow, $file, $lines, \%hit);
});
AllowList::finish($allow);
' "$allow" "$lib")
source "$lib/allow_list.sh"
allow_verdict "$out" "a path written raw in a log line (pass it through escapeControlsForLog; or list a call that must write it as it is in log_path_fields.allow with the reason):" "log path fields"
