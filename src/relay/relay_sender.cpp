/*
 * Turns a daemon's shell list into three parallel vectors, and a sender into one word and that
 * word back into bytes. Shells::parse builds the JSON tree and leaves the checks to fromTree,
 * which a caller holding a tree can use directly. encodeWord writes the compact envelope and
 * encodes it as base64url; decodeWordBytes undoes only the encoding, so the envelope inside is
 * still unparsed. No state is kept between calls.
 */
#include "relay/relay_sender.h"

#include <charconv>

#include "base/strict_json.h"
#include "simd/base64.h"

namespace kel::relay_sender {
namespace {

// A JSON number that is a whole decimal integer fitting 64 bits.
bool wholeNumber(std::string_view text, std::int64_t& out) {
  // Parsing stops at the first byte that is no digit, so 12.5 ends at the dot and is refused.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

using strict_json::Value;

}  // namespace

Result<Shells> Shells::parse(std::string_view text) {
  auto tree = strict_json::parseTree(text);
  if (!tree) return fail(tree.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::MalformedShellList);
  return fromTree(tree->root());
}

Result<Shells> Shells::fromTree(const Value& root) {
  if (root.kind != Value::Kind::Object) return fail(Error::MalformedShellList);
  const Value* pids = root.find("shell_pids");
  // A missing "shell_pids" has its own error, apart from one of the wrong kind.
  if (!pids) return fail(Error::DaemonPredatesShellPids);
  if (pids->kind != Value::Kind::Object) return fail(Error::MalformedShellList);
  const Value* meta = root.find("shell_meta");
  if (meta && meta->kind != Value::Kind::Object) return fail(Error::MalformedShellList);
  Shells out;
  for (std::size_t i = 0; i < pids->count; ++i) {
    const auto& m = pids->members[i];
    std::int64_t pid = 0;
    // The range makes the later cast to 32 bits exact and refuses zero and negative pids.
    if (m.value.kind != Value::Kind::Number || !wholeNumber(m.value.text, pid) || pid < 1 ||
        pid > INT32_MAX) {
      return fail(Error::MalformedShellList);
    }
    std::string labels;
    // A shell without metadata, without "labels" or with null labels gets an empty string, not a
    // skipped slot.
    if (const Value* entry = meta ? meta->find(m.name) : nullptr) {
      if (entry->kind != Value::Kind::Object) return fail(Error::MalformedShellList);
      if (const Value* l = entry->find("labels")) {
        if (l->kind == Value::Kind::String) labels = std::string(l->text);
        else if (l->kind != Value::Kind::Null) return fail(Error::MalformedShellList);
      }
    }
    // All three vectors grow together once the entry has passed its checks, so one index names the
    // same shell in each.
    out.backings.emplace_back(m.name);
    out.pids.push_back(static_cast<std::int32_t>(pid));
    out.labels.push_back(std::move(labels));
  }
  return out;
}

std::string base64UrlUnpadded(std::string_view bytes) {
  return simd::base64::encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                              simd::base64::Alphabet::url, false);
}

std::string encodeWord(const relay_provenance::Sender& sender) {
  std::string env;
  relay_provenance::writeSenderEnvelope(env, sender);
  return base64UrlUnpadded(env);
}

Result<std::string> decodeWordBytes(std::string_view word) {
  // The limit is on the encoded word, so the bytes it yields are fewer, about three for every four
  // characters.
  if (word.empty() || word.size() > kWordMax) return fail(Error::InvalidSender);
  // One spelling per byte string: the leftover bits of a final partial group
  // are zero.
  auto bytes = simd::base64::decodeUrlStrict(word);
  if (!bytes) return fail(Error::InvalidSender);
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace kel::relay_sender
