// The machine name a daemon records at its start, through the built binary
// under its own UTS namespace: the OS host name reduced to a name, or none
// (and a log line) when it yields none; the machine-name method answers both.
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "daemon/rpc_test_client.h"
#include "support/build_paths.h"
#include "support/temp_home.h"

namespace kel {
namespace machine_name_test {

constexpr std::uint8_t kMachineName = 28;

class NamedDaemon {
 public:
  explicit NamedDaemon(const std::string& host_name) {
    // The daemon's continuation stays in the namespace the ensure ran in.
    started_ = test::run({"/usr/bin/unshare", "--uts", "/bin/sh", "-c", "printf %s \"$0\" > /proc/sys/kernel/hostname && exec \"$1\" daemon --ensure", host_name,
                          KEL_BINARY},
                         {"KEL_HOME=" + home_.path()});
  }
  ~NamedDaemon() { test::run({KEL_BINARY, "daemon", "--stop"}, {"KEL_HOME=" + home_.path()}); }
  const test::RunResult& started() const { return started_; }
  std::string file(const std::string& name) const { return home_.file(name); }
  std::string machineName() const {
    test::RpcClient c(home_.file("kel.sock"));
    EXPECT_TRUE(c.ok());
    c.send(kMachineName, "");
    auto f = c.read();
    return f ? f->payload : std::string();
  }

 private:
  test::TempDir home_;
  test::RunResult started_;
};

bool canUnshare() {
  return ::geteuid() == 0 && test::run({"/usr/bin/unshare", "--uts", "/bin/true"}).status == 0;
}

TEST(MachineNameRecord, DaemonRecordsTheReducedOsName) {
  if (!canUnshare()) GTEST_SKIP() << "needs unshare --uts";
  NamedDaemon d("My_Laptop.example.com");
  ASSERT_EQ(d.started().status, 0) << d.started().err;
  EXPECT_EQ(test::readFile(d.file("host-name")), "mylaptop\n");
  struct stat st {};
  ASSERT_EQ(::stat(d.file("host-name").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(d.machineName(), "{\"state\":\"valid\",\"name\":\"mylaptop\",\"os\":\"mylaptop\"}");
}

TEST(MachineNameRecord, AnUnusableHostNameRecordsNothing) {
  if (!canUnshare()) GTEST_SKIP() << "needs unshare --uts";
  NamedDaemon d("localhost.localdomain");
  ASSERT_EQ(d.started().status, 0) << d.started().err;
  EXPECT_FALSE(std::filesystem::exists(d.file("host-name")));
  EXPECT_NE(test::readFile(d.file("daemon-stderr.log")).find("hostname 'localhost.localdomain' yields no usable machine name"),
            std::string::npos);
  EXPECT_EQ(d.machineName(), "{\"state\":\"absent\"}");
}

}  // namespace
}  // namespace kel
