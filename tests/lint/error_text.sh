#!/bin/sh
# Error names are turned into text only by the error table: no string literal
# elsewhere in src/ spells one, and errno numbers become errors only through
# the table in src/base/errno_error.cpp.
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
switches=$(grep -rnE --include='*.cpp' --include='*.h' 'case E[A-Z0-9]+:' "$root/src" | grep -v "^$root/src/base/errno_error\.cpp:" || true)
if [ -n "$switches" ]; then
  echo "errno mapped outside src/base/errno_error.cpp (use errno_error::fromErrno):"
  echo "$switches"
  status=1
fi
exit $status
