// `kel push-gateway` through the real binary: recording mode's start-up
// report, its HTTP frame, token intents printed as provider calls, and the
// start-up refusals of every mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/posix_compat.h"
#include "support/temp_home.h"

extern char** environ;

namespace {

using kel::test::TempDir;

// The environment without any KEL_PUSH_ variable, plus `extra`.
std::vector<std::string> gatewayEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("KEL_PUSH_") || v.starts_with("KEL_LOG_LEVEL=")) continue;
    env.emplace_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A running gateway whose standard output and error go to files.
class GatewayProcess {
 public:
  GatewayProcess(std::vector<std::string> args, std::vector<std::string> env = {}) {
    out_ = dir_.file("out");
    err_ = dir_.file("err");
    std::vector<std::string> argv{KEL_BINARY, "push-gateway"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto envs = gatewayEnv(env);
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int n = ::open("/dev/null", O_RDONLY);
      ::dup2(n, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> a, v;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : envs) v.push_back(s.data());
      v.push_back(nullptr);
      ::execve(KEL_BINARY, a.data(), v.data());
      ::_exit(127);
    }
  }
  ~GatewayProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Waits for the listening line and returns the port.
  int port() {
    std::smatch m;
    std::regex re("push gateway listening on http://127\\.0\\.0\\.1:([0-9]+)\n");
    EXPECT_TRUE(kel::test::waitUntil([&] { return stdoutText().find("^C to stop.\n") != std::string::npos; },
                                     std::chrono::seconds(60)))
        << stdoutText() << stderrText();
    std::string out = stdoutText();
    if (!std::regex_search(out, m, re)) return -1;
    return std::stoi(m[1]);
  }
  std::string stdoutText() const { return kel::test::readFile(out_); }
  std::string stderrText() const { return kel::test::readFile(err_); }
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  std::string out_, err_;
  pid_t pid_ = -1;
};

std::string exchange(int port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::int64_t deadline = kel::posix_compat::monotonicMs() + 30'000;
  while (!bytes.empty()) {
    auto n = kel::posix_compat::sendUntil(fd, bytes, deadline);
    if (!n) break;
    bytes.remove_prefix(*n);
  }
  std::string out;
  char buf[4096];
  while (true) {
    auto n = kel::posix_compat::recvUntil(fd, buf, deadline);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  ::close(fd);
  return out;
}

std::string post(std::string_view path, std::string_view body, std::string_view bearer) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nAuthorization: Bearer " + std::string(bearer) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string bodyOf(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

constexpr std::string_view kIntent =
    R"({"v":1,"intent_id":"i1","tier":"interrupt","event":"blocked","origin":{"host":"h","backing":"s1.g1","handle":"s1"},"reason":"needs you","occurred_at_ms":1700000000000,"collapse_key":"h/s1.g1","targets":[{"platform":"apns","token":"abc"}]})";

TEST(PushGateway, RecordingStartReport) {
  for (std::vector<std::string> env : {std::vector<std::string>{}, {"KEL_PUSH_GATEWAY_TOKEN="}}) {
    GatewayProcess g({"--port", "0"}, env);
    int port = g.port();
    ASSERT_GT(port, 0);
    std::string p = std::to_string(port);
    std::regex report("push gateway listening on http://127\\.0\\.0\\.1:" + p +
                      "\npolicy: all_delivered\npoint the host at it:\n  export KEL_PUSH_GATEWAY=http://127\\.0\\.0\\.1:" +
                      p + "/v1/intent\n  export KEL_PUSH_GATEWAY_TOKEN=[0-9a-f]{32}\n\\^C to stop\\.\n");
    EXPECT_TRUE(std::regex_match(g.stdoutText(), report)) << g.stdoutText();
  }
  GatewayProcess g({"--port", "0"}, {"KEL_PUSH_GATEWAY_TOKEN=secret-1"});
  ASSERT_GT(g.port(), 0);
  EXPECT_NE(g.stdoutText().find("\n  gateway bearer: taken from KEL_PUSH_GATEWAY_TOKEN\n"), std::string::npos);
  EXPECT_EQ(g.stdoutText().find("secret-1"), std::string::npos);
  EXPECT_EQ(g.stderrText().find("secret-1"), std::string::npos);
}

TEST(PushGateway, RecordingServesIntentsAndPrintsProviderCalls) {
  GatewayProcess g({"--port", "0"}, {"KEL_PUSH_GATEWAY_TOKEN=secret-1"});
  int port = g.port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(exchange(port, "GET /healthz HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: "
            "close\r\n\r\n{\"status\":\"ok\"}");
  EXPECT_EQ(bodyOf(exchange(port, "DELETE /v1/challenge HTTP/1.1\r\n\r\n")),
            R"({"error":"capabilities_unconfigured"})");
  EXPECT_EQ(bodyOf(exchange(port, post("/v1/intent", kIntent, "secret-1"))),
            R"({"intent_id":"i1","results":[{"platform":"apns","token_fp":"ba7816bf","status":"delivered"}]})");
  const std::string apns_call =
      "--- apns ---\n:method: POST\n:path: /3/device/abc\napns-push-type: alert\napns-priority: 10\n"
      "apns-topic: io.vorlit.kel.ios\napns-collapse-id: h/s1.g1\napns-expiration: 1700000600\n"
      R"({"aps":{"alert":{"title":"h","body":"s1 — needs you"},"sound":"default","interruption-level":"time-sensitive","thread-id":"h/s1.g1"},"kel":{"tier":"interrupt","host":"h","backing":"s1.g1","handle":"s1","reason":"needs you"}})"
      "\n";
  ASSERT_TRUE(kel::test::waitUntil([&] { return g.stdoutText().find(apns_call) != std::string::npos; }))
      << g.stdoutText();

  std::string fcm(kIntent);
  fcm.replace(fcm.find("\"apns\""), 6, "\"fcm\"");
  EXPECT_NE(bodyOf(exchange(port, post("/v1/intent", fcm, "secret-1"))).find("\"status\":\"delivered\""),
            std::string::npos);
  const std::string fcm_call =
      "--- fcm ---\n:method: POST\n:path: /v1/projects/kel-dev/messages:send\ncontent-type: application/json\n"
      R"({"message":{"token":"abc","android":{"priority":"high","collapseKey":"h/s1.g1","ttl":"600s","notification":{"title":"h","body":"s1 — needs you","notificationPriority":"PRIORITY_MAX","defaultSound":true,"channelId":"kel.interrupt"}},"data":{"tier":"interrupt","host":"h","backing":"s1.g1","handle":"s1","reason":"needs you"}}})"
      "\n";
  ASSERT_TRUE(kel::test::waitUntil([&] { return g.stdoutText().find(fcm_call) != std::string::npos; }))
      << g.stdoutText();

  // 70 intents: every call printed exactly once.
  for (int i = 0; i < 70; ++i) {
    std::string body(kIntent);
    body.replace(body.find("\"abc\""), 5, "\"t" + std::to_string(i) + "x\"");
    exchange(port, post("/v1/intent", body, "secret-1"));
  }
  ASSERT_TRUE(kel::test::waitUntil(
      [&] { return g.stdoutText().find(":path: /3/device/t69x\n") != std::string::npos; }));
  std::string out = g.stdoutText();
  for (int i = 0; i < 70; ++i) {
    std::string path = ":path: /3/device/t" + std::to_string(i) + "x\n";
    auto first = out.find(path);
    EXPECT_NE(first, std::string::npos) << i;
    EXPECT_EQ(out.find(path, first + 1), std::string::npos) << i;
  }
  std::string empty(kIntent);
  empty.replace(empty.find("[{"), empty.size() - empty.find("[{") - 1, "[]");
  EXPECT_EQ(bodyOf(exchange(port, post("/v1/intent", empty, "secret-1"))), R"({"intent_id":"i1","results":[]})");
  EXPECT_TRUE(kel::test::waitUntil([&] { return g.stdoutText().find("--- 0 targets ---\n") != std::string::npos; }));
  EXPECT_EQ(bodyOf(exchange(port, post("/v1/intent", kIntent, "X"))), R"({"error":"unauthorized"})");
}

TEST(PushGateway, PoliciesAnswerForTheProviders) {
  for (auto [policy, status] : {std::pair{"all_drop", "drop"}, std::pair{"all_retry", "retry"}}) {
    GatewayProcess g({"--port", "0", "--policy", policy}, {"KEL_PUSH_GATEWAY_TOKEN=b"});
    int port = g.port();
    ASSERT_GT(port, 0);
    EXPECT_NE(g.stdoutText().find(std::string("policy: ") + policy + "\n"), std::string::npos);
    EXPECT_NE(bodyOf(exchange(port, post("/v1/intent", kIntent, "b"))).find(std::string("\"status\":\"") + status),
              std::string::npos);
  }
}

TEST(PushGateway, StartRefusals) {
  TempDir dir;
  std::string account = dir.file("account.json");
  kel::test::writeFile(account, "{}");
  ::chmod(account.c_str(), 0644);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {{}, {"KEL_PUSH_PLAY_CERT_SHA256=ab"}, "capability configuration refused: CapabilityInputWithoutProviders"},
      {{}, {"KEL_PUSH_PLAY_CERT_SHA256="}, "capability configuration refused: CapabilityInputEmpty"},
      {{}, {"KEL_PUSH_PLAY_CERT_SHA256=", "KEL_PUSH_CAPABILITY_KEYS_FILE="},
       "capability configuration refused: CapabilityKeysPathEmpty"},
      {{"--replicas", "2"}, {"KEL_PUSH_FCM_SERVICE_ACCOUNT=" + account},
       "capability configuration refused: CapabilityInputWithoutKeys"},
      {{}, {"KEL_PUSH_FCM_SERVICE_ACCOUNT=" + account}, "credentialed mode requires KEL_PUSH_GATEWAY_TOKEN"},
      {{"--policy", "all_drop"}, {"KEL_PUSH_FCM_SERVICE_ACCOUNT=" + account, "KEL_PUSH_GATEWAY_TOKEN=b"},
       "--policy is available only in recording mode"},
      {{"--attestation", "off"}, {"KEL_PUSH_FCM_SERVICE_ACCOUNT=" + account, "KEL_PUSH_GATEWAY_TOKEN=b"},
       "--attestation off refused: AttestationOffRefusesProviderCredentials"},
      {{"--attestation", "off", "--bind", "0.0.0.0"}, {}, "--attestation off refused: AttestationOffRequiresLoopback"},
      {{"--attestation", "off", "--replicas", "2"}, {}, "--attestation off refused: AttestationOffRequiresOneReplica"},
      {{"--attestation-replay", "google"}, {}, "--attestation-replay requires --attestation off"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{KEL_BINARY, "push-gateway", "--port", "0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = kel::test::run(argv, gatewayEnv(c.env));
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, "kel: push-gateway: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
