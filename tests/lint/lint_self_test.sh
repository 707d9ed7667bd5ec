#!/usr/bin/env bash
# Each source lint must pass on a copy of the tree and fail once a fault of its
# kind is planted in the copy; a lint that cannot fail checks nothing.
set -u
root="$1"
here="$(cd "$(dirname "$0")" && pwd)"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kel-lint-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0

mkdir -p "$tmp/base"
cp -R "$root/src" "$tmp/base/src"
cp "$root/CMakeLists.txt" "$tmp/base/CMakeLists.txt"
for d in tests bench tools fuzz; do mkdir -p "$tmp/base/$d"; done
# A linked copy per case: planting writes new files (or replaces one whole,
# as sed -i does), so the base copy stays clean.
fresh() {
  rm -rf "$tmp/tree"
  cp -al "$tmp/base" "$tmp/tree"
}

# expect <lint> <pass|fail> <what> [needle]: runs the lint on the copy (only
# the checks named in $only, for a lint that takes their names).
expect() {
  local lint=$1 want=$2 what=$3 needle=${4:-}
  local out rc
  out=$("$here/$lint.sh" "$tmp/tree" ${only:-} 2>&1)
  rc=$?
  if [ "$want" = pass ] && [ "$rc" -ne 0 ]; then
    echo "FAIL: $lint rejects the clean tree ($what):"; echo "$out"; failures=$((failures + 1))
  elif [ "$want" = fail ] && [ "$rc" -eq 0 ]; then
    echo "FAIL: $lint misses $what"; failures=$((failures + 1))
  elif [ "$want" = fail ] && [ -n "$needle" ] && ! grep -q -- "$needle" <<<"$out"; then
    echo "FAIL: $lint fails on $what without naming '$needle':"; echo "$out"; failures=$((failures + 1))
  else
    echo "ok: $lint $want on $what"
  fi
}

fresh
expect namespace_owners pass "the copy"
expect link_lines pass "the copy"
expect env_catalogue pass "the copy"

printf 'namespace kel::env_vars {\nint planted();\n}  // namespace kel::env_vars\n' >"$tmp/tree/src/cli/planted.h"
expect namespace_owners fail "a second namespace kel::env_vars" "env_vars"
fresh
printf 'namespace kel {\nnamespace ipc {\nstruct Resize {};\n}  // namespace ipc\n}  // namespace kel\n' \
  >"$tmp/tree/src/state/planted.h"
expect namespace_owners fail "a nested second namespace kel::ipc" "ipc"
fresh
# Nested namespaces inside a folder's own namespace are that folder's business.
printf 'namespace kel {\nnamespace state {\nnamespace ipc {\n}\n}\n}\n' >"$tmp/tree/src/state/planted.h"
expect namespace_owners pass "a nested namespace below the folder's own"

# The SSH layers stand on the RPC frame and client.
fresh
printf '#include "rpc/rpc_client.h"\n' >"$tmp/tree/src/ssh/planted.cpp"
sed -i 's/kel_library(ssh DEPS kel_base/kel_library(ssh DEPS kel_base kel_rpc/' "$tmp/tree/src/ssh/CMakeLists.txt"
expect link_lines pass "ssh including the RPC client with kel_rpc on its link line"

fresh
printf '#include "terminal/model/page.h"\n' >"$tmp/tree/src/state/planted.cpp"
expect link_lines fail "a planted include not in DEPS" "kel_state includes terminal"
fresh
sed -i 's/kel_library(state DEPS kel_base/kel_library(state DEPS kel_base kel_datastruct/' "$tmp/tree/src/state/CMakeLists.txt"
expect link_lines fail "a DEPS entry no file includes" "kel_datastruct"

# The engine's folder is split into libraries: each is checked on its own,
# and the model never leans on the layers above it.
fresh
printf '#include "terminal/protocols/stream_terminal.h"\n' >"$tmp/tree/src/terminal/format/planted.cpp"
expect link_lines fail "a sub-library including a sibling not on its link line" "kel_terminal_format includes terminal_protocols"
fresh
printf '#include "terminal/vt/parser.h"\n' >"$tmp/tree/src/terminal/model/planted.h"
sed -i 's/kel_terminal_primitives)/kel_terminal_primitives kel_terminal_vt)/' "$tmp/tree/src/terminal/model/CMakeLists.txt"
expect link_lines fail "the model including the parser, even with it on the link line" "kel_terminal_model must never use kel_terminal_vt"
# KEL_FOLDERS is the link order: a link to a folder listed later fails even
# when the link line names it, as does a library folder left out of the list.
fresh
printf '#include "relay/relay_wire.h"\n' >"$tmp/tree/src/state/planted.cpp"
sed -i 's/kel_library(state DEPS kel_base/kel_library(state DEPS kel_base kel_relay/' "$tmp/tree/src/state/CMakeLists.txt"
expect link_lines fail "a link to a folder listed later" "kel_state links kel_relay, listed after state"
fresh
mkdir "$tmp/tree/src/planted"
printf 'kel_library(planted DEPS kel_base)\n' >"$tmp/tree/src/planted/CMakeLists.txt"
printf '#include "base/error.h"\n' >"$tmp/tree/src/planted/planted.cpp"
expect link_lines fail "a library folder missing from KEL_FOLDERS" "src/planted is not listed in KEL_FOLDERS"
fresh
printf '#include "terminal/protocols/stream_terminal.h"\n' >"$tmp/tree/src/terminal/vt/planted.cpp"
sed -i 's/kel_terminal_primitives)/kel_terminal_primitives kel_terminal_protocols)/' "$tmp/tree/src/terminal/vt/CMakeLists.txt"
expect link_lines fail "a sub-library linking one added after it" "kel_terminal_vt links kel_terminal_protocols, added after it"
fresh
printf '#include "base/error.h"\n' >"$tmp/tree/src/terminal/planted.cpp"
expect link_lines fail "a file of the split folder outside its libraries" "belongs to no library"

fresh
printf '#include <cstdlib>\nconst char* planted() { return std::getenv("KEL_HOME"); }\n' >"$tmp/tree/src/state/planted.cpp"
expect env_catalogue fail "a getenv of a literal name" "planted.cpp"
fresh
printf '#include <cstdlib>\nvoid planted() { ::setenv ( "TERM", "x", 1); }\n' >"$tmp/tree/tests/planted.cpp"
expect env_catalogue fail "a setenv of a literal name in a test" "planted.cpp"

# One home per small primitive: the clean copy passes every check, and a copy
# planted in another folder fails the check of its kind, named.
fresh
expect primitive_homes pass "the copy"
for case in \
  "clock|src/state/planted.cpp|#include <time.h>\nlong planted() { timespec ts{}; ::clock_gettime(CLOCK_MONOTONIC, &ts); return ts.tv_sec; }\n" \
  "clock|src/relay/planted.cpp|#include <chrono>\nauto planted() { return std::chrono::steady_clock::now(); }\n" \
  "clock|src/daemon/planted.cpp|#include <ctime>\nlong planted() { return static_cast<long>(::time(nullptr)); }\n" \
  "clock|src/push/planted.cpp|#include <ctime>\nlong planted() { return std::time (nullptr); }\n" \
  "hex|src/daemon/planted.cpp|static constexpr char kHex[] = \"0123456789abcdef\";\n" \
  "hex|src/ssh/planted.cpp|int planted(char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; }\n" \
  "hex|src/relay/planted.cpp|bool planted(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }\n" \
  "ascii_fold|src/push/planted.cpp|char planted(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }\n" \
  "ascii_fold|src/doctor/planted.cpp|char planted(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }\n" \
  "ascii_fold|src/cli/planted.cpp|#include <strings.h>\nbool planted(const char* a) { return ::strcasecmp(a, \"yes\") == 0; }\n" \
  "errno|src/push/planted.cpp|#include <cerrno>\nkel::Error planted() { return errno == ENOENT ? kel::Error::FileNotFound : kel::Error::Unexpected; }\n" \
  "errno|src/cli/planted.cpp|auto planted(int rc) { return fail(rc == EAGAIN || rc == ENOMEM ? Error::SystemResources\n  : Error::Unexpected); }\n" \
  "json|src/attention/planted.cpp|void planted(std::string& out, unsigned char b) { out += \"\\\\\\\\u00\"; out += char(b); }\n" \
  "json|src/app/planted.cpp|void planted(char* b, int c) { std::snprintf(b, 8, \"\\\\\\\\u%%04x\", c); }\n" \
  "utf8|src/state/planted.cpp|void planted(std::string& o, unsigned cp) { o.push_back(char(0xC0 | (cp >> 6))); }\n" \
  "error_text|src/manager/planted.cpp|void planted() { log.warn(\"write failed err=error.WriteFailed\"); }\n" \
  "failed_line|src/cli/planted.cpp|void planted(kel::Error e) {\n  command::fatal(\"reading failed: \" + std::string(errorName(e)));\n}\n" \
  "error_line|src/cli/planted.cpp|void planted(kel::Error e) {\n  command::fatal(\"reading the plan: \" + std::string(errorName(e)));\n}\n" \
  "fatal_line|src/cli/planted.cpp|[[noreturn]] void die(int status, const std::string& text) {\n  io_bridge::writeAll(STDERR_FILENO, \"kel: \" + text + \"\\\\n\");\n  ::_exit(status);\n}\n" \
  "hidden_word|src/daemon/planted.cpp|auto planted() { return std::string(\"_daemon-continue-v1\"); }\n" \
  "out_of_memory|src/relay/planted.cpp|#include <new>\nbool planted(std::string& s) {\n  try {\n    s.reserve(64);\n  } catch (const std::bad_alloc&) {\n    return false;\n  }\n  return true;\n}\n" \
  "out_of_memory|src/terminal/planted.h|inline void planted(std::string& s) { try { s.resize(9); } catch (std::length_error&) {} }\n" \
  "base64|src/relay/planted.cpp|constexpr char kPlanted[] = \"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_\";\n" \
  "base64|src/ssh/planted.cpp|int planted(char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 26 : -1; }\n" \
  "decimal|src/daemon/planted.cpp|bool planted(std::string_view t) { return t.empty() || t.front() == '_'; }\n" \
  "boundary_cut|src/manager/planted.cpp|std::size_t planted(std::string_view t, std::size_t n) {\n  while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;\n  return n;\n}\n" \
  "file_if_present|src/relay/planted.cpp|Result<std::optional<std::string>> planted(fs_compat::Dir& d) {\n  auto text = d.readFileAlloc(\"x\", 64);\n  if (!text && text.error() == Error::FileNotFound) return std::nullopt;\n  return text;\n}\n" \
  "file_if_present|src/push/planted.cpp|Result<std::optional<string>> planted(std::string_view path) {\n  auto file = fs_compat::openFileAbsolute(path);\n  if (!file) {\n    if (file.error() == Error::FileNotFound) return std::optional<string>();\n    return fail(file.error());\n  }\n  return std::optional<string>(KEL_TRY(file->readToEndAlloc(64)));\n}\n" \
  "utf8_decode|src/state/planted.cpp|std::uint32_t planted(const unsigned char* p) {\n  std::uint32_t cp = p[0] & 0x1F;\n  cp = (cp << 6) | (p[1] & 0x3F);\n  return cp;\n}\n" \
  "utf8_decode|src/relay/planted.cpp|int planted(unsigned char c) { return c >= 0xC2 && c <= 0xDF ? 2 : 0; }\n" \
  "utf8_decode|src/app/planted.h|inline int planted(unsigned char c) { return (c & 0xE0) == 0xC0 ? 2 : 1; }\n" \
  "read_loop|src/state/planted.cpp|std::size_t planted(int fd, char* b, std::size_t n) {\n  std::size_t got = 0;\n  while (got < n) {\n    ssize_t r = ::read(fd, b + got, n - got);\n    if (r < 0) {\n      if (errno == EINTR) continue;\n      break;\n    }\n    if (r == 0) break;\n    got += static_cast<std::size_t>(r);\n  }\n  return got;\n}\n" \
  "read_loop|src/daemon/planted.cpp|ssize_t planted(int fd, char* b) {\n  ssize_t n;\n  do {\n    n = ::read(fd, b, 64);\n  } while (n < 0 && errno == EINTR);\n  return n;\n}\n" \
  "civil_date|src/state/planted.cpp|unsigned planted(unsigned doe) { return (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365; }\n" \
  "catch_all|src/cli/planted.cpp|void planted(std::string& s) {\n  try {\n    s.reserve(64);\n  } catch ( ... ) {\n  }\n}\n"; do
  kind=${case%%|*}
  rest=${case#*|}
  file=${rest%%|*}
  body=${rest#*|}
  fresh
  printf "$body" >"$tmp/tree/$file"
  only=$kind expect primitive_homes fail "a second $kind in $file" "$kind:"
done
# A read that is no retried loop, and one in a file the rule names, pass.
fresh
printf 'long planted(int fd, char* b) { return ::read(fd, b, 64); }\n' >"$tmp/tree/src/state/planted.cpp"
expect primitive_homes pass "one read(2) that does not retry"
# The homes themselves, and comments that name a primitive, are not copies.
fresh
printf '// clock_gettime is read in io_ctx only; "0123456789abcdef" lives in hex.h\n' >"$tmp/tree/src/state/planted.h"
expect primitive_homes pass "comments naming the primitives"

# Every decoder has a fuzz target or a reason: the copy gets the fuzz
# sources, the list and a stub of every seed archive. The whole copy is
# checked once; each planted case then runs on the folders the cases plant
# in or name (src/state, src/agent, src/push) with their rows of the list,
# where the lint takes a fraction of the whole copy's time. What those
# folders' rows name but only the folders left out call gets a caller there.
fuzz_copy() {
  if [ "${1:-}" = whole ]; then
    fresh
  else
    rm -rf "$tmp/tree"
    mkdir -p "$tmp/tree/src"
    cp "$tmp/base/CMakeLists.txt" "$tmp/tree/CMakeLists.txt"
    for d in state agent push; do cp -al "$tmp/base/src/$d" "$tmp/tree/src/$d"; done
    for d in tests bench tools fuzz; do mkdir -p "$tmp/tree/$d"; done
  fi
  cp "$root"/fuzz/*.cpp "$root"/fuzz/*.h "$tmp/tree/fuzz/"
  if [ "${1:-}" = whole ]; then
    cp "$root/fuzz/decoders.list" "$tmp/tree/fuzz/"
  else
    grep -E '^([[:space:]]*(#|$)|src/(state|agent|push)/)' "$root/fuzz/decoders.list" >"$tmp/tree/fuzz/decoders.list"
  fi
  mkdir -p "$tmp/tree/fuzz/corpus"
  for a in "$root"/fuzz/corpus/*.tar.xz; do : >"$tmp/tree/fuzz/corpus/${a##*/}"; done
  # Readers the tree has no row for yet get one in the copy, so each case
  # below sees the one fault it plants (the lint itself reports those).
  local kind=${1:-part}
  if [ -z "${unlisted_rows[$kind]+set}" ]; then
    local said
    said=$("$here/fuzz_decoders.sh" "$tmp/tree" 2>&1)
    unlisted_rows[$kind]=$(awk '/^fuzz_decoders: decoders without a row/ { on = 1; next }
      on && /^  / { print $1, $2, "-", "not listed yet" } !/^  / { on = 0 }' <<<"$said")
    called_elsewhere[$kind]=$(awk '/^fuzz_decoders: rows of .* whose function nothing in src\/ calls/ { on = 1; next }
      on && /^  / { print "  " $2 "();" } !/^  / { on = 0 }' <<<"$said")
  fi
  [ -z "${unlisted_rows[$kind]}" ] || echo "${unlisted_rows[$kind]}" >>"$tmp/tree/fuzz/decoders.list"
  [ -z "${called_elsewhere[$kind]}" ] ||
    printf 'void callersLeftOut() {\n%s\n}\n' "${called_elsewhere[$kind]}" >"$tmp/tree/src/state/callers_left_out.cpp"
}
declare -A unlisted_rows=() called_elsewhere=()
fuzz_copy whole
expect fuzz_decoders pass "the copy"
fuzz_copy
expect fuzz_decoders pass "the copy's folders that the cases plant in"
printf 'namespace kel::state_planted {\nint decodePlanted(const char* bytes);\n}\n' >"$tmp/tree/src/state/planted.h"
expect fuzz_decoders fail "a new decoder without a row" "decodePlanted"
fuzz_copy
sed -i 's|^\(src/agent/agent_binding.h decodeBirth *\)agent_decoders|\1strict_json|' "$tmp/tree/fuzz/decoders.list"
expect fuzz_decoders fail "a row whose target does not link the folder" "does not link src/agent"
fuzz_copy
printf 'src/state/gone.h parseGone  -  removed\n' >>"$tmp/tree/fuzz/decoders.list"
expect fuzz_decoders fail "a row for a decoder no header declares" "parseGone"
fuzz_copy
printf 'namespace kel {\nnamespace {\nint decodePlantedLocal(const char* b) { return *b; }\n}  // namespace\n}  // namespace kel\n' \
  >"$tmp/tree/src/state/planted.cpp"
expect fuzz_decoders fail "a decoder a source file keeps to itself, without a row" "src/state/planted.cpp decodePlantedLocal"
fuzz_copy
printf 'namespace kel::state_planted {\nResult<Frame> readPlantedFrame(int fd, std::int64_t deadline_ms);\nint readCount();\n}\n' \
  >"$tmp/tree/src/state/planted.h"
expect fuzz_decoders fail "a reader of an fd by another name, without a row" "src/state/planted.h readPlantedFrame"
printf 'namespace kel {\nResult<bool> Hub::handlePlanted(Connection& conn, std::string_view payload) {\n  return conn.take(payload);\n}\n}  // namespace kel\n' \
  >"$tmp/tree/src/state/planted.cpp"
expect fuzz_decoders fail "a handler of a peer's payload a source file keeps to itself, without a row" \
  "src/state/planted.cpp handlePlanted"
fuzz_copy
printf 'namespace kel::state_planted {\nResult<Frame> receivePlanted(int fd, std::int64_t deadline_ms);\n}\n' \
  >"$tmp/tree/src/state/planted.h"
expect fuzz_decoders fail "a receiver of an fd without a row" "src/state/planted.h receivePlanted"
fuzz_copy
printf 'namespace kel::state_planted {\nResult<void> dispatchPlanted(Session& session,\n                              const wire::Message& message);\n}\n' \
  >"$tmp/tree/src/state/planted.h"
expect fuzz_decoders fail "a dispatcher of a message whose parameters run over two lines, without a row" \
  "src/state/planted.h dispatchPlanted"
# The name shapes that found readers no earlier shape did: an unpacker of
# bytes, a consumer and an acceptor of a peer's text, and readers that take a
# claim, a marker, a startup payload or a membership query (or whose name
# says they read one, whatever they take), each in a header or kept to a
# source file, with a path spelled without std::.
for planted in \
  'h|Result<Record> unpackPlanted(std::string_view bytes);|unpackPlanted' \
  'h|Result<void> consumePlanted(std::string_view line);|consumePlanted' \
  'h|Result<Peer> acceptPlanted(int listen_fd);|acceptPlanted' \
  'h|Result<std::optional<Token>> readPlantedClaim() const;|readPlantedClaim' \
  'h|Result<Receipt> readPlantedReceipt(std::string_view marker_path);|readPlantedReceipt' \
  'h|Result<Record> unpackPlantedStartup(const embedder::StartupPayload& p);|unpackPlantedStartup' \
  'h|Membership readPlantedMembership(const presentation_membership::Query& query, std::int64_t deadline_ns) const;|readPlantedMembership' \
  'cpp|std::optional<string> readPlantedLine(string_view path, std::uint64_t line_no) { return {}; }|readPlantedLine' \
  'cpp|Result<Evidence> Evidence::receivePlanted(std::string_view socket_path, Ticket ticket) { return {}; }|receivePlanted'; do
  IFS='|' read -r kind line name <<<"$planted"
  fuzz_copy
  if [ "$kind" = h ]; then
    printf 'namespace kel::state_planted {\n%s\n}\n' "$line" >"$tmp/tree/src/state/planted.h"
  else
    printf 'namespace kel::state_planted {\nnamespace {\n%s\n}  // namespace\n}\n' "$line" >"$tmp/tree/src/state/planted.cpp"
  fi
  expect fuzz_decoders fail "a reader of the shape $name without a row" "src/state/planted.$kind $name"
done
fuzz_copy
printf 'namespace kel::state_planted {\nResult<Frame> decodePlantedFrame(std::string_view bytes);\n}\n' \
  >"$tmp/tree/src/state/planted.h"
printf 'namespace kel::state_planted {\nResult<Frame> decodePlantedFrame(std::string_view bytes) { return Frame{bytes}; }\n}\n' \
  >"$tmp/tree/src/state/planted.cpp"
printf 'src/state/planted.h decodePlantedFrame  journals\n' >>"$tmp/tree/fuzz/decoders.list"
expect fuzz_decoders fail "a row whose function nothing in src/ calls" "src/state/planted.h decodePlantedFrame"
printf 'namespace kel::state_planted {\nint used(std::string_view b) { return decodePlantedFrame(b) ? 1 : 0; }\n}\n' \
  >"$tmp/tree/src/state/planted_user.cpp"
expect fuzz_decoders pass "a row whose function the product calls"
fuzz_copy
printf 'namespace kel::state_planted {\nint readCount();\nvoid handleTick(std::int64_t now_ms);\n}\n' >"$tmp/tree/src/state/planted.h"
expect fuzz_decoders pass "readers by name that take no outside input"
fuzz_copy
printf 'src/push/pair.h readPlantedReply  pair_payload\n' >>"$tmp/tree/fuzz/decoders.list"
expect fuzz_decoders fail "a row for a reader its file no longer defines" "readPlantedReply"
fuzz_copy
mkdir -p "$tmp/tree/fuzz/corpus/pair_payload"
: >"$tmp/tree/fuzz/corpus/pair_payload/seed"
expect fuzz_decoders fail "seeds left loose beside the archives" "fuzz/corpus/pair_payload/ holds loose seeds"
fuzz_copy
sed -i 's|^\(src/agent/agent_binding.h decodeBirth *agent_decoders\)|\1 30%|' "$tmp/tree/fuzz/decoders.list"
expect fuzz_decoders fail "a row's lower floor without its reason" "src/agent/agent_binding.h decodeBirth: after its target"
fuzz_copy
sed -i 's|^\(src/agent/agent_binding.h decodeBirth *agent_decoders\)|\1 30% the rest needs a daemon that answers|' \
  "$tmp/tree/fuzz/decoders.list"
expect fuzz_decoders pass "a row's lower floor with its reason"
fuzz_copy
sed -i 's|^\(src/agent/agent_binding.h decodeBirth *agent_decoders\)|\1 95% its seeds reach every branch|' \
  "$tmp/tree/fuzz/decoders.list"
expect fuzz_decoders pass "a row's higher floor with its reason"
fuzz_copy
sed -i 's|^\(src/agent/agent_binding.h decodeBirth *agent_decoders\)|\1 101% past every line|' \
  "$tmp/tree/fuzz/decoders.list"
expect fuzz_decoders fail "a row's floor past the whole" "src/agent/agent_binding.h decodeBirth: after its target"

# Reach: rows against the lines each target's replay ran.
reach_expect() {
  local want=$1 what=$2 needle=${3:-} out rc
  out=$("$here/fuzz_decoders_reach.sh" "$tmp/tree" "$tmp/cov" 2>&1)
  rc=$?
  if [ "$want" = pass ] && [ "$rc" -ne 0 ]; then
    echo "FAIL: fuzz_decoders_reach rejects $what:"; echo "$out"; failures=$((failures + 1))
  elif [ "$want" = pass ] && [ -n "$needle" ] && [[ "$out" != *"$needle"* ]]; then
    echo "FAIL: fuzz_decoders_reach does not name \"$needle\" on $what:"; echo "$out"; failures=$((failures + 1))
  elif [ "$want" = fail ] && { [ "$rc" -eq 0 ] || [[ "$out" != *"$needle"* ]]; }; then
    echo "FAIL: fuzz_decoders_reach accepts $what (or does not name \"$needle\"):"; echo "$out"
    failures=$((failures + 1))
  else
    echo "ok: fuzz_decoders_reach $want on $what"
  fi
}
fuzz_copy
rm -rf "$tmp/cov"
mkdir -p "$tmp/cov"
printf 'src/push/push_mint.h parseTarget  push_capabilities\nsrc/push/push_server.h parseHead  push_http_request\n' \
  >"$tmp/tree/fuzz/decoders.list"
printf '# a comment\nfloor 385 of 1000\nmargin 5\n' >"$tmp/tree/fuzz/reach_baseline"
printf '385 1000\n' >"$tmp/cov/total"
mint='6 9 '"$tmp"'/tree/src/push/push_mint.cpp kel::push_mint::parseTarget(kel::push_mint::Capabilities const&, std::basic_string_view<char, std::char_traits<char>>)'
head='20 40 '"$tmp"'/tree/src/push/push_server_frame.cpp push_server_frame.cpp:kel::push_server::(anonymous namespace)::parseHead[abi:cxx11](std::basic_string_view<char, std::char_traits<char>>)'
echo "$mint" >"$tmp/cov/push_capabilities.lines"
echo "$head" >"$tmp/cov/push_http_request.lines"
reach_expect pass "rows their targets run half of (a header's function defined in a source file named after it)" \
  " 50.0% 20/40 src/push/push_server.h parseHead push_http_request"
printf '0 40 '"$tmp"'/tree/src/push/push_server_frame.cpp kel::push_server::parseHead(std::basic_string_view<char>)\n' \
  >"$tmp/cov/push_http_request.lines"
reach_expect fail "a row its target does not run" "0.0% 0/40 src/push/push_server.h parseHead push_http_request"
echo "$head" >>"$tmp/cov/push_capabilities.lines"
reach_expect fail "a row another target runs" "(run by: push_capabilities)"
printf '19 40 '"$tmp"'/tree/src/push/push_server_frame.cpp kel::push_server::parseHead(std::basic_string_view<char>)\n' \
  >"$tmp/cov/push_http_request.lines"
reach_expect fail "a row whose target runs less than half of its lines" "run less of the function than its floor"
printf '19 40 '"$tmp"'/tree/src/push/push_server_frame.cpp kel::push_server::parseHead(std::basic_string_view<char>)\n2 2 '"$tmp"'/tree/src/push/push_server_frame.cpp kel::push_server::parseHead(int)\n' \
  >"$tmp/cov/push_http_request.lines"
reach_expect pass "a row whose overloads together run half of their lines"
printf 'src/push/push_mint.h parseTarget  push_capabilities\nsrc/push/push_server.h parseHead  push_http_request 45%% the rest needs a live gateway\n' \
  >"$tmp/tree/fuzz/decoders.list"
printf '19 40 '"$tmp"'/tree/src/push/push_server_frame.cpp kel::push_server::parseHead(std::basic_string_view<char>)\n' \
  >"$tmp/cov/push_http_request.lines"
reach_expect pass "a row under half that meets the floor it states"
printf 'src/push/push_mint.h parseTarget  push_capabilities\nsrc/push/push_server.h parseHead  push_http_request 95%% the rest is one refusal\n' \
  >"$tmp/tree/fuzz/decoders.list"
printf '37 40 '"$tmp"'/tree/src/push/push_server_frame.cpp kel::push_server::parseHead(std::basic_string_view<char>)\n' \
  >"$tmp/cov/push_http_request.lines"
reach_expect fail "a row over half that runs less than the floor it states" "run less of the function than its floor"
printf 'src/push/push_mint.h parseTarget  push_capabilities\nsrc/push/push_server.h parseHead  push_http_request\n' \
  >"$tmp/tree/fuzz/decoders.list"
printf '30 40 '"$tmp"'/tree/src/push/push_other.cpp kel::other::parseHead(std::basic_string_view<char>)\n' \
  >"$tmp/cov/push_http_request.lines"
reach_expect fail "a function of the same name in another file" "push_http_request"
printf '30 40 '"$tmp"'/tree/src/push/push_head_reader.cpp kel::push_server::parseHead(std::basic_string_view<char>)\n' \
  >"$tmp/cov/push_http_request.lines"
reach_expect fail "a header's function defined in a source file that does not include the header" "push_http_request"
printf '#include "push/push_server.h"\n' >"$tmp/tree/src/push/push_head_reader.cpp"
reach_expect pass "a header's function defined in a source file that includes the header"
rm -f "$tmp/tree/src/push/push_head_reader.cpp"
echo "$head" >"$tmp/cov/push_http_request.lines"
printf 'src/push/push_mint.h parseTarget push_capabilities 10%% needs a mint\n' >"$tmp/tree/fuzz/reach_gaps.list"
reach_expect fail "a known gap that meets its floor" "remove them"
printf '# rows not there yet\n' >"$tmp/tree/fuzz/reach_gaps.list"
reach_expect pass "a gap list of comments alone"
printf 'src/push/push_mint.h parseTarget push_capabilities 20%% needs a mint\n' >"$tmp/tree/fuzz/reach_gaps.list"
printf '2 9 '"$tmp"'/tree/src/push/push_mint.cpp kel::push_mint::parseTarget(int)\n' >"$tmp/cov/push_capabilities.lines"
reach_expect pass "a known gap at the share it lists" "known gaps"
printf '1 9 '"$tmp"'/tree/src/push/push_mint.cpp kel::push_mint::parseTarget(int)\n' >"$tmp/cov/push_capabilities.lines"
reach_expect fail "a known gap that fell below the share it lists" "run less than the share listed"
rm -f "$tmp/tree/fuzz/reach_gaps.list"
echo "$mint" >"$tmp/cov/push_capabilities.lines"
printf '384 1000\n' >"$tmp/cov/total"
reach_expect fail "a total a line under its floor" "fell from 38.500% (the floor) to 38.400%: 1 lines short"
printf '3849 10000\n' >"$tmp/cov/total"
reach_expect fail "a total under its floor by less than a rounding's tenth" "to 38.490%: 1 lines short"
printf '770 2000\n' >"$tmp/cov/total"
reach_expect pass "a total of other lines at its floor's exact share" "770 of 2000 lines"
printf '395 1000\n' >"$tmp/cov/total"
reach_expect pass "a total within twice the margin above its floor" "floor is 385 of 1000"
out=$("$here/fuzz_decoders_reach.sh" "$tmp/tree" "$tmp/cov" 2>&1 || true)
if [[ "$out" == *"raise fuzz/reach_baseline"* ]]; then
  echo "FAIL: fuzz_decoders_reach asks to raise a floor a run meets within twice its margin:"; echo "$out"
  failures=$((failures + 1))
fi
printf '400 1000\n' >"$tmp/cov/total"
reach_expect pass "a total above its floor by more than twice the margin" "raise fuzz/reach_baseline's floor"
printf '38.5\n' >"$tmp/tree/fuzz/reach_baseline"
reach_expect fail "a baseline of a rounded share alone" 'holds no "floor <lines run> of <lines>"'

# Test classes: the copy's tests are planted, a helper class in a header and
# one of the same name in a test file outside the namespace named after it.
fresh
mkdir -p "$tmp/tree/tests/support" "$tmp/tree/tests/e2e"
printf 'namespace kel::test {\nclass Spawner {\n public:\n  int fd = -1;\n};\n}  // namespace kel::test\n' >"$tmp/tree/tests/support/planted.h"
printf 'namespace kel {\nnamespace planted_test {\nnamespace {\nclass Spawner {\n  int a, b;\n};\n}  // namespace\n}  // namespace planted_test\n}  // namespace kel\n' >"$tmp/tree/tests/e2e/planted_test.cpp"
expect test_classes pass "a same-named class inside the namespace named after its file"
printf 'namespace kel {\nnamespace {\nint helper() { return 1; }\n}  // namespace\n}  // namespace kel\n' >"$tmp/tree/tests/e2e/planted_test.cpp"
expect test_classes fail "an anonymous namespace outside the file's own" "planted_test.cpp:2"
printf 'namespace kel::test {\nstruct Spawner : Base {\n  int a, b;\n};\n}  // namespace kel::test\n' >"$tmp/tree/tests/e2e/planted_test.cpp"
expect test_classes fail "a second class of one name in another test file" "Spawner:"

# Unity units: a named namespace closed by a bare brace, or opened on two
# lines, hides from the grouping what the file leaves at file scope.
fresh
printf 'namespace kel::planted {\nconst char* k = R"({)";\nint f() { return 1; }\n}  // namespace kel::planted\n' >"$tmp/tree/src/base/planted.cpp"
expect unity_units pass "braces inside strings, a raw string and a comment-form close"
printf 'namespace kel::planted {\nint f() { return 1; }\n}\nnamespace {\nint g() { return 2; }\n}  // namespace\n' >"$tmp/tree/src/base/planted.cpp"
expect unity_units fail "a named namespace closed by a bare brace" "planted.cpp:3"
printf 'namespace kel::planted\n{\nint f() { return 1; }\n}  // namespace kel::planted\n' >"$tmp/tree/src/base/planted.cpp"
expect unity_units fail "a named namespace opened with its brace on the next line" "planted.cpp:1"

# Error text: an error's name is spelled only by the error table, and errno
# becomes an error only through the errno table.
fresh
expect error_text pass "the copy"
printf 'const char* planted() { return "OutOfMemory"; }\n' >"$tmp/tree/src/cli/planted.cpp"
expect error_text fail "an error name spelled as a string literal" "planted.cpp:1"
fresh
printf '#include <cerrno>\nint planted(int e) {\n  switch (e) {\n    case ENOENT:\n      return 1;\n  }\n  return 0;\n}\n' \
  >"$tmp/tree/src/state/planted.cpp"
expect error_text fail "errno mapped by a switch of its own" "planted.cpp:4"

# The engine: no thread and no lock in terminal, simd or datastruct.
fresh
expect engine_no_threads pass "the copy"
printf '#include <mutex>\nstd::mutex planted;\n' >"$tmp/tree/src/terminal/model/planted.cpp"
expect engine_no_threads fail "a lock in the terminal model" "planted.cpp:1"
fresh
printf 'void planted() { std::thread t([] {}); t.join(); }\n' >"$tmp/tree/src/simd/planted.cpp"
expect engine_no_threads fail "a thread started by a kernel" "planted.cpp:1"
fresh
printf 'int planted() { return pthread_self() != 0; }\n' >"$tmp/tree/src/datastruct/planted.h"
expect engine_no_threads fail "a pthread call in a data structure" "planted.h:1"

# The session host's loop reads the clock it is given, once per turn.
fresh
expect host_loop_clock pass "the copy"
for case in \
  "session_host/host_loop_clients.cpp|int planted() { return io_ctx::milliTimestamp(); }" \
  "session_host/host_loop_planted.cpp|auto planted() { return std::chrono::steady_clock::now(); }" \
  "session_host/host_loop.cpp|auto planted() { return posix_compat::monotonicMs(); }" \
  "session_host/host_loop_pane.cpp|auto planted() { return io_ctx::systemClock().wallMs(); }" \
  "shell_workload/shell_workload.cpp|auto planted() { return io_ctx::systemClock().monotonicMs(); }" \
  "session_host/snapshot_server.cpp|auto planted() { return io_ctx::systemClock().monotonicNs(); }" \
  "session_host/persist_worker.cpp|auto planted() { return io_ctx::systemClock().wallMs(); }" \
  "session_host/host_record_teardown.cpp|auto planted() { return io_ctx::systemClock().monotonicMs(); }" \
  "daemon_ssh/ssh_master_owner.cpp|auto planted() { return io_ctx::MonotonicMs::now(); }"; do
  fresh
  file=src/${case%%|*}
  [ -e "$tmp/tree/$file" ] && cp "$tmp/tree/$file" "$tmp/planted" || : >"$tmp/planted"
  printf '%s\n' "${case#*|}" >>"$tmp/planted"
  mv "$tmp/planted" "$tmp/tree/$file"
  expect host_loop_clock fail "a free clock read in $file" "$file:"
done
fresh
printf '// io_ctx::milliTimestamp() is not read here\nauto planted(const io_ctx::Clock& c) { return c.wallMs(); }\n' \
  >"$tmp/tree/src/session_host/host_loop_planted.cpp"
expect host_loop_clock pass "the loop's own clock, and a comment naming a free one"

# A function nothing calls. Tests, fuzz targets, benches and tools count as
# callers, so this copy carries them.
fresh
for d in tests bench tools fuzz; do rm -rf "$tmp/tree/$d"; cp -R "$root/$d" "$tmp/tree/$d"; done
expect uncalled_functions pass "the copy with its callers"
# The planted cases below need no more than what they plant: a tree of their
# own, where each run of the lint takes a fraction of the copy's seconds.
rm -rf "$tmp/tree"
for d in src/base tests bench tools fuzz; do mkdir -p "$tmp/tree/$d"; done
printf 'namespace kel::base_planted {\ninline int plantedNeverCalled() { return 1; }\n}\n' >"$tmp/tree/src/base/planted.h"
expect uncalled_functions fail "an inline function nothing calls" "plantedNeverCalled"
printf 'namespace kel::base_planted {\nint plantedNeverDefined(int v);\n}\n' >"$tmp/tree/src/base/planted.h"
expect uncalled_functions fail "a declaration nothing calls" "plantedNeverDefined"
printf 'namespace kel::base_planted {\n// Kept uncalled: the planted case of the lint.\ninline int plantedKept() { return 1; }\n}\n' \
  >"$tmp/tree/src/base/planted.h"
expect uncalled_functions pass "an uncalled function that says why it stays"

# The program's own callers: a function of a src/ header that only tests
# or fuzz targets call is uncalled there, unless only a test build compiles
# it.
printf 'namespace kel::base_planted {\nint plantedForTests();\n}\n' >"$tmp/tree/src/base/planted.h"
printf 'namespace kel::base_planted {\nint plantedForTests() { return 1; }\n}\n' >"$tmp/tree/src/base/planted.cpp"
printf 'int use() { return kel::base_planted::plantedForTests(); }\n' >"$tmp/tree/tests/planted_use.cpp"
expect uncalled_functions pass "a function only tests call, counting tests as callers"
only=program expect uncalled_functions fail "a function only tests call" "plantedForTests"
printf '#if defined(KEL_TEST_SEAMS)\nnamespace kel::base_planted {\nint plantedForTests() { return 1; }\n}\n#endif\n' \
  >"$tmp/tree/src/base/planted.cpp"
only=program expect uncalled_functions pass "a function only a test build compiles"
printf 'namespace kel::base_planted {\nint plantedForTests() { return 1; }\n}\n' >"$tmp/tree/src/base/planted.cpp"
printf 'int fuzzUse() { return kel::base_planted::plantedForTests(); }\n' >"$tmp/tree/fuzz/planted_use.cpp"
only=program expect uncalled_functions fail "a function only tests and a fuzz target call" "plantedForTests"
rm -f "$tmp/tree/tests/planted_use.cpp"
only=program expect uncalled_functions fail "a function only a fuzz target calls" "plantedForTests"
rm -f "$tmp/tree/src/base/planted.cpp" "$tmp/tree/fuzz/planted_use.cpp"
# Declared or defined with a trailing return type, a member only a test
# calls is as uncalled.
printf 'namespace kel::base_planted {\nclass Planted {\n public:\n  auto tally() const -> int;\n  void plantedAbort();\n};\n}\n' \
  >"$tmp/tree/src/base/planted.h"
printf '#include "base/planted.h"\nnamespace kel::base_planted {\nauto Planted::tally() const -> int { return 1; }\nauto Planted::plantedAbort() -> void {}\n}\n' \
  >"$tmp/tree/src/base/planted.cpp"
printf 'int use(kel::base_planted::Planted& p) { p.plantedAbort(); return p.tally(); }\n' >"$tmp/tree/tests/planted_use.cpp"
only=program expect uncalled_functions fail "a member with a trailing return type only a test calls" "src/base/planted.h:4: tally"
only=program expect uncalled_functions fail "a member defined with a trailing return type only a test calls" \
  "src/base/planted.h:5: plantedAbort"
rm -f "$tmp/tree/src/base/planted.cpp" "$tmp/tree/tests/planted_use.cpp"

# A caller is a call or a reference of that function, never the same word
# elsewhere: an accessor only a test calls stays uncalled in the program
# whatever src/ says with its name in a comment, a string, a variable, or a
# member of another class called in that class's own code.
printf 'namespace kel::base_planted {\nclass Planted {\n public:\n  int tally() const { return 1; }\n};\n}\n' \
  >"$tmp/tree/src/base/planted.h"
printf 'int use(const kel::base_planted::Planted& p) { return p.tally(); }\n' >"$tmp/tree/tests/planted_use.cpp"
only=program expect uncalled_functions fail "an accessor only a test calls" "src/base/planted.h:4: tally"
printf '#include "base/planted.h"\n// p.tally() is what tests read\n/* and\n   p.tally() */\nint f() { return 0; }\n' \
  >"$tmp/tree/src/base/planted.cpp"
only=program expect uncalled_functions fail "an accessor named in comments" "src/base/planted.h:4: tally"
printf 'const char* a = "p.tally()";\nconst char* b = R"x(q->tally() ")x";\nconst char c = \x27(\x27;\n' \
  >"$tmp/tree/src/base/planted.cpp"
only=program expect uncalled_functions fail "an accessor named in strings" "src/base/planted.h:4: tally"
printf 'int f(int tally) { return tally + g(tally); }\nstruct Other {\n  int tally() const;\n  int twice() const { return tally() * 2; }\n};\n' \
  >"$tmp/tree/src/base/planted.cpp"
only=program expect uncalled_functions fail "an accessor whose name is a variable and another class's member" \
  "src/base/planted.h:4: tally"
printf 'int tally();\nint f() { return tally(); }\n' >"$tmp/tree/src/base/planted.cpp"
only=program expect uncalled_functions fail "an accessor whose name is a free function called unqualified" \
  "src/base/planted.h:4: tally"
# A free function only tests call stays uncalled though a member of its name
# is called on an object.
printf 'namespace kel::base_planted {\nint plantedTally();\n}\n' >"$tmp/tree/src/base/planted.h"
printf 'struct O { int plantedTally() const; };\nint f(const O& o) { return o.plantedTally(); }\n' >"$tmp/tree/src/base/planted.cpp"
printf 'int use() { return kel::base_planted::plantedTally(); }\n' >"$tmp/tree/tests/planted_use.cpp"
only=program expect uncalled_functions fail "a free function whose name only a member call shares" "plantedTally"
# The real callers: a member called through an object, named by its class,
# or called in its own class's code.
printf 'namespace kel::base_planted {\nclass Planted {\n public:\n  int tally() const;\n  int twice() const;\n};\n}\n' \
  >"$tmp/tree/src/base/planted.h"
printf 'int use(const kel::base_planted::Planted& p) { return p.tally() + p.twice(); }\n' >"$tmp/tree/tests/planted_use.cpp"
for caller in 'int f(const Planted* p) { return p->tally() + p->twice(); }' \
              'auto f() { return &Planted::twice; }\nint Planted::twice() const { return tally() * 2; }' \
              'int f(const Planted& p) { return p.Planted::tally() + p.twice(); }'; do
  printf '#include "base/planted.h"\nnamespace kel::base_planted {\n%b\n}\n' "$caller" >"$tmp/tree/src/base/planted.cpp"
  only=program expect uncalled_functions pass "a member the program calls: $caller"
done
rm -f "$tmp/tree/src/base/planted.h" "$tmp/tree/src/base/planted.cpp" "$tmp/tree/tests/planted_use.cpp"
# An accessor defined in its header is as uncalled when its class's code
# names a parameter of its name (the constructor's argument for the field it
# returns), when its name only begins with "operator", or when src/ names an
# enumerator of its name through its enumeration; a static member named
# alone in its class's code (handed on as a function) is called.
printf 'namespace kel::base_planted {\nclass Planted {\n public:\n  explicit Planted(int tally) : tally_(tally) {}\n  int tally() const { return tally_; }\n\n private:\n  int tally_;\n};\n}\n' \
  >"$tmp/tree/src/base/planted.h"
printf 'int use(const kel::base_planted::Planted& p) { return p.tally(); }\n' >"$tmp/tree/tests/planted_use.cpp"
printf '#include "base/planted.h"\nkel::base_planted::Planted g_planted(1);\n' >"$tmp/tree/src/base/planted.cpp"
only=program expect uncalled_functions fail "an inline accessor whose constructor takes a parameter of its name" \
  "src/base/planted.h:5: tally"
rm -f "$tmp/tree/src/base/planted.cpp"
printf 'namespace kel::base_planted {\nstruct Planted {\n  int operatorCount() const { return 1; }\n};\n}\n' \
  >"$tmp/tree/src/base/planted.h"
printf 'int use(const kel::base_planted::Planted& p) { return p.operatorCount(); }\n' >"$tmp/tree/tests/planted_use.cpp"
only=program expect uncalled_functions fail "an inline member whose name begins with operator" "src/base/planted.h:3: operatorCount"
printf 'namespace kel::base_planted {\nenum class Level { debug };\nstruct Planted {\n  void debug() const {}\n};\n}\n' \
  >"$tmp/tree/src/base/planted.h"
printf '#include "base/planted.h"\nnamespace kel::base_planted {\nLevel g() { return Level::debug; }\n}\n' \
  >"$tmp/tree/src/base/planted.cpp"
printf 'void use(const kel::base_planted::Planted& p) { p.debug(); }\n' >"$tmp/tree/tests/planted_use.cpp"
only=program expect uncalled_functions fail "an inline member whose name an enumerator named by its enumeration shares" \
  "src/base/planted.h:4: debug"
printf 'namespace kel::base_planted {\nstruct Planted {\n  static void tick();\n  static int arm();\n};\n}\n' \
  >"$tmp/tree/src/base/planted.h"
printf '#include "base/planted.h"\nnamespace kel::base_planted {\nvoid Planted::tick() {}\nint Planted::arm() { return register_hook(tick); }\nint f() { return Planted::arm(); }\n}\n' \
  >"$tmp/tree/src/base/planted.cpp"
rm -f "$tmp/tree/tests/planted_use.cpp"
only=program expect uncalled_functions pass "a static member handed on by name in its class's code"
rm -f "$tmp/tree/src/base/planted.h" "$tmp/tree/src/base/planted.cpp"

# A kel verb run again inside a wait loop: a small tree of its own with an
# allowlist of its own, since the real list names the real tree.
rm -rf "$tmp/tree"
mkdir -p "$tmp/tree/tests/e2e"
printf '# comments only\n' >"$tmp/allow"
export KEL_VERB_IN_WAIT_LOOP_ALLOW="$tmp/allow"
printf '%s\n' 'TEST(T, Once) {' '  ASSERT_TRUE(waitUntil([&] { return readFile(fg) == "claude"; }));' \
  '  // waitUntil([&] { return kel({"send"}).status == 46; }) in a comment runs nothing' \
  '  auto r = kel({"send", "s1.g1", "hi"});' '  EXPECT_EQ(r.status, 46);' '}' >"$tmp/tree/tests/e2e/planted_test.cpp"
expect verb_in_wait_loop pass "a wait through a file, then the verb once"
for case in \
  'ASSERT_TRUE(waitUntil([&] { r = kel({"send", "s1.g1", "hi"}); return r.status == 46; }));' \
  'EXPECT_TRUE(waitUntil([&] { return h.kel({"ls"}).out.empty(); }));' \
  'while (std::chrono::steady_clock::now() < deadline) { if (runKel("down box").status == 0) break; }' \
  'for (auto end = Clock::now() + 5s; Clock::now() < end;) { if (kel({"ls"}).out.empty()) break; }' \
  'do { r = kel({"history", "s0"}); } while (r.status != 0 && Clock::now() < deadline);' \
  'auto hist = [&] { return kel({"history", "s0"}); };\nASSERT_TRUE(waitUntil([&] { return hist().status == 0; }));' \
  'ASSERT_TRUE(waitUntil([&] { return run({KEL_BINARY, "ls"}).status == 0; }));' \
  'for (int i = 0; i < 50; ++i) { r = kel({"ls"}); if (r.status == 0) break; std::this_thread::sleep_for(100ms); }' \
  'while (r.status != 0 && tries++ < 50) { std::this_thread::sleep_for(100ms); r = kel({"ls"}); }' \
  'auto probe = [&] { return kel({"history", "s0"}); };\nauto screenOf = [&] { return probe().out; };\nASSERT_TRUE(waitUntil([&] { return !screenOf().empty(); }));' \
  'run({"/bin/sh", "-c", "until " + std::string(KEL_BINARY) + " send s1 hi; do sleep 1; done"});' \
  'run({"/bin/sh", "-c", "while ! kel history s0 --tail 1; do sleep 1; done"});'; do
  printf 'TEST(T, Again) {\n%b\n}\n' "$case" >"$tmp/tree/tests/e2e/planted_test.cpp"
  expect verb_in_wait_loop fail "a verb run in a wait loop: $case" "tests/e2e/planted_test.cpp:"
done
# A perl part that dies before the end of the files fails its lint, though
# it printed no hit.
if out=$(source "$here/allow_list.sh"; allow_verdict "$(printf 'HIT\tnot the end\n' | head -n 0)" "heading" "planted" 2>&1); then
  echo "FAIL: allow_verdict passes a check that stopped before its end"; echo "$out"; failures=$((failures + 1))
else
  echo "ok: allow_verdict fails a check that stopped before its end"
fi
# A file that holds a comment is read as closely as one that holds none.
printf '%s\n' '// the fixture' 'TEST(T, Again) {' '  ASSERT_TRUE(waitUntil([&] { return kel({"ls"}).out.empty(); }));' '}' \
  >"$tmp/tree/tests/e2e/planted_test.cpp"
expect verb_in_wait_loop fail "a verb run in a wait loop in a file with a comment" "tests/e2e/planted_test.cpp:3"
# A table walked by a for loop whose rows each wait (the wait runs no kel)
# and then run the verb once; a pane that runs kel for each line it reads.
printf '%s\n' 'TEST(T, Rows) {' '  for (bool link : {false, true}) {' '    auto r = kel({"ls"});' \
  '    while (::kill(pid, 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);' \
  '    while (alive(pid)) { std::this_thread::sleep_for(20ms); }' '    EXPECT_EQ(kel({"kill", "s0"}).status, 0);' '  }' \
  '  pane.start("while read n; do " + std::string(KEL_BINARY) + " attach s1; echo rc-$n=$?; done");' '}' \
  >"$tmp/tree/tests/e2e/planted_test.cpp"
expect verb_in_wait_loop pass "a table whose rows wait through another look, and a pane that reads its lines"
# A runner a shared fixture gives (tests/support), called from a test file.
mkdir -p "$tmp/tree/tests/support"
printf '%s\n' 'struct Home {' '  RunResult within(std::vector<std::string> args) {' \
  '    args.insert(args.begin(), KEL_BINARY);' '    return run(args);' '  }' '};' >"$tmp/tree/tests/support/planted_home.h"
printf 'TEST_F(H, Again) {\nASSERT_TRUE(waitUntil([&] { return within({"ls"}).out.empty(); }));\n}\n' \
  >"$tmp/tree/tests/e2e/planted_test.cpp"
expect verb_in_wait_loop fail "a verb run in a wait loop through a shared fixture" "tests/e2e/planted_test.cpp:2"
rm -rf "$tmp/tree/tests/support"
printf 'TEST(T, Look) {\nASSERT_TRUE(waitUntil([&] { return kel({"ls", "--json"}).out.empty(); }));\n}\n' \
  >"$tmp/tree/tests/e2e/planted_test.cpp"
printf '%s\n' 'tests/e2e/planted_test.cpp ## kel({"ls", "--json"}) ## a look at the roster, not the verb under test' >"$tmp/allow"
expect verb_in_wait_loop pass "a look the allowlist gives a reason for"
printf '%s\n' 'tests/e2e/planted_test.cpp ## kel({"ls", "--json"}) ## ' >"$tmp/allow"
expect verb_in_wait_loop fail "an allowlist entry without a reason" "without a reason"
printf '%s\n' 'tests/e2e/planted_test.cpp ## kel({"ls", "--json"}) ## a look' 'tests/e2e/other.cpp ## kel( ## gone' >"$tmp/allow"
expect verb_in_wait_loop fail "an allowlist entry that matches no hit" "matches no hit"
unset KEL_VERB_IN_WAIT_LOOP_ALLOW

# Opens of a file by name outside the owned open: a small tree of its own
# with an allowlist of its own, since the real list names the real tree.
rm -rf "$tmp/tree"
mkdir -p "$tmp/tree/src/base" "$tmp/tree/src/state"
printf '%s\n' '#include "base/private_file.h"' \
  'auto planted(int d) { return kel::private_file::readOwnedAt(d, "doc", 64); }' \
  '// ::open(path, O_RDONLY) in a comment opens nothing' \
  'int proof() { return LinuxPeerProof<Probe>::open(sock); }' \
  '#include <fstream>' \
  'Result<void> narrow(fs_compat::File& f) { return f.chmod(0600); }' \
  'Result<void> listen(int fd) { return posix_compat::bindPrivate(fd, a, n); }' \
  'auto r = slot.open(kind, now);' >"$tmp/tree/src/state/planted.cpp"
printf '# comments only\n\n' >"$tmp/allow"
export KEL_OWNED_OPENS_ALLOW="$tmp/allow"
expect owned_opens pass "reads through the owned open, a comment and a member named open"
for case in \
  'int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);' \
  'int fd = ::openat(dir, "kel.pid", O_WRONLY | O_TRUNC);' \
  'auto fd = posix_compat::open(path, O_RDONLY, 0);' \
  'FILE* f = fopen(path, "r");' \
  'std::ifstream in(path);' \
  'std::ofstream out(path, std::ios::trunc);' \
  'std::filesystem::rename(from, to);' \
  'int fd = creat(path, 0600);' \
  'auto f = dir.openFile("epoch", {.mode = OpenMode::write_only});' \
  'auto f = fs_compat::openFileAbsolute(path);' \
  'return dir.writeFile("hub.pid", text);' \
  'FILE* f = std::fopen(p, "r");' \
  'int fd = open(p, O_RDONLY);' \
  'int fd = ::open64(p, O_RDONLY);' \
  'FILE* f = freopen(p, "w", stdout);' \
  'std::basic_ofstream<char> out(p);' \
  'long fd = syscall(SYS_openat, AT_FDCWD, p, O_RDONLY);' \
  'if (::chmod(p, 0600) != 0) return;' \
  'if (::truncate(p, 0) != 0) return;' \
  'KEL_TRY_VOID(posix_compat::fchmodat(p, 0700));' \
  'if (lchown(p, uid, gid) != 0) return;' \
  'utimensat(AT_FDCWD, p, times, 0);' \
  'long r = ::syscall(SYS_fchmodat, AT_FDCWD, p, 0600);' \
  'if (::bind(fd, addr, len) != 0) return;' \
  'std::filesystem::create_directory(home / "dod");' \
  'std::filesystem::create_directories(home / "dod/logs");' \
  'std::filesystem::create_directory_symlink(target, home / "cli");' \
  'namespace fs = std::filesystem;' \
  'using namespace std::filesystem;' \
  'using std::filesystem::permissions;' \
  'int fd = open(p, flags, 0600);' \
  'long fd = syscall(__NR_openat, AT_FDCWD, p, O_RDONLY);' \
  'if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) return;'; do
  printf '%s\n' "$case" >"$tmp/tree/src/state/planted_open.cpp"
  expect owned_opens fail "a call by name: $case" "src/state/planted_open.cpp:1"
done
printf '%s\n' 'int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);' >"$tmp/tree/src/state/planted_open.cpp"
printf '%s\n' '* ## ("/proc/ ## a file of /proc, made by the kernel' >"$tmp/allow"
expect owned_opens pass "an open the allowlist gives a reason for"
printf '%s\n' '* ## ("/proc/ ## a file of /proc' 'state/other.cpp ## ::open( ## gone' >"$tmp/allow"
expect owned_opens fail "an allowlist entry that matches no line" "matches no line"
printf '%s\n' '* ## ("/proc/ ## ' >"$tmp/allow"
expect owned_opens fail "an allowlist entry without a reason" "without a reason"
printf '%s\n' 'state/elsewhere.cpp ## ("/proc/ ## listed for another file' >"$tmp/allow"
expect owned_opens fail "an entry of another file" "src/state/planted_open.cpp:1"
unset KEL_OWNED_OPENS_ALLOW

# Every connect through net_compat's one: a small tree of its own with an
# allowlist of its own, since the real list names the real tree.
rm -rf "$tmp/tree"
mkdir -p "$tmp/tree/src/base" "$tmp/tree/src/state"
printf '%s\n' 'auto s = net_compat::dialUnixSocketTo(path, deadline);' \
  '// ::connect(fd, &a, n) in a comment connects nothing' \
  'Result<void> Appearance::connect(np::Lifetime lifetime) {' \
  'auto client = endpoint.connect(budget);' \
  'Socket s = KEL_TRY(connect(home, deadline_ms));' >"$tmp/tree/src/state/planted.cpp"
printf '# comments only\n\n' >"$tmp/allow"
export KEL_UNIX_CONNECTS_ALLOW="$tmp/allow"
expect unix_connects pass "dials through net_compat, a comment and kel's own functions named connect"
for case in \
  'if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;' \
  'if (connect(fd, (sockaddr*)&a, sizeof a) != 0) return;' \
  'int r = connect(s.fd, &addr, len);' \
  'int r = connect(fd, sa, len);'; do
  printf '%s\n' "$case" >"$tmp/tree/src/state/planted_connect.cpp"
  expect unix_connects fail "a connect of its own: $case" "src/state/planted_connect.cpp:1"
done
printf '%s\n' 'int r = ::connect(fd, &a, n);' >"$tmp/tree/src/state/planted_connect.cpp"
printf '%s\n' 'state/planted_connect.cpp ## ::connect(fd, ## a look' >"$tmp/allow"
expect unix_connects pass "a connect the allowlist gives a reason for"
printf '%s\n' 'state/planted_connect.cpp ## ::connect(fd, ## a look' 'state/other.cpp ## ::connect( ## gone' >"$tmp/allow"
expect unix_connects fail "an allowlist entry that matches no line" "matches no line"
printf '%s\n' 'state/planted_connect.cpp ## ::connect(fd, ## ' >"$tmp/allow"
expect unix_connects fail "an allowlist entry without a reason" "without a reason"
printf '%s\n' 'state/elsewhere.cpp ## ::connect(fd, ## listed for another file' >"$tmp/allow"
expect unix_connects fail "an entry of another file" "src/state/planted_connect.cpp:1"
unset KEL_UNIX_CONNECTS_ALLOW

# A sentence read back by its shape: a small tree of its own with the
# wording file and an allowlist of its own.
rm -rf "$tmp/tree"
mkdir -p "$tmp/tree/src/base" "$tmp/tree/src/cli"
printf '%s\n' 'constexpr std::string_view kFileMiddle = " is not a regular file of this account that kel may use (";' \
  'constexpr DirForm kDirForms[] = {{Error::NotDir, " is not a directory ("}};' \
  'bool isSentence(std::string_view text) { return text.find(kFileMiddle) != std::string_view::npos; }' \
  >"$tmp/tree/src/base/name_refusal.cpp"
printf '# comments only\n' >"$tmp/allow"
export KEL_SENTENCE_READ_BACK_ALLOW="$tmp/allow"
printf '%s\n' 'std::string said = path + " is not a directory (" + std::string(errorName(e)) + "): retry";' \
  '// name_refusal::isSentence(text) in a comment reads nothing' \
  'if (auto named = name_refusal::closingFields(line)) return fail(*named);' >"$tmp/tree/src/cli/planted.cpp"
expect sentence_read_back pass "a sentence written, and fields read"
for case in \
  'if (name_refusal::isSentence(refusal.slice())) command::fatal(said);' \
  'if (auto named = name_refusal::fromSentence(said, Error::ReleaseTransferStageRefused)) return fail(*named);' \
  'const auto at = line.find(" is not a regular file of this account that kel may use (");' \
  'if (line.ends_with(", then retry") && line.find(" is not a directory (") != npos) return true;' \
  'constexpr std::string_view kMiddles[] = {\n    " is not a directory ("};'; do
  printf '%b\n' "$case" >"$tmp/tree/src/cli/planted.cpp"
  expect sentence_read_back fail "a sentence read back: $case" "src/cli/planted.cpp:"
done
printf '%s\n' 'const auto at = line.find(" is not a directory (");' >"$tmp/tree/src/cli/planted.cpp"
printf '%s\n' 'src/cli/planted.cpp ## line.find(" is not a directory (") ## the one line that must' >"$tmp/allow"
expect sentence_read_back pass "a line the allowlist gives a reason for"
printf '%s\n' 'src/cli/planted.cpp ## line.find(" is not a directory (") ## ' >"$tmp/allow"
expect sentence_read_back fail "an allowlist entry without a reason" "without a reason"
printf '%s\n' 'src/cli/planted.cpp ## line.find( ## why' 'src/cli/other.cpp ## find( ## gone' >"$tmp/allow"
expect sentence_read_back fail "an allowlist entry that matches no hit" "matches no hit"
unset KEL_SENTENCE_READ_BACK_ALLOW

# A path written raw in a log line: a small tree of its own with an
# allowlist of its own.
rm -rf "$tmp/tree"
mkdir -p "$tmp/tree/src/state"
printf '# comments only\n' >"$tmp/allow"
export KEL_LOG_PATH_FIELDS_ALLOW="$tmp/allow"
printf '%s\n' 'void a() { log.warn("store open failed path={} err={}", text_sanitize::escapeControlsForLog(path_), e); }' \
  'void b() { log.info("kept home={} name={}", safe_home, name); }' \
  'void c() { const std::string sl = forLog(s); log.warn("retired sock={}", sl); }' \
  '// log.warn("in a comment path={}", path);' >"$tmp/tree/src/state/planted.cpp"
expect log_path_fields pass "escaped paths and a name field"
for case in \
  'void a() { log.warn("store open failed path={} err={}", path_, errorName(e)); }' \
  'void a() { kLog.warn("lock timeout home={} budget_ms={}",\n    home, budget); }' \
  'void a() { log.warn("moved err={} path={} dir={}", errorName(e), text_sanitize::escapeControlsForLog(from), to_dir); }' \
  'void a() { log.info("attention agent exited key={} pid={}", key, pid); }' \
  'void a() { kLog.info("tunnel record of a gone master removed sock={}", socket); }' \
  'void a() { const std::string s = record.path; log.warn("retiring sock={}", s); }' \
  'void a() { log.warn("dir made socket_dir={}", socket_dir); }' \
  'void a() { log.warn("moved err={} temporary={}", f(a, b), temporary); }'; do
  printf '%b\n' "$case" >"$tmp/tree/src/state/planted.cpp"
  expect log_path_fields fail "a raw path field: $case" "src/state/planted.cpp:"
done
printf '%s\n' 'src/state/planted.cpp ## log.warn("moved err={} temporary={}" ## the one call that must' >"$tmp/allow"
expect log_path_fields pass "a call the allowlist gives a reason for"
printf '%s\n' 'src/state/planted.cpp ## log.warn( ## why' 'src/state/other.cpp ## warn( ## gone' >"$tmp/allow"
expect log_path_fields fail "an allowlist entry that matches no hit" "matches no hit"
unset KEL_LOG_PATH_FIELDS_ALLOW

[ "$failures" -eq 0 ] || exit 1
echo "lints: each passes the tree and fails on its planted fault"
