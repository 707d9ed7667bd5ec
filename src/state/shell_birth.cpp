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

}  // namespace kel::shell_birth
