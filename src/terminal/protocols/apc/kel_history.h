// The history-transfer APC: a shell's scrollback carried page by page inside
// a terminal output stream. The session host writes a begin command, page
// commands that each carry one snapshot page record, and an end command, all
// sharing one nonce. This module parses one such APC string into a Command;
// the APC framework feeds it and the terminal's own handler discards the
// result (the system's terminals never act on history transfers).
//
// Wire format: the APC payload is "KELH;" followed by one of
//   "b;" NONCE ";" HISTORY_ROWS ";" COLS
//   "p;" NONCE ";" RECORD
//   "e;" NONCE [";truncated"]
// NONCE: exactly 16 lower-case hexadecimal characters (a u64, most significant
// digit first). HISTORY_ROWS: decimal u64; COLS: decimal u16, not 0; digits
// only, "_" allowed between digits. RECORD: standard base64 (padded, length a
// multiple of 4) of one snapshot record: tag u16 LE (3, a page record),
// payload length u32 LE, a 4-byte checksum, then the payload; at most
// 8,388,608 bytes decoded. A well-formed page payload (after "KELH;") is
// 19 + 4 * ceil((payload length + 10) / 3) bytes; the largest is 11,184,831.
//
// Runs on the thread that feeds the terminal; a parser lives for one string.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kel::terminal::apc::kel_history {

inline constexpr std::size_t kMaxRecordBytes = 8388608;
inline constexpr std::size_t kMaxRecordPayload = kMaxRecordBytes - 10;
inline constexpr std::size_t kPageHeaderBytes = 35;  // "p;" nonce ";" 16 base64 chars
inline constexpr std::size_t kDefaultMaxBytes = 11184831;

struct Command {
  struct Begin {
    std::uint64_t nonce = 0;
    std::uint64_t history_rows = 0;
    std::uint16_t cols = 0;
  };
  struct Page {
    std::uint64_t nonce = 0;
    std::vector<std::uint8_t> record;  // the decoded record
    std::size_t apc_bytes = 0;         // length of the payload after "KELH;"
    std::size_t charged_aux_bytes = 0;
  };
  struct End {
    std::uint64_t nonce = 0;
    bool truncated = false;
  };
  struct InvalidPage {
    enum class Reason : std::uint8_t { malformed = 0, record_too_large = 1, apc_too_large = 2 };
    std::uint64_t nonce = 0;
    Reason reason = Reason::malformed;
  };
  using Variant = std::variant<Begin, Page, End, InvalidPage>;
  Variant v;
};

// Reads a nonce from the first 16 bytes (later bytes are not looked at).
Result<std::uint64_t> parseNonce(std::string_view bytes);

// Parses a whole payload held in memory: InvalidFormat, or OutOfMemory.
Result<Command> parse(std::string_view bytes);

class CommandParser {
 public:
  explicit CommandParser(std::size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}

  // Fails only with OutOfMemory when the page buffer cannot be allocated.
  Result<void> feedSlice(std::string_view bytes);
  Result<void> feed(std::uint8_t byte) {
    char c = static_cast<char>(byte);
    return feedSlice(std::string_view(&c, 1));
  }
  // InvalidFormat or OutOfMemory.
  Result<Command> complete();

 private:
  // The memory one string may hold: page text and record together.
  struct Budget {
    std::size_t limit = 33554432;
    std::size_t used = 0;
    bool refused = false;
    bool reserve(std::size_t n);
  };

  std::string_view held() const {
    return {reinterpret_cast<const char*>(inline_data_.data()), data_len_};
  }
  bool beginsWithPage() const;
  Result<void> feedByte(std::uint8_t c);
  Result<void> checkPageHeader();

  std::size_t data_len_ = 0;
  std::optional<std::vector<std::uint8_t>> page_data_;
  std::size_t page_len_ = 0;
  std::size_t record_len_ = 0;
  Budget budget_;
  std::size_t max_bytes_;
  std::array<std::uint8_t, 128> inline_data_{};
  bool overflowed_ = false;
  bool invalid_header_ = false;
  Command::InvalidPage::Reason invalid_reason_ = Command::InvalidPage::Reason::malformed;
};

}  // namespace kel::terminal::apc::kel_history
