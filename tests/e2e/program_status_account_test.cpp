// Program status on the real road of an unprivileged account: the home, its
// daemon, the task's session host and every verb belong to "kel-test" (the
// account scripts/setup makes), so each socket between them checks a peer
// of that uid, never root's. A task started by `kel new --no-attach --exec`
// reports itself blocked with OSC 7501; the publication proves its sender,
// `kel watch` sees it, the checkpoint is the account's own, and `kel wait`
// ends with the task's exit code. Root only (the test drops to the account).
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/regex.h"
#include "support/temp_home.h"

namespace kel::test {
namespace program_status_account_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool watchRunning() {
  for (pid_t c : ::kel::test::childrenOf(::getpid())) {
    const std::string proc = "/proc/" + std::to_string(c);
    if (::kel::test::readFile(proc + "/cmdline").find(std::string("watch\0", 6)) == std::string::npos) continue;
    const std::string wchan = ::kel::test::readFile(proc + "/wchan");
    if (wchan.find("poll") != std::string::npos || wchan.find("select") != std::string::npos) return true;
  }
  return false;
}

class ProgramStatusAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as kel-test";
    const passwd* pw = ::getpwnam("kel-test");
    if (pw == nullptr) GTEST_SKIP() << "no kel-test account (scripts/setup makes it)";
    uid_ = pw->pw_uid;
    char tmpl[] = "/tmp/kel-psa-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    for (const std::string& d : {home(), account()}) {
      fs::create_directories(d);
      ASSERT_EQ(::chown(d.c_str(), pw->pw_uid, pw->pw_gid), 0);
      ::chmod(d.c_str(), 0700);
    }
  }
  void TearDown() override {
    if (root_.empty()) return;
    if (!backing_.empty()) (void)as({"kill", backing_});
    (void)as({"daemon", "--stop"});
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string home() const { return root_ + "/home"; }
  std::string account() const { return root_ + "/account"; }
  // One kel verb as the account, with an environment of its own.
  ::kel::test::RunResult as(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=kel-test", "--regid=kel-test", "--clear-groups",
                                     "/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + account(),
                                     "SHELL=/bin/sh", "KEL_HOME=" + home(), KEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return ::kel::test::run(argv);
  }

  std::string root_;
  uid_t uid_ = 0;
  std::string backing_;
};

TEST_F(ProgramStatusAccount, ATasksReportIsWatchedCheckpointedAndItsExitWaitedFor) {
  auto ensured = as({"daemon", "--ensure"});
  ASSERT_EQ(ensured.status, 0) << ensured.err;
  const std::string go = root_ + "/go", end = root_ + "/end";
  const std::string script = "while [ ! -e " + go + " ]; do sleep 0.1; done; "
                             "printf '\\033]7501;state=blocked:id=build:kind=auth\\007'; "
                             "while [ ! -e " + end + " ]; do sleep 0.1; done; exit 7";
  auto made = as({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", script});
  ASSERT_EQ(made.status, 0) << made.err;
  kel::test::Match m;
  ASSERT_TRUE(regexSearch(made.out, m, kel::test::Regex("(s[0-9]+\\.g[0-9]+)\n$"))) << made.out;
  backing_ = m[1];

  auto pending = std::async(std::launch::async, [&] { return as({"watch", backing_, "--until", "blocked", "--timeout", "30"}); });
  ASSERT_TRUE(::kel::test::waitUntil(watchRunning, 20s));
  ::kel::test::writeFile(go, "");
  const auto blocked = pending.get();
  EXPECT_EQ(blocked.status, 0) << blocked.out << blocked.err;
  EXPECT_TRUE(regexMatch(blocked.out, kel::test::Regex("\\{\"backing_id\":\"" + backing_ +
                                                       "\",\"state\":\"blocked\",\"at_ms\":[0-9]+000,\"timeout\":false\\}\n")))
      << blocked.out;

  // The daemon checkpointed it: the account's own file, private.
  const auto digest = sha256::hex(sha256::digest(backing_));
  const std::string checkpoint = home() + "/attention-program/" + std::string(digest.data(), 64) + ".json";
  struct stat st {};
  ASSERT_TRUE(::kel::test::waitUntil([&] { return ::stat(checkpoint.c_str(), &st) == 0; }, 10s));
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(::kel::test::readFile(checkpoint).starts_with(
      "{\"version\":1,\"surface_key\":\"" + backing_ + "\",\"program\":{\"instance\":\""));
  auto listed = as({"ls", "--json"});
  EXPECT_NE(listed.out.find("\"attention\":\"blocked\""), std::string::npos) << listed.out << listed.err;

  ::kel::test::writeFile(end, "");
  auto waited = as({"wait", backing_, "--timeout", "30"});
  EXPECT_EQ(waited.status, 7) << waited.err;
  auto exited = as({"watch", backing_, "--until", "exited", "--timeout", "10"});
  EXPECT_EQ(exited.status, 0) << exited.err;
  EXPECT_NE(exited.out.find("\"state\":\"exited\""), std::string::npos) << exited.out;
  backing_.clear();
}

}  // namespace program_status_account_test
}  // namespace kel::test
