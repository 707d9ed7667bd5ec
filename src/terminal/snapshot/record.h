// The record framing shared by every snapshot format: a persisted or
// transferred terminal snapshot is a stream of self-checking records.
//
// Record layout (all integers little-endian):
//
//   offset  width  field
//   0       u16    tag          record kind (Tag)
//   2       u32    payload_len  payload bytes after the 10-byte header
//   6       u32    crc32c       CRC-32C over the tag bytes, the length bytes and
//                               the payload, in wire order (not over itself)
//   10      ...    payload
//
// Tags 1 to 10 are known; tag 0 and tags above 10 are legal and skipped by
// the reader after their length and checksum have been verified, so newer
// writers can add records. A stream that starts with a terminal record is
// preceded by the envelope (envelope.h). Which record may follow which is the
// stream decoder's business, not this module's.
//
// Writer assembles one record completely in memory before it reaches the
// destination, so a destination never receives a header whose length or CRC
// is wrong. Reader checks one record: when the payload already sits in the
// source's buffer it is read in place and checksummed once at finish();
// otherwise it is pulled through a 256-byte hashing buffer. After any error
// the source is at an undefined position and the stream is abandoned.
//
// Used by every record encoder and decoder, on whichever single thread runs
// them (the session host loop, the persist worker, a history reader).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/error.h"
#include "datastruct/allocator.h"
#include "datastruct/limited_allocator.h"
#include "simd/crc32c.h"
#include "terminal/snapshot/io.h"

namespace kel::terminal::snapshot::record {

enum class Tag : std::uint16_t {
  terminal = 1,
  screen = 2,
  page = 3,
  history = 4,
  ready = 5,
  finish = 6,
  continuation = 7,
  kitty_image_storage = 8,
  kitty_image_payload = 9,
  kitty_image_page_placements = 10,
};

// True for the tags this build understands (1 to 10).
constexpr bool known(std::uint16_t tag) { return tag >= 1 && tag <= 10; }

inline constexpr std::size_t kHeaderLen = 10;
inline constexpr std::size_t kChecksumPrefixLen = 6;
inline constexpr std::uint64_t kMaxPayloadLen = std::numeric_limits<std::uint32_t>::max();

struct Header {
  std::uint16_t tag = 0;  // raw: unknown tags are representable
  std::uint32_t payload_len = 0;
  std::uint32_t crc32c = 0;

  std::array<std::uint8_t, kHeaderLen> encode() const;
  static Header decode(std::span<const std::uint8_t, kHeaderLen> bytes);
};

// The 6 bytes (tag, payload_len) every record checksum starts with.
std::array<std::uint8_t, kChecksumPrefixLen> encodeChecksumPrefix(std::uint16_t tag,
                                                                  std::uint32_t payload_len);

// A CRC-32C register seeded with the checksum prefix.
class Checksum {
 public:
  static Checksum init(std::uint16_t tag, std::uint32_t payload_len);
  void update(std::span<const std::uint8_t> bytes) { crc_.update(bytes); }
  std::uint32_t final() const { return crc_.final(); }

 private:
  crc32c::Crc32c crc_;
};

class Writer {
 public:
  // max_payload bounds the scratch; a payload write beyond it is OutOfMemory.
  explicit Writer(io::ByteWriter& destination,
                  std::size_t max_payload = std::numeric_limits<std::size_t>::max());
  // The scratch grows through `scratch`, which refuses a payload past its
  // limit (OutOfMemory, and the allocator records the refusal); growth never
  // asks past the limit before a payload needs it.
  Writer(io::ByteWriter& destination, datastruct::limited_allocator::LimitedAllocator& scratch);
  // Precondition: no record open.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Opens a record. Precondition: none is open.
  void begin(Tag tag);
  void beginRaw(std::uint16_t tag);
  // Payload bytes of the open record go here.
  io::ByteWriter& writer() { return scratch_; }
  // Frames the open record and writes it; the Writer is ready for the next
  // record whatever the outcome.
  Result<void> finish();
  // Abandons the open record; nothing is written.
  void cancel();
  bool open() const { return scratch_.open; }
  // A payload write was refused for passing the bound (sticky).
  bool limitExceeded() const {
    return scratch_.limit_exceeded || (scratch_.limited && scratch_.limited->limitExceeded());
  }

 private:
  class Scratch final : public io::ByteWriter {
   public:
    Scratch(datastruct::Allocator& alloc, std::size_t max) : alloc_(alloc), max_(max) {}
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    Result<void> write(std::span<const std::uint8_t> bytes) override;
    std::span<const std::uint8_t> bytes() const { return {data_, len_}; }
    bool empty() const { return len_ == 0; }
    void clear() { len_ = 0; }
    bool open = false;
    bool limit_exceeded = false;
    datastruct::limited_allocator::LimitedAllocator* limited = nullptr;

   private:
    datastruct::Allocator& alloc_;
    std::size_t max_;  // the bound checked here; with `limited`, its limit caps growth
    std::uint8_t* data_ = nullptr;
    std::size_t len_ = 0;
    std::size_t cap_ = 0;
  };

  io::ByteWriter& destination_;
  Scratch scratch_;
  std::uint16_t active_tag_ = 0;
};

// Reads the header of the next record with a known tag, verifying and
// skipping unknown records on the way. A clean end of input is EndOfStream.
Result<Header> nextHeader(io::Source& source);

// The checking reader of one record's payload; itself the payload reader.
class Reader final : public io::ByteReader {
 public:
  // Starts on a header just read from `source`.
  static Reader initHeader(io::Source& source, const Header& header);
  // nextHeader followed by initHeader.
  static Result<Reader> init(io::Source& source);

  Reader(Reader&&) = default;
  Reader& operator=(Reader&&) = default;

  const Header& header() const { return header_; }
  io::ByteReader& payloadReader() { return *this; }
  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  // Payload bytes not yet read; decoders bound their allocations by it.
  std::uint64_t remaining() const;
  // True when the whole payload sits in the source's buffer; inPlace() is
  // then its unread part (a decoder may look at it twice without reading).
  bool borrowed() const { return borrowed_; }
  std::span<const std::uint8_t> inPlace() const {
    return borrowed_ ? payload_.subspan(pos_) : std::span<const std::uint8_t>{};
  }
  // Reads and drops the rest of the payload.
  Result<void> discard();
  // PayloadNotExhausted when payload bytes are left, InvalidChecksum on a
  // mismatch; in-place payloads are then consumed from the source.
  Result<void> finish();

 private:
  Reader(io::Source& source, const Header& header) : source_(&source), header_(header) {}

  io::Source* source_;
  Header header_;
  bool borrowed_ = false;
  // Borrowed: the payload in the source's buffer and the read position in it.
  std::span<const std::uint8_t> payload_;
  std::size_t pos_ = 0;
  // Streaming: bytes still to pull from the source, the hashing buffer.
  std::uint64_t limit_ = 0;
  Checksum checksum_ = Checksum::init(0, 0);
  std::array<std::uint8_t, 256> buf_{};
  std::size_t buf_begin_ = 0;
  std::size_t buf_end_ = 0;
};

}  // namespace kel::terminal::snapshot::record
