// Program resume reports through a real host: the shell, holding the token
// its host gave it in "OSC7577_TOKEN", signs OSC 7577 reports itself with
// sha256sum; accepted ones reach the state directory's "program-resume",
// refused ones never do, and an owner's exit takes its record away.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "host_loop_fixture.h"

namespace kel::host_loop::test_fixture {
namespace host_loop_resume_test {

constexpr std::string_view kToken = "Zm9yLXRoZS1zaGVsbC1vZi10aGlzLXRlc3Qtb25seQ";

class ResumeLoopTest : public HostLoopTest {
 protected:
  void SetUp() override {
    HostLoopTest::SetUp();
    // Root shells are never given a token, so the test gives its own.
    before_session = [](host_record::Record& d) {
      d.embedder_hooks.child_env = [](embedder::ChildEnv& e) -> Result<void> {
        const std::string entry = "OSC7577_TOKEN=" + std::string(kToken);
        e.entry.fill('\0');
        std::copy(entry.begin(), entry.end(), e.entry.begin());
        e.len = static_cast<std::uint8_t>(entry.size());
        return {};
      };
    };
  }
  std::string store() const { return cfg_.socket_dir + "/state/" + name_ + "/program-resume"; }
  // A script defining r PID TIME-OFFSET REST [TOKEN]: prints a report for
  // PID signed with the token the shell holds (or with TOKEN).
  std::string reportScript() const {
    const std::string path = home_.path() + "/report.sh";
    std::ofstream(path) << "r() { p=\"pid=$1:time=$(( $(date +%s) + $2 )):$3\"; "
                           "m=$(printf '%s:%s' \"$p\" \"${4:-$OSC7577_TOKEN}\" | sha256sum | cut -c1-64); "
                           "printf '\\033]7577;%s:mac=%s\\033\\\\' \"$p\" \"$m\"; }\n";
    return path;
  }
};

TEST_F(ResumeLoopTest, AcceptedReportsReachTheStoreAndRefusedOnesNever) {
  start("s1.g1", {"/bin/sh"});
  auto c = attach();
  // vim notes.txt in /srv/work, for the shell itself.
  c->send(ipc::Tag::Input, ". " + reportScript() + "; r $$ 0 argv=dmlt,bm90ZXMudHh0:cwd=L3Nydi93b3Jr; echo sent-1\r");
  ASSERT_TRUE(c->readOutput("sent-1\r\n")) << c->output;
  const std::string pid = std::to_string(shell_);
  const std::string want = "{\"schema\":1,\"uid\":" + std::to_string(::geteuid()) + ",\"records\":[{\"owner\":{\"pid\":" +
                           pid + ",\"start\":";
  ASSERT_TRUE(waitUntil([&] { return readFile(store()).starts_with(want); })) << readFile(store()) << log();
  const std::string doc = readFile(store());
  EXPECT_NE(doc.find(",\"micros\":0,\"boot\":\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"ancestry\":[" + pid + "," + std::to_string(host_) + ","), std::string::npos) << doc;
  EXPECT_TRUE(doc.ends_with(R"("argv":["vim","notes.txt"],"cwd":{"path":"/srv/work","source":"report"}}]})")) << doc;
  struct stat st {};
  ASSERT_EQ(::stat(store().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A wrong MAC, a stale time and an owner on no terminal of ours (the host
  // itself) leave the document as it was; only the last is logged.
  c->send(ipc::Tag::Input, "r $$ 0 clear=1 not-the-token-of-this-shell; r $$ -100 clear=1; r " +
                               std::to_string(host_) + " 0 argv=dmlt; echo sent-2\r");
  ASSERT_TRUE(c->readOutput("sent-2\r\n")) << c->output;
  const std::string refused = "OSC 7577 report refused owner=" + std::to_string(host_) + " err=OwnerWrongTerminal";
  ASSERT_TRUE(waitUntil([&] { return log().find(refused) != std::string::npos; })) << log();
  EXPECT_EQ(readFile(store()), doc);
  EXPECT_EQ(log().find(kToken), std::string::npos);

  // A clear of the shell's own record empties the table: the file goes.
  c->send(ipc::Tag::Input, "r $$ 0 clear=1\r");
  ASSERT_TRUE(waitUntil([&] { return ::access(store().c_str(), F_OK) != 0; })) << readFile(store());
}

TEST_F(ResumeLoopTest, AnOwnersExitTakesItsRecordAway) {
  start("s2.g1", {"/bin/sh"});
  auto c = attach();
  // The shell, which stays, and a program that reports for itself and ends
  // a second later.
  const std::string script = reportScript();
  c->send(ipc::Tag::Input, ". " + script + "; r $$ 0 argv=c2g; sh -c '. " + script +
                               "; r $$ 0 argv=c2xlZXA; sleep 1'; echo done-1\r");
  const std::string shell = "\"pid\":" + std::to_string(shell_) + ",";
  ASSERT_TRUE(waitUntil([&] {
    const std::string doc = readFile(store());
    return doc.find(shell) != std::string::npos && doc.find("\"sleep\"") != std::string::npos;
  })) << readFile(store()) << log();
  ASSERT_TRUE(c->readOutput("done-1\r\n")) << c->output;
  // Gone about two seconds after the exit, through the owner watcher.
  ASSERT_TRUE(waitUntil([&] { return readFile(store()).find("\"sleep\"") == std::string::npos; }, 8s))
      << readFile(store());
  const std::string doc = readFile(store());
  EXPECT_NE(doc.find(shell), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("argv":["sh"])"), std::string::npos) << doc;

  // The shell's end removes its state, the store file with it.
  c->send(ipc::Tag::Input, "exit\r");
  ASSERT_TRUE(hostGone());
  EXPECT_NE(::access(store().c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kel::host_loop::test_fixture
