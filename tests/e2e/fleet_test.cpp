// The fleet listing on the owner socket of a running daemon: a listing on
// 206, a watch on 207 that pushes a new listing when config.json changes,
// the capacity limit and the requests that close a connection.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/rpc_test_client.h"
#include "support/build_paths.h"
#include "support/json.h"
#include "support/temp_home.h"

namespace kel {
namespace fleet_test {

using nlohmann::json;

constexpr std::uint8_t kHosts = 206;
constexpr std::uint8_t kWatch = 207;

class FleetHome : public ::testing::Test {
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
  std::string owner() const { return home_.file("ssh-owner.sock"); }
  std::string file(const std::string& n) const { return home_.file(n); }

 private:
  test::TempDir account_;
  test::TempDir home_;
};

TEST_F(FleetHome, ListingAndWatch) {
  test::RpcClient one(owner());
  auto first = one.call(kHosts, "{\"request_id\":7}");
  EXPECT_EQ(first.method, kHosts);
  EXPECT_EQ(first.payload,
            "{\"request_id\":7,\"listing\":{\"revision\":{\"counter\":0,\"file\":null},\"members\":[],\"skipped\":0},"
            "\"error_name\":null}");

  test::RpcClient watcher(owner());
  auto start = watcher.call(kWatch, "{\"request_id\":8}");
  EXPECT_EQ(start.method, kWatch);
  EXPECT_EQ(start.payload,
            "{\"request_id\":8,\"listing\":{\"revision\":{\"counter\":0,\"file\":null},\"members\":[],\"skipped\":0},"
            "\"error_name\":null}");
  ASSERT_EQ(kel({"host", "ls"}).status, 0);
  auto pushed = watcher.read();
  ASSERT_TRUE(pushed);
  auto j = json::parse(pushed->payload);
  EXPECT_EQ(j["request_id"], 8);
  EXPECT_EQ(j["listing"]["revision"]["counter"], 1);
  struct stat st {};
  ASSERT_EQ(::stat(file("config.json").c_str(), &st), 0);
  EXPECT_EQ(j["listing"]["revision"]["file"]["inode"], st.st_ino);
  EXPECT_EQ(j["listing"]["revision"]["file"]["size"], st.st_size);
  EXPECT_EQ(j["listing"]["revision"]["file"]["mtime_ns"], st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
  std::filesystem::remove(file("config.json"));
  auto gone = watcher.read();
  ASSERT_TRUE(gone);
  auto g = json::parse(gone->payload);
  EXPECT_EQ(g["listing"]["revision"]["counter"], 2);
  EXPECT_TRUE(g["listing"]["revision"]["file"].is_null());

  // Any frame on a watching connection closes it.
  watcher.send(kHosts, "{\"request_id\":9}");
  EXPECT_FALSE(watcher.read());
}

TEST_F(FleetHome, CapacityAndInvalidRequests) {
  std::vector<std::unique_ptr<test::RpcClient>> watchers;
  for (int i = 0; i < 8; ++i) {
    watchers.push_back(std::make_unique<test::RpcClient>(owner()));
    auto f = watchers.back()->call(kWatch, "{\"request_id\":" + std::to_string(i) + "}");
    ASSERT_NE(f.payload.find("\"error_name\":null"), std::string::npos) << f.payload;
  }
  test::RpcClient ninth(owner());
  EXPECT_EQ(ninth.call(kWatch, "{\"request_id\":40}").payload,
            "{\"request_id\":40,\"listing\":null,\"error_name\":\"FleetCapacity\"}");
  watchers.clear();

  test::RpcClient bad(owner());
  bad.send(kHosts, "{\"request_id\":1,\"extra\":true}");
  EXPECT_FALSE(bad.read());
  EXPECT_TRUE(test::waitUntil([&] {
    return test::readFile(file("daemon-stderr.log")).find("SSH owner request closed cause=InvalidOwnerRequest") !=
           std::string::npos;
  }));

  // A member that may never be dialed carries its sentence.
  test::writeFile(file("config.json"),
                  "{\"version\":1,\"hosts\":[{\"source_id\":\"h-1\",\"display_name\":\"evil\",\"ssh_host\":\"-oX=y\"}]}");
  test::RpcClient c(owner());
  auto listed = json::parse(c.call(kHosts, "{\"request_id\":3}").payload);
  EXPECT_EQ(listed["listing"]["members"][0]["unusable"], "its ssh destination starts with '-', which ssh reads as an option");
}

}  // namespace
}  // namespace kel
