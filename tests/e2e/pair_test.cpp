// `kel pair` through the real binary: the hidden resolver child, the home it
// refuses to publish, the host-key inspection report against a real
// loopback sshd serving this machine's host keys (observed), against a port
// nobody serves (automatic) and for refused assertions, the tailnet name as
// the dial host, a whole ceremony redeemed by a scripted phone (its payload
// then read back by a C program through the phone library), an expired
// token, and the QR or the narrow-terminal note in a real terminal (a tmux
// pane).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.h"
#include "push/pair.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/loopback_sshd.h"
#include "support/temp_home.h"
#include "support/tmux_pane.h"

// Runs the built binary as a child process and checks its exit status, both output streams and the
// files it leaves under a throwaway home. The fixture supplies that home and two ways to run the
// binary: kel() blocks until exit, while env_ feeds a PairProcess that stays alive so a test can
// play the phone meanwhile. In the redemption test the printed payload line drives the rest: it
// yields the token and the port, macOf keys a MAC with that token, and phoneSends delivers it.
// Expected text is matched literally, so changed wording, spacing or JSON member order fails here.
extern char** environ;

namespace kel {
namespace pair_test {

using test::readFile;
using test::waitUntil;

// The zeroed address asks for port 0, so the kernel picks an unused loopback port, and getsockname
// reads the choice back. The socket is closed before returning, so the number is released, not
// reserved. Callers use it as a port that should refuse connections, not as one to bind later.
std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Cuts the second space-separated field from the output of ssh-keygen. For "256 SHA256:abc host
// (ECDSA)" the first space is at 3, so start is 4; the next space is at 14, and substr(4, 10)
// gives "SHA256:abc".
std::string sshKeygenFingerprint(const std::string& pub) {
  auto r = test::run({"/usr/bin/ssh-keygen", "-lf", pub, "-E", "sha256"});
  auto start = r.out.find(' ') + 1;
  return r.out.substr(start, r.out.find(' ', start) - start);
}

// Whether this machine's host keys can be served by a test sshd and name a
// local anchor (root on CI; the keys come with openssh-server).
bool machineHostKeys() {
  // The test sshd loads the private key and the expected fingerprint comes from the .pub file, so
  // both must be readable. access() judges by the real user id.
  return ::access("/etc/ssh/ssh_host_ecdsa_key", R_OK) == 0 && ::access("/etc/ssh/ssh_host_ecdsa_key.pub", R_OK) == 0 &&
         ::access("/usr/sbin/sshd", X_OK) == 0;
}

// Generates a key pair without a passphrase and returns its public line. The file name is built
// from type and bits, and callers depend on it: "ecdsa" and "256" give k-ecdsa256 and
// k-ecdsa256.pub. Use a type and size once per directory, because ssh-keygen asks before it
// overwrites a file.
std::string makeKey(const test::TempDir& dir, const std::string& type, const std::string& bits) {
  std::string path = dir.file("k-" + type + bits);
  auto r = test::run({"/usr/bin/ssh-keygen", "-q", "-t", type, "-b", bits, "-N", "", "-C", "phone", "-f", path});
  EXPECT_EQ(r.status, 0) << r.err;
  // The trailing newline has to go: the line is placed inside a JSON string, where a raw newline
  // is not allowed, and the same text is the input of the MAC.
  std::string line = readFile(path + ".pub");
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Plays the phone for one request: one connection, one line out, then everything the listener
// sends until it closes. The reply therefore includes its final newline, which the expected
// strings contain too.
std::string phoneSends(std::uint16_t port, const std::string& line) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // No expected reply has this text, so a failed connection shows up as a mismatch in the
    // caller's comparison.
    return "connect failed";
  }
  // Bounds each read to 10 seconds, so a listener that neither answers nor closes cannot hang the
  // test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::write(fd, line.data(), line.size());
  std::string reply;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means the peer closed; a negative value is an error or the timeout. Either way the
    // bytes gathered so far are returned.
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Computes HMAC-SHA-256 over the whole public key line, comment field included, so the caller must
// pass exactly the text it puts in the request. The key is the 32 bytes decoded from the token's
// hex, not the hex text itself. The result is 64 lowercase hex digits.
std::string macOf(const std::string& token_hex, std::string_view pubkey) {
  std::uint8_t key[32];
  hex::decode(token_hex, key);
  unsigned char out[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key, sizeof key);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(pubkey.data()), pubkey.size());
  crypto_auth_hmacsha256_final(&st, out);
  return hex::lower(out, sizeof out);
}

// A `kel pair` running in the background with its output in files.
class PairProcess {
 public:
  // The output paths and argv are ready before the fork, so parent and child agree on them. The
  // environment is exactly `env`, with nothing inherited besides, so any variable a test needs
  // must be in it before construction.
  PairProcess(std::vector<std::string> args, const std::vector<std::string>& env) {
    out_ = dir_.file("out");
    err_ = dir_.file("err");
    std::vector<std::string> argv{KEL_BINARY, "pair"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Standard input is /dev/null, so the child never waits for, or takes, input meant for the
      // test runner.
      int n = ::open("/dev/null", O_RDONLY);
      ::dup2(n, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> a, v;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      // execve wants mutable, null-terminated pointer arrays. `env` is const, so its strings are
      // copied first and the pointers are taken from the copies.
      std::vector<std::string> envs(env);
      for (auto& s : envs) v.push_back(s.data());
      v.push_back(nullptr);
      ::execve(KEL_BINARY, a.data(), v.data());
      ::_exit(127);
    }
  }
  ~PairProcess() {
    // The guard matters: once wait() has reaped the child, pid_ is -1, and kill(-1, SIGKILL) would
    // signal every process this user may signal. A child that is still running is killed and then
    // reaped, so no zombie stays behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }
  // The exit status, waited for within 30 s; -1 when it did not end.
  int wait() {
    int status = -1;
    // WNOHANG makes each poll return at once, so waitUntil can enforce the limit. On a timeout
    // pid_ keeps its value and the destructor ends the child.
    bool ended = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(30));
    if (!ended) return -1;
    // The child is reaped and its pid may be reused, so the destructor must not signal it.
    pid_ = -1;
    // Death by a signal also gives -1, so a caller expecting 0 fails on a crash as well as on a
    // timeout.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  test::TempDir dir_;
  std::string out_, err_;
  pid_t pid_ = -1;
};

// Gives each test its own login home, with the default kel home at .kel inside it. Both ways of
// running the binary set HOME to that directory and keep an inherited KEL_HOME out, since pairing
// is refused for a home that is not the login's default.
class PairRoad : public ::testing::Test {
 protected:
  PairRoad() {
    ::mkdir(ph().c_str(), 0700);
    // Copies the runner's environment without the two home variables. HOME is added again below,
    // and dropping the old entry first avoids two HOME entries in one environment.
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("KEL_HOME=") || v.starts_with("HOME=")) continue;
      env_.emplace_back(v);
    }
    env_.push_back("HOME=" + ph());
  }
  std::string ph() const { return dir_.file("ph"); }
  // The fixture creates ph() but not this directory, so whatever the tests find here was written
  // by the binary.
  std::string home() const { return ph() + "/.kel"; }
  // Runs the binary to completion, so it suits only invocations that end by themselves. `args`
  // must include the verb, unlike for PairProcess, which adds "pair" itself. KEL_HOME is unset in
  // the test process for the length of the call; a test that wants one passes it in `extra`.
  test::RunResult kel(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    args.insert(args.begin(), KEL_BINARY);
    std::vector<std::string> env = {"HOME=" + ph()};
    env.insert(env.end(), extra.begin(), extra.end());
    test::EnvGuard guard;
    guard.unset("KEL_HOME");
    return test::run(args, env);
  }

  test::TempDir dir_;
  std::vector<std::string> env_;
};

TEST_F(PairRoad, ResolverChild) {
  auto ok = kel({"--kel-internal-pair-resolve", "localhost", "22"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(ok.out.starts_with("ok\n")) << ok.out;
  // The newlines on both sides require the address to be a line of its own, not part of a longer
  // one.
  EXPECT_NE(ok.out.find("\n127.0.0.1\n"), std::string::npos) << ok.out;
  // Ports 0 and 65536 lie just outside 1 to 65535, the name has 256 characters, and the last case
  // lacks the port. Each must exit with 5 and print nothing on standard output.
  for (std::vector<std::string> bad : {std::vector<std::string>{"localhost", "0"},
                                       {"localhost", "65536"},
                                       {std::string(256, 'h'), "22"},
                                       {"localhost"}}) {
    bad.insert(bad.begin(), "--kel-internal-pair-resolve");
    auto r = kel(bad);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "");
  }
  // The .invalid top-level domain is reserved and never resolves. A failed lookup exits with 2,
  // which keeps it distinct from the 5 of a bad invocation.
  EXPECT_EQ(kel({"--kel-internal-pair-resolve", "no-such-host.invalid", "22"}).status, 2);
}

TEST_F(PairRoad, RefusesAHomeThatIsNotTheLoginDefault) {
  // The directory is created so that the refusal is about its differing from the default, not
  // about its being absent.
  std::string other = dir_.file("other");
  ::mkdir(other.c_str(), 0700);
  auto r = kel({"pair"}, {"KEL_HOME=" + other});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kel: pair: refusing to enroll KEL_HOME '" + other + "' -- it is not this login's default (" +
                       home() + "). Re-run with --kel-home <path> to name the home the phone should address.\n");
}

// The steps depend on their order: the state file is read while the token is pending, two refused
// requests must leave the token usable, and the accepted one then spends it and ends the process.
TEST_F(PairRoad, APhoneRedeemsTheToken) {
  if (!machineHostKeys()) GTEST_SKIP() << "this machine's ECDSA host key is not readable";
  test::LoopbackSshd sshd({}, {"/etc/ssh/ssh_host_ecdsa_key", "/etc/ssh/ssh_host_rsa_key"});
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  // This must come before the process starts, because the child's environment is fixed when
  // PairProcess is constructed.
  env_.push_back(sshd.agentVar());
  const std::string port = std::to_string(sshd.port());
  const std::string f = sshKeygenFingerprint("/etc/ssh/ssh_host_ecdsa_key.pub");
  // kel binds a port of its own choosing and names it in the token, so no
  // port picked here can be taken before kel binds it.
  std::optional<PairProcess> started;
  started.emplace(std::vector<std::string>{"--hostname", "127.0.0.1", "--port", port, "--ttl", "60"}, env_);
  ASSERT_TRUE(waitUntil([&] {
    // The file is read while the child is still writing it. The final newline shows that the
    // payload line is complete and not cut off in the middle.
    return started->out().find("\nKEL3:") != std::string::npos && started->out().ends_with("\n");
  }, std::chrono::seconds(30)))
      << started->out() << started->err();
  PairProcess& p = *started;
  std::string out = p.out();
  // The comparison stops before the number of seconds, which varies; the rest of that sentence is
  // searched for separately below.
  EXPECT_TRUE(out.starts_with("Phone dials 127.0.0.1 (--hostname)\n"
                              "Endpoint 127.0.0.1:" + port + "; local anchor /etc/ssh/ssh_host_ecdsa_key.pub "
                              "(ecdsa-sha2-nistp256, " + f + ")\n"
                              "Observed preferred host key at numeric target 127.0.0.1; corroborated by the local "
                              "public file.\n"
                              "Scan this QR with Kel, or paste the text below.\n"
                              "Host key " + f + "\nKel home " + home() + "\nExpires in "))
      << out;
  auto facts_end = out.find("s. Token is single-use.\n\n");
  ASSERT_NE(facts_end, std::string::npos) << out;
  // Searching from facts_end requires the QR's block characters to come after the facts.
  EXPECT_NE(out.find("\u2588", facts_end), std::string::npos) << out;
  // The payload is the last line. Adding 1 skips the newline that was matched before "KEL3:", and
  // pop_back drops the one at the end.
  std::string line = out.substr(out.rfind("\nKEL3:") + 1);
  line.pop_back();
  EXPECT_TRUE(line.ends_with(home())) << line;
  // Taken before any request, so that the pending record can be compared with the consumed one
  // after redemption.
  std::string state = readFile(home() + "/pair/state.json");
  EXPECT_TRUE(state.starts_with("{\"version\":1,\"pending\":{\"token_sha256\":\"")) << state;
  EXPECT_TRUE(state.ends_with("},\"consumed\":[]}")) << state;

  auto payload = pair::parsePayload(line);
  ASSERT_TRUE(payload) << errorName(payload.error());
  EXPECT_EQ(payload->host_fp, f);
  const std::uint16_t listen = payload->listen;
  ASSERT_NE(listen, 0u) << line;
  // The listener's port and the SSH port must stand next to each other in the payload, in that
  // order.
  EXPECT_NE(line.find(":" + std::to_string(listen) + ":" + port + ":"), std::string::npos) << line;
  test::TempDir keys;
  std::string weak = makeKey(keys, "rsa", "2048");
  std::string phone = makeKey(keys, "ecdsa", "256");
  // Nothing is escaped here. That works because a generated public key line and a hex MAC hold no
  // quotes or backslashes. The newline ends the request.
  auto request = [](const std::string& key, const std::string& mac) {
    return "{\"pubkey\":\"" + key + "\",\"mac\":\"" + mac + "\"}\n";
  };
  // The MAC is correct for this RSA 2048 key, so the refusal can only be about the key.
  EXPECT_EQ(phoneSends(listen, request(weak, macOf(payload->token, weak))), "{\"ok\":false,\"error\":\"invalid_pubkey\"}\n");
  std::string upper = macOf(payload->token, phone);
  // Uppercase digits spell the same MAC value, yet the request must be refused: the hex is
  // accepted in lowercase only.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(phoneSends(listen, request(phone, upper)), "{\"ok\":false,\"error\":\"token_unknown\"}\n");
  EXPECT_EQ(phoneSends(listen, request(phone, macOf(payload->token, phone))), "{\"ok\":true}\n");
  // No signal is sent: the process must exit with 0 by itself once the token is redeemed.
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_TRUE(p.out().ends_with("\nauthorized the phone's public key. Token is spent.\n"));
  EXPECT_NE(p.err().find("kel: pair: refused redeem: invalid_pubkey\n"), std::string::npos) << p.err();
  EXPECT_TRUE(readFile(ph() + "/.ssh/authorized_keys").ends_with(phone + "\n"));
  struct stat st {};
  ASSERT_EQ(::stat((ph() + "/.ssh").c_str(), &st), 0);
  // The fixture did not create .ssh, so this checks the mode the binary gave it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::size_t rec_at = state.find("{\"token_sha256\"");
  // Cuts the pending record out with its braces. The record starts at 23, after
  // {"version":1,"pending":. If the closing brace were at 90, the length would be 90 + 1 - 23 =
  // 68, where the 1 keeps that brace.
  std::string rec = state.substr(rec_at, state.find("},\"consumed\"") + 1 - rec_at);
  // The record must move from "pending" to "consumed" byte for byte, and nothing else may be left
  // in the file.
  EXPECT_EQ(readFile(home() + "/pair/state.json"), "{\"version\":1,\"pending\":null,\"consumed\":[" + rec + "]}");
  // The phone library reads the same payload.
  auto check = test::run({PAIR_PAYLOAD_CHECK, line, f, std::to_string(listen), port});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out, "ok\n");
}

TEST_F(PairRoad, ExpiredTokensAndUnanchoredAssertions) {
  const std::string closed = std::to_string(freePort());
  // A lifetime of 0 seconds lets the token expire at once, so this blocking call returns without a
  // phone.
  auto expired = kel({"pair", "--hostname", "127.0.0.1", "--port", closed, "--ttl", "0"});
  EXPECT_EQ(expired.status, 1);
  // The match stops before the port number, because the binary picks that port itself.
  EXPECT_NE(expired.err.find("kel: pair: token expired before a phone authorized; no phone connected to port "),
            std::string::npos)
      << expired.err;
  EXPECT_TRUE(expired.err.ends_with("; check that the phone can reach it\n")) << expired.err;
  test::TempDir keys;
  makeKey(keys, "ecdsa", "256");
  // A key generated just now matches no host key file on this machine, so asserting its
  // fingerprint has nothing local to support it.
  std::string fresh = sshKeygenFingerprint(keys.file("k-ecdsa256.pub"));
  auto refused = kel({"pair", "--hostname", "127.0.0.1", "--port", closed, "--expect-fingerprint", fresh});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("pair: UnanchoredAssertion for 127.0.0.1:" + closed +
                                      "; identity selection refused before listener/token creation.\n"
                                      "The asserted fingerprint has no local anchor;"))
      << refused.err;
  // Takes the last line with its newline. Starting at size - 2 steps over the final newline: for
  // "ab\ncd\n", of size 6, the search from 4 finds the newline at 2, and the line starts at 3.
  std::string last = refused.err.substr(refused.err.rfind('\n', refused.err.size() - 2) + 1);
  EXPECT_TRUE(last.starts_with("Correct --hostname/--port if needed. Read-only inspection: 'kel' 'pair' "
                               "'--hostname' '127.0.0.1' '--port' '" + closed + "'"))
      << last;
  EXPECT_TRUE(last.ends_with("'--json'\n")) << last;
  EXPECT_NE(refused.err.find("\nLocally anchored candidates (not network observations):\n"), std::string::npos);
}

// An escape in the operator's --hostname is quoted on every line the verb
// writes: its warnings about the unreachable endpoint too.
TEST_F(PairRoad, AnEscapeInTheHostnameNeverReachesTheTerminal) {
  const std::string closed = std::to_string(freePort());
  auto r = kel({"pair", "--hostname", "127.0.0.1\x1b[31m", "--port", closed, "--ttl", "0"});
  EXPECT_EQ(r.status, 1) << r.err;
  // Expects the escape as four visible characters, a backslash followed by x1B. The raw byte is
  // ruled out for both streams below.
  EXPECT_NE(r.err.find("note: Could not reach advertised SSH endpoint 127.0.0.1\\x1B[31m:" + closed), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

// The inspection report: observed against a real sshd serving this
// machine's keys, automatic when nothing serves the port, refused for an
// assertion no local file anchors, an error for a bad invocation. None of
// them binds, mints or writes the pairing state.
TEST_F(PairRoad, TheInspectionReport) {
  if (!machineHostKeys()) GTEST_SKIP() << "this machine's ECDSA host key is not readable";
  const std::string f = sshKeygenFingerprint("/etc/ssh/ssh_host_ecdsa_key.pub");
  {
    // The block limits the server's lifetime to the observed case; the later cases use a port with
    // no listener.
    test::LoopbackSshd sshd({}, {"/etc/ssh/ssh_host_ecdsa_key", "/etc/ssh/ssh_host_rsa_key"});
    ASSERT_TRUE(sshd.ready()) << sshd.error();
    const std::string port = std::to_string(sshd.port());
    auto r = kel({"pair", "--json", "--hostname", "127.0.0.1", "--port", port}, {sshd.agentVar()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The first newline is also the last character, so the report is exactly one line.
    EXPECT_TRUE(r.out.ends_with("}\n") && r.out.find('\n') == r.out.size() - 1) << r.out;
    EXPECT_TRUE(r.out.starts_with(
        "{\"schema_version\":1,\"status\":\"ready\",\"reason\":\"selected\",\"endpoint\":{\"hostname\":\"127.0.0.1\","
        "\"hostname_source\":\"hostname_flag\",\"ssh_port\":" + port + "},\"selected\":{\"algorithm\":"
        "\"ecdsa-sha2-nistp256\",\"fingerprint\":\"" + f + "\",\"source\":\"/etc/ssh/ssh_host_ecdsa_key.pub\","
        "\"evidence\":\"observed\",\"origin\":null,\"numeric_target\":\"127.0.0.1\"}"))
        << r.out;
    // The match ends at "elapsed_ms": because the measured time differs from run to run.
    EXPECT_NE(r.out.find("\"unambiguous\":{\"value\":true,\"reason\":\"one_local_key_set\"},\"candidates_complete\":"
                         "true,\"has_more\":false,\"probe\":{\"status\":\"observed\",\"cause\":null,\"scope_skipped\":"
                         "false,\"tried\":[{\"target\":\"127.0.0.1\",\"outcome\":\"connected\"}],\"untried\":[],"
                         "\"elapsed_ms\":"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("{\"path\":\"/usr/sbin/sshd\",\"reason\":\"config_unavailable\"}"), std::string::npos)
        << r.out;
    EXPECT_FALSE(std::filesystem::exists(home() + "/pair"));
  }
  const std::string closed = std::to_string(freePort());
  // With the connection refused, the report still exits with 0 but marks the key as asserted with
  // origin "automatic", and the failed connection becomes a warning.
  auto automatic = kel({"pair", "--json", "--hostname", "127.0.0.1", "--port", closed});
  EXPECT_EQ(automatic.status, 0) << automatic.err;
  EXPECT_NE(automatic.out.find("\"evidence\":\"asserted\",\"origin\":\"automatic\",\"numeric_target\":null}"),
            std::string::npos)
      << automatic.out;
  EXPECT_NE(automatic.out.find("\"probe\":{\"status\":\"cannot_connect\",\"cause\":\"connections_failed\","
                               "\"scope_skipped\":false,\"tried\":[{\"target\":\"127.0.0.1\",\"outcome\":"
                               "\"ConnectionRefused\"}]"),
            std::string::npos)
      << automatic.out;
  EXPECT_NE(automatic.out.find("\"warnings\":[\"Could not reach advertised SSH endpoint 127.0.0.1:" + closed +
                               " from this machine (connections_failed)."),
            std::string::npos)
      << automatic.out;
  test::TempDir keys;
  makeKey(keys, "ecdsa", "256");
  std::string fresh = sshKeygenFingerprint(keys.file("k-ecdsa256.pub"));
  auto refused = kel({"pair", "--json", "--hostname", "127.0.0.1", "--port", closed, "--expect-fingerprint", fresh});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.starts_with("{\"schema_version\":1,\"status\":\"refused\",\"reason\":"
                                      "\"UnanchoredAssertion\","))
      << refused.out;
  // Even an invocation rejected for its 256-character host name answers with JSON on standard
  // output, and it makes no probe.
  auto bad = kel({"pair", "--json", "--hostname", std::string(256, 'h'), "--port", closed});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.out.starts_with("{\"schema_version\":1,\"status\":\"error\",\"reason\":\"InvalidInvocation\","))
      << bad.out;
  EXPECT_NE(bad.out.find("\"unambiguous\":{\"value\":false,\"reason\":\"empty\"}"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("\"probe\":{\"status\":\"not_attempted\""), std::string::npos) << bad.out;
  EXPECT_FALSE(std::filesystem::exists(home() + "/pair"));
}

// Without --hostname the phone dials the tailnet name when the tailnet
// client reports one, else the node name.
TEST_F(PairRoad, TheTailnetNameOrTheNodeName) {
  std::string fake = dir_.file("tailscale");
  // The script exits with 9 unless its arguments are exactly these, so a tailnet result also
  // proves how it was called. It prints the name with a trailing dot, which the report must drop.
  test::writeFile(fake,
                  "#!/bin/sh\n[ \"$1 $2 $3\" = 'status --json --peers=false' ] || exit 9\n"
                  "echo '{\"BackendState\":\"Running\",\"CurrentTailnet\":{\"MagicDNSEnabled\":true},"
                  "\"Self\":{\"DNSName\":\"box.tail1234.ts.net.\"}}'\n");
  ::chmod(fake.c_str(), 0755);
  auto tail = kel({"pair", "--json", "--port", std::to_string(freePort())}, {"KEL_TAILSCALE_PATH=" + fake});
  EXPECT_NE(tail.out.find("\"endpoint\":{\"hostname\":\"box.tail1234.ts.net\",\"hostname_source\":\"tailnet\""),
            std::string::npos)
      << tail.out << tail.err;
  // The path names a file that does not exist, so no client can answer and the node name is used.
  auto node = kel({"pair", "--json", "--port", std::to_string(freePort())},
                  {"KEL_TAILSCALE_PATH=" + dir_.file("absent")});
  EXPECT_NE(node.out.find("\"hostname_source\":\"nodename\""), std::string::npos) << node.out << node.err;
}

// The tailnet client is asked only as the environment says: unset asks the
// one on the search path, an empty value turns the question off (no run, no
// tailnet name), a path asks only that program.
TEST_F(PairRoad, TheTailnetClientIsAskedAsTheEnvironmentSays) {
  std::string bin = dir_.file("bin");
  ::mkdir(bin.c_str(), 0700);
  std::string log = dir_.file("tailscale.log");
  // Each run appends its arguments to the log, so the log shows both whether the client was run
  // and how often.
  test::writeFile(bin + "/tailscale",
                  "#!/bin/sh\necho \"$@\" >> '" + log +
                      "'\n"
                      "echo '{\"BackendState\":\"Running\",\"CurrentTailnet\":{\"MagicDNSEnabled\":true},"
                      "\"Self\":{\"DNSName\":\"box.tail1234.ts.net.\"}}'\n");
  ::chmod((bin + "/tailscale").c_str(), 0755);
  // The fake's directory comes first, so it is found before a tailscale installed in the system
  // directories.
  std::string path = "PATH=" + bin + ":/usr/bin:/bin";
  test::EnvGuard guard;
  // Without this, a value in the runner's own environment could reach the second call, which needs
  // the variable to be absent.
  guard.unset("KEL_TAILSCALE_PATH");

  // The disabled case runs first, while the log is still empty. The second call must then leave
  // exactly one line, which proves a single run.
  auto off = kel({"pair", "--json", "--port", std::to_string(freePort())}, {path, "KEL_TAILSCALE_PATH="});
  EXPECT_EQ(readFile(log), "");
  EXPECT_EQ(off.out.find("tailnet"), std::string::npos) << off.out;
  EXPECT_NE(off.out.find("\"hostname_source\":\"nodename\""), std::string::npos) << off.out << off.err;

  auto unset = kel({"pair", "--json", "--port", std::to_string(freePort())}, {path});
  EXPECT_EQ(readFile(log), "status --json --peers=false\n");
  EXPECT_NE(unset.out.find("\"hostname_source\":\"tailnet\""), std::string::npos) << unset.out << unset.err;
}

// A real terminal: a wide pane shows the QR, a narrow one the note.
TEST_F(PairRoad, TheQrOrTheNarrowTerminalNote) {
  auto pane = [&](int cols) {
    // The process id and the width make the tmux socket name distinct, so each pane has its own
    // server, separate from the user's.
    std::string s = "kelpair" + std::to_string(::getpid()) + "c" + std::to_string(cols);
    std::string cmd = "env -u KEL_HOME HOME=" + ph() + " " + KEL_BINARY +
                      " pair --hostname 127.0.0.1 --port " + std::to_string(freePort()) +
                      " --ttl 30; echo EXIT=\\$?; sleep 600";
    std::string line = "tmux -L " + s + " -f /dev/null new-session -d -x " + std::to_string(cols) + " -y 80 \"" +
                       cmd + "\"";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return s;
  };
  // With -J, tmux joins wrapped lines, so a note longer than 40 columns can be found as one
  // string.
  auto screen = [](const std::string& s) { return kel::test::paneScreen(s, {"-J"}); };
  std::string narrow = pane(40);
  std::string wide = pane(200);
  EXPECT_TRUE(waitUntil([&] { return screen(narrow).find("note: the QR needs ") != std::string::npos; },
                        std::chrono::seconds(30)))
      << screen(narrow);
  EXPECT_NE(screen(narrow).find("columns; this terminal has 40. Paste the"), std::string::npos) << screen(narrow);
  // The note replaces the QR: no block character may appear in the narrow pane.
  EXPECT_EQ(screen(narrow).find("\u2588"), std::string::npos);
  EXPECT_TRUE(waitUntil([&] { return screen(wide).find("Scan this QR with Kel") != std::string::npos; },
                        std::chrono::seconds(30)))
      << screen(wide);
  EXPECT_NE(screen(wide).find("\u2588"), std::string::npos);
  // Killing the servers also ends the panes, which would otherwise stay in their 600-second sleep.
  for (const auto& s : {narrow, wide}) std::system(("tmux -L " + s + " kill-server").c_str());
}

}  // namespace
}  // namespace kel
