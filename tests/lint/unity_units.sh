#!/usr/bin/env bash
# Each library compiles in units of files that open no namespace in common;
# configuring reads a file's namespaces from the lines that open and close
# them (cmake/kel.cmake, kel_unity_groups). That reading is only sound when
# every named namespace of a source file opens as `namespace a::b {` at the
# start of a line and closes as `}  // namespace a::b`, so a file that
# leaves something at file scope is seen doing so and compiled alone. Lists
# every .cpp under src/ where a named namespace opens or closes otherwise.
set -u
root="$1"
report=$(
  find "$root/src" -type f -name '*.cpp' -print0 |
    xargs -0 -r awk '
      # The line without its strings, characters and comment: they hold
      # braces and quotes that open nothing.
      function code(text,   out, i, c, n, q, j) {
        # A line without quotes or slashes is all code (the most of them,
        # and a character at a time was most of the time this check took).
        if (text !~ /["\047\/]/) return text
        out = ""
        n = length(text)
        for (i = 1; i <= n; i++) {
          c = substr(text, i, 1)
          if (c == "R" && substr(text, i + 1, 2) == "\"(") {
            j = index(substr(text, i + 3), ")\"")
            if (j == 0) return out
            i += j + 3
          } else if (c == "\"" || c == "\047") {
            q = c
            for (i++; i <= n; i++) {
              c = substr(text, i, 1)
              if (c == "\\") i++
              else if (c == q) break
            }
          } else if (c == "/" && substr(text, i + 1, 1) == "/") {
            return out
          } else {
            out = out c
          }
        }
        return out
      }
      FNR == 1 { depth = 0; top = 0 }
      {
        raw = $0
        line = code($0)
        if (match(line, /^[ \t]*(inline[ \t]+)?namespace[ \t]+[A-Za-z_][A-Za-z_0-9:]*[ \t]*(\{|$)/) &&
            line !~ /=/) {
          name = line
          sub(/^[ \t]*(inline[ \t]+)?namespace[ \t]+/, "", name)
          sub(/[ \t]*\{.*$/, "", name)
          if (raw !~ /^namespace [A-Za-z_][A-Za-z_0-9:]* \{/)
            print FILENAME ":" FNR ": namespace " name " does not open as `namespace " name " {` at the start of a line"
          top++
          names[top] = name
          at[top] = depth
        }
        opened = gsub(/\{/, "{", line)
        closed = gsub(/\}/, "}", line)
        depth += opened - closed
        while (top > 0 && depth <= at[top]) {
          if (raw !~ ("^}[ \t]*//[ \t]*namespace[ \t]+" names[top] "([^A-Za-z_0-9:]|$)"))
            print FILENAME ":" FNR ": namespace " names[top] " does not close as `}  // namespace " names[top] "`"
          top--
        }
      }'
)
if [ -n "$report" ]; then
  echo "source files whose namespaces the unity grouping cannot read:"
  echo "$report"
  exit 1
fi
echo "unity units: every named namespace opens and closes as the grouping reads it"
