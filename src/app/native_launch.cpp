#include "app/native_launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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
    if (::tcgetattr(s.fd, &t) != 0) {
      // Not a terminal: nothing to switch. Any other failure leaves the
      // stream in a state the relay cannot rely on.
      if (errno != ENOTTY && errno != EINVAL) return fail(Error::TerminalUnavailable);
    } else {
      s.settings = t;
      s.guard = std::make_shared<terminal_mode::Guard>(terminal_mode::Guard::save(s.fd, s.fd, {}));
      termios raw = t;
      ::cfmakeraw(&raw);
      if (::tcsetattr(s.fd, TCSANOW, &raw) != 0) return fail(Error::TerminalUnavailable);
    }
    slots_[i] = s;
  }
  return {};
}

Result<void> Terminal::restore() {
  bool ok = true;
  for (auto& slot : slots_) {
    if (!slot) continue;
    bool done = !(slot->settings && ::tcsetattr(slot->fd, TCSANOW, &*slot->settings) != 0);
    done = ::fcntl(slot->fd, F_SETFL, slot->flags) == 0 && done;
    // A slot that could not be put back stays for another try.
    if (done && slot->guard) slot->guard->dismiss();
    if (done) slot.reset();
    ok = ok && done;
  }
  if (ok) return {};
  std::string line = "native terminal restore: ";
  line += errorName(Error::TerminalRestoreFailed);
  line += "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return fail(Error::TerminalRestoreFailed);
}

}  // namespace kel::native_launch
