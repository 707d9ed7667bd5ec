/*
 * Turns a one-shot byte source into one that can be read a second time. Until rewind(), read()
 * passes source bytes through and hands the same bytes to record(), which appends them to 4 KiB
 * chunks or, once moveToDisk() has succeeded, to the spool file. After rewind(), read() serves
 * that recording by position and then goes straight to the source. length_ counts the recorded
 * bytes in either store, and an empty position_ marks the recording phase.
 */
#include "terminal/snapshot/replay.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/out_of_memory.h"

namespace kel::terminal::snapshot {
namespace {

constexpr std::string_view kSpoolPrefix = ".devivad-page-";

// Offsets are passed explicitly, so the descriptor's own position plays no part. A short write
// continues with the remainder, an interrupted one is retried, and a zero return counts as failure
// so the loop cannot spin.
bool pwriteAll(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t off) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
    off += static_cast<std::uint64_t>(w);
  }
  return true;
}

bool preadAll(int fd, std::uint8_t* p, std::size_t n, std::uint64_t off) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    // Zero means the file ends before n bytes were read, which is a failure here, not a short
    // result.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    off += static_cast<std::uint64_t>(r);
  }
  return true;
}

}  // namespace

Replay::~Replay() {
  if (spool_file_.isOpen()) {
    spool_file_.close();
    (void)spool_->deleteFile(spool_name_);
  }
}

// chunks_ is emptied only once all recorded bytes are in the file, so a failed move leaves the
// in-memory recording intact.
Result<void> Replay::moveToDisk() {
  if (spool_ == nullptr) return fail(failWith(Error::OutOfMemory));
  // Only a name collision leads to another random name; any other creation error ends the loop at
  // once.
  for (int attempt = 0; attempt < 8 && !spool_file_.isOpen(); ++attempt) {
    std::uint8_t r[8];
    io_ctx::randomBytes(r, sizeof r);
    std::string name(kSpoolPrefix);
    for (std::uint8_t b : r) {
      char digits[2];
      hex::writeByte(b, digits);
      name.append(digits, 2);
    }
    auto f = spool_->createFile(name, fs_compat::kCreateExclusivePrivate);
    if (f) {
      spool_file_ = std::move(*f);
      spool_name_ = std::move(name);
    } else if (f.error() != Error::PathAlreadyExists) {
      break;
    }
  }
  if (!spool_file_.isOpen()) return fail(failWith(Error::ReadFailed));
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    // The last chunk may be partly filled: with length_ 8,388,000, chunk 2047 starts at 8,384,512
    // and contributes 3,488 bytes.
    const std::size_t n = std::min<std::size_t>(kChunkLen, length_ - i * kChunkLen);
    if (!pwriteAll(spool_file_.handle(), chunks_[i]->data(), n, i * kChunkLen)) {
      spool_file_.close();
      (void)spool_->deleteFile(spool_name_);
      return fail(failWith(Error::ReadFailed));
    }
  }
  chunks_.clear();
  return {};
}

Result<void> Replay::record(std::span<const std::uint8_t> bytes) {
  const std::uint64_t new_len = std::uint64_t{length_} + bytes.size();
  // length_ and position_ are 32 bits wide, so a longer recording would wrap them.
  if (new_len > std::numeric_limits<std::uint32_t>::max()) return fail(failWith(Error::ReadFailed));
  // The move comes before the append, so the file already holds bytes 0 to length_ when the new
  // ones are written at length_. Exactly 8 MiB still stays in memory.
  if (!spool_file_.isOpen() && new_len > kMemoryLimit) KEL_TRY_VOID(moveToDisk());
  if (spool_file_.isOpen()) {
    if (!pwriteAll(spool_file_.handle(), bytes.data(), bytes.size(), length_))
      return fail(failWith(Error::ReadFailed));
  } else {
    std::size_t at = length_;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const std::size_t chunk = at / kChunkLen;
      if (chunk == chunks_.size()) {
        if (!out_of_memory::attempt([&] {
          chunks_.push_back(std::make_unique<std::array<std::uint8_t, kChunkLen>>());
        })) {
          return fail(failWith(Error::OutOfMemory));
        }
      }
      // An append can straddle chunks: 200 bytes at length 4,000 put 96 into chunk 0 and 104 into
      // chunk 1.
      const std::size_t off = at % kChunkLen;
      const std::size_t n = std::min(kChunkLen - off, bytes.size() - done);
      std::copy_n(bytes.data() + done, n, chunks_[chunk]->data() + off);
      done += n;
      at += n;
    }
  }
  length_ = static_cast<std::uint32_t>(new_len);
  return {};
}

Result<std::size_t> Replay::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  const std::size_t want = std::min(out.size(), kChunkLen);
  if (!position_) {
    const std::size_t got = KEL_TRY(source_.read(out.first(want)));
    if (got == 0) return std::size_t{0};
    KEL_TRY_VOID(record(out.first(got)));
    return got;
  }
  // Bytes past the recording are not recorded and position_ stays at length_, so exhausted()
  // remains true.
  if (*position_ >= length_) return source_.read(out);
  const std::size_t n = std::min<std::size_t>(want, length_ - *position_);
  if (spool_file_.isOpen()) {
    if (!preadAll(spool_file_.handle(), out.data(), n, *position_)) return fail(Error::ReadFailed);
  } else {
    std::size_t done = 0;
    std::size_t at = *position_;
    while (done < n) {
      const std::size_t off = at % kChunkLen;
      const std::size_t k = std::min(kChunkLen - off, n - done);
      std::copy_n(chunks_[at / kChunkLen]->data() + off, k, out.data() + done);
      done += k;
      at += k;
    }
  }
  *position_ += static_cast<std::uint32_t>(n);
  return n;
}

Result<void> Replay::rewind() {
  position_ = 0;
  return {};
}

}  // namespace kel::terminal::snapshot

#if defined(KEL_TEST_SEAMS)
namespace kel::terminal::snapshot {
auto Replay::onDisk() const -> bool { return spool_file_.isOpen(); }
auto Replay::spoolName() const -> const std::string& { return spool_name_; }
}  // namespace kel::terminal::snapshot
#endif
