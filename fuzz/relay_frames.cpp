// The relay form of a send-paste request and its answer, as a session host
// reads a sender's payload and a sender reads the host's reply. The first
// byte picks the reader, the rest is the payload. Invariants: a reply that
// decodes is one of the canonical forms and encodes to exactly its bytes; a
// delivery's metadata and the sender envelope re-encode to texts that read
// back to the same values; a delivery re-encoded from what was decoded
// decodes to the same body, flags, screen hash and metadata.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "relay/relay_provenance.h"
#include "relay/relay_wire.h"

namespace {

using fuzz_support::require;
namespace wire = kel::relay_wire;
namespace prov = kel::relay_provenance;

void reply(std::string_view payload) {
  auto r = wire::Reply::decode(payload);
  if (!r) return;
  const std::string again = r->encode();
  require(again == payload, "a reply that decodes is canonical");
  require(again.size() <= wire::kReplyMax, "a reply fits its limit");
}

void metadata(std::string_view bytes) {
  auto m = wire::Metadata::parse(bytes);
  if (!m) return;
  require(m->sender.validate().has_value(), "parsed metadata names a valid sender");
  auto encoded = wire::encodeMetadata(m->mark, m->sender);
  if (!encoded) return;  // too long once written out
  auto back = wire::Metadata::parse(*encoded);
  require(back.has_value() && back->mark == m->mark && back->sender == m->sender, "metadata reads back as written");
}

void envelope(std::string_view text) {
  auto s = prov::parseSenderEnvelope(text);
  if (!s) return;
  std::string out;
  prov::writeSenderEnvelope(out, *s);
  auto back = prov::parseSenderEnvelope(out);
  require(back.has_value() && *back == *s, "a sender envelope reads back as written");
}

void request(std::string_view payload) {
  auto d = wire::decodeRequest(payload);
  require(d.has_value(), "decoding a request fails only for memory");
  if (d->kind != wire::ParentRequest::Kind::delivery) return;
  const auto& req = d->request;
  require(!req.keys, "a relay delivery is never keys");
  std::optional<std::array<std::uint8_t, kel::ipc::kScreenHashSize>> hash;
  if (req.screen.kind == kel::ipc::ScreenExpectation::Kind::assert_hash) hash = req.screen.hash;
  auto meta = wire::encodeMetadata(d->metadata.mark, d->metadata.sender);
  if (!meta) return;
  auto again = wire::encodeRequest(req.body, req.submit, hash, *meta);
  if (!again) return;
  auto back = wire::decodeRequest(*again);
  require(back.has_value() && back->kind == wire::ParentRequest::Kind::delivery, "a delivery reads back as one");
  require(back->request.body == req.body && back->request.submit == req.submit &&
              back->request.screen.kind == req.screen.kind &&
              (req.screen.kind != kel::ipc::ScreenExpectation::Kind::assert_hash ||
               back->request.screen.hash == req.screen.hash) &&
              back->metadata.mark == d->metadata.mark && back->metadata.sender == d->metadata.sender,
          "a delivery reads back to the same request");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view payload = fuzz_support::text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: reply(payload); break;
    case 1: metadata(payload); break;
    case 2: envelope(payload); break;
    case 3: request(payload); break;
  }
  return 0;
}
