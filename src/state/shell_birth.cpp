#include "state/shell_birth.h"

#include <cstring>

namespace kel::shell_birth {

namespace {

using shell_birth_protocol::Mode;

const Setup* setupOf(const Phase& phase) {
  if (auto* p = std::get_if<Prepared>(&phase)) return &p->setup;
  if (auto* s = std::get_if<Starting>(&phase)) return &s->setup;
  if (auto* m = std::get_if<Materialized>(&phase)) return &m->setup;
  return nullptr;
}

}  // namespace

std::optional<Ready> Ready::ofStatus(const home_route_status::Status& status) {
  if (!home_route_status::validate(status) || status.outcome != home_route_status::Outcome::ready) {
    return std::nullopt;
  }
  // A valid ready status carries both counters and its source.
  return Ready{status.enrollment_revision, status.broker_epoch, status.route_revision, *status.source_epoch,
               *status.master_generation,   *status.source};
}

bool Ready::matches(const home_route_status::Status& status) const {
  auto now = ofStatus(status);
  return now && *now == *this;
}

Result<void> Record::validate(bool materialized) const {
  const auto bad = std::unexpected(Error::InvalidBirthRecord);
  if (version != 1) return bad;
  bool starting = std::holds_alternative<Starting>(phase);
  bool is_materialized = std::holds_alternative<Materialized>(phase);
  if (agent_opt_out && !starting && !is_materialized) return bad;
  if (policy.version != 1) return std::unexpected(Error::UnsupportedBirthPolicy);
  if (is_materialized != materialized) return bad;
  if (handoff == Handoff::required && (starting || materialized)) return bad;
  const Setup* setup = setupOf(phase);
  if (setup == nullptr) return {};
  if (auto* r = std::get_if<Ready>(setup)) {
    if (r->enrollment_revision == 0 || r->broker_epoch == 0 || r->route_revision == 0 ||
        r->source_epoch == 0 || r->master_generation == 0 || agent_opt_out) {
      return bad;
    }
  } else if (std::holds_alternative<Unavailable>(*setup)) {
    if ((starting || is_materialized) && policy.mode != Mode::best_effort) return bad;
  } else if (policy.mode != Mode::best_effort) {
    return bad;
  }
  return {};
}

Result<void> Record::claim(const Bytes16& nonce) {
  if (handoff == Handoff::required) return std::unexpected(Error::ResurrectHandoffIncomplete);
  if (std::holds_alternative<Starting>(phase) || std::holds_alternative<Materialized>(phase)) {
    return std::unexpected(Error::ShellBirthMaterializing);
  }
  if (std::holds_alternative<Pending>(phase)) return std::unexpected(Error::BirthPending);
  Setup setup = std::get<Prepared>(phase).setup;
  if (policy.mode == Mode::require_ready && !std::holds_alternative<Ready>(setup)) {
    return std::unexpected(Error::HomeAgentUnavailable);
  }
  phase = Starting{setup, nonce};
  return {};
}

Result<shell_birth_protocol::Envelope> Record::envelope() const {
  using shell_birth_protocol::HomeAgent;
  using shell_birth_protocol::State;
  if (handoff == Handoff::required) return std::unexpected(Error::ResurrectHandoffIncomplete);
  if (std::holds_alternative<Pending>(phase)) return std::unexpected(Error::BirthPending);
  const Setup& setup = *setupOf(phase);
  shell_birth_protocol::Envelope env;
  env.version = 1;
  env.policy = policy;
  bool ready = std::holds_alternative<Ready>(setup);
  if (std::holds_alternative<Prepared>(phase)) {
    env.state = ready ? State::reserved
                : policy.mode == Mode::best_effort ? State::degraded_reserved
                                                   : State::unavailable;
  } else if (std::holds_alternative<Starting>(phase)) {
    env.state = State::materializing;
  } else {
    env.state = State::adopted;
  }
  env.home_agent = static_cast<HomeAgent>(setup.index());
  if (auto* u = std::get_if<Unavailable>(&setup)) env.reason = u->reason;
  return env;
}

Result<Key> Key::init(std::string_view backing, std::string_view epoch) {
  if (backing.empty() || backing.size() > 128 || epoch.empty() || epoch.size() > 128) {
    return std::unexpected(Error::InvalidBirthIdentity);
  }
  Key k;
  std::memcpy(k.backing.data(), backing.data(), backing.size());
  k.backing_len = static_cast<std::uint8_t>(backing.size());
  std::memcpy(k.epoch.data(), epoch.data(), epoch.size());
  k.epoch_len = static_cast<std::uint8_t>(epoch.size());
  return k;
}

void Tracker::notify() {
  mutex.lock();
  changed.broadcast();
  mutex.unlock();
}

void Tracker::forget(const Key& key) {
  mutex.lock();
  for (auto& t : timers) {
    if (t && Key::eql(t->key, key)) {
      t.reset();
      --count;
      break;
    }
  }
  mutex.unlock();
}

namespace {

using session_state::json::Value;

bool digitsWithin(const Value& v, std::uint64_t max, std::uint64_t& out) {
  if (v.kind != Value::Kind::Integer || v.integer < 0 || static_cast<std::uint64_t>(v.integer) > max) {
    return false;
  }
  out = static_cast<std::uint64_t>(v.integer);
  return true;
}

}  // namespace

Result<shell_birth_protocol::Policy> parsePolicy(const Value* value) {
  shell_birth_protocol::Policy policy;
  if (value == nullptr) return policy;
  auto copy = session_state::json::boundedCopy(*value, Error::UnsupportedBirthPolicy);
  if (!copy) {
    return std::unexpected(copy.error() == Error::OutOfMemory ? Error::OutOfMemory
                                                              : Error::UnsupportedBirthPolicy);
  }
  const auto bad = std::unexpected(Error::UnsupportedBirthPolicy);
  if (!copy->isObject() || copy->members.size() != 2) return bad;
  const Value* version = copy->find("version");
  const Value* mode = copy->find("mode");
  std::uint64_t v = 0;
  if (version == nullptr || mode == nullptr || !mode->isString() || !digitsWithin(*version, UINT32_MAX, v)) {
    return bad;
  }
  if (mode->text == "best_effort") {
    policy.mode = shell_birth_protocol::Mode::best_effort;
  } else if (mode->text == "require_ready") {
    policy.mode = shell_birth_protocol::Mode::require_ready;
  } else {
    return bad;
  }
  if (v != 1) return bad;
  policy.version = 1;
  return policy;
}

Result<Bytes16> fromValue(const Value& value) {
  auto copy = session_state::json::boundedCopy(value, Error::InvalidBirthResult);
  if (!copy) return std::unexpected(copy.error());
  Bytes16 out{};
  if (copy->isString() && copy->text.size() == 16) {
    for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(copy->text[i]);
    return out;
  }
  if (copy->isArray() && copy->items.size() == 16) {
    for (std::size_t i = 0; i < 16; ++i) {
      std::uint64_t b = 0;
      if (!digitsWithin(copy->items[i], 255, b)) return std::unexpected(Error::InvalidDocument);
      out[i] = static_cast<std::uint8_t>(b);
    }
    return out;
  }
  return std::unexpected(Error::InvalidDocument);
}

}  // namespace kel::shell_birth
