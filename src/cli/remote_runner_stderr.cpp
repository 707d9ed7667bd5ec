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

#include "base/io_ctx.h"
#include "cli/remote_runner.h"
#include "cli/io_bridge.h"
#include "session_host/history_tail.h"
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

string StagedSendStderr::render(string_view host, string_view backing) const {
  const string b(backing), h(host);
  const string mismatch = "kel: send refused: ScreenMismatch: " + b +
                          " no longer shows the expected screen; nothing was delivered. Run kel history " + b +
                          " --screen --json, relay the current question to the human, and obtain the human's answer "
                          "again before sending with that screen hash.";
  const string unavailable = "kel: send refused: ScreenUnavailable: " + b +
                             " cannot validate a screen expectation on this shell; nothing was delivered. Update Kel "
                             "on the target host and start a normal new shell; then run kel history <new-target> "
                             "--screen --json on that new shell to obtain a screen hash.";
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
    } else if (auto named = RemoteKillStderrRewriter(h).rewriteLine(line)) {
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

enum class Arg : std::uint8_t { target, backing, pid, text };

struct Rule {
  string_view current;
  std::array<Arg, 4> args;
  std::size_t arg_count;
  string_view legacy;                  // empty: none
  std::array<std::size_t, 4> legacy_args;  // index into args for each {s} of the older form
  std::size_t legacy_count;
};

constexpr string_view kColdOpening =
    "  cold shell: if its processes are gone, remove the row in the app or run: kel kill --prove-gone <host>/";

constexpr Rule kRules[] = {
    {"  cold shell: if its processes are gone, remove the row in the app or run: kel kill --prove-gone <host>/{s}",
     {Arg::backing}, 1, "", {}, 0},
    {"kill refused: shell '{s}' has no positive gone proof. Its socket is absent but this home's epoch has not turned "
     "over, which is also what a daemon rebinding its socket looks like. If the process was killed outside kel, "
     "assert it: kel kill --prove-gone <host>/{s}",
     {Arg::target, Arg::target}, 2,
     "kill refused: shell '{s}' has no positive gone proof. Its socket is absent but this home's epoch has not turned "
     "over, which is also what a daemon rebinding its socket looks like. If the process was killed outside kel, "
     "assert it: kel kill {s} --prove-gone",
     {0, 1}, 2},
    {"kill not delivered: shell '{s}' did not answer within its probe budget, so nothing was killed. It may be "
     "blocked on a durable write; retry: kel kill <host>/{s}",
     {Arg::target, Arg::target}, 2,
     "kill not delivered: shell '{s}' did not answer within its probe budget, so nothing was killed. It may be "
     "blocked on a durable write; retry: kel kill {s}",
     {0, 1}, 2},
    {"kill refused: shell '{s}' answered its socket, so --prove-gone does not apply. A reachable shell is killed by a "
     "plain: kel kill <host>/{s}",
     {Arg::target, Arg::target}, 2,
     "kill refused: shell '{s}' answered its socket, so --prove-gone does not apply. A reachable shell is killed by a "
     "plain: kel kill {s}",
     {0, 1}, 2},
    {"kill refused: shell '{s}' has no socket, but its session host (pid {s}) still runs, so --prove-gone does not "
     "apply. End the programs running in that shell, then its session host (pid {s}), and assert it: kel kill "
     "--prove-gone <host>/{s}",
     {Arg::target, Arg::pid, Arg::pid, Arg::target}, 4,
     "kill refused: shell '{s}' has no socket, but its daemon (pid {s}) still runs, so --prove-gone does not apply. "
     "End the programs running in that shell, then its daemon (pid {s}), and assert it: kel kill --prove-gone "
     "<host>/{s}",
     {0, 1, 2, 3}, 4},
    // A stopped session host there is resumed there: the pid is that host's.
    {"kill refused: shell '{s}' did not answer on its socket in time, so kel cannot tell whether it is gone, and "
     "nothing was removed. Its session host (pid {s}, still running) may be stopped: resume it on <host> with `kill "
     "-CONT {s}`, then run: kel kill <host>/{s}",
     {Arg::target, Arg::pid, Arg::pid, Arg::target}, 4,
     "kill refused: shell '{s}' did not answer on its socket in time, so kel cannot tell whether it is gone, and "
     "nothing was removed. Its session host (pid {s}, still running) may be stopped: resume it with `kill -CONT {s}`, "
     "then run: kel kill <host>/{s}",
     {0, 1, 2, 3}, 4},
    {"kill refused: shell '{s}' did not answer on its socket in time, so kel cannot tell whether it is gone, and "
     "nothing was removed. Its session host (pid unknown) may be stopped: resume it on <host> with `kill -CONT "
     "<pid>`, then run: kel kill <host>/{s}",
     {Arg::target, Arg::target}, 2,
     "kill refused: shell '{s}' did not answer on its socket in time, so kel cannot tell whether it is gone, and "
     "nothing was removed. Its session host (pid unknown) may be stopped: resume it with `kill -CONT <pid>`, then "
     "run: kel kill <host>/{s}",
     {0, 1}, 2},
    // A retired generation's successor, which the user attaches through this host.
    {"generation ended: {s} is retired. Handle {s} is live as {s} \xE2\x80\x94 attach it with 'kel attach "
     "<host>/{s}'",
     {Arg::backing, Arg::target, Arg::backing, Arg::target}, 4,
     "generation ended: {s} is retired. Handle {s} is live as {s} \xE2\x80\x94 attach it with 'kel attach {s}'",
     {0, 1, 2, 3}, 4},
    // A task is minted on the host the login shell runs on.
    {"wait refused: {s} runs a login shell, not a task, so there is no exit to wait for. Mint a task with 'kel new "
     "<host> --no-attach --exec -- <argv>'",
     {Arg::backing}, 1,
     "wait refused: {s} runs a login shell, not a task, so there is no exit to wait for. Mint a task with 'kel new "
     "--no-attach --exec -- <argv>'",
     {0}, 1},
    {"no shell '<host>/{s}'. `kel ls` lists each host's shells.", {Arg::target}, 1,
     "no shell '{s}' on this host. A shell on another host is addressed as <host>/{s}; `kel ls` prints each one that "
     "way.",
     {0, 0}, 2},
};

bool validArg(Arg kind, string_view v) {
  switch (kind) {
    case Arg::target:
      return !v.empty() && v.size() <= 128 && v.front() != '-' && std::all_of(v.begin(), v.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
      });
    case Arg::backing: return shell_identity::parseSplitBackingId(v).has_value();
    case Arg::pid: return v == "unknown" || (allDigits(v) && v.size() <= 10);
    case Arg::text: return true;
  }
  return false;
}

// Matches `line` against a template whose "{s}" holes take the given kinds;
// the captured values in template order.
std::optional<std::vector<string>> matchTemplate(string_view tmpl, string_view line, std::span<const Arg> kinds) {
  std::vector<string_view> pieces;
  for (;;) {
    const std::size_t at = tmpl.find("{s}");
    pieces.push_back(tmpl.substr(0, at));
    if (at == string_view::npos) break;
    tmpl.remove_prefix(at + 3);
  }
  if (pieces.size() - 1 != kinds.size()) return std::nullopt;
  // Backtracking over the holes: the texts between them are fixed.
  std::vector<string> values(kinds.size());
  auto rec = [&](auto& self, std::size_t hole, string_view rest) -> bool {
    if (!rest.starts_with(pieces[hole])) return false;
    rest.remove_prefix(pieces[hole].size());
    if (hole == kinds.size()) return rest.empty();
    const string_view next = pieces[hole + 1];
    for (std::size_t len = 1; len <= rest.size(); ++len) {
      string_view v = rest.substr(0, len);
      if (!next.empty() && rest.substr(len).find(next) == string_view::npos) break;
      if (!validArg(kinds[hole], v)) continue;
      values[hole] = string(v);
      if (self(self, hole + 1, rest.substr(len))) return true;
    }
    return false;
  };
  if (!rec(rec, 0, line)) return std::nullopt;
  return values;
}

string fill(string_view tmpl, const std::vector<string>& values, string_view host) {
  string out;
  std::size_t k = 0;
  for (;;) {
    const std::size_t at = tmpl.find("{s}");
    out += tmpl.substr(0, at);
    if (at == string_view::npos) break;
    out += values[k++];
    tmpl.remove_prefix(at + 3);
  }
  string replaced;
  for (std::size_t i = 0; i < out.size();) {
    if (string_view(out).substr(i).starts_with("<host>")) {
      replaced += host;
      i += 6;
    } else {
      replaced += out[i++];
    }
  }
  return replaced;
}

// The fixed opening of each line a rule can match ("kel: " included).
std::vector<string> openings() {
  std::vector<string> out = {string(kColdOpening)};
  for (const auto& r : kRules) {
    for (string_view t : {r.current, r.legacy}) {
      if (t.empty() || t.starts_with("  ")) continue;
      out.push_back("kel: " + string(t.substr(0, t.find("{s}"))));
    }
  }
  return out;
}

}  // namespace

std::optional<string> RemoteKillStderrRewriter::rewriteLine(string_view line) const {
  for (const auto& r : kRules) {
    const std::span<const Arg> kinds(r.args.data(), r.arg_count);
    const bool cold = r.current.starts_with("  ");
    string_view body = line;
    if (!cold) {
      if (!body.starts_with("kel: ")) continue;
      body.remove_prefix(5);
    }
    if (auto v = matchTemplate(r.current, body, kinds)) return (cold ? "" : "kel: ") + fill(r.current, *v, host_);
    if (r.legacy.empty()) continue;
    std::array<Arg, 4> legacy_kinds{};
    for (std::size_t i = 0; i < r.legacy_count; ++i) legacy_kinds[i] = r.args[r.legacy_args[i]];
    if (auto v = matchTemplate(r.legacy, body, std::span<const Arg>(legacy_kinds.data(), r.legacy_count))) {
      // Arguments the older form repeats must agree.
      std::vector<string> values(r.arg_count);
      bool agree = true;
      std::vector<bool> set(r.arg_count, false);
      for (std::size_t i = 0; i < r.legacy_count; ++i) {
        const std::size_t to = r.legacy_args[i];
        if (set[to] && values[to] != (*v)[i]) agree = false;
        values[to] = (*v)[i];
        set[to] = true;
      }
      for (std::size_t i = 0; i < r.arg_count; ++i) {
        if (!set[i]) values[i] = values[0];
      }
      if (agree) return (cold ? "" : "kel: ") + fill(r.current, values, host_);
    }
  }
  return std::nullopt;
}

bool RemoteKillStderrRewriter::mayStillMatch() const {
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
