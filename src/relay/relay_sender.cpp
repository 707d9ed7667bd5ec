#include "relay/relay_sender.h"

#include <charconv>

#include "base/strict_json.h"

namespace kel::relay_sender {
namespace {

// A JSON number that is a whole decimal integer fitting 64 bits.
bool wholeNumber(std::string_view text, std::int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

using strict_json::Value;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

Result<Shells> Shells::parse(std::string_view text) {
  auto tree = strict_json::parseTree(text);
  if (!tree) return fail(tree.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::MalformedShellList);
  return fromTree(tree->root());
}

Result<Shells> Shells::fromTree(const Value& root) {
  if (root.kind != Value::Kind::Object) return fail(Error::MalformedShellList);
  const Value* pids = root.find("shell_pids");
  if (!pids) return fail(Error::DaemonPredatesShellPids);
  if (pids->kind != Value::Kind::Object) return fail(Error::MalformedShellList);
  const Value* meta = root.find("shell_meta");
  if (meta && meta->kind != Value::Kind::Object) return fail(Error::MalformedShellList);
  Shells out;
  for (std::size_t i = 0; i < pids->count; ++i) {
    const auto& m = pids->members[i];
    std::int64_t pid = 0;
    if (m.value.kind != Value::Kind::Number || !wholeNumber(m.value.text, pid) || pid < 1 ||
        pid > INT32_MAX) {
      return fail(Error::MalformedShellList);
    }
    std::string labels;
    if (const Value* entry = meta ? meta->find(m.name) : nullptr) {
      if (entry->kind != Value::Kind::Object) return fail(Error::MalformedShellList);
      if (const Value* l = entry->find("labels")) {
        if (l->kind == Value::Kind::String) labels = std::string(l->text);
        else if (l->kind != Value::Kind::Null) return fail(Error::MalformedShellList);
      }
    }
    out.backings.emplace_back(m.name);
    out.pids.push_back(static_cast<std::int32_t>(pid));
    out.labels.push_back(std::move(labels));
  }
  return out;
}

std::string base64UrlUnpadded(std::string_view env) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= env.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint8_t>(env[i]) << 16 | static_cast<std::uint8_t>(env[i + 1]) << 8 |
                      static_cast<std::uint8_t>(env[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  std::size_t rest = env.size() - i;
  if (rest == 1) {
    std::uint32_t v = static_cast<std::uint8_t>(env[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = static_cast<std::uint8_t>(env[i]) << 16 | static_cast<std::uint8_t>(env[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string encodeWord(const relay_provenance::Sender& sender) {
  std::string env;
  relay_provenance::writeSenderEnvelope(env, sender);
  return base64UrlUnpadded(env);
}

Result<std::string> decodeWordBytes(std::string_view word) {
  if (word.empty() || word.size() > kWordMax || word.size() % 4 == 1) return fail(Error::InvalidSender);
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : word) {
    int v = sextet(c);
    if (v < 0) return fail(Error::InvalidSender);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The leftover bits of a final partial group must be zero (one spelling
  // per byte string).
  if ((acc & ((1u << bits) - 1)) != 0) return fail(Error::InvalidSender);
  return out;
}

}  // namespace kel::relay_sender
