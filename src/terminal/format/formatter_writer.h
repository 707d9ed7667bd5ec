// The byte writers the formatters write to: an interface with one call, and
// the three sinks the engine's callers use (a growing string, a fixed buffer
// that fails once full, and a counter that discards the bytes). Plain
// objects used on the caller's thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::terminal::formatter {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` or fails with Error::WriteFailed.
  virtual Result<void> write(std::string_view bytes) = 0;
};

// Appends to a string the caller owns.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  Result<void> write(std::string_view bytes) override;

 private:
  std::string& out_;
};

// Fills a caller's buffer; a write that does not fit stores what fits and
// fails, so the caller sees the failure when the buffer is full.
class FixedWriter final : public Writer {
 public:
  explicit FixedWriter(std::span<char> buf) : buf_(buf) {}
  Result<void> write(std::string_view bytes) override;
  std::string_view written() const { return {buf_.data(), len_}; }

 private:
  std::span<char> buf_;
  std::size_t len_ = 0;
};

// Counts bytes and discards them (measuring an output before writing it).
class CountingWriter final : public Writer {
 public:
  Result<void> write(std::string_view bytes) override {
    count_ += bytes.size();
    return {};
  }
  std::size_t count() const { return count_; }

 private:
  std::size_t count_ = 0;
};

}  // namespace kel::terminal::formatter
