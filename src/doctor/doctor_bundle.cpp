// The doctor bundle: members streamed one at a time into a private staging
// directory, packed by tar into a private sibling, renamed into place.
#include "doctor/doctor_bundle.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/hex.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/private_file.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"
#include "doctor/doctor_redact.h"
#include "daemon/shells_join.h"
#include "ssh/ssh.h"
#include "ssh/ssh_command.h"
#include "state/session_state.h"

namespace kel::doctor_bundle {

namespace {

using std::string;
using std::string_view;

// Reads an errno value as a failure of the open family. Callers pass errno at once, before another
// call can change it.
Error sysError(int e) { return errno_error::fromErrno(errno_error::Family::open, e); }

// Takes the text before the last slash: "/a/b" gives "/a", while "/a" and a name without a slash
// both give "/". The result is shorter than any input except "/" itself, which is what lets
// makePath recurse on it and stop.
string dirname(string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == string_view::npos || slash == 0) return "/";
  return string(path.substr(0, slash));
}

// Creates the directory and its missing parents (existing ones are fine).
Result<void> makePath(string_view path, mode_t mode) {
  if (path.empty() || path == "/") return {};
  struct stat st {};
  // stat follows links, so a link that leads to a directory counts as an existing one. Anything
  // else at the path ends in NotDir.
  if (::stat(string(path).c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error::NotDir);
  }
  // Parents are made first with 0777 less the umask; `mode` applies to the last component alone.
  // EEXIST is accepted because another process may create the directory between the stat and the
  // mkdir.
  KEL_TRY_VOID(makePath(dirname(path), 0777));
  if (::mkdir(string(path).c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(sysError(errno));
  return {};
}

// The redacted copy of a JSON value's text (valid JSON): string values are
// redacted, members under a sensitive key become "<redacted>".
string redactJsonValue(string_view raw) {
  // Walks the value recursively and redacts each string on its own, so that a replacement cannot
  // swallow the quotes or commas around it. Text that is blank throughout is returned unchanged.
  const std::size_t start = raw.find_first_not_of(" \t\r\n");
  if (start == string_view::npos) return string(raw);
  const char c = raw[start];
  if (c == '{') {
    string out = "{";
    bool first = true;
    for (const auto& m : shells_join::rawMembers(raw)) {
      if (!first) out += ',';
      first = false;
      out += m.key;
      out += ':';
      auto key = strict_json::parseTree(m.key);
      if (key && doctor_redact::isSensitiveKey(key->root().text)) {
        // The whole value is replaced, even an object or an array, so nothing nested under a
        // sensitive key is looked at or kept.
        out += "\"<redacted>\"";
      } else {
        out += redactJsonValue(m.value);
      }
    }
    return out + "}";
  }
  if (c == '[') {
    string out = "[";
    bool first = true;
    for (string_view e : shells_join::rawElements(raw)) {
      if (!first) out += ',';
      first = false;
      out += redactJsonValue(e);
    }
    return out + "]";
  }
  if (c == '"') {
    auto s = strict_json::parseTree(raw);
    // A string that cannot be decoded cannot be examined either, so it is withheld entirely.
    if (!s) return "\"<redacted>\"";
    string out = "\"";
    // Redaction works on the decoded text and escaping comes after it; the other order would let
    // escapes split what the redactor looks for.
    doctor::writeJsonEscaped(out, doctor_redact::redact(s->root().text));
    return out + "\"";
  }
  // Numbers, true, false and null hold no text to redact and are only compacted.
  return shells_join::compactJson(raw);
}

// Any name other than "identity.txt" selects the JSON form.
string buildIdentityMember(const Inputs& in, string_view name) { return name == "identity.txt" ? in.identity.text : in.identity.json; }

// The staging directory and what has been written to it.
class Staging {
 public:
  // Takes over a directory that must already exist and belong to this run, because the destructor
  // deletes the whole tree.
  explicit Staging(string dir) : dir_(std::move(dir)) {}
  // Runs on every way out of writeDoctorBundle, including early error returns. A failed removal is
  // ignored, since a destructor has no way to report it.
  ~Staging() { (void)fs_compat::deleteTreeAbsolute(dir_); }
  const string& dir() const { return dir_; }

  // Redacts `content`, writes it (0600) and lists it as a member.
  Result<void> add(string_view name, string_view content) {
    const string redacted = doctor_redact::redact(content);
    return addRaw(name, redacted);
  }
  // Stores content as it stands, so the caller must have redacted it. doctor.json comes this way
  // because its values were redacted one by one, and a pass over the finished text could break the
  // JSON.
  Result<void> addRaw(string_view name, string_view content) {
    const string path = dir_ + "/" + string(name);
    // A name may contain slashes, as in "dod-logs/x.log", so its directory is made on demand,
    // private like the staging directory.
    KEL_TRY_VOID(makePath(dirname(path), 0700));
    // Each member is made once in the fresh staging directory.
    auto made = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL);
    if (!made) return std::unexpected(made.error());
    const int fd = *made;
    fs_compat::File f(fd);
    KEL_TRY_VOID(f.writeAll(content));
    f.close();
    // Listed only after the write succeeded, so the manifest does not name a member that failed.
    members_.emplace_back(name);
    return {};
  }
  void absent(string_view name) { absent_.emplace_back(name); }

  // Lists what add, addRaw and absent have recorded up to this call. It must therefore run after
  // the last member, and it does not list itself.
  string manifest(string_view home) const {
    string out = "kel doctor diagnostic bundle\nRedacted per REQ-DOC-011. Inspect before sending.\nKEL_HOME=";
    out += home;
    out += "\nmembers:\n";
    for (const auto& m : members_) out += "  " + m + "\n";
    out += "absent:\n";
    if (absent_.empty()) out += "  (none)\n";
    for (const auto& a : absent_) out += "  " + a + "\n";
    return out;
  }

 private:
  string dir_;
  std::vector<string> members_;
  std::vector<string> absent_;
};

// Tries the directories in order and returns the first candidate that may be executed. An empty
// entry means the working directory: "/a::/b" tries "/a/tar", "./tar" and "/b/tar" for "tar".
std::optional<string> findOnPath(string_view program) {
  const auto path = env_vars::get(env_vars::Var::PATH);
  string_view rest = path ? *path : string_view("/usr/bin:/bin");
  while (true) {
    const std::size_t colon = rest.find(':');
    string_view dir = rest.substr(0, colon);
    if (dir.empty()) dir = ".";
    const string candidate = string(dir) + "/" + string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// A backing id whose log may be looked for: a safe scope, no empty, "." or
// ".." segment.
bool safeBackingId(string_view id) {
  // The id becomes part of a path below the log directory, so its scope is checked segment by
  // segment: "a/b" passes, "a/../b" and "a//b" do not. An id from which no scope can be taken is
  // refused.
  auto scope = shells_join::backingIdScope(id);
  if (!scope) return false;
  string_view rest = *scope;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

string visible(string_view text) {
  string out(text);
  // Bytes are overwritten in place, so the length stays the same.
  text_sanitize::replaceUnsafeDiagnosticBytes(std::span<char>(out.data(), out.size()));
  return out;
}

}  // namespace

string formatReachability(const doctor::Rows& rows) {
  string out;
  for (const auto& r : rows) {
    // Other steps are skipped. A run that ended before either step leaves the text empty, and the
    // fallback line then says so instead of storing an empty member.
    if (r.step != doctor::Step::ssh_master && r.step != doctor::Step::rpc_tunnel) continue;
    out += string(doctor::stepName(r.step)) + ": " + string(doctor::statusName(r.status)) + " \u2014 " + r.summary + "\n";
  }
  if (out.empty()) out = "pipeline did not produce ssh_master / rpc_tunnel steps\n";
  return out;
}

string formatDaemonInventory(string_view home) {
  // Read leniently and checked only after the file lines are built, so an unreadable roster still
  // yields the presence list.
  auto state = session_state::readHomeState(home, session_state::ClientRegistryReadMode::lenient);
  const string h(home);
  auto present = [&](string_view rel) { return fs_compat::accessAbsolute(h + "/" + string(rel)) ? "present" : "absent"; };
  string out = "KEL_HOME=" + h + "\n";
  // The watch hub's pid registration lives in the home itself; the line keeps
  // the label support tooling reads.
  for (auto [label, rel] : {std::pair{"kel.sock", "kel.sock"}, {"kel.pid", "kel.pid"}, {"dod/watch/hub.pid", "hub.pid"},
                            {"daemon-stderr.log", "daemon-stderr.log"}, {"daemon-stderr.log.1", "daemon-stderr.log.1"}}) {
    out += string(label) + ": " + present(rel) + "\n";
  }
  if (!state) return out + "shell_slots: (roster unreadable)\n";
  out += "shell_slots: " + std::to_string(state->shell_slots.size()) + "\n";
  for (const auto& s : state->shell_slots) out += "  " + s.handle + "  " + s.backing_id + "\n";
  return out;
}

string redactedReport(const doctor::Rows& rows) {
  // Works on a copy because the caller's rows must stay as they were.
  doctor::Rows copy = rows;
  for (auto& r : copy) {
    r.summary = doctor_redact::redact(r.summary);
    if (r.details) r.details = doctor_redact::redact(*r.details);
    if (r.description) r.description = doctor_redact::redact(*r.description);
    // These two fields are emitted unquoted as JSON, so they need the structural redaction; the
    // plain texts above are escaped later by renderJson.
    if (r.rows_json) r.rows_json = redactJsonValue(*r.rows_json);
    if (r.login_session_json) r.login_session_json = redactJsonValue(*r.login_session_json);
  }
  return doctor::renderJson(copy);
}

// A member's file: one of the home through the owned open (a pipe, a link
// or another owner's file at its name is left out of the bundle, as absent,
// instead of stalling or redirecting the read); one the user named as given.
Result<fs_compat::File> openMember(string_view path, bool in_home) {
  if (!in_home) return fs_compat::openFileAbsolute(path);
  const string named(path);
  auto fd = private_file::openOwnedAt(AT_FDCWD, named.c_str(), O_RDONLY);
  // A foreign file is turned into FileNotFound here, which both readers report as an absent
  // member. Other errors keep their value and end the bundle.
  if (!fd) return std::unexpected(private_file::refusedAsForeign(fd.error()) ? Error::FileNotFound : fd.error());
  return fs_compat::File(*fd);
}

// No value means absent, while an empty string means a file that exists and is empty. The bundle
// lists the two differently.
Result<std::optional<string>> readMemberIfPresent(string_view path, bool in_home) {
  auto file = openMember(path, in_home);
  if (!file) {
    if (file.error() == Error::FileNotFound) return std::optional<string>();
    return std::unexpected(file.error());
  }
  // Sized from the file's status, so a member costs its own size once.
  const std::uint64_t size = KEL_TRY(file->getEndPos());
  // A file of exactly 4,194,304 bytes is still accepted.
  if (size > kMemberMax) return std::unexpected(Error::StreamTooLong);
  string bytes(static_cast<std::size_t>(size), '\0');
  const std::size_t got = KEL_TRY(file->readAll(std::span<char>(bytes.data(), bytes.size())));
  bytes.resize(got);
  char more = 0;
  // One more byte is requested to notice a file that grew after it was measured. It is refused
  // rather than stored cut short.
  if (KEL_TRY(file->read(std::span<char>(&more, 1))) != 0) return std::unexpected(Error::StreamTooLong);
  return std::optional<string>(std::move(bytes));
}

Result<std::optional<string>> readFileIfPresent(string_view path) { return readMemberIfPresent(path, true); }

Result<std::optional<string>> readLogTailIfPresent(string_view path) {
  auto file = openMember(path, true);
  if (!file) {
    if (file.error() == Error::FileNotFound) return std::optional<string>();
    return std::unexpected(file.error());
  }
  const std::uint64_t size = KEL_TRY(file->getEndPos());
  // There is no check for further bytes here: a log that is still being written yields what it
  // held when measured.
  if (size <= kMemberMax) {
    string bytes(static_cast<std::size_t>(size), '\0');
    const std::size_t got = KEL_TRY(file->readAll(std::span<char>(bytes.data(), bytes.size())));
    bytes.resize(got);
    return std::optional<string>(std::move(bytes));
  }
  KEL_TRY_VOID(file->seekTo(size - kMemberMax));
  string tail(kMemberMax, '\0');
  const std::size_t got = KEL_TRY(file->readAll(std::span<char>(tail.data(), tail.size())));
  tail.resize(got);
  // The seek usually lands inside a line, so everything up to the first line feed goes too.
  // Without one the whole tail is dropped and only the notice remains.
  const std::size_t nl = tail.find('\n');
  const std::size_t cut = nl == string::npos ? tail.size() : nl + 1;
  // For a log of 5,000,000 bytes the seek skips 805,696. With the first line feed at index 99, cut
  // is 100 and the notice reports 805,796 dropped bytes.
  const std::uint64_t dropped = (size - kMemberMax) + cut;
  string out = "[kel doctor: dropped the first " + std::to_string(dropped) + " of " + std::to_string(size) + " bytes]\n";
  out.append(tail, cut, string::npos);
  return std::optional<string>(std::move(out));
}

Result<string> writeDoctorBundle(const Inputs& in) {
  const string& out_path = in.output;
  const string parent = dirname(out_path);
  KEL_TRY_VOID(makePath(parent, 0777));
  const string staging_dir = out_path + ".staging-" + std::to_string(io_ctx::systemClock().wallMs());
  // mkdir fails if the name exists, so two runs in the same millisecond cannot share a directory.
  // Staging is constructed only afterwards, so a directory this run did not make is not deleted.
  if (::mkdir(staging_dir.c_str(), 0700) != 0) return std::unexpected(sysError(errno));
  Staging staging(staging_dir);
  const string& home = in.home;

  KEL_TRY_VOID(staging.add("identity.txt", buildIdentityMember(in, "identity.txt")));
  KEL_TRY_VOID(staging.add("identity.json", buildIdentityMember(in, "identity.json")));
  KEL_TRY_VOID(staging.addRaw("doctor.json", redactedReport(*in.rows)));
  KEL_TRY_VOID(staging.add("reachability.txt", formatReachability(*in.rows)));
  KEL_TRY_VOID(staging.add("daemon-inventory.txt", formatDaemonInventory(home)));
  for (string_view log : {"daemon-stderr.log", "daemon-stderr.log.1"}) {
    // Only absence is tolerated. Any other read error abandons the bundle, and the same holds for
    // the members below.
    auto tail = KEL_TRY(readLogTailIfPresent(home + "/" + string(log)));
    if (tail) KEL_TRY_VOID(staging.add(log, *tail));
    else staging.absent(log);
  }
  {
    auto registry = KEL_TRY(readFileIfPresent(home + "/config.json"));
    if (registry) KEL_TRY_VOID(staging.add("config.json", *registry));
    else staging.absent("config.json");
  }
  if (in.log_file) {
    auto phase = KEL_TRY(readMemberIfPresent(*in.log_file, false));
    if (phase) KEL_TRY_VOID(staging.add("phase.ndjson", *phase));
    else staging.absent("phase.ndjson");
  } else {
    staging.absent("phase.ndjson");
  }
  // An unreadable state skips the slot logs without failing; daemon-inventory.txt already records
  // that the roster could not be read.
  if (auto state = session_state::readHomeState(home, session_state::ClientRegistryReadMode::lenient)) {
    for (const auto& slot : state->shell_slots) {
      const string member = "dod-logs/" + slot.backing_id + ".log";
      // A path is built only from a backing id that parses as one.
      if (!safeBackingId(slot.backing_id)) {
        // The refused id still appears in the manifest, with its unsafe bytes replaced, but is
        // never used to open a file.
        staging.absent("dod-logs/" + visible(slot.backing_id) + ".log");
        continue;
      }
      auto log = KEL_TRY(readFileIfPresent(home_dirs::kLogs.at(home) + "/" + slot.backing_id + ".log"));
      if (log) KEL_TRY_VOID(staging.add(member, *log));
      else staging.absent(member);
    }
  }
  // Must stay the last member, since the manifest text is fixed at this point.
  KEL_TRY_VOID(staging.add("MANIFEST.txt", staging.manifest(home)));

  auto tar = findOnPath("tar");
  if (!tar) return std::unexpected(Error::FileNotFound);
  // The archive exists 0600 before tar opens it, so it is never readable by
  // others, and it reaches the output name only whole.
  private_file::Replacement archive = KEL_TRY(private_file::Replacement::begin(AT_FDCWD, out_path, 0600));
  // With -C and "." the archive holds paths relative to the staging directory, so its location
  // does not show up in the member names.
  const std::vector<string> argv = {*tar, "-czf", archive.temporaryName(), "-C", staging_dir, "."};
  auto run = ssh::runBoundedChildDetailed(argv, ssh_command::CallerEnv{}, kTarBudgetMs, 500, nullptr,
                                          ssh::ChildScope::group);
  // Success needs a normal exit with status 0; death by a signal counts as failure.
  const bool ok = run && run->term.kind == process_compat::Term::Kind::exited && run->term.value == 0;
  if (!ok) {
    // A tar that overran its budget is reported as TarFailed, like a non-zero exit, while a
    // failure to run it at all keeps its own error. Either way commit is not reached.
    if (!run && run.error() != Error::ProbeDeadline) return std::unexpected(run.error());
    return std::unexpected(Error::TarFailed);
  }
  KEL_TRY_VOID(archive.commit());
  char resolved[PATH_MAX];
  // Resolved after the commit, because realpath needs the file to exist under its final name.
  if (::realpath(out_path.c_str(), resolved)) return string(resolved);
  return out_path;
}

}  // namespace kel::doctor_bundle
