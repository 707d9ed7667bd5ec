// The daemon RPC server driven through real Unix sockets: a small client
// writes frames (4-byte big-endian length + 1, method byte, JSON) to a server
// built on a temporary home and running its accept loop on a thread.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/build_order_marker.h"
#include "daemon/rpc_server.h"
#include "support/env_guard.h"
#include "support/json.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"
#include "rpc_test_client.h"

namespace kel::rpc_server {
namespace rpc_server_test {

using nlohmann::json;
using test::TempHome;

const std::string kHash(64, 'a');

using Client = test::RpcClient;
using Served = test::ServedHome;

TEST(RpcFraming, BadHeadersGetAnErrorFramedAsVersionThenClose) {
  TempHome home;
  Served served(home.path());
  struct Case {
    std::uint32_t n;
    std::uint8_t method;
    const char* error;
  } cases[] = {{0, 7, "InvalidMessage"}, {0x100001, 8, "MessageTooLarge"}, {1, 30, "UnknownMethod"}};
  for (const auto& c : cases) {
    Client client(served.sock());
    client.header(c.n, c.method);
    auto f = client.read();
    ASSERT_TRUE(f) << c.error;
    EXPECT_EQ(f->method, 7);
    EXPECT_EQ(f->payload, std::string("{\"error\":\"") + c.error + "\"}");
    EXPECT_TRUE(client.atEof());
  }
}

TEST(RpcFraming, FixedRepliesAndEmptyPayload) {
  TempHome home;
  Served served(home.path());
  {
    Client c(served.sock());
    auto f = c.call(9, "");
    EXPECT_EQ(f.method, 9);
    EXPECT_EQ(f.payload, "{\"empty\":true}");
    auto g = c.call(12, "[]");
    EXPECT_EQ(g.method, 12);
    EXPECT_EQ(g.payload, "{\"kel_toml_ms\":0,\"env_file_ms\":null,\"ext_signal\":0}");
    EXPECT_TRUE(c.atEof());  // no third request
  }
  {
    Client c(served.sock());
    auto f = c.call(204, "{}");
    EXPECT_EQ(f.method, 204);
    EXPECT_EQ(f.payload, "{\"error\":\"UnknownMethod\"}");
  }
}

TEST(RpcFraming, PayloadCapsFromTheHeader) {
  TempHome home;
  Served served(home.path());
  // A header one byte past its method's cap is refused in that method's own
  // reply form, before any payload is read.
  struct Case {
    std::uint32_t payload_len;
    std::uint8_t method;
    std::string_view error;
    bool status_form;  // {"status":"error","err":...,"broker_instance":...}; else {"error":...} and the end
  };
  const Case cases[] = {
      {4097, 43, "PayloadTooLarge", false},
      {1025, 37, "MessageTooLarge", false},
      {65537, 36, "MessageTooLarge", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(int(k.method));
    Client c(served.sock());
    c.header(k.payload_len + 1, k.method);
    auto f = c.read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->method, k.method);
    if (k.status_form) {
      auto j = json::parse(f->payload);
      EXPECT_EQ(j["status"], "error");
      EXPECT_EQ(j["err"], k.error);
      EXPECT_EQ(j["broker_instance"].get<std::string>().size(), 32u);
    } else {
      EXPECT_EQ(f->payload, "{\"error\":\"" + std::string(k.error) + "\"}");
      EXPECT_TRUE(c.atEof());
    }
  }
}

TEST(RpcAdmission, VersionThenStatusThenEof) {
  TempHome home;
  Served served(home.path());
  Client c(served.sock());
  auto v = c.call(7, "{}");
  EXPECT_EQ(v.method, 7);
  auto j = json::parse(v.payload);
  // nlohmann sorts keys; check the order on the text itself.
  const char* order[] = {"\"version\"", "\"build_hash\"", "\"git_sha\"", "\"commit_epoch\"", "\"build_epoch\"",
                         "\"lifecycle_restore_v1\"", "\"native_relay_v1\"", "\"shell_birth_v1\"",
                         "\"birth_refusal_v1\"", "\"program_status_v1\"", "\"program_attention_read_v1\"",
                         "\"program_dismiss_v1\"", "\"detached_agent_grant_v1\"", "\"source_id\"", "\"host_name\""};
  std::size_t pos = 0;
  for (const char* k : order) {
    auto at = v.payload.find(k);
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, pos == 0 ? 0 : pos - 1) << k;
    pos = at + 1;
  }
  EXPECT_EQ(j["build_hash"], kHash);
  EXPECT_EQ(j["program_status_v1"], false);
  // The daemon presents: its instance is fresh per start, 32 lowercase hex.
  ASSERT_TRUE(j.contains("presentation_v1"));
  EXPECT_EQ(j["presentation_v1"]["version"], 1);
  const std::string instance = j["presentation_v1"]["daemon_instance_id"];
  EXPECT_EQ(instance.size(), 32u);
  EXPECT_EQ(instance.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(j["source_id"], served.server().sourceId());
  auto s = c.call(8, "");
  EXPECT_EQ(s.method, 8);
  auto st = json::parse(s.payload);
  EXPECT_EQ(st["pid"], ::getpid());
  EXPECT_EQ(st["active_shells"], 0);
  EXPECT_EQ(st["source_id"], served.server().sourceId());
  EXPECT_TRUE(s.payload.starts_with("{\"pid\":"));
  // No third request: the server closes after the second reply.
  EXPECT_TRUE(c.atEof());
}

TEST(RpcAdmission, VersionChecks) {
  TempHome home;
  Served served(home.path());
  std::string own(build_order_marker::ownBuild().versionText());
  std::string upper(kHash.size(), 'A');
  struct Case {
    std::string payload;
    bool ok;
  } cases[] = {
      {"not json", true},
      {"{\"expected_version\":\"\"}", true},
      {"{\"expected_version\":\"" + own + "\"}", true},
      {"{\"expected_build_hash\":\"" + upper + "\"}", true},
      {"{\"expected_build_hash\":\"" + std::string(64, 'b') + "\"}", false},
      {"{\"nested\":{\"expected_version\":\"9.9.9\"}}", true},
      {"{\"expected_version\":\"9.9.9\"}", false},
      {"{\"expected_version\":\"0.3.29\",\"expected_build_hash\":\"" + kHash + "\"}", false},
  };
  for (const auto& cs : cases) {
    Client c(served.sock());
    auto f = c.call(7, cs.payload);
    EXPECT_EQ(f.method, 7) << cs.payload;
    if (cs.ok) {
      EXPECT_TRUE(f.payload.starts_with("{\"version\":")) << cs.payload << " -> " << f.payload;
    } else {
      EXPECT_EQ(f.payload, "{\"error\":\"VersionMismatch\"}") << cs.payload;
      EXPECT_TRUE(c.atEof());
    }
  }
}

TEST(RpcAdmission, EarlierReleaseIsRestrictedToShellResolve) {
  TempHome home;
  Served served(home.path());
  for (int second : {21, 1}) {
    Client c(served.sock());
    auto meta = c.call(7, "{\"expected_version\":\"0.3.29\"}");
    EXPECT_EQ(meta.method, 7);
    auto m = json::parse(meta.payload);
    EXPECT_TRUE(meta.payload.starts_with("{\"version\":"));
    EXPECT_EQ(m["build_hash"], kHash);
    EXPECT_EQ(m["source_id"], served.server().sourceId());
    EXPECT_FALSE(m.contains("commit_epoch"));
    auto f = c.call(static_cast<std::uint8_t>(second), "{\"name\":\"s0\"}");
    if (second == 21) {
      EXPECT_EQ(f.method, 21);
    } else {
      EXPECT_EQ(f.method, 7);
      auto r = json::parse(f.payload);
      EXPECT_TRUE(f.payload.starts_with("{\"error\":\"VersionMismatch\",\"version\":"));
      EXPECT_EQ(r["build_hash"], kHash);
      EXPECT_TRUE(r.contains("git_sha"));
    }
    EXPECT_TRUE(c.atEof());
  }
}

TEST(RpcAdmission, AppMethodsNeedTheVersionHandshake) {
  TempHome home;
  Served served(home.path());
  for (int m : {24, 29}) {
    Client c(served.sock());
    auto f = c.call(static_cast<std::uint8_t>(m), "{}");
    EXPECT_EQ(f.method, m);
    EXPECT_EQ(f.payload, "{\"schema\":1,\"kind\":\"error\",\"reason\":\"AppControlHandshakeRequired\"}");
    EXPECT_TRUE(c.atEof());
  }
}

// A worker is taken by a connection that sent a whole frame, never by one
// that sent nothing or part of one: with one slot, silent and half-sent
// peers leave it to the next client, and are closed at their deadlines
// without a reply, as is one still sending a payload beyond the first bytes
// the loop reads.
TEST(RpcPool, OnlyWholeFramesTakeAWorker) {
  TempHome home;
  Served served(home.path(), 1, 3000);
  Client silent(served.sock());
  Client half(served.sock());
  half.sendAll(std::string("\0\0\0", 3));
  // The slot a client leaves comes back once its worker sees the close,
  // which may come after the next client's connect: that one is answered
  // busy and asks again, as kel's own client does.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(test::waitUntil([&] {
      auto f = Client(served.sock()).call(8, "");
      return f.method == 8 && f.payload.find("\"pid\"") != std::string::npos;
    }));
  }
  // The last call's slot may not be back either: a sender answered busy
  // sends again; the one that gets the worker is closed at its deadline
  // without a reply.
  EXPECT_TRUE(test::waitUntil([&] {
    Client sending(served.sock());
    sending.header(static_cast<std::uint32_t>(FirstFrame::kPrefetchMax + 2), 9);
    sending.sendAll(std::string(FirstFrame::kPrefetchMax, ' '));
    auto f = sending.read();
    if (!f) return true;
    EXPECT_EQ(f->payload, "{\"error\":\"server-busy\"}");
    return false;
  }));
  EXPECT_TRUE(silent.atEof());
  EXPECT_TRUE(half.atEof());
}

// A connection whose first bytes are in holds the slot while it sends the
// rest, and the next client is answered "server-busy" under its own method.
// The budget is long so that no deadline frees the slot while the test looks
// however slowly it runs; closing the connection frees it.
TEST(RpcPool, AConnectionStillSendingHoldsTheSlot) {
  TempHome home;
  test::StderrCapture err;
  Served served(home.path(), 1, 120000);
  auto sending = std::make_unique<Client>(served.sock());
  sending->header(static_cast<std::uint32_t>(FirstFrame::kPrefetchMax + 2), 9);
  sending->sendAll(std::string(FirstFrame::kPrefetchMax, ' '));
  ASSERT_TRUE(test::waitUntil([&] {
    Client probe(served.sock());
    probe.send(8, "");
    auto f = probe.read();
    return f && f->payload == "{\"error\":\"server-busy\"}" && f->method == 8;
  }));
  EXPECT_TRUE(test::waitUntil([&] { return err.text().find("rpc refusal method=status token=server-busy") != std::string::npos; }));
  sending.reset();
  EXPECT_TRUE(test::waitUntil([&] {
    auto f = Client(served.sock()).call(8, "");
    return f.payload.find("\"pid\"") != std::string::npos;
  }));
}

// A client that keeps its connection after its version was answered holds
// no slot while it waits: with one slot, another client is served, and the
// kept connection still carries its second request afterwards.
TEST(RpcPool, AConnectionBetweenItsRequestsHoldsNoSlot) {
  TempHome home;
  test::StderrCapture err;
  Served served(home.path(), 1, 120000);
  Client kept(served.sock());
  auto v = kept.call(7, "{}");
  EXPECT_EQ(v.method, 7);
  // Its worker gives the slot back once the reply is written. Each status
  // client hangs up and waits for its end: the slot of a worker that has not
  // yet seen a hang-up is still taken, and the next client's connect may
  // come before it; once the connection ends, the slot is free.
  auto status = [&] {
    Client c(served.sock());
    auto f = c.call(8, "");
    ::shutdown(c.fd(), SHUT_WR);
    EXPECT_TRUE(c.atEof());
    return f;
  };
  ASSERT_TRUE(test::waitUntil([&] { return status().payload.find("\"pid\"") != std::string::npos; }));
  const std::size_t refused = err.text().size();
  for (int i = 0; i < 3; ++i) {
    auto f = status();
    EXPECT_NE(f.payload.find("\"pid\""), std::string::npos) << f.payload;
  }
  auto second = kept.call(8, "");
  EXPECT_NE(second.payload.find("\"pid\""), std::string::npos) << second.payload;
  EXPECT_EQ(err.text().find("token=server-busy", refused), std::string::npos) << err.text();
}

TEST(RpcPool, ParkedConnectionWithoutFullHeaderClosedSilently) {
  TempHome home;
  Served served(home.path(), 1, 300);
  Client first(served.sock());
  Client second(served.sock());
  second.sendAll(std::string("\0\0\0", 3) + "\x01");
  EXPECT_TRUE(second.atEof());
  EXPECT_TRUE(first.atEof());
}

std::set<std::string> taskIds() {
  std::set<std::string> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(e->d_name);
    }
    ::closedir(d);
  }
  return ids;
}

TEST(RpcPool, AWorkerWaitsForTheNextConnectionAndTeardownEndsIt) {
  TempHome home;
  Served served(home.path(), 1);
  const auto before = taskIds();
  auto workers = [&] {
    std::size_t n = 0;
    for (const auto& id : taskIds()) n += !before.contains(id);
    return n;
  };
  EXPECT_NE(served.call(8, "").find("\"pid\""), std::string::npos);
  // The thread that served a connection stays for the next one: with one
  // slot, one worker waits however many connections came and went.
  EXPECT_TRUE(test::waitUntil([&] { return workers() == 1; }));
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(served.call(8, "").empty());
  EXPECT_TRUE(test::waitUntil([&] { return workers() == 1; }));
  // Teardown wakes the waiting worker instead of leaving it to its idle end.
  const auto t0 = std::chrono::steady_clock::now();
  served.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(test::waitUntil([&] { return workers() == 0; }));
}

TEST(RpcSettings, PoolAndBudgetParsing) {
  test::EnvGuard env;
  struct Case {
    const char* value;
    std::uint32_t pool;
  } cases[] = {{"0", 16}, {"-3", 16}, {"word", 16}, {"", 16}, {"1", 1}, {"+4", 4}, {"1_000", 1000}, {"_1", 16}};
  for (const auto& c : cases) {
    env.set("KEL_DAEMON_RPC_POOL_MAX", c.value);
    EXPECT_EQ(poolMaxFromEnv(), c.pool) << c.value;
  }
  env.unset("KEL_DAEMON_RPC_POOL_MAX");
  EXPECT_EQ(poolMaxFromEnv(), 16u);
  env.set("KEL_RPC_PIPELINE_WAIT_MS", "9");
  EXPECT_EQ(Budgets::loadFromEnv().pipeline_wait_ms, 5000u);
  env.set("KEL_RPC_PIPELINE_WAIT_MS", "60000");
  EXPECT_EQ(Budgets::loadFromEnv().pipeline_wait_ms, 60000u);
}

TEST(RpcMethods, ResolveProjectRoot) {
  TempHome home;
  test::EnvGuard env;
  test::TempDir user;
  env.set("HOME", user.path() + "/");
  ::mkdir((user.path() + "/a").c_str(), 0700);
  test::writeFile(user.path() + "/file", "x");
  Served served(home.path());
  auto ask = [&](const std::string& payload) {
    Client c(served.sock());
    auto f = c.call(10, payload);
    EXPECT_EQ(f.method, 10);
    return f.payload;
  };
  auto req = [](const std::string& raw) { return json({{"raw_project_root", raw}}).dump(); };
  EXPECT_EQ(json::parse(ask(req("~//a")))["resolved"], user.path() + "/a");
  EXPECT_EQ(json::parse(ask(req("~")))["resolved"], user.path() + "/");
  EXPECT_EQ(ask(req("~bob/x")), "{\"error\":\"UnsupportedTildeForm\",\"raw\":\"~bob/x\"}");
  EXPECT_EQ(ask(req("rel")), "{\"error\":\"NotAbsolute\",\"raw\":\"rel\"}");
  auto file = json::parse(ask(req("~/file")));
  EXPECT_EQ(file["error"], "NotADirectory");
  EXPECT_EQ(file["resolved"], user.path() + "/file");
  EXPECT_EQ(ask("{\"raw_project_root\":\"/\",\"raw_project_root\":\"/\"}"), "{\"error\":\"invalid JSON payload\"}");
  EXPECT_EQ(ask("[]"), "{\"error\":\"payload must be a JSON object\"}");
  EXPECT_EQ(ask("{}"), "{\"error\":\"missing 'raw_project_root' field\"}");
  auto escaped = ask(req(std::string("/no\"pe\x1b")));
  EXPECT_NE(escaped.find("\\\"pe\\u001b"), std::string::npos) << escaped;
  EXPECT_TRUE(json::accept(escaped));
  env.set("HOME", "/");
  EXPECT_EQ(json::parse(ask(req("~/tmp")))["resolved"], "/tmp");
}

TEST(RpcMethods, MachineNameRecordedOnAFreshHome) {
  TempHome home;
  Served served(home.path());
  struct stat st {};
  ASSERT_EQ(::stat(home.file("host-name").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  Client c(served.sock());
  auto f = c.call(28, "");
  EXPECT_EQ(f.method, 28);
  auto j = json::parse(f.payload);
  EXPECT_EQ(j["state"], "valid");
  // The record is the OS host name reduced to a name.
  EXPECT_EQ(j["name"], j["os"]);
  EXPECT_EQ(test::readFile(home.file("host-name")), j["name"].get<std::string>() + "\n");
  EXPECT_TRUE(f.payload.starts_with("{\"state\":\"valid\",\"name\":"));
}

TEST(RpcMethods, WorkspaceRoster) {
  TempHome home;
  Served served(home.path());
  auto ask = [&](int m, const std::string& payload) {
    Client c(served.sock());
    auto f = c.call(static_cast<std::uint8_t>(m), payload);
    EXPECT_EQ(f.method, m);
    return f.payload;
  };
  EXPECT_EQ(ask(4, "{\"slug\":\"my-project-2\"}"), "{\"json\":null}");
  EXPECT_EQ(ask(5, "{\"slug\":\"a\",\"json\":\"{\\\"version\\\":1}\"}"), "{\"ok\":true}");
  EXPECT_EQ(ask(4, "{\"slug\":\"a\"}"), "{\"json\":\"{\\\"version\\\":1}\"}");
  EXPECT_EQ(ask(6, "{\"slug\":\"never\"}"), "{\"ok\":true}");
  EXPECT_EQ(ask(6, "{\"slug\":\"a\"}"), "{\"ok\":true}");
  EXPECT_EQ(ask(4, "{\"slug\":\"a\"}"), "{\"json\":null}");
  for (std::string bad : {std::string(""), std::string("My-Project"), std::string("a_b"), std::string(251, 'a')}) {
    EXPECT_EQ(ask(4, json({{"slug", bad}}).dump()), "{\"error\":\"InvalidWorkspaceSlug\"}") << bad;
  }
  EXPECT_EQ(ask(5, "{\"slug\":\"a\"}"), "{\"error\":\"missing 'json' field\"}");
  EXPECT_EQ(ask(4, "{\"slug\":1}"), "{\"error\":\"'slug' must be a string\"}");
  EXPECT_EQ(ask(4, "[1]"), "{\"error\":\"payload must be a JSON object\"}");
  EXPECT_EQ(ask(4, "{"), "{\"error\":\"invalid JSON payload\"}");
}

TEST(RpcMethods, ProgramAttentionReadWithoutBroker) {
  TempHome home;
  Served served(home.path());
  {
    Client c(served.sock());
    auto f = c.call(38, "{\"surface_key\":\"s1\"}");
    EXPECT_EQ(f.payload, "{\"error\":\"InvalidProgramBacking\"}");
    EXPECT_TRUE(c.atEof());
  }
  {
    Client c(served.sock());
    auto f = c.call(38, "{\"surface_key\":\"s1.g2\"}");
    EXPECT_EQ(f.method, 38);
    auto j = json::parse(f.payload);
    EXPECT_EQ(j["status"], "unavailable");
    EXPECT_TRUE(j["instance"].is_null());
    EXPECT_TRUE(j["program"].is_null());
    EXPECT_EQ(j["broker_instance"].get<std::string>().size(), 32u);
  }
}

TEST(RpcSocket, PrivateFromTheStartAndRemovedOnlyWhenStillOurs) {
  TempHome home;
  std::string sock;
  {
    Served served(home.path());
    sock = served.sock();
    struct stat st {};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(served.server().socketTenure(), SocketTenure::held);
    // A chmod moves the change time only: the server answers on the file,
    // so it is still its own, and its teardown removes it.
    timespec past[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, sock.c_str(), past, 0), 0);
    ASSERT_EQ(::chmod(sock.c_str(), 0600), 0);
    EXPECT_EQ(served.server().socketTenure(), SocketTenure::held);
    // Changed again, and first judged by the teardown.
    ASSERT_EQ(::utimensat(AT_FDCWD, sock.c_str(), past, 0), 0);
  }
  EXPECT_NE(::access(sock.c_str(), F_OK), 0);
  {
    Served served(home.path());
    // Another process's socket takes the path.
    ::unlink(sock.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(served.server().socketTenure(), SocketTenure::displaced);
    served.stop();
    EXPECT_EQ(::access(sock.c_str(), F_OK), 0);
    ::close(fd);
  }
}

TEST(RpcSocket, PeerOfAnotherUserIsClosedWithoutReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  passwd* pw = ::getpwnam("kel-test");
  if (!pw) GTEST_SKIP() << "no kel-test account";
  TempHome home;
  Served served(home.path());
  std::string sock = served.sock();
  // Let the other user reach the socket file itself.
  ::chmod(home.path().c_str(), 0755);
  ::chmod(sock.c_str(), 0666);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    const char frame[] = {0, 0, 0, 1, 8};
    (void)!::send(fd, frame, 5, MSG_NOSIGNAL);
    char c;
    // Closed without a reply: end of stream, or a reset for the unread frame.
    ::_exit(::recv(fd, &c, 1, 0) <= 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::chmod(home.path().c_str(), 0700);
}

}  // namespace
}  // namespace kel::rpc_server

namespace kel::rpc_server {
namespace rpc_server_test {

TEST(RpcPush, RegisterUnregisterAndStatus) {
  test::EnvGuard env;
  env.unset("KEL_PUSH_GATEWAY");
  env.unset("KEL_PUSH_GATEWAY_TOKEN");
  TempHome home;
  Served served(home.path());
  auto ask = [&](int m, const std::string& payload) {
    Client c(served.sock());
    auto f = c.call(static_cast<std::uint8_t>(m), payload);
    EXPECT_EQ(f.method, m);
    return f.payload;
  };
  auto cap = [](std::string c, std::string gateway, std::string expires) {
    return "{\"device_id\":\"d2\",\"platform\":\"fcm\",\"capability\":\"" + c + "\",\"gateway\":\"" + gateway +
           "\",\"capability_expires_at_ms\":" + expires + "}";
  };
  struct Case {
    std::string payload;
    std::string reply;
  } refusals[] = {
      {"{", "{\"error\":\"invalid JSON payload\"}"},
      {"[]", "{\"error\":\"payload must be an object\"}"},
      {"{\"platform\":\"apns\"}", "{\"error\":\"'device_id' must be a string\"}"},
      {"{\"device_id\":\"d\"}", "{\"error\":\"'platform' must be a string\"}"},
      {"{\"device_id\":\"d\",\"platform\":\"APNS\"}", "{\"error\":\"'platform' must be one of: apns, fcm\"}"},
      {"{\"device_id\":\"d\",\"platform\":\"fcm\"}", "{\"error\":\"'push_token' must be a string\"}"},
      {"{\"device_id\":\"d\",\"platform\":\"fcm\",\"capability\":1}", "{\"error\":\"'capability' must be a string\"}"},
      {"{\"device_id\":\"d\",\"platform\":\"fcm\",\"capability\":\"c\"}", "{\"error\":\"'gateway' must be a string\"}"},
      {"{\"device_id\":\"d\",\"platform\":\"fcm\",\"capability\":\"c\",\"gateway\":\"https://g\","
       "\"capability_expires_at_ms\":\"5\"}",
       "{\"error\":\"'capability_expires_at_ms' must be an integer\"}"},
      {"{\"device_id\":\"" + std::string(129, 'd') + "\",\"platform\":\"fcm\",\"push_token\":\"t\"}",
       "{\"error\":\"'device_id' is too long\"}"},
      {"{\"device_id\":\"\",\"platform\":\"fcm\",\"push_token\":\"t\"}", "{\"error\":\"'device_id' must not be empty\"}"},
      {"{\"device_id\":\"d\",\"platform\":\"fcm\",\"push_token\":\"" + std::string(1025, 't') + "\"}",
       "{\"error\":\"'push_token' is too long\"}"},
      {cap("a/b", "https://g.example", "5"),
       "{\"error\":\"'capability' must contain only A-Z, a-z, 0-9, '.', '_', and '-'\"}"},
      {cap("c", "https://g.example", "9007199254740992"),
       "{\"error\":\"'capability_expires_at_ms' must be a non-negative integer below 2^53\"}"},
      {cap("c", "https://g.example", "-1"),
       "{\"error\":\"'capability_expires_at_ms' must be a non-negative integer below 2^53\"}"},
      {cap("c", "https://g.example", "1.5"), "{\"error\":\"'capability_expires_at_ms' must be an integer\"}"},
      {cap("c", "http://g.example", "5"), "{\"error\":\"'gateway' must be an https origin\"}"},
      {cap("c", "https://g.example:99999", "5"), "{\"error\":\"'gateway' is not a valid origin\"}"},
      {cap("c", "https://10.0.0.1", "5"), "{\"error\":\"'gateway' must name a DNS host, not an IP address\"}"},
  };
  for (const auto& r : refusals) EXPECT_EQ(ask(19, r.payload), r.reply) << r.payload;
  const std::string added = "{\"ok\":true,\"outcome\":\"added\",\"wake\":\"capability-v1\"}";
  EXPECT_EQ(ask(19, "{\"device_id\":\"d1\",\"platform\":\"apns\",\"push_token\":\"tok\"}"), added);
  EXPECT_EQ(ask(19, "{\"device_id\":\"d1\",\"platform\":\"apns\",\"push_token\":\"tok\"}"),
            "{\"ok\":true,\"outcome\":\"refreshed\",\"wake\":\"capability-v1\"}");
  EXPECT_EQ(ask(19, cap("c", "HTTPS://G.Example:443", "9007199254740991")), added);
  struct stat st {};
  ASSERT_EQ(::stat(home.file("push-devices.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ask(27, ""),
            "{\"source\":\"unset\",\"host\":null,\"token_present\":false,\"token_error\":null,\"config_error\":null,"
            "\"restart_required\":false,\"pending_config_error\":null,\"terminal_notifications\":\"on\","
            "\"wake\":\"capability-v1\",\"devices\":{\"capability\":1,\"token_only\":1,\"needs_app_update\":0,"
            "\"address_forbidden\":0}}");
  env.set("KEL_PUSH_GATEWAY_TOKEN", "a\tb");
  env.set("KEL_PUSH_GATEWAY", "https://gw.example/push");
  auto status = json::parse(ask(27, ""));
  EXPECT_TRUE(status["token_present"].is_null());
  EXPECT_EQ(status["token_error"], "PushKeychainTokenInvalid");
  EXPECT_EQ(status["restart_required"], true);
  EXPECT_EQ(ask(20, "{\"device_id\":\"\"}"), "{\"error\":\"'device_id' must not be empty\"}");
  EXPECT_EQ(ask(20, "{\"device_id\":\"nope\"}"), "{\"ok\":true,\"removed\":false}");
  EXPECT_EQ(ask(20, "{\"device_id\":\"d1\"}"), "{\"ok\":true,\"removed\":true}");
  // The devices survive a restart of the server.
  served.stop();
  env.unset("KEL_PUSH_GATEWAY");
  Served again(home.path());
  Client c(again.sock());
  auto counts = json::parse(c.call(27, "").payload)["devices"];
  EXPECT_EQ(counts["capability"], 1);
  EXPECT_EQ(counts["token_only"], 0);
}

TEST(RpcPush, InvalidGatewaySettingLeavesPushDisabled) {
  test::EnvGuard env;
  env.set("KEL_PUSH_GATEWAY", "ftp://gw.example");
  TempHome home;
  Served served(home.path());
  Client c(served.sock());
  auto j = json::parse(c.call(27, "").payload);
  EXPECT_EQ(j["source"], "unset");
  EXPECT_EQ(j["config_error"], "UnsupportedScheme");
  EXPECT_EQ(j["restart_required"], false);
  EXPECT_TRUE(j["pending_config_error"].is_null());
  EXPECT_FALSE(served.server().pushSender().configured());
}

TEST(RpcPush, TheSenderFollowsTheGatewaySetting) {
  struct Case {
    const char* value;
    bool configured;
  } cases[] = {{"off", false}, {"https://gw.example", true}, {"", true}};
  for (const auto& c : cases) {
    test::EnvGuard env;
    env.set("KEL_PUSH_GATEWAY", c.value);
    TempHome home;
    Served served(home.path());
    EXPECT_EQ(served.server().pushSender().configured(), c.configured) << c.value;
    // A wake with no device and no transport on this machine is counted,
    // never an error towards the caller.
    served.server().pushSender().submit({"i", "r", "h", "s0.g1", std::nullopt, 1, push_sender::IntentEvent::blocked});
    EXPECT_TRUE(test::waitUntil([&] { return served.server().pushSender().queued() == 0; }));
  }
}

}  // namespace
}  // namespace kel::rpc_server
