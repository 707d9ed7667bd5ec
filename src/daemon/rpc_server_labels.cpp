// shell_label: sets and reads one shell's labels. The request is checked
// whole before anything is read; the labels file is then changed inside a
// daemon-state transaction that commits nothing but orders label changes
// against slot changes and against each other. Runs on the RPC worker
// threads.
#include <string>
#include <vector>

#include "base/strict_json.h"
#include "daemon/daemon_state.h"
#include "daemon/rpc_server.h"
#include "daemon/shell_labels.h"
#include "session_host/dod_dir.h"
#include "state/shell_identity.h"

namespace kel::rpc_server {

namespace {

using Kind = strict_json::Value::Kind;

std::string named(Error e) { return jsonError(errorName(e)); }

// A failed read or write of a shell's labels: what lay at the name of its
// state directory is told naming it; any other failure fails the request.
Result<std::string> refusedReply(const name_refusal::Refusal& r) {
  if (std::string told = refusalReply(r); !told.empty()) return told;
  return fail(r.error);
}

struct LabelRequest {
  std::string_view backing_id;
  std::optional<std::string_view> expect_backing;
  std::vector<shell_labels::Pair> assignments;
  std::optional<std::string_view> expect_label;
};

// A string or null member: false for any other kind.
bool optionalString(const strict_json::Value* v, std::optional<std::string_view>& out) {
  if (!v || v->kind == Kind::Null) return true;
  if (v->kind != Kind::String) return false;
  out = v->text;
  return true;
}

// The exact member set; borrowed from the tree. None for any deviation.
std::optional<LabelRequest> readLabelRequest(const strict_json::Value& root) {
  if (root.kind != Kind::Object) return std::nullopt;
  for (std::size_t i = 0; i < root.count; ++i) {
    std::string_view name = root.members[i].name;
    if (name != "backing_id" && name != "expect_backing" && name != "assignments" && name != "expect_label")
      return std::nullopt;
  }
  LabelRequest req;
  const auto* backing = root.find("backing_id");
  if (!backing || backing->kind != Kind::String) return std::nullopt;
  req.backing_id = backing->text;
  if (!optionalString(root.find("expect_backing"), req.expect_backing)) return std::nullopt;
  if (!optionalString(root.find("expect_label"), req.expect_label)) return std::nullopt;
  if (const auto* list = root.find("assignments")) {
    if (list->kind != Kind::Array) return std::nullopt;
    for (std::size_t i = 0; i < list->count; ++i) {
      const auto& item = list->items[i];
      if (item.kind != Kind::Object || item.count != 2) return std::nullopt;
      const auto* key = item.find("key");
      const auto* value = item.find("value");
      if (!key || !value || key->kind != Kind::String || value->kind != Kind::String) return std::nullopt;
      req.assignments.push_back({key->text, value->text});
    }
  }
  return req;
}

// Labels checked on store are ASCII; a file changed behind the daemon's back
// may not be, and the reply must stay valid JSON either way.
void appendLabels(std::string& out, const std::optional<std::string>& labels) {
  if (!labels) {
    out += "null";
    return;
  }
  if (strict_json::validUtf8(*labels)) {
    appendJsonStringValue(out, *labels);
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < labels->size(); ++i) {
    if (i) out += ',';
    out += std::to_string(static_cast<unsigned char>((*labels)[i]));
  }
  out += ']';
}

}  // namespace

Result<std::string> RpcServer::handleShellLabel(std::string_view payload) {
  auto tree = strict_json::parseTree(payload);
  if (!tree) {
    if (tree.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
    return named(Error::InvalidLabelRequest);
  }
  auto req = readLabelRequest(tree->root());
  if (!req) return named(Error::InvalidLabelRequest);
  if (!shell_identity::parseBackingGeneration(req->backing_id) || !shell_identity::pathComponent(req->backing_id))
    return named(Error::InvalidLabelBacking);
  if (req->expect_backing && *req->expect_backing != req->backing_id) return named(Error::LabelBackingMismatch);
  if (req->assignments.size() > shell_labels::kMaxLabels) return named(Error::TooManyLabels);
  for (const auto& a : req->assignments) {
    if (auto ok = shell_labels::validatePair(a); !ok) return named(ok.error());
  }

  auto txn = KEL_TRY(daemon_state::begin(kel_home_));
  const session_state::SessionState state = txn.read();
  if (!session_state::findShellSlotByBackingId(state.shell_slots, req->backing_id))
    return named(Error::UnknownLabelBacking);
  const std::string dir = KEL_TRY(dod_dir::shellStateDirPath(kel_home_, req->backing_id));
  if (req->expect_label) {
    auto expected = shell_labels::parseAssignment(*req->expect_label);
    if (!expected) return named(expected.error());
    auto read = shell_labels::read(dir);
    if (!read) return refusedReply(read.error());
    const auto& current = *read;
    std::optional<std::string_view> labels = current ? std::optional<std::string_view>(*current) : std::nullopt;
    if (!shell_labels::matches(*req->expect_label, labels)) return named(Error::LabelMismatch);
  }
  if (!req->assignments.empty()) {
    if (auto wrote = shell_labels::set(dir, req->assignments); !wrote) return refusedReply(wrote.error());
  }
  auto read_now = shell_labels::read(dir);
  if (!read_now) return refusedReply(read_now.error());
  auto& now = *read_now;
  txn.deinit();
  std::string out = "{\"backing_id\":";
  appendJsonStringValue(out, req->backing_id);
  out += ",\"labels\":";
  appendLabels(out, now);
  out += '}';
  return out;
}

}  // namespace kel::rpc_server
