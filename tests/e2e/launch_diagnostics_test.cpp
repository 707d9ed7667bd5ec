// Launch diagnostics through the built kel in a temporary home: the observer
// verb fed a begin frame announces its slot and relays how a launched
// attach's command line fared, cleans up after itself, gives up when its
// client goes, takes the next free slot, and an assignment that is not
// valid reports nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/host_flood.h"
#include "support/temp_home.h"

// Each test plays two roles at once: it holds the pipes of a running observer process, and it
// starts separate kel attach commands that are pointed at that observer by a slot and attempt
// reference in KEL_LAUNCH_DIAGNOSTIC_V1. Frames in both directions are a four-byte length and a
// JSON body. A test sends the begin frame and waits for the ready answer before it launches an
// attach, since that answer tells which slot was taken. The processes meet through the slot files
// under launch-diagnostics in the temporary home, so what is left there by one observer is what
// the next one finds.
extern char** environ;

namespace kel {
namespace launch_diagnostics_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kRef = "00112233445566778899aabbccddeeff";

// The length is big-endian and leaves out its own four bytes: a body of 300 bytes is preceded by
// 00 00 01 2C. Observer::length() does the reverse.
std::string frameOf(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

std::string begin(std::string_view ref) {
  return frameOf("{\"v\":1,\"attempt\":\"" + std::string(ref) + "\",\"kind\":\"begin\",\"verb\":\"attach\"}");
}

// One observer process with its standard input and output as pipes.
class Observer {
 public:
  explicit Observer(std::vector<std::string> words = {}) {
    int in[2], out[2];
    // Close-on-exec keeps these ends out of observers and attaches started later. A write end
    // inherited by another process would hold back the end of file that closeInput() is meant to
    // cause. The dup2 copies on 0 and 1 do not carry the flag, so the child keeps those.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    words.insert(words.begin(), {KEL_BINARY, "_launch-diagnostics-v1"});
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // The pointers refer to the strings in words, which stay alive until execve replaces the
      // process.
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execve(KEL_BINARY, argv.data(), environ);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // Only a child not yet reaped is signalled: once waitpid has collected it, its pid may belong to
  // another process.
  ~Observer() {
    closeInput();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void send(const std::string& bytes) { ASSERT_EQ(::write(in_, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    // The -1 makes a second call do nothing, so a test may close the input early and the
    // destructor can still call this.
    in_ = -1;
  }
  // One whole frame's body, or "" when none came before the deadline.
  std::string frame(std::chrono::milliseconds limit = 20s) {
    // The deadline is fixed once, so a frame arriving in small pieces cannot stretch the wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!complete()) {
      // The cast drops fractions, so less than a millisecond left counts as expired. A negative
      // timeout, which would make poll wait forever, never reaches it.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the loop, where the deadline decides.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[1024];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      got_.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t len = length();
    std::string body = got_.substr(4, len);
    // One read may bring more than one frame; the rest stays for the next call. With 21 bytes
    // buffered and a body of 10, 14 are erased and 7 remain.
    got_.erase(0, 4 + len);
    return body;
  }
  // The exit status, waiting at most `limit`.
  int status(std::chrono::milliseconds limit = 20s) {
    int raw = 0;
    if (!test::waitUntil([&] { return ::waitpid(pid_, &raw, WNOHANG) == pid_; }, limit)) return -1;
    reaped_ = true;
    // A death by signal is told apart from an exit as in a shell: SIGKILL, 9, gives 137. The -1
    // above means only that the wait did not succeed in time.
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }

 private:
  // Needs four buffered bytes, which complete() checks first. Reading them as unsigned keeps a
  // byte of 0x80 or more from turning negative.
  std::size_t length() const {
    const auto* h = reinterpret_cast<const unsigned char*>(got_.data());
    return (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
  }
  bool complete() const { return got_.size() >= 4 && got_.size() >= 4 + length(); }
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string got_;
};

// Tests compare the whole body with this text, so key order and spacing count too.
std::string ready(std::string_view ref, int slot) {
  return "{\"v\":1,\"attempt\":\"" + std::string(ref) + "\",\"kind\":\"ready\",\"slot\":" + std::to_string(slot) +
         "}";
}

class LaunchDiagnostics : public ::testing::Test {
 protected:
  // Runs before home_ is destroyed, so the stop command still has its home. Its result is dropped,
  // and a failed stop does not fail the test.
  void TearDown() override { (void)test::run({KEL_BINARY, "daemon", "--stop"}); }
  std::string slot(int n, const char* suffix) const {
    return home_.path() + "/launch-diagnostics/" + std::to_string(n) + suffix;
  }
  test::TempHome home_;
};

TEST_F(LaunchDiagnostics, ObserverRelaysAnAdmittedAttachAndCleansUp) {
  Observer o;
  o.send(begin(kRef));
  ASSERT_EQ(o.frame(), ready(kRef, 0));
  EXPECT_TRUE(fs::exists(slot(0, ".sock")));
  EXPECT_TRUE(fs::exists(slot(0, ".lock")));
  const std::string identity = test::readFile(slot(0, ".identity"));
  EXPECT_TRUE(identity.starts_with("{\"v\":1,\"process\":{")) << identity;
  // The mask includes the set-id and sticky bits, so the mode must be exactly 0700.
  EXPECT_EQ(fs::status(home_.path() + "/launch-diagnostics").permissions() & fs::perms::all, fs::perms::owner_all);

  auto attach = test::run({KEL_BINARY, "attach", "--local-only", "--no-create", "s1"},
                          {"KEL_LAUNCH_DIAGNOSTIC_V1=0:" + std::string(kRef)});
  EXPECT_EQ(o.frame(), "{\"v\":1,\"attempt\":\"" + std::string(kRef) +
                           "\",\"kind\":\"session_admitted\",\"verb\":\"attach\"}")
      << attach.err;
  EXPECT_EQ(o.status(), 0);
  // The lock file outlives the observer, while the socket and identity go.
  EXPECT_TRUE(fs::exists(slot(0, ".lock")));
  EXPECT_FALSE(fs::exists(slot(0, ".sock")));
  EXPECT_FALSE(fs::exists(slot(0, ".identity")));
}

// Connections of the account that hold the slot's socket and say nothing,
// one byte, or another attempt's outcome, each dialled again when dropped,
// four times the places the observer hears at once: the launch's report is
// still heard and relayed.
TEST_F(LaunchDiagnostics, ConnectionsThatAreNotTheLaunchGiveWayToIt) {
  const std::string other =
      frameOf("{\"v\":1,\"attempt\":\"ffeeddccbbaa99887766554433221100\",\"kind\":\"session_admitted\","
              "\"verb\":\"attach\"}");
  for (const std::string& first : {std::string(), std::string(1, 'x'), other}) {
    SCOPED_TRACE(first.size());
    // Each round expects slot 0 again although the last round's lock file may remain: the file's
    // mere presence does not make a slot busy.
    Observer o;
    o.send(begin(kRef));
    ASSERT_EQ(o.frame(), ready(kRef, 0));
    test::HostFlood flood(slot(0, ".sock"), first, 16);
    auto attach = test::run({KEL_BINARY, "attach", "--local-only", "--no-create", "s1"},
                            {"KEL_LAUNCH_DIAGNOSTIC_V1=0:" + std::string(kRef)});
    EXPECT_EQ(o.frame(), "{\"v\":1,\"attempt\":\"" + std::string(kRef) +
                             "\",\"kind\":\"session_admitted\",\"verb\":\"attach\"}")
        << attach.err;
    EXPECT_EQ(o.status(), 0);
  }
}

TEST_F(LaunchDiagnostics, InvalidCommandLineIsRelayedAsAParserError) {
  Observer o;
  o.send(begin(kRef));
  ASSERT_EQ(o.frame(), ready(kRef, 0));
  auto bogus = test::run({KEL_BINARY, "attach", "--bogus"}, {"KEL_LAUNCH_DIAGNOSTIC_V1=0:" + std::string(kRef)});
  EXPECT_NE(bogus.status, 0);
  EXPECT_EQ(o.frame(), "{\"v\":1,\"attempt\":\"" + std::string(kRef) +
                           "\",\"kind\":\"parser_error\",\"verb\":\"attach\",\"reason\":\"invalid_arguments\"}");
  EXPECT_EQ(o.status(), 0);
}

TEST_F(LaunchDiagnostics, InvalidAssignmentsReportNothing) {
  Observer o;
  o.send(begin(kRef));
  ASSERT_EQ(o.frame(), ready(kRef, 0));
  // The same command without the variable gives the status to compare with, so an invalid
  // assignment must not change how attach ends.
  const auto plain = test::run({KEL_BINARY, "attach", "--local-only", "--no-create", "s1"});
  // The reference is the right one in both values, so only the slot part can make them invalid.
  for (std::string value : {"07:" + std::string(kRef), "32:" + std::string(kRef)}) {
    auto r = test::run({KEL_BINARY, "attach", "--local-only", "--no-create", "s1"},
                       {"KEL_LAUNCH_DIAGNOSTIC_V1=" + value});
    EXPECT_EQ(r.status, plain.status) << value << "\n" << r.err;
  }
  // The observer heard nothing yet: its first report is this one.
  (void)test::run({KEL_BINARY, "attach", "--bogus"}, {"KEL_LAUNCH_DIAGNOSTIC_V1=0:" + std::string(kRef)});
  // Frames are read in order, so a report from either earlier attach would come out here first and
  // not be a parser_error.
  EXPECT_NE(o.frame().find("\"kind\":\"parser_error\""), std::string::npos);
}

TEST_F(LaunchDiagnostics, ObserverEndsWhenItsClientGoesOrItIsMisused) {
  {
    // Comes first because the directory must not exist yet; the observer below creates it.
    Observer extra({"x"});
    EXPECT_EQ(extra.status(), 65);
    EXPECT_FALSE(fs::exists(home_.path() + "/launch-diagnostics"));
  }
  Observer o;
  o.send(begin(kRef));
  ASSERT_EQ(o.frame(), ready(kRef, 0));
  o.closeInput();
  EXPECT_EQ(o.status(), 65);
  EXPECT_FALSE(fs::exists(slot(0, ".sock")));
  EXPECT_FALSE(fs::exists(slot(0, ".identity")));
}

TEST_F(LaunchDiagnostics, BusySlotsAreSkipped) {
  // Held by pointer because a copied Observer would close the same descriptors and kill the same
  // child when destroyed.
  std::vector<std::unique_ptr<Observer>> held;
  for (int n = 0; n < 3; ++n) {
    held.push_back(std::make_unique<Observer>());
    held.back()->send(begin(kRef));
    // Waiting for each answer before starting the next observer fixes the order of slots 0, 1, 2.
    ASSERT_EQ(held.back()->frame(), ready(kRef, n));
  }
  Observer next;
  next.send(begin(kRef));
  EXPECT_EQ(next.frame(), ready(kRef, 3));
}

// A link or a file at the slots' directory: the observer takes no slot and
// writes nothing through the name, and ends.
TEST_F(LaunchDiagnostics, AnythingButADirectoryOfThisAccountAtTheSlotsNameIsNotWrittenThrough) {
  const std::string at = home_.path() + "/launch-diagnostics";
  test::TempDir outside;
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link to a directory" : "a file");
    if (link) {
      ASSERT_EQ(::symlink(outside.path().c_str(), at.c_str()), 0);
    } else {
      test::writeFile(at, "untouched\n");
    }
    Observer o;
    o.send(begin(kRef));
    // Silence passes as well, since frame() then returns an empty string; only a ready answer
    // fails.
    EXPECT_EQ(o.frame(5s).find("\"kind\":\"ready\""), std::string::npos);
    o.closeInput();
    EXPECT_NE(o.status(), -1) << "the observer did not end";
    EXPECT_TRUE(fs::is_empty(outside.path())) << "written through the link";
    if (!link) {
      EXPECT_EQ(test::readFile(at), "untouched\n");
    }
    // Removes the link itself, not its target, and frees the name for the next round.
    ASSERT_EQ(::unlink(at.c_str()), 0);
  }
}

}  // namespace
}  // namespace kel
