// The verbs' readers that need none of the verbs' roads (cli/verb_readers.h).
#include "cli/verb_readers.h"

#include <algorithm>
#include <charconv>

#include "base/decimal.h"
#include "daemon/shell_rpc.h"

namespace kel::verb_readers {

using std::string;
using std::string_view;
using strict_json::Member;
using strict_json::Value;

namespace {

// A JSON number that is a whole decimal integer fitting 64 bits.
bool wholeNumber(std::string_view text, std::int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

bool contains(const std::vector<string>& list, string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::optional<std::int32_t> parseWhichPid(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      continue;
    }
    const bool between = c == '_' && i > 0 && i + 1 < text.size() && text[i - 1] >= '0' && text[i - 1] <= '9' &&
                         text[i + 1] >= '0' && text[i + 1] <= '9';
    if (!between) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) value = -value;
  if (value <= 0 || value > 0x7fffffff) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> parseMatchPid(std::string_view text) {
  std::int32_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc{} || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<std::int32_t> parseAgentPid(std::string_view text) {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at >= text.size()) return std::nullopt;
  std::int64_t v = 0;
  bool last_digit = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '_') {
      if (!last_digit || at + 1 >= text.size()) return std::nullopt;
      last_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > 2147483648LL) return std::nullopt;
    last_digit = true;
  }
  if (!last_digit) return std::nullopt;
  if (negative) v = -v;
  if (v > 2147483647LL || v < -2147483648LL) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

Result<KillBatchReply> parseBatchReply(string_view reply, const std::vector<string>& requested) {
  auto tree = strict_json::parseTree(reply);
  if (!tree) return fail(tree.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidShellKillBatchResponse);
  const Value& root = tree->root();
  if (root.kind != Value::Kind::Object) return fail(Error::InvalidShellKillBatchResponse);
  if (root.find("error")) return fail(Error::RpcError);
  const Value* ok = root.find("ok");
  if (!ok || ok->kind != Value::Kind::Bool) return fail(Error::InvalidShellKillBatchResponse);
  if (!ok->boolean) return fail(Error::RpcError);
  KillBatchReply b;
  b.failed = KEL_TRY(shell_rpc::decodeKillBatchNames(root, "failed", requested, {}));
  b.unresolved = KEL_TRY(shell_rpc::decodeKillBatchNames(root, "unresolved", requested, b.failed));
  std::vector<string> taken = b.failed;
  taken.insert(taken.end(), b.unresolved.begin(), b.unresolved.end());
  b.cancelled = KEL_TRY(shell_rpc::decodeKillBatchNames(root, "cancelled", requested, taken));
  b.exit_pending = KEL_TRY(shell_rpc::decodeKillBatchNames(root, "exit_pending", b.failed, {}));
  const Value* cause = root.find("cause");
  const Value* causes = root.find("causes");
  if (cause && causes) return fail(Error::InvalidShellKillBatchResponse);
  auto causeAllowed = [&](string_view name) { return contains(b.failed, name) && !contains(b.exit_pending, name); };
  if (cause) {
    if (requested.size() != 1 || cause->kind != Value::Kind::String || !shell_rpc::isKillCauseName(cause->text) ||
        !causeAllowed(requested[0])) {
      return fail(Error::InvalidShellKillBatchResponse);
    }
    b.causes.emplace_back(requested[0], string(cause->text));
  }
  if (causes) {
    if (requested.size() < 2 || causes->kind != Value::Kind::Object || causes->count == 0) {
      return fail(Error::InvalidShellKillBatchResponse);
    }
    for (std::size_t i = 0; i < causes->count; ++i) {
      const Member& m = causes->members[i];
      if (m.value.kind != Value::Kind::String || !shell_rpc::isKillCauseName(m.value.text) || !causeAllowed(m.name)) {
        return fail(Error::InvalidShellKillBatchResponse);
      }
      b.causes.emplace_back(string(m.name), string(m.value.text));
    }
  }
  return b;
}

Result<ShellFacts> parseShellFacts(const Value& root, string_view backing) {
  if (root.kind != Value::Kind::Object) return fail(Error::InvalidShellListResponse);
  ShellFacts f;
  auto optionalString = [](const Value& obj, string_view name, std::optional<string>& out) -> Result<void> {
    const Value* v = obj.find(name);
    if (!v || v->kind == Value::Kind::Null) return {};
    if (v->kind != Value::Kind::String) return fail(Error::InvalidShellListResponse);
    out = string(v->text);
    return {};
  };
  if (const Value* meta = root.find("shell_meta")) {
    if (meta->kind != Value::Kind::Object) return fail(Error::InvalidShellListResponse);
    if (const Value* entry = meta->find(backing)) {
      if (entry->kind != Value::Kind::Object) return fail(Error::InvalidShellListResponse);
      KEL_TRY_VOID(optionalString(*entry, "observed_cwd", f.cwd));
      if (!f.cwd) KEL_TRY_VOID(optionalString(*entry, "cwd", f.cwd));
      KEL_TRY_VOID(optionalString(*entry, "foreground", f.foreground));
    }
  }
  if (const Value* pids = root.find("shell_pids")) {
    if (pids->kind != Value::Kind::Object) return fail(Error::InvalidShellListResponse);
    if (const Value* p = pids->find(backing)) {
      std::int64_t pid = 0;
      if (p->kind != Value::Kind::Number || !wholeNumber(p->text, pid) || pid < 1 || pid > INT32_MAX)
        return fail(Error::InvalidShellListResponse);
      f.pid = static_cast<std::int32_t>(pid);
    }
  }
  return f;
}

std::optional<command::AttachRequest> parseNativeAttach(command::Words words, const command::Isolation* channel) {
  bool active = false, grid = false, winsize = false;
  ipc::Resize size;
  std::vector<string_view> retained;
  auto u16 = [](string_view w) { return decimal::readUnsigned(w, 16); };
  for (std::size_t i = 0; i < words.size(); ++i) {
    string_view w = words[i];
    if (w == "--kel-internal-native-active-v1") {
      if (active) return std::nullopt;
      active = true;
    } else if (w == "--native-grid") {
      if (grid || winsize || i + 2 >= words.size()) return std::nullopt;
      auto c = u16(words[i + 1]), r = u16(words[i + 2]);
      if (!c || !r || *c == 0 || *r == 0) return std::nullopt;
      size = {static_cast<std::uint16_t>(*r), static_cast<std::uint16_t>(*c), 0, 0};
      grid = true;
      i += 2;
    } else if (w == "--native-winsize") {
      if (grid || winsize || i + 4 >= words.size()) return std::nullopt;
      auto c = u16(words[i + 1]), r = u16(words[i + 2]);
      auto xp = u16(words[i + 3]), yp = u16(words[i + 4]);
      if (!c || !r || !xp || !yp || *c == 0 || *r == 0) return std::nullopt;
      size = {static_cast<std::uint16_t>(*r), static_cast<std::uint16_t>(*c),
              static_cast<std::uint16_t>(*xp), static_cast<std::uint16_t>(*yp)};
      winsize = true;
      i += 4;
    } else {
      if (retained.size() == 63) return std::nullopt;
      retained.push_back(w);
    }
  }
  if (winsize && !active) return std::nullopt;
  // The request views the retained words until the next call.
  static std::vector<string_view> kept;
  kept = std::move(retained);
  command::ParseDiagnostics diag;
  auto parsed = command::parseAttachArgs(command::Words(kept), diag);
  if (!parsed) return std::nullopt;
  command::AttachRequest req = *parsed;
  if (!req.no_create || !req.local_only ||
      req.expect_backing.kind == command::TargetExpectation::Kind::none || !req.create_cmd.empty() ||
      req.release_token.kind != command::ReleaseTokenSource::Kind::none || req.detached ||
      req.show_help) {
    return std::nullopt;
  }
  req.native_channel = channel;
  if (grid || winsize) req.native_size = size;
  req.native_active = active;
  req.detached = false;
  req.local_only = true;
  req.show_help = false;
  return req;
}

Result<ShellPids> readShellPids(const Result<session_state::json::Value>& doc) {
  if (!doc || !doc->isObject()) return fail(Error::MalformedShellPids);
  const auto* map = doc->find("shell_pids");
  if (!map) return fail(Error::DaemonPredatesShellPids);
  if (!map->isObject()) return fail(Error::MalformedShellPids);
  ShellPids out;
  for (const auto& m : map->members) {
    if (!m.value.isInteger() || m.value.integer < 1 || m.value.integer > 0x7fffffff)
      return fail(Error::MalformedShellPids);
    out.names.push_back(m.name);
    out.pids.push_back(static_cast<std::int32_t>(m.value.integer));
  }
  return out;
}

}  // namespace kel::verb_readers
