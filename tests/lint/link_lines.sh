#!/usr/bin/env bash
# Each library's link line names exactly the src/ folders its files include:
# an include of a folder missing from DEPS is an upward (or undeclared) use, a
# folder in DEPS that no file includes is a dependency nobody needs. The
# libraries are the src/*/ directories with a CMakeLists.txt calling
# `kel_library(<folder> DEPS ...)`, and the sub-folders src/<folder>/<sub>/ of
# a folder split into several libraries, each calling
# `kel_library(<folder>_<sub> DEPS ...)` (kel_<folder> is then an interface
# target linking them all). Inside a split folder an include of
# "<folder>/<sub>/..." is a use of kel_<folder>_<sub>; from outside it is a use
# of kel_<folder>. Only the kel_* entries of DEPS are compared.
#
# The order of KEL_FOLDERS in the top CMakeLists.txt is the link order: a
# library that links a folder listed after its own (or a sub-library added
# after it in its split folder) fails, and so does a library folder missing
# from the list; with every link pointing down, the libraries have no cycle.
#
# Some layers must never lean on others whatever their link lines say: the
# terminal model includes nothing of the VT parser, the protocols or the
# formatters.
set -u
root="$1"
cd "$root/src" || exit 2
forbidden="terminal_model terminal_vt
terminal_model terminal_protocols
terminal_model terminal_format"

# "<library> <directory>" for every library; "<folder>" of split folders.
units=""
split=""
for cm in */CMakeLists.txt; do
  f="${cm%/CMakeLists.txt}"
  subs=$(for s in "$f"/*/CMakeLists.txt; do [ -f "$s" ] && echo "$s"; done)
  if [ -n "$subs" ] && ! tr '\n' ' ' <"$cm" | grep -qE "kel_library\([[:space:]]*$f([[:space:]]|\))"; then
    split="$split $f"
    for s in $subs; do
      d="${s%/CMakeLists.txt}"
      units="$units
${f}_${d#"$f"/} $d"
    done
  else
    units="$units
$f $f"
  fi
done
units=$(echo "$units" | sed '/^$/d')
status=0

# "<library> <dep>" for every kel_<dep> named in a library's DEPS.
declared=$(echo "$units" | while read -r u d; do
  call=$(tr '\n' ' ' <"$d/CMakeLists.txt" | grep -oE "kel_library\([[:space:]]*$u([[:space:]][^)]*)?\)" | head -1)
  if [ -z "$call" ]; then echo "MISSING $u $d"; continue; fi
  echo "$call" | sed -E 's/^kel_library\(|\)$//g' |
    awk -v u="$u" '{ d = 0; for (i = 2; i <= NF; i++) { if ($i == "DEPS") { d = 1; continue } if ($i == "EXCLUDE") d = 0; if (d && $i ~ /^kel_/) print u, substr($i, 5) } }'
done)
echo "$declared" | awk '$1 == "MISSING" { print $2, $3 }' | while read -r u d; do
  echo "src/$d/CMakeLists.txt: no kel_library($u ...) call"
done
echo "$declared" | grep -q '^MISSING' && status=1

# "<library> <included library> <file:line>" for every rooted include of
# another library.
# A split folder is read whole, so a file outside its libraries is seen.
dirs=$(echo "$units" | awk -v splitlist="$split" '
  BEGIN { n = split(splitlist, s, " "); for (i = 1; i <= n; i++) isSplit[s[i]] = 1 }
  { f = $2; sub(/\/.*/, "", f); if (!(f in isSplit)) print $2; else if (!seen[f]++) print f }')
included=$(grep -rnoE --include='*.h' --include='*.cpp' --include='*.inc' --include='*.c' \
    '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_0-9]+/([a-z_0-9]+/)?' $dirs |
  awk -F: -v units="$(echo "$units" | tr '\n' ';')" -v splitlist="$split" '
    BEGIN {
      n = split(units, rows, ";")
      for (i = 1; i <= n; i++) { if (rows[i] == "") continue; split(rows[i], p, " "); lib[p[2]] = p[1]; known[p[1]] = 1 }
      m = split(splitlist, s, " "); for (i = 1; i <= m; i++) if (s[i] != "") isSplit[s[i]] = 1
    }
    {
      file = $1
      split(file, fp, "/")
      self = (fp[1] in isSplit) ? lib[fp[1] "/" fp[2]] : lib[fp[1]]
      if (self == "") { print "NOLIB", file; next }
      inc = $3; sub(/.*"/, "", inc); split(inc, ip, "/")
      if (ip[1] in isSplit) {
        target = (fp[1] == ip[1]) ? ip[1] "_" ip[2] : ip[1]
        if (fp[1] == ip[1] && !(target in known)) { print "NOLIB", file ":" $2; next }
      } else {
        target = ip[1]
      }
      if (target != self && (target in known || ip[1] in isSplit) && !seen[self " " target]++)
        print self, target, file ":" $2
    }')
nolib=$(echo "$included" | awk '$1 == "NOLIB" { print $2 }' | sort -u)
if [ -n "$nolib" ]; then
  echo "$nolib" | sed 's/^/belongs to no library of its split folder: /'
  status=1
fi
included=$(echo "$included" | awk '$1 != "NOLIB"')
report=$(awk -v forbidden="$(echo "$forbidden" | tr '\n' ';')" \
    -v libs="$(echo "$units" | awk '{ print $1 }' | tr '\n' ' ')$split" '
  BEGIN {
    n = split(forbidden, f, ";"); for (i = 1; i <= n; i++) if (f[i] != "") never[f[i]] = 1
    n = split(libs, l, " "); for (i = 1; i <= n; i++) ok[l[i]] = 1
  }
  FNR == NR { if ($1 != "MISSING" && ($2 in ok)) dep[$1 " " $2] = 1; next }
  { use[$1 " " $2] = $3 }
  END {
    for (k in use) if (!(k in dep)) { split(k, p, " "); print "kel_" p[1] " includes " p[2] " but its DEPS do not name kel_" p[2] ": " use[k] }
    for (k in dep) if (!(k in use)) { split(k, p, " "); print "kel_" p[1] " names kel_" p[2] " in its DEPS but no file of its folder includes " p[2] }
    for (k in never) if ((k in use) || (k in dep)) { split(k, p, " "); print "kel_" p[1] " must never use kel_" p[2] ((k in use) ? ": " use[k] : " (named in its DEPS)") }
  }' <(echo "$declared") <(echo "$included") | sort)
if [ -n "$report" ]; then
  echo "$report"
  status=1
fi
# KEL_FOLDERS is the real link order: a library links only folders listed
# before its own, and inside a split folder only the sub-libraries its
# CMakeLists adds before it (its `foreach(sub ...)` list). Every link then
# points down one total order, so the libraries have no cycle.
folders=$(tr '\n' ' ' <../CMakeLists.txt | grep -oE 'set\([[:space:]]*KEL_FOLDERS[^)]*\)' |
  sed -E 's/^set\([[:space:]]*KEL_FOLDERS//; s/\)$//')
if [ -z "$folders" ]; then
  echo "CMakeLists.txt: no set(KEL_FOLDERS ...)"
  status=1
fi
subs=$(for f in $split; do
  echo "$f $(tr '\n' ' ' <"$f/CMakeLists.txt" | grep -oE 'foreach\([[:space:]]*sub[[:space:]][^)]*\)' | head -1 |
    sed -E 's/^foreach\([[:space:]]*sub[[:space:]]+//; s/\)$//')"
done)
order=$(awk -v folders="$folders" -v units="$(echo "$units" | tr '\n' ';')" -v subs="$(echo "$subs" | tr '\n' ';')" '
  BEGIN {
    n = split(folders, f, " "); for (i = 1; i <= n; i++) rank[f[i]] = i
    m = split(subs, s, ";")
    for (i = 1; i <= m; i++) { k = split(s[i], w, " "); for (j = 2; j <= k; j++) subrank[w[1] "_" w[j]] = j - 1 }
    u = split(units, rows, ";")
    for (i = 1; i <= u; i++) {
      if (rows[i] == "") continue
      split(rows[i], p, " "); d = p[2]; sub(/\/.*/, "", d); folder[p[1]] = d
      if (!(d in rank) && !told[d]++) print "src/" d " is not listed in KEL_FOLDERS"
    }
  }
  $1 != "MISSING" {
    lib = $1; dep = $2
    lf = folder[lib]; df = (dep in folder) ? folder[dep] : dep
    if (!(lf in rank) || !(df in rank)) next
    if (lf != df) {
      if (rank[df] > rank[lf]) print "kel_" lib " links kel_" dep ", listed after " lf " in KEL_FOLDERS"
    } else if ((lib in subrank) && (dep in subrank) && subrank[dep] >= subrank[lib]) {
      print "kel_" lib " links kel_" dep ", added after it in src/" lf "/CMakeLists.txt"
    }
  }' <(echo "$declared") | sort)
if [ -n "$order" ]; then
  echo "$order"
  status=1
fi
[ "$status" -eq 0 ] && echo "link lines: every library names exactly the libraries it includes, each listed before it"
exit "$status"
