#include "agent/home_agent_target.h"

#include <fcntl.h>
#include <unistd.h>

#include "agent/home_agent_broker.h"
#include "agent/home_agent_control.h"
#include "base/log.h"

namespace kel::home_agent_target {

namespace {

constexpr auto log = log::scoped("home_agent");

class Target final : public ssh_master_owner::HomeAgentTarget {
 public:
  Target(daemon_state::Store& store, std::uint64_t epoch) : store_(store), control_(store.home(), store.ownerPid()) {
    if (auto* registry = control_.registry()) {
      auto broker = home_agent_broker::Broker::init(*registry, &store, store.home(), epoch);
      if (broker) {
        broker_ = std::move(*broker);
        broker_->reconcile();
      } else {
        log.warn("home broker unavailable cause={}", errorName(broker.error()));
      }
    }
    // A committed state change (a new shell, a pending birth) wakes the
    // loop, so the demand and the births are looked at again at once.
    if (broker_ && ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == 0) {
      const int fd = wake_[1];
      store_.setStateObserver(daemon_state::StateObserver{[fd] {
        // A full pipe already holds a wake.
        [[maybe_unused]] const ssize_t n = ::write(fd, "w", 1);
      }});
    } else {
      wake_[0] = wake_[1] = -1;
    }
  }
  ~Target() override {
    if (wake_[0] >= 0) {
      store_.setStateObserver(std::nullopt);
      ::close(wake_[0]);
      ::close(wake_[1]);
    }
    broker_.reset();
  }

  std::string control(std::string_view payload) override {
    std::string reply = control_.answer(payload);
    if (broker_) broker_->reconcile();
    return reply;
  }
  void turn(std::int64_t now_ms) override {
    if (!broker_) return;
    if (wake_[0] >= 0) {
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    broker_->reconcile();
    broker_->tick(now_ms);
  }
  std::optional<std::int64_t> deadline() const override { return broker_ ? broker_->deadline() : std::nullopt; }
  void descriptors(std::vector<pollfd>& out) const override {
    if (wake_[0] >= 0) out.push_back({wake_[0], POLLIN, 0});
    if (broker_) broker_->descriptors(out);
  }

 private:
  daemon_state::Store& store_;
  int wake_[2] = {-1, -1};
  home_agent_control::Control control_;
  std::unique_ptr<home_agent_broker::Broker> broker_;
};

}  // namespace

std::unique_ptr<ssh_master_owner::HomeAgentTarget> make(daemon_state::Store& store, std::uint64_t epoch) {
  return std::make_unique<Target>(store, epoch);
}

}  // namespace kel::home_agent_target
