// Riding commands: the last-moment checks and control words of a command
// that rides a ControlMaster (ssh_command.h), and the remote command
// encoding (ssh.h).
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/assert.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/text_sanitize.h"
#include "rpc/shell_escape.h"
#include "ssh/ssh.h"
#include "ssh/ssh_command.h"
#include "ssh/ssh_owner_client.h"

namespace kel::ssh {

// Writes each byte as a backslash and three octal digits, then one newline. "A" is 65, giving 1, 0
// and 1, so "\101"; a newline inside the command becomes "\012", so the only real newline is the
// final one. An empty command yields just that newline.
Result<EncodedRemoteCommand> EncodedRemoteCommand::init(std::string_view command) {
  if (command.size() > kMax) return fail(Error::RemoteCommandTooLong);
  // A NUL cannot be part of a command passed to a shell as a string, so it is refused before
  // encoding.
  if (command.find('\0') != std::string_view::npos) return fail(Error::InvalidRemoteCommand);
  EncodedRemoteCommand e;
  // Four characters per byte plus the newline, filled exactly by the unchecked pointer writes
  // below: "ls" takes 9.
  e.bytes.resize(command.size() * 4 + 1);
  char* out = e.bytes.data();
  // The unsigned type matters: with a signed char, bytes above 127 would shift as negative numbers
  // and give wrong digits. 0xC3 has to come out as "\303".
  for (unsigned char c : command) {
    *out++ = '\\';
    *out++ = static_cast<char>('0' + (c >> 6));
    *out++ = static_cast<char>('0' + ((c >> 3) & 7));
    *out++ = static_cast<char>('0' + (c & 7));
  }
  *out = '\n';
  return e;
}

}  // namespace kel::ssh

namespace kel::ssh_command {
namespace {

constexpr auto log = kel::log::scoped("ssh_pool");

// Lists what is allowed rather than what is special, so an unforeseen character leads to quoting.
// An empty word is not ordinary either, since it would vanish from the pasted command without
// quotes.
bool ordinaryHintWord(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string exitHint(std::string_view socket_path, std::string_view destination) {
  // Ordinary paths and aliases stay as they are; a destination may carry
  // ";", "$" or a backtick, and then both words are quoted for the shell the
  // user pastes the command into.
  const bool plain = ordinaryHintWord(socket_path) && ordinaryHintWord(destination);
  std::string s(socket_path), d(destination);
  if (!plain) {
    // One buffer serves both words in turn, so the first result has to be copied into s before the
    // second call overwrites it.
    std::vector<char> buf(socket_path.size() * 5 + destination.size() * 5 + 8);
    if (auto q = shell_escape::shellEscape(socket_path, buf)) s = std::string(*q);
    if (auto q = shell_escape::shellEscape(destination, buf)) d = std::string(*q);
  }
  // A control byte in either word would reach the log or the terminal that
  // shows the hint: it is written escaped, as every quoted word is.
  return fmt::format("\"if no other program uses it, run `ssh -S {} -O exit {}` and remove the socket\"",
                     text_sanitize::escapeControlsForLog(s), text_sanitize::escapeControlsForLog(d));
}

// Has text for just two refusals, an absent master and an unverified socket; other errors, or a
// channel without a descriptor, write nothing.
void RefusalChannel::report(Error refusal, const ssh::ControlSocket& socket, std::string_view destination) const {
  if (!fd) return;
  std::string text;
  if (refusal == Error::ControlMasterAbsent) {
    text = "no master sock=" + socket.path;
  } else if (refusal == Error::ControlSocketUnverified) {
    // A receipt's name holding something else is named with its remedy,
    // not the master's.
    if (auto refused = ssh::control_receipt::refusedReceipt(socket.path)) {
      text = refused->sentence();
    } else {
      text = fmt::format("master destination unverified sock={} hint={}", socket.path, exitHint(socket.path, destination));
    }
  } else {
    return;
  }
  // A longer text is dropped whole rather than cut. The write is tried once and its result
  // ignored, so trouble on this channel does not replace the refusal itself.
  if (text.size() > 4096) return;
  ssize_t ignored = ::write(*fd, text.data(), text.size());
  (void)ignored;
}

// Confirms that the ssh executable is still the file the socket's creator was bound to and, for a
// nonzero epoch, that the owner service vouches for the binding. Any failure stops prepare before
// the command's arguments are built.
Result<void> verifyCreator(const ssh::ControlSocket& socket, std::optional<std::int64_t> deadline) {
  if (!socket.creator) return fail(Error::OwnerUnsupported);
  const auto& binding = *socket.creator;
  auto now_image = KEL_TRY(ssh_executable::Image::capture(binding.image.path));
  if (!now_image.sameFile(binding.image)) return fail(Error::SshExecutableChanged);
  // Epoch 0 needs no service: the match of the executable is the whole check.
  if (binding.token.epoch == 0) return {};
  auto home = KEL_TRY(socket.invokingHome());
  if (ssh_owner_client::stoppingServiceIssued(home, binding.token.epoch)) return {};
  auto now = io_ctx::MonotonicMs::now();
  // One attempt waits at most 1000 ms, or less if the caller's deadline is nearer: 300 ms left
  // gives 300, 5000 ms left gives 1000. A deadline already reached is refused before connecting.
  auto until = now.plus(1000);
  if (deadline) until = io_ctx::MonotonicMs::min(until, io_ctx::MonotonicMs(*deadline));
  if (now.reached(until)) return fail(Error::PreparedLaunchAdmissionRefused);
  // The request states the caller's whole deadline (or this attempt's) in
  // wall-clock form.
  const auto stated = deadline ? io_ctx::MonotonicMs(*deadline) : until;
  // Monotonic readings cannot be compared with wall time, so the remaining span is added to the
  // current wall clock. With 5000 ms left on the caller's deadline the request states wall time
  // plus 5000, although this attempt still gives up after 1000.
  const std::int64_t stated_wall = io_ctx::systemClock().wallMs() + now.msUntil(stated);
  auto client = KEL_TRY(ssh_owner_client::Client::connectWithSelection(home, until.value()));
  return client.verifyCreator(binding, until.value(), stated_wall);
}

// Chooses how the command connects from the socket's state at this moment, then inserts the
// control words at control_at, which must not exceed the number of words. With words ssh, -T, host
// and control_at 1, they land between ssh and -T.
Result<std::vector<std::string>> renderStart(std::span<const std::string> words, std::size_t control_at,
                                             std::string_view destination, const ssh::ControlSocket& socket,
                                             Role role) {
  using K = ssh::ControlSocket::Start::Kind;
  auto start = socket.checkForStart();
  ControlConnection c;
  switch (start.kind) {
    case K::verified:
      c = {ControlConnection::Kind::verified, start.path, role == Role::mux_only};
      break;
    case K::absent:
    case K::establishing:
      // A session can open a connection of its own when no master is ready. Other roles are
      // refused, since falling back would give them a connection they did not ask for.
      if (role != Role::session) return fail(Error::ControlMasterAbsent);
      c = {ControlConnection::Kind::independent, {}, false};
      break;
    // Handled like an absent master apart from the warning and the error: a session connects
    // independently and never rides the socket in doubt.
    case K::unverified:
      log.warn("master destination unverified host={} sock={}; leaving existing master untouched hint={}",
               text_sanitize::escapeControlsForLog(destination), text_sanitize::escapeControlsForLog(socket.path),
               exitHint(socket.path, destination));
      if (role != Role::session) return fail(Error::ControlSocketUnverified);
      c = {ControlConnection::Kind::independent, {}, false};
      break;
  }
  std::vector<std::string> out(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(control_at));
  c.append(out);
  out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(control_at), words.end());
  return out;
}

namespace {

Result<std::vector<std::string>> prepare(const RidingCommand& rc) {
  KEL_ASSERT(rc.riding.socket != nullptr);
  const std::string& destination = rc.words[rc.host_index];
  // The creator check may wait on the owner service, so it runs first. The socket check inside
  // renderStart then stays as close as possible to the start of the command.
  KEL_TRY_VOID(verifyCreator(*rc.riding.socket, rc.deadline));
  return renderStart(rc.words, rc.control_at, destination, *rc.riding.socket, rc.riding.role);
}

}  // namespace

Result<ssh::RunResult> RidingCommand::start(const BoundedStart& starter) const {
  // Each start overload begins with prepare, so a refusal returns before any process exists.
  auto argv = KEL_TRY(prepare(*this));
  return ssh::runBoundedInScope(argv, caller_env, starter.timeout_ms, starter.max_output_bytes, starter.scope);
}

Result<ssh::RunResult> RidingCommand::start(const ObservedStart& starter) const {
  auto argv = KEL_TRY(prepare(*this));
  process_compat::Child child(std::move(argv));
  auto env = caller_env.prepareChild();
  env.apply(child);
  child.stdin_behavior = child.stdout_behavior = child.stderr_behavior = process_compat::StdIo::Pipe;
  KEL_TRY_VOID(child.spawn());
  return ssh::runSpawnedChildWithInput(child, ssh::ChildBound::afterSetupMs(starter.timeout_ms),
                                       starter.max_output_bytes, starter.command);
}

Result<ssh::RunResult> RidingCommand::start(const FedStart& starter) const {
  auto argv = KEL_TRY(prepare(*this));
  process_compat::Child child(std::move(argv));
  auto env = caller_env.prepareChild();
  env.apply(child);
  child.stdin_behavior = child.stdout_behavior = child.stderr_behavior = process_compat::StdIo::Pipe;
  // The child gets a process group of its own, supervised as a group, so that it can be ended
  // together with what it starts.
  child.pgid = 0;
  child.supervise_group = true;
  KEL_TRY_VOID(child.spawn());
  // One deadline covers feeding and running: with a timeout of 10000 ms, a feed that takes 4000
  // leaves 6000 for the rest.
  const auto deadline = io_ctx::MonotonicMs::now().plus(starter.timeout_ms);
  // Starts out as a failure, so a child without a stdin pipe is reported as an error instead of
  // passing for fed.
  Result<void> fed = fail(Error::NotOpenForWriting);
  if (child.stdin_fd) {
    // The pipe is made non-blocking while keeping its other flags; on a blocking one, a child that
    // stops reading could hold the feed past its deadline.
    auto flags = posix_compat::getStatusFlags(*child.stdin_fd);
    if (!flags) {
      fed = fail(flags.error());
    } else if (auto s = posix_compat::setStatusFlags(*child.stdin_fd, *flags | O_NONBLOCK); !s) {
      fed = fail(s.error());
    } else {
      fed = starter.feed(*child.stdin_fd, deadline.value());
    }
  }
  // Gives the child its end of input. Without it, a command that reads until the end would wait
  // until the bound expires.
  child.closeStdin();
  // After a failed feed the child is still run to its end, with a bound of 1 ms, so that it is not
  // left behind. The caller then gets the feed's error, not the run's result.
  const auto bound = fed ? ssh::ChildBound::untilMonotonicMs(deadline.value()) : ssh::ChildBound::afterSetupMs(1);
  auto run = ssh::runSpawnedChildWithInput(child, bound, starter.max_output_bytes, std::nullopt);
  if (!fed) return fail(fed.error());
  return run;
}

Result<std::vector<std::string>> RidingCommand::start(const CopyStarter&) const {
  // This form returns only the arguments and starts nothing, so it has no way to hand over a
  // changed environment; the caller's must be the inherited one.
  KEL_ASSERT(caller_env.isInherited());
  return prepare(*this);
}

}  // namespace kel::ssh_command
