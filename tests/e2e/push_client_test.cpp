// The daemon's push client through the real binary: `kel push config`, a
// daemon refusing an invalid setting, phone registration into
// push-devices.json, and attention wakes posted to a recording loopback
// gateway (request bytes, answers applied to the store, refused answers,
// eviction, a hung gateway at stop) and to a real `kel push-gateway`.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/sha256.h"
#include "daemon/rpc_test_client.h"
#include "session_host/dod_dir.h"
#include "state/session_state.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/fake_gateway.h"
#include "support/regex.h"
#include "support/temp_home.h"

// Each test runs the built binary in a temporary home and judges it from outside, by exit status
// and output, RPC replies, files in the home, the daemon's log and the requests a gateway
// received. Settings go into the environment or the home first, then ensure() starts the daemon
// and call() sends it registrations and reports. An RPC reply does not mean the wake has been
// posted, so tests poll with waitFor, logHas or waitUntil before they look at requests or log
// lines. The fixture stops a daemon that is still running when the test ends.
extern char** environ;

namespace kel {
namespace push_client_test {

using test::FakeGateway;
using test::httpOk;
using test::readFile;
using test::requestBody;
using test::waitUntil;

// RPC method numbers given to call(); they must equal the numbers the daemon dispatches on.
constexpr std::uint8_t kAttentionSubmit = 13, kPushRegister = 19;

// Strips newlines and spaces from the end only; leading ones stay, and a string of nothing else
// becomes empty.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The short form in which tokens appear in log lines and gateway answers: the first 4 bytes of the
// SHA-256 digest as 8 lowercase hex digits. For the token t this is e3b98a4d, which the
// registration test spells out.
std::string fp(std::string_view token) {
  auto d = sha256::digest(token);
  return hex::lower(d.data(), 4);
}

// Permission bits of the path itself, since lstat does not follow a symlink. A path that cannot be
// read gives 0, so a file that was never written fails a comparison with 0600.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class PushClientRoad : public ::testing::Test {
 protected:
  PushClientRoad() {
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("KEL_PUSH_")) env_.unset(std::string(v.substr(0, v.find('='))).c_str());
    }
    // Several tests take log lines as their evidence, among them an info line for an eviction, so
    // the level is set before a daemon can start and inherit it.
    env_.set("KEL_LOG_LEVEL", "debug");
  }
  // Runs before home_ is destroyed, so the daemon stops while its directory still exists. A
  // gateway local to the test body is already gone by then.
  ~PushClientRoad() override {
    if (std::filesystem::exists(home_.file("kel.pid"))) stop();
  }
  // Puts the binary's path in front as argv[0]. The entries in env have the form NAME=value and
  // serve this one run, while settings meant for the daemon go through env_.
  test::RunResult kel(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args, env);
  }
  // The daemon takes its settings from the environment at this point, so env_ must be filled
  // first. A failed ASSERT_ returns from this helper only, not from the test that called it.
  void ensure() {
    const test::RunResult r = kel({"daemon", "--ensure"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Waits for kel.pid to disappear, so that a later ensure() does not meet the old daemon with its
  // old settings.
  void stop() {
    kel({"daemon", "--stop"});
    waitUntil([&] { return !std::filesystem::exists(home_.file("kel.pid")); });
  }
  // Opens a new connection for each call and returns the raw reply. Successes and refusals both
  // arrive as JSON text in the payload, which is why tests compare whole strings.
  std::string call(std::uint8_t method, std::string_view payload) {
    test::RpcClient c(home_.file("kel.sock"));
    return c.call(method, payload).payload;
  }
  std::string log() const { return readFile(home_.file("daemon-stderr.log")); }
  // Rereads the log for up to 30 seconds, because the line may be written after the RPC has been
  // answered. A match anywhere in the log counts, even one from before the action, so the text
  // must be particular to the event waited for.
  bool logHas(const std::string& text) {
    return waitUntil([&] { return log().find(text) != std::string::npos; }, std::chrono::seconds(30));
  }
  // Valid only while kel.pid holds a number: std::stol throws when it finds no digits.
  pid_t daemonPid() const { return static_cast<pid_t>(std::stol(trimmed(readFile(home_.file("kel.pid"))))); }

  test::EnvGuard env_;
  test::TempHome home_;
};

// The steps build on each other: files written by one command or by the test are what the next
// command reads. The test itself starts no daemon.
TEST_F(PushClientRoad, PushConfigWritesAndShowsTheSettings) {
  // Plain http is refused for the name localhost but accepted below for the literal 127.0.0.1.
  auto refused = kel({"push", "config", "--gateway", "http://localhost:9"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "kel: push config: gateway refused: UnsupportedScheme\n");
  // A refused value must leave nothing behind, or later runs would pick it up as the home's
  // setting.
  EXPECT_FALSE(std::filesystem::exists(home_.file("push-gateway-url")));
  for (std::string bad : {"", "https://gw.example\n"}) {
    auto r = kel({"push", "config", "--gateway", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kel: push config: gateway refused: InvalidPushGatewayUrl\n");
  }
  auto set = kel({"push", "config", "--gateway", "http://127.0.0.1:8080"});
  ASSERT_EQ(set.status, 0) << set.err;
  // The URL is stored byte for byte, with no newline added; the gateway reader refuses a trailing
  // newline, as shown further down.
  EXPECT_EQ(readFile(home_.file("push-gateway-url")), "http://127.0.0.1:8080");
  EXPECT_EQ(modeOf(home_.file("push-gateway-url")), 0600u);
  EXPECT_EQ(set.out,
            "push: override; gateway: 127.0.0.1 (home); token: absent\n"
            "devices: 0 capability, 0 token-only\n"
            "registered gateways: none\n"
            "terminal-notifications: on\n");
  // The home file still holds the URL from above, so this shows that the environment wins over the
  // home, and that the summary names the source as env.
  auto off = kel({"push", "config"}, {"KEL_PUSH_GATEWAY=off"});
  EXPECT_EQ(off.status, 0);
  EXPECT_TRUE(off.out.starts_with("push: off (env)\n")) << off.out;
  auto notifications = kel({"push", "config", "--terminal-notifications", "off"});
  EXPECT_TRUE(notifications.out.ends_with("terminal-notifications: off\n")) << notifications.out;
  EXPECT_EQ(modeOf(home_.file("push-terminal-notifications")), 0600u);
  // The two files treat a trailing newline differently. Here "off\n" still reads as off, as the
  // last summary shows, while the same text in push-gateway-url is an error.
  test::writeFile(home_.file("push-terminal-notifications"), "off\n");
  test::writeFile(home_.file("push-gateway-url"), "off\n");
  auto malformed = kel({"push", "config"});
  EXPECT_EQ(malformed.status, 1);
  EXPECT_EQ(malformed.err, "kel: push config: gateway read refused: MalformedUrl\n");
  test::writeFile(home_.file("push-gateway-url"), "off");
  // The gateway is off at this point, yet a token containing a tab is still reported: the token is
  // checked whether or not push is in use.
  auto token = kel({"push", "config"}, {"KEL_PUSH_GATEWAY_TOKEN=a\tb"});
  EXPECT_EQ(token.err, "kel: push config: token check failed: PushKeychainTokenInvalid\n");
  // With push off, the first line carries only the state and its source; the gateway and token
  // fields are left out.
  auto read = kel({"push", "config"});
  EXPECT_EQ(read.out, "push: off (home)\ndevices: 0 capability, 0 token-only\nregistered gateways: none\n"
                      "terminal-notifications: off\n");
  auto stdin_token = kel({"push", "config", "--token-stdin"});
  EXPECT_EQ(stdin_token.err,
            "kel: push config: --token-stdin requires the macOS Keychain; Linux uses the environment\n");
}

// The URL is the one that push config refuses. ensure() still demands status 0, so a bad gateway
// setting turns push off but must not keep the daemon from starting.
TEST_F(PushClientRoad, InvalidSettingDisablesPushForTheRun) {
  env_.set("KEL_PUSH_GATEWAY", "http://localhost:9");
  ensure();
  EXPECT_TRUE(logHas("push disabled: invalid configuration err=UnsupportedScheme")) << log();
}

TEST_F(PushClientRoad, WakesPostIntentsAndApplyTheAnswers) {
  std::string answer;
  // The responder holds answer by reference and reads it when a request arrives, so each answer
  // must be assigned before the submit whose wake it is meant for.
  FakeGateway gateway([&](const std::string&) { return httpOk(answer); });
  env_.set("KEL_PUSH_GATEWAY", gateway.url());
  env_.set("KEL_PUSH_GATEWAY_TOKEN", "t0k");
  ensure();
  const std::string added = "{\"ok\":true,\"outcome\":\"added\",\"wake\":\"capability-v1\"}";
  EXPECT_EQ(call(kPushRegister, "{\"device_id\":\"d1\",\"platform\":\"apns\",\"push_token\":\"T1\"}"), added);
  EXPECT_EQ(call(kPushRegister, "{\"device_id\":\"d2\",\"platform\":\"fcm\",\"push_token\":\"T2\"}"), added);
  // Read straight after the replies, without polling: the test relies on a registration being on
  // disk before its reply is sent.
  std::string file = readFile(home_.file("push-devices.json"));
  std::string pattern_d1 = "{\"device_id\":\"d1\",\"platform\":\"apns\",\"token\":\"T1\",\"registered_at_ms\":";
  EXPECT_TRUE(file.starts_with("{\"version\":2,\"devices\":[" + pattern_d1)) << file;
  EXPECT_NE(file.find("},{\"device_id\":\"d2\",\"platform\":\"fcm\",\"token\":\"T2\",\"registered_at_ms\":"),
            std::string::npos);
  EXPECT_TRUE(file.ends_with("}]}")) << file;
  EXPECT_EQ(modeOf(home_.file("push-devices.json")), 0600u);

  // One result per target, in the order of the targets, each tied to its device by platform and
  // token fingerprint. T1 is to be dropped and T2 kept.
  answer = "{\"results\":[{\"platform\":\"apns\",\"token_fp\":\"" + fp("T1") +
           "\",\"status\":\"drop\"},{\"platform\":\"fcm\",\"token_fp\":\"" + fp("T2") + "\",\"status\":\"delivered\"}]}";
  EXPECT_EQ(call(kAttentionSubmit,
                 "{\"surface_key\":\"s1.g1\",\"state\":\"blocked\",\"reason\":\"needs you\",\"ts\":100}"),
            "{\"ok\":true}");
  ASSERT_TRUE(gateway.waitFor(1));
  // The headers are compared exactly, up to and including the blank line; the + 4 keeps the
  // "\r\n\r\n" itself. Content-Length is expected to equal the size of the body actually received.
  std::string request = gateway.requests()[0];
  std::string body = requestBody(request);
  EXPECT_EQ(request.substr(0, request.find("\r\n\r\n") + 4),
            "POST /v1/intent HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gateway.port()) +
                "\r\nContent-Type: application/json\r\nAuthorization: Bearer t0k\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
  // The wake names the surface and its report's time; no slot names the
  // surface, so there is no handle.
  EXPECT_TRUE(regexSearch(body, kel::test::Regex(R"(^\{"v":1,"intent_id":"s1\.g1@100","tier":"interrupt",)"
                                                 R"("event":"blocked","origin":\{"host":"[^"]+","backing":"s1\.g1"\},)"
                                                 R"("reason":"needs you","occurred_at_ms":100000,)")))
      << body;
  // Targets follow the order of the store, which is the order of registration.
  EXPECT_TRUE(body.ends_with("\"targets\":[{\"platform\":\"apns\",\"token\":\"T1\"},{\"platform\":\"fcm\",\"token\":\"T2\"}]}"))
      << body;
  EXPECT_TRUE(logHas("push credential reported dead, device unregistered " + fp("T1"))) << log();
  // Polled on its own, because the log line does not prove that the shortened store has already
  // been written.
  EXPECT_TRUE(waitUntil([&] { return readFile(home_.file("push-devices.json")).find("\"d1\"") == std::string::npos; }));
  // The bearer token has been used for a post by now, so this checks that sending it does not leak
  // it into the debug log.
  EXPECT_EQ(log().find("t0k"), std::string::npos);

  // One result for two targets is refused whole; a 401 is logged with its status.
  EXPECT_EQ(call(kPushRegister, "{\"device_id\":\"d3\",\"platform\":\"apns\",\"push_token\":\"T3\"}"), added);
  // With d1 gone the targets are d2 and d3, so a single result for T2 is one too few and gives
  // ResultCountMismatch.
  answer = "{\"results\":[{\"platform\":\"fcm\",\"token_fp\":\"" + fp("T2") + "\",\"status\":\"drop\"}]}";
  call(kAttentionSubmit, "{\"surface_key\":\"s2.g1\",\"state\":\"error\"}");
  EXPECT_TRUE(logHas("push gateway answer not applied; every device in it is retry err=ResultCountMismatch")) << log();
  gateway.setRespond([](const std::string&) { return std::string("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"); });
  call(kAttentionSubmit, "{\"surface_key\":\"s3.g1\",\"state\":\"blocked\"}");
  EXPECT_TRUE(logHas("push gateway answered 401")) << log();
  // done, working and idle wake nobody.
  auto before = gateway.requests().size();
  // Submitted ahead of s5.g1. Had it caused a wake, that request would be expected at index
  // before, where the check below wants s5.g1.
  call(kAttentionSubmit, "{\"surface_key\":\"s4.g1\",\"state\":\"done\"}");
  call(kAttentionSubmit, "{\"surface_key\":\"s5.g1\",\"state\":\"blocked\"}");
  ASSERT_TRUE(gateway.waitFor(before + 1));
  EXPECT_NE(requestBody(gateway.requests()[before]).find("\"backing\":\"s5.g1\""), std::string::npos);
}

// Which reports wake the phone and what each wake says. Every report is
// followed by a blocked report on a surface of its own, whose wake comes next
// in the gateway's order: a report that woke nobody shows as that sentinel
// arriving first.
TEST_F(PushClientRoad, WhichReportsWakeAndWhatTheirWakesSay) {
  // A reserved slot s3 whose shell's recorded title is vim.
  session_state::SessionState state;
  // The slot ties the backing id s3.g7 to the handle s3. The s3.g7 case below expects both in the
  // wake's origin, while surfaces without a slot have no handle.
  session_state::ShellSlot slot;
  slot.backing_id = "s3.g7";
  slot.handle = "s3";
  slot.reserved_at_ms = io_ctx::systemClock().wallMs();  // a fresh reservation, which the start keeps
  state.shell_slots.push_back(slot);
  // State and title are written before ensure(), so that the daemon finds the slot when it starts.
  test::writeFile(home_.file("keld-state.json"), *session_state::serializeDaemonDoc(state));
  const std::string dir = *dod_dir::shellStateDirPath(home_.path(), "s3.g7");
  std::filesystem::create_directories(dir);
  test::writeFile(dir + "/kel-title", "vim");

  // Exactly one device is registered in this test, so one result for T1 matches every wake's
  // target count.
  FakeGateway gateway([](const std::string&) {
    return httpOk("{\"results\":[{\"platform\":\"apns\",\"token_fp\":\"" + fp("T1") + "\",\"status\":\"delivered\"}]}");
  });
  env_.set("KEL_PUSH_GATEWAY", gateway.url());
  env_.set("KEL_PUSH_GATEWAY_TOKEN", "t0k");
  ensure();
  ASSERT_EQ(call(kPushRegister, "{\"device_id\":\"d1\",\"platform\":\"apns\",\"push_token\":\"T1\"}"),
            "{\"ok\":true,\"outcome\":\"added\",\"wake\":\"capability-v1\"}");
  const std::string off_file = home_.file("push-terminal-notifications");
  struct Case {
    std::string payload;
    std::string wake;  // a pattern of the wake's body; empty: no wake
    std::string notifications = "";  // the home's terminal-notifications file, when given
  };
  // The cases run in order against one daemon, and the s1.g1 rows depend on each other: the report
  // at ts 100 wakes, its exact repeat does not, and ts 101 wakes again under a new intent id.
  // Times are seconds turned into milliseconds, so 100 becomes 100000. 9223372036854776 times 1000
  // exceeds the 64-bit maximum and is held at 9223372036854775807; the negative case is held at
  // the minimum. A notification whose body is only control characters wakes nobody, even with a
  // title.
  const std::vector<Case> cases = {
      {R"({"surface_key":"s1.g1","state":"blocked","reason":"approve?","ts":100})",
       R"("intent_id":"s1\.g1@100","tier":"interrupt","event":"blocked","origin":\{"host":"[^"]+","backing":"s1\.g1"\},)"
       R"("reason":"approve\?","occurred_at_ms":100000,)"},
      {R"({"surface_key":"s1.g1","state":"blocked","reason":"approve?","ts":100})", ""},
      {R"({"surface_key":"s1.g1","state":"blocked","reason":"approve?","ts":101})", R"("intent_id":"s1\.g1@101",)"},
      {R"({"surface_key":"s1.g1","state":"error","ts":102})", R"("intent_id":"s1\.g1@102",.*"event":"error",)"},
      {R"({"surface_key":"s1.g1","state":"done","ts":103})", ""},
      {R"({"surface_key":"s1.g1","state":"working","ts":104})", ""},
      {R"({"surface_key":"s1.g1","state":"idle","ts":105})", ""},
      {R"({"surface_key":"s3.g7","state":"blocked","reason":"approve?","ts":1700000000})",
       R"("intent_id":"s3\.g7@1700000000",.*"origin":\{"host":"[^"]+","backing":"s3\.g7","handle":"s3"\},)"
       "\"reason\":\"vim \xE2\x80\x94 approve\\?\",\"occurred_at_ms\":1700000000000,"},
      {R"({"surface_key":"s8.g1","state":"blocked","ts":9223372036854776})", R"("occurred_at_ms":9223372036854775807,)"},
      {R"({"surface_key":"s9.g1","state":"blocked","ts":-9223372036854776})", R"("occurred_at_ms":-9223372036854775808,)"},
      {R"({"surface_key":"s7.g1","notification":{"title":"build","body":"done"},"ts":200})",
       R"("intent_id":"s7\.g1@200",.*"event":"notification",.*"reason":"build: done",)"},
      {R"({"surface_key":"s10.g1","notification":{"title":"t","body":"\u0001\u0007\u001b"},"ts":201})", ""},
      {R"({"surface_key":"s11.g1","notification":{"title":"build","body":"done"},"ts":202})", "", "off\n"},
      {R"({"surface_key":"s12.g1","notification":{"title":"build","body":"done"},"ts":203})", "", "maybe"},
  };
  int sentinel = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Written while the daemon runs, so the setting must take effect without a restart. The file
    // stays for later cases. Both off and the unknown word maybe silence notifications, while the
    // blocked mark must still wake, so the setting does not touch attention states.
    if (!c.notifications.empty()) test::writeFile(off_file, c.notifications);
    // The previous round waited for all the requests it expected, so this count is a settled
    // starting point.
    const std::size_t before = gateway.requests().size();
    EXPECT_EQ(call(kAttentionSubmit, c.payload), "{\"ok\":true}");
    // A new surface each round, w1.g1, w2.g1 and so on, so a mark is never taken for a repeat of
    // an earlier report or for a case's own surface.
    const std::string mark = "w" + std::to_string(++sentinel) + ".g1";
    ASSERT_EQ(call(kAttentionSubmit, "{\"surface_key\":\"" + mark + "\",\"state\":\"blocked\"}"), "{\"ok\":true}");
    const std::size_t wakes = c.wake.empty() ? 0 : 1;
    ASSERT_TRUE(gateway.waitFor(before + wakes + 1));
    // The case's wake and the mark's are both sent; this asks nothing of
    // their order, which a loaded machine has shown to vary.
    const auto requests = gateway.requests();
    // An exact count: a case that should be silent leaves before + 1 requests, a waking one before
    // + 2. A larger number means an unexpected wake.
    ASSERT_EQ(requests.size(), before + wakes + 1);
    std::size_t marks = 0;
    std::string other;
    for (std::size_t i = before; i < requests.size(); ++i) {
      const std::string body = requestBody(requests[i]);
      // Sorts the new requests by surface instead of position; what is not the mark's must be the
      // case's own wake.
      if (body.find("\"backing\":\"" + mark + "\"") != std::string::npos) {
        ++marks;
      } else {
        other = body;
      }
    }
    // For a silent case this shows that the single new request was the mark's and not a wake for
    // the case.
    EXPECT_EQ(marks, 1u);
    if (wakes) {
      EXPECT_TRUE(regexSearch(other, kel::test::Regex(c.wake))) << other;
    }
  }
}

TEST_F(PushClientRoad, ADeviceLimitEvictsTheOldest) {
  env_.set("KEL_PUSH_DEVICES_MAX", "1");
  ensure();
  call(kPushRegister, "{\"device_id\":\"d1\",\"platform\":\"apns\",\"push_token\":\"T1\"}");
  // The new device is stored all the same: the outcome is evicted instead of added when an older
  // one had to make room.
  EXPECT_EQ(call(kPushRegister, "{\"device_id\":\"d2\",\"platform\":\"apns\",\"push_token\":\"T2\"}"),
            "{\"ok\":true,\"outcome\":\"evicted\",\"wake\":\"capability-v1\"}");
  EXPECT_TRUE(logHas("push device evicted to stay within 1: d1 apns:" + fp("T1"))) << log();
}

TEST_F(PushClientRoad, RegistrationAnswersItsOutcomeAndRefusesBadFields) {
  env_.set("KEL_PUSH_DEVICES_MAX", "2");
  ensure();
  auto outcome = [](std::string_view word) {
    return "{\"ok\":true,\"outcome\":\"" + std::string(word) + "\",\"wake\":\"capability-v1\"}";
  };
  const std::string d1 = "{\"device_id\":\"d1\",\"platform\":\"fcm\",\"push_token\":\"t\"}";
  EXPECT_EQ(call(kPushRegister, d1), outcome("added"));
  // The same device id again renews the entry instead of adding one, so d1 and d2 fill the limit
  // of 2 and d3 is the first to push one out.
  EXPECT_EQ(call(kPushRegister, d1), outcome("refreshed"));
  EXPECT_EQ(call(kPushRegister, "{\"device_id\":\"d2\",\"platform\":\"fcm\",\"push_token\":\"t2\"}"), outcome("added"));
  EXPECT_EQ(call(kPushRegister, "{\"device_id\":\"d3\",\"platform\":\"fcm\",\"push_token\":\"t3\"}"),
            outcome("evicted"));
  EXPECT_TRUE(logHas("push device evicted to stay within 2: d1 fcm:e3b98a4d")) << log();
  // Matches the line from start to newline, which fixes its level, its component and the absence
  // of trailing text.
  EXPECT_TRUE(regexSearch(
      log(), kel::test::Regex(R"((^|\n)info \(push_devices\): \S+ push device evicted to stay within 2: d1 fcm:e3b98a4d\n)")))
      << log();
  // Both forms at once: the capability is registered and the token ignored.
  EXPECT_EQ(call(kPushRegister,
                 "{\"device_id\":\"d4\",\"platform\":\"apns\",\"capability\":\"abc\",\"gateway\":\"https://G.example\","
                 "\"capability_expires_at_ms\":9007199254740991,\"push_token\":\"tok\"}"),
            outcome("evicted"));
  // After d3 pushed out d1, d4 pushed out d2, leaving d3 and then d4. The gateway's host is stored
  // in lowercase, G.example as g.example, and the expiry 9007199254740991 is 2^53 - 1, the largest
  // value accepted.
  const std::string file = readFile(home_.file("push-devices.json"));
  EXPECT_TRUE(file.starts_with("{\"version\":2,\"devices\":[{\"device_id\":\"d3\",\"platform\":\"fcm\",\"token\":\"t3\","))
      << file;
  EXPECT_NE(file.find("{\"device_id\":\"d4\",\"platform\":\"apns\",\"capability\":\"abc\",\"gateway\":"
                      "\"https://g.example\",\"capability_expires_at_ms\":9007199254740991,\"registered_at_ms\":"),
            std::string::npos)
      << file;
  EXPECT_EQ(file.find("\"tok\""), std::string::npos) << file;

  // The expiry goes in as raw JSON, so a case can pass a quoted string, a fraction or an exponent;
  // the other fields are put inside quotes.
  auto cap = [](std::string c, std::string gateway, std::string expires, std::string id = "d9") {
    return "{\"device_id\":\"" + id + "\",\"platform\":\"apns\",\"capability\":\"" + c + "\",\"gateway\":\"" +
           gateway + "\",\"capability_expires_at_ms\":" + expires + "}";
  };
  // Both arguments are raw JSON, so a string must bring its own quotes and a bare 1 tests the
  // wrong type.
  auto token = [](std::string id, std::string value) {
    return "{\"device_id\":" + id + ",\"platform\":\"fcm\",\"push_token\":" + value + "}";
  };
  const std::string gw = "https://g.example";
  const std::string below = "'capability_expires_at_ms' must be a non-negative integer below 2^53";
  const std::string charset = "'capability' must contain only A-Z, a-z, 0-9, '.', '_', and '-'";
  // Each payload breaks a rule, and the exact message shows which check caught it. Lengths sit
  // just past the limit where it is known: 129 for an id, as 128 is accepted in the next test. 1e3
  // is refused although its value is whole, because the number's written form counts.
  // 9007199254740992 is 2^53, one past the last accepted expiry.
  struct Case {
    std::string payload;
    std::string error;
  } refusals[] = {
      {"{", "invalid JSON payload"},
      {"{\"device_id\":\"a\",\"device_id\":\"b\",\"platform\":\"fcm\",\"push_token\":\"t\"}", "invalid JSON payload"},
      {"[]", "payload must be an object"},
      {"{\"platform\":\"fcm\",\"push_token\":\"t\"}", "'device_id' must be a string"},
      {token("1", "\"t\""), "'device_id' must be a string"},
      {token("\"\"", "\"t\""), "'device_id' must not be empty"},
      {token("\"" + std::string(129, 'd') + "\"", "\"t\""), "'device_id' is too long"},
      {"{\"device_id\":\"d\",\"push_token\":\"t\"}", "'platform' must be a string"},
      {"{\"device_id\":\"d\",\"platform\":7,\"push_token\":\"t\"}", "'platform' must be a string"},
      {"{\"device_id\":\"d\",\"platform\":\"web\",\"push_token\":\"t\"}", "'platform' must be one of: apns, fcm"},
      {"{\"device_id\":\"d\",\"platform\":\"APNS\",\"push_token\":\"t\"}", "'platform' must be one of: apns, fcm"},
      {"{\"device_id\":\"d\",\"platform\":\"fcm\"}", "'push_token' must be a string"},
      {token("\"d\"", "5"), "'push_token' must be a string"},
      {token("\"d\"", "\"\""), "'push_token' must not be empty"},
      {token("\"d\"", "\"" + std::string(1025, 't') + "\""), "'push_token' is too long"},
      {"{\"device_id\":\"d\",\"platform\":\"fcm\",\"capability\":1,\"gateway\":\"https://g.example\","
       "\"capability_expires_at_ms\":1}",
       "'capability' must be a string"},
      {cap("", gw, "1"), "'capability' must not be empty"},
      {cap(std::string(1025, 'c'), gw, "1"), "'capability' is too long"},
      {cap("a/b", gw, "1"), charset},
      {cap("a+b", gw, "1"), charset},
      {"{\"device_id\":\"d\",\"platform\":\"fcm\",\"capability\":\"abc\",\"capability_expires_at_ms\":1}",
       "'gateway' must be a string"},
      {"{\"device_id\":\"d\",\"platform\":\"fcm\",\"capability\":\"abc\",\"gateway\":1,\"capability_expires_at_ms\":1}",
       "'gateway' must be a string"},
      {"{\"device_id\":\"d\",\"platform\":\"fcm\",\"capability\":\"abc\",\"gateway\":\"https://g.example\"}",
       "'capability_expires_at_ms' must be an integer"},
      {cap("abc", gw, "\"5\""), "'capability_expires_at_ms' must be an integer"},
      {cap("abc", gw, "1.5"), "'capability_expires_at_ms' must be an integer"},
      {cap("abc", gw, "1e3"), "'capability_expires_at_ms' must be an integer"},
      {cap("abc", gw, "9007199254740992"), below},
      {cap("abc", gw, "-1"), below},
      {cap("abc", gw, "18446744073709551616"), below},
      // An expiry beyond 64 bits is checked in its place, after the id.
      {cap("abc", gw, "18446744073709551616", ""), "'device_id' must not be empty"},
      {cap("abc", "https://" + std::string(250, 'g'), "1"), "'gateway' is too long"},
      {cap("abc", "http://g.example", "1"), "'gateway' must be an https origin"},
      {cap("abc", "https://g.example/x", "1"), "'gateway' must be an origin, with no path, query, or fragment"},
      {cap("abc", "https://u@g.example", "1"), "'gateway' must not carry userinfo"},
      {cap("abc", "https://10.0.0.1", "1"), "'gateway' must name a DNS host, not an IP address"},
      {cap("abc", "https://g.example:99999", "1"), "'gateway' is not a valid origin"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(call(kPushRegister, r.payload), "{\"error\":\"" + r.error + "\"}") << r.payload;
  }
  // The file is unchanged to the byte, timestamps included, so no refused request reached the
  // store.
  EXPECT_EQ(readFile(home_.file("push-devices.json")), file);

  // A limit lowered below the list evicts one device per new id: the list
  // keeps its size.
  stop();
  // The limit is taken from the environment at start, so the daemon is stopped before the change
  // and started again after it.
  env_.set("KEL_PUSH_DEVICES_MAX", "1");
  ensure();
  EXPECT_EQ(call(kPushRegister, "{\"device_id\":\"d5\",\"platform\":\"fcm\",\"push_token\":\"t5\"}"),
            outcome("evicted"));
  EXPECT_TRUE(logHas("push device evicted to stay within 1: d3 fcm:")) << log();
  const std::string lowered = readFile(home_.file("push-devices.json"));
  // The list was d3, d4; registering d5 removes only d3 and leaves d4, d5, two entries under a
  // limit of 1.
  EXPECT_TRUE(lowered.starts_with("{\"version\":2,\"devices\":[{\"device_id\":\"d4\",")) << lowered;
  EXPECT_NE(lowered.find(",{\"device_id\":\"d5\","), std::string::npos) << lowered;
  EXPECT_EQ(lowered.find("\"d3\""), std::string::npos) << lowered;
}

TEST_F(PushClientRoad, AStoreThatCannotBeSavedStillAnswers) {
  // A directory at the store's path makes every save fail. It is made before the daemon starts, so
  // the start has to cope with it too.
  ASSERT_EQ(::mkdir(home_.file("push-devices.json").c_str(), 0700), 0);
  ensure();
  // 128 characters is the longest device id accepted.
  const std::string id(128, 'p');
  EXPECT_EQ(call(kPushRegister, "{\"device_id\":\"" + id + "\",\"platform\":\"apns\",\"push_token\":\"t\"}"),
            "{\"ok\":true,\"outcome\":\"added\",\"wake\":\"capability-v1\"}");
  EXPECT_TRUE(logHas("push device store save failed path=" + home_.file("push-devices.json") + " err=")) << log();
  // The answer refreshed proves that the daemon kept the first registration in memory although its
  // save failed. Platform and token both differ here, so the device id alone decides that it is
  // the same entry.
  EXPECT_EQ(call(kPushRegister, "{\"device_id\":\"" + id + "\",\"platform\":\"fcm\",\"push_token\":\"u\"}"),
            "{\"ok\":true,\"outcome\":\"refreshed\",\"wake\":\"capability-v1\"}");
  EXPECT_TRUE(std::filesystem::is_directory(home_.file("push-devices.json")));
}

TEST_F(PushClientRoad, AHungGatewayDoesNotHoldTheStop) {
  FakeGateway gateway([](const std::string&) { return std::string(); });
  env_.set("KEL_PUSH_GATEWAY", gateway.url());
  env_.set("KEL_PUSH_GATEWAY_TOKEN", "t0k");
  ensure();
  call(kPushRegister, "{\"device_id\":\"d1\",\"platform\":\"apns\",\"push_token\":\"T1\"}");
  // Five separate surfaces, so that four wakes are still waiting behind the first when the stop
  // comes.
  for (int i = 0; i < 5; ++i)
    call(kAttentionSubmit, "{\"surface_key\":\"s" + std::to_string(i) + ".g1\",\"state\":\"blocked\"}");
  // Without this wait the signal could arrive before a post is under way, and the test would not
  // cover cutting one off.
  ASSERT_TRUE(gateway.waitFor(1));
  pid_t pid = daemonPid();
  auto started = io_ctx::systemClock().monotonicMs();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // Signal 0 delivers nothing and only asks whether the process exists. The wait is longer than
  // the 20 seconds allowed below, so a slow stop is measured and fails on its duration.
  EXPECT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(60)));
  EXPECT_LT(io_ctx::systemClock().monotonicMs() - started, 20000);
  // Still one request after the exit: the queued wakes were given up, not posted during the stop.
  EXPECT_EQ(gateway.requests().size(), 1u);
  // The post the stop cut off is logged as the cancel it was.
  EXPECT_NE(log().find("envelope still recorded err=Cancelled"), std::string::npos) << log();
  EXPECT_EQ(log().find("err=MalformedHttp"), std::string::npos) << log();
}

// A real `kel push-gateway` in recording mode as the daemon's gateway.
TEST_F(PushClientRoad, WakesReachARealRecordingGateway) {
  test::TempDir dir;
  std::string out = dir.file("out");
  std::vector<std::string> envs;
  // The environment is copied before the fork, and the token added here must equal the one given
  // to the daemon later.
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.push_back("KEL_PUSH_GATEWAY_TOKEN=t0k");
  pid_t gw = ::fork();
  // The child sends its stdout to the file the test polls and everything else to /dev/null. If
  // execve fails, _exit ends it at once without running the test program's exit handlers in the
  // copy.
  if (gw == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = ::open("/dev/null", O_RDWR);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(n, 2);
    // Port 0 lets the kernel choose a free port, which the test then reads from the banner.
    std::vector<char*> a{const_cast<char*>(KEL_BINARY), const_cast<char*>("push-gateway"), const_cast<char*>("--port"),
                         const_cast<char*>("0"), nullptr};
    std::vector<char*> v;
    // These pointers refer into the strings of envs, so envs must not change before execve. The
    // closing null is required by execve.
    for (auto& s : envs) v.push_back(s.data());
    v.push_back(nullptr);
    ::execve(KEL_BINARY, a.data(), v.data());
    ::_exit(127);
  }
  // Kills and reaps the gateway however the test ends, including a failed ASSERT_. Being declared
  // after dir, it acts before the directory with the output file is removed.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{gw};
  // Waits for the banner's closing text, so the line with the port is complete when it is read.
  ASSERT_TRUE(waitUntil([&] { return readFile(out).find("^C to stop.\n") != std::string::npos; },
                        std::chrono::seconds(60)));
  std::string banner = readFile(out);
  auto at = banner.find("listening on http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos);
  std::string port = banner.substr(at + 30, banner.find('\n', at) - at - 30);
  env_.set("KEL_PUSH_GATEWAY", "http://127.0.0.1:" + port + "/v1/intent");
  env_.set("KEL_PUSH_GATEWAY_TOKEN", "t0k");
  ensure();
  // The token abcd doubles as the text looked for in the gateway's output, where it appears once
  // the wake has been handled.
  call(kPushRegister, "{\"device_id\":\"phone\",\"platform\":\"apns\",\"push_token\":\"abcd\"}");
  call(kAttentionSubmit, "{\"surface_key\":\"s1.g1\",\"state\":\"blocked\",\"reason\":\"needs you\"}");
  // The gateway prints the provider call it made for the wake; the daemon
  // applied its answer (delivered), so the phone stays registered.
  EXPECT_TRUE(waitUntil([&] { return readFile(out).find("abcd") != std::string::npos; }, std::chrono::seconds(30)))
      << readFile(out) << log();
  EXPECT_EQ(log().find("push send failed"), std::string::npos) << log();
  EXPECT_NE(readFile(home_.file("push-devices.json")).find("\"phone\""), std::string::npos);
}

}  // namespace
}  // namespace kel
