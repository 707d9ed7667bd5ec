// The relay form of a send-paste request and its answer, as a session host
// reads a sender's payload and a sender reads the host's reply; a delivery
// record as the relay store reads one (and its staging file name); a prompt
// hook's input as marker matching reads it; a phone's file request, and the
// file verb run on it; a reader's query of a session host's client-metadata
// endpoint; the reply frame as the sender reads it off the host's socket
// (first byte 250). The first byte picks the reader, the rest is the
// payload. Invariants: a reply that decodes is one of the canonical forms
// and encodes to exactly its bytes; a delivery's metadata and the sender
// envelope re-encode to texts that read back to the same values; a delivery
// re-encoded from what was decoded decodes to the same body, flags, screen
// hash and metadata; a record that decodes encodes to a text that decodes
// to the same record; the inventory of a prompt only lists tokens the
// grammar accepts at their offsets, well-formed spans lie inside the prompt,
// and the statement of any classification fits its 4,096 bytes; an accepted
// metadata query keeps its cursor and token within bounds.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "relay/client_metadata_server.h"
#include "relay/mobile_file_read.h"
#include "relay/relay_match.h"
#include "relay/relay_provenance.h"
#include "relay/relay_store.h"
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

void record(std::string_view text) {
  // The text as a name the store's sweep lists too.
  if (auto id = kel::relay_store::parseStagingName(text)) {
    require(kel::relay_store::parseStagingName(kel::relay_store::stagingName(*id)) == id,
            "a staging name names its id");
  }
  auto r = prov::Record::decode(text);
  if (!r) return;
  const std::string again = r->encode();
  require(again.size() <= prov::kRecordMax, "an encoded record fits its limit");
  auto back = prov::Record::decode(again);
  require(back.has_value() && *back == *r, "a record reads back as written");
  require(kel::relay_store::parseFinalName(kel::relay_store::finalName(r->delivery_id)) == r->delivery_id,
          "a record's file name names its id");
}

void prompt(std::string_view envelope) {
  auto p = kel::relay_match::decodePrompt(envelope);
  require(p.has_value(), "decoding a hook input fails only for memory");
  // The raw bytes as a prompt too, so the marker grammar sees them directly.
  const std::string raw(envelope);
  const std::string* decoded = *p ? &**p : nullptr;
  for (const std::string* text : {decoded, &raw}) {
    if (!text) continue;
    const std::string norm = prov::normalizeLineEndings(*text);
    require(norm.size() <= text->size(), "normalising never grows a prompt");
    const auto inv = prov::inventory(norm);
    require(inv.nonces.size() <= prov::kMaxNonces, "at most four nonces");
    std::vector<std::optional<prov::Record>> records(inv.nonces.size());
    for (std::size_t i = 0; i < inv.nonces.size(); ++i) {
      const auto& m = inv.nonces[i];
      auto first = prov::parseToken(norm, m.first_position);
      require(first.has_value() && first->nonce == m.nonce, "an entry starts at a token of its nonce");
      if (!m.wellFormed()) continue;
      const auto s = m.span();
      require(s.outer_start <= s.inner_start && s.inner_start <= s.inner_end && s.inner_end <= s.outer_end &&
                  s.outer_end <= norm.size(),
              "a span lies inside the prompt");
      // A record that matches what the prompt carries, so classification
      // reaches its content check.
      prov::Record rec;
      rec.delivery_id = prov::deliveryId(m.nonce);
      rec.target_backing = "s1.g1";
      rec.mark = prov::MarkOutcome::markedFor(prov::Foreground::claude);
      const std::string_view inner = std::string_view(norm).substr(s.inner_start, s.inner_end - s.inner_start);
      rec.body = prov::digestOf(inner);
      rec.presentations = prov::Presentations::ofBody(inner);
      rec.framing = prov::Framing::fenced;
      records[i] = rec;
    }
    auto results = prov::classify(norm, inv.slice(), records, prov::Binding{"s1.g1"}, 1);
    require(results.size() == inv.nonces.size(), "one result per nonce");
    require(prov::renderContext(results).size() <= prov::kContextMax, "a statement fits its buffer");
  }
}

// A phone's file request: what decodes stays within its bounds, and a probe
// resolves to an absolute path or a refusal, never anything else.
void fileRequest(std::string_view body) {
  namespace mfr = kel::mobile_file_read;
  auto r = mfr::decodeRequest(body);
  if (!r) return;
  if (const auto* f = std::get_if<mfr::Fetch>(&*r)) {
    require(f->path.starts_with("/") && f->identity.size <= f->maximum && f->maximum <= mfr::kFileMax,
            "a fetch keeps its bounds");
    return;
  }
  const auto& p = std::get<mfr::Probe>(*r);
  auto path = mfr::resolveCandidate(p, mfr::Host{"box", "/home/u"});
  if (path) require(path->starts_with("/") && path->size() < 4096, "a resolved path is absolute and bounded");
}

std::uint64_t bigEndian(std::string_view s, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = v << 8 | std::uint8_t(s[at + i]);
  return v;
}

void appendBigEndian(std::string& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out += char(v >> (8 * i));
}

struct FileAnswer {
  std::optional<std::string> metadata;
  std::uint64_t data = 0;
  bool complete = false;
};

// The verb run as a phone runs it over SSH: the request on its standard
// input, its answer read back from its standard output. An answer echoes the
// request's first 24 bytes, then frames of at most 32,768 bytes of which at
// most one is metadata and the last is complete or one failure byte; a
// request the verb cannot read gets no answer at all.
std::optional<FileAnswer> runVerb(std::string_view body) {
  namespace mfr = kel::mobile_file_read;
  std::string request(mfr::kMagic);
  request += '\x01';
  request.append(16, 'c');
  appendBigEndian(request, body.size(), 4);
  request += body;
  const int in = ::memfd_create("request", MFD_CLOEXEC);
  const int out = ::memfd_create("answer", MFD_CLOEXEC);
  require(in >= 0 && out >= 0, "memfd");
  require(::write(in, request.data(), request.size()) == static_cast<ssize_t>(request.size()), "write");
  require(::lseek(in, 0, SEEK_SET) == 0, "rewind");
  const int saved_in = ::dup(STDIN_FILENO);
  const int saved_out = ::dup(STDOUT_FILENO);
  require(saved_in >= 0 && saved_out >= 0 && ::dup2(in, STDIN_FILENO) >= 0 && ::dup2(out, STDOUT_FILENO) >= 0,
          "the verb's standard input and output");
  const int status = mfr::run();
  require(::dup2(saved_in, STDIN_FILENO) >= 0 && ::dup2(saved_out, STDOUT_FILENO) >= 0, "restore");
  ::close(saved_in);
  ::close(saved_out);
  ::close(in);
  const std::string answer = fuzz_support::readFile("/proc/self/fd/" + std::to_string(out));
  ::close(out);
  require(status == 0 || status == 1, "the verb exits 0 or 1");
  if (answer.empty()) {
    require(status == 1, "a request that is not answered fails");
    return std::nullopt;
  }
  require(answer.size() >= mfr::kEchoSize && answer.compare(0, mfr::kEchoSize, request, 0, mfr::kEchoSize) == 0,
          "an answer echoes the request's header");
  FileAnswer got;
  std::size_t at = mfr::kEchoSize;
  bool ended = false;
  while (at < answer.size()) {
    require(!ended && answer.size() - at >= 5, "frames are whole and end the answer");
    const auto kind = static_cast<mfr::Kind>(answer[at]);
    const std::uint64_t n = bigEndian(answer, at + 1, 4);
    require(n <= mfr::kChunkMax && answer.size() - at - 5 >= n, "a frame is within its bound");
    const std::string_view payload = std::string_view(answer).substr(at + 5, n);
    at += 5 + n;
    switch (kind) {
      case mfr::Kind::metadata:
        require(!got.metadata && got.data == 0, "metadata comes once, first");
        got.metadata = std::string(payload);
        break;
      case mfr::Kind::data: got.data += n; break;
      case mfr::Kind::complete:
        require(n == 0 && got.metadata, "complete is empty and follows the metadata");
        got.complete = ended = true;
        break;
      case mfr::Kind::failure: require(n == 1, "a failure is one reason byte"); ended = true; break;
      default: require(false, "a frame of a known kind");
    }
  }
  require(ended && got.complete == (status == 0), "the last frame is the exit status's");
  return got;
}

// A phone's probe, then the fetch it sends for what the probe answered, as
// it does before showing a file: the fetch's data is the probed size.
void fileVerb(std::string_view body) {
  auto probed = runVerb(body);
  if (!probed || !probed->complete || body.empty() || body[0] != 1) return;
  const std::string& m = *probed->metadata;
  std::size_t at = 0;
  std::string path;
  for (int i = 0; i < 3; ++i) {
    require(m.size() - at >= 4, "a metadata string is whole");
    const std::uint64_t n = bigEndian(m, at, 4);
    require(m.size() - at - 4 >= n, "a metadata string is whole");
    path = m.substr(at + 4, n);
    at += 4 + n;
  }
  require(m.size() - at == 7 * 8, "the metadata ends with the identity's seven numbers");
  const std::uint64_t file_size = bigEndian(m, at + 16, 8);
  if (file_size > (1u << 20)) return;
  std::string fetch(1, '\x02');
  appendBigEndian(fetch, path.size(), 4);
  fetch += path;
  fetch += m.substr(at);
  appendBigEndian(fetch, file_size, 8);
  auto fetched = runVerb(fetch);
  require(fetched.has_value(), "a fetch is answered");
  if (fetched->complete) require(fetched->data == file_size, "a complete fetch sends the probed size");
}

void metadataQuery(std::string_view in) {
  auto q = kel::client_metadata_server::parseQuery(in);
  if (!q) return;
  fuzz_support::require(q->cursor <= 128 && !q->backing.empty(), "cursor and backing");
  fuzz_support::require(!q->token || (!q->token->empty() && q->token->size() <= 64), "a token of 1 to 64 bytes");
}

// The bytes a session host answers a sender with, read off a socket whose
// peer wrote them all and closed: the sender's reader of the reply frame.
void replyOffTheSocket(std::string_view bytes) {
  if (bytes.size() > 65536) return;  // within one socket buffer
  int sv[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
  require(::write(sv[0], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
  ::close(sv[0]);
  auto got = wire::readReplyWithin(sv[1], kel::ipc::Deadline::after(1'000'000'000));
  if (got) require(got->encode().size() <= wire::kReplyMax, "a reply read off the socket fits its limit");
  ::close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view payload = fuzz_support::text(data + 1, size - 1);
  // A first byte no older seed starts with: the reply frame off a socket.
  if (data[0] == 250) {
    replyOffTheSocket(payload);
    return 0;
  }
  switch (data[0] % 8) {
    case 0: reply(payload); break;
    case 1: metadata(payload); break;
    case 2: envelope(payload); break;
    case 3: request(payload); break;
    case 4: record(payload); break;
    case 5: prompt(payload); break;
    case 6:
      fileRequest(payload);
      fileVerb(payload);
      break;
    case 7: metadataQuery(payload); break;
  }
  return 0;
}
