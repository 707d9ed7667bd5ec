/*
 * Turns the exit of an owning process into the removal of what it owned in the store. One thread
 * sleeps in poll on a wake pipe plus one handle per watched owner. A change of owners reaches it
 * through the store's observer, which sets a flag and writes to the pipe; the thread then matches
 * its armed set to the store's list. A handle that becomes readable has its owner cleared. The
 * store must outlive the watch, and mutex_ is never held across a call into the store, because the
 * observer takes mutex_ under the store's lock.
 */
#include "attention/attention_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "attention/attention_lifecycle.h"
#include "base/errno_error.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/thread_start.h"

namespace kel::attention_agent {

namespace {

constexpr auto log = log::scoped("attention");
constexpr std::size_t kStackSize = 16u << 20;

// Either the pid is gone or it now belongs to another process; other errors say nothing about an
// exit.
bool exited(Error e) { return e == Error::ProcessNotFound || e == Error::ProcessIdentityMismatch; }

void onOwnersChangedThunk(void* context) { static_cast<Watch*>(context)->onOwnersChanged(); }

}  // namespace

std::unique_ptr<Watch> Watch::start(attention::Store& store) {
  std::unique_ptr<Watch> w(new Watch(store));
  auto pipe = posix_compat::pipe2(O_CLOEXEC | O_NONBLOCK);
  if (!pipe) {
    log::default_log.warn("attention agent watch not started err={}", errorName(pipe.error()));
    return nullptr;
  }
  w->wake_[0] = pipe->read;
  w->wake_[1] = pipe->write;
  w->armed_.reserve(kCap);
#if defined(KEL_TEST_SEAMS)
  w->published_.reserve(kCap);
#endif
  // Installed before the thread starts, so a change in between leaves the flag and a pipe byte for
  // it. If the start fails, destroying w removes the observer again.
  store.setOwnerObserver(attention::Store::OwnerObserver{w.get(), &onOwnersChangedThunk});
  auto thread = thread_start::start(kStackSize, 4096, &Watch::threadMain, w.get());
  if (!thread) {
    log::default_log.warn("attention agent watch not started err={}", errorName(thread.error()));
    return nullptr;
  }
  w->thread_ = *thread;
  return w;
}

Watch::~Watch() {
  if (thread_) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wakeThread();
    pthread_join(*thread_, nullptr);
  }
  // Must come before the pipe is closed: the observer writes to wake_[1].
  store_.setOwnerObserver(std::nullopt);
  armed_.clear();
  for (int fd : wake_) {
    if (fd >= 0) posix_compat::close(fd);
  }
}

void Watch::wakeThread() {
  char b = 'w';
  ssize_t n = ::write(wake_[1], &b, 1);
  // A full pipe is no failure, since the bytes already in it will wake poll.
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
    log.warn("attention agent watch wake failed err={}",
             errorName(errno_error::fromErrno(errno_error::Family::write, errno)));
}

void Watch::onOwnersChanged() {
  bool was_dirty;
  {
    std::lock_guard lock(mutex_);
    was_dirty = dirty_;
    dirty_ = true;
  }
  // One byte covers a burst of changes until run() takes the flag.
  if (!was_dirty) wakeThread();
}

// What the thread watches is published for tests alone.
void Watch::publish() {
#if defined(KEL_TEST_SEAMS)
  std::lock_guard lock(mutex_);
  published_.clear();
  for (const auto& a : armed_) published_.push_back(a.identity);
#endif
}

#if defined(KEL_TEST_SEAMS)
std::vector<process_birth::Identity> Watch::published() {
  std::lock_guard lock(mutex_);
  return published_;
}
#endif

void* Watch::threadMain(void* arg) {
  static_cast<Watch*>(arg)->run();
  return nullptr;
}

bool Watch::reconcile() {
  auto owners = store_.owners();
  auto listed = [&](const process_birth::Identity& id) {
    return std::any_of(owners.begin(), owners.end(), [&](const auto& o) { return o.identity == id; });
  };
  // Going downwards, the last entry moved into slot i has already been checked.
  for (std::size_t i = armed_.size(); i-- > 0;) {
    if (!listed(armed_[i].identity)) {
      if (i != armed_.size() - 1) armed_[i] = std::move(armed_.back());
      armed_.pop_back();
    }
  }
  std::size_t unwatched = 0;
  for (const auto& o : owners) {
    bool already = std::any_of(armed_.begin(), armed_.end(), [&](const Armed& a) { return a.identity == o.identity; });
    if (already) continue;
    if (armed_.size() >= cap_) {
      ++unwatched;
      continue;
    }
    auto handle = process_birth::Handle::open(o.identity);
    if (handle) {
      armed_.push_back(Armed{o.identity, std::move(*handle)});
    } else if (exited(handle.error())) {
      if (auto r = store_.clearOwner(o.identity); !r) {
        log.warn("attention agent watch reconcile failed err={}", errorName(r.error()));
        return false;
      }
    }
    // Any other error leaves the owner unwatched until a later reconcile.
  }
  if (unwatched > 0 && !cap_warned_) {
    cap_warned_ = true;
    log.warn("attention agent watch cap reached cap={} unwatched={}", kCap, unwatched);
  }
  publish();
  return true;
}

void Watch::run() {
  std::array<pollfd, kCap + 1> fds{};
  while (true) {
    bool dirty;
    {
      std::lock_guard lock(mutex_);
      dirty = dirty_;
      // Cleared before the owners are read, so a change during reconcile sets it again and wakes
      // the next poll.
      dirty_ = false;
      if (stopping_) return;
    }
    if (dirty) (void)reconcile();

    int rc;
    while (true) {
      // Slot 0 is the pipe and slot i + 1 belongs to armed_[i].
      fds[0] = {wake_[0], POLLIN, 0};
      for (std::size_t i = 0; i < armed_.size(); ++i) fds[i + 1] = {*armed_[i].handle.fd(), POLLIN, 0};
      rc = ::poll(fds.data(), armed_.size() + 1, -1);
      if (rc >= 0 || errno == EINTR) {
        if (rc >= 0) break;
        continue;
      }
      if (errno == EINVAL && !armed_.empty()) {
        // Retries with one handle fewer; the dropped owner stays in the store and can be armed by
        // a later reconcile.
        armed_.pop_back();
        publish();
        break;
      }
      log.warn("attention agent watch wait failed err={}",
               errorName(errno_error::fromErrno(errno_error::Family::poll, errno)));
      return;
    }
    if (rc < 0) continue;  // the set shrank; start again

    if (fds[0].revents & POLLIN) {
      std::array<char, 64> buf{};
      while (true) {
        ssize_t n = ::read(wake_[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        // A short read or an error ends the drain: 70 waiting bytes take reads of 64 and 6.
        if (n < static_cast<ssize_t>(buf.size())) break;
      }
    }
    std::size_t polled = armed_.size();
    // Downwards keeps fds aligned: with three armed and i = 1 removed, entry 2, already handled,
    // fills slot 1 and entry 0 still matches fds[1].
    for (std::size_t i = polled; i-- > 0;) {
      short rev = fds[i + 1].revents;
      if (rev == 0) continue;
      Armed gone = std::move(armed_[i]);
      if (i != armed_.size() - 1) armed_[i] = std::move(armed_.back());
      armed_.pop_back();
      if (rev & POLLIN) {
        if (auto r = store_.clearOwner(gone.identity); !r) {
          log.warn("attention agent watch wait failed err={}", errorName(r.error()));
          return;
        }
        std::lock_guard lock(mutex_);
        // Makes the next round reconcile, so an owner left out by the cap can take the freed slot.
        dirty_ = true;
      } else {
        log.warn("attention agent watch dropped pid={} revents={}", gone.identity.pid, static_cast<int>(rev));
        publish();
      }
    }
  }
}

// A single pass without a thread; the first failed clear ends it, leaving later owners unchecked.
Result<void> pruneExitedOwners(attention::Store& store) {
  for (const auto& o : store.owners()) {
    auto handle = process_birth::Handle::open(o.identity);
    if (handle) continue;  // closed at once
    if (exited(handle.error())) KEL_TRY(store.clearOwner(o.identity));
  }
  return {};
}

}  // namespace kel::attention_agent
