// `kel attention` and `kel presence` through the real binary in a temporary
// home: the submit's refusals and the documents it sends (to a recording
// daemon on the home socket), a submit the real daemon keeps, the doctor's
// report without a daemon, and presence read, set, wait and usage against no
// daemon and against the daemon a set starts. Run as root (as CI does), each
// body runs as the unprivileged "kel-test" account in a home it owns.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "base/strict_json.h"
#include "daemon/rpc_test_client.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/fake_rpc_daemon.h"
#include "support/regex.h"
#include "support/temp_home.h"

namespace kel {
namespace attention_presence_verbs_test {

using Env = std::vector<std::string>;

class VerbsHome : public ::testing::Test {
 protected:
  test::RunResult kel(std::vector<std::string> args, Env env = {}) {
    args.insert(args.begin(), KEL_BINARY);
    // The caller's variables come last and win.
    env.insert(env.begin(), {"KEL_HOME=" + home_.path(), "KEL_ATTENTION_HOME"});
    return test::run(args, env);
  }
  // Runs a test's body as the unprivileged account scripts/setup makes
  // ("kel-test") when the suite runs as root, as CI does: the home and the
  // account's HOME become its own and the body runs in a child that dropped
  // to it, so the verbs, their daemon, the fake daemons and the test's own
  // clients all run as that uid and every peer check sees it. Without root
  // or the account the body runs here, already unprivileged or as is.
  void asAccount(const std::function<void()>& body) {
    const passwd* pw = ::geteuid() == 0 ? ::getpwnam("kel-test") : nullptr;
    if (pw == nullptr) {
      body();
      stopDaemon();
      return;
    }
    account_ = true;
    for (const std::string& d : {home_.path(), account_home_.path()})
      ASSERT_EQ(::chown(d.c_str(), pw->pw_uid, pw->pw_gid), 0) << d;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(100);
      test::EnvGuard account_env;
      account_env.set("HOME", account_home_.path());
      account_env.set("KEL_TEST_BIRTH_LEDGER_HOME", account_home_.path());
      account_env.unset("XDG_RUNTIME_DIR");
      // The child is a copy of the whole test program: an exception that
      // left the body would reach the test runner here and go on to run the
      // rest of the suite as kel-test, in homes this copy does not own.
      bool threw = false;
      try {
        body();
      } catch (...) {
        threw = true;
        std::fprintf(stderr, "the body run as kel-test threw\n");
      }
      try {
        stopDaemon();
      } catch (...) {
        threw = true;
      }
      std::fflush(nullptr);
      ::_exit(threw || ::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    const bool ended =
        test::waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(240));
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the body run as kel-test did not end";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_NE(WEXITSTATUS(status), 100) << "could not drop to kel-test";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the body run as kel-test failed (its failures are printed above)";
  }
  // A test that started a daemon stops it, also when it failed half-way.
  void stopDaemon() {
    if (exists("kel.pid")) (void)kel({"daemon", "--stop"});
  }
  void TearDown() override {
    if (!account_ || !exists("kel.pid")) return;
    // The account's run ended without stopping its daemon: stop it as the
    // account, whose daemon accepts no other peer.
    (void)test::run({"/usr/bin/setpriv", "--reuid=kel-test", "--regid=kel-test", "--clear-groups", KEL_BINARY,
                     "daemon", "--stop"},
                    {"KEL_HOME=" + home_.path(), "HOME=" + account_home_.path()});
  }
  bool exists(const std::string& name) {
    struct stat st{};
    return ::lstat(home_.file(name).c_str(), &st) == 0;
  }
  test::TempHome home_;
  test::TempDir account_home_;
  bool account_ = false;
};

// ---- attention ----

TEST_F(VerbsHome, AttentionSubmitRefusalsAndNoDaemon) {
  asAccount([&] {
    const struct {
      std::vector<std::string> args;
      Env env;
      const char* error;
    } cases[] = {
        {{"--reason", "x"}, {"DOD_SESSION=s1.g1"}, "EmptyAttentionUpdate"},
        {{"--state", "working"}, {"DOD_SESSION", "TERM_SESSION_ID"}, "SurfaceKeyMissing"},
        {{"--state", "waiting"}, {"DOD_SESSION=s1.g1"}, "UnknownState"},
        {{"--state", "Blocked"}, {"DOD_SESSION=s1.g1"}, "UnknownState"},
        {{"--progress", "[1]"}, {"DOD_SESSION=s1.g1"}, "ProgressMustBeObject"},
        {{"--progress", "{"}, {"DOD_SESSION=s1.g1"}, "MalformedJson"},
        {{"--state", "working"}, {"DOD_SESSION=" + std::string(257, 'k')}, "SurfaceKeyTooLong"},
        {{"--state", "working", "--native-session", std::string(257, 'n')}, {"DOD_SESSION=s1.g1"},
         "NativeSessionTooLong"},
    };
    for (const auto& c : cases) {
      std::vector<std::string> args = {"attention"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      auto r = kel(args, c.env);
      EXPECT_EQ(r.status, 2) << c.error << r.err;
      EXPECT_EQ(r.err, std::string("kel: attention submit rejected: ") + c.error + "\n");
    }
    auto usage = kel({"attention", "--state"}, {"DOD_SESSION=s1.g1"});
    EXPECT_EQ(usage.status, 2) << usage.err;

    auto none = kel({"attention", "--state", "working"}, {"DOD_SESSION=s1.g1"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "kel: attention submit not acknowledged, it may have applied: FileNotFound\n");
    EXPECT_FALSE(exists("kel.sock"));
    EXPECT_FALSE(exists("kel.pid"));
  });
}

std::string withoutTs(const std::string& payload) {
  return regexReplace(payload, kel::test::Regex(R"("ts":[0-9]+,)"), "\"ts\":N,");
}

TEST_F(VerbsHome, AttentionSubmitDocuments) {
  asAccount([&] {
    test::FakeRpcDaemon daemon(home_.file("kel.sock"), [](std::uint8_t, const std::string&) -> std::optional<std::string> {
      return std::string(R"({"ok":true})");
    });
    ASSERT_TRUE(daemon.bound());
    const Env tool = {"DOD_SESSION=s12", "KEL_ATTENTION_AGENT_PID=4242", "KEL_ATTENTION_TOOL_EVENT=start",
                      "KEL_ATTENTION_TOOL_ID=call_7", "KEL_ATTENTION_TOOL_OPERATOR_WAIT=1"};
    const struct {
      std::vector<std::string> args;
      Env env;
      std::string document;
    } cases[] = {
        {{"--state", "blocked", "--reason", "needs approval"},
         tool,
         R"({"surface_key":"s12","state":"blocked","reason":"needs approval","agent":{"pid":4242},"tool":{"event":"start","id":"call_7","operator_wait":true},"ts":N,"origin":"submit"})"},
        {{"--clear"}, {"DOD_SESSION=s12"}, R"({"surface_key":"s12","clear":true,"ts":N,"origin":"submit"})"},
        {{"--clear", "--state", "working"},
         tool,
         R"({"surface_key":"s12","clear":true,"state":"working","agent":{"pid":4242},"ts":N,"origin":"submit"})"},
        {{"--state", "working"}, tool,
         R"({"surface_key":"s12","state":"working","agent":{"pid":4242},"ts":N,"origin":"submit"})"},
        {{"--state", "working"},
         {"DOD_SESSION=s12", "KEL_ATTENTION_TOOL_EVENT=start", "KEL_ATTENTION_TOOL_ID=" + std::string(129, 'a')},
         R"({"surface_key":"s12","state":"working","tool":{"event":"start"},"ts":N,"origin":"submit"})"},
        {{"--state", "blocked"},
         {"DOD_SESSION=s12", "KEL_ATTENTION_TOOL_EVENT=end", "KEL_ATTENTION_TOOL_ID=a.b"},
         R"({"surface_key":"s12","state":"blocked","tool":{"event":"end"},"ts":N,"origin":"submit"})"},
        {{"--state", "done"}, {"DOD_SESSION=s12", "KEL_ATTENTION_AGENT_PID=1", "KEL_ATTENTION_TOOL_EVENT=start"},
         R"({"surface_key":"s12","state":"done","ts":N,"origin":"submit"})"},
        {{"--state", "idle", "--reason", "\x1b[31m", "--native-session", ""},
         {"DOD_SESSION=s12", "KEL_ATTENTION_AGENT_PID=abc"},
         R"({"surface_key":"s12","state":"idle","reason":"","ts":N,"origin":"submit"})"},
        {{"--progress", R"({"tokens":5})", "--native-session", "ns-1"},
         {"DOD_SESSION=", "TERM_SESSION_ID=x", "KEL_ATTENTION_AGENT_PID=1_000"},
         R"({"surface_key":"x","native_session":"ns-1","progress":{"tokens":5},"agent":{"pid":1000},"ts":N,"origin":"submit"})"},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
      std::vector<std::string> args = {"attention"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      auto r = kel(args, c.env);
      EXPECT_EQ(r.status, 0) << c.document << r.err;
      auto docs = daemon.payloads(13);
      ASSERT_EQ(docs.size(), ++sent) << c.document;
      EXPECT_EQ(withoutTs(docs.back()), c.document);
    }
    // A key that is not UTF-8 still gives a document the strict reader takes.
    ASSERT_EQ(kel({"attention", "--state", "working"}, {"DOD_SESSION=s\xff"}).status, 0);
    auto docs = daemon.payloads(13);
    ASSERT_FALSE(docs.empty());
    EXPECT_TRUE(strict_json::parseTree(docs.back())) << docs.back();
  });
}

TEST_F(VerbsHome, AttentionReachesTheRealDaemonAndAnErrorIsNotAcknowledged) {
  asAccount([&] {
    ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
    auto r = kel({"attention", "--state", "blocked", "--reason", "approve?"}, {"DOD_SESSION=s1.g1"});
    EXPECT_EQ(r.status, 0) << r.err;
    test::RpcClient c(home_.file("kel.sock"));
    const std::string list = c.call(1, "{}").payload;
    EXPECT_NE(list.find("\"s1.g1\":{\"state\":\"blocked\""), std::string::npos) << list;
    // The doctor now finds the daemon and the cached surface.
    auto doc = kel({"attention", "--doctor"}, {"DOD_SESSION=s1.g1", "KEL_ATTENTION_BIN=/bin/sh"});
    EXPECT_EQ(doc.status, 0) << doc.err;
    EXPECT_NE(doc.out.find("  socket         " + home_.file("kel.sock") + "  (connectable)\n"), std::string::npos)
        << doc.out;
    EXPECT_NE(doc.out.find("  surface key    s1.g1  (cached: yes)\n"), std::string::npos) << doc.out;
    EXPECT_NE(doc.out.find("  status         healthy"), std::string::npos) << doc.out;
    EXPECT_NE(doc.out.find("  owner          pid "), std::string::npos) << doc.out;
    (void)kel({"daemon", "--stop"});

    test::FakeRpcDaemon refusing(home_.file("kel.sock"),
                                 [](std::uint8_t, const std::string&) -> std::optional<std::string> {
                                   return std::string(R"({"error":"unknown state"})");
                                 });
    auto refused = kel({"attention", "--state", "working"}, {"DOD_SESSION=s1.g1"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "kel: attention submit not acknowledged, it may have applied: RpcError\n");
  });
}

TEST_F(VerbsHome, AttentionDoctorWithoutADaemon) {
  asAccount([&] {
    const Env env = {"KEL_ATTENTION_BIN", "DOD_SESSION=s1.g1"};
    auto r = kel({"attention", "--doctor"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string h = home_.path();
    const std::vector<std::string> want = {
        "kel attention doctor",
        "  bin            (KEL_ATTENTION_BIN unset)",
        "  home           " + h + "  (source: KEL_HOME)",
        "  socket         " + h + "/kel.sock  (NOT connectable)",
        "  owner          (no " + h + "/kel.pid)",
        "  surface key    s1.g1  (cached: unknown)",
        "  agent owner    (none — the envelope clears only on SessionEnd or --clear)",
        "  recent hook submit failures: 0",
        "  status         KEL_ATTENTION_BIN unset — no submit path. Set it to the bundled kel binary, or run inside a "
        "Kel.app surface.",
    };
    std::string rest = r.out;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < rest.size();) {
      auto nl = rest.find('\n', at);
      got.push_back(rest.substr(at, nl - at));
      at = nl == std::string::npos ? rest.size() : nl + 1;
    }
    std::erase_if(got, [](const std::string& l) { return l.starts_with("  jq             "); });
    EXPECT_EQ(got, want) << r.out;
    EXPECT_FALSE(exists("kel.sock"));

    auto json = kel({"attention", "--doctor", "--json"}, env);
    EXPECT_EQ(json.status, 0);
    for (const char* member : {R"("bin":null)", R"("home_source":"kel_home")", R"("socket_connectable":false)",
                               R"("key_cached":null)", R"("agent_owner":"unowned")", R"("hook_submit_failures":[])"})
      EXPECT_NE(json.out.find(member), std::string::npos) << member << " in " << json.out;
    EXPECT_TRUE(strict_json::parseTree(json.out));

    auto rel = kel({"attention", "--doctor"}, {"KEL_ATTENTION_BIN=bin/kel", "DOD_SESSION=s1.g1"});
    EXPECT_NE(rel.out.find("  bin            bin/kel  (NOT absolute, NOT executable)\n"), std::string::npos);
    EXPECT_NE(rel.out.find("  status         KEL_ATTENTION_BIN is set but not an absolute executable — hooks resolve "
                           "nothing.\n"),
              std::string::npos);

    // The hook log: one record is listed, a log with a broken line is not read at all.
    const std::string record = "1000\ts-1\tstate\t7\tsubmit_failed";
    test::writeFile(home_.file("attention-hook-failures.log"), record + "\n");
    auto listed = kel({"attention", "--doctor"}, env);
    EXPECT_NE(listed.out.find("  recent hook submit failures: 1\n"
                              "    1000 surface=s-1 operation=state rc=7 kind=submit_failed\n"),
              std::string::npos)
        << listed.out;
    test::writeFile(home_.file("attention-hook-failures.log"), record + "\t\n");
    auto broken = kel({"attention", "--doctor"}, env);
    EXPECT_NE(broken.out.find("  recent hook submit failures: log unreadable\n"), std::string::npos) << broken.out;

    // A store that is no store of this version names no owner.
    for (const char* store : {"[]", R"({"version":2,"envelopes":{}})"}) {
      test::writeFile(home_.file("attention.json"), store);
      auto unreadable = kel({"attention", "--doctor"}, env);
      EXPECT_EQ(unreadable.status, 0) << store;
      EXPECT_NE(unreadable.out.find("  agent owner    (attention store unreadable)\n"), std::string::npos)
          << store << "\n" << unreadable.out;
    }
  });
}

// ---- presence ----

TEST_F(VerbsHome, PresenceWithoutADaemonAndItsUsage) {
  asAccount([&] {
    auto read = kel({"presence"});
    EXPECT_EQ(read.status, 1);
    EXPECT_EQ(read.out, "away (default)\n");
    auto json = kel({"presence", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, "{\"state\":\"away\",\"source\":\"default\"}\n");
    const auto start = std::chrono::steady_clock::now();
    auto wait = kel({"presence", "--wait", "here", "--timeout", "1"});
    EXPECT_EQ(wait.status, 3);
    EXPECT_EQ(wait.out, "{\"state\":\"away\",\"source\":\"default\"}\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_FALSE(exists("kel.sock"));

    // A reader that went away ends the wait on the closed pipe, long before
    // its 30 s run out (the bound leaves a loaded machine room).
    const auto piped_at = std::chrono::steady_clock::now();
    auto piped = test::run({"/bin/bash", "-c",
                            std::string(KEL_BINARY) + " presence --wait here --timeout 30 | true; echo \"${PIPESTATUS[0]}\""},
                           {"KEL_HOME=" + home_.path()});
    EXPECT_EQ(piped.out, "141\n");
    EXPECT_LT(std::chrono::steady_clock::now() - piped_at, std::chrono::seconds(20));

    const std::string bad_for = "kel: invalid --for duration. Use s, m, or h segments in [1s, 24h].\n";
    const std::string conflict = "kel: conflicting presence options. Run 'kel help presence' for usage.\n";
    const struct {
      std::vector<std::string> args;
      std::string err;
    } usage[] = {
        {{"here", "--for", "90"}, bad_for},     {{"here", "--for", "0s"}, bad_for},
        {{"here", "--for", "500ms"}, bad_for},  {{"here", "--for", "24h1s"}, bad_for},
        {{"away", "--for", "1m"}, conflict},    {{"--timeout", "5"}, conflict},
    };
    for (const auto& u : usage) {
      std::vector<std::string> args = {"presence"};
      args.insert(args.end(), u.args.begin(), u.args.end());
      auto r = kel(args);
      EXPECT_EQ(r.status, 2) << u.args.back();
      EXPECT_EQ(r.err, u.err) << u.args.back();
    }
  });
}

TEST_F(VerbsHome, PresenceSetStartsTheDaemonAndWaitsFollowIt) {
  asAccount([&] {
    const auto before = std::chrono::system_clock::now();
    auto here = kel({"presence", "here", "--json"});
    ASSERT_EQ(here.status, 0) << here.err;
    kel::test::Match m;
    const kel::test::Regex shape(R"re(\{"state":"here","source":"toggle","until":"([0-9T:Z-]{20})","updated":\["local"\],"failed":\[\]\}\n)re");
    ASSERT_TRUE(regexMatch(here.out, m, shape))
        << here.out;
    const std::string until = m[1];
    std::tm tm{};
    ASSERT_NE(::strptime(until.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr);
    const auto lapse = std::chrono::system_clock::from_time_t(::timegm(&tm)) - before;
    EXPECT_GE(lapse, std::chrono::seconds(895));
    EXPECT_LE(lapse, std::chrono::seconds(910));

    auto read = kel({"presence"});
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.out, "here until " + until + " (toggle)\n");

    auto away = kel({"presence", "away"});
    EXPECT_EQ(away.status, 0) << away.err;
    EXPECT_EQ(away.out, "away (toggle)\n");
    EXPECT_EQ(kel({"presence"}).status, 1);

    auto timed_out = kel({"presence", "--wait", "here", "--timeout", "1"});
    EXPECT_EQ(timed_out.status, 3);
    EXPECT_EQ(timed_out.out, "{\"state\":\"away\",\"source\":\"toggle\"}\n");

    // A wait parked at the daemon ends as soon as the set is applied.
    auto waiting = std::async(std::launch::async, [&] { return kel({"presence", "--wait", "here", "--timeout", "10"}); });
    EXPECT_NE(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    auto set = kel({"presence", "here", "--for", "1h30m"});
    ASSERT_EQ(set.status, 0) << set.err;
    auto woke = waiting.get();
    EXPECT_EQ(woke.status, 0) << woke.out << woke.err;
    EXPECT_TRUE(woke.out.starts_with("{\"state\":\"here\",\"source\":\"toggle\",\"until\":\"")) << woke.out;
    EXPECT_EQ(woke.out.find("timeout"), std::string::npos);

    // A set in a shell whose reads go elsewhere says so.
    test::TempDir other;
    auto noticed = kel({"presence", "away"}, {"KEL_ATTENTION_HOME=" + other.path()});
    EXPECT_EQ(noticed.status, 0);
    EXPECT_EQ(noticed.err, "kel presence: updated KEL_HOME=" + home_.path() +
                               ", while reads and waits in this shell target KEL_ATTENTION_HOME=" + other.path() + "\n");

    // A connected host whose destination ssh would read as an option fails
    // at once and is never contacted.
    const std::string marker = other.file("contacted");
    test::writeFile(home_.file("config.json"),
                    R"({"version":1,"default_host":null,"hosts":[{"source_id":"h-1","display_name":"evil",)"
                    R"("ssh_host":"-oProxyCommand=touch )" + marker + R"(","connected":true}]})");
    auto unusable = kel({"presence", "away", "--json"});
    EXPECT_EQ(unusable.status, 0) << unusable.out << unusable.err;
    EXPECT_NE(unusable.out.find(R"("updated":["local"],"failed":[{"host":"evil","reason":"unusable_entry"}])"),
              std::string::npos)
        << unusable.out;
    EXPECT_FALSE(std::filesystem::exists(marker));
    (void)kel({"daemon", "--stop"});
  });
}

// ---- the daemon's shells join (method 18) ----

TEST_F(VerbsHome, DoctorShellsThroughTheDaemon) {
  asAccount([&] {
    ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
    auto ask = [&](const std::string& payload) {
      test::RpcClient c(home_.file("kel.sock"));
      return c.call(18, payload);
    };
    auto empty = ask(R"({"opted_out":true})");
    EXPECT_EQ(empty.method, 18);
    auto tree = strict_json::parseTree(empty.payload);
    ASSERT_TRUE(tree) << empty.payload;
    EXPECT_EQ(tree->root().find("summary")->text, "shells join clean (0 backings)") << empty.payload;
    EXPECT_EQ(tree->root().find("details")->text, "no shells");
    EXPECT_TRUE(empty.payload.find(R"("mismatch_count":0,"agent_note_count":0,"session_note_count":0,)") !=
                std::string::npos)
        << empty.payload;
    EXPECT_NE(empty.payload.find(R"("mint_route":{"state":"unavailable","reason":"no_app"})"), std::string::npos)
        << empty.payload;
    EXPECT_TRUE(empty.payload.ends_with(R"("rows":[]})")) << empty.payload;
    EXPECT_EQ(ask("").payload, empty.payload);
    for (const char* bad : {"[", R"({"opted_out":"yes"})", R"({"name":7})", R"({"name":"a","name":"b"})"})
      EXPECT_EQ(ask(bad).payload, R"({"error":"invalid doctor_shells payload"})") << bad;
    EXPECT_EQ(ask(R"({"name":null,"extra":[1,2]})").payload, empty.payload);

    ASSERT_EQ(::mkdir(home_.file("dod").c_str(), 0700) == 0 || errno == EEXIST, true);
    // One live shell is one clean backing; a socket no slot names is a
    // second backing and its one mismatch.
    auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", "sleep 300"});
    ASSERT_EQ(made.status, 0) << made.err;
    kel::test::Match m;
    ASSERT_TRUE(regexSearch(made.out, m, kel::test::Regex("(s[0-9]+\\.g[0-9]+)\n$"))) << made.out;
    const std::string backing = m[1];
    auto summaryOf = [&](const test::RpcFrame& reply) {
      auto t = strict_json::parseTree(reply.payload);
      return t && t->root().find("summary") ? std::string(t->root().find("summary")->text) : reply.payload;
    };
    EXPECT_TRUE(summaryOf(ask(R"({"opted_out":true})")).starts_with("shells join clean (1 backing)"));
    test::writeFile(home_.file("dod/s9.g1"), "");
    auto leftover = ask(R"({"opted_out":true})");
    EXPECT_TRUE(summaryOf(leftover).starts_with("shells join: 1 mismatch across 2 backings")) << leftover.payload;
    EXPECT_NE(leftover.payload.find("leftover_socket: s9.g1 \u2014 dod socket without a slot is inventory, not a "
                                    "reattach row"),
              std::string::npos)
        << leftover.payload;

    test::writeFile(home_.file("dod/s8[2J"), "");
    auto two = ask(R"({"opted_out":true})");
    tree = strict_json::parseTree(two.payload);
    ASSERT_TRUE(tree) << two.payload;
    EXPECT_TRUE(tree->root().find("summary")->text.starts_with("shells join: 2 mismatches across 3 backings"))
        << two.payload;
    const std::string details(tree->root().find("details")->text);
    EXPECT_NE(details.find("s8\\x1b[2J handle="), std::string::npos) << details;
    EXPECT_EQ(details.find('\x1b'), std::string::npos);
    auto one = ask(R"({"name":"s9"})");
    EXPECT_NE(one.payload.find(R"("summary":"shells join: 1 mismatch across 1 backing")"), std::string::npos)
        << one.payload;
    EXPECT_EQ(kel({"kill", backing}).status, 0);
    (void)kel({"daemon", "--stop"});
  });
}

}  // namespace
}  // namespace kel
