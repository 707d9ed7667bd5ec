// Byte sources and sinks of the snapshot formats, and little-endian integer
// fields. Every integer of every snapshot format is little-endian and read or
// written through readInt / writeInt.
//
// Used by the record framing (record.h) and by every record encoder and
// decoder. A Source may expose the bytes it already holds in memory, so a
// record whose payload is buffered is checked in place without copying.
// Plain objects, no shared state: one thread at a time.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/out_of_memory.h"

namespace kel::terminal::snapshot::io {

// Where encoded bytes go.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Result<void> write(std::span<const std::uint8_t> bytes) = 0;
};

// Where decoded bytes come from.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to out.size() bytes; 0 only at the end of the input.
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// A reader that may hold unread bytes in memory.
class Source : public ByteReader {
 public:
  // The unread bytes already in memory (possibly none); valid until the next call.
  virtual std::span<const std::uint8_t> buffered() const = 0;
  // Drops n bytes of buffered() (n <= buffered().size()).
  virtual void consume(std::size_t n) = 0;
};

// Appends to a vector it does not own.
class VectorWriter final : public ByteWriter {
 public:
  explicit VectorWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  Result<void> write(std::span<const std::uint8_t> bytes) override;

 private:
  std::vector<std::uint8_t>& out_;
};

// A whole input already in memory: everything is buffered.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  std::span<const std::uint8_t> buffered() const override { return bytes_.subspan(pos_); }
  void consume(std::size_t n) override;
  std::size_t position() const { return pos_; }
  bool atEnd() const { return pos_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Pulls from a function (a file, a socket) through a buffer of fixed capacity.
// The function returns the number of bytes it placed, 0 at the end, or an
// error, which reaches the caller as ReadFailed.
class PullSource final : public Source {
 public:
  using Pull = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;
  PullSource(Pull pull, std::size_t capacity);
  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  std::span<const std::uint8_t> buffered() const override;
  void consume(std::size_t n) override;

 private:
  Pull pull_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Reads exactly out.size() bytes; a shorter input is EndOfStream.
Result<void> readExact(ByteReader& in, std::span<std::uint8_t> out);

// Reads and drops n bytes; a shorter input is EndOfStream.
Result<void> skip(ByteReader& in, std::uint64_t n);

// Reads exactly n bytes into `out` (resized to n) for a length the input
// declared. The buffer grows with the bytes that actually arrive, so a length
// the input cannot back costs about what the input delivered, not what it
// claimed. A shorter input is EndOfStream, a failed allocation OutOfMemory.
template <class Bytes>
Result<void> readDeclared(ByteReader& in, std::uint64_t n, Bytes& out) {
  constexpr std::size_t kFirstChunk = std::size_t{64} << 10;
  out.clear();
  KEL_TRY_VOID(out_of_memory::attempt([&]() -> Result<void> {
    while (out.size() < n) {
      const std::size_t have = out.size();
      const std::size_t step =
          static_cast<std::size_t>(std::min<std::uint64_t>(n - have, std::max(kFirstChunk, have)));
      out.resize(have + step);
      KEL_TRY_VOID(readExact(in, std::span(reinterpret_cast<std::uint8_t*>(out.data()) + have, step)));
    }
    return {};
  }));
  return {};
}

template <std::unsigned_integral T>
Result<T> readInt(ByteReader& in) {
  std::uint8_t b[sizeof(T)];
  KEL_TRY_VOID(readExact(in, b));
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(b[i]) << (8 * i));
  return v;
}

template <std::unsigned_integral T>
void putInt(std::uint8_t* out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

template <std::unsigned_integral T>
T getInt(const std::uint8_t* in) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(in[i]) << (8 * i));
  return v;
}

template <std::unsigned_integral T>
Result<void> writeInt(ByteWriter& out, T v) {
  std::uint8_t b[sizeof(T)];
  putInt(b, v);
  return out.write(b);
}

}  // namespace kel::terminal::snapshot::io
