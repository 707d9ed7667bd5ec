/*
 * Implements the in-memory and pulling byte sources, the vector sink, and the loops that cope with
 * short reads. A PullSource keeps its unread bytes in buf_ between begin_ and end_ and calls its
 * function again only once they are used up. readExact and skip repeat read() until the wanted
 * count has arrived.
 */
#include "terminal/snapshot/io.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/assert.h"
#include "base/out_of_memory.h"

namespace kel::terminal::snapshot::io {

Result<void> VectorWriter::write(std::span<const std::uint8_t> bytes) {
  if (!out_of_memory::attempt([&] {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  })) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

Result<std::size_t> MemorySource::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
  if (n > 0) std::memcpy(out.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

void MemorySource::consume(std::size_t n) {
  KEL_ASSERT(n <= bytes_.size() - pos_);
  pos_ += n;
}

// The buffer has at least one byte, since a pull into an empty span could place nothing, and 0
// means the end of input.
PullSource::PullSource(Pull pull, std::size_t capacity)
    : pull_(std::move(pull)), buf_(std::max<std::size_t>(capacity, 1)) {}

std::span<const std::uint8_t> PullSource::buffered() const {
  return std::span(buf_).subspan(begin_, end_ - begin_);
}

void PullSource::consume(std::size_t n) {
  KEL_ASSERT(n <= end_ - begin_);
  begin_ += n;
}

Result<std::size_t> PullSource::read(std::span<std::uint8_t> out) {
  // Here 0 says nothing about the end of the input; no pull is made.
  if (out.empty()) return 0;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    auto got = pull_(std::span(buf_));
    if (!got) return fail(Error::ReadFailed);
    KEL_ASSERT(*got <= buf_.size());
    end_ = *got;
    if (end_ == 0) return 0;
  }
  // May give less than asked: with 3 bytes buffered and 10 wanted it returns 3.
  const std::size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buf_.data() + begin_, n);
  begin_ += n;
  return n;
}

Result<void> readExact(ByteReader& in, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = KEL_TRY(in.read(out));
    if (n == 0) return fail(Error::EndOfStream);
    out = out.subspan(n);
  }
  return {};
}

Result<void> skip(ByteReader& in, std::uint64_t n) {
  std::uint8_t scratch[4096];
  while (n > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof scratch));
    const std::size_t got = KEL_TRY(in.read(std::span(scratch, want)));
    if (got == 0) return fail(Error::EndOfStream);
    n -= got;
  }
  return {};
}

}  // namespace kel::terminal::snapshot::io
