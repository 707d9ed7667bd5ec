# The verdict of a source lint whose perl part printed its hits and its allow
# list's faults as allow_list.pl does: the hits under the lint's own heading,
# then the faults; exit 1 on either, or when the perl part did not reach its
# end (it died: its error is on standard error), else the lint's "none" line.
#   allow_verdict "<output>" "<heading>" "<name>"
allow_verdict() {
  local hits bad
  if [ "$(tail -n 1 <<<"$1")" != END ]; then
    echo "$3: its check stopped before the end of the files (its error is above)"
    exit 1
  fi
  hits=$(sed -n 's/^HIT\t//p' <<<"$1")
  bad=$(sed -n 's/^BAD\t//p' <<<"$1")
  if [ -n "$hits" ]; then
    echo "$2"
    printf '%s\n' "$hits"
  fi
  [ -n "$bad" ] && printf '%s\n' "$bad"
  [ -z "$hits" ] && [ -z "$bad" ] || exit 1
  echo "$3: none"
}
