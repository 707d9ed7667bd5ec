// `kel push-gateway` through the real binary: recording mode's start-up
// report, its HTTP frame, token intents printed as provider calls, and the
// start-up refusals of every mode, and credentialed delivery to loopback
// fakes of the providers through the test build's anchor and endpoint seams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/posix_compat.h"
#include "push/fake_provider.h"
#include "push/push_mint.h"
#include "simd/base64.h"
#include "support/base64.h"
#include "support/build_paths.h"
#include "support/regex.h"
#include "support/temp_home.h"

// Starts the gateway binary as a child process, speaks raw HTTP/1.1 to it over loopback, and
// checks both the answers and the text it writes. A test that expects a running gateway first
// calls port(), which waits for the start-up report and reads the port picked for `--port 0`;
// roundTrip then opens one connection per request. Starts that should be refused run to their exit
// instead, and their status, error text and output are compared. The credentialed tests make their
// keys with openssl, run the provider fakes inside this process and name them to the child through
// environment variables, so a push can be inspected from both ends. Intents derive from one JSON
// text, kIntent, which tests edit by search and replace.
extern char** environ;

namespace push_gateway_test {

using kel::test::TempDir;

// The environment without any KEL_PUSH_ variable, plus `extra`.
std::vector<std::string> gatewayEnv(const std::vector<std::string>& extra) {
  // The filter looks at inherited variables and not at `extra`, so a token exported in the
  // developer's shell cannot change the mode under test, while a test can still pass KEL_LOG_LEVEL
  // or KEL_PUSH_ names of its own.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("KEL_PUSH_") || v.starts_with("KEL_LOG_LEVEL=")) continue;
    env.emplace_back(v);
  }
  // Appended in the given order and without removing duplicates: a name that occurs twice in
  // `extra` reaches the child twice.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A running gateway whose standard output and error go to files.
class GatewayProcess {
 public:
  // Starts the child and returns without waiting for it, so a request sent at once could find no
  // listener; port() is the point of synchronisation. If the fork fails, pid_ stays negative and
  // the destructor leaves it alone.
  GatewayProcess(std::vector<std::string> args, std::vector<std::string> env = {}) {
    out_ = dir_.file("out");
    err_ = dir_.file("err");
    std::vector<std::string> argv{KEL_BINARY, "push-gateway"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto envs = gatewayEnv(env);
    // Everything the child needs is made before the fork: the fake
    // providers' threads may hold the allocator's lock at that moment, and
    // a child that allocated would wait for it forever.
    std::vector<char*> a, v;
    // These are pointers into the strings of argv and envs, so neither vector may change between
    // here and the exec. execve wants both arrays closed by a null pointer.
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) v.push_back(s.data());
    v.push_back(nullptr);
    pid_ = ::fork();
    // The child makes only plain system calls up to the exec. If the exec fails it leaves through
    // _exit with 127, which runs no destructors or exit handlers, so the parent's temporary
    // directories and test state are not torn down from the child.
    if (pid_ == 0) {
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Standard input reads as end of file, so the gateway neither shares nor waits on the
      // terminal of the test run.
      int n = ::open("/dev/null", O_RDONLY);
      ::dup2(n, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(KEL_BINARY, a.data(), v.data());
      ::_exit(127);
    }
  }
  ~GatewayProcess() {
    // The guard matters: kill with pid -1 would signal every process the user may signal, and pid
    // 0 the whole process group. Waiting after SIGKILL reaps the child before the members are
    // destroyed, so it no longer writes into dir_ when that goes.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Waits for the listening line and returns the port.
  int port() {
    // Waits for the report's last line and not for the first, which carries the port. Once this
    // returns, the tests can compare the complete report. A timeout is recorded as a failure and
    // the result is then -1 if no port was printed, which callers catch with ASSERT_GT(port, 0).
    kel::test::Match m;
    kel::test::Regex re("push gateway listening on http://127\\.0\\.0\\.1:([0-9]+)\n");
    EXPECT_TRUE(kel::test::waitUntil([&] { return stdoutText().find("^C to stop.\n") != std::string::npos; },
                                     std::chrono::seconds(60)))
        << stdoutText() << stderrText();
    std::string out = stdoutText();
    if (!regexSearch(out, m, re)) return -1;
    return std::stoi(m[1]);
  }
  // Reads the file anew on each call, so a later call can see more text. Checks on output that
  // follows a request therefore poll with waitUntil.
  std::string stdoutText() const { return kel::test::readFile(out_); }
  std::string stderrText() const { return kel::test::readFile(err_); }
  pid_t pid() const { return pid_; }

 private:
  // Declared first and so destroyed last among the members, after the destructor body has ended
  // the child that writes here.
  TempDir dir_;
  std::string out_, err_;
  pid_t pid_ = -1;
};

// Sends one request on a fresh connection and collects the answer until the server closes it. It
// does not interpret Content-Length, so it depends on the gateway answering with `Connection:
// close`; a connection kept open would hold it until the deadline.
std::string roundTrip(int port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // One absolute deadline, 30 seconds from now, covers sending and receiving together. It is not
  // renewed for each chunk, so a slow trickle of bytes cannot stretch the call.
  std::int64_t deadline = kel::posix_compat::monotonicMs() + 30'000;
  while (!bytes.empty()) {
    // A send may take only part of the bytes; the sent prefix is dropped and the loop goes on with
    // the rest. If sending fails, the read below still runs, because the server may have answered
    // before it took the whole request.
    auto n = kel::posix_compat::sendUntil(fd, bytes, deadline);
    if (!n) break;
    bytes.remove_prefix(*n);
  }
  std::string out;
  char buf[4096];
  while (true) {
    auto n = kel::posix_compat::recvUntil(fd, buf, deadline);
    // An error or the deadline ends the loop just as end of stream does, and whatever arrived is
    // returned. A truncated answer then shows up as a mismatch in the caller's comparison.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  ::close(fd);
  return out;
}

// Content-Length is the body's size in bytes, so text outside ASCII is counted correctly. The
// bearer header is written even for an empty `bearer`; requests meant to carry no credential are
// built by hand in the tests.
std::string post(std::string_view path, std::string_view body, std::string_view bearer) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nAuthorization: Bearer " + std::string(bearer) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Splits at the first blank line, which ends the headers. An answer without one gives an empty
// string, so an exact comparison fails instead of throwing.
std::string bodyOf(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// Tests search this text for "apns", "abc" and `[{` with the quotes and spacing used here, and
// replace a fixed number of characters, so a change of layout breaks them. Two values reappear in
// the expected results: the SHA-256 of `abc` begins with ba7816bf, which is the token_fp, and
// 1700000000000 ms plus 600 seconds gives the apns-expiration 1700000600.
constexpr std::string_view kIntent =
    R"({"v":1,"intent_id":"i1","tier":"interrupt","event":"blocked","origin":{"host":"h","backing":"s1.g1","handle":"s1"},"reason":"needs you","occurred_at_ms":1700000000000,"collapse_key":"h/s1.g1","targets":[{"platform":"apns","token":"abc"}]})";

TEST(PushGateway, RecordingStartReport) {
  // An unset token and an empty one must behave alike: in both cases the gateway makes up a bearer
  // of 32 hex digits and prints it for the host to use.
  for (std::vector<std::string> env : {std::vector<std::string>{}, {"KEL_PUSH_GATEWAY_TOKEN="}}) {
    GatewayProcess g({"--port", "0"}, env);
    int port = g.port();
    ASSERT_GT(port, 0);
    std::string p = std::to_string(port);
    // The port read from the first line is spliced into the pattern twice, so the URL to export
    // must name the port that is really listening. regexMatch covers the whole output, hence no
    // extra line may appear.
    kel::test::Regex report("push gateway listening on http://127\\.0\\.0\\.1:" + p +
                      "\npolicy: all_delivered\npoint the host at it:\n  export KEL_PUSH_GATEWAY=http://127\\.0\\.0\\.1:" +
                      p + "/v1/intent\n  export KEL_PUSH_GATEWAY_TOKEN=[0-9a-f]{32}\n\\^C to stop\\.\n");
    EXPECT_TRUE(regexMatch(g.stdoutText(), report)) << g.stdoutText();
  }
  GatewayProcess g({"--port", "0"}, {"KEL_PUSH_GATEWAY_TOKEN=secret-1"});
  ASSERT_GT(g.port(), 0);
  // With a bearer from the environment the report names the variable it came from, and the two
  // checks below make sure the value itself is in neither stream.
  EXPECT_NE(g.stdoutText().find("\n  gateway bearer: taken from KEL_PUSH_GATEWAY_TOKEN\n"), std::string::npos);
  EXPECT_EQ(g.stdoutText().find("secret-1"), std::string::npos);
  EXPECT_EQ(g.stderrText().find("secret-1"), std::string::npos);
}

TEST(PushGateway, RecordingServesIntentsAndPrintsProviderCalls) {
  GatewayProcess g({"--port", "0"}, {"KEL_PUSH_GATEWAY_TOKEN=secret-1"});
  int port = g.port();
  ASSERT_GT(port, 0);
  // The whole frame is compared, headers included. The body `{"status":"ok"}` is 15 bytes, which
  // is the Content-Length, and the request carries no bearer.
  EXPECT_EQ(roundTrip(port, "GET /healthz HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: "
            "close\r\n\r\n{\"status\":\"ok\"}");
  // The route answers that capabilities are unconfigured even for DELETE, so this state is
  // reported ahead of any complaint about the method.
  EXPECT_EQ(bodyOf(roundTrip(port, "DELETE /v1/challenge HTTP/1.1\r\n\r\n")),
            R"({"error":"capabilities_unconfigured"})");
  EXPECT_EQ(bodyOf(roundTrip(port, post("/v1/intent", kIntent, "secret-1"))),
            R"({"intent_id":"i1","results":[{"platform":"apns","token_fp":"ba7816bf","status":"delivered"}]})");
  // The interrupt tier becomes an alert of priority 10 with a time-sensitive level. The title is
  // the origin's host, the body joins handle and reason, and the collapse key serves as both
  // collapse id and thread id.
  const std::string apns_call =
      "--- apns ---\n:method: POST\n:path: /3/device/abc\napns-push-type: alert\napns-priority: 10\n"
      "apns-topic: io.vorlit.kel.ios\napns-collapse-id: h/s1.g1\napns-expiration: 1700000600\n"
      R"({"aps":{"alert":{"title":"h","body":"s1 — needs you"},"sound":"default","interruption-level":"time-sensitive","thread-id":"h/s1.g1"},"kel":{"tier":"interrupt","host":"h","backing":"s1.g1","handle":"s1","reason":"needs you"}})"
      "\n";
  // The HTTP answer may arrive before the printed call is in the output file, so this polls
  // instead of looking once.
  ASSERT_TRUE(kel::test::waitUntil([&] { return g.stdoutText().find(apns_call) != std::string::npos; }))
      << g.stdoutText();

  std::string fcm(kIntent);
  // The quotes belong to the search text, which makes it 6 characters long. The token stays `abc`,
  // so the two providers' printed calls can be compared for the same intent.
  fcm.replace(fcm.find("\"apns\""), 6, "\"fcm\"");
  EXPECT_NE(bodyOf(roundTrip(port, post("/v1/intent", fcm, "secret-1"))).find("\"status\":\"delivered\""),
            std::string::npos);
  // The same ten minutes that gave the APNs call an absolute expiry appear here as a relative ttl
  // of 600s.
  const std::string fcm_call =
      "--- fcm ---\n:method: POST\n:path: /v1/projects/kel-dev/messages:send\ncontent-type: application/json\n"
      R"({"message":{"token":"abc","android":{"priority":"high","collapseKey":"h/s1.g1","ttl":"600s","notification":{"title":"h","body":"s1 — needs you","notificationPriority":"PRIORITY_MAX","defaultSound":true,"channelId":"kel.interrupt"}},"data":{"tier":"interrupt","host":"h","backing":"s1.g1","handle":"s1","reason":"needs you"}}})"
      "\n";
  ASSERT_TRUE(kel::test::waitUntil([&] { return g.stdoutText().find(fcm_call) != std::string::npos; }))
      << g.stdoutText();

  // 70 intents: every call printed exactly once.
  for (int i = 0; i < 70; ++i) {
    std::string body(kIntent);
    // Gives every intent its own token, t0x to t69x, so that each printed path can be told apart
    // in the output.
    body.replace(body.find("\"abc\""), 5, "\"t" + std::to_string(i) + "x\"");
    roundTrip(port, post("/v1/intent", body, "secret-1"));
  }
  ASSERT_TRUE(kel::test::waitUntil(
      [&] { return g.stdoutText().find(":path: /3/device/t69x\n") != std::string::npos; }));
  // One snapshot, taken after the last token's path has appeared, is used for all the counts, so
  // they do not race with further printing.
  std::string out = g.stdoutText();
  for (int i = 0; i < 70; ++i) {
    std::string path = ":path: /3/device/t" + std::to_string(i) + "x\n";
    // The path is bounded by the slash before the token and the newline after it, so t6x cannot
    // match inside t69x. The second search starts one past the first hit and must find nothing. If
    // the first search fails, npos + 1 wraps to 0 and the second finds nothing either, so only the
    // first check reports it.
    auto first = out.find(path);
    EXPECT_NE(first, std::string::npos) << i;
    EXPECT_EQ(out.find(path, first + 1), std::string::npos) << i;
  }
  std::string empty(kIntent);
  // Replaces everything from `[{` up to but not including the last character, the closing brace of
  // the object, which leaves `"targets":[]}`. An intent without targets is accepted with an empty
  // result list and is still noted in the output.
  empty.replace(empty.find("[{"), empty.size() - empty.find("[{") - 1, "[]");
  EXPECT_EQ(bodyOf(roundTrip(port, post("/v1/intent", empty, "secret-1"))), R"({"intent_id":"i1","results":[]})");
  EXPECT_TRUE(kel::test::waitUntil([&] { return g.stdoutText().find("--- 0 targets ---\n") != std::string::npos; }));
  // A body that was accepted above is refused once the bearer differs, so the error can come only
  // from the credential.
  EXPECT_EQ(bodyOf(roundTrip(port, post("/v1/intent", kIntent, "X"))), R"({"error":"unauthorized"})");
}

TEST(PushGateway, PoliciesAnswerForTheProviders) {
  // The policy decides the status reported for a target although no provider is contacted:
  // all_drop gives drop and all_retry gives retry.
  for (auto [policy, status] : {std::pair{"all_drop", "drop"}, std::pair{"all_retry", "retry"}}) {
    GatewayProcess g({"--port", "0", "--policy", policy}, {"KEL_PUSH_GATEWAY_TOKEN=b"});
    int port = g.port();
    ASSERT_GT(port, 0);
    EXPECT_NE(g.stdoutText().find(std::string("policy: ") + policy + "\n"), std::string::npos);
    EXPECT_NE(bodyOf(roundTrip(port, post("/v1/intent", kIntent, "b"))).find(std::string("\"status\":\"") + status),
              std::string::npos);
  }
}

TEST(PushGateway, StartRefusals) {
  TempDir dir;
  // An empty object that others may read is no usable service account. The cases that name it
  // still expect a different message, which shows that those refusals come before a complaint
  // about this file.
  std::string account = dir.file("account.json");
  kel::test::writeFile(account, "{}");
  ::chmod(account.c_str(), 0644);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  };
  // Several rows fix the order of the checks. With both the certificate and the keys path empty,
  // the path is reported. With `--replicas 2`, an account and neither keys nor bearer, the missing
  // keys are reported; the same start without `--replicas` gets as far as the missing bearer.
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
    // Equality, not a search: a refused start writes this single line to standard error, nothing
    // to standard output, and exits with 1.
    EXPECT_EQ(r.err, "kel: push-gateway: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// Files a credentialed start reads, made with openssl.
class Credentials {
 public:
  // Makes one good APNs key, several that must be refused, and a service account around the RSA
  // key. A failed command is recorded as a test failure, but construction goes on.
  Credentials() {
    sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 > apns.pem && chmod 600 apns.pem");
    // A valid EC key on the wrong curve. This one, the Ed25519 key and the RSA key let the tests
    // tell apart the ways in which an APNs key can be unsuitable.
    sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 > p384.pem && chmod 600 p384.pem");
    sh("openssl genpkey -algorithm ed25519 > ed.pem && chmod 600 ed.pem");
    sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 > rsa.pem && chmod 600 rsa.pem");
    // The same good key with group read permission, so a refusal can be due only to the file mode.
    sh("cp apns.pem apns0640.pem && chmod 640 apns0640.pem");
    std::string pem = kel::test::readFile(dir_.file("rsa.pem"));
    std::string escaped;
    // A JSON string cannot hold a raw newline, so each becomes a backslash and an n. PEM text
    // contains no quotes or backslashes, so nothing else needs escaping.
    for (char c : pem) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    kel::test::writeFile(dir_.file("account.json"),
                         R"({"type":"service_account","project_id":"kel-test","private_key":")" + escaped +
                             R"(","client_email":"gw@kel-test.iam.gserviceaccount.com","token_uri":"https://oauth2.googleapis.com/token"})");
    ::chmod(dir_.file("account.json").c_str(), 0600);
  }
  std::string file(const std::string& n) const { return dir_.file(n); }
  // A key ring file (0600) with the given text.
  std::string ring(const std::string& name, const std::string& text) const {
    // Writing an existing name replaces that file, so callers that need several rings at once must
    // give them different names.
    kel::test::writeFile(dir_.file(name), text);
    ::chmod(dir_.file(name).c_str(), 0600);
    return dir_.file(name);
  }

 private:
  // Runs the command inside the directory, which is why the key commands can use bare file names.
  void sh(const std::string& cmd) {
    auto r = kel::test::run({"/bin/sh", "-c", "cd " + dir_.path() + " && " + cmd + " 2>/dev/null"});
    EXPECT_EQ(r.status, 0) << cmd;
  }
  TempDir dir_;
};

// A 32-byte key made of one repeated byte. Different fills give different keys, which is what the
// checks for reused keys need.
std::string b64key(int fill) { return kel::test::base64Encode(std::string(32, static_cast<char>(fill))); }

// Builds the ring from raw JSON fragments, so a caller can pass malformed or surprising values.
// `extra` follows the last field and must bring its own leading comma. The active capability key
// is fixed as a1, and fills 8 and 9 are taken by k1 and id_key, so `cap_keys` needs a key named a1
// and other fills to be accepted.
std::string ringText(const std::string& cap_keys, const std::string& extra = "", const std::string& version = "1",
                     const std::string& revoked = "[]") {
  return "{\"version\":" + version + ",\"capability\":{\"active\":\"a1\",\"keys\":" + cap_keys +
         "},\"key_cert\":{\"active\":\"k1\",\"keys\":[{\"name\":\"k1\",\"key\":\"" + b64key(8) +
         "\"}],\"revoked\":" + revoked + "},\"id_key\":\"" + b64key(9) + "\"" + extra + "}";
}

TEST(PushGateway, CredentialedRefusals) {
  Credentials c;
  const std::string bearer = "KEL_PUSH_GATEWAY_TOKEN=b";
  const std::string account = "KEL_PUSH_FCM_SERVICE_ACCOUNT=" + c.file("account.json");
  std::vector<std::string> apns = {bearer, "KEL_PUSH_APNS_KEY_FILE=" + c.file("apns.pem"), "KEL_PUSH_APNS_KEY_ID=K1",
                                   "KEL_PUSH_APNS_TEAM_ID=ABCDEFGHIJ"};
  // Takes the base by value, so `apns` stays unchanged for later cases. An override is appended,
  // not substituted: the name then occurs twice in the list, and the refusals expected below
  // concern the later value.
  auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  std::string one = "[{\"name\":\"a1\",\"key\":\"" + b64key(1) + "\"}]";
  // Five keys, none of them named a1. The expected error is about the number of keys, so the count
  // is judged before the missing active key.
  std::string five_bad;
  for (int i = 0; i < 5; ++i) five_bad += std::string(i ? "," : "[") + "{\"name\":\"B" + std::to_string(i) + "\",\"key\":\"" + b64key(i + 1) + "\"}";
  five_bad += "]";
  // Four keys get past the count check, so four is the largest number allowed, and the missing a1
  // becomes the reason for refusal.
  std::string four_inactive;
  for (int i = 0; i < 4; ++i) four_inactive += std::string(i ? "," : "[") + "{\"name\":\"b" + std::to_string(i) + "\",\"key\":\"" + b64key(i + 1) + "\"}";
  four_inactive += "]";
  // 40 base64 characters decode to 30 bytes: still well-formed base64, but two bytes short of a
  // 32-byte key.
  std::string short_key = "[{\"name\":\"a1\",\"key\":\"" + b64key(1).substr(0, 40) + "\"}]";
  // Fill 9 is also the id_key in ringText, so the same key appears in two roles.
  std::string reused = "[{\"name\":\"a1\",\"key\":\"" + b64key(9) + "\"}]";
  auto caps = [&](const std::string& ring_text, std::vector<std::string> more = {"--replicas", "1"}) {
    // The static counter gives every call its own ring file. The cases are collected first and run
    // later, so a shared name would leave each of them reading the last ring written.
    static int n = 0;
    std::string path = c.ring("ring" + std::to_string(n++) + ".json", ring_text);
    // A complete and acceptable configuration apart from what the ring or the arguments spoil. The
    // certificate digest is 64 hex digits, that is 32 bytes.
    return std::pair{with(apns, {account, "KEL_PUSH_PLAY_CERT_SHA256=" + std::string(64, 'a'),
                                 "KEL_PUSH_CAPABILITY_KEYS_FILE=" + path}),
                     more};
  };
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string err;
  };
  // These starts fail on the provider credentials alone, without any capability settings.
  // `Production` shows that the environment name is compared with regard to case, and a key id on
  // its own is enough to make the key file required.
  std::vector<Case> cases = {
      {{bearer, "KEL_PUSH_FCM_SERVICE_ACCOUNT=" + c.file("missing.json")}, {}, "Firebase service account refused: FileNotFound"},
      {with(apns, {"KEL_PUSH_APNS_ENVIRONMENT=Production"}), {}, "KEL_PUSH_APNS_ENVIRONMENT must be sandbox or production"},
      {{bearer, "KEL_PUSH_APNS_KEY_ID=K"}, {}, "APNs configuration requires KEL_PUSH_APNS_KEY_FILE"},
      {with(apns, {"KEL_PUSH_APNS_KEY_FILE=" + c.file("apns0640.pem")}), {}, "APNs key refused: PrivateFileNotPrivate"},
      {with(apns, {"KEL_PUSH_APNS_KEY_FILE=" + c.file("p384.pem")}), {}, "APNs key refused: NotP256"},
      {with(apns, {"KEL_PUSH_APNS_KEY_FILE=" + c.file("ed.pem")}), {}, "APNs key refused: NotPkcs8"},
      {with(apns, {"KEL_PUSH_APNS_KEY_FILE=" + c.file("rsa.pem")}), {}, "APNs key refused: MalformedDer"},
  };
  auto add = [&](std::pair<std::vector<std::string>, std::vector<std::string>> p, std::string err) {
    cases.push_back({p.first, p.second, "capability configuration refused: " + err});
  };
  add(caps(ringText(five_bad)), "CapabilityKeysTooManyKeys");
  add(caps(ringText(four_inactive)), "CapabilityKeysActiveMissing");
  add(caps(ringText(short_key)), "CapabilityKeysKeyLength");
  add(caps(ringText(reused)), "CapabilityKeysKeyReused");
  add(caps(ringText(one, ",\"extra\":1")), "CapabilityKeysUnknownField");
  add(caps(ringText(one, "", "2")), "CapabilityKeysVersionUnsupported");
  // Revokes k1, which is also the active key_cert key in the ring.
  add(caps(ringText(one, "", "1", "[\"k1\"]")), "KeyCertKeyRevoked");
  // The start-up log of a single replica shows 100 as the burst of a pool. Shared among 101
  // replicas that is less than one each, so the start is refused.
  add(caps(ringText(one), {"--replicas", "101"}), "DecodeBurstBelowOnePerPool");
  // 8000 decodes a day over two pools make 4000 per pool, and 4000 among 4001 replicas is less
  // than one each. The burst would be too small as well, so this message also shows that the rate
  // is checked first.
  add(caps(ringText(one), {"--replicas", "4001"}), "DecodeRateBelowOnePerPool");
  add(caps(ringText(one), {}), "ReplicasRequired");
  auto lower = caps(ringText(one));
  // std::replace swaps elements that equal the old string in full. The text must therefore stay
  // identical to the entry in `apns`, or the case would run with a valid team id.
  std::replace(lower.first.begin(), lower.first.end(), std::string("KEL_PUSH_APNS_TEAM_ID=ABCDEFGHIJ"),
               std::string("KEL_PUSH_APNS_TEAM_ID=ABCDEFGHIj"));
  add(lower, "ApnsTeamIdInvalid");
  for (const auto& k : cases) {
    std::vector<std::string> argv{KEL_BINARY, "push-gateway", "--port", "0"};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    auto r = kel::test::run(argv, gatewayEnv(k.env));
    EXPECT_EQ(r.status, 1) << k.err;
    EXPECT_EQ(r.err, "kel: push-gateway: " + k.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(PushGateway, AttestationOffPhoneFlow) {
  // The log level is raised because the test later looks for the reason of a refused mint in
  // standard error.
  GatewayProcess g({"--port", "0", "--attestation", "off"}, {"KEL_PUSH_GATEWAY_TOKEN=b", "KEL_LOG_LEVEL=debug"});
  int port = g.port();
  ASSERT_GT(port, 0);
  EXPECT_NE(g.stdoutText().find("policy: all_delivered\nattestation: off (ephemeral keys; any well-formed proof mints)\n"),
            std::string::npos);
  EXPECT_EQ(bodyOf(roundTrip(port, "GET /v1/capability/keys HTTP/1.1\r\n\r\n")),
            R"({"active":"dev","accepted":["dev"],"kc_active":"dev","kc_accepted":["dev"],"kc_revoked":[],"legacy_tokens":true})");
  kel::test::Match m;
  std::string ch_body = bodyOf(roundTrip(port, "GET /v1/challenge HTTP/1.1\r\n\r\n"));
  // A number of at most 19 digits, then 22 and 43 base64url characters, which is the unpadded
  // length of 16 and 32 bytes. The challenge is taken out as it stands and sent back unchanged.
  ASSERT_TRUE(regexMatch(ch_body, m, kel::test::Regex(R"re(\{"challenge":"([0-9]{1,19}\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43})"\})re")))
      << ch_body;
  std::string challenge = m[1];
  std::string pos_req = R"({"v":1,"platform":"apns","token":"tok","topic":"io.vorlit.kel.ios","apns_env":"sandbox"})";
  std::string pos = roundTrip(port, post("/v1/capability/possession", pos_req, "b"));
  EXPECT_TRUE(pos.starts_with("HTTP/1.1 204 No Content\r\n")) << pos;
  EXPECT_NE(pos.find("Content-Length: 0\r\n"), std::string::npos);
  kel::test::Match pm;
  ASSERT_TRUE(kel::test::waitUntil([&] {
    std::string out = g.stdoutText();
    // Two groups capture the number and the final part with its dot, and leave out the 8
    // characters between them.
    return regexSearch(out, pm, kel::test::Regex(R"re("kel_pos":"([0-9]+)\.[A-Za-z0-9_-]{8}(\.[A-Za-z0-9_-]{22})")re"));
  })) << g.stdoutText();
  std::string out = g.stdoutText();
  // The copy of the output searched in the lambda is gone when the lambda returns, so the search
  // is repeated on a string that lives as long as the captures are used.
  regexSearch(out, pm, kel::test::Regex(R"re("kel_pos":"([0-9]+)\.[A-Za-z0-9_-]{8}(\.[A-Za-z0-9_-]{22})")re"));
  std::int64_t w = std::stoll(pm[1]);
  EXPECT_NE(out.find("apns-push-type: background\napns-priority: 5\n"), std::string::npos);
  // The number counts windows of 21600 seconds, six hours. Window w ends at (w + 1) * 21600, so
  // the push lapses at the end of the following one: for w = 78703 the expiry is 78705 * 21600 =
  // 1700028000.
  EXPECT_NE(out.find("apns-expiration: " + std::to_string((w + 2) * 21600) + "\n"), std::string::npos);
  // The proof sent back is the number and the last part; the middle part of the pushed value is
  // not in it.
  std::string possession = pm[1] + pm[2];
  // `v` is pasted in as raw JSON, so "2" sends a number and "\"2\"" a string. The request has no
  // Authorization header: a phone mints without the gateway's bearer.
  auto mint = [&](const std::string& v, bool with_possession) {
    std::string body = R"({"v":)" + v + R"(,"platform":"apns","token":"tok","topic":"io.vorlit.kel.ios","apns_env":"sandbox","challenge":")" + challenge + "\"";
    if (with_possession) body += ",\"possession\":\"" + possession + "\"";
    body += R"(,"profiles":[{"label":"Phone","ref":"AAAAAAAAAAAAAAAAAAAAAA"}],"proof":{"kind":"attest","key_id":"k","attestation":"oA=="}})";
    std::string req = "POST /v1/capability HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return roundTrip(port, req);
  };
  // Both refusals use the same challenge as the successful mint below, so a refused request does
  // not use it up.
  EXPECT_EQ(bodyOf(mint("2", false)), R"({"error":"possession_invalid"})");
  EXPECT_EQ(bodyOf(mint("\"2\"", true)), R"({"error":"request_invalid"})");
  EXPECT_TRUE(kel::test::waitUntil([&] { return g.stderrText().find("mint refused reason=body") != std::string::npos; }));
  std::string minted = bodyOf(mint("2", true));
  kel::test::Match cm;
  // The pattern covers the whole answer. The gateway field must be this process's own loopback
  // address and port, and the first group captures the capability used for the wake.
  ASSERT_TRUE(regexMatch(minted, cm, kel::test::Regex(R"re(\{"capabilities":\[\{"capability":"(klc1\.dev\.[A-Za-z0-9_-]+)","kid":"dev","label":"Phone","ref":"AAAAAAAAAAAAAAAAAAAAAA","via":"attest","expires_at_ms":[0-9]+\}\],"gateway":"http://127\.0\.0\.1:)re" + std::to_string(port) + R"re(","key_cert":"klk1\.dev\.[A-Za-z0-9_-]+"\})re")))
      << minted;
  // A version 2 intent names its target by capability alone; platform, token and topic are absent.
  std::string intent = R"({"v":2,"intent_id":"i1","tier":"interrupt","event":"blocked","origin":{"host":"h","backing":"s1.g1","handle":"s1"},"reason":"needs you","occurred_at_ms":1700000000000,"collapse_key":"h/s1.g1","targets":[{"cap":")" + cm[1] + "\"}]}";
  // Again without a bearer: the capability in the body is enough for the wake to be delivered.
  std::string req = "POST /v1/intent HTTP/1.1\r\nContent-Length: " + std::to_string(intent.size()) + "\r\n\r\n" + intent;
  std::string woke = bodyOf(roundTrip(port, req));
  EXPECT_TRUE(regexMatch(woke, kel::test::Regex(R"re(\{"intent_id":"i1","results":\[\{"cap_fp":"[0-9a-f]{16}","status":"delivered"\}\]\})re"))) << woke;
  // The phone sees the label from its mint, Phone, as the title instead of the host `h`, and the
  // collapse id is a derived kl1- value instead of the plain `h/s1.g1`.
  EXPECT_TRUE(kel::test::waitUntil([&] {
    std::string o = g.stdoutText();
    return regexSearch(o, kel::test::Regex("apns-collapse-id: kl1-[A-Za-z0-9_-]{22}\n")) &&
           o.find(R"("title":"Phone")") != std::string::npos;
  })) << g.stdoutText();
}

// base64url without padding, decoded.
std::string base64urlDecode(std::string_view part) {
  // A character's position is its 6-bit value. find gives npos for anything outside the alphabet,
  // padding included, and that would spoil the bits without an error, so callers must pass clean
  // base64url.
  static const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char ch : part) {
    acc = (acc << 6) | static_cast<unsigned>(a.find(ch));
    bits += 6;
    // At most 12 bits are pending here, so older bits that shift out of acc do no harm, and the
    // cast keeps the low 8. For "ey" the values are 30 and 50: acc is 1970, and 1970 >> 4 is 123,
    // an opening brace, with 4 bits left over. Fewer than 8 bits at the end are dropped.
    if (bits >= 8) {
      out.push_back(static_cast<char>(acc >> (bits - 8)));
      bits -= 8;
    }
  }
  return out;
}

// The JWT's first part, decoded.
std::string jwtHeader(std::string_view jwt) { return base64urlDecode(jwt.substr(0, jwt.find('.'))); }

// A JWT's claims, decoded.
std::string jwtClaims(std::string_view jwt) {
  // The claims lie between the first and the second dot, so the text needs both.
  auto a = jwt.find('.');
  auto b = jwt.find('.', a + 1);
  return base64urlDecode(jwt.substr(a + 1, b - a - 1));
}

// One ECDSA integer of a raw signature half, as DER.
std::string derInteger(std::string_view half) {
  // DER wants the shortest form, so leading zero bytes go, but the last byte stays even if it is
  // zero, because an integer cannot be empty.
  std::size_t i = 0;
  while (i + 1 < half.size() && half[i] == 0) ++i;
  std::string v(half.substr(i));
  // DER integers are signed, so a set top bit would read as negative and needs a zero byte in
  // front. A half that starts with 0x90 grows from 32 to 33 bytes, and its length byte is 33.
  if (static_cast<unsigned char>(v[0]) & 0x80) v.insert(v.begin(), '\0');
  return std::string{'\x02', static_cast<char>(v.size())} + v;
}

// Whether openssl verifies the JWT's SHA-256 signature with the public half
// of the private key file `key`. An ES256 signature is r‖s, 64 bytes, which
// openssl reads as DER.
bool opensslVerifies(std::string_view jwt, const std::string& key, bool ecdsa) {
  TempDir d;
  // The signature covers everything before the last dot, header and claims in their encoded form,
  // so that text goes to openssl without decoding.
  auto last = jwt.rfind('.');
  kel::test::writeFile(d.file("input"), std::string(jwt.substr(0, last)));
  std::string sig = base64urlDecode(jwt.substr(last + 1));
  if (ecdsa) {
    if (sig.size() != 64) return false;
    std::string seq = derInteger(std::string_view(sig).substr(0, 32)) + derInteger(std::string_view(sig).substr(32));
    // Each integer takes at most 2 + 33 bytes, so the sequence holds at most 70. That is below
    // 128, where DER would need a longer form of the length, and one length byte is enough.
    sig = std::string{'\x30', static_cast<char>(seq.size())} + seq;
  }
  kel::test::writeFile(d.file("sig"), sig);
  // The command changes directory first, so `key` has to be a path that still resolves from there.
  // Only the derived public key takes part in the verification.
  auto r = kel::test::run({"/bin/sh", "-c",
                           "cd " + d.path() + " && openssl pkey -in " + key +
                               " -pubout -out pub.pem 2>/dev/null && openssl dgst -sha256 -verify pub.pem -signature sig input"});
  return r.status == 0 && r.out == "Verified OK\n";
}

// The endpoint seam naming the loopback fakes.
std::string endpointsSeam(int apns, int fcm, int oauth) {
  return "KEL_TEST_PUSH_ENDPOINTS=apns_sandbox=localhost:" + std::to_string(apns) + ",fcm=localhost:" +
         std::to_string(fcm) + ",oauth=localhost:" + std::to_string(oauth);
}

// A credentialed start's environment: bearer, APNs key, service account, the
// test root as the only anchor and the fakes as the endpoints (the last item).
std::vector<std::string> credentialedEnv(const Credentials& c, const kel::test::FakePki& pki, int apns, int fcm,
                                         int oauth) {
  // Positions matter as well as contents: a test replaces the anchors entry by index 5 and the
  // endpoints through back(), so new entries must not shift either of them.
  return {"KEL_PUSH_GATEWAY_TOKEN=secret-1",
          "KEL_PUSH_APNS_KEY_FILE=" + c.file("apns.pem"),
          "KEL_PUSH_APNS_KEY_ID=K1",
          "KEL_PUSH_APNS_TEAM_ID=ABCDEFGHIJ",
          "KEL_PUSH_FCM_SERVICE_ACCOUNT=" + c.file("account.json"),
          "KEL_TEST_PUSH_ANCHORS_FILE=" + pki.path("root.pem"),
          endpointsSeam(apns, fcm, oauth)};
}

TEST(PushGateway, CredentialedDeliversToLoopbackProviders) {
  kel::test::FakePki pki;
  ASSERT_TRUE(pki.ok());
  Credentials c;
  using kel::test::FakeAnswer;
  using kel::test::FakeProvider;
  using kel::test::FakeRequest;
  // The fake chooses its answer by the token in the path: `gone` gets 410 with the reason
  // Unregistered, everything else is accepted.
  FakeProvider apns(pki, FakeProvider::Kind::h2, [](const FakeRequest& r) {
    if (r.field(":path") == "/3/device/gone") return FakeAnswer{410, "{\"reason\":\"Unregistered\"}"};
    return FakeAnswer{200, ""};
  });
  FakeProvider fcm(pki, FakeProvider::Kind::http1, [](const FakeRequest& r) {
    // FCM carries the token in the body and not in the path, so the dead token is recognised
    // there.
    if (r.body.find("\"token\":\"gone\"") != std::string::npos) {
      return FakeAnswer{404, "{\"error\":{\"code\":404,\"message\":\"x\",\"status\":\"UNREGISTERED\"}}"};
    }
    return FakeAnswer{200, "{\"name\":\"projects/kel-test/messages/1\"}"};
  });
  FakeProvider oauth(pki, FakeProvider::Kind::http1, [](const FakeRequest&) {
    return FakeAnswer{200, "{\"access_token\":\"ya29\",\"expires_in\":3600,\"token_type\":\"Bearer\"}"};
  });
  // Built with the extra flag set, this fake presents a chain from a root that is not in root.pem.
  // Its answer should not matter, as no request may reach it.
  FakeProvider stranger(pki, FakeProvider::Kind::h2, [](const FakeRequest&) { return FakeAnswer{}; }, true);
  ASSERT_TRUE(apns.ok() && fcm.ok() && oauth.ok() && stranger.ok());
  auto endpoints = [&](int apns_port) { return endpointsSeam(apns_port, fcm.port(), oauth.port()); };
  std::vector<std::string> env = credentialedEnv(c, pki, apns.port(), fcm.port(), oauth.port());
  GatewayProcess gw({"--port", "0"}, env);
  int port = gw.port();
  ASSERT_GT(port, 0) << gw.stderrText();
  std::string p = std::to_string(port);
  // The whole report is compared, so a line that printed the bearer or key material would fail
  // here. The capability routes are unconfigured because this environment names no keys file.
  EXPECT_EQ(gw.stdoutText(), "push gateway listening on http://127.0.0.1:" + p +
                                 "\nprovider mode: credentialed\n  APNs: configured\n  FCM: configured\n"
                                 "capability routes: unconfigured (KEL_PUSH_CAPABILITY_KEYS_FILE unset)\n"
                                 "core dumps: disabled (RLIMIT_CORE=0 dumpable=0)\n"
                                 "point the host at this URL and inject the same gateway credential:\n"
                                 "  KEL_PUSH_GATEWAY=http://127.0.0.1:" + p + "/v1/intent\n^C to stop.\n");

  auto intent = [](std::string platform, std::string token) {
    std::string i(kIntent);
    // The text being replaced, from "platform" to the quote after abc, is exactly 31 characters
    // long.
    i.replace(i.find("\"platform\":\"apns\",\"token\":\"abc\""), 31,
              "\"platform\":\"" + platform + "\",\"token\":\"" + token + "\"");
    return i;
  };
  EXPECT_EQ(bodyOf(roundTrip(port, post("/v1/intent", kIntent, "secret-1"))),
            R"({"intent_id":"i1","results":[{"platform":"apns","token_fp":"ba7816bf","status":"delivered"}]})");
  auto reqs = apns.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].field(":path"), "/3/device/abc");
  EXPECT_EQ(reqs[0].field(":authority"), "localhost");
  EXPECT_EQ(reqs[0].field("apns-topic"), "io.vorlit.kel.ios");
  EXPECT_EQ(reqs[0].field("apns-push-type"), "alert");
  EXPECT_EQ(reqs[0].field("apns-priority"), "10");
  EXPECT_EQ(reqs[0].field("apns-expiration"), "1700000600");
  EXPECT_EQ(reqs[0].field("apns-collapse-id"), "h/s1.g1");
  std::string auth = reqs[0].field("authorization");
  ASSERT_TRUE(auth.starts_with("bearer ")) << auth;
  EXPECT_EQ(jwtHeader(auth.substr(7)), R"({"alg":"ES256","kid":"K1","typ":"JWT"})");
  // HPACK static table entries 3 and 7, `:method: POST` and `:scheme: https`, each as one indexed
  // byte. Checking the raw header block covers the encoding, which the decoded fields above cannot
  // show.
  EXPECT_EQ(apns.blocks()[0].substr(0, 2), "\x83\x87");
  EXPECT_TRUE(reqs[0].body.starts_with("{\"aps\":{\"alert\":{\"title\":\"h\""));

  // A token the provider calls unregistered is reported as drop, which tells the host that a retry
  // is pointless.
  EXPECT_NE(bodyOf(roundTrip(port, post("/v1/intent", intent("apns", "gone"), "secret-1"))).find("\"status\":\"drop\""),
            std::string::npos);
  EXPECT_EQ(apns.connections(), 1u);  // one kept connection

  EXPECT_NE(bodyOf(roundTrip(port, post("/v1/intent", intent("fcm", "abc"), "secret-1"))).find("\"status\":\"delivered\""),
            std::string::npos);
  // The first FCM push has to fetch an access token. It is the ya29 the fake hands out, and the
  // send below must carry it as its bearer.
  ASSERT_EQ(oauth.requests().size(), 1u);
  auto tok = oauth.requests()[0];
  EXPECT_TRUE(tok.head.starts_with("POST /token HTTP/1.1\r\n"));
  EXPECT_NE(tok.head.find("\r\ncontent-type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_NE(tok.head.find("\r\nconnection: close\r\n"), std::string::npos);
  EXPECT_TRUE(tok.body.starts_with("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion="));
  // The 10 characters skipped are `assertion=`. The assertion is the form's last field, and
  // jwtHeader stops at the first dot.
  EXPECT_EQ(jwtHeader(tok.body.substr(tok.body.find("assertion=") + 10)), R"({"alg":"RS256","typ":"JWT"})");
  ASSERT_EQ(fcm.requests().size(), 1u);
  auto sent = fcm.requests()[0];
  EXPECT_TRUE(sent.head.starts_with("POST /v1/projects/kel-test/messages:send HTTP/1.1\r\n")) << sent.head;
  EXPECT_NE(sent.head.find("\r\nauthorization: Bearer ya29\r\n"), std::string::npos);
  EXPECT_NE(sent.head.find("\r\nconnection: close\r\n"), std::string::npos);
  EXPECT_NE(sent.body.find("\"token\":\"abc\""), std::string::npos);

  EXPECT_NE(bodyOf(roundTrip(port, post("/v1/intent", intent("fcm", "gone"), "secret-1"))).find("\"status\":\"drop\""),
            std::string::npos);
  EXPECT_EQ(oauth.requests().size(), 1u);  // the bearer is kept within the hour
  // One connection per send, in keeping with `connection: close` on these requests, while the APNs
  // pushes share a single connection.
  EXPECT_EQ(fcm.connections(), 2u);
  EXPECT_EQ(gw.stdoutText().find("secret-1"), std::string::npos);
  EXPECT_EQ(gw.stdoutText().find("ya29"), std::string::npos);

  // A provider whose chain ends in a root outside the anchors is never trusted.
  env.back() = endpoints(stranger.port());
  GatewayProcess untrusted({"--port", "0"}, env);
  int uport = untrusted.port();
  ASSERT_GT(uport, 0);
  // A failed handshake is reported as retry and not as drop, since it says nothing about the
  // device token.
  EXPECT_EQ(bodyOf(roundTrip(uport, post("/v1/intent", kIntent, "secret-1"))),
            R"({"intent_id":"i1","results":[{"platform":"apns","token_fp":"ba7816bf","status":"retry"}]})");
  EXPECT_TRUE(kel::test::waitUntil([&] {
    return untrusted.stderrText().find("apns send failed device=ba7816bf err=ProviderUnreachable") != std::string::npos;
  })) << untrusted.stderrText();
  EXPECT_EQ(stranger.requests().size(), 0u);

  // Anchors that name nothing readable trust nothing: no fallback to the system store.
  env[5] = "KEL_TEST_PUSH_ANCHORS_FILE=" + c.file("missing.pem");
  // Points back to the good APNs fake, so the unreadable anchors are the only thing left that can
  // make the push fail.
  env.back() = endpoints(apns.port());
  GatewayProcess nowhere({"--port", "0"}, env);
  int nport = nowhere.port();
  ASSERT_GT(nport, 0);
  EXPECT_NE(bodyOf(roundTrip(nport, post("/v1/intent", kIntent, "secret-1"))).find("\"status\":\"retry\""),
            std::string::npos);
  // Still the two requests from the first gateway: neither of the later ones got a push through to
  // this fake.
  EXPECT_EQ(apns.requests().size(), 2u);
}

// The provider clients at the volumes and failures of a working day, through
// the real gateway: both JWTs verify with openssl, a thousand intents ride one
// TLS connection, three thousand error answers leave it answering at once
// (the connection window is given back), and GOAWAY on both attempts is a
// retry with its warning.
TEST(PushGateway, CredentialedProvidersSignKeepOneConnectionAndRetryGoaway) {
  kel::test::FakePki pki;
  ASSERT_TRUE(pki.ok());
  Credentials c;
  using kel::test::FakeAnswer;
  using kel::test::FakeProvider;
  using kel::test::FakeRequest;
  enum Mode { deliver, refuse, goaway };
  // Written by the test and read by the fake's handler on another thread, hence atomic. The test
  // changes it only between round trips, so no push is in flight at a switch.
  std::atomic<int> mode{deliver};
  const std::string refusal = R"({"reason":"BadDeviceToken","pad":"abcd"})";
  // The size matters: 3000 answers of 40 bytes are 120000 bytes, more than HTTP/2's initial
  // connection window of 65535. A client that did not give the window back would stall after about
  // 1638 answers.
  ASSERT_EQ(refusal.size(), 40u);
  FakeProvider apns(pki, FakeProvider::Kind::h2, [&](const FakeRequest&) {
    switch (mode.load()) {
      case refuse: return FakeAnswer{400, refusal};
      case goaway: return FakeAnswer{200, "", true};
      default: return FakeAnswer{200, ""};
    }
  });
  FakeProvider fcm(pki, FakeProvider::Kind::http1,
                   [](const FakeRequest&) { return FakeAnswer{200, "{\"name\":\"projects/kel-test/messages/1\"}"}; });
  FakeProvider oauth(pki, FakeProvider::Kind::http1, [](const FakeRequest&) {
    return FakeAnswer{200, "{\"access_token\":\"ya29\",\"expires_in\":3600,\"token_type\":\"Bearer\"}"};
  });
  ASSERT_TRUE(apns.ok() && fcm.ok() && oauth.ok());
  GatewayProcess gw({"--port", "0"}, credentialedEnv(c, pki, apns.port(), fcm.port(), oauth.port()));
  int port = gw.port();
  ASSERT_GT(port, 0) << gw.stderrText();
  const std::string delivered =
      R"({"intent_id":"i1","results":[{"platform":"apns","token_fp":"ba7816bf","status":"delivered"}]})";

  ASSERT_EQ(bodyOf(roundTrip(port, post("/v1/intent", kIntent, "secret-1"))), delivered);
  std::string apns_auth = apns.requests().at(0).field("authorization");
  ASSERT_TRUE(apns_auth.starts_with("bearer ")) << apns_auth;
  std::string apns_jwt = apns_auth.substr(7);
  // Exactly these two claims and no others, with the configured team id as the issuer.
  EXPECT_TRUE(regexMatch(jwtClaims(apns_jwt), kel::test::Regex(R"re(\{"iss":"ABCDEFGHIJ","iat":[0-9]+\})re")))
      << jwtClaims(apns_jwt);
  EXPECT_TRUE(opensslVerifies(apns_jwt, c.file("apns.pem"), true));

  std::string fcm_intent(kIntent);
  fcm_intent.replace(fcm_intent.find("\"apns\""), 6, "\"fcm\"");
  EXPECT_NE(bodyOf(roundTrip(port, post("/v1/intent", fcm_intent, "secret-1"))).find("\"status\":\"delivered\""),
            std::string::npos);
  ASSERT_EQ(oauth.requests().size(), 1u);
  const std::string form = oauth.requests()[0].body;
  std::string assertion = form.substr(form.find("assertion=") + 10);
  kel::test::Match times;
  std::string claims = jwtClaims(assertion);
  // The `$` makes exp the last claim, and the two captured times must lie exactly one hour apart.
  ASSERT_TRUE(regexSearch(claims, times, kel::test::Regex(R"re("iat":([0-9]+),"exp":([0-9]+)\}$)re"))) << claims;
  EXPECT_EQ(std::stoll(times[2]), std::stoll(times[1]) + 3600);
  // The account's private key is the text of rsa.pem, so that file verifies the assertion.
  EXPECT_TRUE(opensslVerifies(assertion, c.file("rsa.pem"), false));

  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(bodyOf(roundTrip(port, post("/v1/intent", kIntent, "secret-1"))), delivered) << i << gw.stderrText();
  }
  // Counts the first push too: 1001 requests on one TLS connection.
  EXPECT_EQ(apns.connections(), 1u);

  mode = refuse;
  for (int i = 0; i < 3000; ++i) {
    std::string answer = bodyOf(roundTrip(port, post("/v1/intent", kIntent, "secret-1")));
    ASSERT_NE(answer.find("\"status\":\"drop\""), std::string::npos) << i << " " << answer;
  }
  mode = deliver;
  // One more delivery after the refusals shows that the connection is still usable, and the count
  // below shows that it is the same one and not a replacement.
  EXPECT_EQ(bodyOf(roundTrip(port, post("/v1/intent", kIntent, "secret-1"))), delivered);
  EXPECT_EQ(apns.connections(), 1u);

  // From here the fake sends GOAWAY with every answer, so a second attempt meets it as well and
  // the gateway has to settle for retry.
  mode = goaway;
  EXPECT_EQ(bodyOf(roundTrip(port, post("/v1/intent", kIntent, "secret-1"))),
            R"({"intent_id":"i1","results":[{"platform":"apns","token_fp":"ba7816bf","status":"retry"}]})");
  EXPECT_TRUE(kel::test::waitUntil([&] {
    return gw.stderrText().find("apns send failed device=ba7816bf err=ProviderUnreachable") != std::string::npos;
  })) << gw.stderrText();
  EXPECT_EQ(gw.stderrText().find("ya29"), std::string::npos);
}

TEST(PushGateway, CapabilitiesModeStartsItsRoutes) {
  Credentials c;
  std::string one = "[{\"name\":\"a1\",\"key\":\"" + b64key(1) + "\"}]";
  std::string ring = c.ring("caps.json", ringText(one));
  std::vector<std::string> env = {"KEL_PUSH_GATEWAY_TOKEN=secret-1",
                                  "KEL_PUSH_APNS_KEY_FILE=" + c.file("apns.pem"),
                                  "KEL_PUSH_APNS_KEY_ID=K1",
                                  "KEL_PUSH_APNS_TEAM_ID=ABCDEFGHIJ",
                                  "KEL_PUSH_FCM_SERVICE_ACCOUNT=" + c.file("account.json"),
                                  "KEL_PUSH_PLAY_CERT_SHA256=" + std::string(64, 'a'),
                                  "KEL_PUSH_CAPABILITY_ORIGIN=https://push.example.test",
                                  "KEL_PUSH_CAPABILITY_KEYS_FILE=" + ring,
                                  "KEL_LOG_LEVEL=debug"};
  GatewayProcess gw({"--port", "0", "--replicas", "1"}, env);
  int port = gw.port();
  ASSERT_GT(port, 0) << gw.stderrText();
  std::string p = std::to_string(port);
  // The app_id is the team id and the iOS topic joined by a dot. The report names the keys, a1 and
  // k1, but not their contents.
  EXPECT_EQ(gw.stdoutText(),
            "push gateway listening on http://127.0.0.1:" + p +
                "\nprovider mode: credentialed\n  APNs: configured\n  FCM: configured\n"
                "capability routes: configured active=a1 accepted=a1 kc_active=k1 kc_accepted=k1 kc_revoked= "
                "replicas=1 app_id=ABCDEFGHIJ.io.vorlit.kel.ios package=io.vorlit.kel.android "
                "origin=https://push.example.test\n"
                "core dumps: disabled (RLIMIT_CORE=0 dumpable=0)\n"
                "point the host at this URL and inject the same gateway credential:\n"
                "  KEL_PUSH_GATEWAY=http://127.0.0.1:" + p + "/v1/intent\n^C to stop.\n");
  // The figures belong together: a day has 86400000 ms, and 8000 decodes in two pools leave 4000
  // per pool, so one is earned every 21600 ms. The burst of 200 is halved to 100 in the same way.
  EXPECT_TRUE(kel::test::waitUntil([&] {
    return gw.stderrText().find("capability routes started replicas=1 decode_per_day=8000 decode_burst=200 "
                                "pool_burst=100 pool_period_ms=21600 decode_pools=empty") != std::string::npos;
  }, std::chrono::seconds(10))) << "stderr: " << gw.stderrText();
  EXPECT_EQ(bodyOf(roundTrip(port, "GET /v1/capability/keys HTTP/1.1\r\n\r\n")),
            R"({"active":"a1","accepted":["a1"],"kc_active":"k1","kc_accepted":["k1"],"kc_revoked":[],"legacy_tokens":true})");
  std::string challenge = bodyOf(roundTrip(port, "GET /v1/challenge HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(regexMatch(challenge, kel::test::Regex(R"(\{"challenge":"[0-9]{1,19}\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43}"\})")))
      << challenge;
  // No key or token text reaches either stream.
  for (const std::string& secret : {b64key(1), b64key(8), b64key(9), std::string("secret-1")}) {
    EXPECT_EQ(gw.stdoutText().find(secret), std::string::npos);
    EXPECT_EQ(gw.stderrText().find(secret), std::string::npos);
  }
}

// An Android phone's whole flow through capabilities mode, with Google's
// services faked on loopback: possession over FCM, a Play Integrity mint
// once the decode budget has refilled, and a wake through the capability.
TEST(PushGateway, CapabilitiesModeMintsForPlayIntegrityAndWakes) {
  kel::test::FakePki pki;
  ASSERT_TRUE(pki.ok());
  Credentials c;
  using kel::test::FakeAnswer;
  using kel::test::FakeProvider;
  using kel::test::FakeRequest;
  // Guards `verdict`, which the test fills in once the challenge is known and which the Play fake
  // reads on its own thread.
  std::mutex mu;
  std::string verdict;  // what the Play fake answers
  FakeProvider apns(pki, FakeProvider::Kind::h2, [](const FakeRequest&) { return FakeAnswer{200, ""}; });
  FakeProvider fcm(pki, FakeProvider::Kind::http1, [](const FakeRequest&) { return FakeAnswer{200, "{}"}; });
  FakeProvider oauth(pki, FakeProvider::Kind::http1, [](const FakeRequest&) {
    return FakeAnswer{200, "{\"access_token\":\"ya29\",\"expires_in\":3600,\"token_type\":\"Bearer\"}"};
  });
  FakeProvider play(pki, FakeProvider::Kind::http1, [&](const FakeRequest&) {
    std::lock_guard<std::mutex> g(mu);
    return FakeAnswer{200, verdict};
  });
  std::string one = "[{\"name\":\"a1\",\"key\":\"" + b64key(1) + "\"}]";
  std::string ring = c.ring("caps.json", ringText(one));
  std::vector<std::string> env = {
      "KEL_PUSH_GATEWAY_TOKEN=secret-1", "KEL_PUSH_APNS_KEY_FILE=" + c.file("apns.pem"), "KEL_PUSH_APNS_KEY_ID=K1",
      "KEL_PUSH_APNS_TEAM_ID=ABCDEFGHIJ", "KEL_PUSH_FCM_SERVICE_ACCOUNT=" + c.file("account.json"),
      "KEL_PUSH_PLAY_CERT_SHA256=" + std::string(64, 'a'), "KEL_PUSH_CAPABILITY_ORIGIN=https://push.example.test",
      "KEL_PUSH_CAPABILITY_KEYS_FILE=" + ring, "KEL_TEST_PUSH_ANCHORS_FILE=" + pki.path("root.pem"),
      "KEL_TEST_PUSH_ENDPOINTS=apns_sandbox=localhost:" + std::to_string(apns.port()) +
          ",fcm=localhost:" + std::to_string(fcm.port()) + ",oauth=localhost:" + std::to_string(oauth.port()) +
          ",play=localhost:" + std::to_string(play.port())};
  GatewayProcess gw({"--port", "0", "--replicas", "1"}, env);
  int port = gw.port();
  ASSERT_GT(port, 0) << gw.stderrText();

  kel::test::Match m;
  std::string ch_body = bodyOf(roundTrip(port, "GET /v1/challenge HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(regexMatch(ch_body, m, kel::test::Regex(R"re(\{"challenge":"([^"]+)"\})re"))) << ch_body;
  std::string challenge = m[1];
  // This fragment goes unchanged into the possession request and the mint, so both describe the
  // same device.
  std::string target = R"("platform":"fcm","token":"ftok","topic":"io.vorlit.kel.android","apns_env":"")";
  // The bearer `x` is not the gateway's token and the request is still answered with 204, so this
  // route does not depend on it.
  std::string pos = roundTrip(port, post("/v1/capability/possession", "{\"v\":1," + target + "}", "x"));
  ASSERT_TRUE(pos.starts_with("HTTP/1.1 204 No Content\r\n")) << pos;
  ASSERT_EQ(fcm.requests().size(), 1u);
  std::string pushed = fcm.requests()[0].body;
  kel::test::Match pm;
  ASSERT_TRUE(regexSearch(pushed, pm, kel::test::Regex(R"re("kel_pos":"([0-9]+)\.[A-Za-z0-9_-]{8}(\.[A-Za-z0-9_-]{22})")re")))
      << pushed;
  std::string possession = pm[1] + pm[2];

  // The verdict the Play fake answers binds this mint request.
  kel::push_capability::Target t{"ftok", "io.vorlit.kel.android", kel::push_devices::Platform::fcm,
                                 kel::push_capability::ApnsEnv::none};
  kel::push_mint::Profile profile{"Phone", {}};
  auto hash = kel::push_mint::requestHash(t, challenge, std::span(&profile, 1));
  std::array<std::uint8_t, 32> cert;
  // 32 bytes of 0xaa are the same digest that the environment gives as 64 times the letter a.
  cert.fill(0xaa);
  {
    std::lock_guard<std::mutex> g(mu);
    // Hash and certificate digest are base64url without padding. The timestamp is the current time
    // in milliseconds, written as a JSON string, and is taken now so that the verdict is fresh.
    verdict = R"({"tokenPayloadExternal":{"requestDetails":{"requestPackageName":"io.vorlit.kel.android","requestHash":")" +
              kel::simd::base64::encode(hash, kel::simd::base64::Alphabet::url, false) +
              R"(","timestampMillis":")" + std::to_string(::time(nullptr) * 1000LL) +
              R"("},"appIntegrity":{"appRecognitionVerdict":"PLAY_RECOGNIZED","certificateSha256Digest":[")" +
              kel::simd::base64::encode(cert, kel::simd::base64::Alphabet::url, false) +
              R"("]},"deviceIntegrity":{"deviceRecognitionVerdict":["MEETS_STRONG_INTEGRITY"]}}})";
  }
  std::string body = "{\"v\":2," + target + ",\"challenge\":\"" + challenge + "\",\"possession\":\"" + possession +
                     R"(","profiles":[{"label":"Phone","ref":"AAAAAAAAAAAAAAAAAAAAAA"}],"proof":{"kind":"pi","token":"play.token-1"}})";
  std::string req = "POST /v1/capability HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // The decode budget starts empty: the first try is told when to come back.
  std::string first = roundTrip(port, req);
  ASSERT_TRUE(first.starts_with("HTTP/1.1 503")) << first;
  kel::test::Match rm;
  ASSERT_TRUE(regexSearch(first, rm, kel::test::Regex("Retry-After: ([0-9]+)\r\n"))) << first;
  // The pool earns one decode every 21.6 seconds, so a whole-second wait is 22 at most.
  EXPECT_LE(std::stoi(rm[1]), 22);
  // Come back when told, as a phone does (the budget and the mint limiter
  // both say when in Retry-After).
  std::string minted = first;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // Sends the identical request again, with the same challenge and possession, so neither may be
  // used up by a 503 or 429. Any other status ends the loop, and 90 seconds bound it; the check
  // below then reports the last answer.
  while ((minted.starts_with("HTTP/1.1 503") || minted.starts_with("HTTP/1.1 429")) &&
         std::chrono::steady_clock::now() < give_up) {
    kel::test::Match ra;
    int wait_s = regexSearch(minted, ra, kel::test::Regex("Retry-After: ([0-9]+)\r\n")) ? std::stoi(ra[1]) : 1;
    std::this_thread::sleep_for(std::chrono::seconds(wait_s));
    minted = roundTrip(port, req);
  }
  kel::test::Match cm;
  ASSERT_TRUE(regexSearch(minted, cm, kel::test::Regex(R"re("capability":"(klc1\.a1\.[A-Za-z0-9_-]+)".*"via":"pi")re")))
      << minted << gw.stderrText();
  // One decode for all the attempts: the tries that were put off did not reach the Play fake or
  // spend anything there.
  ASSERT_EQ(play.requests().size(), 1u);
  EXPECT_TRUE(play.requests()[0].head.starts_with("POST /v1/io.vorlit.kel.android:decodeIntegrityToken HTTP/1.1\r\n"));
  EXPECT_NE(play.requests()[0].head.find("\r\nauthorization: Bearer ya29\r\n"), std::string::npos);
  EXPECT_EQ(play.requests()[0].body, R"({"integrityToken":"play.token-1"})");

  std::string intent = R"({"v":2,"intent_id":"i1","tier":"interrupt","event":"blocked","origin":{"host":"h","backing":"s1.g1","handle":"s1"},"reason":"needs you","occurred_at_ms":1700000000000,"collapse_key":"h/s1.g1","targets":[{"cap":")" + cm[1] + "\"}]}";
  std::string wake = "POST /v1/intent HTTP/1.1\r\nContent-Length: " + std::to_string(intent.size()) + "\r\n\r\n" + intent;
  std::string woke = bodyOf(roundTrip(port, wake));
  EXPECT_TRUE(regexMatch(woke, kel::test::Regex(R"re(\{"intent_id":"i1","results":\[\{"cap_fp":"[0-9a-f]{16}","status":"delivered"\}\]\})re")))
      << woke;
  // The first request was the possession push and the second is this wake. It goes to the token
  // sealed into the capability, since the intent itself does not name one.
  ASSERT_EQ(fcm.requests().size(), 2u);
  EXPECT_NE(fcm.requests()[1].body.find("\"token\":\"ftok\""), std::string::npos);
  // The phone gets the label from its mint as the host, not the intent's `h`, together with the
  // ref it sent then.
  EXPECT_NE(fcm.requests()[1].body.find("\"host\":\"Phone\""), std::string::npos) << fcm.requests()[1].body;
  EXPECT_NE(fcm.requests()[1].body.find("\"ref\":\"AAAAAAAAAAAAAAAAAAAAAA\""), std::string::npos);
}

}  // namespace
