#include "agent/home_agent_target.h"

#include "agent/home_agent_broker.h"
#include "agent/home_agent_control.h"
#include "base/log.h"

namespace kel::home_agent_target {

namespace {

constexpr auto log = log::scoped("home_agent");

class Target final : public ssh_master_owner::HomeAgentTarget {
 public:
  Target(daemon_state::Store& store, std::uint64_t epoch) : control_(store.home(), store.ownerPid()) {
    if (auto* registry = control_.registry()) {
      auto broker = home_agent_broker::Broker::init(*registry, &store, store.home(), epoch);
      if (broker) {
        broker_ = std::move(*broker);
        broker_->reconcile();
      } else {
        log.warn("home broker unavailable cause={}", errorName(broker.error()));
      }
    }
  }
  ~Target() override { broker_.reset(); }

  std::string control(std::string_view payload) override {
    std::string reply = control_.answer(payload);
    if (broker_) broker_->reconcile();
    return reply;
  }
  void turn(std::int64_t now_ms) override {
    if (!broker_) return;
    broker_->reconcile();
    broker_->tick(now_ms);
  }
  std::optional<std::int64_t> deadline() const override { return broker_ ? broker_->deadline() : std::nullopt; }
  void descriptors(std::vector<pollfd>& out) const override {
    if (broker_) broker_->descriptors(out);
  }

 private:
  home_agent_control::Control control_;
  std::unique_ptr<home_agent_broker::Broker> broker_;
};

}  // namespace

std::unique_ptr<ssh_master_owner::HomeAgentTarget> make(daemon_state::Store& store, std::uint64_t epoch) {
  return std::make_unique<Target>(store, epoch);
}

}  // namespace kel::home_agent_target
