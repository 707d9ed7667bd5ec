#!/usr/bin/env bash
# A test never runs a kel verb again after it failed: a loop that reruns the
# verb under test until it says what the test wants hides every early answer
# (a refusal, a wrong result, a verb that did its work once too often) and
# passes on the one run that happened to come late enough. A test waits for
# the state through another look (a file, the host's log, /proc, a verb that
# is not under test), then runs the verb once and asserts on what it said.
#
# The check reads tests/ with comments and string literals blanked and finds
# a run of kel inside a wait loop: the condition given to waitUntil,
# eventually or pollUntil, the body of a hand-written while or do loop whose
# condition or body reads a clock or a deadline, or of a for loop whose head
# does (a for loop over a table or a count that times its turns waits for
# nothing), and the body of any for, while or do loop that sleeps between
# its turns (a counted retry). A run of kel is a call of
# kel, runKel, spawnKel, keld or kelImage, a use of KEL_BINARY or kelBinary(),
# or a call of a function or lambda of the same file whose own body has one,
# however many such calls deep. A shell loop written in a test's string that
# runs kel until it succeeds (`until kel …; do`, `while ! kel …; do`) is a
# wait loop too.
# A loop that reruns a look that is not the verb under test is listed in
# verb_in_wait_loop.allow with the reason (an entry must match a hit).
set -u
root="$1"
allow="${KEL_VERB_IN_WAIT_LOOP_ALLOW:-$(cd "$(dirname "$0")" && pwd)/verb_in_wait_loop.allow}"
command -v perl >/dev/null 2>&1 || { echo "verb in wait loop: perl is not installed"; exit 1; }
lib=$(cd "$(dirname "$0")" && pwd)
cd "$root" || exit 1
out=$(find tests -path tests/lint -prune -o \( -name '*.cpp' -o -name '*.h' \) -type f -print | sort |
  perl -e '
use strict;
use warnings;
my ($allow_file, $lib) = @ARGV;
@ARGV = ();
require "$lib/allow_list.pl";
my $allow = AllowList::load($allow_file);
my $direct = qr/\b(?:kel|runKel|spawnKel|keld|kelImage|kelBinary)\s*\(|\bKEL_BINARY\b/;
my %skip = map { $_ => 1 } qw(if while for switch catch return sizeof decltype alignof static_assert);
# The end of the bracketed region that opens at $i ("(" or "{").
sub close_of {
  my ($t, $i) = @_;
  my $open = substr($t, $i, 1);
  my $close = $open eq "(" ? ")" : "}";
  my $depth = 0;
  for (my $j = $i; $j < length($t); ++$j) {
    my $c = substr($t, $j, 1);
    if ($c eq $open) { ++$depth; }
    elsif ($c eq $close) { return $j if --$depth == 0; }
  }
  return length($t) - 1;
}
# The body of a loop without the loops nested in it: whether the loop itself
# sleeps between its turns, not a wait loop inside it.
sub own_level {
  my ($b) = @_;
  my $t = substr($b, 1);
  while ($t =~ /\b(?:while|for)\s*\(|\bdo\s*(?=\{)/g) {
    my $p = $-[0];
    my $q = pos($t);
    my $brace;
    if (substr($t, $q - 1, 1) eq "(") {
      my $head_end = close_of($t, $q - 1);
      if (substr($t, $head_end + 1) !~ /^\s*\{/) {
        # A loop of one statement, up to its semicolon.
        my $semi = index($t, ";", $head_end);
        $semi = length($t) - 1 if $semi < 0;
        substr($t, $p, $semi - $p + 1) = " " x ($semi - $p + 1);
        pos($t) = $p;
        next;
      }
      $brace = $head_end + 1 + $+[0] - 1;
    } else {
      $brace = $q;
    }
    my $end = close_of($t, $brace);
    substr($t, $p, $end - $p + 1) = " " x ($end - $p + 1);
    pos($t) = $p;
  }
  return $t;
}
# The text of a file with comments blanked and string literals emptied.
sub code_of {
  my ($raw) = @_;
  (my $text = $raw) =~ s{ ( //[^\n]* | /\*.*?\*/ )
            | ( (?:u8|u|U|L)?R"([^(\s]{0,16})\(.*?\)\3" | (?:u8|u|U|L)?"(?:\\.|[^"\\\n])*" | (?:u8|u|U|L)?\x27(?:\\.|[^\x27\\\n])*\x27 ) }
            { defined $1 ? AllowList::blank($1) : "\"\"" . substr(AllowList::blank($2), 1) }gsex;
  return $text;
}
# The functions and lambdas of a text whose body runs kel by `$runs`.
sub runners_of {
  my ($text, $runs) = @_;
  my %runner;
  while ($text =~ /\b(\w+)\s*(?:=\s*\[[^\]]*\]\s*)?\(/g) {
    my $name = $1;
    next if $skip{$name} || $name =~ /^[A-Z0-9_]+$/;
    my $paren = pos($text) - 1;
    my $end = close_of($text, $paren);
    my $rest = substr($text, $end + 1, 200);
    next unless $rest =~ /^\s*(?:const\s*)?(?:noexcept\s*)?(?:->\s*[\w:<>,\s*&]+?)?\s*\{/;
    my $brace = $end + 1 + $+[0] - 1;
    my $body = substr($text, $brace, close_of($text, $brace) - $brace + 1);
    $runner{$name} = 1 if $body =~ $runs;
  }
  while ($text =~ /\b(\w+)\s*=\s*\[[^\]]*\]\s*(?:\([^()]*\))?[^;{()]*\{/g) {
    my $name = $1;
    my $brace = pos($text) - 1;
    my $body = substr($text, $brace, close_of($text, $brace) - $brace + 1);
    $runner{$name} = 1 if $body =~ $runs;
  }
  return %runner;
}
sub runs_of {
  my (%runner) = @_;
  return %runner ? qr/$direct|(?<![:.>\w])(?:@{[join "|", map { quotemeta } sort keys %runner]})\s*\(/ : $direct;
}
my @files = <STDIN>;
chomp @files;
my %raw;
for my $file (@files) {
  open(my $fh, "<", $file) or next;
  local $/;
  $raw{$file} = <$fh>;
  close $fh;
}
# The runners the shared fixtures give every test (the `within` of a
# fixture, a helper that runs kel in a home), found first.
my %shared;
for my $file (grep { m{^tests/support/} } @files) {
  next unless defined $raw{$file};
  %shared = (%shared, runners_of(code_of($raw{$file}), $direct));
}
# A runner of a runner is a runner: grow the set until it holds.
sub closed {
  my ($text, %runner) = @_;
  for (;;) {
    my $n = keys %runner;
    %runner = (%runner, runners_of($text, runs_of(%runner)));
    return %runner if keys %runner == $n;
  }
}
%shared = closed(join("\n", map { code_of($raw{$_}) } grep { m{^tests/support/} && defined $raw{$_} } @files), %shared);
for my $file (@files) {
  next unless defined $raw{$file};
  my $raw = $raw{$file};
  my @lines = split /\n/, $raw, -1;
  my $text = code_of($raw);
  # The functions and lambdas of this file whose body runs kel, the shared
  # runners among them.
  my %runner = closed($text, %shared);
  my $runs = runs_of(%runner);
  # The wait loops: [start, end] offsets of what each reruns.
  my @loops;
  while ($text =~ /\b(waitUntil|eventually|pollUntil)\s*\(/g) {
    my $p = pos($text) - 1;
    push @loops, [$p, close_of($text, $p)];
  }
  my $clock = qr/\bnow\s*\(|deadline|Deadline|\buntil\b/;
  my $sleeps = qr/\b(?:sleep_for|sleep_until|usleep|nanosleep|sleep)\s*\(/;
  while ($text =~ /\b(while|for)\s*\(/g) {
    my $kind = $1;
    my $p = pos($text) - 1;
    my $head_end = close_of($text, $p);
    my $head = substr($text, $p, $head_end - $p + 1);
    my $after = substr($text, $head_end + 1);
    next unless $after =~ /^\s*\{/;
    my $brace = $head_end + 1 + $+[0] - 1;
    my $end = close_of($text, $brace);
    my $body = substr($text, $brace, $end - $brace + 1);
    # A for loop walks a table or counts unless its own head waits; a while
    # loop waits when its head or its body reads the clock.
    next unless $head =~ $clock || own_level($body) =~ $sleeps || $kind eq "while" && $body =~ $clock;
    push @loops, [$p, $end];
  }
  while ($text =~ /\bdo\s*\{/g) {
    my $brace = pos($text) - 1;
    my $end = close_of($text, $brace);
    my $tail = substr($text, $end + 1, 400);
    my $body = substr($text, $brace, $end - $brace + 1);
    next unless $tail =~ /^\s*while\s*\(([^;]*)\)\s*;/ && ($1 =~ $clock || $body =~ $clock || own_level($body) =~ $sleeps);
    push @loops, [$brace, $end];
  }
  my %hit;
  for my $l (@loops) {
    my $region = substr($text, $l->[0], $l->[1] - $l->[0] + 1);
    while ($region =~ /$runs/g) {
      my $at = $l->[0] + $-[0];
      my $line = 1 + (substr($text, 0, $at) =~ tr/\n//);
      $hit{$line} = 1;
    }
  }
  # A shell loop in a string that runs kel again until it succeeds: from
  # its `until` or `while !` to its `done`, with a run of kel between.
  (my $nocomment = $raw) =~ s{ ( //[^\n]* | /\*.*?\*/ ) | ( "(?:\\.|[^"\\\n])*" ) }
            { defined $1 ? AllowList::blank($1) : $2 }gsex;
  while ($nocomment =~ /"[^"\n]*?(?:(?<![-\w])until|\bwhile\s+!)\s[^"\n]*"/g) {
    my $at = $-[0];
    my $span = substr($nocomment, $at, 800);
    $span = $1 if $span =~ /^(.*?\bdone\b)/s;
    next unless $span =~ /;\s*do\b/ && $span =~ /\bKEL_BINARY\b|\bkelBinary\s*\(|\bkel\s+[a-z]/;
    $hit{1 + (substr($nocomment, 0, $at) =~ tr/\n//)} = 1;
  }
  AllowList::report($allow, $file, \@lines, \%hit);
}
AllowList::finish($allow);
' "$allow" "$lib")
source "$lib/allow_list.sh"
allow_verdict "$out" "a kel verb run again inside a wait loop (wait for the state through another look, then run the verb once and check what it said; or list a look that is not the verb under test in verb_in_wait_loop.allow with the reason):" "verb in wait loop"
