// The shell_list readers and the shell_label codec of the client. Replies
// are read with the state documents' JSON reader, which keeps members in the
// reply's order (reservations and identity maps are listed that way) and
// refuses a repeated name.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "base/strict_json.h"
#include "rpc/rpc_wire.h"
#include "daemon/shell_labels.h"
#include "daemon/shell_rpc.h"
#include "state/shell_identity.h"

namespace kel::shell_rpc {

namespace {

using session_state::json::Value;

Result<void> checkList(const Value& doc) {
  if (!doc.isObject()) return fail(Error::InvalidShellListResponse);
  if (const Value* e = doc.find("error")) return fail(e->isString() ? rpc_client::refusalError(e->text) : Error::RpcError);
  return {};
}

Result<Value> readList(std::string_view reply) {
  auto doc = session_state::json::parse(reply);
  if (!doc) return fail(doc.error());
  KEL_TRY_VOID(checkList(*doc));
  return std::move(*doc);
}

// The value under the first present name; every other present name must hold
// an equal value.
Result<const Value*> aliasOver(const Value& object, std::initializer_list<std::string_view> names, Error conflict) {
  const Value* first = nullptr;
  std::string first_text;
  for (std::string_view name : names) {
    const Value* v = object.find(name);
    if (!v) continue;
    if (!first) {
      first = v;
      session_state::json::writeCompact(first_text, *v);
      continue;
    }
    std::string text;
    session_state::json::writeCompact(text, *v);
    if (text != first_text) return fail(conflict);
  }
  return first;
}

const Value* firstOf(const Value& object, std::string_view a, std::string_view b) {
  const Value* v = object.find(a);
  return v ? v : object.find(b);
}

// The name a probe reader trusts: a backing id, or a name without a ".".
bool plausibleName(std::string_view name) {
  return shell_identity::parseSplitBackingId(name).has_value() || name.find('.') == std::string_view::npos;
}

std::string_view handlePart(std::string_view name) {
  if (auto split = shell_identity::parseSplitBackingId(name)) return name.substr(0, split->handle.size());
  return name;
}

Result<std::string_view> probeItemName(const Value& item) {
  if (item.isString()) {
    if (!plausibleName(item.text)) return fail(Error::InvalidShellListResponse);
    return std::string_view(item.text);
  }
  if (!item.isObject()) return fail(Error::InvalidShellListResponse);
  auto backing = aliasOver(item, {"backing_id", "backingId", "durable_id", "durableId", "name"},
                           Error::InvalidShellListResponse);
  if (!backing) return fail(Error::InvalidShellListResponse);
  const Value* handle = item.find("handle");
  if (!handle) {
    if (!*backing || !(*backing)->isString() || !plausibleName((*backing)->text))
      return fail(Error::InvalidShellListResponse);
    return std::string_view((*backing)->text);
  }
  if (!handle->isString()) return fail(Error::InvalidShellListResponse);
  std::string_view name = handle->text;
  if (*backing) {
    if (!(*backing)->isString()) return fail(Error::InvalidShellListResponse);
    name = (*backing)->text;
  }
  if (!shell_identity::parseSplitBackingId(name) && name.find('.') != std::string_view::npos)
    return fail(Error::InvalidShellListResponse);
  if (handlePart(name) != handle->text) return fail(Error::InvalidShellListResponse);
  return name;
}

}  // namespace

Result<std::string> shellListSnapshot(rpc_client::RpcClient& client) {
  auto reply = KEL_TRY(client.sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::shell_list), "{}"));
  KEL_TRY(readList(reply));
  return reply;
}

std::optional<RefusalToken> readShellListRefusal(std::string_view reply) {
  auto doc = session_state::json::parse(reply);
  if (!doc) return std::nullopt;
  return readShellListRefusal(*doc);
}

std::optional<RefusalToken> readShellListRefusal(const Value& doc) {
  if (!doc.isObject()) return std::nullopt;
  const Value* e = doc.find("error");
  if (!e || !e->isString()) return std::nullopt;
  RefusalToken token;
  token.set(e->text);
  if (const Value* fields = doc.find("refusal")) {
    std::string text;
    session_state::json::writeCompact(text, *fields);
    if (auto named = name_refusal::fromFieldsText(text)) token.setNamed(*named);
  }
  return token;
}

std::optional<std::string_view> shellListItemName(const Value& item) {
  if (item.isString()) return std::string_view(item.text);
  if (!item.isObject()) return std::nullopt;
  for (std::string_view key : {"backing_id", "backingId", "durable_id", "durableId", "name", "handle"}) {
    const Value* v = item.find(key);
    if (!v) continue;
    if (v->isString()) return std::string_view(v->text);
    return std::nullopt;
  }
  return std::nullopt;
}

bool shellListNameMatchesPrefix(const Value& root, std::string_view name, std::string_view prefix) {
  if (name.starts_with(prefix)) return true;
  const Value* map = firstOf(root, "shell_identity", "shellIdentity");
  if (!map || !map->isObject()) return false;
  const Value* row = map->find(name);
  if (!row || !row->isObject()) return false;
  const Value* p = firstOf(*row, "shell_prefix", "shellPrefix");
  return p && p->isString() && p->text == prefix;
}

Result<std::vector<std::string>> parseShellListNames(std::string_view reply, std::string_view prefix) {
  auto root = KEL_TRY(readList(reply));
  return parseShellListNames(root, prefix);
}

Result<std::vector<std::string>> parseShellListNames(const Value& root, std::string_view prefix) {
  KEL_TRY_VOID(checkList(root));
  const Value* shells = root.find("shells");
  if (!shells || !shells->isArray()) return fail(Error::InvalidShellListResponse);
  std::vector<std::string> out;
  for (const auto& item : shells->items) {
    auto name = shellListItemName(item);
    if (!name) continue;
    if (shellListNameMatchesPrefix(root, *name, prefix)) out.emplace_back(*name);
  }
  return out;
}

Result<ShellProbeOutcome> parseShellProbeOutcome(std::string_view reply, std::string_view name) {
  auto root = KEL_TRY(readList(reply));
  return parseShellProbeOutcome(root, name);
}

Result<ShellProbeOutcome> parseShellProbeOutcome(const Value& root, std::string_view name) {
  KEL_TRY_VOID(checkList(root));
  const Value* shells = root.find("shells");
  if (!shells || !shells->isArray()) return fail(Error::InvalidShellListResponse);
  ShellProbeOutcome out;
  for (const auto& item : shells->items) {
    auto item_name = KEL_TRY(probeItemName(item));
    if (item_name == name) out.kind = ShellProbeOutcome::Kind::present;
  }
  const Value* probe = root.find("shell_probe");
  if (!probe) return out;
  if (!probe->isObject()) return fail(Error::InvalidShellListResponse);
  if (const Value* v = probe->find(name)) {
    if (!v->isString()) return fail(Error::InvalidShellListResponse);
    if (v->text == errorName(Error::ConnectionRefused)) {
      out.kind = ShellProbeOutcome::Kind::connection_refused;
    } else {
      out.kind = ShellProbeOutcome::Kind::indeterminate;
      out.text = v->text;
    }
  }
  return out;
}

Result<std::vector<ShellReservation>> parseShellListReservations(std::string_view reply) {
  auto root = KEL_TRY(readList(reply));
  return parseShellListReservations(root);
}

Result<std::vector<ShellReservation>> parseShellListReservations(const Value& root) {
  KEL_TRY_VOID(checkList(root));
  std::vector<ShellReservation> out;
  const Value* map = root.find("shell_reservations");
  if (!map) return out;
  if (!map->isObject()) return fail(Error::InvalidShellListResponse);
  for (const auto& m : map->members) {
    ShellReservation r;
    r.backing_id = m.name;
    if (m.value.isObject()) {
      if (const Value* cwd = m.value.find("cwd"); cwd && cwd->isString()) r.cwd = cwd->text;
      if (const Value* p = firstOf(m.value, "shell_prefix", "shellPrefix"); p && p->isString()) r.shell_prefix = p->text;
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<std::string>> parseShellCreateReservations(std::string_view reply) {
  auto root = KEL_TRY(readList(reply));
  std::vector<std::string> out;
  const Value* list = root.find("shell_create_reservations");
  if (!list) return out;
  if (!list->isArray()) return fail(Error::InvalidShellListResponse);
  for (const auto& item : list->items) {
    if (!item.isString()) return fail(Error::InvalidShellListResponse);
    out.push_back(item.text);
  }
  return out;
}

Result<std::vector<ShellAdvertisedPrefix>> parseShellAdvertisedPrefixes(std::string_view reply) {
  auto root = KEL_TRY(readList(reply));
  return parseShellAdvertisedPrefixes(root);
}

Result<std::vector<ShellAdvertisedPrefix>> parseShellAdvertisedPrefixes(const Value& root) {
  KEL_TRY_VOID(checkList(root));
  std::vector<ShellAdvertisedPrefix> out;
  // Where each id already stands in `out`: a listing names every shell, so
  // a scan of `out` per member would grow with the square of the shells.
  std::unordered_map<std::string_view, std::size_t> listed_at;
  for (std::string_view map_name : {"shell_identity", "shellIdentity"}) {
    const Value* map = root.find(map_name);
    if (!map) continue;
    if (!map->isObject()) return fail(Error::InvalidShellIdentityPrefix);
    for (const auto& m : map->members) {
      if (!m.value.isObject()) return fail(Error::InvalidShellIdentityPrefix);
      std::optional<std::string> prefix;
      if (const Value* p = firstOf(m.value, "shell_prefix", "shellPrefix")) {
        if (!p->isString()) return fail(Error::InvalidShellIdentityPrefix);
        prefix = p->text;
      }
      const auto [at, fresh] = listed_at.try_emplace(m.name, out.size());
      if (fresh) {
        out.push_back({m.name, std::move(prefix)});
        continue;
      }
      const auto listed = out.begin() + static_cast<std::ptrdiff_t>(at->second);
      if (listed->shell_prefix && prefix && *listed->shell_prefix != *prefix) {
        return fail(Error::ConflictingShellAdvertisedPrefix);
      }
    }
  }
  return out;
}

Result<std::optional<std::string_view>> parseShellIdentityEpochRow(const Value& row, std::string_view durable_id) {
  constexpr Error bad = Error::InvalidShellIdentityEpoch;
  if (!row.isObject()) return fail(bad);
  auto backing = aliasOver(row, {"backing_id", "backingId", "durable_id", "durableId"}, bad);
  if (!backing || !*backing || !(*backing)->isString() || (*backing)->text != durable_id) return fail(bad);
  auto epoch = aliasOver(row, {"creation_epoch", "creationEpoch"}, bad);
  if (!epoch) return fail(bad);
  std::string_view handle = (*backing)->text;
  if (const Value* h = row.find("handle")) {
    if (!h->isString()) return fail(bad);
    handle = h->text;
  }
  if (!shell_identity::validateSemanticIdentity(handle, (*backing)->text)) return fail(bad);
  if (!*epoch) return std::optional<std::string_view>{};
  if (!(*epoch)->isString()) return fail(bad);
  return std::optional<std::string_view>((*epoch)->text);
}

Result<void> appendShellCreationEpoch(std::vector<ShellCreationEpoch>& list, std::string_view durable_id,
                                      std::string_view creation_epoch) {
  for (const auto& e : list) {
    if (e.durable_id != durable_id) continue;
    if (e.creation_epoch == creation_epoch) return {};
    return fail(Error::ConflictingShellCreationEpoch);
  }
  list.push_back({std::string(durable_id), std::string(creation_epoch)});
  return {};
}

// ---- shell_label ---------------------------------------------------------------------------

std::string shellLabelRequestJson(const ShellLabelRequest& request) {
  std::string out = "{\"backing_id\":\"";
  rpc_client::appendJsonEscaped(out, request.backing_id);
  out += "\",\"expect_backing\":";
  auto optional = [&](const std::optional<std::string>& v) {
    if (!v) {
      out += "null";
      return;
    }
    out += '"';
    rpc_client::appendJsonEscaped(out, *v);
    out += '"';
  };
  optional(request.expect_backing);
  out += ",\"assignments\":[";
  for (std::size_t i = 0; i < request.assignments.size(); ++i) {
    if (i) out += ',';
    out += "{\"key\":\"";
    rpc_client::appendJsonEscaped(out, request.assignments[i].first);
    out += "\",\"value\":\"";
    rpc_client::appendJsonEscaped(out, request.assignments[i].second);
    out += "\"}";
  }
  out += "],\"expect_label\":";
  optional(request.expect_label);
  out += '}';
  return out;
}

Result<std::optional<std::string>> parseShellLabelReply(std::string_view reply, std::string_view backing_id,
                                                        RefusalToken* refusal_out) {
  auto tree = KEL_TRY(readReply(reply));
  const auto& root = tree.root();
  using Kind = strict_json::Value::Kind;
  if (root.kind != Kind::Object) return fail(Error::InvalidLabelResponse);
  if (const auto* e = root.find("error")) {
    if (e->kind != Kind::String) return fail(Error::RpcError);
    if (refusal_out) refusal_out->take(root, *e);
    for (Error known : {Error::LabelBackingMismatch, Error::LabelMismatch, Error::UnknownLabelBacking,
                        Error::InvalidLabelBacking, Error::InvalidLabelRequest}) {
      if (e->text == errorName(known)) return fail(known);
    }
    return fail(Error::LabelRefused);
  }
  const auto* backing = root.find("backing_id");
  const auto* labels = root.find("labels");
  if (!backing || backing->kind != Kind::String || backing->text != backing_id || !labels)
    return fail(Error::InvalidLabelResponse);
  if (labels->kind == Kind::Null) return std::optional<std::string>{};
  if (labels->kind != Kind::String) return fail(Error::InvalidLabelResponse);
  KEL_TRY(shell_labels::decodeWire(labels->text));
  return std::optional<std::string>(std::string(labels->text));
}

Result<std::optional<std::string>> shellLabel(rpc_client::RpcClient& client, const ShellLabelRequest& request,
                                              RefusalToken* refusal_out) {
  KEL_TRY_VOID(client.setReadTimeout(client.shell_rpc_ms));
  const std::string payload = shellLabelRequestJson(request);
  auto reply = KEL_TRY(client.sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::shell_label), payload));
  return parseShellLabelReply(reply, request.backing_id, refusal_out);
}

}  // namespace kel::shell_rpc
