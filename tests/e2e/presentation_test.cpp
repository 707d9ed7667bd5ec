// Native presentation through the built kel: `kel daemon --ensure` in a
// temporary KEL_HOME with real session hosts, a raw RPC client on the
// daemon's socket sending method 41, and the fake app's `shell_watch`
// subscription receiving presentation events.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>

#include "daemon/rpc_test_client.h"
#include "daemon/shell_home.h"
#include "relay/client_metadata_server.h"
#include "state/epoch.h"
#include "support/served_home.h"
#include "support/shell_hosts.h"
#include "support/temp_home.h"

namespace kel::test {
namespace {

using nlohmann::json;

constexpr std::uint8_t kVersion = 7;
constexpr std::uint8_t kPresentation = 41;
constexpr std::uint8_t kShellWatch = 11;

// A home whose daemon `kel daemon --ensure` started (and `--stop` ends),
// with a live session host for each named materialized slot.
class PresentationHome {
 public:
  explicit PresentationHome(const std::vector<std::string>& shells) {
    ::mkdir(path("dod").c_str(), 0700);
    writeFile(path("dod/epoch"), homeStamp());
    session_state::SessionState state;
    for (const auto& s : shells) state.shell_slots.push_back(ShellHome::makeSlot(s));
    writeFile(path("keld-state.json"), *session_state::serializeDaemonDoc(state));
    env.set("PS1", "P> ");
    env.unset("ENV");
    env.set("KEL_PERSIST_INTERVAL_MS", "0");
    hosts = std::make_unique<HostSpawner>(home.path(), daemonHost<client_metadata_server::install>);
    for (const auto& s : shells) EXPECT_TRUE(hosts->start(s)) << s;
    auto r = kel({"daemon", "--ensure"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  ~PresentationHome() { (void)kel({"daemon", "--stop"}); }
  RunResult kel(std::vector<std::string> args) const {
    args.insert(args.begin(), KEL_BINARY);
    return run(args, {"KEL_HOME=" + home.path(), "KEL_LOG_LEVEL=info"});
  }
  std::string path(const std::string& rel) const { return home.path() + "/" + rel; }
  std::string sock() const { return path("kel.sock"); }

  // A connection that has exchanged `version`; the daemon's instance id.
  std::unique_ptr<RpcClient> connect(std::string* instance = nullptr) const {
    auto c = std::make_unique<RpcClient>(sock());
    RpcFrame v = c->call(kVersion, "{}");
    if (instance) {
      auto doc = json::parse(v.payload, nullptr, false);
      if (doc.is_object() && doc.contains("presentation_v1"))
        *instance = doc["presentation_v1"].value("daemon_instance_id", "");
    }
    return c;
  }
  // One request of method 41 on a fresh connection (the daemon serves
  // `version` and one request per connection).
  RpcFrame ask(const std::string& payload) const { return connect()->call(kPresentation, payload); }

  EnvGuard env{"PS1", "ENV", "KEL_PERSIST_INTERVAL_MS"};
  TempHome home;
  std::unique_ptr<HostSpawner> hosts;
};

std::string request(const std::string& instance, const std::string& op, const std::string& rest = "",
                    const std::string& operation = std::string(32, '1')) {
  return R"({"version":1,"daemon_instance_id":")" + instance + R"(","operation_id":")" + operation +
         R"(","op":")" + op + "\"" + rest + "}";
}

TEST(PresentationThroughTheDaemon, RefusalsAreAnswersFramedAsTheMethod) {
  PresentationHome h({"s1.g1"});
  std::string instance;
  (void)h.connect(&instance);
  ASSERT_TRUE(std::regex_match(instance, std::regex("[0-9a-f]{32}"))) << instance;
  const std::string op(32, '1');

  RpcFrame get = h.ask(request(instance, "get"));
  EXPECT_EQ(get.method, kPresentation);
  EXPECT_EQ(get.payload, R"({"version":1,"daemon_instance_id":")" + instance + R"(","operation_id":")" + op +
                             R"(","state":"unknown","reason":null,"source_backing_id":null,)"
                             R"("source_incarnation_id":null,"source_connection_id":null,"target":null,)"
                             R"("placement":null,"remaining_ms":0})");
  struct Case {
    std::string payload;
    std::string answer;
  } cases[] = {
      {R"({"version":2,"daemon_instance_id":")" + instance + R"(","operation_id":")" + op + R"(","op":"get"})",
       R"({"error":"PresentationUnsupportedVersion","reason":"unsupported_version"})"},
      {request(std::string(32, 'f') == instance ? std::string(32, 'e') : std::string(32, 'f'), "get"),
       R"({"error":"PresentationStaleInstance","reason":"stale_instance"})"},
      {request(instance, "get", R"(,"wait_ms":5)"),
       R"({"error":"PresentationInvalidRequest","reason":"invalid_shape"})"},
      {request(instance, "get", std::string(8192 - request(instance, "get").size(), ' ')),
       R"({"error":"PresentationInvalidRequest","reason":"invalid_shape"})"},
      {request(instance, "claim", R"(,"subscription_id":")" + std::string(32, '2') + R"(","view_id":")" +
                                      std::string(32, '3') + "\""),
       R"({"error":"PresentationInvalidRequest","reason":"invalid_state"})"},
  };
  for (const auto& k : cases) {
    RpcFrame f = h.ask(k.payload);
    EXPECT_EQ(f.method, kPresentation) << k.payload.substr(0, 200);
    EXPECT_EQ(f.payload, k.answer) << k.payload.substr(0, 200);
  }
  EXPECT_EQ(cases[3].payload.size(), 8192u);

  // With no app subscribed, a prepare for a live shell is declined and kept.
  const std::string prepare =
      request(instance, "prepare", R"(,"source_backing_id":"s1.g1","source_tty_rdev":34816,"route":{"kind":"source"})",
              std::string(32, '4'));
  RpcFrame declined = h.ask(prepare);
  auto doc = json::parse(declined.payload);
  EXPECT_EQ(doc["state"], "declined") << declined.payload;
  EXPECT_EQ(doc["reason"], "no_viewer");
  EXPECT_EQ(doc["remaining_ms"], 0);
  EXPECT_EQ(h.ask(prepare).payload, declined.payload);
  std::string other = prepare;
  other.replace(other.find("34816"), 5, "34817");
  EXPECT_EQ(h.ask(other).payload, R"({"error":"PresentationConflict","reason":"conflict"})");

  // A backing whose host is gone cannot be observed.
  RpcFrame gone = h.ask(request(instance, "observe", R"(,"backing_id":"s7.g7","view_id":")" +
                                                                          std::string(32, '3') + "\""));
  EXPECT_EQ(gone.payload, R"({"version":1,"observation":"unavailable"})");
}

TEST(PresentationThroughTheDaemon, TheAppsFirstPresentationFrameIsReady) {
  PresentationHome h({"s1.g1"});
  std::string instance;
  auto app = h.connect(&instance);
  app->send(kShellWatch, R"({"op":"watch","prefix":"","subscriber":"app","presentation":{"version":1,"app_run_id":")" +
                             std::string(32, '5') + R"("}})");
  std::optional<json> ready;
  for (int i = 0; i < 16 && !ready; ++i) {
    auto f = app->read();
    ASSERT_TRUE(f);
    auto doc = json::parse(f->payload);
    if (doc.value("t", "").starts_with("presentation_")) ready = doc;
  }
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["t"], "presentation_ready");
  EXPECT_EQ((*ready)["version"], 1);
  EXPECT_EQ((*ready)["daemon_instance_id"], instance);
  EXPECT_TRUE(std::regex_match((*ready)["subscription_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(ready->size(), 4u);
}

// An attach run in a terminal, as the app runs one for a native view.
class PaneAttach {
 public:
  PaneAttach(const std::string& home, const std::vector<std::string>& args) {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // TempHome points KEL_HOME at `home` for this process and its children.
      (void)home;
      std::vector<char*> argv{const_cast<char*>(KEL_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(KEL_BINARY, argv.data());
      ::_exit(127);
    }
  }
  ~PaneAttach() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  // Drops what the attach printed, so it never blocks on a full terminal.
  void drain() {
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && ::read(master_, buf, sizeof buf) > 0) {
    }
  }
  bool running() const { return pid_ > 0; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
};

TEST(PresentationThroughTheDaemon, ObserveReadsTheViewAnAttachBound) {
  PresentationHome h({});
  std::string instance;
  (void)h.connect(&instance);
  const std::string view(32, '3');
  // A shell made the way the verbs make one: a create request, then a
  // detached attach that starts its host with the kel binary.
  json made = json::parse(h.connect()->call(15, json({{"create_request_id", std::string(32, 'a')},
                                                        {"cmd", json::array({"/bin/sh"})}})
                                                     .dump())
                              .payload,
                          nullptr, false);
  ASSERT_TRUE(made.is_object() && made.contains("backing_id")) << made.dump();
  const std::string backing = made["backing_id"], handle = made["handle"];
  auto started = h.kel({"attach", "--local-only", "--detached", "--expect-backing", backing, handle, "--", "/bin/sh"});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  PaneAttach pane(h.home.path(), {"attach", "--kel-internal-presentation-view-v1", view, handle});
  ASSERT_TRUE(pane.running());
  auto observe = [&](const std::string& v) {
    return h.ask(request(instance, "observe", R"(,"backing_id":")" + backing + R"(","view_id":")" + v + "\""))
        .payload;
  };
  EXPECT_TRUE(waitUntil([&] {
    pane.drain();
    return observe(view) == R"({"version":1,"observation":"attached"})";
  })) << observe(view);
  EXPECT_EQ(observe(std::string(32, '4')), R"({"version":1,"observation":"absent"})");
}

}  // namespace
}  // namespace kel::test
