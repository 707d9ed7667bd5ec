// Fuzzes the snapshot record framing and the persisted-scrollback manifest.
// Invariants after each input:
//  - reading the stream from memory (payloads checked in place) and through a
//    small pull buffer (payloads hashed as they stream) gives the same records
//    or the same error;
//  - records that were accepted re-encode to a stream that reads back to the
//    same records, byte for byte equal to the input when it skipped nothing;
//  - a manifest that decodes encodes back to the same 112 bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "terminal/snapshot/envelope.h"
#include "terminal/snapshot/record.h"
#include "termio/persisted_scrollback.h"

namespace {

namespace io = kel::terminal::snapshot::io;
namespace record = kel::terminal::snapshot::record;

struct Rec {
  std::uint16_t tag;
  std::vector<std::uint8_t> payload;
  bool operator==(const Rec&) const = default;
};

kel::Result<std::vector<Rec>> readAll(io::Source& src, const auto& at_end, std::size_t& skipped) {
  KEL_TRY_VOID(kel::terminal::snapshot::envelope::decode(src));
  std::vector<Rec> out;
  while (!at_end()) {
    auto h = KEL_TRY(record::nextHeader(src));
    auto r = record::Reader::initHeader(src, h);
    std::vector<std::uint8_t> payload;
    std::uint8_t chunk[256];
    for (;;) {
      const std::size_t n = KEL_TRY(r.payloadReader().read(chunk));
      if (n == 0) break;
      payload.insert(payload.end(), chunk, chunk + n);
    }
    KEL_TRY_VOID(r.finish());
    out.push_back({h.tag, std::move(payload)});
  }
  std::size_t known_bytes = kel::terminal::snapshot::envelope::kLen;
  for (const auto& r : out) known_bytes += record::kHeaderLen + r.payload.size();
  skipped = known_bytes;
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  std::size_t known_a = 0, known_b = 0;
  io::MemorySource mem(bytes);
  auto a = readAll(mem, [&] { return mem.atEnd(); }, known_a);

  std::size_t pos = 0;
  // Buffers of a few bytes cross every header and payload boundary on small
  // inputs; a large input (a whole snapshot) pulls in larger pieces, or its
  // byte-at-a-time callbacks would be most of the run.
  const std::size_t capacity = (size > 0 ? 1 + data[0] % 64 : 1) * (size > 4096 ? 64 : 1);
  io::PullSource pulled(
      [&](std::span<std::uint8_t> out) -> kel::Result<std::size_t> {
        const std::size_t n = std::min(out.size(), size - pos);
        std::copy_n(data + pos, n, out.begin());
        pos += n;
        return n;
      },
      capacity);
  auto b = readAll(pulled, [&] { return pos == size && pulled.buffered().empty(); }, known_b);
  check(a.has_value() == b.has_value());
  if (!a) {
    check(a.error() == b.error());
  } else {
    check(*a == *b);
    std::vector<std::uint8_t> again;
    io::VectorWriter dest(again);
    check(kel::terminal::snapshot::envelope::encode(dest).has_value());
    record::Writer w(dest);
    for (const auto& r : *a) {
      w.beginRaw(r.tag);
      check(w.writer().write(r.payload).has_value());
      check(w.finish().has_value());
    }
    if (known_a == size) check(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()));
    std::size_t unused = 0;
    io::MemorySource src(again);
    auto c = readAll(src, [&] { return src.atEnd(); }, unused);
    check(c.has_value() && *c == *a);
  }

  namespace ps = kel::termio::persisted_scrollback;
  if (auto m = ps::Manifest::decode(bytes)) {
    const auto enc = m->encode();
    check(std::equal(enc.begin(), enc.end(), bytes.begin(), bytes.end()));
  }
  (void)ps::countHistoryPageRecords(bytes);
  (void)ps::snapshotHistoryPageCount(bytes);
  return 0;
}
