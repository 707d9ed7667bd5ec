// The native attach: the relay between a live session host and the desktop
// app on the standard streams, its termination pipe and its endings.
#include "cli/attach_verb.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "app/native_ipc.h"
#include "app/native_launch.h"
#include "app/native_relay.h"
#include "base/assert.h"
#include "base/errno_error.h"
#include "base/posix_compat.h"
#include "session_host/cfg.h"

namespace kel::attach_verb {

std::atomic<int> native_stop_write_fd{-1};
std::atomic<bool> native_sigterm_received{false};

namespace {

void terminationHandler(int) {
  const int saved = errno;
  native_sigterm_received.store(true);
  const int fd = native_stop_write_fd.load();
  if (fd >= 0) {
    [[maybe_unused]] auto w = ::write(fd, "", 1);
  }
  errno = saved;
}

sigset_t blockTermination(sigset_t& prior) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &set, &prior);
  return set;
}


// The descriptor errors the attach names; anything else is Unexpected.
Error descriptorError(int code, std::initializer_list<Error> named) {
  const Error e = errno_error::fromErrno(errno_error::Family::open, code);
  for (Error n : named) {
    if (n == e) return e;
  }
  return Error::Unexpected;
}

Result<int> duplicate(int fd) {
  const int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d >= 0) return d;
  return fail(descriptorError(errno, {Error::BadFileDescriptor, Error::ProcessFdQuotaExceeded}));
}

}  // namespace

struct sigaction installTerminationHandler(int sig) {
  struct sigaction sa {};
  sa.sa_handler = terminationHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  struct sigaction prior {};
  ::sigaction(sig, &sa, &prior);
  return prior;
}

Result<NativeAttachTermination> NativeAttachTermination::install() {
  NativeAttachTermination t;
  if (::pipe2(t.pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail(descriptorError(errno, {Error::ProcessFdQuotaExceeded, Error::SystemFdQuotaExceeded}));
  }
  sigset_t prior;
  blockTermination(prior);
  const int was = native_stop_write_fd.exchange(t.pipe_[1]);
  KEL_ASSERT(was == -1);
  native_sigterm_received.store(false);
  t.prior_term_ = installTerminationHandler(SIGTERM);
  t.prior_hup_ = installTerminationHandler(SIGHUP);
  t.installed_ = true;
  ::sigprocmask(SIG_SETMASK, &prior, nullptr);
  return t;
}

NativeAttachTermination::NativeAttachTermination(NativeAttachTermination&& o) noexcept
    : prior_term_(o.prior_term_), prior_hup_(o.prior_hup_), installed_(o.installed_) {
  pipe_[0] = o.pipe_[0];
  pipe_[1] = o.pipe_[1];
  o.pipe_[0] = o.pipe_[1] = -1;
  o.installed_ = false;
}

NativeAttachTermination::~NativeAttachTermination() { end(); }

void NativeAttachTermination::end() {
  if (installed_) {
    sigset_t prior;
    blockTermination(prior);
    ::sigaction(SIGTERM, &prior_term_, nullptr);
    ::sigaction(SIGHUP, &prior_hup_, nullptr);
    native_stop_write_fd.store(-1);
    native_sigterm_received.store(false);
    installed_ = false;
    for (int& fd : pipe_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    ::sigprocmask(SIG_SETMASK, &prior, nullptr);
    return;
  }
  for (int& fd : pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

Result<host_record::ClientResult> attachNative(const host_record::Record& daemon, const std::optional<NativeAttachCaps>& caps,
                                        std::optional<ipc::Resize> native_size,
                                        const std::optional<presentation_id::ViewId>& view, bool active,
                                        const attach_refusal::Report& report) {
  auto termination = KEL_TRY(NativeAttachTermination::install());
  native_launch::Terminal terminal;
  if (auto t = terminal.begin(STDIN_FILENO, STDOUT_FILENO); !t) {
    (void)terminal.restore();
    return fail(t.error() == Error::DescriptorFlagsFailed ? t.error() : Error::TerminalUnavailable);
  }
  // Every early return puts the terminal back first; the termination
  // handling ends with its owner.
  auto backOut = [&](Error e) -> Result<host_record::ClientResult> {
    (void)terminal.restore();  // a failure is logged by the restore
    return fail(e);
  };

  const ipc::Resize size = native_size ? *native_size : ipc::getTerminalSize(STDIN_FILENO);
  native_relay::Declarations declarations;
  declarations.caps = caps;
  if (view) declarations.view = *view;
  // One relay on one connection; the relay owns the descriptors it is given.
  using Served = std::pair<std::unique_ptr<native_relay::Relay>, native_relay::End>;
  auto serve = [&]() -> Result<Served> {
    auto sock = ipc::connectWithin(daemon.socket_path, ipc::Deadline::after(1'000'000'000ull));
    if (!sock) {
      Error e = sock.error();
      if (e == Error::ConnectionRefused && report.typesRefusedConnect()) e = Error::SessionRefused;
      return fail(e);
    }
    auto input = duplicate(STDIN_FILENO);
    if (!input) {
      ::close(*sock);
      return fail(input.error());
    }
    auto output = duplicate(STDOUT_FILENO);
    if (!output) {
      ::close(*sock);
      ::close(*input);
      return fail(output.error());
    }
    auto relay = native_relay::Relay::create({*sock, *input, *output, termination.readFd()}, declarations, size,
                                             active ? native_relay::Mode::active : native_relay::Mode::inactive,
                                             native_ipc::systemNow());
    if (!relay) return fail(relay.error());
    const native_relay::End end = (*relay)->run();
    return Served{std::move(*relay), end};
  };
  auto served = serve();
  if (!served) return backOut(served.error());
  // A host that closed the connection during the handshake has told the app
  // nothing: the attach never began, which is not an attach that ended.
  if (served->second.kind == native_relay::End::Kind::server_closed && served->second.in_handshake) {
    served->first.reset();
    return backOut(Error::ServerClosed);
  }
  auto& relay = served->first;
  const native_relay::End end = served->second;
  host_record::ClientResult result;
  std::optional<Error> error;
  switch (end.kind) {
    case native_relay::End::Kind::cancelled:
      result.kind = host_record::ClientResult::Kind::local_detach;
      break;
    case native_relay::End::Kind::engine_closed:
      result.kind = host_record::ClientResult::Kind::stdin_eof;
      break;
    case native_relay::End::Kind::goodbye:
    case native_relay::End::Kind::server_closed:
      result.kind = host_record::ClientResult::Kind::server_closed;
      result.goodbye = relay->goodbye();
      break;
    case native_relay::End::Kind::unsupported:
      relay.reset();
      if (terminal.restore()) _exit(66);
      error = Error::TerminalRestoreFailed;
      break;
    case native_relay::End::Kind::failed:
      error = end.error;
      break;
  }
  relay.reset();
  if (auto r = terminal.restore(); !r) {
    // Once more; a second failure is logged by the restore itself.
    (void)terminal.restore();
    return fail(Error::TerminalRestoreFailed);
  }
  if (error) return fail(*error);
  return result;
}

void exitForNativeEnd(const Result<host_record::ClientResult>& r, std::int64_t ended_ms, std::string_view name,
                      const host_record::Record& host, const attach_refusal::Report& report) {
  if (!r) {
    switch (r.error()) {
      case Error::SessionAbsent: report.noDeathProof(name);
      case Error::ConnectionRefused:
      case Error::SessionRefused: report.noLongerAccepts(name, attach_refusal::GoneProof::connect_refused);
      case Error::ServerClosed:
        printAttachLine(closedProbeSentence("attach", name));
        _exit(1);
      default:
        printAttachLine(errorName(r.error()));
        _exit(1);
    }
  }
  exitForAttachEnd(*r, ended_ms, name, host, report);
}

void nativeAttach(const host_record::Record& daemon, const std::optional<AttachCaps>& caps,
                  std::optional<ipc::Resize> native_size, std::optional<std::string_view> view, bool native_active,
                  const attach_refusal::Report& report) {
  std::optional<NativeAttachCaps> raw;
  if (caps) {
    const std::string encoded = encodeAttachCaps(*caps);
    NativeAttachCaps bytes{};
    std::memcpy(bytes.data(), encoded.data(), std::min(encoded.size(), bytes.size()));
    raw = bytes;
  }
  std::optional<presentation_id::ViewId> view_id;
  if (view) {
    auto parsed = presentation_id::ViewId::parse(*view);
    if (!parsed) {
      printAttachLine(errorName(parsed.error()));
      _exit(1);
    }
    view_id = *parsed;
  }
  auto r = attachNative(daemon, raw, native_size, view_id, native_active, report);
  exitForNativeEnd(r, posix_compat::monotonicMs(), daemon.session_name, daemon, report);
}

}  // namespace kel::attach_verb
