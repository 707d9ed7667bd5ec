// A real session host's loop fed what a client sends on its socket. One host,
// assembled as a client forks one (with every service of this build, native
// app clients among them), runs for the whole process, on a thread of its
// own, over a scratch home, with a real pseudo-terminal in raw mode whose
// shell's side echoes whatever reaches it, so that what an input writes to
// the shell comes back as the shell's output and no byte can interrupt or
// end anything. The harness itself does the echoing, on the shell's side
// that it holds open beside the program the host started (`sleep`, which
// never reads it): while it waits on the host it reads what the host wrote
// to the shell and writes it back. Each input is one connection: a stream
// of frames, each a tag byte, a little-endian u16 length and that many
// payload bytes, written as the ipc framing and read by the host's own edge
// classification and dispatch, so a Resize is applied to the terminal, a
// history page request is served from it, a send paste reaches the
// pseudo-terminal and a native handshake frame reaches the native clients'
// dispatch. The first frame decides what the connection is, as a real
// client's would. Kill is left out (it ends the host by design).
//
// An input whose first frame carries the tag 240 (none of the host's) is a
// native app client's instead, and the harness plays that client live: it
// asks for a challenge and offers back the one the host drew for the
// connection, declares an active, focused view with Init and its client
// state, applies the fence the host answers with and the epoch its joining
// starts, and then, as the shell, prints a colour query (or turns on
// colour-scheme reports); the capture the host then asks its view for (or
// the scheme refresh) is answered with the query's key and selection copied
// from the host's packet and the frame's payload supplying the rest: a flags
// byte (bit 0 a scheme report, bit 1 a light scheme, bit 2 an answer naming
// another configuration than the view's), the view's configuration revision,
// and the reply's bytes.
//
// Between inputs the terminal is put back to 80x24 and reset (its scrollback
// erased), and the harness waits until the reset's marker comes back through
// the pseudo-terminal: each input meets the same terminal, and an attach
// never replays the history of every input before it. The marker is seen on
// the host's screen, read as a history page each time the harness has pumped
// the shell's side: the host feeds live output only to attached clients and
// ends a silent connection on a deadline, and an attached client of the
// harness's own would take part in sizing the window and in an input's
// DetachAll.
//
// An input that leaves the window at a million cells or more is run and
// checked as any other but not kept in the corpus: each costs several times
// an ordinary input (it allocates and touches tens of megabytes of cells, and
// the reset narrows them again), and a run whose corpus bred them spent a
// quarter of its time on them, a third fewer executions than one that did
// not. Mutating any kept input's size reaches such a window again in one
// step; the tall windows near 80 columns of the host's resize faults stay
// well below it.
//
// Invariants: the host closes the connection once its client has stopped
// writing (within a deadline); afterwards it still serves a reset (it is
// alive, its loop still turns and its terminal takes the shell's output). At
// start-up a history page shows the first marker. An
// assertion in the host, the terminal or the page list aborts the process
// with this input.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "app/native_channel.h"
#include "app/native_ipc.h"
#include "app/native_protocol.h"
#include "base/env_vars.h"
#include "base/io_ctx.h"
#include "base/log_sink.h"
#include "fuzz_support.h"
#include "host_services/host_services.h"
#include "session_host/cfg.h"
#include "session_host/daemonize.h"
#include "session_host/embedder.h"
#include "session_host/history_page.h"
#include "session_host/host_loop.h"
#include "session_host/host_record.h"
#include "session_host/ipc.h"
#include "session_host/socket.h"

namespace {

namespace ipc = kel::ipc;
namespace np = kel::native_protocol;
namespace nc = kel::native_channel;
// The harness's own loops run as often as the scheduler makes them (polls,
// partial reads): counted, they would add coverage to inputs that found
// nothing new in the host.
#if defined(__clang__)
#define KEL_FUZZ_UNCOUNTED __attribute__((no_sanitize("coverage")))
#else
#define KEL_FUZZ_UNCOUNTED
#endif
using fuzz_support::require;

constexpr std::string_view kSession = "fz";
constexpr std::uint64_t kSecond = 1'000'000'000ull;
// How long the host may take over one step. A resize to the largest grid
// takes seconds in an instrumented build; libFuzzer's own timeout is the
// finer hang check, this one bounds the corpus replay.
constexpr int kStepSeconds = fuzz_support::kDeadlineMs / 1000;
// From this many cells a window is reset before it is narrowed, and an input
// that leaves it so is not kept.
constexpr std::size_t kWideCells = std::size_t{1} << 20;

// Where the harness sees the shell's output: the host's screen, read from
// `path`. It holds no connection (`fd` stays -1, which poll passes over), so
// the loops that wait on the host and pump the shell take it as they are.
struct Watcher {
  int fd = -1;
  ipc::SocketBuffer in{ipc::BufferKind::peer};
  std::string path;
};

// The shell's side of the pseudo-terminal, and what was read from it and is
// still to be written back.
struct Shell {
  int fd = -1;
  std::string echo;
  // The host's end (its pty descriptor): bytes still unread there are
  // shell output the host has not taken yet.
  int host_fd = -1;
};

struct LiveHost {
  kel::cfg::Cfg cfg;
  kel::host_record::Record* record = nullptr;
  kel::embedder::DaemonLoopContext ctx;
  std::string socket_path;
  std::atomic<bool> ended{false};
  Watcher watcher;
  // Set once the first reset is done: the window is at home size from then
  // on until an input changes it.
  bool watched = false;
  Shell shell;
};

// Never destroyed: the host thread may still be turning while the process
// exits.
LiveHost& host();
bool resetTerminal(LiveHost& h);

void runLoop(LiveHost* h) {
  const auto quiet = kel::log_sink::Silence::enter();
  (void)h->record->embedder_hooks.daemon_loop(h->ctx);
  h->ended.store(true);
}

bool probe(const std::string& path, std::uint64_t budget_ns) {
  auto r = ipc::probeSessionBy(path, ipc::Deadline::after(budget_ns));
  return r.has_value();
}

// At a normal exit: Kill ends the loop and the host signals `sleep`'s group.
void stopHost() {
  LiveHost& h = host();
  if (h.ended.load()) return;
  auto fd = ipc::connectWithin(h.socket_path, ipc::Deadline::after(kSecond));
  if (!fd) return;
  const auto hdr = ipc::encodeHeader(ipc::Tag::Kill, 0);
  (void)ipc::writeWithin(*fd, std::string_view(hdr.data(), hdr.size()), ipc::Deadline::after(kSecond));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!h.ended.load() && std::chrono::steady_clock::now() < end) {
    pollfd p{*fd, POLLIN, 0};
    (void)::poll(&p, 1, 10);
  }
  ::close(*fd);
}

// Takes what the watcher's socket holds now (one read). False when the host
// closed it. The watcher holds no socket, so poll never reports it.
KEL_FUZZ_UNCOUNTED bool readWatcher(Watcher& w) {
  if (w.fd < 0) return true;
  auto n = w.in.read(w.fd);
  if (!n || *n == 0) return false;
  while (w.in.next()) {
  }
  return true;
}

// The visible screen as plain text, from a first history page.
std::optional<std::string> screenText(const std::string& path);

// Reads what the host wrote to the shell, all there is, and writes back
// what the shell's side takes of everything read so far, in order. A read
// that finds nothing first waits for what the kernel still carries from the
// host's side to this one, so once it has run, everything the host wrote
// before it has been read. False when the pseudo-terminal failed.
KEL_FUZZ_UNCOUNTED bool pumpShell(Shell& s) {
  static char buf[65536];
  for (;;) {
    const ssize_t n = ::read(s.fd, buf, sizeof buf);
    if (n > 0) {
      s.echo.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      break;
    } else if (n == 0 || errno != EINTR) {
      std::fprintf(stderr, "the shell's side of the pseudo-terminal failed\n");
      return false;
    }
  }
  while (!s.echo.empty()) {
    const ssize_t n = ::write(s.fd, s.echo.data(), s.echo.size());
    if (n > 0) {
      s.echo.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      break;
    } else if (n == 0 || errno != EINTR) {
      std::fprintf(stderr, "the shell's side of the pseudo-terminal failed\n");
      return false;
    }
  }
  return true;
}

KEL_FUZZ_UNCOUNTED short shellEvents(const Shell& s) {
  return static_cast<short>(POLLIN | (s.echo.empty() ? 0 : POLLOUT));
}

// True while the host has not read all the shell's output from its end.
KEL_FUZZ_UNCOUNTED bool hostHasUnread(const Shell& s) {
  int n = 0;
  return s.host_fd >= 0 && ::ioctl(s.host_fd, FIONREAD, &n) == 0 && n > 0;
}

// Waits until the host's screen shows `marker`, pumping the shell's side
// meanwhile and reading the screen again after each short wait. The screen
// is not read while the host still has the shell's output to read: each
// read is a connection and a history page the host serves, and on a loaded
// machine reads every few milliseconds took the turns the host needed to
// take the marker. Nothing wakes the harness when the host has read them, so
// it looks again after a wait that starts short (the host usually reads
// them at once) and doubles to two milliseconds. What the host sends on
// `drain` meanwhile is read and dropped, so that it never piles up.
KEL_FUZZ_UNCOUNTED bool awaitMarker(Watcher& w, Shell& shell, std::string_view marker, int drain = -1) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kStepSeconds);
  constexpr long kFirstWaitNs = 20'000, kLongestWaitNs = 2'000'000;
  long unread_wait_ns = kFirstWaitNs;
  for (;;) {
    if (!pumpShell(shell)) return false;
    long wait_ns = kLongestWaitNs;
    if (hostHasUnread(shell)) {
      wait_ns = unread_wait_ns;
      unread_wait_ns = std::min(unread_wait_ns * 2, kLongestWaitNs);
    } else {
      unread_wait_ns = kFirstWaitNs;
      if (auto text = screenText(w.path)) {
        // A window narrower than the marker wraps it over rows.
        std::erase(*text, '\n');
        if (text->find(marker) != std::string::npos) return true;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      std::fprintf(stderr, "reset: %.*s not seen\n", static_cast<int>(marker.size()), marker.data());
      return false;
    }
    pollfd p[3] = {{w.fd, POLLIN, 0}, {shell.fd, shellEvents(shell), 0}, {drain, POLLIN, 0}};
    const timespec wait{0, wait_ns};
    if (::ppoll(p, drain >= 0 ? 3 : 2, &wait, nullptr) <= 0) continue;
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !readWatcher(w)) {
      std::fprintf(stderr, "reset: the host closed the watcher\n");
      return false;
    }
    if (p[1].revents != 0 && !pumpShell(shell)) return false;
    if (drain >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      static char buf[65536];
      const ssize_t r = ::read(drain, buf, sizeof buf);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
        std::fprintf(stderr, "reset: the host closed the connection before the reset was done\n");
        return false;
      }
    }
  }
}

LiveHost& host() {
  static LiveHost* h = [] {
    auto* live = new LiveHost;
    // Persisting the terminal on a schedule is its own target's business.
    ::setenv(kel::env_vars::name(kel::env_vars::Var::KEL_PERSIST_INTERVAL_MS).data(), "0", 1);
    ::unsetenv(kel::env_vars::name(kel::env_vars::Var::DOD_SESSION_PREFIX).data());
    kel::io_ctx::ensureInit();
    // The harness and the host's thread hand each input along as a chain of
    // wakes. With wake-up preemption every write gave the core to the reader
    // it woke at once: the host read a connection's connect, its frames and
    // its end in three turns of its loop. As batch tasks (the thread
    // inherits it) a woken task waits until the one running blocks, so each
    // side finds all the other wrote: about a third fewer switches per
    // input. What a task sees still depends only on the order of the bytes,
    // which is kept.
    sched_param batch{};
    (void)::sched_setscheduler(0, SCHED_BATCH, &batch);
    auto c = kel::cfg::initCfg(fuzz_support::Scratch::get().file("home"));
    require(c.has_value(), "host configuration");
    live->cfg = *c;
    live->record = new kel::host_record::Record(live->cfg, std::string(kSession));
    kel::host_record::Record& d = *live->record;
    // The host a client forks, with every service of this build (native app
    // clients among them).
    kel::host_services::installSessionHost(d, kel::host_loop::RestartCause::unknown);
    auto path = kel::socket::getSocketPath(live->cfg.socket_dir, kSession);
    require(path.has_value(), "socket path");
    live->socket_path = *path;
    d.socket_path = *path;
    auto listen_fd = kel::socket::createSocket(*path);
    require(listen_fd.has_value(), "listening socket");
    kel::daemonize::Cmd cmd{"/bin/sleep", {"/bin/sleep", "infinity"}};
    ipc::Resize size{24, 80, 640, 384};
    kel::embedder::ChildEnv env;
    auto pty = kel::daemonize::spawnPtyClosing(kSession, cmd, size, {}, env);
    require(pty.has_value() && pty->group.has_value(), "shell under a pseudo-terminal");
    // The harness's own end of the shell's side, raw (no echo of its own,
    // no line editing, no signal from a byte), which it reads and writes
    // without blocking.
    char name[128];
    require(::ptsname_r(pty->master_fd, name, sizeof name) == 0, "the pseudo-terminal's name");
    live->shell.fd = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    live->shell.host_fd = pty->master_fd;
    require(live->shell.fd >= 0, "the shell's side of the pseudo-terminal");
    termios raw{};
    require(::tcgetattr(live->shell.fd, &raw) == 0, "the pseudo-terminal's modes");
    ::cfmakeraw(&raw);
    require(::tcsetattr(live->shell.fd, TCSANOW, &raw) == 0, "raw mode on the pseudo-terminal");
    d.pid = pty->pid;
    d.pty_child = kel::host_record::PtyChild{kel::host_record::PtyChild::Tag::active, *pty->group, 0};
    live->ctx.daemon = &d;
    live->ctx.server_socket_fd = *listen_fd;
    live->ctx.pty_fd = pty->master_fd;
    struct sigaction campaign_term {};
    ::sigaction(SIGTERM, nullptr, &campaign_term);
    std::thread(runLoop, live).detach();
    require(probe(live->socket_path, 10 * kSecond), "the host answers Info after start");
    // The host takes SIGTERM as its own shutdown, which the next input would
    // find as a broken host; in this process SIGTERM stops the campaign, so
    // the fuzzer's own handling of it is put back once the host has started
    // (it installs its handler before it serves).
    ::sigaction(SIGTERM, &campaign_term, nullptr);
    live->watcher.path = live->socket_path;
    // The first reset goes over a connection, as a window not yet known to
    // be at home size needs.
    require(resetTerminal(*live), "the host serves a reset after start");
    live->watched = true;
    auto text = screenText(live->socket_path);
    require(text.has_value() && text->find("kel-fuzz-reset-") != std::string::npos,
            "a history page after start shows the reset's marker");
    std::atexit(stopHost);
    return live;
  }();
  return *h;
}

// The input's frames in the ipc framing.
KEL_FUZZ_UNCOUNTED std::string frames(const std::uint8_t* data, std::size_t size) {
  std::string out;
  std::size_t i = 0;
  while (i + 3 <= size) {
    const std::uint8_t tag = data[i];
    std::size_t len = static_cast<std::size_t>(data[i + 1]) | (static_cast<std::size_t>(data[i + 2]) << 8);
    i += 3;
    len = std::min(len, size - i);
    if (tag != static_cast<std::uint8_t>(ipc::Tag::Kill)) {
      const auto hdr = ipc::encodeHeader(tag, static_cast<std::uint32_t>(len));
      out.append(hdr.data(), hdr.size());
      out.append(reinterpret_cast<const char*>(data + i), len);
    }
    i += len;
  }
  return out;
}

// Writes what the socket takes while reading what the host sends (and what
// it sends the watcher meanwhile, so that never piles up), then stops
// writing and reads until the host closes. False when the host keeps the
// connection open past the deadline or closes the watcher.
KEL_FUZZ_UNCOUNTED bool converse(int fd, std::string_view out, Watcher& w, Shell& shell) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kStepSeconds);
  bool shut = false;
  // What the host answers is only drained; static, the buffer costs the
  // sanitizer no fresh stack frame of its size on every call.
  static char buf[65536];
  for (;;) {
    if (!shut && out.empty()) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p[3] = {{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0},
                   {w.fd, POLLIN, 0},
                   {shell.fd, shellEvents(shell), 0}};
    if (::poll(p, 3, static_cast<int>(left)) <= 0) continue;
    if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) && !readWatcher(w)) {
      std::fprintf(stderr, "the host closed the watcher\n");
      return false;
    }
    if (p[2].revents != 0 && !pumpShell(shell)) return false;
    if (p[0].revents & POLLOUT) {
      const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        out.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        out = {};  // the host closed its side; read what it said
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
  }
}

void appendFrame(std::string& out, ipc::Tag tag, std::string_view payload) {
  const auto hdr = ipc::encodeHeader(tag, static_cast<std::uint32_t>(payload.size()));
  out.append(hdr.data(), hdr.size());
  out.append(payload);
}

// One connection that writes `out` and ends when the host closes it.
KEL_FUZZ_UNCOUNTED bool converseOnce(LiveHost& h, std::string_view out, const char* what) {
  auto fd = ipc::connectWithin(h.socket_path, ipc::Deadline::after(5 * kSecond));
  if (!fd) {
    std::fprintf(stderr, "%s: no connection\n", what);
    return false;
  }
  const bool closed = converse(*fd, out, h.watcher, h.shell);
  ::close(*fd);
  if (!closed) std::fprintf(stderr, "%s: the host kept the connection open\n", what);
  return closed;
}

std::optional<std::string> screenText(const std::string& path) {
  const auto deadline = ipc::Deadline::after(kStepSeconds * kSecond);
  auto fd = ipc::connectWithin(path, deadline);
  if (!fd) return std::nullopt;
  kel::history_page::Request req;
  req.include_active = true;
  const auto bytes = req.encode();
  std::string out;
  appendFrame(out, ipc::Tag::HistoryPage, std::string_view(bytes.data(), bytes.size()));
  std::optional<std::string> text;
  if (ipc::writeWithin(*fd, out, deadline)) {
    static std::array<char, kel::history_page::kMaxReply> buf;
    auto reply = kel::history_page::readPageWithin(*fd, req, deadline, kel::history_page::Expect::page, buf);
    if (reply) text = std::string(reply->body);
  }
  ::close(*fd);
  return text;
}

// Writes `bytes` to the shell's side after everything the host wrote to the
// shell before now has been read and written back, so that they come after
// its echo in the shell's output.
KEL_FUZZ_UNCOUNTED bool writeShellAfterEcho(LiveHost& h, std::string_view bytes) {
  Shell& s = h.shell;
  if (!pumpShell(s)) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kStepSeconds);
  while (!s.echo.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      std::fprintf(stderr, "reset: the host did not take the shell's output\n");
      return false;
    }
    pollfd p[2] = {{s.fd, shellEvents(s), 0}, {h.watcher.fd, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left)) <= 0) continue;
    if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) && !readWatcher(h.watcher)) return false;
    if (p[0].revents != 0 && !pumpShell(s)) return false;
  }
  s.echo.assign(bytes);
  return pumpShell(s);
}

// Puts the terminal back to 80x24 and resets it: CAN and ST end any control
// string an input left open, RIS resets, ED 3 drops the scrollback. The
// bytes come to the host as the shell's output, so the reset is done when
// the host's screen shows the marker written after it. The marker carries a
// number drawn at start-up, which no input can echo ahead of its time, and
// is always as long, so that every input meets the cursor in one place.
//
// The host sets the pseudo-terminal's size with its terminal's, so a window
// still at 80x24 (and its pixels) needs no resize, and its reset is written
// on the shell's side, after the echo of everything the input wrote to the
// shell: it takes no connection and no turn of the host's loop to get there.
// Any other window is resized over a connection, and the reset follows the
// size on it as input for the shell, so that the host applies the two in
// order.
//
// A window made taller at a width near 80, or of a million cells or more at
// another width, is reset at its width, its rows cut to 24 in place first,
// and narrowed once the reset left it blank, on the same connection:
// changing the width first would rewrite every row the input wrote, tens of
// milliseconds for a few screens of text in the widest grid, where a blank
// row is narrowed in one step. Any other window is put back to 80x24 before
// its reset: there the rewrite costs less than the reset's fresh screen at
// that width and its narrowing.
KEL_FUZZ_UNCOUNTED bool resetTerminal(LiveHost& h) {
  static const std::uint64_t nonce = [] {
    std::random_device rd;
    return std::uint64_t{rd()} << 32 | rd();
  }();
  static std::uint64_t n = 0;
  char marker[64];
  std::snprintf(marker, sizeof marker, "kel-fuzz-reset-%016llx-%012llu", static_cast<unsigned long long>(nonce),
                static_cast<unsigned long long>(++n));
  const ipc::Resize home{24, 80, 640, 384};
  winsize ws{};
  const bool sized = ::ioctl(h.ctx.pty_fd, TIOCGWINSZ, &ws) == 0;
  const bool at_home = sized && ws.ws_row == home.rows && ws.ws_col == home.cols && ws.ws_xpixel == home.xpixel &&
                       ws.ws_ypixel == home.ypixel;
  const std::string reset = std::string("\x18\x1b\\\x18\x1b" "c\x1b[3J") + marker;
  if (at_home && h.watched) return writeShellAfterEcho(h, reset) && awaitMarker(h.watcher, h.shell, marker);
  const std::size_t cells = std::size_t{ws.ws_col} * ws.ws_row;
  const bool width_after = sized && ws.ws_col != home.cols &&
                           ((ws.ws_row > home.rows && ws.ws_col <= 4 * home.cols) || cells >= kWideCells);
  std::string out;
  if (width_after ? ws.ws_row > home.rows : !at_home) {
    const auto size = ipc::encodeResize(width_after ? ipc::Resize{home.rows, ws.ws_col, 0, 0} : home);
    appendFrame(out, ipc::Tag::Resize, std::string_view(size.data(), size.size()));
  }
  appendFrame(out, ipc::Tag::Input, reset);
  if (!width_after) return converseOnce(h, out, "reset") && awaitMarker(h.watcher, h.shell, marker);
  auto fd = ipc::connectWithin(h.socket_path, ipc::Deadline::after(5 * kSecond));
  if (!fd) {
    std::fprintf(stderr, "reset: no connection\n");
    return false;
  }
  std::string back;
  const auto size = ipc::encodeResize(home);
  appendFrame(back, ipc::Tag::Resize, std::string_view(size.data(), size.size()));
  const bool done = ipc::writeWithin(*fd, out, ipc::Deadline::after(kStepSeconds * kSecond)).has_value() &&
                    awaitMarker(h.watcher, h.shell, marker, *fd) && converse(*fd, back, h.watcher, h.shell);
  ::close(*fd);
  if (!done) std::fprintf(stderr, "reset: the host did not take the reset and the width\n");
  return done;
}

// ---- a native app client ---------------------------------------------------

// The first frame's tag that makes an input a native client's.
constexpr std::uint8_t kNativeClient = 240;

// The harness's end of a native client's connection: the host's frames,
// taken one by one.
struct NativePeer {
  int fd = -1;
  ipc::SocketBuffer in{ipc::BufferKind::peer};
  std::uint8_t tag = 0;
  std::string payload;  // the last frame taken
};

// Takes the host's next frame on `p` into its tag and payload, reading the
// watcher and pumping the shell while it waits. False when the host closed
// the connection or sent nothing within the deadline.
KEL_FUZZ_UNCOUNTED bool nextFrame(LiveHost& h, NativePeer& p) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kStepSeconds);
  for (;;) {
    if (auto f = p.in.next()) {
      p.tag = f->tag;
      p.payload.assign(f->payload);
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      std::fprintf(stderr, "native client: the host sent nothing in time\n");
      return false;
    }
    pollfd q[3] = {{p.fd, POLLIN, 0}, {h.watcher.fd, POLLIN, 0}, {h.shell.fd, shellEvents(h.shell), 0}};
    if (::poll(q, 3, static_cast<int>(left)) <= 0) continue;
    if ((q[1].revents & (POLLIN | POLLHUP | POLLERR)) && !readWatcher(h.watcher)) return false;
    if (q[2].revents != 0 && !pumpShell(h.shell)) return false;
    if (q[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      auto n = p.in.read(p.fd);
      if (!n || *n == 0) return false;
    }
  }
}

// Waits for the host's native packet of `kind`, decoded from its relay frame
// (views into p.payload); the frames before it are dropped.
KEL_FUZZ_UNCOUNTED std::optional<np::Packet> awaitPacket(LiveHost& h, NativePeer& p, nc::Kind kind) {
  static std::array<np::Operation, np::kMaxOperations> ops;
  while (nextFrame(h, p)) {
    if (p.tag != static_cast<std::uint8_t>(ipc::Tag::relay)) continue;
    const np::Bytes whole(reinterpret_cast<const std::uint8_t*>(p.payload.data()), p.payload.size());
    auto record = nc::decodeRecord(whole, nc::Direction::to_client);
    if (!record || record->kind != kind) continue;
    auto packet = np::decodePayload(*record, ops);
    if (packet) return *packet;
  }
  return std::nullopt;
}

KEL_FUZZ_UNCOUNTED bool sendFrame(int fd, ipc::Tag tag, np::Bytes payload) {
  std::string out;
  appendFrame(out, tag, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  return ipc::writeWithin(fd, out, ipc::Deadline::after(kStepSeconds * kSecond)).has_value();
}

// One native packet in an engine frame, as the attach relay sends it.
KEL_FUZZ_UNCOUNTED bool sendPacket(int fd, const np::Packet& packet) {
  static std::array<std::uint8_t, np::kPacketSize> buf;
  auto whole = np::encodePacket(buf, packet);
  if (!whole) {
    std::fprintf(stderr, "native client: a packet the encoder refuses\n");
    return false;
  }
  return sendFrame(fd, ipc::Tag::engine, *whole);
}

// Plays the native client up to its answer; false where the host did not
// lead it there (the connection is then ended as any other).
KEL_FUZZ_UNCOUNTED bool nativeConversation(LiveHost& h, NativePeer& p, std::string_view input) {
  const std::uint8_t flags = input.empty() ? 0 : static_cast<std::uint8_t>(input[0]);
  const std::uint8_t config = input.size() > 1 ? static_cast<std::uint8_t>(input[1]) : 0;
  input.remove_prefix(std::min<std::size_t>(input.size(), 2));
  const bool scheme_report = (flags & 1) != 0;
  const np::Scheme scheme = (flags & 2) ? np::Scheme::light : np::Scheme::dark;
  const np::ConfigRevision answer_config = (flags & 4) ? config + 1u : config;

  const auto request = kel::native_ipc::encodeChallengeRequest();
  if (!sendFrame(p.fd, ipc::Tag::challenge_request, request)) return false;
  std::optional<np::Challenge> challenge;
  while (!challenge && nextFrame(h, p)) {
    if (p.tag != static_cast<std::uint8_t>(ipc::Tag::challenge)) continue;
    auto c = kel::native_ipc::decodeChallenge(
        np::Bytes(reinterpret_cast<const std::uint8_t*>(p.payload.data()), p.payload.size()));
    if (!c) return false;
    challenge = *c;
  }
  if (!challenge) return false;
  const auto offer = kel::native_ipc::encodeOffer(
      np::Offer{*challenge, kel::native_ipc::kFeatureNative | kel::native_ipc::kFeatureActive});
  if (!sendFrame(p.fd, ipc::Tag::offer, offer)) return false;
  bool accepted = false;
  while (!accepted && nextFrame(h, p)) accepted = p.tag == static_cast<std::uint8_t>(ipc::Tag::accept);
  if (!accepted) return false;

  // The view: the terminal's own size, so Init resizes nothing.
  const auto init = ipc::encodeResize(ipc::Resize{24, 80, 640, 384});
  if (!sendFrame(p.fd, ipc::Tag::Init,
                 np::Bytes(reinterpret_cast<const std::uint8_t*>(init.data()), init.size())) ||
      !sendPacket(p.fd, {nc::Kind::client_state, np::ClientState{1, config, true, true, scheme}})) {
    return false;
  }
  auto fence_packet = awaitPacket(h, p, nc::Kind::init_applied_fence);
  if (!fence_packet) return false;
  const auto fence = std::get<np::Fence>(fence_packet->body);
  if (!sendPacket(p.fd, {nc::Kind::applied, np::Applied{fence.replay, 1, config, fence.epoch}})) return false;
  // Its joining starts an epoch, which the view applies as well.
  auto epoch = awaitPacket(h, p, nc::Kind::epoch_fence);
  if (!epoch) return false;
  const auto started = std::get<np::EpochFence>(epoch->body).epoch;
  if (!sendPacket(p.fd, {nc::Kind::applied, np::Applied{fence.replay, 1, config, started}})) return false;

  // The shell asks; the view answers with what the host's packet names.
  if (!writeShellAfterEcho(h, scheme_report ? "\x1b[?2031h" : "\x1b]11;?\x07")) return false;
  const auto bytes = [&](std::size_t most) {
    return np::Bytes(reinterpret_cast<const std::uint8_t*>(input.data()), std::min(input.size(), most));
  };
  if (scheme_report) {
    auto refresh = awaitPacket(h, p, nc::Kind::refresh_scheme);
    if (!refresh) return false;
    const auto r = std::get<np::Refresh>(refresh->body);
    return sendPacket(p.fd, {nc::Kind::generated_color,
                             np::GeneratedColor{np::SchemeReport{r.epoch, r.selection, answer_config, scheme,
                                                                 bytes(np::kSchemeReportMax)}}});
  }
  auto query = awaitPacket(h, p, nc::Kind::capture_color);
  if (!query) return false;
  const auto d = std::get<np::Descriptor>(query->body);
  return sendPacket(p.fd, {nc::Kind::generated_color,
                           np::GeneratedColor{np::Capture{d.key, d.selection, answer_config,
                                                          bytes(np::kCaptureBytes)}}});
}

// A native client's connection, played to its answer, then ended as every
// input's is: it stops writing and the host must close it within the
// deadline.
KEL_FUZZ_UNCOUNTED bool nativeClient(LiveHost& h, std::string_view input) {
  auto fd = ipc::connectWithin(h.socket_path, ipc::Deadline::after(5 * kSecond));
  if (!fd) return false;
  NativePeer p;
  p.fd = *fd;
  (void)nativeConversation(h, p, input);
  const bool closed = converse(*fd, {}, h.watcher, h.shell);
  ::close(*fd);
  return closed;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto quiet = kel::log_sink::Silence::enter();
  LiveHost& h = host();
  if (size >= 3 && data[0] == kNativeClient) {
    const std::size_t len =
        std::min(static_cast<std::size_t>(data[1]) | (static_cast<std::size_t>(data[2]) << 8), size - 3);
    require(nativeClient(h, std::string_view(reinterpret_cast<const char*>(data + 3), len)),
            "the host closes a native client's connection once it stopped writing");
  } else {
    const std::string bytes = frames(data, size);
    auto fd = ipc::connectWithin(h.socket_path, ipc::Deadline::after(5 * kSecond));
    require(fd.has_value(), "the host accepts a connection");
    const bool closed = converse(*fd, bytes, h.watcher, h.shell);
    ::close(*fd);
    require(closed, "the host closes a connection its client stopped writing to");
  }
  require(!h.ended.load(), "the host loop still runs");
  winsize ws{};
  const bool wide = ::ioctl(h.ctx.pty_fd, TIOCGWINSZ, &ws) == 0 && std::size_t{ws.ws_col} * ws.ws_row >= kWideCells;
  require(resetTerminal(h), "the host serves a reset after the input");
  return wide ? -1 : 0;  // -1: run, but not kept in the corpus
}
