#!/usr/bin/env bash
# Every file kel opens by name goes through one open (src/base/private_file),
# which never waits on a pipe, never follows a link, and refuses a directory,
# a hard link written to and another owner's file; no mode, owner or time of
# anything is changed through its name, and a socket gets its mode at its
# bind. This lint fails on any other call in src/ that opens, creates,
# truncates or changes the mode, owner or times of a path by name, in every
# spelling: the system calls, plain, global (::), std:: or posix_compat::
# qualified and their 64-bit forms (open, openat, openat2, creat, fopen,
# freopen, fdopen; chmod, lchmod, fchmodat, chown, lchown, fchownat,
# truncate, utime, utimes, lutimes, utimensat, futimesat, mkfifo, mknod and
# their *at forms), a plain open( given O_ flags or a mode, a raw
# syscall(SYS_... or __NR_...) of any of them, a bind of a socket outside
# posix_compat::bindPrivate (qualified or plain), the standard streams and
# file buffers (fstream, ifstream, ofstream, filebuf, their basic_ and wide
# forms), the std::filesystem writers (directory creates included) and any
# alias or using of std::filesystem that would hide them, and fs_compat's
# own file opens and writers (openFile, writeFile and their *Absolute
# forms, a write-mode OpenFlags; its createFile is exclusive only, and makes
# a new file or nothing). A line that must do so otherwise
# (a pipe kel makes for itself, /proc, /dev, a file the user names on the
# command line, a directory, a descriptor, the primitive and the wrappers
# below it) is listed in owned_opens.allow with its reason; an entry that
# matches no line fails too, so the list stays true.
# Usage: owned_opens.sh <root>. Comment lines and #include lines are not
# calls and are skipped.
set -u
root="${1:?source root}"
allow="$(cd "$(dirname "$0")" && pwd)/owned_opens.allow"
[ -n "${KEL_OWNED_OPENS_ALLOW:-}" ] && allow=$KEL_OWNED_OPENS_ALLOW
. "$(cd "$(dirname "$0")" && pwd)/allow_entries.sh"

# Not a name character, nor the end of a qualifier or of a member access:
# "x.open(" and "Type::open(" are members of kel's own types.
lead='(^|[^A-Za-z0-9_.>:])'
qual='(::|std::|posix_compat::)?'
path_calls='open64|openat|openat64|openat2|creat|creat64|fopen|fopen64|freopen|freopen64|fdopen'
by_name='chmod|lchmod|fchmodat|fchmodat2|chown|lchown|fchownat|truncate|truncate64|utime|utimes|lutimes|utimensat|futimesat|mkfifo|mkfifoat|mknod|mknodat'
sys_names='open|openat|openat2|creat|truncate|truncate64|chmod|fchmodat|fchmodat2|chown|chown32|lchown|lchown32|fchownat|utime|utimes|utimensat|futimesat|mknod|mknodat'
fs_writers='copy|copy_file|create_symlink|create_hard_link|create_directory|create_directories|create_directory_symlink|rename|resize_file|permissions|remove|remove_all|last_write_time'
pattern="${lead}${qual}(${path_calls}|${by_name}) *\(|${lead}(::|posix_compat::)open *\(|${lead}open *\([^;]*\bO_[A-Z]|${lead}open *\([^;,]*,[^;,]*, *0[0-7]+ *\)|\b(SYS|__NR)_(${sys_names})\b|${lead}(::|posix_compat::)bind *\(|${lead}bind *\( *[A-Za-z_][A-Za-z0-9_]* *, *(\(|&|reinterpret_cast)|\b(basic_)?w?[io]?fstream\b|\b(basic_)?w?filebuf\b|std::filesystem::(${fs_writers})\b|namespace +[A-Za-z_][A-Za-z0-9_]* *= *(::)?std::filesystem\b|using +(namespace +)?(::)?std::filesystem\b|\b(openFile|writeFile)(Absolute)? *\(|OpenMode::(write_only|read_write)"

found=$(cd "$root/src" && grep -rnE --include='*.cpp' --include='*.h' -- "$pattern" . |
  sed 's|^\./||' | grep -vE '^[^:]+:[0-9]+: *(//|#include)')

allow_match "$allow" "$found" owned_opens
if [ -n "$unlisted" ]; then
  echo "owned_opens: a file is opened by name outside src/base/private_file; open it with"
  echo "private_file::readOwnedAt / appendOwnedAt / writeOwnedAt / openOwnedAt,"
  echo "or list the line in tests/lint/owned_opens.allow with the reason it must open otherwise:"
  printf '%s' "$unlisted"
  status=1
fi
[ "$status" = 0 ] && echo "ok: every open of a file by name goes through private_file or is listed with its reason"
exit $status
