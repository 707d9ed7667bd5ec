// Native presentation through the built kel: `kel daemon --ensure` in a
// temporary KEL_HOME with real session hosts, a raw RPC client on the
// daemon's socket sending method 41, and the fake app's `shell_watch`
// subscription receiving presentation events. A whole operation runs from
// the presentation client inside a shell a pane shows to the app's finish.
// The same hosts' client-metadata endpoints serve what their clients
// declared.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "daemon/rpc_test_client.h"
#include "daemon/shell_home.h"
#include "relay/client_metadata_server.h"
#include "relay/client_metadata_storage.h"
#include "state/epoch.h"
#include "support/build_paths.h"
#include "support/fake_control_app.h"
#include "support/host_client.h"
#include "support/host_flood.h"
#include "support/json.h"
#include "support/regex.h"
#include "support/served_home.h"
#include "support/shell_hosts.h"
#include "support/temp_home.h"

namespace kel::test {
namespace presentation_test {

using nlohmann::json;

constexpr std::uint8_t kVersion = 7;
constexpr std::uint8_t kPresentation = 41;
constexpr std::uint8_t kShellWatch = 11;

// A home whose daemon `kel daemon --ensure` started (and `--stop` ends,
// after `kill --all`), with a live session host for each named materialized
// slot.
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
  // The shells a test made through the kel binary have hosts of their own,
  // which the daemon's stop leaves running.
  ~PresentationHome() {
    (void)kel({"kill", "--all", "localhost", "--yes"});
    (void)kel({"daemon", "--stop"});
  }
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
  ASSERT_TRUE(regexMatch(instance, kel::test::Regex("[0-9a-f]{32}"))) << instance;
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
  EXPECT_TRUE(regexMatch((*ready)["subscription_id"].get<std::string>(), kel::test::Regex("[0-9a-f]{32}")));
  EXPECT_EQ(ready->size(), 4u);
}

// An attach run in a terminal, as the app runs one for a native view.
class PaneAttach {
 public:
  PaneAttach(const std::string& home, const std::vector<std::string>& args) {
    winsize ws{40, 200, 0, 0};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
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
  // Types into the pane, as the user would.
  void type(std::string_view keys) {
    drain();
    (void)!::write(master_, keys.data(), keys.size());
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
  // The host's metadata endpoint flooded with four times its four places of
  // connections that send nothing, or one byte and nothing more, each
  // dialled again when dropped: the daemon's membership read takes the
  // place of the longest silent one, and every observation is read.
  // Before, the flood held all four places and the read was closed at
  // accept.
  auto endpoint = client_metadata_storage::endpointPath(h.home.path(), backing);
  ASSERT_TRUE(endpoint);
  for (FloodKind kind : {FloodKind::silent, FloodKind::one_byte}) {
    SCOPED_TRACE(floodName(kind));
    HostFlood flood(*endpoint, kind, 4 * static_cast<int>(client_metadata_server::kPeers));
    ASSERT_TRUE(waitUntil([&] { return flood.dialed() >= 16; }));
    for (int run = 0; run < 3; ++run) {
      pane.drain();
      EXPECT_EQ(observe(view), R"({"version":1,"observation":"attached"})") << run;
    }
  }
}

// A shell made the way the verbs make one: a create request, then a
// detached attach that starts its host with the kel binary. Its backing id
// and handle.
std::pair<std::string, std::string> startShell(const PresentationHome& h, char request) {
  json made = json::parse(h.connect()->call(15, json({{"create_request_id", std::string(32, request)},
                                                        {"cmd", json::array({"/bin/sh"})}})
                                                     .dump())
                              .payload,
                          nullptr, false);
  if (!made.is_object() || !made.contains("backing_id")) {
    ADD_FAILURE() << made.dump();
    return {};
  }
  const std::string backing = made["backing_id"], handle = made["handle"];
  auto started = h.kel({"attach", "--local-only", "--detached", "--expect-backing", backing, handle, "--", "/bin/sh"});
  EXPECT_EQ(started.status, 0) << started.out << started.err;
  return {backing, handle};
}

// The app claims an operation the presentation client began in a shell its
// view shows, is asked to present a second shell and finishes it applied;
// then, on a second run, failed because the window closed; an operation
// the app never claims falls back as expired.
TEST(PresentationThroughTheDaemon, AWholeOperationFromThePaneToTheAppsFinish) {
  PresentationHome h({});
  const auto a = startShell(h, 'a');
  const auto b = startShell(h, 'b');
  const std::string source = a.first, source_handle = a.second, target = b.first, target_handle = b.second;
  ASSERT_FALSE(source.empty() || target.empty());

  FakeControlApp app(h.sock());
  const std::string instance = app.presentationInstance();
  ASSERT_TRUE(regexMatch(instance, kel::test::Regex("[0-9a-f]{32}"))) << instance;
  auto ready = app.watchPresentation(std::string(32, '5'));
  ASSERT_TRUE(ready && (*ready)["t"] == "presentation_ready");
  const std::string view(32, '3');
  PaneAttach pane(h.home.path(), {"attach", "--kel-internal-presentation-view-v1", view, source_handle});
  ASSERT_TRUE(pane.running());
  ASSERT_TRUE(waitUntil([&] {
    pane.drain();
    return h.ask(request(instance, "observe", R"(,"backing_id":")" + source + R"(","view_id":")" + view + "\""))
               .payload == R"({"version":1,"observation":"attached"})";
  }));

  // The driver runs in the source shell: its terminal is the shell's and
  // DOD_SESSION names it. Each run appends to its own file.
  int round = 0;
  auto drive = [&](bool present) {
    const std::string out = h.path("driver-" + std::to_string(++round));
    std::string line = std::string(PRESENTATION_DRIVER) + " " + out;
    if (present) line += " present localhost " + target;
    pane.type(line + "\r");
    return out;
  };
  auto waitLine = [&](const std::string& file, const std::string& prefix) {
    std::string got;
    waitUntil(
        [&] {
          pane.drain();
          const std::string text = readFile(file);
          const std::size_t at = text.find("\n" + prefix) != std::string::npos ? text.find("\n" + prefix) + 1
                                 : text.starts_with(prefix)                   ? 0
                                                                              : std::string::npos;
          if (at == std::string::npos) return false;
          got = text.substr(at, text.find('\n', at) - at);
          return true;
        },
        std::chrono::seconds(30));
    return got;
  };
  // The app's side of one operation: the prepare event for the source,
  // then a claim by this view; the operation's id.
  auto claim = [&]() -> std::string {
    auto prepare = app.nextPresentation("presentation_prepare", std::chrono::seconds(30));
    if (!prepare) return {};
    EXPECT_EQ((*prepare)["source_backing_id"], source) << prepare->dump();
    EXPECT_EQ((*prepare)["route"], json({{"kind", "source"}})) << prepare->dump();
    const std::string op = (*prepare)["operation_id"];
    auto claimed = json::parse(app.presentation(instance, op, "claim", app.binder(view)), nullptr, false);
    EXPECT_EQ(claimed.value("state", ""), "prepared") << claimed.dump();
    EXPECT_EQ(claimed.value("source_backing_id", ""), source);
    return op;
  };

  // Applied.
  const std::string first = drive(true);
  const std::string op = claim();
  ASSERT_FALSE(op.empty()) << readFile(first);
  EXPECT_EQ(waitLine(first, "admission="), "admission=claimed operation=" + op);
  EXPECT_TRUE(waitLine(first, "source=").starts_with("source=" + source + " rdev=")) << readFile(first);
  auto present = app.nextPresentation("presentation_present", std::chrono::seconds(30));
  ASSERT_TRUE(present) << readFile(first);
  EXPECT_EQ((*present)["operation_id"], op);
  EXPECT_EQ((*present)["target"], json({{"daemon_instance_id", instance}, {"backing_id", target}, {"handle", target_handle}}));
  auto authorized = json::parse(app.presentation(instance, op, "authorize", app.binder(view)), nullptr, false);
  EXPECT_EQ(authorized.value("state", ""), "authorized") << authorized.dump();
  const std::string window(32, '7'), tab(32, '8');
  auto finished = json::parse(
      app.presentation(instance, op, "finish",
                       app.binder(view) + R"(,"result":{"state":"applied","window_id":")" + window +
                           R"(","tab_id":")" + tab + R"(","reused":false})"),
      nullptr, false);
  EXPECT_EQ(finished.value("state", ""), "applied") << finished.dump();
  EXPECT_EQ(waitLine(first, "outcome="), "outcome=applied window=" + window + " tab=" + tab + " reused=false")
      << readFile(first);

  // Failed: the requesting window closed before the tab opened.
  const std::string second = drive(true);
  const std::string op2 = claim();
  ASSERT_FALSE(op2.empty()) << readFile(second);
  ASSERT_TRUE(app.nextPresentation("presentation_present", std::chrono::seconds(30))) << readFile(second);
  auto failed = json::parse(app.presentation(instance, op2, "finish",
                                             app.binder(view) + R"(,"result":{"state":"failed","reason":"window_closed"})"),
                            nullptr, false);
  EXPECT_EQ(failed.value("state", ""), "failed") << failed.dump();
  EXPECT_EQ(waitLine(second, "outcome="), "outcome=failed reason=window_closed") << readFile(second);
  ASSERT_TRUE(waitUntil([&] { return readFile(second).find("text=\n") != std::string::npos &&
                                     readFile(second).ends_with("\n\n"); }, std::chrono::seconds(10)));
  const std::string text = readFile(second).substr(readFile(second).find("text=\n") + 6);
  EXPECT_EQ(text, "localhost/" + target_handle +
                      " is running, but Kel.app did not open it: the requesting window closed.\n"
                      "Attach: kel attach --exact-backing " + target + "\n\n")
      << text;

  // Never claimed: the app lets the prepare run out and the client falls
  // back as expired.
  const std::string third = drive(false);
  ASSERT_TRUE(app.nextPresentation("presentation_prepare", std::chrono::seconds(30))) << readFile(third);
  EXPECT_EQ(waitLine(third, "admission="), "admission=expired") << readFile(third);
}

// A host the real kel started serves its clients' declarations on the
// home's endpoint for its backing: Info, then one page; a declaration too
// long to read keeps its client and reads as invalid.
TEST(ClientMetadataThroughTheRealHost, DeclarationsReadBackOnTheEndpoint) {
  PresentationHome h({});
  const std::string backing = startShell(h, 'c').first;
  ASSERT_FALSE(backing.empty());
  const std::string endpoint = *client_metadata_storage::endpointPath(h.home.path(), backing);
  const std::string root = h.home.path() + "/c/";
  ASSERT_TRUE(endpoint.starts_with(root)) << endpoint;
  EXPECT_TRUE(regexMatch(endpoint.substr(root.size()), kel::test::Regex("[0-9a-f]{16}"))) << endpoint;
  ASSERT_TRUE(waitUntil([&] { return ::access(endpoint.c_str(), F_OK) == 0; })) << endpoint;

  auto page = [&]() -> std::optional<std::string> {
    HostClient r(endpoint);
    if (!r.ok()) return std::nullopt;
    r.send(ipc::Tag::Info);
    if (!r.readFrame(ipc::Tag::Info)) return std::nullopt;
    EXPECT_EQ(r.frame(ipc::Tag::Info)->size(), 552u);
    ipc::send(r.fd(), static_cast<ipc::Tag>(client_metadata_server::kQueryTag),
              R"({"version":1,"backing_id":")" + backing + R"(","cursor":0,"snapshot_token":null})");
    if (!r.readUntil([&] { return r.frames.size() >= 2; })) return std::nullopt;
    return r.frames[1].second;
  };
  HostClient client(h.path("dod/" + backing));
  ASSERT_TRUE(client.ok());
  client.init(24, 80);
  client.send(ipc::Tag::MetadataDeclaration, R"({"version":1,"client_kind":"cli","transport":"local"})");
  std::optional<std::string> got;
  ASSERT_TRUE(waitUntil([&] {
    got = page();
    return got && got->find("\"client_kind\":\"cli\"") != std::string::npos;
  })) << got.value_or("(none)");
  EXPECT_TRUE(got->starts_with(R"({"version":1,"state":"available","backing_id":")" + backing +
                               R"(","incarnation_id":")"))
      << *got;
  EXPECT_NE(got->find(R"("cursor":0,"next_cursor":null)"), std::string::npos) << *got;
  EXPECT_NE(got->find(R"("transport":"local")"), std::string::npos) << *got;
  EXPECT_NE(got->find(R"("metadata_status":"declared","metadata_error":null)"), std::string::npos) << *got;

  // 2,049 bytes over two writes, the first beside the Init, so the host
  // takes the connection on as a client halfway through the body: the
  // client stays, its record is invalid.
  HostClient other(h.path("dod/" + backing));
  ASSERT_TRUE(other.ok());
  const std::string body = "{\"version\":1,\"app_version\":\"" + std::string(2049 - 30, 'v') + "\"}";
  ASSERT_EQ(body.size(), 2049u);
  const auto size = ipc::encodeResize(ipc::Resize{24, 80, 0, 0});
  std::string first;
  ASSERT_TRUE(ipc::appendMessage(first, ipc::Tag::Init, std::string_view(size.data(), size.size())));
  const auto head = ipc::encodeHeader(static_cast<std::uint8_t>(ipc::Tag::MetadataDeclaration), 2049);
  first += std::string(head.data(), head.size()) + body.substr(0, 1000);
  ASSERT_EQ(::write(other.fd(), first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_TRUE(waitUntil([&] {
    got = page();
    return got && got->find(R"("client_count":2)") != std::string::npos;
  })) << got.value_or("(none)");
  ASSERT_EQ(::write(other.fd(), body.data() + 1000, body.size() - 1000), static_cast<ssize_t>(body.size() - 1000));
  ASSERT_TRUE(waitUntil([&] {
    got = page();
    return got && got->find(R"("metadata_status":"invalid","metadata_error":"invalid_declaration")") != std::string::npos;
  })) << got.value_or("(none)");
  other.send(ipc::Tag::Input, "echo still-here\r");
  EXPECT_TRUE(other.readOutput("still-here"));
  const std::string log = readFile(h.path("dod/logs/" + backing + ".log"));
  std::size_t warnings = 0;
  for (auto at = log.find("client_metadata error=invalid_declaration tag=137"); at != std::string::npos;
       at = log.find("client_metadata error=invalid_declaration tag=137", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << log;
}

}  // namespace
}  // namespace kel::test
