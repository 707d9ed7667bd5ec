/*
 * Collects a glyph request body, classifies it by its first byte and, for a register, decodes the
 * outline it carries. CommandParser owns the text until complete moves it into the request, and
 * the option and payload views point into that string, so they must not outlive it. Options are
 * not stored parsed: each optionValue call scans the text again. Decoding goes from base64 to
 * bytes, then through one Reader whose position runs over contour ends, flags, x deltas and y
 * deltas in that order.
 */
#include "terminal/protocols/apc/glyph/request.h"

#include <array>
#include <cstring>
#include <new>

#include "base/out_of_memory.h"
#include "base/thread_scratch.h"
#include "datastruct/allocator.h"
#include "datastruct/limited_allocator.h"
#include "simd/base64.h"
#include "terminal/model/glyph/glossary.h"
#include "terminal/primitives/int_text.h"

namespace kel::terminal::apc::glyph::request {
namespace {

// Big-endian reader over the decoded payload; every overrun is malformed.
struct Reader {
  // A borrowed view; the decoded bytes must stay in place while the reader is used.
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;

  Result<std::uint8_t> u8() {
    if (pos + 1 > bytes.size()) return fail(Error::MalformedPayload);
    return bytes[pos++];
  }
  Result<std::uint16_t> u16() {
    if (pos + 2 > bytes.size()) return fail(Error::MalformedPayload);
    std::uint16_t v = static_cast<std::uint16_t>((bytes[pos] << 8) | bytes[pos + 1]);
    pos += 2;
    return v;
  }
  Result<std::int16_t> i16() { return static_cast<std::int16_t>(KEL_TRY(u16())); }
};

// Reads one coordinate list (x or y) as running sums of deltas.
Result<void> readCoordinates(Reader& r, std::span<const std::uint8_t> flags,
                             std::vector<Outline::Point>& points, bool is_x) {
  // With the short bit set, one byte holds the size of the step and the same bit its sign; without
  // it, the same bit means no step and no bytes, and otherwise a signed 16-bit step follows. For
  // x, flags 0x12, 0x02, 0x10 with bytes 5 and 3 give 5, 2, 2. points must be at least as long as
  // flags.
  const std::uint8_t short_bit = is_x ? 0x02 : 0x04;
  const std::uint8_t same_bit = is_x ? 0x10 : 0x20;
  std::int32_t value = 0;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const std::uint8_t f = flags[i];
    std::int32_t delta = 0;
    if (f & short_bit) {
      const std::uint8_t b = KEL_TRY(r.u8());
      delta = (f & same_bit) ? b : -static_cast<std::int32_t>(b);
    } else if (!(f & same_bit)) {
      delta = KEL_TRY(r.i16());
    }
    if (__builtin_add_overflow(value, delta, &value)) return fail(Error::MalformedPayload);
    (is_x ? points[i].x : points[i].y) = value;
  }
  return {};
}

// The per-point flags: up to 4,096 in a buffer held for the call, more on
// the heap through an allocator that refuses a list past 64 KiB.
class FlagList {
 public:
  static constexpr std::size_t kInline = 4096;
  FlagList() = default;
  // data_ may point into this object's own inline_, so a copy would point into the other object.
  FlagList(const FlagList&) = delete;
  FlagList& operator=(const FlagList&) = delete;
  ~FlagList() {
    if (data_ != inline_.data()) heap_.free(data_, size_, 1);
  }
  // Call once per object, as a second heap list would overwrite the pointer to the first. On
  // failure data_ still points at inline_, so the destructor frees nothing. Heap bytes are not
  // cleared; the caller has to write every flag before reading it.
  Result<void> init(std::size_t n) {
    if (n > kInline) {
      void* p = heap_.alloc(n, 1);
      if (p == nullptr) return fail(heap_.limitExceeded() ? Error::PayloadTooLarge : Error::OutOfMemory);
      data_ = static_cast<std::uint8_t*>(p);
    }
    size_ = n;
    return {};
  }
  std::span<std::uint8_t> span() { return {data_, size_}; }

 private:
  std::array<std::uint8_t, kInline> inline_{};
  datastruct::limited_allocator::LimitedAllocator heap_{datastruct::heapAllocator(), kMaxPayloadBytes};
  std::uint8_t* data_ = inline_.data();
  std::size_t size_ = 0;
};

}  // namespace

// Looking up "a" in "a=1;b;a=2=3" returns "2=3". "a=" returns an empty value, which is not the
// same as nothing.
std::optional<std::string_view> optionValue(std::string_view options, std::string_view key) {
  std::optional<std::string_view> found;
  while (!options.empty()) {
    const std::size_t semi = options.find(';');
    const std::string_view item = options.substr(0, semi);
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == key) found = item.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    options.remove_prefix(semi + 1);
  }
  return found;
}

std::optional<Result<std::uint32_t>> codePoint(std::string_view options) {
  auto v = optionValue(options, "cp");
  // Absent and unreadable stay separate because a clear request treats the first as "everything"
  // and the second as an error.
  if (!v) return std::nullopt;
  auto cp = int_text::parseUnsigned(*v, 0x1FFFFF, int_text::Form{16, true});
  if (!cp) return Result<std::uint32_t>(fail(Error::InvalidFormat));
  return Result<std::uint32_t>(static_cast<std::uint32_t>(*cp));
}

Result<Request> Request::parse(std::string raw) {
  if (raw.size() < 2 || raw[1] != ';') return fail(Error::InvalidFormat);
  switch (raw[0]) {
    case 's': return Request{Support{}};
    case 'q': return Request{Query{std::move(raw)}};
    case 'c': return Request{Clear{std::move(raw)}};
    case 'r': {
      const std::size_t last = raw.rfind(';');
      // The only ";" is the one after "r", so nothing separates options from payload.
      if (last == 1) return fail(Error::InvalidFormat);
      // In "r;cp=e0a0;AAAA" the last ";" is at 9, so payload_idx is 10 and the options are
      // "cp=e0a0;". An offset stays valid when the string is moved, which a stored view might not.
      return Request{Register{std::move(raw), last + 1}};
    }
    default: return fail(Error::InvalidFormat);
  }
}

Result<void> CommandParser::feedSlice(std::string_view bytes) {
  // With a limit of 10 and 8 bytes held, a slice of 3 is refused whole. Subtracting from the
  // limit, rather than adding the sizes, keeps the test free of overflow.
  if (bytes.size() > max_bytes_ - std::min(data_.size(), max_bytes_)) return fail(Error::OutOfMemory);
  if (!out_of_memory::attempt([&] {
    data_.append(bytes);
  })) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

Result<Request> CommandParser::complete() {
  std::string raw = std::move(data_);
  data_.clear();
  // A bare "r" becomes "r;" as well and is then refused by parse for want of a payload separator.
  if (raw.size() == 1) raw += ';';  // a bare "s", "q" or "c"
  return Request::parse(std::move(raw));
}

Result<Outline> Request::Register::decodeGlyfPayload() const {
  const std::string_view text = payload();
  const std::size_t n = text.size();
  if (n % 4 != 0) return fail(Error::MalformedPayload);
  // The decoded size is known from the text alone: 16 characters ending in "==" give 12 - 2 = 10
  // bytes. This lets an oversized payload be refused before anything is decoded.
  std::size_t size = n / 4 * 3;
  if (n > 0 && text[n - 1] == '=') {
    --size;
    if (text[n - 2] == '=') --size;
  }
  if (size > kMaxPayloadBytes) return fail(Error::PayloadTooLarge);

  // The decoded payload lives in a fixed 64 KiB buffer of the thread's.
  struct GlyfPayload;
  auto* buf = KEL_TRY((thread_scratch::get<std::array<std::uint8_t, kMaxPayloadBytes + 2>, GlyfPayload>()));
  auto decoded = simd::base64::decodeStrict(text, *buf, simd::base64::Padding::required);
  if (!decoded) return fail(Error::MalformedPayload);
  Reader r{*decoded};

  // The header is the contour count and 8 bytes of bounds; with this check, setting pos to 10
  // below cannot pass the end.
  if (decoded->size() < 10) return fail(Error::MalformedPayload);
  const std::int16_t contours = KEL_TRY(r.i16());
  r.pos = 10;  // the bounds are not used
  if (contours < 0) return fail(Error::CompositeUnsupported);
  Outline out;
  if (contours == 0) {
    // An empty glyph may stop after the header; if an instruction length follows, it must be 0.
    if (decoded->size() < 12) return out;
    if (KEL_TRY(r.u16()) != 0) return fail(Error::HintingUnsupported);
    return out;
  }
  KEL_TRY_VOID(out_of_memory::attempt([&]() -> Result<void> {
    out.contours.reserve(static_cast<std::size_t>(contours));
    for (int i = 0; i < contours; ++i) {
      const std::uint16_t end = KEL_TRY(r.u16());
      // Contour ends must rise strictly, so the last one gives the point count: ends 3 and 7 mean
      // 8 points, while 3 and 3 are refused.
      if (!out.contours.empty() && end <= out.contours.back()) return fail(Error::MalformedPayload);
      out.contours.push_back(end);
    }
    const std::size_t point_count = std::size_t{out.contours.back()} + 1;
    // A zero instruction length also means the flags start right behind it.
    if (KEL_TRY(r.u16()) != 0) return fail(Error::HintingUnsupported);
    // Bounds the count before the flag list and the points are allocated.
    if (point_count > kMaxPoints) return fail(Error::PayloadTooLarge);

    FlagList list;
    KEL_TRY_VOID(list.init(point_count));
    const std::span<std::uint8_t> flags = list.span();
    for (std::size_t filled = 0; filled < point_count;) {
      const std::uint8_t f = KEL_TRY(r.u8());
      flags[filled++] = f;
      if (f & 0x08) {
        const std::uint8_t repeat = KEL_TRY(r.u8());
        // A flag with bit 0x08 stands for itself plus repeat copies: 0x09 then 3 fills four
        // entries. The check keeps memset inside the list.
        if (filled + repeat > point_count) return fail(Error::MalformedPayload);
        std::memset(flags.data() + filled, f, repeat);
        filled += repeat;
      }
    }
    out.points.resize(point_count);
    // All x steps precede all y steps in the data, and both calls advance the same reader, so they
    // cannot be swapped.
    KEL_TRY_VOID(readCoordinates(r, flags, out.points, true));
    KEL_TRY_VOID(readCoordinates(r, flags, out.points, false));
    for (std::size_t i = 0; i < point_count; ++i) out.points[i].on_curve = (flags[i] & 0x01) != 0;
    return {};
  }));
  return out;
}

}  // namespace kel::terminal::apc::glyph::request
