#include "agent/home_agent_lifecycle.h"

#include <algorithm>

#include "agent_gate/agent_selection.h"
#include "agent_gate/home_agent_paths.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_wire.h"

namespace kel::home_agent_lifecycle {

namespace config = home_agent_config;
namespace wire = home_agent_wire;
using strict_json::field;
using strict_json::Tagged;

constexpr std::array<strict_json::EnumName<PendingReason>, 5> strictJsonEnumNames(PendingReason) {
  return {{{"setup", PendingReason::setup},
           {"acquisition", PendingReason::acquisition},
           {"retirement", PendingReason::retirement},
           {"resume", PendingReason::resume},
           {"enrollment", PendingReason::enrollment}}};
}
constexpr std::array<strict_json::EnumName<RestoringPhase>, 3> strictJsonEnumNames(RestoringPhase) {
  return {{{"retiring", RestoringPhase::retiring}, {"retired", RestoringPhase::retired}, {"failed", RestoringPhase::failed}}};
}
constexpr std::array<strict_json::EnumName<CustodyPhase>, 7> strictJsonEnumNames(CustodyPhase) {
  return {{{"idle", CustodyPhase::idle},
           {"acquiring", CustodyPhase::acquiring},
           {"ready", CustodyPhase::ready},
           {"failed", CustodyPhase::failed},
           {"closed", CustodyPhase::closed},
           {"retiring", CustodyPhase::retiring},
           {"retired", CustodyPhase::retired}}};
}
constexpr std::array<strict_json::EnumName<Phase>, 12> strictJsonEnumNames(Phase) {
  return {{{"idle", Phase::idle},
           {"resolving", Phase::resolving},
           {"managing", Phase::managing},
           {"resuming", Phase::resuming},
           {"acquiring", Phase::acquiring},
           {"installing", Phase::installing},
           {"stopping", Phase::stopping},
           {"draining", Phase::draining},
           {"online", Phase::online},
           {"closing", Phase::closing},
           {"retry", Phase::retry},
           {"held", Phase::held}}};
}

namespace {

// ---- the request's shapes -----------------------------------------------------

struct InspectShape {
  std::optional<std::uint8_t> slot;
  static constexpr auto jsonFields() { return std::make_tuple(field<&InspectShape::slot>("slot")); }
};
struct RevisionShape {
  std::uint64_t expected_revision = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&RevisionShape::expected_revision>("expected_revision"));
  }
};
struct ExcludeShape {
  std::uint64_t expected_revision = 0;
  std::uint8_t slot = 0;
  bool excluded = false;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&ExcludeShape::expected_revision>("expected_revision"),
                           field<&ExcludeShape::slot>("slot"), field<&ExcludeShape::excluded>("excluded"));
  }
};
struct EnrollShape {
  std::uint64_t expected_revision = 0;
  config::shape::Transport transport;
  std::string home_selector;
  config::shape::Intent target;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&EnrollShape::expected_revision>("expected_revision"),
                           field<&EnrollShape::transport>("transport"),
                           field<&EnrollShape::home_selector>("home_selector"), field<&EnrollShape::target>("target"));
  }
};
struct TargetShape {
  std::uint64_t expected_revision = 0;
  std::uint8_t slot = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&TargetShape::expected_revision>("expected_revision"),
                           field<&TargetShape::slot>("slot"));
  }
};
struct ResumeShape {
  std::uint64_t expected_revision = 0;
  std::uint8_t slot = 0;
  config::shape::Transport transport;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&ResumeShape::expected_revision>("expected_revision"),
                           field<&ResumeShape::slot>("slot"), field<&ResumeShape::transport>("transport"));
  }
};
using CommandShape =
    std::variant<Tagged<"inspect", InspectShape>, Tagged<"enable", RevisionShape>, Tagged<"disable", RevisionShape>,
                 Tagged<"exclude", ExcludeShape>, Tagged<"enroll", EnrollShape>, Tagged<"suspend", TargetShape>,
                 Tagged<"retire", TargetShape>, Tagged<"up", TargetShape>, Tagged<"resume", ResumeShape>>;
struct RequestShape {
  std::uint32_t version = 0;
  std::uint64_t request_id = 0;
  CommandShape command;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&RequestShape::version>("version"), field<&RequestShape::request_id>("request_id"),
                           field<&RequestShape::command>("command"));
  }
};

// ---- the reply's shapes -------------------------------------------------------

struct EmptyShape {
  static constexpr auto jsonFields() { return std::tuple<>(); }
};
using OutcomeShape =
    std::variant<Tagged<"changed", EmptyShape>, Tagged<"unchanged", EmptyShape>, Tagged<"pending", PendingReason>,
                 Tagged<"conflict", std::string>, Tagged<"refused", std::string>, Tagged<"failed", std::string>>;
struct RegistrationShape {
  std::uint64_t owner_epoch = 0;
  std::uint64_t id = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&RegistrationShape::owner_epoch>("owner_epoch"), field<&RegistrationShape::id>("id"));
  }
};
struct LiveShape {
  RegistrationShape registration;
  std::uint64_t owner_epoch = 0;
  std::uint64_t generation = 0;
  bool wake_use = false;
  bool data_use = false;
  CustodyPhase phase = CustodyPhase::idle;
  std::optional<std::int64_t> idle_deadline_ms;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&LiveShape::registration>("registration"),
                           field<&LiveShape::owner_epoch>("owner_epoch"), field<&LiveShape::generation>("generation"),
                           field<&LiveShape::wake_use>("wake_use"), field<&LiveShape::data_use>("data_use"),
                           field<&LiveShape::phase>("phase"), field<&LiveShape::idle_deadline_ms>("idle_deadline_ms"));
  }
};
using CustodyShape = std::variant<Tagged<"absent", EmptyShape>, Tagged<"restoring", RestoringPhase>,
                                  Tagged<"live", LiveShape>>;
struct SelectedShape {
  std::uint8_t slot = 0;
  config::shape::Entry record;
  bool eligible = false;
  CustodyShape custody;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&SelectedShape::slot>("slot"), field<&SelectedShape::record>("record"),
                           field<&SelectedShape::eligible>("eligible"), field<&SelectedShape::custody>("custody"));
  }
};
struct TargetRuntimeShape {
  Phase phase = Phase::idle;
  bool wake_subscribed = false;
  bool data_ready = false;
  bool demand_known = false;
  bool demand = false;
  std::optional<std::string> error_name;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&TargetRuntimeShape::phase>("phase"),
                           field<&TargetRuntimeShape::wake_subscribed>("wake_subscribed"),
                           field<&TargetRuntimeShape::data_ready>("data_ready"),
                           field<&TargetRuntimeShape::demand_known>("demand_known"),
                           field<&TargetRuntimeShape::demand>("demand"),
                           field<&TargetRuntimeShape::error_name>("error_name"));
  }
};
using RuntimeShape = std::variant<Tagged<"disabled", EmptyShape>, Tagged<"unavailable", std::string>,
                                  Tagged<"active", std::optional<TargetRuntimeShape>>>;
struct IdentityShape {
  wire::SourceId source{};
  wire::PublicKey public_key{};
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&IdentityShape::source>("source"), field<&IdentityShape::public_key>("public_key"));
  }
};
struct AvailableShape {
  std::uint64_t revision = 0;
  bool enabled = false;
  std::optional<IdentityShape> identity;
  std::array<bool, config::kSlots> slots{};
  std::optional<SelectedShape> selected;
  RuntimeShape runtime;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&AvailableShape::revision>("revision"), field<&AvailableShape::enabled>("enabled"),
                           field<&AvailableShape::identity>("identity"), field<&AvailableShape::slots>("slots"),
                           field<&AvailableShape::selected>("selected"), field<&AvailableShape::runtime>("runtime"));
  }
};
using InspectionShape = std::variant<Tagged<"unavailable", std::string>, Tagged<"available", AvailableShape>>;
struct ReplyShape {
  std::uint32_t version = 0;
  std::uint64_t request_id = 0;
  OutcomeShape outcome;
  InspectionShape inspection;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&ReplyShape::version>("version"), field<&ReplyShape::request_id>("request_id"),
                           field<&ReplyShape::outcome>("outcome"), field<&ReplyShape::inspection>("inspection"));
  }
};

template <class E, std::size_t N>
std::string_view nameOf(E value, const std::array<strict_json::EnumName<E>, N>& names) {
  for (const auto& n : names) {
    if (n.value == value) return n.name;
  }
  return names[0].name;
}

void appendText(std::string& out, std::string_view text) {
  strict_json::writeString(out, text, strict_json::string_policy::kBytes);
}

void appendTargetIntent(std::string& out, std::string_view name, const TargetIntent& t) {
  out += '"';
  out += name;
  out += R"(":{"expected_revision":)";
  out += std::to_string(t.expected_revision);
  out += R"(,"slot":)";
  out += std::to_string(t.slot);
  out += '}';
}

void appendCustody(std::string& out, const Custody& c) {
  if (std::holds_alternative<CustodyAbsent>(c)) {
    out += R"({"absent":{}})";
  } else if (const auto* r = std::get_if<CustodyRestoring>(&c)) {
    out += R"({"restoring":")";
    out += nameOf(r->phase, strictJsonEnumNames(RestoringPhase{}));
    out += "\"}";
  } else {
    const auto& l = std::get<CustodyLive>(c);
    out += R"({"live":{"registration":{"owner_epoch":)";
    out += std::to_string(l.registration.owner_epoch);
    out += R"(,"id":)";
    out += std::to_string(l.registration.id);
    out += R"(},"owner_epoch":)";
    out += std::to_string(l.owner_epoch);
    out += R"(,"generation":)";
    out += std::to_string(l.generation);
    out += R"(,"wake_use":)";
    out += l.wake_use ? "true" : "false";
    out += R"(,"data_use":)";
    out += l.data_use ? "true" : "false";
    out += R"(,"phase":")";
    out += nameOf(l.phase, strictJsonEnumNames(CustodyPhase{}));
    out += R"(","idle_deadline_ms":)";
    out += l.idle_deadline_ms ? std::to_string(*l.idle_deadline_ms) : std::string("null");
    out += "}}";
  }
}

void appendRuntime(std::string& out, const Runtime& r) {
  if (std::holds_alternative<RuntimeDisabled>(r)) {
    out += R"({"disabled":{}})";
  } else if (const auto* u = std::get_if<RuntimeUnavailable>(&r)) {
    out += R"({"unavailable":)";
    appendText(out, u->error);
    out += '}';
  } else {
    const auto& a = std::get<RuntimeActive>(r);
    out += R"({"active":)";
    if (!a.target) {
      out += "null}";
      return;
    }
    const TargetRuntime& t = *a.target;
    out += R"({"phase":")";
    out += nameOf(t.phase, strictJsonEnumNames(Phase{}));
    out += R"(","wake_subscribed":)";
    out += t.wake_subscribed ? "true" : "false";
    out += R"(,"data_ready":)";
    out += t.data_ready ? "true" : "false";
    out += R"(,"demand_known":)";
    out += t.demand_known ? "true" : "false";
    out += R"(,"demand":)";
    out += t.demand ? "true" : "false";
    out += R"(,"error_name":)";
    if (t.error_name) {
      appendText(out, *t.error_name);
    } else {
      out += "null";
    }
    out += "}}";
  }
}

}  // namespace

std::optional<Slot> Request::slot() const {
  return std::visit(
      [](const auto& c) -> std::optional<Slot> {
        using C = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Inspect>) {
          return c.slot;
        } else if constexpr (std::is_same_v<C, Exclude> || std::is_same_v<C, Resume>) {
          return c.slot;
        } else if constexpr (std::is_same_v<C, Suspend> || std::is_same_v<C, Retire> || std::is_same_v<C, Up>) {
          return c.intent.slot;
        } else {
          return std::nullopt;
        }
      },
      command);
}

Result<Request> parseRequest(std::string_view bytes) {
  if (bytes.size() > kMessageMax) return fail(Error::MessageTooLarge);
  auto s = KEL_TRY(strict_json::parse<RequestShape>(bytes, strict_json::Options{.depth_max = kDepthMax}));
  Request r;
  r.version = s.version;
  r.request_id = s.request_id;
  std::visit(
      [&](const auto& t) {
        using T = std::remove_cvref_t<decltype(t)>;
        const auto& v = t.value;
        if constexpr (T::kName == "inspect") {
          r.command = Inspect{v.slot};
        } else if constexpr (T::kName == "enable") {
          r.command = Enable{v.expected_revision};
        } else if constexpr (T::kName == "disable") {
          r.command = Disable{v.expected_revision};
        } else if constexpr (T::kName == "exclude") {
          r.command = Exclude{v.expected_revision, v.slot, v.excluded};
        } else if constexpr (T::kName == "enroll") {
          r.command = Enroll{v.expected_revision, config::transportOf(v.transport), v.home_selector,
                             config::intentOf(v.target)};
        } else if constexpr (T::kName == "suspend") {
          r.command = Suspend{{v.expected_revision, v.slot}};
        } else if constexpr (T::kName == "retire") {
          r.command = Retire{{v.expected_revision, v.slot}};
        } else if constexpr (T::kName == "up") {
          r.command = Up{{v.expected_revision, v.slot}};
        } else {
          r.command = Resume{v.expected_revision, v.slot, config::transportOf(v.transport)};
        }
      },
      s.command);
  if (r.version != 1) return fail(Error::UnsupportedHomeSourceControl);
  if (const auto slot = r.slot(); slot && *slot >= config::kSlots) return fail(Error::EnrollmentAbsent);
  return r;
}

std::string serializeRequest(const Request& request) {
  std::string out = R"({"version":)";
  out += std::to_string(request.version);
  out += R"(,"request_id":)";
  out += std::to_string(request.request_id);
  out += R"(,"command":{)";
  std::visit(
      [&](const auto& c) {
        using C = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Inspect>) {
          out += R"("inspect":{"slot":)";
          out += c.slot ? std::to_string(*c.slot) : std::string("null");
          out += '}';
        } else if constexpr (std::is_same_v<C, Enable> || std::is_same_v<C, Disable>) {
          out += std::is_same_v<C, Enable> ? R"("enable")" : R"("disable")";
          out += R"(:{"expected_revision":)";
          out += std::to_string(c.expected_revision);
          out += '}';
        } else if constexpr (std::is_same_v<C, Exclude>) {
          out += R"("exclude":{"expected_revision":)";
          out += std::to_string(c.expected_revision);
          out += R"(,"slot":)";
          out += std::to_string(c.slot);
          out += R"(,"excluded":)";
          out += c.excluded ? "true}" : "false}";
        } else if constexpr (std::is_same_v<C, Enroll>) {
          out += R"("enroll":{"expected_revision":)";
          out += std::to_string(c.expected_revision);
          out += R"(,"transport":)";
          config::appendTransport(out, c.transport);
          out += R"(,"home_selector":)";
          appendText(out, c.home_selector);
          out += R"(,"target":)";
          config::appendIntent(out, c.target);
          out += '}';
        } else if constexpr (std::is_same_v<C, Suspend>) {
          appendTargetIntent(out, "suspend", c.intent);
        } else if constexpr (std::is_same_v<C, Retire>) {
          appendTargetIntent(out, "retire", c.intent);
        } else if constexpr (std::is_same_v<C, Up>) {
          appendTargetIntent(out, "up", c.intent);
        } else {
          out += R"("resume":{"expected_revision":)";
          out += std::to_string(c.expected_revision);
          out += R"(,"slot":)";
          out += std::to_string(c.slot);
          out += R"(,"transport":)";
          config::appendTransport(out, c.transport);
          out += '}';
        }
      },
      request.command);
  out += "}}";
  return out;
}

Result<Reply> parseReply(std::string_view bytes) {
  if (bytes.size() > kMessageMax) return fail(Error::MessageTooLarge);
  auto s = KEL_TRY(strict_json::parse<ReplyShape>(bytes, strict_json::Options{.depth_max = kDepthMax}));
  if (s.version != 1) return fail(Error::UnsupportedHomeSourceControl);
  Reply r;
  r.version = s.version;
  r.request_id = s.request_id;
  std::visit(
      [&](const auto& t) {
        using T = std::remove_cvref_t<decltype(t)>;
        if constexpr (T::kName == "changed") {
          r.outcome = Changed{};
        } else if constexpr (T::kName == "unchanged") {
          r.outcome = Unchanged{};
        } else if constexpr (T::kName == "pending") {
          r.outcome = Pending{t.value};
        } else if constexpr (T::kName == "conflict") {
          r.outcome = Conflict{t.value};
        } else if constexpr (T::kName == "refused") {
          r.outcome = Refused{t.value};
        } else {
          r.outcome = Failed{t.value};
        }
      },
      s.outcome);
  if (const auto* u = std::get_if<Tagged<"unavailable", std::string>>(&s.inspection)) {
    if (std::holds_alternative<Changed>(r.outcome) || std::holds_alternative<Unchanged>(r.outcome)) {
      return fail(Error::InvalidHomeSourceControl);
    }
    r.inspection = InspectionUnavailable{u->value};
    return r;
  }
  const AvailableShape& a = std::get<Tagged<"available", AvailableShape>>(s.inspection).value;
  Available out;
  out.revision = a.revision;
  out.enabled = a.enabled;
  if (a.identity) out.identity = config::Identity{a.identity->source, a.identity->public_key};
  out.slots = a.slots;
  if (a.selected) {
    Selected sel;
    sel.slot = a.selected->slot;
    sel.record = config::entryOf(a.selected->record);
    sel.eligible = a.selected->eligible;
    std::visit(
        [&](const auto& t) {
          using T = std::remove_cvref_t<decltype(t)>;
          if constexpr (T::kName == "absent") {
            sel.custody = CustodyAbsent{};
          } else if constexpr (T::kName == "restoring") {
            sel.custody = CustodyRestoring{t.value};
          } else {
            const LiveShape& l = t.value;
            sel.custody = CustodyLive{{l.registration.owner_epoch, l.registration.id},
                                      l.owner_epoch,
                                      l.generation,
                                      l.wake_use,
                                      l.data_use,
                                      l.phase,
                                      l.idle_deadline_ms};
          }
        },
        a.selected->custody);
    out.selected = std::move(sel);
  }
  std::visit(
      [&](const auto& t) {
        using T = std::remove_cvref_t<decltype(t)>;
        if constexpr (T::kName == "disabled") {
          out.runtime = RuntimeDisabled{};
        } else if constexpr (T::kName == "unavailable") {
          out.runtime = RuntimeUnavailable{t.value};
        } else {
          RuntimeActive active;
          if (t.value) {
            const TargetRuntimeShape& x = *t.value;
            active.target =
                TargetRuntime{x.phase, x.wake_subscribed, x.data_ready, x.demand_known, x.demand, x.error_name};
          }
          out.runtime = std::move(active);
        }
      },
      a.runtime);
  r.inspection = std::move(out);
  return r;
}

std::string serializeReply(const Reply& reply) {
  std::string out = R"({"version":)";
  out += std::to_string(reply.version);
  out += R"(,"request_id":)";
  out += std::to_string(reply.request_id);
  out += R"(,"outcome":)";
  std::visit(
      [&](const auto& o) {
        using O = std::remove_cvref_t<decltype(o)>;
        if constexpr (std::is_same_v<O, Changed>) {
          out += R"({"changed":{}})";
        } else if constexpr (std::is_same_v<O, Unchanged>) {
          out += R"({"unchanged":{}})";
        } else if constexpr (std::is_same_v<O, Pending>) {
          out += R"({"pending":")";
          out += nameOf(o.reason, strictJsonEnumNames(PendingReason{}));
          out += "\"}";
        } else {
          out += std::is_same_v<O, Conflict> ? R"({"conflict":)" : std::is_same_v<O, Refused> ? R"({"refused":)"
                                                                                              : R"({"failed":)";
          appendText(out, o.error);
          out += '}';
        }
      },
      reply.outcome);
  out += R"(,"inspection":)";
  if (const auto* u = std::get_if<InspectionUnavailable>(&reply.inspection)) {
    out += R"({"unavailable":)";
    appendText(out, u->reason);
    out += "}}";
    return out;
  }
  const Available& a = std::get<Available>(reply.inspection);
  out += R"({"available":{"revision":)";
  out += std::to_string(a.revision);
  out += R"(,"enabled":)";
  out += a.enabled ? "true" : "false";
  out += R"(,"identity":)";
  if (a.identity) {
    out += R"({"source":)";
    wire::appendJsonBytes(out, a.identity->source);
    out += R"(,"public_key":)";
    wire::appendJsonBytes(out, a.identity->public_key);
    out += '}';
  } else {
    out += "null";
  }
  out += R"(,"slots":[)";
  for (std::size_t i = 0; i < a.slots.size(); ++i) {
    if (i) out += ',';
    out += a.slots[i] ? "true" : "false";
  }
  out += R"(],"selected":)";
  if (a.selected) {
    out += R"({"slot":)";
    out += std::to_string(a.selected->slot);
    out += R"(,"record":)";
    config::appendEntry(out, a.selected->record);
    out += R"(,"eligible":)";
    out += a.selected->eligible ? "true" : "false";
    out += R"(,"custody":)";
    appendCustody(out, a.selected->custody);
    out += '}';
  } else {
    out += "null";
  }
  out += R"(,"runtime":)";
  appendRuntime(out, a.runtime);
  out += "}}}";
  return out;
}

Result<Reply> call(std::string_view home, const Request& request, std::uint32_t timeout_ms) {
  const bool needs_agent = std::holds_alternative<Enable>(request.command) || std::holds_alternative<Enroll>(request.command);
  if (needs_agent && agent_selection::disabled()) return fail(Error::AgentDisabled);
  timeout_ms = std::min<std::uint32_t>(timeout_ms, 0x7fffffff);
  const std::int64_t deadline = posix_compat::monotonicMs() + timeout_ms;
  std::string path(home_agent_paths::trimmed(home));
  path += "/ssh-owner.sock";
  auto client =
      KEL_TRY(rpc_client::RpcClient::connectUnix(path, rpc_client::ReadBudget::millis(std::max(1u, timeout_ms))));
  client.read_timeout_ms = std::max(1u, timeout_ms);
  client.exchange_deadline_ms = deadline;
  const std::string payload = serializeRequest(request);
  auto bytes = client.ownerRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::home_agent_source), payload);
  client.close();
  if (!bytes) return fail(bytes.error());
  auto reply = KEL_TRY(parseReply(*bytes));
  if (reply.request_id != request.request_id) return fail(Error::OwnerReplyMismatch);
  return reply;
}

}  // namespace kel::home_agent_lifecycle
