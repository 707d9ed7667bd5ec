# The allow list of a source lint: one entry per line,
#   <file> ## <text found on the line> ## <why the line may do so>
# with blank lines and # comments skipped. A line of a hit is allowed when an
# entry names its file and a text of it; an entry without a reason, and one
# that matches no hit, are faults of the list, so it shrinks with the code.
# Faults print as "BAD\t…" and hits left as "HIT\t  <file>:<line>: <line>",
# for allow_list.sh to judge.
package AllowList;
use strict;
use warnings;

sub load {
  my ($path) = @_;
  my @entries;
  if (open(my $fh, "<", $path)) {
    while (<$fh>) {
      chomp;
      next if /^\s*(#|$)/;
      my ($file, $text, $why) = split /\s*##\s*/, $_, 3;
      if (!defined $why || $why !~ /\S/) { print "BAD\t$path: an entry without a reason: $_\n"; next; }
      push @entries, [$file, $text, 0];
    }
  }
  return { path => $path, entries => \@entries };
}

# Prints the hits of one file (line numbers in %$hit) that no entry allows.
sub report {
  my ($list, $file, $lines, $hit) = @_;
  for my $line (sort { $a <=> $b } keys %$hit) {
    my $src = $lines->[$line - 1];
    my $allowed = 0;
    for my $e (@{ $list->{entries} }) {
      next unless $e->[0] eq $file && index($src, $e->[1]) >= 0;
      $e->[2] = 1;
      $allowed = 1;
    }
    next if $allowed;
    (my $shown = $src) =~ s/^\s+//;
    print "HIT\t  $file:$line: $shown\n";
  }
}

# Blanks matched text, keeping its newlines so line numbers stay those of
# the file.
sub blank { my $n = ($_[0] =~ tr/\n//); return " " . ("\n" x $n); }

# Reads each file named on standard input and hands $each its name, its
# lines as written and its text with comments blanked (string literals kept,
# for a lint that reads the words a call is given). A file that cannot be
# read is skipped.
sub each_source {
  my ($each) = @_;
  while (my $file = <STDIN>) {
    chomp $file;
    open(my $fh, "<", $file) or next;
    my $raw = do { local $/; <$fh> };
    close $fh;
    my @lines = split /\n/, $raw, -1;
    (my $text = $raw) =~ s{ ( //[^\n]* | /\*.*?\*/ ) | ( "(?:\\.|[^"\\\n])*" ) }
              { defined $1 ? blank($1) : $2 }gsex;
    $each->($file, \@lines, $text);
  }
}

sub finish {
  my ($list) = @_;
  for my $e (@{ $list->{entries} }) {
    print "BAD\t$list->{path}: an entry that matches no hit: $e->[0] ## $e->[1]\n" unless $e->[2];
  }
  # The verdict reads this last: a perl part that died before it checked
  # only some of the files, and is a failure, not a pass.
  print "END\n";
}

1;
