#include "base/terminal_mode.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/assert.h"

namespace kel::terminal_mode {

namespace {

// What one guard leaves for the handler: plain fields written before the
// slot is armed, read by the handler only while it is.
struct Slot {
  std::atomic<bool> armed{false};
  bool taken = false;  // main thread only
  int in = -1;
  int out = -1;
  bool has_modes = false;
  termios modes{};
  int in_flags = -1;
  int out_flags = -1;
  const char* leave = nullptr;
  std::size_t leave_len = 0;
};

// An attach holds one; a few more leave room for a child's road beside it.
constexpr int kSlots = 4;
Slot slots[kSlots];

constexpr int kEndSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT};
constexpr int kSignalCount = sizeof kEndSignals / sizeof kEndSignals[0];
bool caught[kSignalCount] = {};
int holders = 0;  // main thread only

// Writes the leave bytes, waiting a little for an output that is full;
// async-signal-safe.
void writeLeave(const Slot& s) {
  const char* p = s.leave;
  std::size_t left = s.leave_len;
  for (int tries = 0; left > 0 && tries < 20; ++tries) {
    const ssize_t n = ::write(s.out, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd w{s.out, POLLOUT, 0};
      (void)::poll(&w, 1, 50);
      continue;
    }
    return;
  }
}

// Puts one slot's terminal back; async-signal-safe.
void putBack(const Slot& s, bool leave) {
  if (s.has_modes) {
    ::tcsetattr(s.in, TCSANOW, &s.modes);
    ::tcflush(s.in, TCIFLUSH);
  }
  if (leave && s.leave_len > 0) writeLeave(s);
  if (s.in_flags >= 0) ::fcntl(s.in, F_SETFL, s.in_flags);
  if (s.out_flags >= 0) ::fcntl(s.out, F_SETFL, s.out_flags);
}

void onEndSignal(int sig) {
  const int saved = errno;
  for (Slot& s : slots) {
    if (s.armed.exchange(false)) putBack(s, true);
  }
  // The handler was installed to run once: the default action is back, and
  // the signal, blocked while this runs, ends the process when it returns.
  ::raise(sig);
  errno = saved;
}

void catchEndSignals() {
  struct sigaction sa {};
  sa.sa_handler = onEndSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kEndSignals) sigaddset(&sa.sa_mask, sig);
  sa.sa_flags = SA_RESETHAND | SA_RESTART;
  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction now {};
    if (::sigaction(kEndSignals[i], nullptr, &now) != 0) continue;
    // An ignored signal, or one the process handles itself, stays so.
    if ((now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL) continue;
    caught[i] = ::sigaction(kEndSignals[i], &sa, nullptr) == 0;
  }
}

void releaseEndSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) {
    if (caught[i]) ::sigaction(kEndSignals[i], &dfl, nullptr);
    caught[i] = false;
  }
}

bool sameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace

Guard Guard::save(int in, int out, std::string_view leave) {
  Guard g;
  g.in_ = in;
  g.out_ = out;
  g.leave_ = leave;
  termios modes{};
  if (::tcgetattr(in, &modes) == 0) g.modes_ = modes;
  for (int i = 0; i < kSlots; ++i) {
    if (slots[i].taken) continue;
    Slot& s = slots[i];
    s.taken = true;
    s.in = in;
    s.out = out;
    s.has_modes = g.modes_.has_value();
    if (g.modes_) s.modes = *g.modes_;
    s.in_flags = ::fcntl(in, F_GETFL);
    s.out_flags = ::fcntl(out, F_GETFL);
    s.leave = leave.data();
    s.leave_len = leave.size();
    g.slot_ = i;
    if (holders++ == 0) catchEndSignals();
    s.armed.store(true);
    break;
  }
  // More guards than slots is a fault of this program's own.
  KEL_ASSERT(g.slot_ >= 0);
  return g;
}

Guard::Guard(Guard&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)),
      in_(other.in_),
      out_(other.out_),
      modes_(std::exchange(other.modes_, std::nullopt)),
      leave_(other.leave_) {}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    restore(Leave::keep);
    slot_ = std::exchange(other.slot_, -1);
    in_ = other.in_;
    out_ = other.out_;
    modes_ = std::exchange(other.modes_, std::nullopt);
    leave_ = other.leave_;
  }
  return *this;
}

bool Guard::changed() const {
  if (!modes_) return false;
  termios now{};
  return ::tcgetattr(in_, &now) == 0 && !sameModes(now, *modes_);
}

void Guard::restore(Leave leave) {
  if (slot_ < 0) return;
  Slot& s = slots[slot_];
  // Disarmed only once put back: a signal in between puts it back again,
  // which changes nothing.
  if (s.armed.load()) putBack(s, leave == Leave::write);
  dismiss();
}

void Guard::dismiss() {
  if (slot_ < 0) return;
  Slot& s = slots[slot_];
  s.armed.store(false);
  s.taken = false;
  slot_ = -1;
  if (--holders == 0) releaseEndSignals();
}

}  // namespace kel::terminal_mode
