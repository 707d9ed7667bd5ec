#!/usr/bin/env bash
# A function of src/ that nothing calls outside its own declarations and
# definitions is dead code: it reads as a road the program takes, and it rots
# unseen. The check tags every function, prototype and class of src/
# (universal ctags) and reads src, tests, fuzz, bench and tools with their
# comments and string literals blanked. A use counts as a caller only where it
# calls or names that function, never in a declaration or definition of its
# name (the first use of the name on a line that ctags tags with it):
# - a member function: after "." or "->" before its "(" (the type of the
#   object is not known here, so any class's member of that name is called),
#   after "Class::" naming its class, a base or a derived class (a call, or a
#   reference as in &Class::name), or called unqualified inside the code of
#   its class, a base or a derived class (a static member also when named
#   there alone, handed on as a function; for an instance member the name
#   alone is a parameter or a variable, as a constructor's argument of the
#   accessor's name);
# - a free function: called or referenced unqualified (name( , &name, or the
#   name alone as an argument, a template argument, an initializer or what a
#   return gives), or after "ns::" naming its innermost namespace or an alias
#   of it;
# - a constructor or a deduction guide: any use of its class's name.
# A name after an enumeration's name (Level::debug) is an enumerator, never a
# function.
# What the language calls by convention is not ours to call: the standard
# lockable and shared-lockable members, fmt's explicit instantiations, macros
# (upper-case names), constant-expression checks used only in a static_assert,
# and main. A function that must stay uncalled says why on the line above its
# declaration with "Kept uncalled:".
#
# With "program" after the tree, the callers are the program's own: src,
# less the code that only a test build compiles (inside a KEL_TEST_SEAMS
# guard). A fuzz target drives a reader as a test does, so it calls nothing
# for the program. A function a src/ header declares that only tests, fuzz
# targets, benchmarks or tools call is a road no user takes, shipped
# unexercised, whose tests prove that road alone.
# Exempt besides the above: destructors and operators, what only a test build
# compiles (a definition inside a KEL_TEST_SEAMS guard), and the names of
# uncalled_in_program.allow, each with the reason it stays.
set -u
root="$1"
program=0
[ "${2:-}" = program ] && program=1
allow="$(cd "$(dirname "$0")" && pwd)/uncalled_in_program.allow"
command -v ctags >/dev/null 2>&1 || { echo "uncalled functions: ctags (universal-ctags) is not installed"; exit 1; }
command -v perl >/dev/null 2>&1 || { echo "uncalled functions: perl is not installed"; exit 1; }
tags=$(mktemp)
trap 'rm -f "$tags" "$tags.hits"' EXIT
callers=(src tests fuzz bench tools)
((program)) && callers=(src)
(cd "$root" && ctags -R --languages=C++ --kinds-C++=fpcsug --fields=+neKpi --fields-C++=+{properties} -x \
  --_xformat='%N	%F	%n	%K	%p	%s	%{end}	%i	%{C++.properties}' src) >"$tags"
cd "$root" || exit 1
# shellcheck disable=SC2016
perl -e '
use strict;
use warnings;
my ($program, $allow_file, $tags_file, @callers) = @ARGV;
my %convention = map { $_ => 1 } qw(lock lock_shared unlock unlock_shared try_lock try_lock_shared
                                    to_decimal thousands_sep_impl main);
# Namespaces of the libraries kel uses: a call through one is never ours.
my %external = map { $_ => 1 } qw(std fmt testing benchmark hwy nlohmann toml);
my %allowed;
if ($program && open(my $a, "<", $allow_file)) {
  while (<$a>) { s/#.*//; $allowed{$1} = 1 if /^\s*(\S+)/; }
}

# Tags: functions and prototypes grouped by entity (scope and name), the line
# ranges of each class (its body, and the bodies of its members defined out
# of line), and what each class derives from.
my (%entity, %names, %tagline, %ranges, %class_short, %bases_short, %namespace, %enum_short, %static_member);
open(my $t, "<", $tags_file) or die "uncalled functions: $tags_file: $!";
while (<$t>) {
  chomp;
  my ($name, $file, $line, $kind, $skind, $scope, $end, $inh, $props) = split /\t/, $_, -1;
  next unless defined $props;
  $scope = "" if $scope eq "-";
  $end = $line if $end eq "-" || $end eq "";
  if ($scope ne "" && $skind eq "namespace") { $namespace{$_} = 1 for split /::/, $scope; }
  # The name of an enumeration qualifies its enumerators, never a function.
  if ($kind eq "enum") { $enum_short{$name} = 1; next; }
  if ($kind eq "class" || $kind eq "struct" || $kind eq "union") {
    my $full = $scope eq "" ? $name : "${scope}::$name";
    push @{$ranges{$file}}, [$line, $end, $full];
    $class_short{$name} = 1;
    if ($inh ne "-") {
      for my $b (split /,\s*/, $inh) {
        $b =~ s/<.*//;
        $b =~ s/.*:://;
        $b =~ s/^\s*(?:(?:public|protected|private|virtual)\s+)*//;
        $bases_short{$full}{$b} = 1 if $b =~ /^\w+$/;
      }
    }
    next;
  }
  # Operators are "operator ==" or "operator bool"; a name that only begins
  # with the word (operatorStore) is a function like any other.
  next if $name =~ /^(?:~|operator(?!\w)|__anon)/ || $name !~ /^\w+$/;
  next if $skind eq "function";
  my $member = ($skind eq "class" || $skind eq "struct" || $skind eq "union") ? 1 : 0;
  push @{$ranges{$file}}, [$line, $end, $scope] if $member && $kind eq "function";
  push @{$entity{"$scope\t$name"}}, [$file, $line, $member];
  $static_member{"$scope\t$name"} = 1 if $member && $props =~ /\bstatic\b/;
  $names{$name} = 1;
  $tagline{"$file:$line"}{$name} = 1;
}
close $t;

# The classes related to a class by derivation either way, by full name and
# by short name; a call of a virtual member reaches any of them.
my %short_to_full;
for my $list (values %ranges) { for my $r (@$list) { my $s = $r->[2]; $s =~ s/.*:://; $short_to_full{$s}{$r->[2]} = 1; } }
sub related {
  my ($full) = @_;
  my %seen = ($full => 1);
  my @todo = ($full);
  while (@todo) {
    my $c = shift @todo;
    my @next;
    for my $b (keys %{$bases_short{$c} // {}}) { push @next, keys %{$short_to_full{$b} // {}}; }
    (my $short = $c) =~ s/.*:://;
    for my $d (keys %bases_short) { push @next, $d if $bases_short{$d}{$short}; }
    for my $n (@next) { next if $seen{$n}++; push @todo, $n; }
  }
  return keys %seen;
}

# Source files of the callers, read with comments and strings blanked (their
# newlines kept, so line numbers stay those of the file).
my @files;
for my $dir (@callers) {
  next unless -d $dir;
  open(my $f, "-|", "find", $dir, "(", "-name", "*.cpp", "-o", "-name", "*.h", "-o", "-name", "*.inc",
       "-o", "-name", "*.cc", ")", "-type", "f") or die;
  while (<$f>) { chomp; push @files, $_; }
  close $f;
}
@files = sort @files;
sub blank { my $n = ($_[0] =~ tr/\n//); return " " . ("\n" x $n); }
my (%free, %qual, %own, %own_call, %ctor, %static_assert_use, %alias, %kept, %guarded_tag);
for my $file (@files) {
  open(my $fh, "<", $file) or next;
  local $/;
  my $text = <$fh>;
  close $fh;
  my $src = ($file =~ m{^src/});
  if ($src) {
    my @raw = split /\n/, $text, -1;
    for my $i (1 .. $#raw) {
      next unless $raw[$i - 1] =~ /Kept uncalled:/;
      next unless $tagline{"$file:" . ($i + 1)};
      $kept{"$file:" . ($i + 1)} = 1;
    }
  }
  $text =~ s{ ( //[^\n]* | /\*.*?\*/ )
            | ( (?:u8|u|U|L)?R"([^(\s]{0,16})\(.*?\)\3" | (?:u8|u|U|L)?"(?:\\.|[^"\\\n])*" | (?:u8|u|U|L)?\x27(?:\\.|[^\x27\\\n])*\x27 )
            | ( [0-9][0-9A-Za-z_\x27.]* | [A-Za-z_]\w* ) }
            { defined $1 ? blank($1) : defined $2 ? "\"\"" . substr(blank($2), 1) : $4 }gsex;
  while ($text =~ /\bnamespace\s+(\w+)\s*=\s*(?:::)?([\w:]+)\s*;/g) { my ($from, $to) = ($1, $2); $to =~ s/.*:://; $alias{$from}{$to} = 1; }
  # The lines of this file inside a KEL_TEST_SEAMS guard.
  my %guarded;
  my @lines = split /\n/, $text, -1;
  {
    my @seam;
    for my $i (0 .. $#lines) {
      my $l = $lines[$i];
      if ($l =~ /^\s*#\s*if/) { push @seam, ($l =~ /KEL_TEST_SEAMS/ && $l !~ /!|ifndef/) ? 1 : 0; next; }
      if ($l =~ /^\s*#\s*el/) { $seam[-1] = 0 if @seam; next; }
      if ($l =~ /^\s*#\s*endif/) { pop @seam if @seam; next; }
      $guarded{$i + 1} = 1 if grep { $_ } @seam;
    }
  }
  if ($src) {
    for my $n (keys %guarded) { $guarded_tag{"$file:$n"} = 1 if $tagline{"$file:$n"}; }
    for my $l (@lines) {
      next unless $l =~ /\bstatic_assert\s*\((.*)/;
      my $rest = $1;
      $static_assert_use{$1} = 1 while $rest =~ /\b(\w+)\s*\(/g;
    }
  }
  my $skip_guarded = $program && $src;
  # Template parameters of this file: a qualifier that names one may be any
  # class, whatever class of the tree shares its name.
  my %tparam;
  while ($text =~ /\btemplate\s*<([^<>]*)>/g) {
    my $params = $1;
    $tparam{$1} = 1 while $params =~ /\b(?:class|typename)\s*(?:\.\.\.)?\s*(\w+)/g;
  }
  # The classes whose code each line of this file belongs to.
  my @line_classes;
  for my $r (@{$ranges{$file} // []}) {
    push @{$line_classes[$_]}, $r->[2] for $r->[0] .. $r->[1];
  }
  my $line = 1;
  my $last = 0;
  my %on_line;
  while ($text =~ /\b([A-Za-z_]\w*)/g) {
    my $name = $1;
    next unless $names{$name};
    my $end = pos($text);
    my $start = $end - length($name);
    $line += (substr($text, $last, $start - $last) =~ tr/\n//);
    $last = $start;
    # The first use of the name on a line that declares or defines it is
    # that declaration; a later one on the line is a use (as a forwarder
    # that calls a member of the same name on another object).
    next if $tagline{"$file:$line"} && $tagline{"$file:$line"}{$name} && !$on_line{"$line\t$name"}++;
    next if $skip_guarded && $guarded{$line};
    $ctor{$name} = 1;
    # The nearest characters around the name, spaces skipped.
    my $p = $start - 1;
    $p-- while $p >= 0 && substr($text, $p, 1) =~ /\s/;
    my $prev = $p >= 0 ? substr($text, $p, 1) : "";
    my $n = $end;
    $n++ while $n < length($text) && substr($text, $n, 1) =~ /\s/;
    my $next = substr($text, $n, 1);
    my $call = $next eq "(" || $n == $end && $next eq "<" && substr($text, $n + 1, 1) !~ /[<=]/;
    if ($prev eq "." || $prev eq ">" && $p > 0 && substr($text, $p - 1, 1) eq "-") {
      $qual{".\t$name"} = 1 if $call;
    } elsif ($prev eq ":" && $p > 0 && substr($text, $p - 1, 1) eq ":") {
      # A qualifier that is a template argument list or no known class or
      # namespace (a template parameter) may be any of them; one that names
      # an enumeration names an enumerator (Level::debug), never a function.
      my $head = substr($text, $p > 80 ? $p - 80 : 0, $p > 80 ? 79 : $p - 1);
      my $q = $head =~ />\s*$/ ? "?" : $head =~ /(\w+)\s*$/ ? $1 : "";
      my $known = $q eq "" || $class_short{$q} || $namespace{$q} || $alias{$q} || $external{$q};
      next if !$known && !$tparam{$q} && $enum_short{$q};
      $q = "?" if !$known || $tparam{$q};
      $qual{"$q\t$name"} = 1;
    } else {
      # Named alone: an argument, a template argument, an initializer or a
      # returned function.
      my $alone = $prev =~ /^[(,{=<]$/ || $prev eq "n" && $p >= 5 && substr($text, $p - 5, 6) eq "return" &&
                  ($p == 5 || substr($text, $p - 6, 1) !~ /\w/);
      my $ref = $call || $prev eq "&" || ($alone && $next =~ /^[),};>]$/);
      next unless $ref;
      $free{$name} = 1;
      # The code of a nested class is code of its enclosing class too. There
      # an instance member is used only by a call (its address is taken as
      # &Class::name): the name alone is a parameter or a variable, as the
      # argument of a constructor that sets the field an accessor returns.
      for my $c (@{$line_classes[$line] // []}) {
        my $scope = $c;
        while (1) {
          $own{"$scope\t$name"} = 1;
          $own_call{"$scope\t$name"} = 1 if $call;
          last unless $scope =~ s/::\w+$//;
        }
      }
    }
  }
}

my @hits;
for my $key (sort { (split /\t/, $a)[1] cmp (split /\t/, $b)[1] || $a cmp $b } keys %entity) {
  my ($scope, $name) = split /\t/, $key, 2;
  my @tags = sort { $a->[0] cmp $b->[0] || $a->[1] <=> $b->[1] } @{$entity{$key}};
  next if $convention{$name} || $name =~ /^[A-Z0-9_]+$/;
  next if $static_assert_use{$name};
  next if grep { $kept{"$_->[0]:$_->[1]"} } @tags;
  my @headers = grep { $_->[0] =~ /\.h$/ } @tags;
  if ($program) {
    next if $allowed{$name} || !@headers;
    next if grep { $guarded_tag{"$_->[0]:$_->[1]"} } @tags;
  }
  my $member = $tags[0][2];
  (my $short = $scope) =~ s/.*:://;
  my $called = 0;
  if ($member && $name eq $short || !$member && $class_short{$name}) {
    # A constructor, or a deduction guide of a class template.
    $called = $ctor{$name};
  } elsif ($member) {
    $called = 1 if $qual{".\t$name"} || $qual{"?\t$name"};
    for my $c (related($scope)) {
      (my $cs = $c) =~ s/.*:://;
      $called = 1 if ($static_member{$key} ? $own{"$c\t$name"} : $own_call{"$c\t$name"}) || $qual{"$cs\t$name"};
      last if $called;
    }
  } else {
    my @parts = grep { !/^__anon/ } split /::/, $scope;
    my $ns = @parts ? $parts[-1] : "";
    $called = 1 if $free{$name} || $qual{"?\t$name"} || $qual{"\t$name"} || $qual{"$ns\t$name"};
    if (!$called) {
      for my $q (keys %alias) { if ($alias{$q}{$ns} && $qual{"$q\t$name"}) { $called = 1; last; } }
    }
  }
  next if $called;
  my $at = $program ? $headers[0] : $tags[0];
  push @hits, "  $at->[0]:$at->[1]: $name";
}
print "$_\n" for @hits;
' "$program" "$allow" "$tags" "${callers[@]}" >"$tags.hits" || { cat "$tags.hits"; exit 1; }
hits=$(cat "$tags.hits")
if [ -n "$hits" ]; then
  if ((program)); then
    echo "functions of src/ headers the program never calls (call them on the road that needs them, define them in test builds only, or remove them and let their tests drive the real road):"
  else
    echo "functions nothing calls (remove them, call them where the program needs them, or say why above the declaration with \"Kept uncalled:\"):"
  fi
  printf '%s\n' "$hits"
  exit 1
fi
((program)) && echo "uncalled in program: none" || echo "uncalled functions: none"
