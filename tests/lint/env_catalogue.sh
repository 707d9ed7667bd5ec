#!/usr/bin/env bash
# Environment variables are read and set through the catalogue in
# src/base/env_vars.h (the test seams in src/base/test_seams.h), so a name
# cannot be misspelt and every variable is listed once. Finds a getenv/setenv family call of a spelled-out name anywhere
# else in the tree.
set -u
root="$1"
pattern='\b(secure_getenv|getenv|setenv|unsetenv|putenv)[[:space:]]*\([[:space:]]*"'
hits=$(cd "$root" && grep -rnE "$pattern" src tests bench tools fuzz \
  --include='*.h' --include='*.cpp' --include='*.c' --include='*.inc' 2>/dev/null |
  grep -v -e '^src/base/env_vars\.h:' -e '^src/base/test_seams\.h:')
if [ -n "$hits" ]; then
  echo "environment names go through env_vars (src/base/env_vars.h), not a literal:"
  echo "$hits"
  exit 1
fi
echo "environment: every name read through the catalogue"
