/*
 * Decides, just before a session's shell is spawned, whether the program recorded for it is
 * started again, and stages what that start needs. install puts evaluatePreSpawn behind a spawn
 * hook; it checks the record, writes a private launch file, removes the record and fills in a bash
 * command line that execs the supervisor. decodeLaunchFileFixed parses such a file back, and
 * mintChildEnvHook makes a shell's token entry. OwnerWatcher follows the processes that own
 * records, through pidfds or timed checks; it expects appendPollFds before a poll and service
 * after it, on the same array.
 */
#include "program/program_resume_launch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "base/env_vars.h"
#include "base/hex.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/out_of_memory.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"
#include "program/program_resume_store.h"
#include "rpc/shell_escape.h"
#include "session_host/dod_dir.h"
#include "simd/base64.h"

namespace kel::program_resume_launch {

namespace {

constexpr auto log = kel::log::scoped("program_resume_launch");
namespace pr = program_resume;
namespace store = program_resume_store;

// Writes the value from the top nibble down. With pad the result has 16 digits; without it leading
// zeros are dropped, but the digit at shift 0 is kept, so 0 gives "0" and 255 gives "ff".
std::string hex64(std::uint64_t v, bool pad) {
  std::string out;
  for (int shift = 60; shift >= 0; shift -= 4) {
    const char c = hex::kLowerDigits[(v >> shift) & 15];
    if (!pad && out.empty() && c == '0' && shift > 0) continue;
    out += c;
  }
  return out;
}

// "/usr/bin/zsh" gives "zsh", a path without a slash comes back whole, and one ending in a slash
// gives an empty name. The result is a view into the argument.
std::string_view basenameOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "not resumed: " <sanitized middle, at most `middle_max` bytes> <tail>, or
// the fallback when it does not fit 256 bytes.
DividerClause clauseAround(std::string_view head, std::string_view middle, std::size_t middle_max,
                           std::string_view tail, std::string_view fallback) {
  std::array<char, 256> clean{};
  std::string_view m = text_sanitize::sanitize(middle, std::span<char>(clean.data(), std::min(middle_max, clean.size())));
  std::string text = std::string(head) + std::string(m) + std::string(tail);
  // With the 13-byte head and 17-byte tail used for an unsupported shell, a name over 226 bytes
  // takes the fallback. The directory clause caps its middle at 192, so it reaches at most 222.
  if (text.size() > 256) return DividerClause::init(fallback);
  return DividerClause::init(text);
}

ResumeDecision declined(DividerClause clause) {
  ResumeDecision d;
  d.tag = ResumeDecision::Tag::declined;
  d.clause = clause;
  return d;
}

// Closes its descriptor on scope exit, which covers the many early returns below. It must not be
// copied, since both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// ---- names and clauses ------------------------------------------------------

bool LaunchName::isValidComponent(std::string_view s) {
  // No slash is allowed, and "." and ".." are refused, so a valid name is one entry directly
  // inside the launch directory. The 95-byte limit also lets fromSlice keep the length in a
  // std::uint8_t.
  if (s.empty() || s.size() > 95 || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::optional<LaunchName> LaunchName::fromSlice(std::string_view s) {
  if (!isValidComponent(s)) return std::nullopt;
  LaunchName n;
  std::memcpy(n.bytes.data(), s.data(), s.size());
  n.len = static_cast<std::uint8_t>(s.size());
  return n;
}

DividerClause DividerClause::init(std::string_view text) {
  DividerClause c;
  const std::string_view clean = text_sanitize::sanitize(text, c.bytes);
  c.len = static_cast<std::uint16_t>(clean.size());
  return c;
}

std::optional<std::string_view> ResumeDecision::launchName() const {
  if (tag != Tag::resume_launch) return std::nullopt;
  // The view points into this decision, so it must not outlive it; the same goes for
  // dividerClause.
  return name.slice();
}

std::optional<std::string_view> ResumeDecision::dividerClause() const {
  if (tag == Tag::none) return std::nullopt;
  return clause.slice();
}

// ---- pieces of the decision -------------------------------------------------

std::optional<std::string_view> canonicalWrapperInner(std::optional<std::span<const std::string>> command) {
  if (!command || command->size() != 3) return std::nullopt;
  const auto& c = *command;
  // The match is on exact words: "/bin/bash" or "-lc" is not canonical. The returned view points
  // into the caller's command, which must stay alive while the new command line is built from it.
  if (c[0] != "bash" || c[1] != "-c" || !std::string_view(c[2]).ends_with(kCanonicalWrapperTail)) return std::nullopt;
  return std::string_view(c[2]);
}

ShellFamily classifyShell(std::string_view shell_path) {
  // An unset or empty shell path counts as bash. Matching is by exact base name, so "/usr/bin/zsh"
  // is posix while "bash-5" is unsupported.
  const std::string_view base = shell_path.empty() ? std::string_view("bash") : basenameOf(shell_path);
  for (std::string_view p : {"bash", "zsh", "sh", "dash", "ksh", "mksh"})
    if (base == p) return ShellFamily::posix;
  if (base == "fish") return ShellFamily::fish;
  return ShellFamily::unsupported;
}

bool buildSupervisorSpawnArgv(std::string_view wrapper, std::string_view exe, std::string_view launch_path,
                              embedder::SpawnArgv& out) {
  // Emptied first, so a caller sees no command line after a false return.
  out = embedder::SpawnArgv{};
  if (!wrapper.ends_with(kLoginExecTail)) return false;
  std::array<char, 16388> qexe, qpath;
  // Both paths end up inside a script that bash parses, so they are quoted; a result that does not
  // fit its buffer gives up the resume.
  auto e = shell_escape::shellEscape(exe, qexe);
  auto p = shell_escape::shellEscape(launch_path, qpath);
  if (!e || !p) return false;
  std::string text;
  if (!out_of_memory::attempt([&] {
    text.reserve(wrapper.size() + e->size() + p->size() + 80);
    // A wrapper "A" + tail becomes "A" + "shopt -s execfail; exec <exe> _program-resume-v1 <path>;
    // " + tail. The setup part of the wrapper still runs ahead of the supervisor.
    text += wrapper.substr(0, wrapper.size() - kLoginExecTail.size());
    // A non-interactive bash exits when exec fails. execfail makes it carry on to the login tail
    // instead, so the terminal still gets a shell if the supervisor cannot be executed.
    text += "shopt -s execfail; exec ";
    text += *e;
    text += ' ';
    text += program_resume_exec::kSupervisorVerb;
    text += ' ';
    text += *p;
    text += "; ";
    text += kLoginExecTail;
  })) {
    return false;
  }
  if (!out.push("bash") || !out.push("-c") || !out.push(text)) {
    out = embedder::SpawnArgv{};
    return false;
  }
  return true;
}

Result<std::string> encodeLaunchFile(const pr::Record& record) {
  return out_of_memory::attempt([&]() -> Result<std::string> {
    // The result looks like
    // {"schema":1,"argv":["vim","a.c"],"cwd":{"path":"/src","source":"report"}}, with cwd null
    // when the record has none. decodeLaunchFileFixed accepts just these keys, so the two must
    // change together.
    std::string out = "{\"schema\":1,\"argv\":[";
    for (std::size_t i = 0; i < record.command.argc; ++i) {
      if (i) out += ',';
      strict_json::writeString(out, record.command.arg(i), strict_json::string_policy::kBytes);
    }
    out += "],\"cwd\":";
    if (auto cwd = record.cwd()) {
      out += "{\"path\":";
      strict_json::writeString(out, *cwd, strict_json::string_policy::kBytes);
      out += *record.cwd_source == pr::CwdSource::owner ? ",\"source\":\"owner\"}" : ",\"source\":\"report\"}";
    } else {
      out += "null";
    }
    out += '}';
    if (out.size() > kLaunchFileMax) {
      ::explicit_bzero(out.data(), out.size());
      return fail(Error::LaunchFileTooLarge);
    }
    return out;
  });
}

bool isOwnedPrivateDir(int fd, std::uint32_t uid) {
  // The check is made on the open descriptor, so it describes the very directory used afterwards
  // even if the path is replaced meanwhile.
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_UID, &st) != 0) return false;
  constexpr unsigned kNeed = STATX_TYPE | STATX_MODE | STATX_UID;
  // statx may leave out fields a filesystem cannot supply, so the mask is tested before the values
  // are believed. The permission bits must be exactly 0700: 0750 fails, and so does 0500.
  return (st.stx_mask & kNeed) == kNeed && S_ISDIR(st.stx_mode) && st.stx_uid == uid && (st.stx_mode & 0777) == 0700;
}

bool isOwnedPrivateRegularFile(int fd, std::uint32_t uid, std::uint64_t max) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_UID | STATX_SIZE, &st) != 0) return false;
  constexpr unsigned kNeed = STATX_TYPE | STATX_MODE | STATX_UID | STATX_SIZE;
  return (st.stx_mask & kNeed) == kNeed && S_ISREG(st.stx_mode) && st.stx_uid == uid &&
         (st.stx_mode & 0777) == 0600 && st.stx_size <= max;
}

// Returns true for a file that is owned, private and read whole. On false, out may hold a partial
// read, so callers must test the result before using the bytes.
bool readPrivateLaunchFile(int dir, std::string_view name, Bytes16k& out) {
  const std::string n(name);
  auto opened = private_file::openOwnedAt(dir, n.c_str(), O_RDONLY);
  if (!opened) return false;
  const int fd = *opened;
  bool ok = isOwnedPrivateRegularFile(fd, ::geteuid(), kLaunchFileMax);
  out.len = 0;
  if (ok) {
    const posix_compat::Filled got = posix_compat::readUpTo(fd, out.bytes);
    out.len = got.count;
    // A completely filled buffer is refused because more data might follow. The length is tested
    // again below, as the file can grow after its size was checked.
    if (got.error != 0 || got.count == out.bytes.size()) ok = false;
  }
  ::close(fd);
  if (out.len > kLaunchFileMax) ok = false;
  return ok;
}

Result<void> writeLaunchFileAtomic(std::string_view dir, std::string_view name, std::string_view bytes) {
  if (dir.size() > 4096) return fail(Error::NameTooLong);
  const std::string d(dir);
  // An existing directory is fine here; its owner and mode are verified after the open, because
  // mkdir leaves those of an existing directory alone.
  if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::DirCreateFailed);
  // O_NOFOLLOW refuses a symlink in the last component, and the file is then created relative to
  // this descriptor rather than by looking the path up again.
  Fd dfd{::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dfd.fd < 0) return fail(Error::DirOpenFailed);
  if (!isOwnedPrivateDir(dfd.fd, ::geteuid())) return fail(Error::InsecureDir);
  if (name.size() > 127) return fail(Error::NameTooLong);
  const std::string final_name(name);
  if (!private_file::writeOwnedAt(dfd.fd, final_name.c_str(), bytes, 0600, true)) return fail(Error::LaunchWriteFailed);
  // Syncing the directory makes the new name itself durable. The caller removes the record right
  // after this, so without it a power loss could lose both the record and the launch file.
  if (::fsync(dfd.fd) != 0) return fail(Error::LaunchWriteFailed);
  return {};
}

// Removes the record so that the same refusal is not reported again at the next restart. A failed
// removal is logged and leaves the decision as it is.
void consumeRecordOnDecline(int state_dir, std::string_view session) {
  if (!store::remove(state_dir)) {
    log.warn("program resume decline unlink failed session={} err={}", session, errorName(Error::RecordWriteFailed));
  }
}

bool directoryExists(std::string_view path) {
  const std::string p(path);
  // Symlinks are followed here, unlike in the opens of the state and launch directories, so a
  // working directory reached through a link counts as present.
  Fd fd{::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  return fd.fd >= 0;
}

bool recordFileExists(int state_dir) {
  // Looks at the entry itself, so a dangling symlink under this name still counts as a record and
  // goes on to store::read.
  return ::faccessat(state_dir, std::string(store::kFileName).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

// ---- the decision -----------------------------------------------------------

ResumeDecision evaluatePreSpawn(const PreSpawnInput& in) {
  embedder::SpawnArgv& argv = *in.out_spawn_argv;
  // Cleared up front and again on each decline, so the command line is filled in just when the
  // decision is resume_launch.
  argv = embedder::SpawnArgv{};
  const std::string socket_dir = home_dirs::kDod.at(in.canonical_home);
  auto state = dod_dir::shellStateDirUnderSocketDir(socket_dir, in.backing_id);
  if (!state) return {};
  auto marked = dod_dir::hasResurrectMarker(*state);
  // Up to the wrapper test, a missing state directory, marker or record means there is nothing to
  // say: the result is Tag::none and nothing on disk is touched.
  if (!marked || !*marked) return {};
  Fd dir{::open(state->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) return {};
  if (!recordFileExists(dir.fd)) return {};
  const auto wrapper = canonicalWrapperInner(in.command);
  if (!wrapper) {
    // This runs in the process that starts the host; the host, which owns
    // the session's log, writes the line when it adopts the decision.
    ResumeDecision skipped;
    // The record is kept in this case, in contrast to a decline, which removes it.
    skipped.noncanonical_wrapper = true;
    return skipped;
  }
  auto decline = [&](DividerClause clause) {
    argv = embedder::SpawnArgv{};
    consumeRecordOnDecline(dir.fd, in.backing_id);
    return declined(clause);
  };
  auto unreadable = [&] { return decline(DividerClause::init("not resumed: record unreadable")); };
  if (in.switch_state == program_resume_switch::Switch::off) return decline(DividerClause::init("not resumed: turned off"));

  std::unique_ptr<char[]> buf;
  std::unique_ptr<pr::Table> table;
  if (!out_of_memory::attempt([&] {
    buf = std::make_unique<char[]>(kStoreReadBytes);
    table = std::make_unique<pr::Table>();
  })) {
    // Must return before Wipe is built, since buf may still be null here.
    return unreadable();
  }
  // Declared after buf and so destroyed before it, which means the wipe runs on memory that is
  // still allocated, whichever return is taken.
  struct Wipe {
    char* p;
    ~Wipe() { ::explicit_bzero(p, kStoreReadBytes); }
  } wipe{buf.get()};
  auto bytes = store::read(dir.fd, std::span<char>(buf.get(), kStoreReadBytes));
  if (!bytes) return unreadable();
  // The record can vanish between recordFileExists and this read; that is treated as no record,
  // without a notice.
  if (!*bytes) return {};
  auto uid = store::decode(**bytes, *table);
  if (!uid) return unreadable();
  // The owner is compared before the root test, so root finding another user's record gets this
  // clause rather than the one about root shells.
  if (*uid != in.euid) return decline(DividerClause::init("not resumed: record belongs to another user"));
  if (in.euid == 0) return decline(DividerClause::init("not resumed: root shells are not resumed"));
  const pr::Record* record = table->choose();
  if (!record) return unreadable();
  if (classifyShell(in.shell_env) == ShellFamily::unsupported) {
    const std::string_view base = basenameOf(in.shell_env);
    return decline(clauseAround("not resumed: ", base, 256, " is not supported", "not resumed: shell is not supported"));
  }
  // Just a reported directory is required to exist at this point; one with source owner passes
  // through unchecked.
  if (record->cwd_source == pr::CwdSource::report) {
    const auto cwd = record->cwd();
    if (!cwd || !directoryExists(*cwd)) {
      return decline(clauseAround("not resumed: ", cwd.value_or(""), 192, " no longer exists",
                                  "not resumed: directory no longer exists"));
    }
  }
  const auto too_long = [&] { return decline(DividerClause::init("not resumed: command too long")); };
  // The padded number adds a dot and 16 digits, 17 bytes. With the 95-byte limit on names, that
  // leaves 78 for the session id. The random part keeps launch files of the same session apart.
  const std::string name_text = std::string(in.backing_id) + "." + hex64(io_ctx::randomInt<std::uint64_t>(), true);
  const auto name = LaunchName::fromSlice(name_text);
  if (!name) return too_long();
  const std::string launch_dir = socket_dir + "/" + std::string(kLaunchDirName);
  const std::string launch_path = launch_dir + "/" + name_text;
  if (launch_path.size() > 4096) return too_long();
  if (!buildSupervisorSpawnArgv(*wrapper, in.self_exe, launch_path, argv)) return too_long();
  auto file = encodeLaunchFile(*record);
  // The command line is already filled in by now; going through decline empties it again, as does
  // the failed write below.
  if (!file) return unreadable();
  struct WipeText {
    std::string& s;
    ~WipeText() { ::explicit_bzero(s.data(), s.size()); }
  } wipe_file{*file};
  // The launch file is written before the record is removed. In the other order, a crash between
  // the two steps would lose the program altogether.
  if (auto w = writeLaunchFileAtomic(launch_dir, name_text, *file); !w) {
    log.warn("program resume launch stage failed session={} err={}", in.backing_id, errorName(w.error()));
    return unreadable();
  }
  // A failure here is logged and the resume goes ahead, because the launch file is already in
  // place.
  if (auto r = store::remove(dir.fd); !r) {
    log.warn("program resume unlink failed session={} err={}", in.backing_id, errorName(r.error()));
  }
  std::array<char, 240> shown{};
  const std::string_view display = pr::formatDisplayCommand(record->command, shown);
  const std::string clause = "resuming: " + std::string(display);
  ResumeDecision d;
  d.tag = ResumeDecision::Tag::resume_launch;
  // "resuming: " is 10 bytes and the display buffer 240, so a display held in that buffer fits the
  // 256 limit with 6 to spare.
  d.clause = DividerClause::init(clause.size() <= 256 ? std::string_view(clause) : std::string_view("resuming"));
  d.name = *name;
  return d;
}

// ---- launch file reading ----------------------------------------------------

std::optional<std::string_view> DecodedLaunch::cwd() const {
  if (!cwd_source) return std::nullopt;
  // An owner path has its own buffer, while a reported one is stored inside command, so cwd_source
  // decides where to look.
  if (*cwd_source == pr::CwdSource::owner) return std::string_view(owner_cwd.data(), owner_cwd_len);
  return command.reportedCwd();
}

Result<void> decodeLaunchFileFixed(std::string_view bytes, DecodedLaunch& out) {
  using strict_json::Value;
  using K = Value::Kind;
  // Reset first so that nothing from an earlier decode survives a failure.
  out.command.clear();
  out.owner_cwd_len = 0;
  out.cwd_source.reset();
  auto bad = [] { return fail(Error::InvalidLaunchFile); };
  if (bytes.empty() || bytes.size() > kLaunchFileMax) return bad();
  // Nesting is bounded and UTF-8 checked before the tree is built, so the parser is not run on
  // input that breaks either rule.
  if (!strict_json::bounded(bytes, 4) || !strict_json::validUtf8(bytes)) return bad();
  auto tree = strict_json::parseTree(bytes);
  if (!tree) return bad();
  const Value& root = tree->root();
  if (root.kind != K::Object) return bad();
  const Value* schema = root.find("schema");
  const Value* args = root.find("argv");
  const Value* cwd = root.find("cwd");
  // Refuses unknown keys by count: schema, argv and cwd make 3, and a fourth member fails. cwd may
  // be absent, and then exactly 2 are expected. A null cwd is a member too but means no directory.
  if (!schema || !args || root.count != 2u + (cwd ? 1u : 0u)) return bad();
  std::uint32_t version = 0;
  if (schema->kind != K::Number || !strict_json::detail::integerFrom(schema->text, version)) return bad();
  if (args->kind != K::Array) return bad();
  for (std::size_t i = 0; i < args->count; ++i)
    if (args->items[i].kind != K::String) return bad();
  std::optional<std::string_view> path;
  std::optional<pr::CwdSource> source;
  if (cwd && cwd->kind != K::Null) {
    if (cwd->kind != K::Object || cwd->count != 2) return bad();
    const Value* p = cwd->find("path");
    const Value* s = cwd->find("source");
    if (!p || !s || p->kind != K::String || s->kind != K::String) return bad();
    if (s->text == "report") source = pr::CwdSource::report;
    else if (s->text == "owner") source = pr::CwdSource::owner;
    else return bad();
    path = p->text;
  }
  if (version != kLaunchSchemaVersion) return bad();
  // Must come before the copy below, as list has room for kMaxArgs entries.
  if (args->count > pr::kMaxArgs) return bad();
  std::array<std::string_view, pr::kMaxArgs> list;
  for (std::size_t i = 0; i < args->count; ++i) list[i] = args->items[i].text;
  const bool reported = source == pr::CwdSource::report;
  // A reported directory goes into the command along with the arguments; an owner directory is
  // withheld here and stored separately further down.
  if (!out.command.initElements(std::span<const std::string_view>(list.data(), args->count),
                                reported ? path : std::nullopt)) {
    out.command.clear();
    return bad();
  }
  if (reported) out.cwd_source = pr::CwdSource::report;
  if (source == pr::CwdSource::owner) {
    // A scratch record, used to put the path through the same rule that records apply to an owner
    // directory before it is copied into the fixed buffer.
    pr::Record probe_cwd_rule;
    if (!probe_cwd_rule.keepOwnerCwd(*path)) {
      out.command.clear();
      return bad();
    }
    std::memcpy(out.owner_cwd.data(), path->data(), path->size());
    out.owner_cwd_len = static_cast<std::uint16_t>(path->size());
    out.cwd_source = pr::CwdSource::owner;
  }
  return {};
}

// ---- the hooks --------------------------------------------------------------

void install(spawn_hooks::Services& spawn, FactsOf facts_of) {
  spawn.decideResume = [facts_of = std::move(facts_of)](std::string_view home, std::string_view session, void* data,
                                                        embedder::SpawnArgv& argv) -> std::string {
    // With no callback or no data the default facts are used.
    const SpawnFacts facts = facts_of && data ? facts_of(data) : SpawnFacts{};
    std::array<char, 4097> exe{};
    // readlink adds no terminator and returns a length, so the view is built from n. The buffer
    // lives in this scope because in.self_exe points into it during evaluatePreSpawn.
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    const auto shell = env_vars::get(env_vars::Var::SHELL);
    PreSpawnInput in;
    in.canonical_home = home;
    in.backing_id = session;
    in.command = facts.command;
    in.shell_env = shell.value_or(std::string_view());
    in.self_exe = n > 0 ? std::string_view(exe.data(), static_cast<std::size_t>(n)) : std::string_view();
    in.out_spawn_argv = &argv;
    in.euid = ::geteuid();
    in.switch_state = facts.resume;
    const ResumeDecision d = evaluatePreSpawn(in);
    spawn_hooks::ResumeStartup out;
    if (d.tag == ResumeDecision::Tag::none) {
      // An empty string tells the spawner that there is nothing to report; a skipped wrapper is
      // packed so the host can log it.
      if (!d.noncanonical_wrapper) return {};
      out.kind = spawn_hooks::ResumeStartup::Kind::skipped;
      return spawn_hooks::packResume(out);
    }
    out.kind = d.tag == ResumeDecision::Tag::resume_launch ? spawn_hooks::ResumeStartup::Kind::launch
                                                           : spawn_hooks::ResumeStartup::Kind::declined;
    // The dereference relies on dividerClause having a value for each tag but none, which has
    // returned above.
    out.clause = std::string(*d.dividerClause());
    if (auto name = d.launchName()) out.launch = std::string(*name);
    return spawn_hooks::packResume(out);
  };
  spawn.mintChildEnv = mintChildEnvHook;
}

namespace {

void wipe(void* p, std::size_t n) {
  // Writing through volatile keeps the compiler from dropping stores to memory that is not read
  // again.
  volatile auto* b = static_cast<volatile unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = 0;
}

}  // namespace

Result<void> mintChildEnvHook(embedder::ChildEnv& env) {
  // Root gets an empty entry and success, in line with evaluatePreSpawn, which declines root
  // shells.
  if (::geteuid() == 0) {
    env.entry.fill('\0');
    env.len = 0;
    return {};
  }
  std::array<unsigned char, 32> raw{};
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so it is repeated until all 32
  // are there. Another error, or a zero return, wipes what was collected and fails.
  while (got < raw.size()) {
    const ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      wipe(raw.data(), raw.size());
      return fail(Error::EntropyUnavailable);
    }
    got += static_cast<std::size_t>(n);
  }
  std::string text = simd::base64::encode(raw, simd::base64::Alphabet::url, false);
  const std::size_t o = text.size();
  // 32 bytes are 256 bits; at 6 bits a character without padding that is 43 characters. Another
  // length is refused before the copy into the fixed entry.
  if (o != 43) {
    wipe(raw.data(), raw.size());
    wipe(text.data(), text.size());
    return fail(Error::EntropyUnavailable);
  }
  // Zeroing the whole entry clears leftovers of a longer earlier value and leaves zeros after the
  // text wherever there is room.
  env.entry.fill('\0');
  const std::string_view prefix = program_resume::kChildEnvPrefix;
  std::memcpy(env.entry.data(), prefix.data(), prefix.size());
  std::memcpy(env.entry.data() + prefix.size(), text.data(), o);
  env.len = static_cast<std::uint8_t>(prefix.size() + o);
  wipe(raw.data(), raw.size());
  wipe(text.data(), text.size());
  return {};
}

// ---- owner watcher ----------------------------------------------------------

namespace {

process_birth::Identity identityOf(const program_resume::Record& r) {
  process_birth::Identity id;
  id.start = r.birth.start;
  id.micros = r.birth.micros;
  id.pid = r.owner;
  std::memcpy(id.boot_id.data(), r.birth.boot.data(), id.boot_id.size());
  return id;
}

}  // namespace

bool isIdentityAlive(const process_birth::Identity& identity) {
  auto now = process_birth::Identity::capture(identity.pid);
  // A pid can be reused, so the process found now must match the recorded birth, not just the
  // number.
  if (!now || !(*now == identity)) return false;
  const std::string path = "/proc/" + std::to_string(identity.pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 1024> buf;
  const posix_compat::Filled got = posix_compat::readUpTo(fd, buf);
  ::close(fd);
  if (got.error != 0 || got.count == buf.size()) return false;
  const std::string_view text(buf.data(), got.count);
  // The command name in parentheses may itself contain spaces and ")". In "7 (a) b) S 1" the last
  // ")" is the one that closes the name, and the state after it is S.
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = text.substr(close + 1);
  const std::size_t at = rest.find_first_not_of(' ');
  if (at == std::string_view::npos) return false;
  rest = rest.substr(at);
  const std::size_t end = rest.find(' ');
  const std::string_view state = rest.substr(0, end);
  // A zombie keeps its /proc entry until it is reaped, so Z and X count as ended although the pid
  // is still there.
  return state.size() == 1 && state[0] != 'Z' && state[0] != 'X';
}

OwnerWatcher::~OwnerWatcher() {
  for (std::size_t i = 0; i < slots_.size(); ++i) closeSlot(i);
}

void OwnerWatcher::closeSlot(std::size_t i) {
  // Polled slots carry -1 and have nothing to close.
  if (slots_[i] && slots_[i]->fd >= 0) ::close(slots_[i]->fd);
  slots_[i].reset();
}

bool OwnerWatcher::hasSlot(std::int32_t pid) const {
  return std::any_of(slots_.begin(), slots_.end(), [&](const auto& s) { return s && s->pid == pid; });
}

void OwnerWatcher::sync(program_resume::Table& table, std::int64_t now_ms) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i]) continue;
    const Slot& s = *slots_[i];
    // A slot is kept while an unfinished record has the same pid and birth. Stale slots must go
    // first: hasSlot compares pids alone, and a slot for an earlier process would hide a new owner
    // with a reused pid.
    const bool kept = std::any_of(table.inUse().begin(), table.inUse().end(), [&](const program_resume::Record& r) {
      return !r.exited_ms && r.owner == s.pid && r.birth.start == s.identity.start &&
             r.birth.micros == s.identity.micros;
    });
    if (!kept) closeSlot(i);
  }
  for (std::size_t k = 0; k < table.count; ++k) {
    const program_resume::Record& r = table.records[k];
    if (r.exited_ms || hasSlot(r.owner)) continue;
    watchOwner(table, r, now_ms);
  }
  refreshFallbackSchedule(now_ms);
}

void OwnerWatcher::watchOwner(program_resume::Table& table, const program_resume::Record& record,
                              std::int64_t now_ms) {
  auto free = std::find_if(slots_.begin(), slots_.end(), [](const auto& s) { return !s; });
  // With no free slot the owner goes unwatched for now; a later sync tries again, since hasSlot is
  // still false for it.
  if (free == slots_.end()) return;
  const process_birth::Identity id = identityOf(record);
  const std::int32_t pid = record.owner;
  auto byPolling = [&] {
    if (isIdentityAlive(id)) {
      *free = Slot{id, pid, Mode::poll_fallback, -1};
    } else {
      table.ownerExited(pid, now_ms);
    }
  };
  if (force_poll_fallback) {
    byPolling();
    return;
  }
  const long fd = ::syscall(SYS_pidfd_open, pid, 0u);
  if (fd < 0) {
    // ESRCH means the process is gone. Other errors, such as a kernel without pidfd_open, say
    // nothing about it, so the owner is checked on a timer instead.
    if (errno == ESRCH) {
      table.ownerExited(pid, now_ms);
    } else {
      byPolling();
    }
    return;
  }
  // The pid may already belong to another process.
  auto now = process_birth::Identity::capture(pid);
  if (!now || !(*now == id)) {
    ::close(static_cast<int>(fd));
    table.ownerExited(pid, now_ms);
    return;
  }
  *free = Slot{id, pid, Mode::linux_pidfd, static_cast<int>(fd)};
}

void OwnerWatcher::refreshFallbackSchedule(std::int64_t now_ms) {
  const bool polling = std::any_of(slots_.begin(), slots_.end(),
                                   [](const auto& s) { return s && s->mode == Mode::poll_fallback; });
  if (!polling) {
    next_fallback_poll_ms_.reset();
    return;
  }
  // A check still ahead stays where it is: pushing it back on every turn
  // would never let it come under steady activity.
  if (next_fallback_poll_ms_ && now_ms < *next_fallback_poll_ms_) return;
  // Saturates instead of overflowing when the clock value is close to the top of the range.
  next_fallback_poll_ms_ = now_ms > std::numeric_limits<std::int64_t>::max() - kFallbackPollMs
                               ? std::numeric_limits<std::int64_t>::max()
                               : now_ms + kFallbackPollMs;
}

void OwnerWatcher::appendPollFds(std::vector<pollfd>& fds) {
  // Remembers where this watcher's entries begin in the shared array, so service can find them
  // again; entries before that index belong to others.
  poll_start_index_ = fds.size();
  poll_count_ = 0;
  for (const auto& s : slots_) {
    if (!s || s->mode != Mode::linux_pidfd) continue;
    fds.push_back({s->fd, POLLIN, 0});
    ++poll_count_;
  }
}

std::optional<std::int64_t> OwnerWatcher::pollTimeoutMs(const program_resume::Table& table,
                                                        std::int64_t now_ms) const {
  std::optional<std::int64_t> at = table.nextDeadline();
  // The earlier of the table's deadline and the next timed check wins. With now at 1000 and these
  // at 1400 and 1250, the wait is 250 ms; a time already past gives 0, and neither gives no
  // timeout.
  if (next_fallback_poll_ms_ && (!at || *next_fallback_poll_ms_ < *at)) at = next_fallback_poll_ms_;
  if (!at) return std::nullopt;
  if (*at <= now_ms) return 0;
  // Clamped to the largest int, the type poll takes for its timeout.
  return std::min<std::int64_t>(*at - now_ms, 2147483647);
}

bool OwnerWatcher::service(program_resume::Table& table, std::span<const pollfd> polled, std::int64_t now_ms) {
  if (poll_start_index_) {
    // The entries sit in slot order, one per pidfd slot.
    std::size_t at = *poll_start_index_;
    for (std::size_t i = 0; i < slots_.size() && at < *poll_start_index_ + poll_count_; ++i) {
      if (!slots_[i] || slots_[i]->mode != Mode::linux_pidfd) continue;
      // The descriptor must match as well as the position, so an entry that no longer belongs to
      // this slot is ignored. A pidfd turns readable when its process ends.
      const bool ended = at < polled.size() && polled[at].fd == slots_[i]->fd && polled[at].revents != 0;
      // Advances for each pidfd slot, ended or not, to stay in step with the order in which
      // appendPollFds added them.
      ++at;
      if (!ended) continue;
      table.ownerExited(slots_[i]->pid, now_ms);
      closeSlot(i);
    }
    // Cleared so that a second call without a new appendPollFds does not read old results.
    poll_start_index_.reset();
    poll_count_ = 0;
  }
  // Compared with the stored time, so wakeups for other reasons do not trigger the /proc checks
  // early.
  if (next_fallback_poll_ms_ && now_ms >= *next_fallback_poll_ms_) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i] || slots_[i]->mode != Mode::poll_fallback) continue;
      if (isIdentityAlive(slots_[i]->identity)) continue;
      table.ownerExited(slots_[i]->pid, now_ms);
      closeSlot(i);
    }
  }
  // Run after slots may have closed: it drops the timer once no polled slot is left, or sets the
  // next check if this one was due. Expiry comes last and so sees the exits just recorded.
  refreshFallbackSchedule(now_ms);
  return table.expire(now_ms);
}

}  // namespace kel::program_resume_launch
