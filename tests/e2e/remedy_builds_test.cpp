// The remedies of a home served by another install of kel, run through the
// real kel in a fresh private home: an old install (one whose version answer
// carries no build records, stood in for by a socket that answers as it
// did) that this home replaced once and that was started again. The
// refusal is reached, the stop it names is typed, and this build's daemon
// then serves the home.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/build_hash.h"
#include "base/build_order_marker.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_wire.h"
#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/remedy_words.h"
#include "support/scripted_sockets.h"
#include "support/temp_home.h"

namespace kel::remedy_builds_test {

using std::string;
using std::vector;
using test::readFile;
using test::RunResult;
using test::runs;
using test::ScriptedSockets;

class RemedyBuilds : public ::testing::Test {
 protected:
  void TearDown() override {
    (void)kel({"daemon", "--stop"});
    test::killHomeProcesses(home_.path());
  }
  RunResult kel(vector<string> args) {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args);
  }
  // A daemon of an install that predates build records at this home's
  // socket: its version answer names a version and a build hash, and
  // nothing else is asked of it.
  std::vector<ScriptedSockets::Socket> oldInstall() const {
    constexpr auto kVersion = static_cast<std::uint8_t>(rpc_wire::MethodId::version);
    ScriptedSockets::Socket socket{home_.file("kel.sock"), ScriptedSockets::Framing::rpc, {}};
    socket.answers[kVersion] = {rpc_client::frameOf(
        kVersion, R"({"version":")" + string(build_order_marker::ownBuild().versionText()) + R"(","build_hash":")" +
                      string(64, 'd') + R"("})")};
    return {socket};
  }

  test::TempHome home_;
};

// An old install this home replaced once, started again: the start refuses
// it, saying the home already replaced that build and naming the stop that
// takes the home back; typed as written, the stop ends that install and a
// start then has this build's daemon serve the home.
TEST_F(RemedyBuilds, AnOldInstallStartedAgainIsStoppedAsTheRefusalSaysAndTheHomeTakenBack) {
  const auto ours = build_hash::hashFile(KEL_BINARY);
  ASSERT_TRUE(ours);
  const string serving = "build_hash=" + string(build_hash::text(*ours));
  {
    ScriptedSockets first(oldInstall());
    ASSERT_TRUE(first.listening());
    auto replaced = kel({"daemon", "--ensure"});
    ASSERT_EQ(replaced.status, 0) << replaced.err << readFile(home_.file("daemon-stderr.log"));
    EXPECT_FALSE(runs(first.pid()));
    EXPECT_NE(readFile(home_.file("daemon-legacy-yield")).find(string(64, 'd')), string::npos);
    ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  }
  ScriptedSockets again(oldInstall());
  ASSERT_TRUE(again.listening());
  auto refused = kel({"daemon", "--ensure"});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("DaemonOldInstallConflict"), string::npos) << refused.err;
  EXPECT_NE(refused.err.find("This home already replaced that build once"), string::npos) << refused.err;
  EXPECT_TRUE(runs(again.pid()));
  const std::pair<std::string_view, std::string_view> fills[] = {{"<home>", home_.path()}};
  const auto named = test::remediesIn(refused.err.substr(refused.err.rfind("kel: ")), fills);
  ASSERT_EQ(named.size(), 1u) << refused.err;
  EXPECT_EQ(test::joinedCommand(named[0]), "kel daemon --stop --home " + home_.path()) << refused.err;

  auto stopped = kel(named[0]);
  EXPECT_EQ(stopped.status, 0) << test::joinedCommand(named[0]) << ": " << stopped.err;
  EXPECT_FALSE(runs(again.pid()));
  const std::size_t logged = readFile(home_.file("daemon-stderr.log")).size();
  auto started = kel({"daemon", "--ensure"});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_NE(readFile(home_.file("daemon-stderr.log")).find(serving, logged), string::npos)
      << readFile(home_.file("daemon-stderr.log")).substr(logged);
}

}  // namespace kel::remedy_builds_test
