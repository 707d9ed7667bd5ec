// The terminal end of an attach: standard
// error into the session log, the connect frames, raw mode, the relay loop
// with its detach key and resize, and the restoring of everything after.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "agent/agent_socket.h"
#include "app/pane_open.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/log_sink.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/test_seams.h"
#include "cli/io_bridge.h"
#include "cli/attach_verb.h"
#include "session_host/interactive_terminal.h"
#include "session_host/ipc.h"
#include "session_host/posix.h"
#include "session_host/signal.h"
#include "session_host/socket.h"
#include "session_host/util.h"

namespace kel::attach_verb {

namespace {

using std::string_view;

constexpr auto kLog = log::scoped("libkel");
constexpr std::size_t kChunk = 4096;
constexpr int kSocketReadsPerTurn = 64;
constexpr std::int64_t kDetachSettleMs = 1000;
constexpr std::int64_t kOutputDrainMs = 5000;

// Standard error pointed at the session log for the length of the attach.
struct AttachLogRedirect {
  struct Saved {
    int stderr_fd = -1;
    log_sink::Level level = log_sink::Level::warn;
  };
  std::optional<Saved> saved;

  static void warnRedirect(string_view what, Error e) {
    kLog.warn("attach log redirect: {}: {}", what, errorName(e));
  }

  void begin(const host_record::Record& d) {
    int dup = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (dup < 0) {
      Error e = errno_error::fromErrno(errno, {{EBADF, Error::BadFileDescriptor}, {EMFILE, Error::ProcessFdQuotaExceeded}},
                                          Error::Unexpected);
      warnRedirect("cannot duplicate stderr", e);
      return;
    }
    std::string path = d.cfg->log_dir + "/" + d.session_name + ".log";
    int fd = -1;
    if (path.size() >= 4096) {
      warnRedirect("cannot open the session log", Error::NameTooLong);
    } else {
      auto opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_APPEND, d.cfg->log_mode);
      if (opened) {
        fd = *opened;
      } else {
        const Error e = opened.error();
        warnRedirect("cannot open the session log",
                     private_file::refusedAsForeign(e) || e == Error::FileNotFound ? e : Error::AccessDenied);
      }
    }
    if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      ::close(dup);
      return;
    }
    log_sink::Level before = log_sink::stderrLevel();
    if (auto r = log_sink::redirectStderr(fd, log_sink::Level::debug); !r) {
      warnRedirect("cannot redirect stderr", r.error());
      ::close(fd);
      ::close(dup);
      return;
    }
    ::close(fd);
    saved = Saved{dup, before};
  }

  void end() {
    if (!saved) return;
    (void)log_sink::redirectStderr(saved->stderr_fd, saved->level);
    ::close(saved->stderr_fd);
    saved.reset();
  }
};

struct OpenObservation {
  std::int64_t started_ns = 0;
  const host_record::Record* daemon = nullptr;

  static void firstOutput(void* context) {
    auto* self = static_cast<OpenObservation*>(context);
    std::int64_t ms = (io_ctx::systemClock().monotonicNs() - self->started_ns) / 1'000'000;
    if (ms < 0) ms = 0;
    if (ms > 4294967295LL) ms = 4294967295LL;
    auto env = io_bridge::env(env_vars::Var::KEL_PANE_OPEN_TIMING);
    auto timing = pane_open::ClientTiming::decode(env.value_or(""));
    pane_open::ClientTiming t = timing.value_or(pane_open::ClientTiming{});
    if (!timing) t.source = pane_open::Source::unknown;
    auto val = [](auto v) { return v ? std::to_string(*v) : std::string("na"); };
    std::string line = "pane.open backing_id=" + self->daemon->session_name +
                       " observer=attach_client source=" + std::string(pane_open::sourceName(t.source)) +
                       " gui_request_ms=" + val(t.gui_request_ms) + " rpc_tunnel_verify_ms=" +
                       val(t.rpc_tunnel_verify_ms) + " rpc_verify_rounds=" + val(t.rpc_verify_rounds) +
                       " mint_ms=" + val(t.mint_ms) + " attach_client_open_ms=" + std::to_string(ms) +
                       " backing_idle_ms=na first_pty_output_ms=na first_pty_output_after_client_open_ms=na";
    if (line.size() > 512) {
      kLog.warn("pane.open format failed err=NoSpaceLeft");
      return;
    }
    kLog.info("{}", line);
  }
};

bool allDigits(string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> decimal(string_view s) {
  if (!allDigits(s) || s.size() > 9) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// CSI <key>[:alt...];<mods>[:<event>][;<text>]u with key 92, Ctrl alone, no release.
bool kittyDetachAt(string_view s) {
  auto key = util::parseKittyCsiU(s);
  return key && key->key_code == 92 && (key->modifiers & 0x3F) == 4 && key->event_type != 3;
}

// CSI 27;<mods>;92~ with Ctrl alone.
bool modifyOtherKeysDetachAt(string_view s) {
  if (!s.starts_with("27;")) return false;
  s.remove_prefix(3);
  std::size_t semi = s.find(';');
  if (semi == string_view::npos) return false;
  auto m = decimal(s.substr(0, semi));
  if (!m) return false;
  return s.substr(semi + 1).starts_with("92~") && (*m & 0x3F) == 5;
}

Result<void> writeWholeBlocking(int fd, string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n == 0 ? Error::BrokenPipe : Error::BrokenPipe);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> queueSize(std::string& out, int stdout_fd, ipc::Tag tag) {
  ipc::Resize size = ipc::getTerminalSize(stdout_fd);
  auto full = ipc::encodeResize(size);
  auto brief = ipc::encodeResizeShort(size);
  KEL_TRY_VOID(ipc::appendMessage(out, tag, string_view(full.data(), full.size())));
  return ipc::appendMessage(out, tag, string_view(brief.data(), brief.size()));
}

void fireObserver(host_record::ClientSession& s) {
  if (!s.fds.output_observer) return;
  auto obs = *s.fds.output_observer;
  s.fds.output_observer.reset();
  if (obs.first_output) obs.first_output(obs.context);
}

// What is left of the output, within 5 s, once the loop ended for good.
Result<void> drainOutput(host_record::ClientSession& s) {
  std::int64_t deadline = posix_compat::monotonicMs() + kOutputDrainMs;
  while (!s.stdout_buf.empty()) {
    std::int64_t left = deadline - posix_compat::monotonicMs();
    if (left <= 0) return fail(Error::OutputDrainTimeout);
    pollfd p{s.fds.stdout_fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(Error::BrokenPipe);
    if (r == 0) continue;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return fail(Error::BrokenPipe);
    auto w = s.stdout_buf.writeOnce(s.fds.stdout_fd);
    if (!w) {
      if (w.error() == Error::WouldBlock) continue;
      return fail(w.error());
    }
    if (*w == 0) return fail(Error::BrokenPipe);
    fireObserver(s);
  }
  return {};
}

Result<host_record::ClientResult> runLoop(host_record::ClientSession& s) {
  KEL_TRY_VOID(queueSize(s.sock_write_buf, s.fds.stdout_fd, ipc::Tag::Init));
  char chunk[kChunk];
  for (;;) {
    pollfd fds[4] = {
        {s.detach_latched_at ? -1 : s.fds.stdin_fd, POLLIN, 0},
        {s.fds.socket_fd, static_cast<short>(POLLIN | (s.sock_write_buf.empty() ? 0 : POLLOUT)), 0},
        {s.fds.wake_fd, POLLIN, 0},
        {s.stdout_buf.empty() ? -1 : s.fds.stdout_fd, POLLOUT, 0},
    };
    int timeout = -1;
    if (s.detach_latched_at) {
      std::int64_t elapsed = (io_ctx::systemClock().monotonicNs() - static_cast<std::int64_t>(*s.detach_latched_at)) / 1'000'000;
      timeout = static_cast<int>(std::clamp<std::int64_t>(kDetachSettleMs - elapsed, 0, kDetachSettleMs));
    }
    int n = ::poll(fds, 4, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::Unexpected);
    }
    if (s.detach_latched_at &&
        (io_ctx::systemClock().monotonicNs() - static_cast<std::int64_t>(*s.detach_latched_at)) / 1'000'000 >= kDetachSettleMs) {
      kLog.info("detach settled without the daemon closing");
      host_record::ClientResult r;
      r.kind = host_record::ClientResult::Kind::local_detach;
      return r;
    }
    if (fds[2].revents & POLLIN) {
      char sink[16];
      while (::read(s.fds.wake_fd, sink, sizeof sink) > 0) {
      }
      KEL_TRY_VOID(queueSize(s.sock_write_buf, s.fds.stdout_fd, ipc::Tag::Resize));
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) {
      auto got = posix::read(s.fds.stdin_fd, std::span<char>(chunk, sizeof chunk));
      if (!got) {
        if (got.error() != Error::WouldBlock) return fail(got.error());
      } else if (*got == 0) {
        kLog.info("eof stdin");
        host_record::ClientResult r;
        r.kind = host_record::ClientResult::Kind::stdin_eof;
        return r;
      } else {
        string_view in(chunk, *got);
        if (s.fds.detach_key_enabled && isDetachKey(in)) {
          kLog.info("detach key detected");
          KEL_TRY_VOID(ipc::appendMessage(s.sock_write_buf, ipc::Tag::Detach, {}));
          s.detach_latched_at = static_cast<std::uint64_t>(io_ctx::systemClock().monotonicNs());
        } else {
          KEL_TRY_VOID(ipc::appendMessage(s.sock_write_buf, ipc::Tag::Input, in));
        }
      }
    }
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL) && !(fds[1].revents & POLLIN)) {
      kLog.info("poll hup|err|nval");
      return s.terminalDrain();
    }
    if (fds[1].revents & POLLIN) {
      for (int i = 0; i < kSocketReadsPerTurn; ++i) {
        auto r = s.read_buf.read(s.fds.socket_fd);
        if (!r) {
          Error e = r.error();
          if (e == Error::WouldBlock) break;
          if (e == Error::BrokenPipe || e == Error::ConnectionResetByPeer) return s.terminalDrain();
          kLog.err("daemon read err={}", errorName(e));
          return fail(e);
        }
        if (*r == 0) {
          kLog.info("server closed connection");
          return s.terminalDrain();
        }
        auto sw = KEL_TRY(s.dispatchFrames(true));
        if (sw) return std::move(*sw);
      }
    }
    if (!s.sock_write_buf.empty()) {
      auto w = posix::write(s.fds.socket_fd, s.sock_write_buf);
      if (!w) {
        if (w.error() != Error::WouldBlock) {
          kLog.info("socket write failed err={}", errorName(w.error()));
          return s.terminalDrain();
        }
      } else {
        s.sock_write_buf.erase(0, *w);
      }
    }
    if (!s.stdout_buf.empty()) {
      std::size_t before = s.stdout_buf.size();
      auto w = s.stdout_buf.writeOnce(s.fds.stdout_fd);
      if (!w) {
        if (w.error() != Error::WouldBlock) return fail(w.error());
      } else if (*w == 0) {
        return fail(Error::BrokenPipe);
      }
      if (s.stdout_buf.size() < before) fireObserver(s);
    }
  }
}

struct FlagSave {
  int fd;
  int flags;
};

#if defined(KEL_TEST_SEAMS)
// A test holds a connected attach here, before its loop, until it writes to
// or closes the named FIFO (at most 30 s), so that the host can end while
// the attach still holds its connection.
void holdConnectedAttach() {
  constexpr int kHoldMs = 30000;
  const auto fifo = env_vars::getTestSeam(env_vars::TestSeam::attach_connected_hold);
  if (!fifo) return;
  const int fd = ::open(std::string(*fifo).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  const std::int64_t deadline = posix_compat::monotonicMs() + kHoldMs;
  for (;;) {
    const std::int64_t left = deadline - posix_compat::monotonicMs();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
}
#else
void holdConnectedAttach() {}
#endif

}  // namespace

bool isDetachKey(string_view chunk) {
  if (!chunk.empty() && static_cast<unsigned char>(chunk[0]) == 0x1C) return true;
  for (std::size_t i = 0; i + 1 < chunk.size(); ++i) {
    if (chunk[i] != '\x1b' || chunk[i + 1] != '[') continue;
    string_view rest = chunk.substr(i + 2);
    if (kittyDetachAt(rest)) return true;
    if (modifyOtherKeysDetachAt(rest)) return true;
  }
  return false;
}

std::string encodeAttachCaps(const AttachCaps& caps) {
  std::uint32_t flags = (caps.history_apc ? 1u : 0u) | (caps.operator_presence ? 2u : 0u);
  std::string out;
  auto le16 = [&](std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
  };
  auto le32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  le16(1);
  le32(flags);
  le32(caps.history_budget_bytes);
  return out;
}

InteractiveAttachResult attachInteractive(const host_record::Record& daemon, const std::optional<AttachCaps>& caps,
                                          std::optional<string_view> view, const std::optional<AttachNotice>& notice,
                                          std::int64_t started_ns) {
  AttachLogRedirect redirect;
  redirect.begin(daemon);

  auto sock = socket::sessionConnect(daemon.socket_path);
  if (!sock) {
    redirect.end();
    if (sock.error() == Error::ConnectionRefused) return {FirstConnectFailure::refused};
    if (sock.error() == Error::FileNotFound) return {FirstConnectFailure::absent};
    return {Error::SessionTransport};
  }
  int fd = *sock;

  // The connect frames, each written whole before the loop starts.
  auto frames = [&]() -> Result<void> {
    std::string out;
    // The upstream agent the user's terminal offers; none when opted out.
    const std::string upstream = agent_socket::attachUpstream().value_or("");
    KEL_TRY_VOID(ipc::appendMessage(out, ipc::Tag::AgentDeclaration, upstream));
    if (caps) KEL_TRY_VOID(ipc::appendMessage(out, ipc::Tag::AttachCaps, encodeAttachCaps(*caps)));
    if (view) {
      std::string bind = "{\"version\":1,\"view_id\":\"" + std::string(*view) + "\"}";
      KEL_TRY_VOID(ipc::appendMessage(out, ipc::Tag::PresentationBind, bind));
    }
    if (notice) KEL_TRY_VOID(ipc::appendMessage(out, ipc::Tag::AttachNotice, notice->bytes));
    return writeWholeBlocking(fd, out);
  }();
  if (!frames) {
    ::close(fd);
    redirect.end();
    return {frames.error()};
  }

  holdConnectedAttach();
  auto term = session::InteractiveTerminal::setUp(STDIN_FILENO, STDOUT_FILENO);
  kLog.info("client loop fd={}", fd);

  Result<host_record::ClientResult> result = fail(Error::Unexpected);
  auto wake = posix::pipe2(O_CLOEXEC | O_NONBLOCK);
  FlagSave saves[2] = {{STDIN_FILENO, ::fcntl(STDIN_FILENO, F_GETFL)}, {STDOUT_FILENO, ::fcntl(STDOUT_FILENO, F_GETFL)}};
  bool prepared = wake.has_value() && saves[0].flags >= 0 && saves[1].flags >= 0 &&
                  ::fcntl(STDIN_FILENO, F_SETFL, saves[0].flags | O_NONBLOCK) == 0 &&
                  ::fcntl(STDOUT_FILENO, F_SETFL, saves[1].flags | O_NONBLOCK) == 0 &&
                  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
  if (prepared) {
    signal::sig_pipe.store(wake->second);
    signal::installWakeHandler(SIGWINCH);
    OpenObservation observation{started_ns, &daemon};
    host_record::ClientIo io;
    io.socket_fd = fd;
    io.wake_fd = wake->first;
    io.detach_key_enabled = !io_bridge::env(env_vars::Var::DOD_NO_DETACH_KEY).has_value();
    io.output_observer = host_record::OutputObserver{&observation, &OpenObservation::firstOutput};
    host_record::ClientSession session(io);
    result = runLoop(session);
    if (result) {
      if (result->kind != host_record::ClientResult::Kind::local_detach) {
        if (auto d = drainOutput(session); !d) result = fail(d.error());
      } else if (!session.stdout_buf.empty()) {
        (void)session.stdout_buf.writeOnce(STDOUT_FILENO);
      }
    }
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGWINCH, &dfl, nullptr);
    signal::sig_pipe.store(-1);
  }
  for (auto& s : saves) {
    if (s.flags >= 0) ::fcntl(s.fd, F_SETFL, s.flags);
  }
  if (wake) {
    ::close(wake->first);
    ::close(wake->second);
  }
  ::close(fd);
  term.deinit();
  redirect.end();
  if (!prepared) return {Error::Unexpected};
  if (!result) return {result.error()};
  return {std::move(*result)};
}

}  // namespace kel::attach_verb
