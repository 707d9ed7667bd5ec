/*
 * Joins the home agent's target side and source side into one object that the owner service's loop
 * drives. The constructor opens what it can and logs what it cannot: a part that fails to open
 * leaves its pointer null, and the later calls skip it. Between turns the loop asks for
 * descriptors and a deadline. A turn then empties the wake pipe and steps the broker before the
 * lifecycle control.
 */
#include "agent/home_agent_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "agent/home_agent_broker.h"
#include "agent/home_agent_config.h"
#include "agent/home_agent_control.h"
#include "agent/home_agent_lifecycle.h"
#include "agent/home_agent_runtime.h"
#include "agent_gate/home_agent_paths.h"
#include "base/log.h"

namespace kel::home_agent_target {

namespace {

constexpr auto log = log::scoped("home_agent");

class Target final : public ssh_master_owner::HomeAgentTarget {
 public:
  Target(daemon_state::Store& store, std::uint64_t epoch, ssh_master_owner::HomeServices& services)
      : control_(store.home(), store.ownerPid()) {
    // The broker works on the registry control_ holds, so without a registry none is built and
    // broker_ stays null.
    if (auto* registry = control_.registry()) {
      auto broker = home_agent_broker::Broker::init(*registry, &store, store.home(), epoch);
      if (broker) {
        broker_ = std::move(*broker);
        broker_->reconcile();
      } else {
        auto route = home_agent_paths::route(store.home());
        // The occupied path can be put into words only when the route resolves too; otherwise the
        // plain warning below is logged.
        if (broker.error() == Error::BrokerPathOccupied && route) {
          log.warn("home broker unavailable cause={} path={}", errorName(broker.error()),
                   home_agent_broker::occupiedWords(*route));
        } else {
          log.warn("home broker unavailable cause={}", errorName(broker.error()));
        }
      }
    }
    // The lifecycle control wakes the loop through this pipe. A committed
    // state change (a new shell, a pending birth) needs no wake of this
    // side's: the owner service's state observer runs a turn for it.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    // The source side: its configuration, and the lifecycle control that
    // runs the source runtime while the configuration is enabled.
    auto source = home_agent_config::Registry::open(store.home(), store.ownerPid());
    if (source) {
      source_registry_ = std::move(*source);
      // The control is handed the registry by reference and the pipe's write end, so both must
      // exist before this line runs.
      lifecycle_ = std::make_unique<home_agent_lifecycle::Control>(*source_registry_, wake_[1], services, epoch);
    } else {
      log.warn("home source configuration unavailable cause={}", errorName(source.error()));
    }
  }
  ~Target() override {
    // Teardown runs from user to used: the lifecycle control goes before the registry it refers
    // to, and the pipe closes last, after the control that was given its write end.
    lifecycle_.reset();
    source_registry_.reset();
    broker_.reset();
    if (wake_[0] >= 0) {
      ::close(wake_[0]);
      ::close(wake_[1]);
    }
  }

  std::string control(std::string_view payload) override {
    std::string reply = control_.answer(payload);
    if (broker_) broker_->reconcile();
    return reply;
  }
  std::optional<std::string> lifecycle(std::string_view payload) override {
    // Nothing is returned when the source configuration could not be opened, which a caller can
    // tell from an empty reply.
    if (!lifecycle_) return std::nullopt;
    return lifecycle_->answer(payload);
  }
  void turn(std::int64_t now_ms) override {
    if (wake_[0] >= 0) {
      char buf[64];
      // The pipe is non-blocking, so the read fails once it is empty and the loop ends. Draining
      // before the ticks matters: a byte written while they run stays in the pipe and wakes the
      // next turn.
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (broker_) {
      broker_->reconcile();
      broker_->tick(now_ms);
    }
    if (lifecycle_) lifecycle_->tick(now_ms);
  }
  std::optional<std::int64_t> deadline() const override {
    std::optional<std::int64_t> at = broker_ ? broker_->deadline() : std::nullopt;
    // The earlier of the two deadlines wins: a broker at 500 and a lifecycle at 300 give 300. If
    // one side has none the other's stands, and with neither there is no deadline.
    if (auto d = lifecycle_ ? lifecycle_->deadline() : std::nullopt) at = at ? std::min(*at, *d) : *d;
    return at;
  }
  void descriptors(std::vector<pollfd>& out) const override {
    if (wake_[0] >= 0) out.push_back({wake_[0], POLLIN, 0});
    if (broker_) broker_->descriptors(out);
    if (lifecycle_) lifecycle_->descriptors(out);
  }

 private:
  // Read end, then write end. Both are -1 when there is no pipe, so testing wake_[0] covers the
  // pair.
  int wake_[2] = {-1, -1};
  home_agent_control::Control control_;
  std::unique_ptr<home_agent_broker::Broker> broker_;
  std::unique_ptr<home_agent_config::Registry> source_registry_;
  std::unique_ptr<home_agent_lifecycle::Control> lifecycle_;
};

}  // namespace

std::unique_ptr<ssh_master_owner::HomeAgentTarget> make(daemon_state::Store& store, std::uint64_t epoch,
                                                        ssh_master_owner::HomeServices& services) {
  return std::make_unique<Target>(store, epoch, services);
}

}  // namespace kel::home_agent_target
