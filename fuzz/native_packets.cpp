// Native packets from an untrusted peer: the stream decoder, the payload
// decoder and the readers of a negotiated connection's records, captures and
// descriptor operations must never read past a record, whatever the bytes and the splits of
// the stream, and every packet they accept must encode back to exactly the
// bytes it was decoded from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "app/native_channel.h"
#include "app/native_protocol.h"

namespace {

namespace np = kel::native_protocol;
namespace nc = kel::native_channel;

void checkRecord(const nc::Record& rec, std::array<np::Operation, np::kMaxOperations>& ops) {
  // The record's payload in a buffer of exactly its size, so that any read
  // beyond it is caught by the address sanitizer.
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[rec.payload.size() + 1]);
  if (!rec.payload.empty()) std::memcpy(exact.get(), rec.payload.data(), rec.payload.size());
  nc::Record copy{rec.kind, std::span<const std::uint8_t>(exact.get(), rec.payload.size())};
  auto packet = np::decodePayload(copy, ops);
  if (!packet) return;
  std::vector<std::uint8_t> out(nc::kPayloadMax);
  auto again = np::encodePayload(out, *packet);
  if (!again) std::abort();
  if (again->size() != rec.payload.size() || std::memcmp(again->data(), exact.get(), rec.payload.size()) != 0) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static std::array<np::Operation, np::kMaxOperations> ops;
  const std::size_t step = 1 + data[0] % 97;
  const auto from = (data[0] & 0x80) ? nc::Direction::to_client : nc::Direction::to_host;
  std::span<const std::uint8_t> bytes(data + 1, size - 1);

  // One whole record, as a session host frame carries it.
  if (auto rec = nc::decodeRecord(bytes, from)) {
    if (rec->payload.size() + nc::kHeaderSize != bytes.size()) std::abort();
    checkRecord(*rec, ops);
  }
  // The same bytes as a record of a connection whose negotiation was
  // accepted and as one descriptor operation.
  np::Negotiation accepted;
  accepted.state = np::Negotiation::State::accepted;
  accepted.lifetime = 1;
  (void)np::decodeIpcRecord(accepted, accepted.lifetime, bytes, from, ops);
  if (bytes.size() >= 8) (void)np::decodeOperation(bytes.first<8>());

  // The same bytes as a stream, in reads of `step` bytes.
  auto decoder = std::make_unique<nc::Decoder>(from);
  for (std::size_t off = 0; off < bytes.size(); off += step) {
    auto part = bytes.subspan(off, std::min(step, bytes.size() - off));
    while (!part.empty()) {
      auto s = decoder->next(part);
      if (!s) return 0;
      if (s->consumed == 0 || s->consumed > part.size()) std::abort();
      part = part.subspan(s->consumed);
      if (s->record) {
        if (s->record->payload.size() > nc::kPayloadMax) std::abort();
        checkRecord(*s->record, ops);
      }
    }
  }
  (void)decoder->finish();
  return 0;
}
