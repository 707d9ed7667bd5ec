// The owner service's end of the lifecycle protocol in process, over a real
// source configuration and installation in a temporary home: enabling,
// the withdrawals of a local target (suspend, retire) and the refusals of
// commands the configuration does not allow.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "agent/home_agent_config.h"
#include "agent/home_agent_lifecycle.h"
#include "base/account_home.h"
#include "support/home_services_fake.h"
#include "support/temp_home.h"

namespace kel::test {
namespace home_agent_lifecycle_control_test {

namespace lc = home_agent_lifecycle;
namespace cfg = home_agent_config;

// Sends JSON commands straight to an lc::Control and reduces each reply to a short string, so that
// an outcome and its error name compare in one step. The steps form a chain: the source has to be
// enabled before it can enroll, and later commands carry a revision read from an earlier reply, so
// reordering them changes the expected answers. Both Control objects share one registry, one
// services object and one home, and the inner block ends the first before the second is built.
std::string outcome(const lc::Reply& reply) {
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, lc::Changed>) return "changed";
        if constexpr (std::is_same_v<T, lc::Unchanged>) return "unchanged";
        if constexpr (std::is_same_v<T, lc::Pending>) return "pending";
        if constexpr (std::is_same_v<T, lc::Conflict>) return "conflict " + o.error;
        if constexpr (std::is_same_v<T, lc::Refused>) return "refused " + o.error;
        if constexpr (std::is_same_v<T, lc::Failed>) return "failed " + o.error;
      },
      reply.outcome);
}

// std::get throws when the inspection is not Available, so a reply without a readable
// configuration ends the test instead of yielding a made-up revision.
std::uint64_t revisionOf(const lc::Reply& reply) { return std::get<lc::Available>(reply.inspection).revision; }

TEST(LifecycleControl, EnableWithdrawalsAndRefusals) {
  TempDir dir, target_dir;
  const std::string home = std::filesystem::canonical(dir.path()).string();
  const std::string target = std::filesystem::canonical(target_dir.path()).string();
  auto opened = cfg::Registry::open(home, ::getpid());
  ASSERT_TRUE(opened);
  auto& registry = **opened;
  FileHomeServices services(home);
  {
    lc::Control control(registry, -1, services, 1);
    // Requests sent through here carry id 9, which tells an echoed id from the 0 reported for text
    // that does not parse.
    auto send = [&](const std::string& command) {
      return control.handle(R"({"version":1,"request_id":9,"command":)" + command + "}");
    };
    // Revision 0 is current at this point, so the refusal comes from the source not being enabled
    // and not from a stale revision.
    EXPECT_EQ(outcome(send(R"({"enroll":{"expected_revision":0,"transport":{"local":{"kind":"local","account":"u","home":"/x"}},"home_selector":"/x","target":{"expected_revision":0,"mode":"enroll"}}})")),
              "refused SourceRuntimeDisabled");
    auto enabled = send(R"({"enable":{"expected_revision":0}})");
    EXPECT_EQ(outcome(enabled), "changed");
    EXPECT_EQ(enabled.request_id, 9u);
    EXPECT_TRUE(std::holds_alternative<lc::RuntimeActive>(std::get<lc::Available>(enabled.inspection).runtime));

    const std::string user(account_home::username().value_or("root"));
    // Enabling was the first commit and moved the revision from 0 to 1, the number this command
    // has to expect.
    auto enrolled = send(R"({"enroll":{"expected_revision":1,"transport":{"local":{"kind":"local","account":")" + user +
                         R"(","home":")" + target + R"("}},"home_selector":")" + target +
                         R"(","target":{"expected_revision":0,"mode":"enroll"}}})");
    ASSERT_EQ(outcome(enrolled), "pending") << lc::serializeReply(enrolled);
    const std::uint64_t r = revisionOf(enrolled);
    // The verb becomes the command's key: slot("retire", 2) sends
    // {"retire":{"expected_revision":2,"slot":0}}. Slot 0 is the one the enrollment above took.
    auto slot = [&](const char* verb, std::uint64_t revision) {
      return send(std::string(R"({")") + verb + R"(":{"expected_revision":)" + std::to_string(revision) + R"(,"slot":0}})");
    };
    // The refusal commits nothing, so the suspend that follows can still use r.
    EXPECT_EQ(outcome(slot("retire", r)), "refused EnrollmentNotSuspended");
    auto suspended = slot("suspend", r);
    EXPECT_EQ(outcome(suspended), "changed");
    EXPECT_EQ(outcome(slot("suspend", revisionOf(suspended))), "unchanged") << "already suspended";
    auto retired = slot("retire", revisionOf(suspended));
    EXPECT_EQ(outcome(retired), "changed") << "a local target has no master to retire";
    const auto& selected = std::get<lc::Available>(retired.inspection).selected;
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->record.lifecycle, cfg::Lifecycle::retired);
    // The suspend and the retire each moved the revision past r, so r is now stale.
    EXPECT_EQ(outcome(slot("suspend", r)), "conflict EnrollmentRevisionConflict");
    // Slot 5 is a valid number with no entry behind it.
    EXPECT_EQ(outcome(send(R"({"inspect":{"slot":5}})")), "refused EnrollmentAbsent");
    auto refused = control.handle("not json");
    EXPECT_EQ(refused.request_id, 0u);
    EXPECT_EQ(outcome(refused), "refused InvalidDocument");
    auto disabled = send(R"({"disable":{"expected_revision":)" + std::to_string(revisionOf(retired)) + "}}");
    EXPECT_EQ(outcome(disabled), "changed");
    EXPECT_TRUE(std::holds_alternative<lc::RuntimeDisabled>(std::get<lc::Available>(disabled.inspection).runtime));
  }
  // An identity on record with its installation gone is not made anew.
  std::filesystem::remove(home + "/local/home-agent-installation.json");
  // Disabling left the identity in the registry, and the command carries the current revision, so
  // the failure can only come from the missing installation.
  lc::Control again(registry, -1, services, 1);
  auto enable = again.handle(R"({"version":1,"request_id":1,"command":{"enable":{"expected_revision":)" +
                             std::to_string(registry.revision()) + "}}}");
  EXPECT_EQ(outcome(enable), "failed FileNotFound");
  EXPECT_FALSE(std::filesystem::exists(home + "/local/home-agent-installation.json"));
}

}  // namespace home_agent_lifecycle_control_test
}  // namespace kel::test
