/*
 * Encodes and decodes the frames of launch diagnostics, a four-byte big-endian length followed by
 * a small JSON object, and tracks the order in which they may arrive. `Decoder::feed` gathers
 * bytes into a frame, then `finish` checks its shape with `flatObject` and its members with
 * `validate`. The resulting messages go to `Observation::accept`, which moves from waiting to
 * ready to outcome and turns anything else into Invalid. Both the decoder and the observation stay
 * failed once they have failed.
 */
#include "ssh/launch_diagnostics_wire.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/strict_json.h"

namespace kel::launch_diagnostics_wire {
namespace {

using Value = strict_json::Value;
using Kind = Value::Kind;

// Outside strings: no arrays, one object, balanced.
bool flatObject(std::string_view body) {
  bool in_string = false;
  bool escaped = false;
  int open = 0;
  for (char c : body) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == ']') {
      return false;
    } else if (c == '{') {
      if (open != 0) return false;
      ++open;
    } else if (c == '}') {
      if (open == 0) return false;
      --open;
    }
  }
  return !in_string && open == 0;
}

std::optional<std::string_view> stringMember(const Value& object, std::string_view name) {
  const Value* v = object.find(name);
  if (v == nullptr || v->kind != Kind::String) return std::nullopt;
  return v->text;
}

std::optional<std::uint64_t> integerMember(const Value& object, std::string_view name) {
  const Value* v = object.find(name);
  if (v == nullptr || v->kind != Kind::Number) return std::nullopt;
  std::uint64_t n = 0;
  // Parsing into an unsigned type and requiring that the whole text is used refuses "-1", "1.0"
  // and "1e0"; a number beyond 64 bits fails through `ec`.
  auto [ptr, ec] = std::from_chars(v->text.data(), v->text.data() + v->text.size(), n);
  if (ec != std::errc() || ptr != v->text.data() + v->text.size()) return std::nullopt;
  return n;
}

// Each kind demands its own members by name and then an exact member count, which leaves no room
// for an unknown extra one.
Result<Message> validate(std::string_view body) {
  auto tree = strict_json::parseTree(body);
  if (!tree || tree->root().kind != Kind::Object) return fail(Error::InvalidObservation);
  const Value& root = tree->root();
  // A missing or non-integer version is an empty optional, which also compares unequal to 1 and is
  // refused.
  if (integerMember(root, "v") != 1u) return fail(Error::InvalidObservation);
  auto attempt_text = stringMember(root, "attempt");
  auto kind = stringMember(root, "kind");
  if (!attempt_text || !kind) return fail(Error::InvalidObservation);
  Message m;
  m.attempt = KEL_TRY(Reference::parse(*attempt_text));
  if (*kind == "ready") {
    auto slot = integerMember(root, "slot");
    // The range is checked on the full number before it is narrowed to a byte; 256 would otherwise
    // turn into slot 0.
    if (root.count != 4 || !slot || *slot >= kSlots) return fail(Error::InvalidObservation);
    m.body = Ready{static_cast<std::uint8_t>(*slot)};
    return m;
  }
  auto verb_text = stringMember(root, "verb");
  auto verb = verb_text ? verbFromName(*verb_text) : std::nullopt;
  if (!verb) return fail(Error::InvalidObservation);
  if (*kind == "begin") {
    if (root.count != 4) return fail(Error::InvalidObservation);
    m.body = Begin{*verb};
    return m;
  }
  if (*kind == "session_admitted") {
    if (root.count != 4) return fail(Error::InvalidObservation);
    m.body = OutcomeBody{*verb, Outcome::session_admitted};
    return m;
  }
  if (*kind == "parser_error") {
    // The reason is a fixed word, so no text of the sender's choosing gets through; an absent
    // reason compares unequal as well.
    if (root.count != 5 || stringMember(root, "reason") != "invalid_arguments") {
      return fail(Error::InvalidObservation);
    }
    m.body = OutcomeBody{*verb, Outcome::parser_error};
    return m;
  }
  if (*kind == "parser_refused") {
    if (root.count != 6 || stringMember(root, "option") != "--local-only" ||
        stringMember(root, "reason") != "unknown_option") {
      return fail(Error::InvalidObservation);
    }
    m.body = OutcomeBody{*verb, Outcome::parser_refused};
    return m;
  }
  return fail(Error::InvalidObservation);
}

}  // namespace

Result<Reference> Reference::parse(std::string_view text) {
  // The length test must come before the copy below, which takes exactly 32 characters.
  if (text.size() != 32 || !hex::isLowerHex(text)) return fail(Error::InvalidObservation);
  Reference r;
  std::memcpy(r.bytes.data(), text.data(), 32);
  return r;
}

Reference Reference::fresh() {
  std::uint8_t raw[16];
  io_ctx::randomBytes(raw, sizeof raw);
  Reference r;
  // Each byte becomes two digits at offset 2*i, so 16 random bytes fill the 32 characters that
  // `parse` accepts.
  for (std::size_t i = 0; i < 16; ++i) hex::writeByte(raw[i], r.bytes.data() + 2 * i);
  return r;
}

std::string_view verbName(Verb verb) { return verb == Verb::attach ? "attach" : "watch"; }

std::string_view outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::parser_refused: return "parser_refused";
    case Outcome::session_admitted: return "session_admitted";
    case Outcome::parser_error: return "parser_error";
  }
  return "parser_error";
}

std::optional<Verb> verbFromName(std::string_view name) {
  if (name == "attach") return Verb::attach;
  if (name == "watch") return Verb::watch;
  return std::nullopt;
}

// The returned span points into `storage`, which must outlive its use. A begin frame for attach
// has a body of 83 bytes, so the header is 0, 0, 0, 83 and the span covers 87.
Result<std::span<const char>> encode(const Message& message, std::array<char, kFrameMax>& storage) {
  // Checking the reference first matters because it is put between quotes unescaped; the other
  // inserted values are fixed words and a number.
  KEL_TRY(Reference::parse(message.attempt.view()));
  std::string body = "{\"v\":1,\"attempt\":\"";
  body += message.attempt.view();
  body += "\",\"kind\":\"";
  if (const auto* b = std::get_if<Begin>(&message.body)) {
    body += "begin\",\"verb\":\"";
    body += verbName(b->verb);
    body += "\"}";
  } else if (const auto* r = std::get_if<Ready>(&message.body)) {
    if (r->slot >= kSlots) return fail(Error::InvalidObservation);
    body += "ready\",\"slot\":";
    body += std::to_string(r->slot);
    body += "}";
  } else {
    const auto& o = std::get<OutcomeBody>(message.body);
    body += outcomeName(o.kind);
    body += "\",\"verb\":\"";
    body += verbName(o.verb);
    body += '"';
    if (o.kind == Outcome::parser_refused) body += ",\"option\":\"--local-only\",\"reason\":\"unknown_option\"";
    if (o.kind == Outcome::parser_error) body += ",\"reason\":\"invalid_arguments\"";
    body += '}';
  }
  // Must precede the copy, as it is what bounds the write into `storage`.
  if (body.size() > kMaxBody) return fail(Error::BufferTooSmall);
  const auto n = static_cast<std::uint32_t>(body.size());
  storage[0] = static_cast<char>(n >> 24);
  storage[1] = static_cast<char>(n >> 16);
  storage[2] = static_cast<char>(n >> 8);
  storage[3] = static_cast<char>(n);
  std::memcpy(storage.data() + kHeaderLen, body.data(), body.size());
  return std::span<const char>(storage.data(), kHeaderLen + body.size());
}

// Takes at most one frame and may be called with pieces of any size; an empty optional means more
// bytes are needed. The caller must offer whatever lies beyond `consumed` again.
Result<std::optional<Message>> Decoder::feed(std::string_view bytes, std::size_t& consumed) {
  consumed = 0;
  // After a bad frame there is no telling where the next one starts, so the decoder refuses all
  // further input.
  if (failed_) return fail(Error::InvalidObservation);
  if (used_ < kHeaderLen) {
    const std::size_t take = std::min(kHeaderLen - used_, bytes.size());
    std::memcpy(storage_.data() + used_, bytes.data(), take);
    used_ += take;
    consumed += take;
    if (used_ < kHeaderLen) return std::optional<Message>();
    const auto* h = reinterpret_cast<const unsigned char*>(storage_.data());
    const std::size_t n = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
    // Judged before any body byte is stored, so a huge announced length never reaches the copy
    // below.
    if (n == 0 || n > kMaxBody) {
      failed_ = true;
      return fail(Error::InvalidObservation);
    }
    length_ = n;
  }
  // `used_` counts header and body together. With an 83-byte body and a first piece of 10 bytes, 4
  // go to the header and 6 to the body, and the next call wants 77.
  const std::size_t want = kHeaderLen + *length_ - used_;
  const std::size_t take = std::min(want, bytes.size() - consumed);
  std::memcpy(storage_.data() + used_, bytes.data() + consumed, take);
  used_ += take;
  consumed += take;
  if (used_ < kHeaderLen + *length_) return std::optional<Message>();
  auto message = finish();
  if (!message) {
    failed_ = true;
    return fail(message.error());
  }
  // Both are reset together so that the next call starts with a fresh header.
  used_ = 0;
  length_.reset();
  return std::optional<Message>(std::move(*message));
}

Result<Message> Decoder::finish() {
  const std::string_view body(storage_.data() + kHeaderLen, *length_);
  if (!flatObject(body)) return fail(Error::InvalidObservation);
  return validate(body);
}

// The only way forward is ready, then one outcome for the verb that was asked for. A begin frame,
// a second ready, a second outcome or another attempt's reference ends in Invalid, and no branch
// leads out of it.
void Observation::accept(const Message& message) {
  if (message.attempt != attempt) {
    state = Invalid{};
    return;
  }
  if (std::holds_alternative<Waiting>(state)) {
    if (const auto* r = std::get_if<Ready>(&message.body)) {
      state = ReadyState{r->slot};
      return;
    }
  } else if (std::holds_alternative<ReadyState>(state)) {
    if (const auto* o = std::get_if<OutcomeBody>(&message.body); o != nullptr && o->verb == verb) {
      state = Outcomed{o->kind};
      return;
    }
  }
  state = Invalid{};
}

}  // namespace kel::launch_diagnostics_wire
