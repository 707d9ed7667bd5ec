#include "app/native_launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace kel::native_launch {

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
