#include "relay/relay_match.h"

#include "base/strict_json.h"

namespace kel::relay_match {
namespace {

using relay_provenance::Binding;
using relay_provenance::NonceResult;
using relay_provenance::Record;
using relay_provenance::UnknownReason;
using relay_provenance::Verdict;

// Hook inputs nest little; anything deeper is not one.
constexpr std::size_t kDepthMax = 64;

}  // namespace

std::string_view statusName(Status s) {
  switch (s) {
    case Status::silent: return "silent";
    case Status::completed: return "completed";
    case Status::store_failure: return "store_failure";
  }
  return "silent";
}

Outcome unknown(Status status, UnknownReason reason) {
  Outcome o;
  o.status = status;
  relay_provenance::writeUnknown(o.context, reason);
  return o;
}

UnknownReason storeReason(Error e) {
  switch (e) {
    case Error::StoreInvalid: return UnknownReason::store_invalid;
    case Error::LockTimeout: return UnknownReason::lookup_timeout;
    default: return UnknownReason::store_unavailable;
  }
}

Result<std::optional<std::string>> decodePrompt(std::string_view envelope) {
  const std::optional<std::string> none;
  if (envelope.size() > kEnvelopeMax || !strict_json::bounded(envelope, kDepthMax)) return none;
  auto tree = strict_json::parseTree(envelope);
  if (!tree) {
    if (tree.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return none;
  }
  const auto* prompt = tree->root().find("prompt");
  if (!prompt || prompt->kind != strict_json::Value::Kind::String || prompt->text.size() > kPromptMax) return none;
  return std::optional<std::string>(std::string(prompt->text));
}

Result<Outcome> match(const Request& req) {
  auto prompt = KEL_TRY(decodePrompt(req.envelope));
  if (!prompt) return unknown(Status::completed, UnknownReason::invalid_hook_input);
  if (prompt->find(relay_provenance::kMarkerPrefix) == std::string::npos) return Outcome{};
  const std::string text = relay_provenance::normalizeLineEndings(*prompt);
  const auto inv = relay_provenance::inventory(text);
  if (inv.kind == relay_provenance::Inventory::Kind::overflow)
    return unknown(Status::completed, UnknownReason::too_many_markers);
  if (inv.kind == relay_provenance::Inventory::Kind::none) return Outcome{};

  Outcome out;
  out.status = Status::completed;
  std::vector<std::optional<Record>> records(inv.nonces.size());
  if (!req.store) {
    out.results = relay_provenance::classify(text, inv.slice(), records, Binding{}, req.now_ms);
    out.context = relay_provenance::renderContext(out.results);
    return out;
  }

  auto locked = req.store->lock(req.lock_wait_ms);
  if (!locked) return unknown(Status::store_failure, storeReason(name_refusal::dropPath(locked.error())));
  auto current = locked->bootIsCurrent();
  if (!current) return unknown(Status::store_failure, storeReason(name_refusal::dropPath(current.error())));
  if (*current) {
    for (std::size_t i = 0; i < inv.nonces.size(); ++i) {
      auto rec = locked->read(relay_provenance::deliveryId(inv.nonces[i].nonce));
      if (!rec) {
        if (rec.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
        return unknown(Status::store_failure, storeReason(name_refusal::dropPath(rec.error())));
      }
      records[i] = std::move(*rec);
    }
  }
  Binding binding;
  bool any_eligible = false;
  for (const auto& r : records)
    if (r && r->eligibleAt(req.now_ms)) any_eligible = true;
  if (any_eligible && req.binding) binding = req.binding();

  out.results = relay_provenance::classify(text, inv.slice(), records, binding, req.now_ms);
  for (std::size_t i = 0; i < out.results.size(); ++i) {
    auto& r = out.results[i];
    if (!r.effect) continue;
    if (locked->replace(records[i]->consumedAs(*r.effect))) continue;
    // No prompt is vouched for unless its record was consumed.
    for (auto& other : out.results) {
      if (other.verdict.kind == Verdict::Kind::unverified) continue;
      other.verdict.kind = Verdict::Kind::unknown;
      other.verdict.reason = UnknownReason::claim_failed;
      other.verdict.record.reset();
    }
    break;
  }
  out.context = relay_provenance::renderContext(out.results);
  return out;
}

}  // namespace kel::relay_match
