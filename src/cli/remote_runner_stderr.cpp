// The stderr capture and relay of a remote verb: what ssh and the remote
// command print on standard error, and the ssh session log, which ssh
// writes into a named pipe in the caller's home. The log tells how the
// session ended (the remote's own exit status, a lost master, an end
// without status); its debug chatter is hidden, the rest is shown. Also
// the kill-hint rewriter and the staged send buffer.
//
// The session-log pipe is "<home>/.ssh-events-<pid>-<hex>", created 0600 on
// a fresh name and opened without following links. A later run removes
// the pipes of processes that are gone: only named pipes of this user whose
// name has exactly that form, looked at without following links.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <span>
#include <vector>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/assert.h"
#include "base/io_ctx.h"
#include "base/name_refusal.h"
#include "cli/remote_runner.h"
#include "cli/io_bridge.h"
#include "cli/ledger_refusal.h"
#include "cli/send_verb.h"
#include "cli/silent_refusal.h"
#include "session_host/history_tail.h"
#include "shell_workload/shell_workload.h"
#include "ssh/ssh_command.h"
#include "state/shell_identity.h"

namespace kel::remote_runner {
namespace {

using std::string;
using std::string_view;

constexpr string_view kLogPrefix = ".ssh-events-";
constexpr std::size_t kSweepMax = 4096;
constexpr std::size_t kDrainMax = 65536;
constexpr std::size_t kVisibleChunkMax = 6144;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool allDigits(string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool allHex(string_view s) {
  return !s.empty() && s.size() <= 16 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The pid of a session-log name, or none when the name is anything else.
std::optional<pid_t> logNamePid(string_view name) {
  if (!name.starts_with(kLogPrefix)) return std::nullopt;
  name.remove_prefix(kLogPrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == string_view::npos) return std::nullopt;
  string_view pid = name.substr(0, dash), hex = name.substr(dash + 1);
  if (!allDigits(pid) || pid.size() > 9 || !allHex(hex)) return std::nullopt;
  long v = 0;
  for (char c : pid) v = v * 10 + (c - '0');
  if (v <= 0) return std::nullopt;
  return static_cast<pid_t>(v);
}

string_view trimmed(string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint8_t> statusAfter(string_view line, string_view marker) {
  const std::size_t at = line.find(marker);
  if (at == string_view::npos) return std::nullopt;
  string_view rest = trimmed(line.substr(at + marker.size()));
  if (!allDigits(rest) || rest.size() > 3) return std::nullopt;
  int v = 0;
  for (char c : rest) v = v * 10 + (c - '0');
  if (v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

bool isPrefixOf(string_view probe, string_view word) {
  return probe.size() <= word.size() && word.substr(0, probe.size()) == probe;
}

void writeStderr(string_view bytes) {
  // A failed or short write drops the rest of the chunk.
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// ---- the capture ----------------------------------------------------------------

bool sessionLogSupported(string_view output) {
  output = trimmed(output);
  if (!output.starts_with("OpenSSH_")) return false;
  output.remove_prefix(8);
  auto sep = [](char c) { return c == '.' || c == 'p' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::vector<string_view> tokens;
  std::size_t i = 0;
  while (i < output.size() && tokens.size() < 2) {
    while (i < output.size() && sep(output[i])) ++i;
    std::size_t j = i;
    while (j < output.size() && !sep(output[j])) ++j;
    if (j > i) tokens.push_back(output.substr(i, j - i));
    i = j;
  }
  if (tokens.size() < 2 || !allDigits(tokens[0]) || !allDigits(tokens[1]) || tokens[0].size() > 4 ||
      tokens[1].size() > 4) {
    return false;
  }
  const int major = std::stoi(string(tokens[0])), minor = std::stoi(string(tokens[1]));
  return major > 8 || (major == 8 && minor > 4);
}

void sweepStaleSessionLogs(string_view home) {
  const int dir = ::open(string(home).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir < 0) return;
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return;
  }
  std::size_t seen = 0;
  const uid_t me = ::geteuid();
  while (dirent* e = ::readdir(d)) {
    if (++seen > kSweepMax) break;
    auto pid = logNamePid(e->d_name);
    if (!pid) continue;
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISFIFO(st.st_mode) || st.st_uid != me) continue;
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(dir, e->d_name, 0);
  }
  ::closedir(d);
}

bool probeSessionLog(string_view ssh_executable) {
  const std::vector<string> argv = {string(ssh_executable), "-V"};
  auto run = ssh::runBoundedInScope(argv, ssh_command::CallerEnv{}, 1000, 1024, ssh::ChildScope::child);
  if (!run || run->term != process_compat::Term{process_compat::Term::Kind::exited, 0}) return false;
  return sessionLogSupported(run->stderr_bytes + run->stdout_bytes);
}

void EarlySessionLogProbe::start() {
  auto selected = ssh_executable::select();
  if (!selected) return;
  before_ = std::move(*selected);
  auto thread = thread_start::Thread::start([this] {
    supported_ = probeSessionLog(before_->path);
    if (auto now = ssh_executable::Image::capture(before_->path)) after_ = std::move(*now);
  });
  if (thread) thread_ = std::move(*thread);
  else before_.reset();
}

bool EarlySessionLogProbe::supportedBy(const ssh_executable::Image& pinned) {
  thread_.join();
  if (before_ && after_ && *before_ == pinned && *after_ == pinned) return supported_;
  return probeSessionLog(pinned.path);
}

void RemoteStderr::init(string_view home, string_view ssh_executable) {
  // A home the log cannot live in needs no answer.
  const bool absolute = !home.empty() && home.front() == '/';
  initKnowingVersion(home, absolute && probeSessionLog(ssh_executable));
}

void RemoteStderr::initKnowingVersion(string_view home, bool session_log_supported) {
  closeLog();
  tail_.clear();
  probe_.clear();
  mode_ = Mode::prefix;
  session = {};
  if (home.empty() || home.front() != '/') return;
  sweepStaleSessionLogs(home);
  if (!session_log_supported) return;
  const string path = fmt::format("{}/{}{}-{:x}", home, kLogPrefix, ::getpid(), io_ctx::randomInt<std::uint64_t>());
  // A fresh name: mkfifo never follows a link and fails on anything there.
  if (::mkfifo(path.c_str(), 0600) != 0) return;
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid() ||
      ::fchmod(fd, 0600) != 0) {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return;
  }
  log_path_ = path;
  log_fd_ = fd;
}

void RemoteStderr::append(string_view bytes) {
  if (bytes.size() >= kTailMax) {
    tail_.assign(bytes.substr(bytes.size() - kTailMax));
    return;
  }
  tail_.append(bytes);
  if (tail_.size() > kTailMax) tail_.erase(0, tail_.size() - kTailMax);
}

bool RemoteStderr::observe(string_view line) {
  constexpr string_view kLoop = "clientloop.c:client_loop():";
  constexpr string_view kMux = "mux.c:mux_client_request_session():";
  if (line.find(kLoop) == string_view::npos && line.find(kMux) == string_view::npos) return false;
  const bool debug = line.size() >= 5 && line.starts_with("debug");
  if (!debug) {
    return line.find(": Transferred:") != string_view::npos || line.find(": Bytes per second:") != string_view::npos;
  }
  using K = ssh::SessionOutcome::Kind;
  if (line.find("Control master terminated unexpectedly") != string_view::npos) session = {K::transport_lost, 0};
  if (line.find("Entering interactive session.") != string_view::npos ||
      line.find("master session id:") != string_view::npos) {
    session = {K::established, 0};
  }
  if (auto s = statusAfter(line, "Exit status ")) session = {K::remote_exit, *s};
  if (const std::size_t at = line.find("Exit status "); at != string_view::npos &&
                                                         trimmed(line.substr(at + 12)) == "-1") {
    session = {K::ended_without_status, 0};
  }
  if (auto s = statusAfter(line, "Received exit status from master ")) session = {K::remote_exit, *s};
  return true;
}

string_view RemoteStderr::visibleDiagnostic(string_view line) {
  if (line.starts_with("clientloop.c:client_loop():") || line.starts_with("mux.c:mux_client_request_session():")) {
    const std::size_t at = line.find("): ");
    if (at != string_view::npos) return line.substr(at + 3);
    // OpenSSH writes the line number after the function: "…():123: text".
    string_view rest = line.substr(line.find("():") + 3);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits > 0 && rest.substr(digits).starts_with(": ")) return rest.substr(digits + 2);
  }
  return line;
}

string RemoteStderr::classifyLog(string_view bytes) {
  constexpr string_view kDebug = "debug";
  constexpr string_view kLoop = "clientloop.c:";
  string visible;
  for (char c : bytes) {
    switch (mode_) {
      case Mode::prefix:
        probe_ += c;
        if (probe_ == kDebug || probe_ == kLoop) {
          mode_ = Mode::diagnostic;
        } else if (!isPrefixOf(probe_, kDebug) && !isPrefixOf(probe_, kLoop)) {
          visible += probe_;
          mode_ = c == '\n' ? Mode::prefix : Mode::passthrough;
          probe_.clear();
        }
        break;
      case Mode::diagnostic:
        probe_ += c;
        if (c == '\n' || probe_.size() >= kProbeMax) {
          string_view line = probe_;
          const bool newline = c == '\n';
          if (newline) line.remove_suffix(1);
          if (!observe(line)) {
            visible += visibleDiagnostic(line);
            if (newline) visible += '\n';
          }
          probe_.clear();
          mode_ = newline ? Mode::prefix : Mode::passthrough;
        }
        break;
      case Mode::passthrough:
        visible += c;
        if (c == '\n') mode_ = Mode::prefix;
        break;
    }
  }
  return visible;
}

string RemoteStderr::finishLog() {
  string visible;
  if (!probe_.empty()) {
    if (mode_ == Mode::diagnostic) {
      if (!observe(probe_)) visible = string(visibleDiagnostic(probe_));
    } else {
      visible = probe_;
    }
  }
  probe_.clear();
  mode_ = Mode::prefix;
  return visible;
}

ssh::FailureKind RemoteStderr::failure(std::uint8_t code) const {
  return ssh::classifyFailure(tail_, ssh::FailureFacts{session, {ssh::Completion::Kind::ssh_exit, code}});
}

bool RemoteStderr::passThrough(std::uint8_t code) const {
  using K = ssh::SessionOutcome::Kind;
  if (session.kind == K::remote_exit) return true;
  return session.kind == K::ended_without_status && failure(code) == ssh::FailureKind::unknown;
}

void RemoteStderr::printSessionEnd(const ssh::SessionOutcome& s) {
  if (s.kind == ssh::SessionOutcome::Kind::ended_without_status) {
    io_bridge::writeAll(STDERR_FILENO, "kel: remote session ended without an exit status\n");
  }
}

void RemoteStderr::closeLog() {
  closeFd(log_fd_);
  if (log_path_) ::unlink(log_path_->c_str());
  log_path_.reset();
}

// ---- staged send diagnostics -------------------------------------------------------

void StagedSendStderr::add(string_view b) {
  const std::size_t room = kMax - std::min(kMax, bytes.size());
  const std::size_t take = std::min(room, b.size());
  bytes.append(b.substr(0, take));
  dropped += b.size() - take;
}

string StagedSendStderr::render(string_view host, string_view backing, string_view there) const {
  const string b(backing), h(host);
  // The host's words are this build's own: the same functions word them.
  const string mismatch = "kel: " + send_verb::screenMismatchSentence(b);
  const string unavailable = "kel: " + send_verb::screenUnavailableSentence(b);
  const bool fits = mismatch.size() <= 330 && unavailable.size() <= 622;
  string out;
  string_view rest = bytes;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    string_view line = rest.substr(0, nl);
    string_view end = nl == string_view::npos ? string_view() : string_view("\n");
    rest.remove_prefix(nl == string_view::npos ? rest.size() : nl + 1);
    if (fits && line == mismatch) {
      const std::size_t second = mismatch.find(b, 36 + b.size());
      out += mismatch.substr(0, second) + h + "/" + b + mismatch.substr(second + b.size());
    } else if (fits && line == unavailable) {
      const std::size_t at = unavailable.find("<new-target>");
      out += unavailable.substr(0, at) + h + "/" + unavailable.substr(at);
    } else if (auto named = RemoteKillStderrRewriter(h, string(there)).rewriteLine(line)) {
      out += *named;
    } else {
      out += line;
    }
    out += end;
  }
  if (dropped) out += "kel: " + std::to_string(dropped) + " more bytes of remote send stderr were dropped\n";
  return out;
}

// ---- the kill-hint rewriter ----------------------------------------------------------

namespace {

// A rule reads a line the other host prints (`from`) and writes the line
// this host shows (`to`, empty: `from` itself). Both name their fields as
// holes, "{label}", as many as the sentence has; a label met twice in
// `from` must read the same text each time. "<host>" in the line written is
// the host's name, "<ssh>" the ssh command that runs what follows it on that
// host from here; a shell the line quotes ('{shell}') is written
// '<host>/{shell}'.
struct Rule {
  string_view from;
  string_view to;
};

// What a field may hold, told by its label.
enum class Field : std::uint8_t { target, backing, pid, pids, count, words, seen, cause, path, what, receipt, detail };

Field fieldOf(string_view label) {
  if (label == "backing" || label == "retired" || label == "successor") return Field::backing;
  if (label == "pid") return Field::pid;
  if (label == "pids") return Field::pids;
  if (label == "count" || label == "max") return Field::count;
  if (label == "started" || label == "listing" || label == "them") return Field::words;
  if (label == "seen") return Field::seen;
  if (label == "cause") return Field::cause;
  if (label == "path" || label == "aside") return Field::path;
  if (label == "what") return Field::what;
  if (label == "receipt") return Field::receipt;
  if (label == "detail") return Field::detail;
  return Field::target;  // shell, name, retry, attach
}

constexpr string_view kColdOpening =
    "  cold shell: if its processes are gone, remove the row in the app or run: kel kill --prove-gone <host>/";

// Older hosts' words for a sentence come after its current form, and are
// written in the current form.
constexpr Rule kRules[] = {
    {"  cold shell: if its processes are gone, remove the row in the app or run: kel kill --prove-gone "
     "<host>/{backing}",
     ""},
    {"kill refused: shell '{shell}' has no positive gone proof. Its socket is absent but this home's epoch has not "
     "turned over, which is also what a daemon rebinding its socket looks like. If the process was killed outside "
     "kel, assert it: kel kill --prove-gone <host>/{name}",
     ""},
    {"kill refused: shell '{shell}' has no positive gone proof. Its socket is absent but this home's epoch has not "
     "turned over, which is also what a daemon rebinding its socket looks like. If the process was killed outside "
     "kel, assert it: kel kill {name} --prove-gone",
     "kill refused: shell '{shell}' has no positive gone proof. Its socket is absent but this home's epoch has not "
     "turned over, which is also what a daemon rebinding its socket looks like. If the process was killed outside "
     "kel, assert it: kel kill --prove-gone <host>/{name}"},
    {"kill not delivered: shell '{shell}' did not answer within its probe budget, so nothing was killed. It may be "
     "blocked on a durable write; retry: kel kill <host>/{retry}",
     ""},
    {"kill not delivered: shell '{shell}' did not answer within its probe budget, so nothing was killed. It may be "
     "blocked on a durable write; retry: kel kill {retry}",
     "kill not delivered: shell '{shell}' did not answer within its probe budget, so nothing was killed. It may be "
     "blocked on a durable write; retry: kel kill <host>/{retry}"},
    // A stopped session host there is resumed there: the pid is that host's.
    {"kill not delivered: shell '{shell}' did not answer within its probe budget, so nothing was killed. Its session "
     "host (pid {pid}, still running) may be stopped or blocked on a durable write: if it is stopped, resume it with "
     "`kill -CONT {pid}`, then retry: kel kill <host>/{retry}",
     "kill not delivered: shell '{shell}' did not answer within its probe budget, so nothing was killed. Its session "
     "host (pid {pid}, still running) may be stopped or blocked on a durable write: if it is stopped, resume it with "
     "`<ssh> kill -CONT {pid}`, then retry: kel kill <host>/{retry}"},
    {"kill refused: shell '{shell}' answered its socket, so --prove-gone does not apply. A reachable shell is killed "
     "by a plain: kel kill <host>/{retry}",
     ""},
    {"kill refused: shell '{shell}' answered its socket, so --prove-gone does not apply. A reachable shell is killed "
     "by a plain: kel kill {retry}",
     "kill refused: shell '{shell}' answered its socket, so --prove-gone does not apply. A reachable shell is killed "
     "by a plain: kel kill <host>/{retry}"},
    {"kill refused: shell '{shell}' has no socket, but its session host (pid {pid}) still runs, so --prove-gone does "
     "not apply. End the programs running in that shell, then its session host (pid {pid}), and assert it: kel kill "
     "--prove-gone <host>/{retry}",
     ""},
    {"kill refused: shell '{shell}' has no socket, but its daemon (pid {pid}) still runs, so --prove-gone does not "
     "apply. End the programs running in that shell, then its daemon (pid {pid}), and assert it: kel kill "
     "--prove-gone <host>/{retry}",
     "kill refused: shell '{shell}' has no socket, but its session host (pid {pid}) still runs, so --prove-gone does "
     "not apply. End the programs running in that shell, then its session host (pid {pid}), and assert it: kel kill "
     "--prove-gone <host>/{retry}"},
    // A stopped session host there is resumed there; a silent one is told as
    // that host saw it.
    {"kill refused: shell '{shell}' did not answer on its socket in time, so kel cannot tell whether it is gone, and "
     "nothing was removed. Its session host (pid {pid}) is stopped, so it did not answer within {count} ms{seen}: resume it "
     "with `kill -CONT {pid}`, then run: kel kill <host>/{retry}",
     "kill refused: shell '{shell}' did not answer on its socket in time, so kel cannot tell whether it is gone, and "
     "nothing was removed. Its session host (pid {pid}) is stopped, so it did not answer within {count} ms{seen}: resume it "
     "with `<ssh> kill -CONT {pid}`, then run: kel kill <host>/{retry}"},
    {"kill refused: shell '{shell}' did not answer on its socket in time, so kel cannot tell whether it is gone, and "
     "nothing was removed. Its session host (pid {pid}) is stopped, so it did not answer within {count} ms: resume it "
     "with `kill -CONT {pid}`, then run: kel kill <host>/{retry}",
     "kill refused: shell '{shell}' did not answer on its socket in time, so kel cannot tell whether it is gone, and "
     "nothing was removed. Its session host (pid {pid}) is stopped, so it did not answer within {count} ms: resume it "
     "with `<ssh> kill -CONT {pid}`, then run: kel kill <host>/{retry}"},
    {"kill refused: shell '{shell}' did not answer on its socket in time, so kel cannot tell whether it is gone, and "
     "nothing was removed. Its session host{seen}; when it answers, run: kel kill <host>/{retry}",
     ""},
    {"kill refused: shell '{shell}' did not answer on its socket in time, so kel cannot tell whether it is gone, and "
     "nothing was removed. Its session host (pid {pid}, still running) may be stopped: resume it with `kill -CONT "
     "{pid}`, then run: kel kill <host>/{retry}",
     "kill refused: shell '{shell}' did not answer on its socket in time, so kel cannot tell whether it is gone, and "
     "nothing was removed. Its session host (pid {pid}, still running) may be stopped: resume it with "
     "`<ssh> kill -CONT {pid}`, then run: kel kill <host>/{retry}"},
    {"kill refused: shell '{shell}' did not answer on its socket in time, so kel cannot tell whether it is gone, and "
     "nothing was removed. Its session host (pid unknown) may be stopped: resume it with `kill -CONT <pid>`, then "
     "run: kel kill <host>/{retry}",
     "kill refused: shell '{shell}' did not answer on its socket in time, so kel cannot tell whether it is gone, and "
     "nothing was removed. Its session host (pid unknown) may be stopped: if it is, resume it on <host>, then "
     "run: kel kill <host>/{retry}"},
    // What a host killed outside kel left running runs there.
    {"kill refused: shell '{shell}' has no session host, but {started} ({listing}), so --prove-gone does not apply. "
     "End {them} (`pkill -s {pid}` ends every process of session {pid}), then assert it: kel kill --prove-gone "
     "<host>/{retry}",
     "kill refused: shell '{shell}' has no session host, but {started} ({listing}), so --prove-gone does not apply. "
     "End {them} (`<ssh> pkill -s {pid}` ends every process of session {pid}), then assert it: kel kill "
     "--prove-gone <host>/{retry}"},
    {"kill refused: shell '{shell}' has no session host, but {started} ({listing}), so --prove-gone does not apply. "
     "End {them} (kill {pids}), then assert it: kel kill --prove-gone <host>/{retry}",
     "kill refused: shell '{shell}' has no session host, but {started} ({listing}), so --prove-gone does not apply. "
     "End {them} (`<ssh> kill {pids}`), then assert it: kel kill --prove-gone <host>/{retry}"},
    {"kill refused: shell '{shell}' had processes running without its session host, so nothing was removed; if "
     "they have ended, run again: kel kill --prove-gone <host>/{retry}",
     ""},
    // The kel processes a proof could not place run there, and are ended there.
    {"kill refused: within its budget, kel could not prove which kel processes in shell '{shell}' are other homes' "
     "daemons, so it did not end the shell. Not proved: pid {pid}. It may be the daemon or session host of kel homes "
     "started inside this shell: ending one ends every shell of its home. If that is meant, end it (kill {pid}), "
     "then end the shell: kel kill <host>/{retry}",
     "kill refused: within its budget, kel could not prove which kel processes in shell '{shell}' are other homes' "
     "daemons, so it did not end the shell. Not proved: pid {pid}. It may be the daemon or session host of kel homes "
     "started inside this shell: ending one ends every shell of its home. If that is meant, end it (`<ssh> kill "
     "{pid}`), then end the shell: kel kill <host>/{retry}"},
    {"kill refused: within its budget, kel could not prove which kel processes in shell '{shell}' are other homes' "
     "daemons, so it did not end the shell. Not proved: pids {pids}. They may be the daemons or session hosts of kel "
     "homes started inside this shell: ending one ends every shell of its home. If that is meant, end them (kill "
     "{pids}), then end the shell: kel kill <host>/{retry}",
     "kill refused: within its budget, kel could not prove which kel processes in shell '{shell}' are other homes' "
     "daemons, so it did not end the shell. Not proved: pids {pids}. They may be the daemons or session hosts of kel "
     "homes started inside this shell: ending one ends every shell of its home. If that is meant, end them "
     "(`<ssh> kill {pids}`), then end the shell: kel kill <host>/{retry}"},
    // Past the census's limit: the processes to end run there.
    {"kill refused: shell '{shell}' has more processes than kel can account for, so it ended none of them and the "
     "shell runs on: process {pid} has {count} children, and kel follows at most {max} children of one process. End "
     "some of them (`pkill -P {pid}` ends every child of process {pid}), then run: kel kill <host>/{retry}",
     "kill refused: shell '{shell}' has more processes than kel can account for, so it ended none of them and the "
     "shell runs on: process {pid} has {count} children, and kel follows at most {max} children of one process. End "
     "some of them (`<ssh> pkill -P {pid}` ends every child of process {pid}), then run: kel kill "
     "<host>/{retry}"},
    {"kill refused: shell '{shell}' has more processes than kel can account for, so it ended none of them and the "
     "shell runs on: process {pid} has {count} threads, and kel reads at most {max} threads of one process. End that "
     "process (`kill {pid}`), then run: kel kill <host>/{retry}",
     "kill refused: shell '{shell}' has more processes than kel can account for, so it ended none of them and the "
     "shell runs on: process {pid} has {count} threads, and kel reads at most {max} threads of one process. End that "
     "process (`<ssh> kill {pid}`), then run: kel kill <host>/{retry}"},
    {"kill refused: shell '{shell}' has more processes than kel can account for, so it ended none of them and the "
     "shell runs on: it runs {count} processes, and kel tracks at most {max} processes of one shell. End some of "
     "them, then run: kel kill <host>/{retry}",
     "kill refused: shell '{shell}' has more processes than kel can account for, so it ended none of them and the "
     "shell runs on: it runs {count} processes, and kel tracks at most {max} processes of one shell. End some of "
     "them on <host>, then run: kel kill <host>/{retry}"},
    {"kill refused: shell '{shell}' has more processes than kel can account for, so it ended none of them: its shell "
     "has exited, and its session host (pid {pid}) holds the {count} processes it left, more than the {max} children "
     "of one process kel follows. The host ends when they have ended: end them yourself (`pkill -P {pid}` ends every "
     "child of process {pid}) or let them finish.",
     "kill refused: shell '{shell}' has more processes than kel can account for, so it ended none of them: its shell "
     "has exited, and its session host (pid {pid}) holds the {count} processes it left, more than the {max} children "
     "of one process kel follows. The host ends when they have ended: end them yourself (`<ssh> pkill -P {pid}` "
     "ends every child of process {pid}) or let them finish."},
    // A retired generation's successor, which the user attaches through this host.
    {"generation ended: {retired} is retired. Handle {shell} is live as {successor} \xE2\x80\x94 attach it with 'kel "
     "attach <host>/{attach}'",
     ""},
    {"generation ended: {retired} is retired. Handle {shell} is live as {successor} \xE2\x80\x94 attach it with 'kel "
     "attach {attach}'",
     "generation ended: {retired} is retired. Handle {shell} is live as {successor} \xE2\x80\x94 attach it with 'kel "
     "attach <host>/{attach}'"},
    // A task is minted on the host the login shell runs on.
    {"wait refused: {backing} runs a login shell, not a task, so there is no exit to wait for. Mint a task with 'kel "
     "new --no-attach --exec -- <argv>'",
     "wait refused: {backing} runs a login shell, not a task, so there is no exit to wait for. Mint a task with 'kel "
     "new <host> --no-attach --exec -- <argv>'"},
    {"wait refused: {backing} runs a login shell, not a task, so there is no exit to wait for. Mint a task with 'kel "
     "new <host> --no-attach --exec -- <argv>'",
     ""},
    // A cold shell there is revived by an attach through this host.
    {"shell '{shell}' is cold: its session host is not running, so its history cannot be read; `kel attach "
     "<host>/{attach}` revives it",
     ""},
    {"shell '{shell}' is cold: its session host is not running, so its history cannot be read; `kel attach "
     "{attach}` revives it",
     "shell '{shell}' is cold: its session host is not running, so its history cannot be read; `kel attach "
     "<host>/{attach}` revives it"},
    // The refusals that name only the shell: it is named as typed from here,
    // and a file they point at lies on that host.
    {"kill refused: shell '{shell}' is cold: its session host ended in this boot, so kel cannot prove its processes "
     "exited",
     ""},
    {"kill refused: shell '{shell}' is a reservation, not a shell: nothing has reported a backing for it, so there "
     "is no workload to kill. The daemon completes it as soon as the backing answers. A reservation with no backing "
     "is released by the mint that holds its token.",
     ""},
    {"kill refused: kel cannot read this boot's birth ledger ({cause}), so it cannot tell whether shell '{shell}' "
     "still has a running daemon, and --prove-gone does not apply. Nothing was removed. The ledger is under "
     "~/.local/state/kel/birth-ledger/.",
     "kill refused: kel cannot read this boot's birth ledger ({cause}), so it cannot tell whether shell '{shell}' "
     "still has a running daemon, and --prove-gone does not apply. Nothing was removed. The ledger is under "
     "~/.local/state/kel/birth-ledger/ on <host>."},
    {"kill refused: the session host of '{shell}' refused the connection at once: every place it keeps for "
     "connections that have not attached is held by one that is speaking; nothing was killed; try again once one "
     "has ended",
     ""},
    {"ReadUnavailable: the session host of '{shell}' refused the connection at once: every place it keeps for "
     "connections that have not attached is held by one that is speaking; nothing was read; try again once one has "
     "ended",
     ""},
    {"ReadUnavailable: shell '{shell}' closed the history read before its reply; try again", ""},
    {"ReadUnavailable: shell '{shell}' closed the history read before its first page; try again, or use --tail N", ""},
    {"ReadUnavailable: shell '{shell}' closed the history read before its last page; the pages read are on stdout; "
     "try again",
     ""},
    {"ReadUnavailable: history read of '{shell}' did not finish within --timeout {count} s; the pages read are on "
     "stdout",
     ""},
    {"shell '{shell}' sent an invalid history reply", ""},
    {"shell '{shell}' refused the history request", ""},
    {"shell '{shell}' could not read its history", ""},
    {"newest history row of '{shell}' does not fit --max-bytes {count}", ""},
    // The session host that no longer listens at its socket's name runs
    // there, and is ended there.
    {"kill refused: shell '{shell}' could not be reached: its socket's name {path} holds {what} ({cause}). Its "
     "session host (pid {pid}) still runs but no longer listens there, so kel cannot end it: end the programs "
     "running in that shell, then its session host (`kill {pid}`). `kel ls` then drops the shell once its end is "
     "journaled, and `kel kill --prove-gone <host>/{retry}` removes a row that stays",
     "kill refused: shell '{shell}' could not be reached: its socket's name {path} on <host> holds {what} ({cause}). "
     "Its session host (pid {pid}) still runs but no longer listens there, so kel cannot end it: end the programs "
     "running in that shell, then its session host (`<ssh> kill {pid}`). `kel ls` then drops the shell once its end "
     "is journaled, and `kel kill --prove-gone <host>/{retry}` removes a row that stays"},
    // What lies at a shell's screen socket lies there, and is moved there.
    {"ScreenUnavailable: screen evidence for '{shell}' is unavailable: {path} is not the socket its shell's host made "
     "there ({cause}), so this shell serves no screen; it keeps running, and `kel attach {attach}` shows it. Move "
     "{path} aside (`mv {path} {aside}`): a shell started after that serves its screen",
     "ScreenUnavailable: screen evidence for '{shell}' is unavailable: {path} on <host> is not the socket its shell's "
     "host made there ({cause}), so this shell serves no screen; it keeps running, and `kel attach <host>/{attach}` "
     "shows it. Move {path} aside (`<ssh> mv {path} {aside}`): a shell started after that serves its screen"},
    {"ScreenUnavailable: screen evidence for '{shell}' is unavailable: {path} is not the socket its shell's host made "
     "there ({cause}), so this shell serves no screen; it keeps running, and `kel attach {attach}` shows it. Move "
     "{path} aside: a shell started after that serves its screen",
     "ScreenUnavailable: screen evidence for '{shell}' is unavailable: {path} on <host> is not the socket its shell's "
     "host made there ({cause}), so this shell serves no screen; it keeps running, and `kel attach <host>/{attach}` "
     "shows it. Move {path} aside on <host>: a shell started after that serves its screen"},
    // An attach's start there: the shell and its directory are that host's.
    {"shell '{shell}' records an unusable start directory: {cause}", ""},
    {"ShellCwdUnavailable: shell '{shell}' cannot start in its recorded directory {path}",
     "ShellCwdUnavailable: shell '{shell}' cannot start in its recorded directory {path} on <host>"},
    {"stale shell handle: {shell}", "stale shell handle: <host>/{shell}"},
    {"raw backing id requires --expect-backing: {shell}", "raw backing id requires --expect-backing: <host>/{shell}"},
    {"lineage retired: {shell}", "lineage retired: <host>/{shell}"},
    {"shell expectation mismatch: {shell} is live, but --expect-backing names another shell's backing",
     "shell expectation mismatch: <host>/{shell} is live, but --expect-backing names another shell's backing"},
    // The receipt of a kill that failed lists that host's processes.
    {"kill failed: RpcError {receipt}", "kill failed on <host>: RpcError {receipt}"},
    // A verb's own last line after what it saw of that host's daemon.
    {"label daemon refused backing '{shell}': {detail}", ""},
    {"label got no answer from the daemon for backing '{shell}': {detail}", ""},
    {"dismiss for '{shell}' failed: {cause}; no retry was made. Inspect `kel ls --json` before a fresh command", ""},
    {"dismiss for '{shell}' is indeterminate; no retry was made. Inspect `kel ls --json` before a fresh command", ""},
    {"wait timed out after {count}s: the daemon that owns {shell} did not answer ({cause}), so its exit receipt "
     "could not be read",
     "wait timed out after {count}s: the daemon that owns <host>/{shell} did not answer ({cause}), so its exit "
     "receipt could not be read"},
    {"no shell '<host>/{name}'. `kel ls` lists each host's shells.", ""},
    {"no shell '{name}' on this host. A shell on another host is addressed as <host>/{name}; `kel ls` prints each one "
     "that way.",
     "no shell '<host>/{name}'. `kel ls` lists each host's shells."},
};

// The lines a kill there prints on its standard output: its shell and its
// home's disk are that host's.
constexpr Rule kStdoutRules[] = {
    {"killed: {shell}", "killed: <host>/{shell}"},
    {"kill accepted: shell '{shell}' received the kill and has not exited yet; it may be finishing a durable write. "
     "`kel ls` lists it until it exits.",
     ""},
    {"note: the disk under {path} is full, so kel could not record the kill of shell '{shell}'; its processes have "
     "ended. Free some space: `kel ls` then drops it once its end is recorded, and `kel kill --prove-gone {retry}` "
     "removes a row that stays.",
     "note: the disk under {path} on <host> is full, so kel could not record the kill of shell '{shell}'; its "
     "processes have ended. Free some space on <host>: `kel ls` then drops it once its end is recorded, and `kel "
     "kill --prove-gone <host>/{retry}` removes a row that stays."},
};

bool digitsOrGroups(string_view v) {
  // 4300 or 4,300: digits, with commas only between groups of three.
  if (v.empty() || v.size() > 16 || v.front() == ',' || v.back() == ',') return false;
  for (char c : v) {
    if (c != ',' && (c < '0' || c > '9')) return false;
  }
  for (std::size_t at = v.find(','); at != string_view::npos; at = v.find(',', at + 1)) {
    const std::size_t next = v.find(',', at + 1);
    if ((next == string_view::npos ? v.size() : next) - at - 1 != 3) return false;
  }
  return true;
}

bool validField(Field kind, string_view v) {
  switch (kind) {
    case Field::target:
      return !v.empty() && v.size() <= 128 && v.front() != '-' && std::all_of(v.begin(), v.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
      });
    case Field::backing: return shell_identity::parseSplitBackingId(v).has_value();
    case Field::pid: return v == "unknown" || (allDigits(v) && v.size() <= 10);
    case Field::pids: {
      // Pids, one space apart.
      if (v.empty()) return false;
      for (string_view rest = v;;) {
        const std::size_t sp = rest.find(' ');
        const string_view one = rest.substr(0, sp);
        if (!allDigits(one) || one.size() > 10) return false;
        if (sp == string_view::npos) return true;
        rest.remove_prefix(sp + 1);
      }
    }
    case Field::count: return digitsOrGroups(v.starts_with("more than ") ? v.substr(10) : v);
    case Field::words:
      // Plain words of the sentence itself: letters, digits and spaces.
      return !v.empty() && v.size() <= 256 && std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
      });
    case Field::cause:
      // An error's name, or why a file could not be read, in words.
      return !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == ' ';
      });
    case Field::path:
      // An absolute path of that host, in characters a shell reads as typed.
      return v.size() > 1 && v.size() <= 1024 && v.front() == '/' && std::all_of(v.begin(), v.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-' ||
               c == '~' || c == '+' || c == '@' || c == '%' || c == ',' || c == ':';
      });
    case Field::what:
      // What lies at a name, in words ("another account's entry").
      return !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || c == ' ' || c == '\'';
      });
    case Field::receipt:
      // What a failed kill's receipt says of the processes it found.
      return v.size() <= 65536 && shell_workload::isFailureReceipt(v) &&
             std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    case Field::detail:
      // An error's name and what the daemon said with it, printable.
      return !v.empty() && v.size() <= 1024 &&
             std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    case Field::seen:
      // What a host's kel saw of a silent process: its pid, the wait and the
      // connections, in words, digits, spaces, commas and parentheses.
      return !v.empty() && v.size() <= 256 && std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == ',' || c == '(' || c == ')';
      });
  }
  return false;
}

// A template cut at its holes: the fixed texts, one more than the labels.
struct Cut {
  std::vector<string_view> texts;
  std::vector<string_view> labels;
};

Cut cut(string_view tmpl) {
  Cut c;
  for (;;) {
    const std::size_t open = tmpl.find('{');
    const std::size_t close = open == string_view::npos ? string_view::npos : tmpl.find('}', open);
    if (close == string_view::npos) {
      c.texts.push_back(tmpl);
      return c;
    }
    c.texts.push_back(tmpl.substr(0, open));
    c.labels.push_back(tmpl.substr(open + 1, close - open - 1));
    tmpl.remove_prefix(close + 1);
  }
}

using Fields = std::vector<std::pair<string_view, string>>;

const string* boundValue(const Fields& fields, string_view label) {
  for (const auto& [l, v] : fields) {
    if (l == label) return &v;
  }
  return nullptr;
}

// Matches `line` against `tmpl`; the fields by label.
std::optional<Fields> matchTemplate(string_view tmpl, string_view line) {
  const Cut c = cut(tmpl);
  Fields fields;
  // Backtracking over the holes: the texts between them are fixed, so a
  // field ends where the next text begins.
  auto rec = [&](auto& self, std::size_t hole, string_view rest) -> bool {
    if (!rest.starts_with(c.texts[hole])) return false;
    rest.remove_prefix(c.texts[hole].size());
    if (hole == c.labels.size()) return rest.empty();
    const string_view label = c.labels[hole];
    if (const string* bound = boundValue(fields, label)) {
      return rest.starts_with(*bound) && self(self, hole + 1, rest.substr(bound->size()));
    }
    const string_view next = c.texts[hole + 1];
    const Field kind = fieldOf(label);
    auto attempt = [&](std::size_t len) {
      const string_view v = rest.substr(0, len);
      if (!validField(kind, v)) return false;
      fields.emplace_back(label, string(v));
      if (self(self, hole + 1, rest.substr(len))) return true;
      fields.pop_back();
      return false;
    };
    if (next.empty()) return attempt(rest.size());
    for (std::size_t at = rest.find(next, 1); at != string_view::npos; at = rest.find(next, at + 1)) {
      if (attempt(at)) return true;
    }
    return false;
  };
  if (!rec(rec, 0, line)) return std::nullopt;
  return fields;
}

string fill(string_view tmpl, const Fields& fields, string_view host, string_view there) {
  const Cut c = cut(tmpl);
  string out;
  for (std::size_t i = 0; i < c.texts.size(); ++i) {
    out += c.texts[i];
    if (i < c.labels.size()) {
      const string* v = boundValue(fields, c.labels[i]);
      KEL_ASSERT(v != nullptr);
      // A shell the sentence quotes is that host's: it is quoted as a verb
      // here takes it, so the name can be typed back.
      if (c.labels[i] == "shell" && c.texts[i].ends_with('\'')) out += "<host>/";
      out += *v;
    }
  }
  string replaced;
  for (std::size_t i = 0; i < out.size();) {
    if (string_view(out).substr(i).starts_with("<host>")) {
      replaced += host;
      i += 6;
    } else if (string_view(out).substr(i).starts_with("<ssh>")) {
      replaced += there;
      i += 5;
    } else {
      replaced += out[i++];
    }
  }
  return replaced;
}

// `lead` with every shell it quotes ("shell 's0'") written as that host's
// ("shell 'lo/s0'"); a quote of no shell name is left as it is.
string withHostShells(string_view lead, string_view host) {
  constexpr string_view kQuote = "shell '";
  string out;
  for (;;) {
    const std::size_t at = lead.find(kQuote);
    const std::size_t close = at == string_view::npos ? at : lead.find('\'', at + kQuote.size());
    if (close == string_view::npos) return out + string(lead);
    const string_view name = lead.substr(at + kQuote.size(), close - at - kQuote.size());
    out += lead.substr(0, at + kQuote.size());
    if (validField(Field::target, name)) out += string(host) + "/";
    out += name;
    lead.remove_prefix(close);
  }
}

// The fixed opening of each line a rule can match ("kel: " included).
std::vector<string> openings() {
  std::vector<string> out = {string(kColdOpening)};
  for (const auto& r : kRules) {
    if (r.from.starts_with("  ")) continue;
    out.push_back("kel: " + string(r.from.substr(0, r.from.find('{'))));
  }
  return out;
}

// A line closed by the fields of what lay at a name of that host's home,
// told from them on that host: the verb's words before the sentence (or
// `lead` when none is found), "on <host>, " and the sentence with its
// remedy typed through `there`; the words alone when the fields tell
// nothing there. None for a line without fields.
std::optional<string> toldFromFields(string_view line, string_view host, string_view there, string_view lead) {
  auto closing = name_refusal::closingFieldsAt(line);
  if (!closing) return std::nullopt;
  const string_view said = line.substr(0, closing->at);
  const string told = name_refusal::thereSentence(closing->refusal, there);
  if (told.empty()) return string(said);
  // The verb's own words before its sentence, which opens with the path (or
  // is the whole of a worded one) and runs to the fields.
  const string opening = name_refusal::sentenceOpening(closing->refusal);
  const std::size_t starts = said.find(opening);
  if (starts != string_view::npos) lead = said.substr(0, starts);
  return withHostShells(lead, terminalSafe(host)) + "on " + terminalSafe(host) + ", " + terminalSafe(told);
}

}  // namespace

std::optional<string> RemoteKillStderrRewriter::rewriteLine(string_view line) const {
  if (stdout_) {
    if (auto told = toldFromFields(line, host_, there_, "")) return told;
    for (const auto& r : kStdoutRules) {
      if (auto fields = matchTemplate(r.from, line)) return fill(r.to.empty() ? r.from : r.to, *fields, host_, there_);
    }
    return std::nullopt;
  }
  // A refusal of what lay at a name of that host's home closes with its
  // fields: it is told from them, on that host, its remedy typed there.
  if (line.starts_with("kel: ")) {
    if (auto told = toldFromFields(line, host_, there_, "kel: ")) return told;
    // A process there that did not answer, or that host's daemon out of
    // reach, closes with its facts: told for that host, its remedy typed
    // through the ssh that reaches it.
    if (auto silent = silent_refusal::closingAt(line)) {
      // What a verb saw of the daemon before its own line is written bare,
      // as it is here.
      const string_view lead = silent->refusal.form == silent_refusal::Form::daemon_unanswered ? "" : "kel: ";
      return string(lead) + terminalSafe(silent_refusal::sentence(silent->refusal, host_, there_));
    }
    // That host's birth ledger refused a start: told for that host, its
    // shells ended and its file moved aside from here.
    if (auto ledger = ledger_refusal::closingAt(line)) {
      return "kel: on " + terminalSafe(host_) + ", " +
             terminalSafe(ledger_refusal::sentenceThere(ledger->told, host_, there_));
    }
  }
  if (only_fields_) return std::nullopt;
  for (const auto& r : kRules) {
    const bool cold = r.from.starts_with("  ");
    string_view body = line;
    if (!cold) {
      if (!body.starts_with("kel: ")) continue;
      body.remove_prefix(5);
    }
    if (auto fields = matchTemplate(r.from, body))
      return (cold ? "" : "kel: ") + fill(r.to.empty() ? r.from : r.to, *fields, host_, there_);
  }
  return std::nullopt;
}

bool RemoteKillStderrRewriter::mayStillMatch() const {
  // A line of standard output is held whole: a kill prints few and short.
  if (stdout_) return true;
  // Any line of kel's may close with a refusal's fields.
  constexpr string_view kKel = "kel: ";
  if (string_view(buf_).substr(0, kKel.size()) == kKel.substr(0, std::min(kKel.size(), buf_.size()))) return true;
  static const std::vector<string> kOpenings = openings();
  for (const auto& o : kOpenings) {
    const std::size_t n = std::min(o.size(), buf_.size());
    if (string_view(buf_).substr(0, n) == string_view(o).substr(0, n)) return true;
  }
  return false;
}

string RemoteKillStderrRewriter::feedText(string_view bytes) {
  string out;
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::size_t take = nl == string_view::npos ? bytes.size() : nl + 1;
    string_view piece = bytes.substr(0, take);
    bytes.remove_prefix(take);
    const bool ends = nl != string_view::npos;
    if (passthrough_line_) {
      out += piece;
      if (ends) passthrough_line_ = false;
      continue;
    }
    const string_view content = ends ? piece.substr(0, piece.size() - 1) : piece;
    if (buf_.size() + content.size() > kLineMax) {
      out += buf_;
      out += piece;
      buf_.clear();
      if (!ends) passthrough_line_ = true;
      continue;
    }
    buf_ += content;
    if (ends) {
      if (auto r = rewriteLine(buf_)) out += *r;
      else out += buf_;
      out += '\n';
      buf_.clear();
    } else if (!mayStillMatch()) {
      out += buf_;
      buf_.clear();
      passthrough_line_ = true;
    }
  }
  return out;
}

string RemoteKillStderrRewriter::finishText() {
  string out;
  if (!buf_.empty()) {
    if (auto r = rewriteLine(buf_)) out = *r;
    else out = buf_;
  }
  buf_.clear();
  passthrough_line_ = false;
  return out;
}

// ---- the relay ---------------------------------------------------------------------

void RemoteStderrRelay::prepare(RemoteStderr* capture, bool pipe_stderr) {
  finish();
  capture_ = capture;
  // Scratch pipes hold the low numbers so that no relay descriptor becomes
  // 0, 1 or 2 when one of those is closed.
  int scratch[4][2];
  int made = 0;
  for (; made < 4; ++made) {
    if (::pipe2(scratch[made], O_CLOEXEC) != 0) break;
  }
  auto closeScratch = [&] {
    for (int i = 0; i < made; ++i) {
      ::close(scratch[i][0]);
      ::close(scratch[i][1]);
    }
  };
  auto failed = [&] {
    closeFd(fd_);
    closeFd(writer_);
    closeFd(completion_read_);
    closeFd(completion_write_);
    log_fd_ = -1;
    closeScratch();
    capture_->closeLog();
  };
  if (pipe_stderr) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return failed();
    fd_ = p[0];
    writer_ = p[1];
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  log_fd_ = capture->logFd();
  int c[2];
  if (::pipe2(c, O_CLOEXEC) != 0) return failed();
  completion_read_ = c[0];
  completion_write_ = c[1];
  auto thread = thread_start::Thread::start([this] { run(); });
  if (!thread) return failed();
  thread_ = std::move(*thread);
  closeScratch();
}

void RemoteStderrRelay::closeWriter() { closeFd(writer_); }

void RemoteStderrRelay::forward(string_view bytes) {
  if (bytes.empty()) return;
  if (staged_send) {
    staged_send->add(bytes);
    return;
  }
  if (fd_ >= 0) {
    // Raw bytes only where no terminal shows them.
    if (::isatty(STDERR_FILENO)) {
      writeStderr(escapedLines(bytes));
    } else {
      writeStderr(bytes);
    }
    return;
  }
  writeStderr(escapedLines(bytes));
}

void RemoteStderrRelay::run() {
  bool draining = false;
  std::size_t drained = 0;
  bool stderr_open = fd_ >= 0, log_open = log_fd_ >= 0, completion_open = true;
  char buf[4096];
  for (;;) {
    pollfd p[3];
    int n = 0, si = -1, li = -1, ci = -1;
    if (stderr_open) si = n, p[n++] = {fd_, POLLIN, 0};
    if (log_open) li = n, p[n++] = {log_fd_, POLLIN, 0};
    if (completion_open) ci = n, p[n++] = {completion_read_, POLLIN, 0};
    if (n == 0) break;
    const int r = ::poll(p, static_cast<nfds_t>(n), draining ? 0 : -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      capture_->session = {};
      break;
    }
    if (r == 0) break;  // draining and nothing is ready
    if (ci >= 0 && p[ci].revents) {
      completion_open = false;
      draining = true;
    }
    auto readOne = [&](int fd, bool& open) -> string_view {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) return string_view(buf, static_cast<std::size_t>(got));
      if (got == 0) {
        open = false;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        open = false;
        capture_->session = {};
      }
      return {};
    };
    if (si >= 0 && p[si].revents) {
      string_view bytes = readOne(fd_, stderr_open);
      if (draining) drained += bytes.size();
      if (!bytes.empty()) {
        capture_->append(bytes);
        if (kill_rewriter) {
          forward(kill_rewriter->feedText(bytes));
        } else {
          forward(bytes);
        }
      }
    }
    if (li >= 0 && p[li].revents) {
      string_view bytes = readOne(log_fd_, log_open);
      if (draining) drained += bytes.size();
      if (!bytes.empty()) {
        string visible = capture_->classifyLog(bytes);
        if (visible.size() > kVisibleChunkMax) visible.resize(kVisibleChunkMax);
        capture_->append(visible);
        forward(visible);
      }
    }
    if (draining && drained >= kDrainMax) break;
  }
  if (kill_rewriter) forward(kill_rewriter->finishText());
  string last = capture_->finishLog();
  capture_->append(last);
  forward(last);
}

void RemoteStderrRelay::finish() {
  if (!thread_.joinable()) {
    closeFd(writer_);
    closeFd(fd_);
    closeFd(completion_read_);
    closeFd(completion_write_);
    return;
  }
  closeFd(writer_);
  closeFd(completion_write_);
  thread_.join();
  closeFd(completion_read_);
  closeFd(fd_);
  log_fd_ = -1;
}

}  // namespace kel::remote_runner
