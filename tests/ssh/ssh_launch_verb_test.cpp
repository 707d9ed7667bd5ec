// The hidden verb `kel _ssh-launch-v1` through the real binary: refused
// words, admitted roles without a ticket, and a control request riding the
// master the test owner built for "box" (loopback sshd), with the checks
// that stop it before any ssh starts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ssh/ssh_launch.h"
#include "ssh/ssh_pool.h"
#include "ssh_process_support.h"
#include "support/env_guard.h"
#include "support/loopback_sshd.h"
#include "ssh/ssh_master_owner.h"

namespace kel::ssh_launch {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs kel with the words (base64url and paths: no shell quoting needed).
Ran runKel(const std::string& dir, const std::string& env_prefix, const std::vector<std::string>& words) {
  std::string cmd = env_prefix + " " + KEL_BINARY + " _ssh-launch-v1";
  for (const auto& w : words) cmd += " '" + w + "'";
  cmd += " >" + dir + "/out 2>" + dir + "/err </dev/null";
  int st = std::system(cmd.c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(dir + "/out"), slurp(dir + "/err")};
}

std::vector<std::string> wordsOf(const PreparedSshLaunch& record) {
  std::string text = encodeBase64Url(record.document());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); i += kWordMax) out.push_back(text.substr(i, kWordMax));
  return out;
}

class LaunchVerbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = ssh::test::tempDir();
    fs::create_directories(home + "/bin");
  }
  void TearDown() override { fs::remove_all(home); }
  kel::test::EnvGuard env;
  std::string home;
};

TEST_F(LaunchVerbTest, RefusedWordsAndAdmittedRolesWithoutTicket) {
  auto r = runKel(home, "", {"!!!!"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kel: ssh launch refused: InvalidPreparedSshLaunch\n");
  std::vector<std::string> many(25, "AAAA");
  EXPECT_EQ(runKel(home, "", many).err, "kel: ssh launch refused: InvalidPreparedSshLaunch\n");

  PreparedSshLaunch record;
  record.home = home;
  auto img = ssh_executable::Image::capture("/usr/bin/ssh");
  ASSERT_TRUE(img);
  record.creator = {*img, {41, 1, {}}};
  record.role.kind = Role::Kind::independent_pty;
  record.role.offer = {home + "/gate.sock", {}};
  record.options.host = "box";
  record.options.allocate_pty = true;
  record.remote.complete = "true";
  ASSERT_TRUE(record.validate());
  auto words = wordsOf(record);
  // A record rendered without a view, given one.
  auto with_view = words;
  with_view.insert(with_view.begin(), {"--kel-internal-presentation-view-v1", std::string(32, 'a')});
  EXPECT_EQ(runKel(home, "", with_view).err, "kel: ssh launch refused: InvalidPreparedSshLaunch\n");
  for (const char* ticket : {"", "KEL_INTERNAL_SSH_START_V1=0000000000000000",
                             "KEL_INTERNAL_SSH_START_V1=000000000000001"}) {
    auto ran = runKel(home, std::string("env -u KEL_INTERNAL_SSH_START_V1 ") + ticket, words);
    EXPECT_EQ(ran.status, 1) << ticket;
    EXPECT_EQ(ran.err, "kel: ssh launch ran nothing: PreparedLaunchAdmissionRefused\n") << ticket;
  }
}

TEST_F(LaunchVerbTest, ControlRequestRidesTheOwnersMaster) {
  env.set("PATH", "/usr/bin:/bin");
  kel::test::LoopbackSshd sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  fs::copy_file("/usr/bin/ssh", home + "/bin/ssh");
  ::chmod((home + "/bin/ssh").c_str(), 0755);
  env.set("PATH", home + "/bin:/usr/bin:/bin");
  env.unset("KEL_AGENT");
  env.unset("SSH_AUTH_SOCK");
  auto owner = ssh_master_owner::Service::start(home);
  ASSERT_TRUE(owner) << errorName(owner.error());
  ssh::Pool pool(ssh::PoolRole::client, home);
  pool.ssh_config = sshd.config();
  auto leased = pool.ensureMasterWithSelection("box", false);
  ASSERT_TRUE(leased) << errorName(leased.error());
  auto binding = pool.creatorFor("box");
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->token.epoch, (*owner)->epoch());
  auto socket = *pool.controlSocketFor("box");

  PreparedSshLaunch record;
  record.home = home;
  record.creator = *binding;
  record.agent = ssh_command::AgentEnv::setTo(home + "/agent.sock");
  record.role.kind = Role::Kind::control_request;
  record.role.proof = {socket->path, socket->digest, std::nullopt};
  record.options.host = "box";
  record.options.refuse_pty = true;
  record.remote.complete = "echo hi";
  ASSERT_TRUE(record.validate());
  const std::string base_env = "env HOME=" + home + " PATH=" + home + "/bin:/usr/bin:/bin";
  auto ran = runKel(home, base_env, wordsOf(record));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "hi\n");

  // A creator that records what it was given instead of running.
  const std::string rec = home + "/bin/rec";
  std::ofstream(rec) << "#!/bin/sh\nfor a; do printf '%s\\n' \"$a\"; done > " << home << "/argv\nenv > " << home
                     << "/env\n";
  ::chmod(rec.c_str(), 0755);
  {
    auto client = ssh_owner_client::Client::connectWithSelection(home, io_ctx::MonotonicMs::now().plus(5000).value());
    ASSERT_TRUE(client);
    // An intent of its own: the service keeps the first file it pinned
    // for an intent.
    auto intent = binding->token.intent;
    intent[0] ^= 0xff;
    auto b = client->creator(rec, intent, io_ctx::MonotonicMs::now().plus(5000).value(),
                             io_ctx::milliTimestamp() + 60000);
    ASSERT_TRUE(b) << errorName(b.error());
    record.creator = *b;
  }
  const std::string internal = " KEL_INTERNAL_SSH_START_V1=00000000000000ff KEL_INTERNAL_UPLOAD_STATUS_V1=/tmp/u:00";
  ran = runKel(home, base_env + internal, wordsOf(record));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(slurp(home + "/argv"), "-o\nControlMaster=no\n-S\n" + socket->path +
                                       "\n-o\nServerAliveInterval=3\n-o\nServerAliveCountMax=2\n-o\nRemoteCommand="
                                       "none\n-T\n--\nbox\necho hi\n");
  const std::string recorded_env = slurp(home + "/env");
  EXPECT_EQ(recorded_env.find("KEL_INTERNAL_SSH_START_V1"), std::string::npos);
  EXPECT_EQ(recorded_env.find("KEL_INTERNAL_UPLOAD_STATUS_V1"), std::string::npos);
  EXPECT_NE(recorded_env.find("SSH_AUTH_SOCK=" + home + "/agent.sock"), std::string::npos);
  // Agents switched off: no socket whatever the record says.
  ran = runKel(home, base_env + internal + " KEL_AGENT=none SSH_AUTH_SOCK=/tmp/x", wordsOf(record));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(slurp(home + "/env").find("SSH_AUTH_SOCK"), std::string::npos);

  // Each check stops the launch before any ssh starts.
  auto refused = [&](const std::string& want) {
    fs::remove(home + "/argv");
    auto r = runKel(home, base_env, wordsOf(record));
    EXPECT_EQ(r.status, 1);
    // The last line is the verdict (an unverified socket is also warned of).
    EXPECT_TRUE(r.err.ends_with("kel: ssh launch ran nothing: " + want + "\n")) << r.err;
    EXPECT_FALSE(fs::exists(home + "/argv"));
  };
  // A binding the service never issued.
  const auto issued = record.creator;
  record.creator.token.generation += 100;
  refused("OwnerGenerationChanged");
  record.creator = issued;
  const std::string receipt = slurp(socket->path + ".identity");
  fs::remove(socket->path + ".identity");
  refused("ControlSocketUnverified");
  std::ofstream(socket->path + ".identity", std::ios::binary) << receipt;
  fs::rename(socket->path, socket->path + ".away");
  refused("ControlMasterAbsent");
  fs::rename(socket->path + ".away", socket->path);
  struct timespec ts[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ::utimensat(AT_FDCWD, rec.c_str(), ts, 0);
  ::chmod(rec.c_str(), 0755);
  refused("SshExecutableChanged");
}

}  // namespace
}  // namespace kel::ssh_launch
