#include "app/native_launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "app/attach_refusal.h"
#include "app/native_ipc.h"
#include "app/native_relay.h"
#include "session_host/ipc.h"

namespace kel::native_launch {

namespace {

void printAttachLine(std::string_view line) {
  std::string s = "kel: ";
  s += line;
  s += "\n";
  (void)!::write(STDERR_FILENO, s.data(), s.size());
}

}  // namespace

void attachExact(std::string_view home, std::string_view backing, std::optional<WindowSize> size, bool active) {
  const attach_refusal::Report report{printAttachLine, active ? attach_refusal::Channel::native_active
                                                              : attach_refusal::Channel::native_v1};
  std::string path(home);
  path += "/dod/";
  path += backing;
  auto fd = ipc::connectWithin(path, ipc::Deadline::after(1'000'000'000));
  if (!fd) {
    if (fd.error() == Error::SessionAbsent) report.noDeathProof(backing);
    if (fd.error() == Error::ConnectionRefused) report.noLongerAccepts(backing, attach_refusal::GoneProof::connect_refused);
    printAttachLine(errorName(fd.error()));
    _exit(1);
  }
  Terminal terminal;
  if (!terminal.begin(STDIN_FILENO, STDOUT_FILENO)) _exit(1);
  const int input = ::dup(STDIN_FILENO);
  const int output = ::dup(STDOUT_FILENO);
  const ipc::Resize window =
      size ? ipc::Resize{size->rows, size->cols, size->xpixel, size->ypixel} : ipc::getTerminalSize(STDIN_FILENO);
  auto relay = native_relay::Relay::create({*fd, input, output, -1}, {}, window,
                                           active ? native_relay::Mode::active : native_relay::Mode::inactive,
                                           native_ipc::systemNow());
  if (!relay) {
    (void)terminal.restore();
    printAttachLine(errorName(relay.error()));
    _exit(1);
  }
  const native_relay::End end = (*relay)->run();
  const auto goodbye = (*relay)->goodbye();
  relay->reset();
  (void)terminal.restore();
  switch (end.kind) {
    case native_relay::End::Kind::goodbye:
      if (goodbye && goodbye->cause == ipc::GoodbyeCause::shutdown) report.shellEndedByDaemonShutdown(backing);
      if (goodbye && goodbye->status && goodbye->status->kind == ipc::ShellStatus::Kind::signaled) {
        report.shellKilled(backing, goodbye->status->value);
      }
      if (goodbye && goodbye->status && goodbye->status->value != 0) report.shellExited(backing, goodbye->status->value);
      _exit(0);
    case native_relay::End::Kind::server_closed:
      report.closedWithoutReason(backing);
    case native_relay::End::Kind::engine_closed:
    case native_relay::End::Kind::unsupported:
      _exit(0);
    case native_relay::End::Kind::cancelled:
      _exit(130);
    case native_relay::End::Kind::failed:
      printAttachLine(errorName(end.error));
      _exit(1);
  }
  _exit(1);
}

Result<void> Terminal::begin(int input, int output) {
  const int fds[2] = {input, output};
  for (int i = 0; i < 2; ++i) {
    if (slots_[i]) continue;
    Slot s;
    s.fd = fds[i];
    s.flags = ::fcntl(s.fd, F_GETFL);
    if (s.flags < 0) return fail(Error::DescriptorFlagsFailed);
    termios t{};
    if (::isatty(s.fd) && ::tcgetattr(s.fd, &t) == 0) {
      s.settings = t;
      termios raw = t;
      ::cfmakeraw(&raw);
      if (::tcsetattr(s.fd, TCSANOW, &raw) != 0) return fail(Error::InputOutput);
    }
    slots_[i] = s;
  }
  return {};
}

Result<void> Terminal::restore() {
  bool ok = true;
  for (auto& slot : slots_) {
    if (!slot) continue;
    if (slot->settings && ::tcsetattr(slot->fd, TCSANOW, &*slot->settings) != 0) ok = false;
    if (::fcntl(slot->fd, F_SETFL, slot->flags) != 0) ok = false;
    slot.reset();
  }
  if (ok) return {};
  std::string line = "native terminal restore: ";
  line += errorName(Error::TerminalRestoreFailed);
  line += "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return fail(Error::TerminalRestoreFailed);
}

}  // namespace kel::native_launch
