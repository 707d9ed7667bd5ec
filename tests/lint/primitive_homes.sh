#!/usr/bin/env bash
# Each small primitive has one home in src/base; a second copy anywhere else in
# src/ fails here. Usage: primitive_homes.sh <root> [primitive...]; with no
# primitive named, every one is checked. Comment lines are not code and are
# skipped.
set -u
root="${1:?source root}"
shift
want=" $* "
status=0

# check <name> <extended regex> <home files (regex on the path below src/), or
# ""> <what to use instead>
check() {
  local name=$1 pattern=$2 home=$3 message=$4 found
  if [ "$want" != "  " ] && [[ "$want" != *" $name "* ]]; then return; fi
  found=$(cd "$root/src" && grep -rnE --include='*.cpp' --include='*.h' -- "$pattern" . |
    sed 's|^\./||' |
    grep -vE '^[^:]+:[0-9]+: *//' |
    while IFS= read -r line; do
      file=${line%%:*}
      if [ -n "$home" ] && [[ "$file" =~ $home ]]; then continue; fi
      echo "src/$line"
    done)
  if [ -n "$found" ]; then
    echo "$name: $message"
    echo "$found"
    status=1
  else
    echo "ok: $name has one home"
  fi
}

check clock 'clock_gettime|chrono::(steady|system|high_resolution)_clock|gettimeofday *\(|\btime *\(' \
  '^base/io_ctx\.cpp$' \
  "a clock is read only in src/base/io_ctx.cpp: use the io_ctx::Clock handed to the module (io_ctx::systemClock() where none is), or io_ctx::MonotonicMs::now, a Deadline or readClockNs"
# A range test that ends at 'f' with no "||" after it on its line admits
# lowercase digits only; one that goes on to 'A'-'F' admits either case.
check hex "0123456789abcdef|0123456789ABCDEF|'[aA]' *\+ *10|<= *'f' *\)[^|]*\$" \
  '^base/hex\.h$' \
  "hex digits live only in src/base/hex.h: use hex::writeByte, appendLower, lower, digitValue, lowerDigitValue, isLowerDigit, isLowerHex, readByte or decode"
check ascii_fold "- *'A' *\+ *'a'|'a' *- *'A'|'Z'[^;]*\+ *32\)|\| *0x20\) *[!=]= *'[a-z]'|\bto(lower|upper) *\(|\bstrn?casecmp *\(" \
  '^base/ascii\.h$' \
  "ASCII case is folded only by src/base/ascii.h: use ascii::lower, equalsIgnoringCase, startsWithIgnoringCase, endsWithIgnoringCase or containsIgnoringCase"
check errno '== *E[A-Z][A-Z0-9]+[^;?]*\? *(fail(With)?\()?(kel::)?Error::' \
  '' \
  "errno becomes an Error through src/base/errno_error, never a ternary: use errno_error::fromErrno(family, code[, overrides]) or fromErrno(code, {{E..., Error::...}}, otherwise)"
check json '\\\\u00|\\\\u%04|\\\\udc|'"'"'\\\\'"'"', *'"'"'u'"'"'' \
  '^base/strict_json\.(h|cpp)$' \
  "JSON strings are written only by strict_json::writeString / writeStringBody / escapeString with a named strict_json::string_policy"
check utf8 '0x[cCeEfF]0 *\| *\(' \
  '^base/utf8\.h$' \
  "UTF-8 is encoded only by src/base/utf8.h: use utf8::encode or utf8::append"
check error_text 'err=error\.[A-Za-z]' \
  '' \
  "an error's name in a log line comes from the error table (\"err=error.{}\" with errorName, or \"err={}\" with the Error itself), never spelled in the text"
check failed_line 'fatal\(.* failed: " *\+ *(std::)?string\(errorName\(.*\)\)\); *$' \
  '' \
  "the one line of an operation that failed with a named error is written by command::fatalFailed(what, error): \"kel: <what> failed: <ErrorName>\""
check error_line 'fatal(WithExitCode)?\(.*: " *\+ *(std::)?string\(errorName\(.*\)\)\); *$' \
  '' \
  "the line of a step that stopped on a named error is written by command::fatalWithError(what, error): \"kel: <what>: <ErrorName>\""
# Two notices are written by hand because the process goes on after them:
# the remote session's end without a status and the create's TERM notice.
check fatal_line '(STDERR_FILENO|2), *"kel: |void die\(' \
  '^cli/(remote_runner_stderr|attach_verb_create)\.cpp$' \
  "a line that ends the process is written by command::fatal, fatalWithExitCode, fatalFailed or fatalWithError, never by hand"
check hidden_word '"(_daemon-continue-v1|_program-resume-v1|_program-resume-exec-v1|_app-backend-v1|_app-backend-ensure-v1|--kel-internal-native-attach-v1|_launch-diagnostics-v1|_home-agent-target-v1|--kel-internal-pair-resolve|_ssh-launch-v1|_release-transfer-stage-v1)"' \
  '^(app/app_home\.h|base/keld_launcher\.h|cli/command\.h|daemon/daemon_exec\.h|program/program_resume_exec\.h|ssh/ssh_launch\.h)$' \
  "a hidden word is spelled once, as its named constant (command::k...Word, daemon_exec::kContinueWord, program_resume_exec::k...Verb, ssh_launch::kVerb, app_home::kBackendEnsureWord, keld_launcher::kReleaseTransferStage)"
check out_of_memory 'catch *\( *(const +)?std::(bad_alloc|length_error)' \
  '^base/out_of_memory\.h$' \
  "a failed allocation is caught only by out_of_memory::attempt (src/base/out_of_memory.h, which says when to use it): run the allocating part inside it and answer its OutOfMemory"
# The copies that keep a form of their own, by name: the kitty clipboard's
# write is decoded chunk by chunk, its state kept between chunks; a key
# fingerprint has one spelling (standard alphabet, no padding, leftover bits
# zero), which the strict standard decoder does not check.
check base64 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789|- *'a' *\+ *26" \
  '^(simd/base64\.cpp|terminal/protocols/kitty/clipboard_write\.cpp|push/pair_identity\.cpp)$' \
  "base64 is written and read by src/simd/base64.h: encode or append (standard or URL alphabet, padded or not), decodeStrict or decodeUrlStrict"
# The copies that keep a reading of their own, by name: the terminal's
# integer text reads any radix and names its errors; the attestation's
# milliseconds are signed 64-bit; the transport environment, the pairing
# numbers, the epoch journal and the watch queue limit refuse a doubled "_".
check decimal "(front|back)\(\) *== *'_'" \
  '^(base/decimal\.cpp|terminal/primitives/int_text\.cpp|push/push_attest_google\.cpp|ssh/transport_config\.cpp|push/pair\.cpp|state/epoch_journal\.cpp|state/watch_fanout\.cpp)$' \
  "an unsigned decimal is read by decimal::readUnsigned (src/base/decimal.h), the system's standard reading: optional \"+\", digits, \"_\" between digits"
check boundary_cut 'while *\(.*(0xC0\) *== *0x80|isCont(inuation)?\()' \
  '^base/utf8\.h$' \
  "a text is cut between two UTF-8 characters by utf8::cutAtOrBefore or utf8::cutAtOrAfter (src/base/utf8.h)"
# The decoders that keep a form of their own, by name: text_sanitize names
# each fault of a sequence; the VT stream decodes a byte at a time with its
# state kept between reads; the vector decoder replaces a maximal subpart,
# not one byte.
check utf8_decode '<< *6\)? *\| *\(?[^;]*& *0x3[fF]|0x[cC]2 *&&[^;]*<= *0x[dD][fF]|& *0x[eE]0\) *== *0x[cC]0' \
  '^(base/utf8\.(h|cpp)|base/text_sanitize\.cpp|terminal/vt/stream\.cpp|simd/vt\.cpp)$' \
  "UTF-8 is decoded by src/base/utf8.h: utf8::decodeAt (one character, or none), isValid, sequenceAt or leadLength"
check civil_date 'doe */ *1460' \
  '^base/civil_date\.h$' \
  "a day count becomes a calendar date only in src/base/civil_date.h: use civil_date::fromDays"
check catch_all 'catch *\( *\.\.\. *\)' \
  '' \
  "nothing catches everything: a failed allocation is caught only by out_of_memory::attempt (src/base/out_of_memory.h), and any other exception is a fault that ends the process"
# A file that may be absent, read as text: a missing file answered by hand as
# an absent text. The copies that keep a form of their own, by name: the
# doctor's bundle caps each member and reads a long log's tail; the shell
# labels and the state documents are read to a cap of their own; the deploy
# answers a path's status and a directory's listing, not a file's text; the
# agent gate's cool-off record is a count dated by its file's modification
# time, which it takes from the descriptor it reads.
check file_if_present 'FileNotFound\)? *return *(std::nullopt|std::optional<(std::)?string>)' \
  '^(agent_gate/cooloff_record\.cpp|base/fs_compat\.cpp|base/private_file\.cpp|doctor/doctor_bundle\.cpp|daemon/shell_labels\.cpp|state/session_state_files\.cpp|remote/deploy\.cpp)$' \
  "a file that may be absent is read by private_file::readOwnedAt (src/base/private_file.h) when kel owns it, else by fs_compat::Dir::readFileIfPresent (src/base/fs_compat.h); their empty answer keeps \"absent\" apart from \"failed\""
# A read(2) retried on EINTR: a `::read(` with EINTR on its line or the
# four after it. The loops that do more than read to a cap keep theirs, by
# name: they poll with a deadline or in slices and read what is ready
# (agent_binding_service, agent_gate_holder, new_verb_launch,
# remote_runner_stderr, daemon_exec, watch_hub_supervision, history_page,
# history_tail, launch_diagnostics_launcher and _transport, the last two
# feeding a frame decoder); drain a wake pipe or the pty without blocking
# (attention_agent, presence_lease, program_status_broker, push_server_frame,
# host_loop); pass each chunk on as it comes (mobile_file_read,
# orchestrator_remote); grow a buffer sized from the file (kitty's
# graphics_image into bytes, shell_workload_receipt); wait for one byte in a
# forked child, where only async-signal-safe calls run (doctor_verb,
# daemonize, process_compat, program_resume_exec); or are the session
# host's own call layer, which reports an interrupted read (session_host/posix).
if [ "$want" = "  " ] || [[ "$want" == *" read_loop "* ]]; then
  read_home='^(base/posix_compat\.cpp|agent/agent_binding_service\.cpp|agent_gate/agent_gate_holder\.cpp|cli/new_verb_launch\.cpp|cli/remote_runner_stderr\.cpp|daemon/daemon_exec\.cpp|daemon/watch_hub_supervision\.cpp|session_host/history_page\.cpp|session_host/history_tail\.cpp|ssh/launch_diagnostics_launcher\.cpp|ssh/launch_diagnostics_transport\.cpp|attention/attention_agent\.cpp|attention/presence_lease\.cpp|program/program_status_broker\.cpp|push/push_server_frame\.cpp|session_host/host_loop\.cpp|relay/mobile_file_read\.cpp|remote/orchestrator_remote\.cpp|terminal/protocols/kitty/graphics_image\.cpp|shell_workload/shell_workload_receipt\.cpp|cli/doctor_verb\.cpp|session_host/daemonize\.cpp|session_host/process_compat\.cpp|program/program_resume_exec\.cpp|session_host/posix\.cpp)$'
  # One awk reads every file (a process a file was most of this lint's time).
  found=$(cd "$root/src" && find . -type f \( -name '*.cpp' -o -name '*.h' \) | sed 's|^\./||' | sort |
    while IFS= read -r file; do
      [[ "$file" =~ $read_home ]] || echo "$file"
    done | xargs -r awk '
        FNR == 1 { left = 0 }
        /^[[:space:]]*\/\// { left--; next }
        /(^|[^A-Za-z0-9_])::read *\(/ { at = FNR; text = $0; left = 5 }
        left > 0 && /EINTR/ { print "src/" FILENAME ":" at ":" text; left = 0; next }
        { left-- }')
  if [ -n "$found" ]; then
    echo "read_loop: a capped read retried on EINTR is posix_compat::readUpTo (a buffer filled until end of input) or readToEnd (a text up to a cap); one read retried on EINTR is posix_compat::read"
    echo "$found"
    status=1
  else
    echo "ok: read_loop has one home"
  fi
fi
exit $status
