/*
 * Frames payloads as records of tag, length, checksum and bytes, and reads them back. Writer holds
 * a payload in scratch memory until finish(), because the header in front of it needs the final
 * length and checksum. Reader serves the payload from the source's buffer when all of it is there,
 * and otherwise streams it through a small buffer, hashing as it goes. In both cases the record is
 * accepted only by finish(), once every byte has been read or discarded.
 */
#include "terminal/snapshot/record.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/assert.h"
#include "base/out_of_memory.h"

namespace kel::terminal::snapshot::record {

std::array<std::uint8_t, kHeaderLen> Header::encode() const {
  std::array<std::uint8_t, kHeaderLen> b;
  io::putInt(b.data(), tag);
  io::putInt(b.data() + 2, payload_len);
  io::putInt(b.data() + 6, crc32c);
  return b;
}

Header Header::decode(std::span<const std::uint8_t, kHeaderLen> b) {
  return Header{io::getInt<std::uint16_t>(b.data()), io::getInt<std::uint32_t>(b.data() + 2),
                io::getInt<std::uint32_t>(b.data() + 6)};
}

// Same layout as the first six header bytes. Hashing them ahead of the payload means a damaged tag
// or length fails the checksum too.
std::array<std::uint8_t, kChecksumPrefixLen> encodeChecksumPrefix(std::uint16_t tag,
                                                                  std::uint32_t payload_len) {
  std::array<std::uint8_t, kChecksumPrefixLen> b;
  io::putInt(b.data(), tag);
  io::putInt(b.data() + 2, payload_len);
  return b;
}

Checksum Checksum::init(std::uint16_t tag, std::uint32_t payload_len) {
  Checksum c;
  c.crc_.update(encodeChecksumPrefix(tag, payload_len));
  return c;
}

// ---- Writer ----

Writer::Scratch::~Scratch() {
  if (data_) alloc_.free(data_, cap_, 1);
}

Result<void> Writer::Scratch::write(std::span<const std::uint8_t> in) {
  KEL_ASSERT(open);
  // Written as a subtraction so that a huge input cannot wrap the sum. The flag tells this refusal
  // from a failed allocation, which returns the same error.
  if (in.size() > max_ - len_) {
    limit_exceeded = true;
    return fail(Error::OutOfMemory);
  }
  const std::size_t need = len_ + in.size();
  if (need > cap_) {
    // Doubling, but never past the limiting allocator's limit before the
    // payload itself needs more: only a payload past it is refused.
    const std::size_t cap_max = limited ? limited->limit() : max_;
    // With a limit of 1,000, 512 bytes held and 100 more to write, doubling gives 1,024, so the
    // capacity becomes 1,000.
    std::size_t grown = std::max({need, cap_ * 2, std::size_t{256}});
    if (grown > cap_max) grown = std::max(need, cap_max);
    void* p = data_ ? alloc_.remap(data_, cap_, 1, grown) : alloc_.alloc(grown, 1);
    // data_ and cap_ change only after success, so until then they still describe the old block.
    if (p == nullptr) return fail(Error::OutOfMemory);
    data_ = static_cast<std::uint8_t*>(p);
    cap_ = grown;
  }
  if (!in.empty()) std::memcpy(data_ + len_, in.data(), in.size());
  len_ = need;
  return {};
}

Writer::Writer(io::ByteWriter& destination, std::size_t max_payload)
    : destination_(destination), scratch_(datastruct::heapAllocator(), max_payload) {}

// max_ is left unbounded here, so the allocator's own limit is the one that applies.
Writer::Writer(io::ByteWriter& destination, datastruct::limited_allocator::LimitedAllocator& scratch)
    : destination_(destination), scratch_(scratch, std::numeric_limits<std::size_t>::max()) {
  scratch_.limited = &scratch;
}

// Every begin must be closed by finish() or cancel() before the writer goes away.
Writer::~Writer() { KEL_ASSERT(!scratch_.open && scratch_.empty()); }

void Writer::begin(Tag tag) { beginRaw(static_cast<std::uint16_t>(tag)); }

void Writer::beginRaw(std::uint16_t tag) {
  KEL_ASSERT(!scratch_.open && scratch_.empty());
  active_tag_ = tag;
  scratch_.open = true;
}

void Writer::cancel() {
  scratch_.clear();
  scratch_.open = false;
  active_tag_ = 0;
}

Result<void> Writer::finish() {
  KEL_ASSERT(scratch_.open);
  // Runs on every return, so the writer is ready for another begin() even when finish() fails.
  struct Reset {
    Writer& w;
    ~Reset() { w.cancel(); }
  } reset{*this};

  const std::span<const std::uint8_t> payload = scratch_.bytes();
  // Must precede the cast, which would cut a larger size down to 32 bits.
  if (payload.size() > kMaxPayloadLen) return fail(Error::PayloadTooLarge);
  const auto len = static_cast<std::uint32_t>(payload.size());
  Checksum crc = Checksum::init(active_tag_, len);
  crc.update(payload);
  const Header h{active_tag_, len, crc.final()};
  KEL_TRY_VOID(destination_.write(h.encode()));
  if (!payload.empty()) KEL_TRY_VOID(destination_.write(payload));
  return {};
}

// ---- Reader ----

Reader Reader::initHeader(io::Source& source, const Header& header) {
  Reader r(source, header);
  const auto buffered = source.buffered();
  if (buffered.size() >= header.payload_len) {
    r.borrowed_ = true;
    r.payload_ = buffered.first(header.payload_len);
  } else {
    r.limit_ = header.payload_len;
    r.checksum_ = Checksum::init(header.tag, header.payload_len);
  }
  return r;
}

Result<Reader> Reader::init(io::Source& source) {
  const Header h = KEL_TRY(nextHeader(source));
  return initHeader(source, h);
}

std::uint64_t Reader::remaining() const {
  if (borrowed_) return payload_.size() - pos_;
  return (buf_end_ - buf_begin_) + limit_;
}

Result<std::size_t> Reader::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (borrowed_) {
    const std::size_t n = std::min(out.size(), payload_.size() - pos_);
    if (n > 0) std::memcpy(out.data(), payload_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  if (buf_begin_ == buf_end_) {
    if (limit_ == 0) return 0;
    // Capped at limit_ so that a refill never takes bytes of the next record.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit_, buf_.size()));
    const std::size_t got = KEL_TRY(source_->read(std::span(buf_.data(), want)));
    // The input ended inside the payload.
    if (got == 0) return fail(Error::EndOfStream);
    // Hashed on arrival, not on delivery, so buffered bytes that discard() drops are already
    // covered.
    checksum_.update(std::span(buf_.data(), got));
    limit_ -= got;
    buf_begin_ = 0;
    buf_end_ = got;
  }
  const std::size_t n = std::min(out.size(), buf_end_ - buf_begin_);
  std::memcpy(out.data(), buf_.data() + buf_begin_, n);
  buf_begin_ += n;
  return n;
}

Result<void> Reader::discard() {
  if (borrowed_) {
    pos_ = payload_.size();
    return {};
  }
  // limit_ counts only bytes not yet fetched: with 100 buffered and 900 to come, the 100 are
  // dropped and 900 skipped. Skipping goes through read(), which keeps the checksum running.
  buf_begin_ = buf_end_;
  return io::skip(*this, limit_);
}

Result<void> Reader::finish() {
  if (remaining() != 0) return fail(Error::PayloadNotExhausted);
  std::uint32_t crc;
  if (borrowed_) {
    Checksum c = Checksum::init(header_.tag, header_.payload_len);
    c.update(payload_);
    crc = c.final();
  } else {
    crc = checksum_.final();
  }
  if (crc != header_.crc32c) return fail(Error::InvalidChecksum);
  // A borrowed record leaves the source only once its checksum matches; a streamed one has already
  // been taken from it.
  if (borrowed_) source_->consume(payload_.size());
  return {};
}

Result<Header> nextHeader(io::Source& source) {
  for (;;) {
    std::array<std::uint8_t, kHeaderLen> b;
    KEL_TRY_VOID(io::readExact(source, b));
    const Header h = Header::decode(b);
    if (known(h.tag)) return h;
    Reader skipped = Reader::initHeader(source, h);
    // Unknown records are still verified, so a known tag damaged into an unknown one ends in
    // InvalidChecksum instead of being silently skipped.
    KEL_TRY_VOID(skipped.discard());
    KEL_TRY_VOID(skipped.finish());
  }
}

}  // namespace kel::terminal::snapshot::record
