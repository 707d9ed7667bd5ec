/*
 * Writes request headers into a caller's buffer as HPACK bytes and reads response headers back.
 * The Huffman tables are worked out at compile time from the code lengths alone, and
 * static_asserts stop the build if they come out wrong. Encoder appends at len_ through writeByte
 * and writeString, on which the larger writers rest. Decoder moves pos_ through the source and
 * used_ through the scratch area; next() picks the field form from the first byte, then calls
 * readInt and readString in wire order. Returned fields point into the static table or the scratch
 * area, so the scratch must outlive them.
 */
#include "push/push_hpack.h"

#include <cstring>

namespace kel::push_hpack {
namespace {

// The Huffman code is canonical: codes of one length are consecutive in
// symbol order and each length starts where the shorter ones left off, so
// the code lengths alone determine every code.
constexpr std::array<std::uint8_t, kHuffmanSymbols> kCodeLengths = [] {
  std::array<std::uint8_t, kHuffmanSymbols> l{};
  for (auto& x : l) x = 28;  // the control bytes and most long codes
  l[0] = 13, l[1] = 23, l[9] = 24, l[10] = 30, l[13] = 30, l[22] = 30;
  // The first letter 'g' is 6, the length for the space, and the second, 'k', is 10, the length
  // for '!'. One letter missing or added would shift the length of each later symbol.
  const char* printable =  // lengths of 32..126 as letters 'a' + length
      "gkkmngilkkiligggfffggggggghipgmkngh"  // 32..66 (' ' .. 'B')
      "hhhhhhhhhhhhhhhhhhhhhihintnogpf"      // 67..97 ('C' .. 'a')
      "gfgfgggfhhgggfghgffghhhhhplon";     // 98..126 ('b' .. '~')
  for (int i = 0; printable[i] != '\0'; ++i) l[32 + i] = static_cast<std::uint8_t>(printable[i] - 'a');
  struct Group {
    std::uint8_t bits;
    std::initializer_list<int> symbols;
  };
  const Group high[] = {
      {19, {195, 208}},
      {20, {128, 130, 131, 162, 184, 194, 224, 226}},
      {21, {153, 161, 167, 172, 176, 177, 179, 209, 216, 217, 227, 229, 230}},
      {22, {129, 132, 133, 134, 136, 146, 154, 156, 160, 163, 164, 169, 170,
            173, 178, 181, 185, 186, 187, 189, 190, 196, 198, 228, 232, 233}},
      {23, {135, 137, 138, 139, 140, 141, 143, 147, 149, 150, 151, 152, 155, 157,
            158, 165, 166, 168, 174, 175, 180, 182, 183, 188, 191, 197, 231, 239}},
      {24, {142, 144, 145, 148, 159, 171, 206, 215, 225, 236, 237}},
      {25, {199, 207, 234, 235}},
      {26, {192, 193, 200, 201, 202, 205, 210, 213, 218, 219, 238, 240, 242, 243, 255}},
      {27, {203, 204, 211, 212, 214, 221, 222, 223, 241, 244, 245, 246, 247, 248, 250, 251, 252, 253, 254}},
  };
  // Symbols listed in no group keep the default of 28 bits.
  for (const auto& g : high) {
    for (int s : g.symbols) l[static_cast<std::size_t>(s)] = g.bits;
  }
  l[kEndOfString] = 30;
  return l;
}();

// A counting sort by code length. Ten symbols have 5-bit codes, 0 to 9, so the 6-bit codes start
// at (0 + 10) << 1 = 0x14 and their symbols start at index 10.
constexpr Canonical buildCanonical() {
  Canonical c{};
  for (auto bits : kCodeLengths) ++c.count[bits];
  std::uint32_t code = 0, index = 0;
  for (std::size_t len = 1; len <= 30; ++len) {
    c.first_code[len] = code;
    c.first_index[len] = index;
    code = (code + c.count[len]) << 1;
    index += c.count[len];
  }
  std::array<std::uint32_t, 31> next{};
  // Going through the symbols in ascending order gives the order within one length that canonical
  // codes need.
  for (std::size_t s = 0; s < kHuffmanSymbols; ++s) {
    auto bits = kCodeLengths[s];
    c.symbols[c.first_index[bits] + next[bits]++] = static_cast<std::uint16_t>(s);
  }
  return c;
}

// Turns the decoding table round, from symbol to code: 'a' is the fourth 5-bit symbol, so its code
// is 0 + 3.
constexpr std::array<HuffmanCode, kHuffmanSymbols> buildCodes(const Canonical& c) {
  std::array<HuffmanCode, kHuffmanSymbols> codes{};
  for (std::size_t len = 1; len <= 30; ++len) {
    for (std::uint32_t k = 0; k < c.count[len]; ++k) {
      codes[c.symbols[c.first_index[len] + k]] = {c.first_code[len] + k, static_cast<std::uint8_t>(len)};
    }
  }
  return codes;
}

constexpr Canonical kCanonicalTable = buildCanonical();
constexpr auto kCodes = buildCodes(kCanonicalTable);

// A complete prefix code: the last 30-bit code is thirty ones, and a few
// published codes pin the layout.
static_assert(kCanonicalTable.first_code[30] + kCanonicalTable.count[30] == (1u << 30));
static_assert(kCodes[kEndOfString].code == 0x3fffffff && kCodes[kEndOfString].bits == 30);
static_assert(kCodes['0'].code == 0x0 && kCodes['0'].bits == 5);
static_assert(kCodes['a'].code == 0x3 && kCodes['a'].bits == 5);
static_assert(kCodes[' '].code == 0x14 && kCodes[' '].bits == 6);
static_assert(kCodes[':'].code == 0x5c && kCodes[':'].bits == 7);
static_assert(kCodes['&'].code == 0xf8 && kCodes['&'].bits == 8);
static_assert(kCodes['!'].code == 0x3f8 && kCodes['!'].bits == 10);
static_assert(kCodes[0].code == 0x1ff8 && kCodes[0].bits == 13);
static_assert(kCodes['\\'].code == 0x7fff0 && kCodes['\\'].bits == 19);
static_assert(kCodes[1].code == 0x7fffd8 && kCodes[1].bits == 23);
static_assert(kCodes[9].code == 0xffffea && kCodes[9].bits == 24);
static_assert(kCodes[2].code == 0xfffffe2 && kCodes[2].bits == 28);
static_assert(kCodes[127].code == 0xffffffc && kCodes[127].bits == 28);
static_assert(kCodes[255].code == 0x3ffffee && kCodes[255].bits == 26);
static_assert(kCodes[10].code == 0x3ffffffc && kCodes[10].bits == 30);

// The largest value the prefix bits can show, 127 for 7 bits. An integer prefix equal to it means
// that more bytes follow. prefix_bits must be below 64 for the shift to be defined.
constexpr std::uint64_t prefixMax(unsigned prefix_bits) { return (std::uint64_t{1} << prefix_bits) - 1; }

}  // namespace

// The order is fixed by the protocol, since the position is what goes over the wire: ":status"
// stands at indices 8 to 14, one for each preset value. Moving an entry would change the meaning
// of sent and received indices.
const std::array<Field, kStaticEntries> kStaticTable = {{
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
}};
const std::array<HuffmanCode, kHuffmanSymbols> kHuffmanCodes = kCodes;
const Canonical kCanonical = kCanonicalTable;

Result<void> Encoder::writeByte(std::uint8_t byte) {
  if (len_ >= buf_.size()) return fail(Error::BufferTooSmall);
  buf_[len_++] = static_cast<char>(byte);
  return {};
}

// A value below the prefix maximum fits in one byte. Otherwise the prefix is filled with ones and
// the rest follows in 7-bit groups, lowest first, with the top bit set on all but the last. Index
// 23 with a 4-bit prefix and flags 0x10 becomes 0x1F, 0x08. The flags must leave the prefix bits
// clear.
Result<void> Encoder::writeInt(std::uint64_t value, unsigned prefix_bits, std::uint8_t flags) {
  std::uint64_t max = prefixMax(prefix_bits);
  // A value equal to the maximum has to take the long form, with a final zero byte, because a full
  // prefix tells the reader to go on.
  if (value < max) return writeByte(static_cast<std::uint8_t>(flags | value));
  KEL_TRY_VOID(writeByte(static_cast<std::uint8_t>(flags | max)));
  value -= max;
  while (value >= 0x80) {
    KEL_TRY_VOID(writeByte(static_cast<std::uint8_t>(0x80 | (value & 0x7f))));
    value >>= 7;
  }
  return writeByte(static_cast<std::uint8_t>(value));
}

Result<void> Encoder::writeString(std::string_view bytes) {
  KEL_TRY_VOID(writeInt(bytes.size(), 7, 0x00));
  // len_ does not exceed the buffer size, so the subtraction cannot wrap, and comparing this way
  // avoids a sum that could overflow.
  if (bytes.size() > buf_.size() - len_) return fail(Error::BufferTooSmall);
  std::memcpy(buf_.data() + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
  return {};
}

Result<void> Encoder::field(std::string_view name, std::string_view value) {
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') return fail(Error::HeaderNameNotLowercase);
  }
  // Zero is not a valid table index, so it can stand for "name not found".
  std::size_t index = 0;
  for (std::size_t i = 0; i < kStaticEntries; ++i) {
    if (kStaticTable[i].name == name) {
      index = i + 1;
      break;
    }
  }
  if (index != 0) {
    KEL_TRY_VOID(writeInt(index, 4, 0x10));
  } else {
    // The same never-indexed pattern with index 0, which tells the reader that the name follows as
    // a string.
    KEL_TRY_VOID(writeByte(0x10));
    KEL_TRY_VOID(writeString(name));
  }
  return writeString(value);
}

// Collects bits until they form a code of the current length, then starts afresh. The bits 00011
// reach length 5 with code 3, which lies within the ten 5-bit codes and gives 'a'.
Result<std::size_t> huffmanDecode(std::string_view in, std::span<char> out) {
  const Canonical& t = kCanonicalTable;
  std::uint32_t code = 0;
  unsigned len = 0;
  std::size_t n = 0;
  for (unsigned char byte : in) {
    for (int bit = 7; bit >= 0; --bit) {
      code = (code << 1) | ((byte >> bit) & 1u);
      ++len;
      // The per-length arrays end at index 30, so this test has to come before they are read.
      if (len > 30) return fail(Error::HuffmanInvalid);
      // Comparing with first_code first keeps the unsigned subtraction from wrapping below zero.
      if (t.count[len] != 0 && code >= t.first_code[len] && code - t.first_code[len] < t.count[len]) {
        std::uint16_t sym = t.symbols[t.first_index[len] + (code - t.first_code[len])];
        if (sym == kEndOfString) return fail(Error::HuffmanInvalid);
        if (n == out.size()) return fail(Error::ScratchExhausted);
        out[n++] = static_cast<char>(sym);
        code = 0;
        len = 0;
      }
    }
  }
  // What is left must be padding: at most 7 bits, all ones. 'a' alone is sent as 0x1F, leaving
  // three ones, and 7 equals (1 << 3) - 1. With nothing left both sides are 0, so empty input
  // decodes to 0 bytes.
  if (len > 7 || code != (1u << len) - 1) return fail(Error::HuffmanInvalid);
  return n;
}

// Drops the bits above the prefix, so callers look at them beforehand. With a 4-bit prefix, 0x1F,
// 0x08 reads as 15 + 8 = 23.
Result<std::uint64_t> Decoder::readInt(unsigned prefix_bits) {
  if (pos_ >= src_.size()) return fail(Error::Truncated);
  std::uint64_t max = prefixMax(prefix_bits);
  std::uint64_t value = static_cast<unsigned char>(src_[pos_++]) & max;
  if (value < max) return value;
  for (unsigned k = 0, shift = 0;; ++k, shift += 7) {
    // Tested before a fifth continuation byte is read, which limits the result to the prefix
    // maximum plus 2^28 - 1.
    if (k == 4) return fail(Error::IntegerTooLarge);
    if (pos_ >= src_.size()) return fail(Error::Truncated);
    auto b = static_cast<unsigned char>(src_[pos_++]);
    value += std::uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) return value;
  }
}

Result<std::string_view> Decoder::readString() {
  if (pos_ >= src_.size()) return fail(Error::Truncated);
  // The Huffman bit is read ahead because readInt masks it off and moves past it.
  bool huffman = (static_cast<unsigned char>(src_[pos_]) & 0x80) != 0;
  std::uint64_t len = KEL_TRY(readInt(7));
  // Compared as 64-bit values before the cast to size_t, so a large length is not cut down to one
  // that fits.
  if (len > src_.size() - pos_) return fail(Error::Truncated);
  std::string_view raw = src_.substr(pos_, static_cast<std::size_t>(len));
  pos_ += raw.size();
  char* at = scratch_.data() + used_;
  std::size_t room = scratch_.size() - used_;
  std::size_t n = 0;
  if (huffman) {
    n = KEL_TRY(huffmanDecode(raw, std::span<char>(at, room)));
  } else {
    if (raw.size() > room) return fail(Error::ScratchExhausted);
    if (!raw.empty()) std::memcpy(at, raw.data(), raw.size());
    n = raw.size();
  }
  // used_ is not reset between fields, so earlier views stay intact and the scratch area must hold
  // all the decoded strings of a block together.
  used_ += n;
  return std::string_view(at, n);
}

// The top bits of the first byte choose the form. 0x88 is index 8 and yields ":status" with "200";
// 0x48 has a 6-bit prefix, takes just the name from index 8 and reads the value as a string.
Result<std::optional<Field>> Decoder::next() {
  while (pos_ < src_.size()) {
    auto b = static_cast<unsigned char>(src_[pos_]);
    if (b & 0x80) {
      std::uint64_t index = KEL_TRY(readInt(7));
      if (index == 0) return fail(Error::ZeroIndex);
      if (index > kStaticEntries) return fail(Error::DynamicTableForbidden);
      return std::optional<Field>(kStaticTable[index - 1]);
    }
    if ((b & 0xE0) == 0x20) {
      if (KEL_TRY(readInt(5)) != 0) return fail(Error::DynamicTableForbidden);
      // A size update yields no field, so the loop goes on to the next byte or ends the block.
      continue;
    }
    // 01: incremental indexing (decoded, never stored); 0000 / 0001: without
    // indexing or never indexed.
    unsigned prefix = (b & 0xC0) == 0x40 ? 6 : 4;
    std::uint64_t index = KEL_TRY(readInt(prefix));
    Field f;
    if (index == 0) {
      f.name = KEL_TRY(readString());
    } else if (index > kStaticEntries) {
      return fail(Error::DynamicTableForbidden);
    } else {
      f.name = kStaticTable[index - 1].name;
    }
    f.value = KEL_TRY(readString());
    return std::optional<Field>(f);
  }
  return std::optional<Field>{};
}

}  // namespace kel::push_hpack
