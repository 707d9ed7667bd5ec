// The sweep of abandoned private doctor homes, as the unprivileged kel-test
// account (its root, in the test's own directory): an unsafe root is refused
// and touched nowhere, abandoned homes go 64 per sweep, a home whose owner
// lock is held is never touched, a home whose master may have run keeps its
// files with a warning, and one readable by its group is passed over; and a
// supervisor's teardown after its worker died mid-spawn.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "doctor/doctor_private.h"
#include "ssh/ssh_pool.h"
#include "support/env_guard.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::doctor {
namespace doctor_private_test {

namespace fs = std::filesystem;

// Each check in the child; the first failing one's number is the exit code.
int sweepChecks(const std::string& root) {
  std::error_code ec;
  fs::remove_all(root, ec);
  auto home = [&](int i) {
    char name[8];
    std::snprintf(name, sizeof name, "h%05d", i);
    return root + "/" + name;
  };
  auto count = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(root, ec)) n += e.path().filename() != ".cursor";
    return n;
  };
  // 1. A root others may read is refused, and nothing in it is touched.
  if (::mkdir(root.c_str(), 0755) != 0 || ::chmod(root.c_str(), 0755) != 0) return 10;
  if (::mkdir(home(0).c_str(), 0700) != 0) return 11;
  {
    test::StderrCapture err;
    sweepPrivateMasterHomes();
    const std::string text = err.finish();
    // Logged under the doctor's scope: "<level> (doctor): <time> <message>".
    const std::size_t at = text.find("temporary doctor sweep failed err=UnsafeDoctorTempRoot");
    const std::size_t line = at == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    if (at == std::string::npos || text.substr(line, at - line).find(" (doctor): ") == std::string::npos) {
      std::fprintf(stderr, "log: %s\n", text.c_str());
      return 12;
    }
  }
  if (!fs::exists(home(0))) return 13;
  if (::chmod(root.c_str(), 0700) != 0) return 14;

  // 2. 70 abandoned homes without "ssh" or an owner record: 64, then 6.
  for (int i = 1; i < 70; ++i) {
    if (::mkdir(home(i).c_str(), 0700) != 0) return 20;
  }
  sweepPrivateMasterHomes();
  if (count() != 6) return 21;
  sweepPrivateMasterHomes();
  if (count() != 0) return 22;

  // 3. A held owner lock keeps even a malformed home; 4. a home whose master
  // may have run keeps its files; 5. a group-readable home is passed over.
  const std::string locked = home(100), ran = home(101), shared = home(102);
  for (const auto& h : {locked, ran, shared}) {
    if (::mkdir(h.c_str(), 0700) != 0) return 30;
  }
  const int held = ::open((locked + "/owner").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (held < 0 || ::write(held, "junk", 4) != 4 || ::flock(held, LOCK_EX | LOCK_NB) != 0) return 31;
  if (::mkdir((ran + "/ssh").c_str(), 0700) != 0) return 32;
  const int broken = ::open((ran + "/owner").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (broken < 0 || ::write(broken, "x\n", 2) != 2) return 33;
  ::close(broken);
  if (::chmod(shared.c_str(), 0750) != 0) return 34;
  test::StderrCapture err;
  sweepPrivateMasterHomes();
  const std::string text = err.finish();
  if (!fs::exists(locked + "/owner") || !fs::exists(ran + "/ssh") || !fs::exists(shared)) return 35;
  const std::string warning = "temporary doctor home reclaim failed path=" + ran + " err=InvalidDoctorOwnerRecord";
  if (text.find(warning) == std::string::npos) {
    std::fprintf(stderr, "log: %s\n", text.c_str());
    return 36;
  }
  if (text.find(locked) != std::string::npos || text.find(shared) != std::string::npos) return 37;
  ::close(held);
  fs::remove_all(root, ec);
  return 0;
}

TEST(DoctorPrivateHomes, SweepAsAnUnprivilegedAccount) {
  const passwd* pw = ::getpwnam("kel-test");
  if (::geteuid() != 0 || !pw) GTEST_SKIP() << "needs root and the kel-test account";
  // The account's root of the test's own: the real one is machine-wide, and
  // other trees' suites running as kel-test would meet this one's homes.
  char tmpl[] = "/tmp/kel-doc-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(::chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
  const std::string root = dir + "/kel-doc-" + std::to_string(pw->pw_uid);
  test::EnvGuard seam{"KEL_TEST_DOCTOR_ROOT"};
  seam.set("KEL_TEST_DOCTOR_ROOT", root);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(2);
    ::_exit(sweepChecks(root));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A worker that died after its master's spawn was announced but before the
// master was recorded: the supervisor has killed the worker's process
// group, the master's with it, so its teardown removes the home instead of
// leaving one that no later sweep may reclaim.
TEST(DoctorPrivateHomes, AWorkerKilledBeforeItsMasterWasRecordedLeavesNoHome) {
  test::TempHome home;
  const std::string root = home.file("kel-doc");
  test::EnvGuard seam{"KEL_TEST_DOCTOR_ROOT"};
  seam.set("KEL_TEST_DOCTOR_ROOT", root);
  Target target;
  target.host = "deadbox";
  target.destination = "deadbox";
  auto run = Run::init(target, home.path(), nullptr);
  ASSERT_TRUE(run) << errorName(run.error());
  std::vector<fs::path> homes;
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path().filename() != ".cursor") homes.push_back(e.path());
  }
  ASSERT_EQ(homes.size(), 1u);
  ssh::Pool pool(ssh::PoolRole::private_, homes[0].string());
  ASSERT_TRUE(pool.publishPrivateReceipt({ssh::PrivateReceipt::Kind::pending, homes[0].string() + "/ssh/m", {}}));
  run->deinit();
  EXPECT_FALSE(fs::exists(homes[0]));
}

}  // namespace
}  // namespace kel::doctor
