// The window size query shared by the attach client and host start-up.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "session_host/ipc.h"

namespace kel::ipc {
namespace {
std::optional<Resize> ask(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return std::nullopt;
  return Resize{ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
}
}  // namespace

Resize getTerminalSize(int fd) {
  if (auto r = ask(fd)) return *r;
  for (int other : {1, 0, 2}) {
    if (other == fd) continue;
    if (auto r = ask(other)) return *r;
  }
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty >= 0) {
    auto r = ask(tty);
    ::close(tty);
    if (r) return *r;
  }
  return Resize{24, 120, 0, 0};
}

}  // namespace kel::ipc
