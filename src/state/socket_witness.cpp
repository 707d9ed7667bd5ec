/*
 * Gathers what can be seen of a process that went silent on its Unix socket and words it as one
 * sentence. The observeSessionHost and observeHomeDaemon calls look up a pid and hand it to
 * observe, which counts the socket's connections and reads the process state. Then seen, remedy
 * and account only format the Silence they are given, so the text tells the moment of observing,
 * not of printing. A look that fails leaves its fact out (no pid, no count, not stopped) instead
 * of failing the whole call.
 */
#include "state/socket_witness.h"

#include <fcntl.h>
#include <unistd.h>

#include <span>
#include <charconv>
#include <memory>

#include "base/error.h"
#include "base/fs_compat.h"
#include "base/posix_compat.h"
#include "session_host/cfg.h"
#include "session_host/socket.h"
#include "state/pid_registration.h"
#include "state/session_liveness.h"

namespace kel::socket_witness {

using std::string;
using std::string_view;

namespace {

// A /proc/net/unix line: "Num RefCount Protocol Flags Type St Inode Path";
// the flags word of a listener holds __SO_ACCEPTCON (0x10000).
constexpr unsigned long kAcceptCon = 0x10000;

// Fields split at runs of spaces; the path is the rest after the seventh.
bool lineAt(string_view line, string_view path, bool& listener) {
  std::size_t field = 0;
  string_view flags;
  while (field < 7) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) return false;
    const std::size_t sp = line.find(' ');
    if (field == 3) flags = line.substr(0, sp);
    ++field;
    // A field that runs to the end of the line has no path behind it; the row of an unbound socket
    // ends here as no match.
    if (sp == string_view::npos) return false;
    line.remove_prefix(sp);
  }
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  // Compared whole, so a path with spaces inside still matches and a longer path with the same
  // beginning does not.
  if (line != path) return false;
  unsigned long f = 0;
  auto [p, ec] = std::from_chars(flags.data(), flags.data() + flags.size(), f, 16);
  // The flags are hexadecimal: "00010000" parses to 0x10000 and marks a listener. Flags that do
  // not parse leave the row counted as a connection.
  listener = ec == std::errc{} && (f & kAcceptCon) != 0;
  return true;
}

string count(std::size_t n) { return std::to_string(n) + (n == 1 ? " connection holds" : " connections hold"); }

}  // namespace

bool meansSilence(string_view probe_error) {
  return probe_error == errorName(Error::Timeout) || probe_error == errorName(Error::SocketProbeTimeout);
}

bool meansCrowded(string_view probe_error) { return probe_error == errorName(Error::HostCrowded); }

std::size_t connectionsIn(string_view text, string_view path) {
  std::size_t n = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const string_view line = text.substr(0, nl);
    // A last line without a newline still counts, so connectionsAt must not pass a half-read row
    // here before the table has ended.
    text = nl == string_view::npos ? string_view() : text.substr(nl + 1);
    bool listener = false;
    if (lineAt(line, path, listener) && !listener) ++n;
  }
  return n;
}

std::optional<std::size_t> connectionsAt(string_view path) {
  if (path.empty()) return std::nullopt;
  // A table of the kernel's, not a name kel owns: a plain open serves.
  auto opened = posix_compat::open("/proc/net/unix", O_RDONLY | O_CLOEXEC, 0);
  if (!opened) return std::nullopt;
  const fs_compat::File file(*opened);
  const int fd = file.handle();
  // Read in blocks; only whole lines are counted, the cut one carried over.
  constexpr std::size_t kBlock = 1u << 16;
  auto buf = std::make_unique<char[]>(kBlock);
  string carry;
  std::size_t total = 0, n = 0;
  for (;;) {
    const auto got = posix_compat::read(fd, std::span<char>(buf.get(), kBlock));
    // The total grows before the block is kept, so a table longer than kNetUnixMax gives none, not
    // a count of its first part.
    if (!got || (total += *got) > kNetUnixMax) return std::nullopt;
    if (*got == 0) break;
    carry.append(buf.get(), *got);
    const std::size_t last = carry.rfind('\n');
    if (last == string::npos) continue;
    n += connectionsIn(string_view(carry).substr(0, last + 1), path);
    carry.erase(0, last + 1);
  }
  return n + connectionsIn(carry, path);
}

bool isStopped(std::int32_t pid) {
  if (pid < 1) return false;
  char buf[1024];
  auto n = posix_compat::readProcFile("/proc/" + std::to_string(pid) + "/stat", buf);
  if (!n || *n == 0) return false;
  const string_view text(buf, *n);
  // The command name may hold anything: the state follows its last ")".
  const std::size_t close = text.rfind(')');
  // The state stands two bytes after the parenthesis: in "7 (a) b) T 1" the last ")" is at index 7
  // and the T at 9.
  if (close == string_view::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state == 'T' || state == 't';
}

Silence observe(string process, string_view socket_path, std::optional<std::int32_t> pid, std::int64_t waited_ms) {
  Silence s;
  s.process = std::move(process);
  s.pid = pid;
  s.waited_ms = waited_ms;
  s.connections = connectionsAt(socket_path);
  // Without a pid the process counts as not stopped, and remedy then offers nothing.
  s.stopped = pid && isStopped(*pid);
  return s;
}

Silence observeSessionHost(string_view home, string_view backing, string_view socket_path, std::int64_t waited_ms) {
  std::optional<std::int32_t> pid;
  auto obs = session_liveness::observeShellDaemon(home, backing);
  // In any other state the pid stays unset, and the connections are still counted.
  if (obs.tag == session_liveness::ShellDaemon::Tag::running) pid = obs.pid;
  return observe("its session host", socket_path, pid, waited_ms);
}

Silence observeHomeDaemon(string_view home, std::int64_t waited_ms) {
  std::optional<std::int32_t> pid;
  // The read must succeed, find a registration and find it not stale: the number in a stale one
  // may belong to another process by now.
  if (auto r = pid_registration::read(home, "kel.pid"); r && *r && !(*r)->stale) pid = (*r)->pid;
  return observe("this home's daemon", string(home) + "/kel.sock", pid, waited_ms);
}

Silence observeSessionHostAt(string_view home, string_view backing, std::int64_t waited_ms) {
  string path;
  // Whichever step fails leaves the path empty; connectionsAt answers none for that, and the pid
  // and stopped state are still looked up.
  if (auto cfg = cfg::shellDirs(home)) {
    if (auto name = socket::getSeshName(backing)) {
      if (auto p = socket::getSocketPath(cfg->socket_dir, *name)) path = std::move(*p);
    }
  }
  return observeSessionHost(home, backing, path, waited_ms);
}

string seen(const Silence& s, bool capital, string_view asked) {
  string out = s.process;
  if (capital && !out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  if (s.pid) out += " (pid " + std::to_string(*s.pid) + ")";
  const string waited = (asked.empty() ? string() : string(asked) + " ") + "within " + std::to_string(s.waited_ms) + " ms";
  // observe leaves busy false, so this wording appears only when a caller has set it on the
  // result.
  if (s.busy) {
    out += " answered only that every worker was busy, for " + std::to_string(s.waited_ms) + " ms";
  } else if (s.stopped && s.waited_ms == 0) {
    // A process seen stopped before anything was asked of it is told as seen.
    out += " is stopped";
  } else {
    out += s.stopped ? " is stopped, so it did not answer " + waited : " did not answer " + waited;
  }
  if (s.connections) out += ", and " + count(*s.connections) + " its socket";
  return out;
}

std::optional<string> remedy(const Silence& s, string_view through) {
  if (!s.stopped || !s.pid) return std::nullopt;
  const string there = through.empty() ? string() : string(through) + " ";
  return "resume it with `" + there + "kill -CONT " + std::to_string(*s.pid) + "`";
}

string account(const Silence& s, bool capital, string_view through) {
  string out = seen(s, capital);
  if (auto r = remedy(s, through)) out += "; " + *r;
  return out;
}

}  // namespace kel::socket_witness
