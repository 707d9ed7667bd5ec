// `kel app` through the built kel against a real daemon (`kel daemon
// --ensure` in a temporary KEL_HOME), with the fake desktop app of
// tests/support registered over the daemon's real RPC socket: listing,
// usage refusals, forwarding with its reply checks and exit codes, the
// operation sub-commands, capture downloads, the app channel's life
// (heartbeats, death, the "app channel ended" warning) and minting through
// method 29.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "daemon/rpc_test_client.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/fake_control_app.h"
#include "support/loopback_sshd.h"
#include "support/json.h"
#include "support/regex.h"
#include "support/temp_home.h"

namespace kel::test {
namespace app_verb_test {

using nlohmann::json;
using Answer = FakeControlApp::Answer;

// This id contains hex letters, which the upper-case check in ForwardsRequestsAndChecksEveryReply
// relies on: an id of digits alone, such as kOther, would stay the same under toupper and prove
// nothing.
constexpr const char* kApp = "6f1e2d3c-4b5a-4978-8a9b-0c1d2e3f4a5b";
constexpr const char* kOther = "11111111-2222-4333-8444-555555555555";
constexpr const char* kPane = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kWindow = "12345678-1234-4234-8234-123456789abc";
constexpr const char* kOperation = "99999999-8888-4777-8666-555555555555";

// A home whose daemon `kel daemon --ensure` started and `--stop` ends.
class AppHome {
 public:
  // Failures here use EXPECT, because a fatal gtest assertion cannot be used in a constructor. The
  // resolved path is kept beside the temporary one since replies and refusals name the home by its
  // canonical path, and the two differ wherever the temporary directory is reached through a link.
  AppHome() {
    char real[PATH_MAX];
    EXPECT_NE(::realpath(home.path().c_str(), real), nullptr);
    canonical = real;
    auto r = kel({"daemon", "--ensure"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // The body runs before the members are destroyed, so the daemon is stopped while its home
  // directory still exists. Fake apps are declared after the AppHome in each test and so are gone
  // before this stop.
  ~AppHome() { (void)kel({"daemon", "--stop"}); }
  // KEL_HOME is set on each run, so commands without a --home, such as `daemon --stop`, act on
  // this home and not on the one of the account running the tests.
  RunResult kel(std::vector<std::string> args) const {
    args.insert(args.begin(), KEL_BINARY);
    return run(args, {"KEL_HOME=" + home.path()});
  }
  // `kel app <sub> --home H --app A <rest>`.
  RunResult app(const std::string& sub, std::vector<std::string> rest = {}, const char* id = kApp) const {
    // The extra arguments go last, so a positional one follows the options: app("wait",
    // {kOperation}) runs `kel app wait --home H --app A <operation>`.
    std::vector<std::string> args = {"app", sub, "--home", home.path(), "--app", id};
    args.insert(args.end(), rest.begin(), rest.end());
    return kel(args);
  }
  std::string sock() const { return home.path() + "/kel.sock"; }
  std::string log() const { return readFile(home.path() + "/daemon-stderr.log"); }

  // A fake app registered with `actions` and answering with `handler`.
  std::unique_ptr<FakeControlApp> registered(std::vector<std::string> actions, FakeControlApp::Handler handler,
                                             const char* id = kApp) const {
    // The registration's reply is checked before serving starts. The handler usually captures
    // locals of the test by reference, so whatever it uses must be declared before the returned
    // app and outlive it.
    auto a = std::make_unique<FakeControlApp>(sock());
    std::string reply = a->registerAs(id, canonical, actions);
    EXPECT_NE(reply.find("\"kind\":\"registered\""), std::string::npos) << reply;
    a->serve(std::move(handler));
    return a;
  }

  TempHome home;
  std::string canonical;
};

// Splits at newlines without adding an empty last line: "a\nb\n" gives two entries, since after
// the second newline `at` equals the size and the loop ends. An empty line in the middle is kept
// as an empty entry, and empty text gives no entries, so size() counts printed lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The snapshot a healthy app answers inspect with.
std::string snapshot(const AppHome& h, const char* app = kApp) {
  // The `app` argument lets a test answer in another app's name. Such a snapshot is well formed
  // but carries the wrong id, which the verb must report as StaleAppChannel.
  return json{{"schema", 1}, {"kind", "snapshot"}, {"app", app}, {"home", h.canonical}, {"complete", true},
              {"windows", json::array()}}
      .dump();
}

// Written by hand because many tests compare it byte for byte: nlohmann::json sorts its keys and
// would put `kind` and `reason` before `schema`. The reason is inserted unescaped, so it must hold
// no quote or backslash.
std::string errorDoc(const std::string& reason) {
  return R"({"schema":1,"kind":"error","reason":")" + reason + "\"}";
}

TEST(AppVerb, WithNoAppListsNothingAndAddressesNobody) {
  AppHome h;
  auto list = h.kel({"app", "list", "--home", h.home.path()});
  ASSERT_EQ(list.status, 0) << list.err;
  ASSERT_EQ(lines(list.out).size(), 1u) << list.out;
  // ordered_json keeps the members in the order they were printed. With plain json the keys would
  // come back sorted, and the position checks on the limits below would test the alphabet and not
  // the output.
  auto doc = nlohmann::ordered_json::parse(list.out);
  EXPECT_EQ(doc["schema"], 1);
  EXPECT_EQ(doc["kind"], "apps");
  EXPECT_EQ(doc["home"], h.canonical);
  EXPECT_TRUE(regexMatch(doc["build_hash"].get<std::string>(), kel::test::Regex("[0-9a-f]{64}")));
  EXPECT_EQ(doc["complete"], true);
  EXPECT_EQ(doc["apps"], json::array());
  std::vector<std::string> keys;
  for (auto& [k, v] : doc["limits"].items()) keys.push_back(k);
  // With 28 keys the indices run from 0 to 27, so keys[26] is the one before last. A new limit
  // changes this count and, if added near the end, the positions as well.
  ASSERT_EQ(keys.size(), 28u);
  EXPECT_EQ(keys.front(), "apps");
  EXPECT_EQ(keys[1], "pending_calls_per_app");
  EXPECT_EQ(keys[26], "heartbeat_ms");
  EXPECT_EQ(keys.back(), "channel_dead_ms");
  EXPECT_EQ(doc["limits"]["apps"], 16);
  EXPECT_EQ(doc["limits"]["heartbeat_ms"], 5000);
  EXPECT_EQ(doc["limits"]["channel_dead_ms"], 15000);
  // --json changes nothing.
  auto again = h.kel({"app", "list", "--home", h.home.path(), "--json"});
  EXPECT_EQ(again.out, list.out);

  auto inspect = h.app("inspect");
  // A refusal is told twice: as a JSON document on stdout for programs and as a sentence on stderr
  // for people, with exit code 5.
  EXPECT_EQ(inspect.status, 5);
  EXPECT_EQ(inspect.out, errorDoc("AppUnavailable") + "\n");
  EXPECT_EQ(inspect.err, "kel: kel app failed: AppUnavailable\n");
}

TEST(AppVerb, UsageFaultsExitTwoBeforeAnyRequest) {
  AppHome h;
  // The app declares each action the cases try, so a request that slipped past the argument checks
  // would reach it and be recorded. That is what gives the empty request list at the end its
  // meaning.
  auto app = h.registered({"inspect", "plan", "apply", "operation", "watch", "capture"},
                          [](const json&) { return Answer{}; });
  const std::string H = h.home.path();
  // Some rows hold several faults at once and so fix the order of the checks. `plan split --home
  // rel` has a relative home, no app and no direction, and the direction is what gets reported:
  // the action's own options are judged before the home and the app.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"app", "inspect", "--home", "rel", "--app", kApp}, "kel: --home must be absolute\n"},
      {{"app", "inspect", "--app", kApp}, "kel: missing required --home\n"},
      {{"app", "inspect", "--home", H}, "kel: missing --app UUID\n"},
      {{"app", "inspect", "--home", H, "--app", "00000000-0000-0000-0000-000000000000"}, "kel: invalid app UUID\n"},
      {{"app", "plan", "detach", "--home", H, "--app", kApp, "--pane", kPane, "--direction", "left"},
       "kel: detach does not accept --direction\n"},
      {{"app", "plan", "split", "--home", "rel", "--pane", kPane}, "kel: split requires --direction\n"},
      {{"app", "split", "--home", H, "--app", kApp, "--pane", kPane}, "kel: split requires --direction\n"},
      {{"app", "plan", "merge", "--home", H, "--app", kApp}, "kel: invalid plan action 'merge'\n"},
      {{"app", "plan", "--home", H, "--app", kApp}, "kel: missing plan action; expected split or detach\n"},
      {{"app", "plan", "split", "--home", H, "--app", kApp, "--pane", kPane, "--direction", "sideways"},
       "kel: invalid split direction 'sideways'\n"},
      {{"app", "watch", "--home", H, "--app", kApp}, "kel: missing --since cursor\n"},
      {{"app", "capture", "--home", H, "--app", kApp, "--window", kWindow}, "kel: missing --output path\n"},
      {{"app", "capture", "--home", H, "--app", kApp, "--output", "/tmp/x"}, "kel: missing window UUID\n"},
      {{"app", "accessibility", "--home", H, "--app", kApp, "--window", "w"}, "kel: invalid window UUID\n"},
      {{"app", "apply", "--home", H, "--app", kApp}, "kel: missing operation UUID\n"},
  };
  for (const auto& c : cases) {
    // Runs kel directly and not through h.app(), which would supply the very --home and --app that
    // several rows leave out or get wrong.
    auto r = h.kel(c.args);
    EXPECT_EQ(r.status, 2) << c.args[1] << " " << r.err;
    EXPECT_EQ(r.err, c.message) << c.args[1];
    EXPECT_EQ(r.out, "");
  }
  // Only the exit code is fixed for a timeout of this size; the message is shown on failure but
  // not compared.
  auto bad_timeout = h.kel({"app", "wait", kOperation, "--home", H, "--app", kApp, "--timeout-ms", "300001"});
  EXPECT_EQ(bad_timeout.status, 2) << bad_timeout.err;
  EXPECT_TRUE(app->requests().empty()) << app->requests().size();

  // A home others may enter is refused, however the local machine is named.
  ASSERT_EQ(::chmod(H.c_str(), 0750), 0);
  // No host, `localhost` and `::1` must all give the same refusal, so naming the local machine
  // does not take the route to a remote one and skip the check of the home's mode. The message
  // quotes the canonical path although the argument is the temporary one.
  for (std::vector<std::string> host : {std::vector<std::string>{}, {"--host", "localhost"}, {"--host", "::1"}}) {
    std::vector<std::string> args = {"app", "list", "--home", H};
    args.insert(args.end(), host.begin(), host.end());
    auto r = h.kel(args);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "kel: kel app failed: " + h.canonical +
                         " is open to other accounts (mode 0750, UnsafeAppEndpoint): close it (`chmod go= " +
                         h.canonical + "`), then retry\n");
  }
  // Put back so that the failure expected from the next command cannot come from this home's mode.
  ASSERT_EQ(::chmod(H.c_str(), 0700), 0);

  // Another machine is reached through the orchestrator, whose refusal of a
  // destination ssh would read as an option ends the verb with its error.
  auto remote = h.kel({"app", "list", "--home", "~/kel", "--host", "-oProxyCommand=touch /tmp/x"});
  EXPECT_EQ(remote.status, 5) << remote.err;
  EXPECT_NE(remote.err.find("kel: kel app failed: "), std::string::npos) << remote.err;
}

// What makes an endpoint unsafe is named with what to do, and the command
// the sentence gives, typed, makes the listing work: a home made by mkdir
// under the usual umask, a home others may enter, a link or another thing
// at the daemon's socket, a socket others may use.
TEST(AppVerb, AnUnsafeEndpointIsNamedWithARemedyThatWorks) {
  AppHome h;
  // The messages quote the canonical path, so the expected texts and the remedy command are built
  // from it, while the verb itself is given the path of the temporary home.
  const std::string home = h.canonical;
  const std::string sock = home + "/kel.sock";
  const std::string restart =
      "KEL_HOME=" + home + " kel daemon --stop && KEL_HOME=" + home + " kel daemon --ensure";
  struct Case {
    std::string name;
    // An ASSERT inside one of these lambdas returns from the lambda alone: the failure is
    // recorded, but the loop goes on and runs the verb anyway.
    std::function<void()> make;
    std::string told;  // after "kel: kel app failed: "
  };
  // The cases share one home and one daemon. Each leaves the home broken and is mended by running
  // the command from its own refusal, so the next case starts from a working home only if that
  // remedy worked.
  const Case cases[] = {
      {"a home of the usual umask", [&] { ASSERT_EQ(::chmod(home.c_str(), 0755), 0); },
       home + " is open to other accounts (mode 0755, UnsafeAppEndpoint): close it (`chmod go= " + home +
           "`), then retry"},
      {"a socket others may use", [&] { ASSERT_EQ(::chmod(sock.c_str(), 0660), 0); },
       sock + " is a socket open to other accounts (mode 0660, UnsafeAppEndpoint): close it (`chmod 600 " + sock +
           "`), then retry"},
      {"a link at the socket",
       [&] {
         // Renaming a bound socket leaves its listener in place, so the link leads to a daemon
         // that can still be reached. The refusal therefore comes from the link itself and not
         // from a failed connection.
         ASSERT_EQ(::rename(sock.c_str(), (home + "/real.sock").c_str()), 0);
         ASSERT_EQ(::symlink((home + "/real.sock").c_str(), sock.c_str()), 0);
       },
       sock + " is a symbolic link, not the daemon's socket (UnsafeAppEndpoint): restart the home's daemon, "
              "which makes its socket anew (`" + restart + "`), then retry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto r = h.kel({"app", "list", "--home", h.home.path()});
    EXPECT_EQ(r.status, 5);
    // "<ms>" stands for the milliseconds of an aside name kel chose.
    const std::string expected = "kel: kel app failed: " + c.told + "\n";
    const auto ms = expected.find("<ms>");
    if (ms == std::string::npos) {
      EXPECT_EQ(r.err, expected);
    } else {
      const std::string tail = expected.substr(ms + 4);
      ASSERT_GT(r.err.size(), ms + tail.size()) << r.err;
      EXPECT_EQ(r.err.substr(0, ms), expected.substr(0, ms));
      EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
      const std::string digits = r.err.substr(ms, r.err.size() - tail.size() - ms);
      EXPECT_FALSE(digits.empty());
      EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out, "");
    // The command between the backquotes, typed with this build's kel.
    const auto from = r.err.find('`'), to = r.err.rfind('`');
    // find and rfind give the same position when the message has one backquote, and both give npos
    // when it has none, so unequal positions prove there is a pair. The text strictly between them
    // is then run: for "(`chmod go= /h`)" that is `chmod go= /h`.
    ASSERT_NE(from, to) << r.err;
    auto typed = test::run({"/bin/sh", "-c", r.err.substr(from + 1, to - from - 1)},
                           {"PATH=" + std::filesystem::path(KEL_BINARY).parent_path().string() + ":/usr/bin:/bin"});
    ASSERT_EQ(typed.status, 0) << typed.err;
    auto listed = h.kel({"app", "list", "--home", h.home.path()});
    EXPECT_EQ(listed.status, 0) << listed.err;
  }
}

TEST(AppVerb, ForwardsRequestsAndChecksEveryReply) {
  AppHome h;
  // In "busy" mode the handler refuses twice and then gives the snapshot: the tests `2 > 0` and `1
  // > 0` hold, `0 > 0` does not. The expected exit code 0 thus shows that the verb asks again
  // after AppBusy. The && keeps other modes from using up the count.
  std::atomic<int> busy_left{2};
  std::string mode = "ok";
  std::mutex mode_mu;
  auto setMode = [&](std::string m) {
    std::lock_guard lock(mode_mu);
    mode = std::move(m);
  };
  auto app = h.registered({"inspect", "capture"}, [&](const json& body) -> Answer {
    std::string m;
    {
      // The mode is copied under the lock and the lock released before the answer is built,
      // because the test thread changes the mode between runs while the handler is called from the
      // fake app's side.
      std::lock_guard lock(mode_mu);
      m = mode;
    }
    if (body["op"] != "inspect") return Answer{errorDoc("unexpected")};
    if (m == "stale") return Answer{snapshot(h, kOther)};
    if (m == "late") return Answer{snapshot(h), std::chrono::milliseconds(2500)};
    if (m == "busy" && busy_left-- > 0) return Answer{errorDoc("AppBusy")};
    if (m == "too_late") return Answer{errorDoc("too_late")};
    if (m == "odd") return Answer{errorDoc("went_fishing")};
    return Answer{snapshot(h)};
  });

  auto ok = h.app("inspect", {"--contents"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(json::parse(ok.out), json::parse(snapshot(h)));
  // Compared as parsed JSON, so the order of members does not matter, but an extra or missing
  // member fails.
  EXPECT_EQ(app->requests().back(), json::parse(R"({"op":"inspect","contents":true})"));
  // The id is sent and compared in lower case.
  std::string upper = kApp;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // The handler's snapshot still carries the lower-case kApp, so exit code 0 shows that the id
  // typed in upper case was brought to lower case before the reply was compared with it.
  EXPECT_EQ(h.app("inspect", {}, upper.c_str()).status, 0);

  // A reply for the wrong app is withheld from stdout, while an app's own refusal is printed even
  // though the verb fails. A reason the verb knows has its own code and name (`too_late` gives 10
  // and AppControlTooLate); an unknown one falls back to 5 and AppResponseError.
  struct Case {
    std::string mode;
    int status;
    std::string out;  // a printed refusal, or nothing
    std::string err;
  } cases[] = {
      {"stale", 5, "", "kel: kel app failed: StaleAppChannel\n"},
      // The daemon's 2000 ms or the verb's own: a timeout either way.
      {"late", 3, "", ""},
      {"busy", 0, snapshot(h) + "\n", ""},
      {"too_late", 10, errorDoc("too_late") + "\n", "kel: kel app failed: AppControlTooLate\n"},
      {"odd", 5, errorDoc("went_fishing") + "\n", "kel: kel app failed: AppResponseError\n"},
  };
  for (const auto& c : cases) {
    setMode(c.mode);
    auto r = h.app("inspect");
    EXPECT_EQ(r.status, c.status) << c.mode << " " << r.err;
    // The daemon writes the app's reply anew: the same JSON, not the same
    // bytes.
    if (c.mode == "late") {
      // Printed when the daemon's refusal came first.
    } else if (c.out.empty()) {
      EXPECT_EQ(r.out, "") << c.mode;
    } else {
      EXPECT_EQ(json::parse(r.out), json::parse(c.out)) << c.mode;
    }
    if (c.mode != "late") {
      EXPECT_EQ(r.err, c.err) << c.mode;
    }
  }

  // The app declared `inspect` and `capture` alone, so the daemon itself must refuse
  // `accessibility`. An unchanged request count proves that the refusal was not the app's.
  const std::size_t asked = app->requests().size();
  auto ax = h.app("accessibility", {"--window", kWindow});
  EXPECT_EQ(ax.status, 5);
  EXPECT_EQ(ax.out, errorDoc("UnsupportedAppAction") + "\n");
  // The broker's reason is no reason of the verb's table.
  EXPECT_EQ(ax.err, "kel: kel app failed: AppResponseError\n");
  EXPECT_EQ(app->requests().size(), asked) << "the app sees no request it did not declare";

  auto listed = h.kel({"app", "list", "--home", h.home.path()});
  ASSERT_EQ(listed.status, 0);
  auto apps = json::parse(listed.out)["apps"];
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["app"], kApp);
  // The fake app lives inside this test process, so the peer of its connection has the test's own
  // pid.
  EXPECT_EQ(apps[0]["pid"], ::getpid()) << "the listed pid is the one the kernel proved";
}

// An app that plans, applies and reports operations as the test's script
// says.
struct OperationScript {
  // Guards the fields the test changes while the app is registered, since answer() is called from
  // the fake app's side. Code that changes final_state, reason or polls between runs must hold it.
  std::mutex mu;
  std::string final_state = "succeeded";
  std::optional<std::string> reason;
  int polls_before_terminal = 1;
  int polls = 0;
  std::vector<std::string> ops;
  std::string home;

  json operation(const std::string& state) {
    json op = {{"id", kOperation}, {"state", state}};
    // A reason is attached to a failed operation alone, so the "cancelled" state reaches the verb
    // without one and must be recognised by the state.
    if (state == "failed" && reason) op["reason"] = *reason;
    return op;
  }
  Answer answer(const json& body) {
    std::lock_guard lock(mu);
    const std::string op = body["op"];
    ops.push_back(op);
    // The request is already recorded at this point, so the cursor counts from one: the first
    // reply carries "c1", the second "c2".
    json reply = {{"schema", 1}, {"app", kApp}, {"home", home}, {"cursor", "c" + std::to_string(ops.size())}};
    if (op == "watch") {
      reply["kind"] = "events";
      reply["events"] = json::array();
      return Answer{reply.dump()};
    }
    reply["kind"] = "operation";
    // This is the answer to `plan`, and to any operation not named below.
    std::string state = "prepared";
    if (op == "apply") state = "running";
    // With polls_before_terminal at 1, the first poll makes polls 1 and answers "running" (1 > 1
    // is false), and the second makes it 2 and answers final_state. The count is not reset per
    // operation, so a test that wants the running step again must set polls to 0.
    if (op == "operation") state = ++polls > polls_before_terminal ? final_state : "running";
    reply["operation"] = operation(state);
    return Answer{reply.dump()};
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return ops;
  }
};

TEST(AppVerb, SplitPrintsItsReceiptThenTheResultAndExitsByOutcome) {
  AppHome h;
  OperationScript script;
  script.home = h.canonical;
  auto app = h.registered({"inspect", "plan", "apply", "operation", "cancel", "watch", "split", "detach"},
                          [&](const json& body) { return script.answer(body); });

  auto split = h.app("split", {"--pane", kPane, "--direction", "right"});
  ASSERT_EQ(split.status, 0) << split.err;
  auto out = lines(split.out);
  ASSERT_EQ(out.size(), 2u) << split.out;
  // The expected line is written out as text, so the order of the members is part of the check,
  // not just their values.
  EXPECT_EQ(out[0], R"({"schema":1,"kind":"receipt","app":")" + std::string(kApp) + R"(","home":")" + h.canonical +
                        R"(","operation":")" + kOperation + R"("})");
  EXPECT_EQ(out[1], R"({"schema":1,"kind":"result","app":")" + std::string(kApp) + R"(","home":")" + h.canonical +
                        R"(","completed":true,"operation":{"id":")" + kOperation + R"(","state":"succeeded"}})");
  // The `split` verb does not send an op called "split": it sends a plan whose action is split,
  // then applies the operation the app gave back.
  EXPECT_EQ(app->requests().front(),
            json::parse(R"({"op":"plan","action":"split","pane":")" + std::string(kPane) + R"(","direction":"right"})"));

  // Without waiting there are still two lines and exit code 0, but the result says completed is
  // false, which is how a script tells an operation that was started from one that has ended.
  auto no_wait = h.app("detach", {"--pane", kPane, "--no-wait"});
  ASSERT_EQ(no_wait.status, 0) << no_wait.err;
  out = lines(no_wait.out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(json::parse(out[1])["completed"], false);
  EXPECT_FALSE(json::parse(out[1]).contains("direction"));

  const std::size_t before = script.seen().size();
  auto zero = h.app("split", {"--pane", kPane, "--direction", "up", "--timeout-ms", "0"});
  EXPECT_EQ(zero.status, 3);
  // The receipt is printed once the plan has given the operation its id, before anything is
  // applied. Even a run that times out therefore leaves the caller an id to pass to `kel app
  // wait`.
  EXPECT_EQ(lines(zero.out).size(), 1u) << "the receipt only";
  auto seen = script.seen();
  ASSERT_EQ(seen.size(), before + 1);
  EXPECT_EQ(seen.back(), "plan") << "no apply within a zero budget";

  // The exit code comes from the state and reason together: a stale plan is 4; a cancellation is
  // 7, whether told by the state or as the reason of a failure; any other failure, with an
  // unfamiliar reason or none, is 6.
  struct Outcome {
    std::string state;
    std::optional<std::string> reason;
    int status;
  } outcomes[] = {{"failed", "stale_plan", 4}, {"failed", "cancelled", 7}, {"cancelled", std::nullopt, 7},
                  {"failed", "disk_full", 6},  {"failed", std::nullopt, 6}};
  for (const auto& o : outcomes) {
    {
      // The inner block drops the lock before the verb runs. Held any longer, it would block
      // answer(), and the verb would wait for a reply that could not come. Clearing polls makes
      // each wait pass through "running" before its outcome.
      std::lock_guard lock(script.mu);
      script.final_state = o.state;
      script.reason = o.reason;
      script.polls = 0;
    }
    auto r = h.app("wait", {kOperation});
    EXPECT_EQ(r.status, o.status) << o.state << " " << o.reason.value_or("-") << " " << r.err;
    // `wait` starts nothing and prints no receipt, so its first line is already the result. at(0)
    // throws on empty output, which fails the test instead of reading past the end.
    EXPECT_EQ(json::parse(lines(r.out).at(0))["kind"], "result");
  }

  // A watch answered with no events is not printed: the budget runs out.
  auto watch = h.app("watch", {"--since", "c0", "--timeout-ms", "700"});
  EXPECT_EQ(watch.status, 3);
  EXPECT_EQ(watch.out, "");
}

// An app serving one capture of `size` bytes as the test's fault says.
struct CaptureScript {
  std::string bytes;
  std::string fault;
  std::string home;
  std::string capture_id = "abcdefab-cdef-4abc-8def-abcdefabcdef";

  // Three bytes become four characters of six bits each, with `=` filling up the last group. One
  // byte 'A' (0x41) is shifted to 0x410000, whose top two six-bit groups are both 16, giving
  // "QQ==". The casts to uint8_t matter: a negative char would be sign-extended and spoil the
  // neighbouring bits.
  static std::string base64(std::string_view in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size, not i < size - 2, because size() is unsigned and the subtraction
    // would wrap for inputs shorter than two bytes.
    for (; i + 2 < in.size(); i += 3) {
      unsigned v = (unsigned(std::uint8_t(in[i])) << 16) | (unsigned(std::uint8_t(in[i + 1])) << 8) |
                   std::uint8_t(in[i + 2]);
      for (int s = 18; s >= 0; s -= 6) out += t[(v >> s) & 63];
    }
    if (i < in.size()) {
      unsigned v = unsigned(std::uint8_t(in[i])) << 16;
      if (i + 1 < in.size()) v |= unsigned(std::uint8_t(in[i + 1])) << 8;
      out += t[(v >> 18) & 63];
      out += t[(v >> 12) & 63];
      out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
      out += '=';
    }
    return out;
  }

  Answer answer(const json& body) {
    json reply = {{"schema", 1}, {"app", kApp}, {"home", home}};
    if (body["op"] == "capture") {
      auto d = sha256::hex(sha256::digest(bytes));
      std::string digest(d.data(), d.size());
      // Swapping the first digit between '0' and '1' is sure to change the digest while keeping it
      // 64 valid hex digits, so it must be rejected by comparison with the data, not for its form.
      if (fault == "digest") digest[0] = digest[0] == '0' ? '1' : '0';
      reply.update({{"kind", "capture"}, {"window", body["window"]}, {"capture", capture_id},
                    {"total_bytes", bytes.size()}, {"chunk_bytes", fault == "chunk_bytes" ? 131072 : 196608},
                    {"sha256", digest}, {"metadata", json::object()}});
      return Answer{reply.dump()};
    }
    std::size_t index = body["index"];
    // Answers the request for chunk 1 with chunk 0 in full, index included. The generated bytes
    // repeat every 2048, and 196608 is 96 times that, so both chunks hold the same data and the
    // final digest would still match: the returned index alone gives the fault away.
    if (fault == "repeat" && index == 1) index = 0;
    // The min keeps the start within the data, since substr throws for a position past the end.
    // For 400000 bytes the chunks start at 0, 196608 and 393216; the last holds 6784 bytes and is
    // marked final because 393216 + 6784 reaches the size.
    const std::size_t at = std::min(index * 196608, bytes.size());
    std::string piece = bytes.substr(at, 196608);
    bool final = at + piece.size() >= bytes.size();
    // An empty chunk that is not final makes no progress, so a downloader that accepted it could
    // go on asking forever.
    if (fault == "empty" && index == 1) {
      piece.clear();
      final = false;
    }
    reply.update({{"kind", "capture_chunk"}, {"capture", capture_id}, {"index", index}, {"final", final},
                  {"data", base64(piece)}});
    return Answer{reply.dump()};
  }
};

TEST(AppVerb, CaptureDownloadsVerifiesAndInstallsTheFileWhole) {
  AppHome h;
  CaptureScript script;
  script.home = h.canonical;
  // 400000 bytes need three chunks, so the faults at index 1 fall in the middle of the transfer.
  // The product grows to 3,167,592,081, which fits in an unsigned 32-bit value but would overflow
  // a signed one.
  for (int i = 0; i < 400000; ++i) script.bytes += static_cast<char>((static_cast<unsigned>(i) * 7919u) >> 3);
  auto app = h.registered({"capture"}, [&](const json& body) { return script.answer(body); });
  TempDir out;
  const std::string target = out.file("c.bin");

  auto r = h.app("capture", {"--window", kWindow, "--output", target});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readFile(target), script.bytes);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::size_t> indices;
  for (const auto& q : app->requests()) {
    if (q["op"] == "capture_chunk") indices.push_back(q["index"]);
  }
  // Each chunk is asked for once and in order, and nothing is requested after the final one.
  EXPECT_EQ(indices, (std::vector<std::size_t>{0, 1, 2}));

  // An existing file is put at the target so that each failed download can be shown to leave it
  // untouched: the new content may replace it only once it is complete and verified.
  writeFile(target, "kept");
  for (std::string fault : {"chunk_bytes", "digest", "repeat", "empty"}) {
    script.fault = fault;
    auto bad = h.app("capture", {"--window", kWindow, "--output", target});
    EXPECT_EQ(bad.status, 5) << fault << " " << bad.err;
    EXPECT_EQ(readFile(target), "kept") << fault;
    auto left = run({"/bin/sh", "-c", "ls " + out.path()});
    EXPECT_EQ(left.out, "c.bin\n") << fault << ": no temporary sibling is left";
  }
}

TEST(AppVerb, TheAppsChannelLivesByHeartbeatsAndEndsOnABadReply) {
  AppHome h;
  const std::string before = h.log();
  auto silent = h.registered({"inspect"}, [](const json&) { return Answer{}; });
  // The second beat is due about ten seconds after registration at one each 5000 ms, so twelve
  // seconds leave some room.
  ASSERT_TRUE(waitUntil([&] { return silent->heartbeats().size() >= 2; }, std::chrono::seconds(12)));
  auto beats = silent->heartbeats();
  // The lower bound allows the 5000 ms interval 500 ms of scheduling delay on the first beat,
  // which would shorten the gap measured here.
  EXPECT_GE(beats[1] - beats[0], std::chrono::milliseconds(4500));
  EXPECT_EQ(silent->heartbeatPayloads()[0], R"({"schema":1,"generation":1,"request_id":0,"app":")" +
                                                std::string(kApp) + R"(","kind":"heartbeat","body":null})");
  // Silent for 15 s: its channel is closed, and the one list read then has
  // it gone, without a warning.
  ASSERT_TRUE(waitUntil([&] { return silent->closed(); }, std::chrono::seconds(20)));
  auto listed = h.kel({"app", "list", "--home", h.home.path()});
  EXPECT_TRUE(json::parse(listed.out)["apps"].empty()) << listed.out << listed.err;
  EXPECT_EQ(h.log().find("app channel ended"), std::string::npos) << h.log();

  // A reply to a request never issued ends the channel with the warning.
  auto rude = h.registered({"inspect"}, [](const json&) { return Answer{}; }, kOther);
  // The app was never asked anything, so no request has id 7. Registering it as kOther keeps its
  // log line distinct from that of the first app, and the generation is read from the app since
  // this is the daemon's second registration.
  ASSERT_TRUE(rude->sendEnvelope(7, "reply", "{}"));
  const std::string line = std::string("app channel ended app=") + kOther + " generation=" +
                           std::to_string(rude->generation()) + " cause=InvalidAppReply";
  EXPECT_TRUE(waitUntil([&] { return h.log().find(line) != std::string::npos; })) << h.log();
  EXPECT_NE(h.log().find("(app_control)"), std::string::npos);
}

TEST(AppVerb, RegistrationIsRefusedBeforeTheHandshakeAndByTheProvenPid) {
  AppHome h;
  {
    FakeControlApp early(h.sock());
    // Method 24 is sent as the very first frame, with no version exchange before it. The refusal
    // names the handshake and not the made-up hash, so the handshake is checked first.
    ASSERT_TRUE(early.send(24, FakeControlApp::registration(kApp, std::string(64, 'a'), h.canonical, {"inspect"})));
    auto f = early.read(std::chrono::seconds(5));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->method, 24);
    EXPECT_EQ(f->payload, errorDoc("AppControlHandshakeRequired"));
    EXPECT_FALSE(early.read(std::chrono::seconds(5))) << "and the connection is closed";
  }
  FakeControlApp impostor(h.sock());
  // The version exchange completes the handshake and yields the daemon's true build hash, so the
  // pid, one more than this process's own, is the one thing wrong in the registration.
  const std::string hash = impostor.version();
  EXPECT_EQ(impostor.registerWith(FakeControlApp::registration(kApp, hash, h.canonical, {"mint"}, ::getpid() + 1)),
            errorDoc("InvalidAppRegistration"));
}

// One app_mint request on its own connection, after version.
std::string mint(const AppHome& h, const std::string& payload) {
  RpcClient c(h.sock());
  (void)c.call(7, "{}");
  return c.call(29, payload).payload;
}

json spawnRequest(const std::string& backing, std::int64_t not_after_ms) {
  // The backing id appears twice, as backing_id and as the last of the words, and the two must
  // agree: a caller that changes one without the other gets MintOtherBacking. The deadline is a
  // reading of the monotonic clock, made with monotonicMs().
  return json{{"schema", 1},
              {"op", "spawn"},
              {"spawn",
               {{"op", "mint"}, {"backing_id", backing}, {"words", {"attach", "--detached", backing}},
                {"env", json::array()}, {"cwd", "/tmp"}, {"nonce", "0123456789abcdef"},
                {"spawn_not_after_ms", not_after_ms}}}};
}

std::string spawn(const std::string& backing, std::int64_t not_after_ms) {
  return spawnRequest(backing, not_after_ms).dump();
}

// The two names serve different callers: a mint request addresses the slot by its backing id,
// while `kel attach` and `kel kill` take the handle.
struct Slot {
  std::string handle;
  std::string backing;
};
// A fresh reserved slot (shell_create, no host yet).
Slot reserveSlot(const AppHome& h, const std::string& request_id) {
  RpcClient c(h.sock());
  auto reply = json::parse(c.call(15, json{{"create_request_id", request_id}, {"cmd", {"/bin/sh"}}}.dump()).payload);
  // Not fatal, as the function returns a value: on failure both names are empty, so callers check
  // for that before they build requests from them.
  EXPECT_TRUE(reply.contains("backing_id")) << reply.dump();
  return {reply.value("handle", ""), reply.value("backing_id", "")};
}
std::string reserve(const AppHome& h, const std::string& request_id) { return reserveSlot(h, request_id).backing; }

std::int64_t monotonicMs() {
  // The monotonic clock is shared by the processes of one machine, so a deadline computed here can
  // be compared by the daemon, and setting the wall clock does not move it. A reading of 12 s and
  // 345,678,901 ns gives 12345.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

TEST(AppVerb, MintsGoToTheOneMintApp) {
  AppHome h;
  const std::string slot = reserve(h, std::string(32, 'a'));
  ASSERT_FALSE(slot.empty());
  const std::string status = R"({"schema":1,"op":"status"})";
  // A fresh daemon has noted no refusal, so the notes' members are left out.
  EXPECT_EQ(mint(h, status), R"({"schema":1,"kind":"mint_status","apps":0,"other_apps":0})");
  // Requests the daemon refuses before any app is asked.
  {
    RpcClient c(h.sock());
    EXPECT_EQ(c.call(29, status).payload, errorDoc("AppControlHandshakeRequired")) << "without a version frame";
    EXPECT_TRUE(c.atEof());
  }
  EXPECT_EQ(mint(h, R"({"schema":2,"op":"status"})"), errorDoc("AppControlVersionMismatch"));
  EXPECT_EQ(mint(h, R"({"schema":1,"op":"spawn"})"), errorDoc("InvalidAppRequest"));
  auto none = json::parse(mint(h, spawn(slot, monotonicMs() + 1500)));
  EXPECT_EQ(none, json::parse(errorDoc("MintNoApp")));
  auto noted = json::parse(mint(h, status));
  EXPECT_EQ(noted["last_mint_refusal"], "MintNoApp");
  // The bound is a count of milliseconds since the epoch. A monotonic reading would be far
  // smaller, so this also proves that the refusal is stamped with wall-clock time, unlike the
  // spawn's deadline.
  EXPECT_GT(noted["last_mint_refusal_at_ms"].get<std::int64_t>(), 1700000000000);
  // There is still no app, yet the answer is MintExpired and not MintNoApp: a deadline too far
  // ahead is refused before an app is looked for.
  EXPECT_EQ(json::parse(mint(h, spawn(slot, monotonicMs() + 2600))), json::parse(errorDoc("MintExpired")));

  std::atomic<int> spawned{0};
  auto one = h.registered({"mint"}, [&](const json&) {
    ++spawned;
    return Answer{R"({"schema":1,"kind":"spawned","pid":4242})"};
  });
  EXPECT_EQ(json::parse(mint(h, spawn(slot, monotonicMs() + 1500)))["pid"], 4242);
  EXPECT_EQ(spawned.load(), 1);
  ASSERT_EQ(one->rawRequests().size(), 1u);
  // Compared as raw text to fix the order of members the app receives. The test's request was
  // dumped with sorted keys, so the daemon writes the body anew in its own order. The expected
  // text stops before the deadline's value, which differs on each run.
  EXPECT_NE(one->rawRequests()[0].find(R"("body":{"op":"mint","backing_id":")" + slot +
                                       R"(","words":["attach","--detached",")" + slot +
                                       R"("],"env":[],"cwd":"/tmp","nonce":"0123456789abcdef",)"
                                       R"("spawn_not_after_ms":)"),
            std::string::npos)
      << one->rawRequests()[0];
  auto words = spawnRequest(slot, monotonicMs() + 1500);
  // The backing id is still the last word, so the added option with a path is what causes the
  // refusal.
  words["spawn"]["words"] = {"attach", "--detached", "--fallback-cwd", "/tmp", slot};
  EXPECT_EQ(json::parse(mint(h, words.dump())), json::parse(errorDoc("MintPathOption")));

  auto two = h.registered({"mint", "inspect"}, [&](const json&) { return Answer{}; }, kOther);
  EXPECT_EQ(json::parse(mint(h, status))["apps"], 2);
  // With two apps able to mint, the daemon picks neither. The unchanged count on the next line
  // shows that the first app was not asked again, for this spawn or for the refused path option.
  EXPECT_EQ(json::parse(mint(h, spawn(slot, monotonicMs() + 1500))), json::parse(errorDoc("MintAmbiguous")));
  EXPECT_EQ(spawned.load(), 1);
}

// The spawn's own checks, each on an otherwise valid spawn for a reserved
// slot, come before the slot and the app are looked at; a live shell is not
// a slot a mint may create, and a reserved one goes on to (here: no) app.
TEST(AppVerb, SpawnsAreCheckedBeforeTheSlotAndTheSlotBeforeTheApp) {
  AppHome h;
  const std::string slot = reserve(h, std::string(32, 'b'));
  ASSERT_FALSE(slot.empty());
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    const char* reason;
  };
  // The first row changes nothing and ends at MintNoApp, so in other rows that reason means the
  // value was accepted and only an app was lacking: "KEL_HOMEX=1" passes because names are matched
  // whole, not by prefix. Strings with a NUL are built with an explicit length, as a plain literal
  // would end at it.
  const std::vector<Case> cases = {
      {"a valid spawn", [](json&) {}, "MintNoApp"},
      {"op other than mint", [](json& s) { s["op"] = "spawn"; }, "MintNotAttach"},
      {"words not an attach", [](json& s) { s["words"] = {"kill", "s0"}; }, "MintNotAttach"},
      {"backing starting with -", [](json& s) { s["backing_id"] = "-s0"; }, "MintInvalidBacking"},
      {"backing of 65 bytes", [](json& s) { s["backing_id"] = std::string(65, 'a'); }, "MintInvalidBacking"},
      {"backing with a slash", [](json& s) { s["backing_id"] = "s0/g1"; }, "MintInvalidBacking"},
      {"deadline 1 ms past", [](json& s) { s["spawn_not_after_ms"] = monotonicMs() - 1; }, "MintExpired"},
      {"deadline 2,600 ms ahead", [](json& s) { s["spawn_not_after_ms"] = monotonicMs() + 2600; }, "MintExpired"},
      // The daemon reads its clock after this one, so 2,500 ms here is at
      // most 2,500 there: it passes on to the app.
      {"deadline 2,500 ms ahead", [](json& s) { s["spawn_not_after_ms"] = monotonicMs() + 2500; }, "MintNoApp"},
      {"no words", [](json& s) { s["words"] = json::array(); }, "MintSizeLimit"},
      {"513 words", [](json& s) { s["words"] = std::vector<std::string>(513, "attach"); }, "MintSizeLimit"},
      {"1,025 entries", [](json& s) { s["env"] = std::vector<std::string>(1025, "A=b"); }, "MintSizeLimit"},
      {"upper-case nonce", [](json& s) { s["nonce"] = "0123456789ABCDEF"; }, "MintInvalidNonce"},
      {"15-digit nonce", [](json& s) { s["nonce"] = "012345678901234"; }, "MintInvalidNonce"},
      {"17-digit nonce", [](json& s) { s["nonce"] = "01234567890123456"; }, "MintInvalidNonce"},
      {"relative cwd", [](json& s) { s["cwd"] = "relative/dir"; }, "MintInvalidCwd"},
      {"empty cwd", [](json& s) { s["cwd"] = ""; }, "MintInvalidCwd"},
      {"cwd with NUL", [](json& s) { s["cwd"] = std::string("/tmp\0x", 6); }, "MintInvalidCwd"},
      {"word with NUL", [&](json& s) { s["words"] = {"attach", "--detached", slot + std::string("\0", 1)}; },
       "MintInvalidWords"},
      {"entry =x", [](json& s) { s["env"] = {"=x"}; }, "MintInvalidEnv"},
      {"entry without =", [](json& s) { s["env"] = {"A"}; }, "MintInvalidEnv"},
      {"entry KEL_HOME", [](json& s) { s["env"] = {"KEL_HOME=/x"}; }, "MintInvalidEnv"},
      {"entry KEL_MINT_JOB", [](json& s) { s["env"] = {"KEL_MINT_JOB=1"}; }, "MintInvalidEnv"},
      {"entry with an empty value", [](json& s) { s["env"] = {"A=", "KEL_HOMEX=1"}; }, "MintNoApp"},
      {"words of another shell", [](json& s) { s["words"] = {"attach", "--detached", "s9.g9"}; },
       "MintOtherBacking"},
      // The attach grammar refuses a dotted name that is no backing id
      // before the slot would be looked up.
      {"a dotted name that is no backing id",
       [](json& s) {
         // Both the backing id and the last word are changed, so the two agree and the refusal
         // cannot be MintOtherBacking. The same holds for the next row.
         s["backing_id"] = "a.b";
         s["words"] = {"attach", "--detached", "a.b"};
       },
       "MintInvalidWords"},
      {"a backing id with no slot",
       [](json& s) {
         s["backing_id"] = "s9.g9";
         s["words"] = {"attach", "--detached", "s9.g9"};
       },
       "MintNotCreatable"},
  };
  for (const auto& c : cases) {
    // Built afresh for each case, so one row's change does not carry into the next, and the
    // deadline starts again at 1500 ms. A deadline computed once could run out during the loop and
    // turn later reasons into MintExpired.
    auto request = spawnRequest(slot, monotonicMs() + 1500);
    c.change(request["spawn"]);
    EXPECT_EQ(json::parse(mint(h, request.dump())), json::parse(errorDoc(c.reason))) << c.what;
  }

  // A live shell: its slot is materialized, so a mint may not create it.
  const Slot live = reserveSlot(h, std::string(32, 'c'));
  // Attaching gives the slot a running host, which is the one difference between it and the slot
  // reserved above.
  auto attach = h.kel({"attach", "--local-only", "--detached", "--expect-backing", live.backing, live.handle, "--",
                       "/bin/sh"});
  ASSERT_EQ(attach.status, 0) << attach.out << attach.err;
  EXPECT_EQ(json::parse(mint(h, spawn(live.backing, monotonicMs() + 1500))), json::parse(errorDoc("MintNotCreatable")));
  // The slot that was only reserved still gets as far as the missing app, so the refusal before it
  // came from the live shell and not from some change in the daemon.
  EXPECT_EQ(json::parse(mint(h, spawn(slot, monotonicMs() + 1500))), json::parse(errorDoc("MintNoApp")));
  (void)h.kel({"kill", live.handle});
}

TEST(AppVerb, TwoMintAppsOnAFreshDaemonShowInTheStatus) {
  AppHome h;
  auto a = h.registered({"mint"}, [](const json&) { return Answer{}; });
  auto b = h.registered({"mint"}, [](const json&) { return Answer{}; }, kOther);
  // registered() returns after the daemon's reply, so both apps are counted by now. The exact text
  // also shows that a status request is not itself noted as a refusal.
  EXPECT_EQ(mint(h, R"({"schema":1,"op":"status"})"), R"({"schema":1,"kind":"mint_status","apps":2,"other_apps":0})");
}

// With --host the home is the endpoint's home on that host in the remote
// form, as every remote home is selected: an app registered with the
// daemon of ~/<home> on the loopback sshd's account is listed through it,
// and an absolute home is refused there before anything is dialed.
TEST(AppVerb, AnotherHostsAppIsAddressedByItsRemoteHome) {
  LoopbackSshd sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  // The remote account is this one, whose home ssh takes from its entry.
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  const char* account = pw->pw_dir;
  // The directory is made in the account's real home, since `~` must lead to it over ssh. The pid
  // in the name keeps test runs at the same time apart.
  const std::string name = ".kel-app-host-" + std::to_string(::getpid());
  const std::string remote = std::string(account) + "/" + name;
  ASSERT_EQ(::mkdir(remote.c_str(), 0700), 0) << remote;
  // Constructed after mkdir has succeeded: had the directory already existed, the assertion would
  // have returned first, and nothing this test did not create would be removed. The daemon is
  // stopped before its home is deleted.
  struct Cleanup {
    std::string home;
    ~Cleanup() {
      (void)run({KEL_BINARY, "daemon", "--stop"}, {"KEL_HOME=" + home});
      // The overload that takes an error_code does not throw on a file system error, and an
      // exception leaving a destructor would end the whole test program.
      std::error_code ec;
      std::filesystem::remove_all(home, ec);
    }
  } cleanup{remote};
  ASSERT_EQ(run({KEL_BINARY, "daemon", "--ensure"}, {"KEL_HOME=" + remote}).status, 0);
  char real[PATH_MAX];
  ASSERT_NE(::realpath(remote.c_str(), real), nullptr);
  FakeControlApp app(remote + "/kel.sock");
  const std::string reply = app.registerAs(kApp, real, {"inspect"});
  ASSERT_NE(reply.find("\"kind\":\"registered\""), std::string::npos) << reply;
  app.serve([](const json&) { return Answer(); });

  // The client gets a home of its own, so the app can be found only through the remote home; this
  // one has no app registered.
  TempHome local;
  const std::vector<std::string> env = {"KEL_HOME=" + local.path(), "KEL_SSH_CONFIG=" + sshd.config(),
                                        "SSH_AUTH_SOCK=" + sshd.agentSocket(), "KEL_BINARY_PATH=" + std::string(KEL_BINARY)};
  auto listed = run({KEL_BINARY, "app", "list", "--home", "~/" + name, "--host", "loop"}, env);
  // The log is read and the local daemon stopped before the result is asserted, so a failed
  // listing neither loses its log nor leaves a daemon running.
  const std::string dlog = readFile(local.path() + "/daemon-stderr.log");
  (void)run({KEL_BINARY, "daemon", "--stop"}, env);
  ASSERT_EQ(listed.status, 0) << listed.err << dlog;
  auto doc = nlohmann::json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << listed.out;
  // The home was given as `~/<name>` but comes back as the resolved absolute path, the same one
  // the app registered with.
  EXPECT_EQ(doc["home"], real);
  ASSERT_EQ(doc["apps"].size(), 1u) << listed.out;
  EXPECT_EQ(doc["apps"][0]["app"], kApp);

  // Four forms that are not a home under the account: an absolute path, nothing after `~/`, a name
  // with a space, and a path that climbs with `..`. They count as usage faults, so the exit code
  // is 2 and not 5.
  for (const std::string& bad : {remote, std::string("~/"), std::string("~/a b"), std::string("~/x/../y")}) {
    auto refused = run({KEL_BINARY, "app", "list", "--home", bad, "--host", "loop"}, env);
    EXPECT_EQ(refused.status, 2) << bad;
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("kel: Host 'loop' selected home '" + bad +
                               "' from InitOptions.remote_home: InvalidRemoteHome. Select a valid isolated home "
                               "outside the account .kel and the local client home\n"),
              std::string::npos)
        << refused.err;
  }
  // Without a host the home stays absolute.
  auto tilde = run({KEL_BINARY, "app", "list", "--home", "~/" + name}, env);
  EXPECT_EQ(tilde.status, 2);
  EXPECT_EQ(tilde.err, "kel: --home must be absolute\n");
}

}  // namespace
}  // namespace kel::test
