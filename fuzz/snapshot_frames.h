// Recomputes the CRC-32C of every snapshot record of a framed input, so a
// mutated payload still passes the record check and reaches the decoders
// that build state from it (integrity, re-freeze and re-encode checks run
// only on inputs the framing accepts). The walk starts after the envelope
// when one is present and stops at the first record whose declared length
// runs past the input, leaving that record as the fuzzer made it.
#pragma once

#include <cstdint>
#include <span>

#include "simd/crc32c.h"
#include "terminal/snapshot/envelope.h"
#include "terminal/snapshot/record.h"

namespace snapshot_frames {

inline void refreshCrcs(std::span<std::uint8_t> b) {
  namespace record = kel::terminal::snapshot::record;
  namespace envelope = kel::terminal::snapshot::envelope;
  std::size_t off = 0;
  if (b.size() >= envelope::kLen) {
    kel::terminal::snapshot::io::MemorySource src(std::span<const std::uint8_t>(b.data(), envelope::kLen));
    if (envelope::decode(src)) off = envelope::kLen;
  }
  while (off + record::kHeaderLen <= b.size()) {
    const std::uint64_t len = std::uint64_t{b[off + 2]} | std::uint64_t{b[off + 3]} << 8 |
                              std::uint64_t{b[off + 4]} << 16 | std::uint64_t{b[off + 5]} << 24;
    if (len > b.size() - off - record::kHeaderLen) return;
    kel::crc32c::Crc32c crc;
    crc.update(b.subspan(off, 6));
    crc.update(b.subspan(off + record::kHeaderLen, len));
    const std::uint32_t c = crc.final();
    for (int i = 0; i < 4; ++i) b[off + 6 + i] = static_cast<std::uint8_t>(c >> (8 * i));
    off += record::kHeaderLen + len;
  }
}

}  // namespace snapshot_frames
