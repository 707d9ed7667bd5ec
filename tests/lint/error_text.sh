#!/bin/sh
# Error names are turned into text only by the error table: no string literal
# elsewhere in src/ spells one.
set -eu
root=${1:?source root}
names=$(sed -n 's/^ *X(\([A-Za-z0-9]*\)).*/\1/p' "$root/src/base/error.h" | sort -u)
[ -n "$names" ] || { echo "no error names found in src/base/error.h"; exit 2; }
pattern=$(printf '%s\n' $names | sed 's/.*/"&"/' | paste -sd'|')
status=0
hits=$(grep -rnE --include='*.cpp' --include='*.h' "$pattern" "$root/src" | grep -v "^$root/src/base/error\.h:" || true)
if [ -n "$hits" ]; then
  echo "error names spelled as string literals (use errorName):"
  echo "$hits"
  status=1
fi
exit $status
