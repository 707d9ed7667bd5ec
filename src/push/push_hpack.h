// HTTP/2 header compression for the APNs client: the small part of HPACK one
// client with one request in flight needs.
//
// Encoding: every request field is a "literal never indexed" field (first
// byte pattern 0001), its name taken from the static table by index when the
// static table holds that name (the first match in table order), else sent
// as a raw string; values are raw strings. Nothing is Huffman-coded and the
// encoder keeps no dynamic table.
//
// Decoding: indexed fields and literal names refer only to the 61 static
// entries (the client announces a table size of 0, so a reference above 61
// is DynamicTableForbidden and a table size update other than 0 too);
// fields sent for incremental indexing are decoded but never stored.
// Strings may be raw or Huffman-coded; decoded strings are written into the
// caller's scratch area, so decoding never allocates.
//
// Integers: an N-bit prefix, then at most four continuation bytes of 7 bits.
//
// Called by push_h2 (the APNs sender's thread, under its mutex); the tables
// are constant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace kel::push_hpack {

struct Field {
  std::string_view name;
  std::string_view value;
};

// Entries 1..61 of the static table live at [index - 1].
inline constexpr std::size_t kStaticEntries = 61;
extern const std::array<Field, kStaticEntries> kStaticTable;

// One symbol's Huffman code: the low `bits` bits of `code`.
struct HuffmanCode {
  std::uint32_t code = 0;
  std::uint8_t bits = 0;
};
inline constexpr std::size_t kHuffmanSymbols = 257;  // 256 is end-of-string
inline constexpr std::uint16_t kEndOfString = 256;
extern const std::array<HuffmanCode, kHuffmanSymbols> kHuffmanCodes;

// The canonical decoding table: per code length (index = length, 1..30).
struct Canonical {
  std::array<std::uint32_t, 31> count{};
  std::array<std::uint32_t, 31> first_code{};
  std::array<std::uint32_t, 31> first_index{};
  std::array<std::uint16_t, kHuffmanSymbols> symbols{};
};
extern const Canonical kCanonical;

class Encoder {
 public:
  explicit Encoder(std::span<char> buf) : buf_(buf) {}
  // HeaderNameNotLowercase, BufferTooSmall.
  Result<void> field(std::string_view name, std::string_view value);
  // A raw string (Huffman bit clear). BufferTooSmall.
  Result<void> writeString(std::string_view bytes);
  // `value` with a `prefix_bits`-bit prefix, OR-ed into `flags`. BufferTooSmall.
  Result<void> writeInt(std::uint64_t value, unsigned prefix_bits, std::uint8_t flags);
  // One raw byte (the indexed fields 0x83, 0x87 of a request). BufferTooSmall.
  Result<void> writeByte(std::uint8_t byte);
  std::size_t len() const { return len_; }
  std::string_view bytes() const { return {buf_.data(), len_}; }

 private:
  std::span<char> buf_;
  std::size_t len_ = 0;
};

class Decoder {
 public:
  Decoder(std::string_view src, std::span<char> scratch) : src_(src), scratch_(scratch) {}
  // The next field, or nullopt at the end of the block (a table size update
  // of 0 is skipped). Truncated, IntegerTooLarge, ZeroIndex,
  // DynamicTableForbidden, ScratchExhausted, HuffmanInvalid.
  Result<std::optional<Field>> next();
  // A string literal (7-bit length prefix, Huffman bit first), copied or
  // decoded into the scratch area.
  Result<std::string_view> readString();
  Result<std::uint64_t> readInt(unsigned prefix_bits);
  std::size_t pos() const { return pos_; }
  std::size_t used() const { return used_; }

 private:
  std::string_view src_;
  std::size_t pos_ = 0;
  std::span<char> scratch_;
  std::size_t used_ = 0;
};

// Huffman-decodes `in` into `out`: the byte count, or HuffmanInvalid
// (end-of-string symbol, a code over 30 bits, padding over 7 bits or not all
// ones) or ScratchExhausted.
Result<std::size_t> huffmanDecode(std::string_view in, std::span<char> out);

}  // namespace kel::push_hpack
