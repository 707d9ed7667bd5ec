// A hold on the owner socket of a running daemon names its shell by backing
// id, as the daemon names shells and the host lists them: any other text is
// refused before the destination is looked at.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "daemon/rpc_test_client.h"
#include "support/build_paths.h"
#include "support/json.h"
#include "support/temp_home.h"

namespace kel {
namespace owner_hold_test {

constexpr std::uint8_t kHold = 208;

class OwnerHold : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = kel({"daemon", "--ensure"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(home_.file("ssh-owner.sock")); }));
  }
  void TearDown() override { kel({"daemon", "--stop"}); }
  test::RunResult kel(std::vector<std::string> args) const {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args, {"KEL_HOME=" + home_.path(), "HOME=" + account_.path()});
  }
  // The error the owner answers a hold of `backing` with.
  std::string hold(std::string_view backing) const {
    test::RpcClient c(home_.file("ssh-owner.sock"));
    const std::string request = R"({"request_id":1,"hold":{"destination":")" + std::string(64, 'a') +
                                R"(","backing":")" + std::string(backing) + R"(","home":"~/.kel"}})";
    auto reply = c.call(kHold, request);
    auto j = nlohmann::json::parse(reply.payload, nullptr, false);
    if (j.is_discarded() || !j.contains("error_name") || !j["error_name"].is_string()) return reply.payload;
    return j["error_name"];
  }

 private:
  test::TempDir account_;
  test::TempDir home_;
};

TEST_F(OwnerHold, NamesABackingId) {
  EXPECT_EQ(hold("s3.g7"), "OwnerDestinationChanged") << "a backing id reaches the destination's look";
  for (std::string_view backing : {"s03.g7", "s3.g0", "s3.g07", "s18446744073709551616.g1", "s3", "s3.g7x"}) {
    EXPECT_EQ(hold(backing), "InvalidOwnerRequest") << backing;
  }
}

}  // namespace
}  // namespace kel
