#include "program/program_resume_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"

namespace kel::program_resume_store {
namespace {

constexpr auto log = kel::log::scoped("program_resume_store");

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string tempName() {
  std::uint64_t r = io_ctx::randomInt<std::uint64_t>();
  std::string hex;
  do {
    hex.insert(hex.begin(), hex::kLowerDigits[r & 15]);
    r >>= 4;
  } while (r != 0);
  return "." + std::string(kFileName) + "." + hex + ".tmp";
}

Result<void> writeFile(int dir, std::string_view bytes) {
  const std::string tmp = tempName();
  const int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::RecordWriteFailed);
  bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::renameat(dir, tmp.c_str(), dir, std::string(kFileName).c_str()) == 0;
  if (!ok) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(Error::RecordWriteFailed);
  }
  if (::fsync(dir) != 0) return fail(Error::RecordWriteFailed);
  return {};
}

}  // namespace

void release(Staged& staged) {
  if (!staged.bytes.empty()) {
    volatile char* p = staged.bytes.data();
    for (std::size_t i = 0; i < staged.bytes.size(); ++i) p[i] = '\xa5';
  }
  std::string().swap(staged.bytes);
}

std::optional<Staged> Mailbox::stage(Staged s) {
  std::optional<Staged> old = std::move(staged);
  staged = std::move(s);
  return old;
}

Mailbox::Take Mailbox::take(std::int64_t now_ms) {
  if (!staged) return {};
  if (last_commit && now_ms - *last_commit < kCommitSpacingMs) {
    return Take{Take::Kind::wait, kCommitSpacingMs - (now_ms - *last_commit), std::nullopt};
  }
  last_commit = now_ms;
  return Take{Take::Kind::due, 0, drain()};
}

std::optional<Staged> Mailbox::drain() {
  std::optional<Staged> out = std::move(staged);
  staged.reset();
  return out;
}

Result<void> commit(int dir, const Staged& staged) {
  if (staged.kind == Staged::Kind::write) return writeFile(dir, staged.bytes);
  return remove(dir);
}

Result<void> remove(int dir) {
  if (::unlinkat(dir, std::string(kFileName).c_str(), 0) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::RecordWriteFailed);
  }
  if (::fsync(dir) != 0) return fail(Error::RecordWriteFailed);
  return {};
}

Result<std::optional<std::string_view>> read(int dir, std::span<char> buf) {
  const int fd = ::openat(dir, std::string(kFileName).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string_view>{};
    return fail(Error::RecordReadFailed);
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(Error::RecordReadFailed);
  std::size_t got = 0;
  for (;;) {
    if (got == buf.size()) {
      // Full: one more byte tells whether the file is larger.
      char extra;
      ssize_t n;
      do n = ::read(fd, &extra, 1);
      while (n < 0 && errno == EINTR);
      if (n != 0) return fail(Error::RecordReadFailed);
      break;
    }
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::RecordReadFailed);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::optional<std::string_view>(std::string_view(buf.data(), got));
}

// ---- writer -----------------------------------------------------------------

Result<std::unique_ptr<Writer>> Writer::start(int dir) {
  std::unique_ptr<Writer> w(new Writer(dir));
  try {
    w->thread_ = std::thread([raw = w.get()] { raw->run(); });
  } catch (const std::system_error&) {
    return fail(Error::SystemResources);
  }
  return w;
}

Writer::~Writer() { stopAndDiscard(); }

void Writer::stage(Staged s) {
  std::optional<Staged> replaced;
  {
    std::lock_guard lock(mu_);
    replaced = mailbox_.stage(std::move(s));
  }
  wake_.notify_one();
  if (replaced) release(*replaced);
}

void Writer::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto t = mailbox_.take(posix_compat::monotonicMs());
    switch (t.kind) {
      case Mailbox::Take::Kind::empty: wake_.wait(lock); break;
      case Mailbox::Take::Kind::wait: wake_.wait_for(lock, std::chrono::milliseconds(t.wait_ms)); break;
      case Mailbox::Take::Kind::due:
        lock.unlock();
        commitCounted(*t.work);
        lock.lock();
        break;
    }
  }
}

void Writer::commitCounted(Staged& s) {
  if (auto r = commit(dir_, s); !r) {
    {
      std::lock_guard lock(mu_);
      ++failures_;
    }
    log.warn("program resume record commit failed err={}", errorName(Error::RecordWriteFailed));
  }
  release(s);
}

void Writer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Writer::stopAndFlush() {
  stop();
  std::optional<Staged> left;
  {
    std::lock_guard lock(mu_);
    left = mailbox_.drain();
  }
  if (left) commitCounted(*left);
}

void Writer::stopAndDiscard() {
  stop();
  std::optional<Staged> left;
  {
    std::lock_guard lock(mu_);
    left = mailbox_.drain();
  }
  if (left) release(*left);
}

std::uint32_t Writer::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

}  // namespace kel::program_resume_store
