// Program status end to end: a real shell under its session host prints
// OSC 7501 reports, the host's publisher carries its table to the home's
// daemon (the real RPC server on a thread of the test), whose broker proves
// the sender, checkpoints the surface and answers reads; the verbs run as
// the real kel binary.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program/program_capture.h"
#include "program/program_status_store.h"
#include "relay/relay_admission.h"
#include "state/session_state.h"
#include "state/watch.h"
#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/fake_rpc_daemon.h"
#include "support/json.h"
#include "support/regex.h"
#include "support/served_home.h"
#include "support/shell_hosts.h"
#include "support/temp_home.h"

namespace kel {
namespace program_status_test {

using namespace std::chrono_literals;
using test::readFile;
using test::waitUntil;
using test::writeFile;

std::string bootId() { return readFile("/proc/sys/kernel/random/boot_id").substr(0, 36); }

void programHost(host_loop::Services& s) {
  relay_admission::install(s);
  program_capture::install(s);
}

std::string field(const std::string& json, const std::string& name) {
  kel::test::Match m;
  if (regexSearch(json, m, kel::test::Regex("\"" + name + "\":(\"[^\"]*\"|[^,}]*)"))) return m[1];
  return "";
}

// A listener in a daemon's place at "<home>/kel.sock": it records the
// method and body of every request and answers each with "{}", the version
// frame (method 7) with `version_reply`. A frame of method `unanswered` is
// recorded and its connection closed without a reply.
struct RecordingListener : test::FakeRpcDaemon {
  explicit RecordingListener(const std::string& path, std::string version_reply = "{}",
                             std::optional<std::uint8_t> unanswered = std::nullopt)
      : FakeRpcDaemon(
            path,
            [unanswered](std::uint8_t method, const std::string&) -> std::optional<std::string> {
              if (method == unanswered) return std::nullopt;
              return "{}";
            },
            std::move(version_reply)) {}
  // The bodies of the frames of `method` so far.
  std::vector<std::string> bodies(std::uint8_t method) { return payloads(method); }
};

class ProgramStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PS1", "P> ");
    env_.unset("ENV");
    env_.unset("DOD_SESSION_PREFIX");
    env_.unset("KEL_ATTENTION_HOME");
    // The shell reads no startup file of the account running the tests.
    env_.set("HOME", home_.path());
    const std::string dod = home_.path() + "/dod";
    ::mkdir(dod.c_str(), 0700);
    writeFile(dod + "/epoch", stamp_);
    session_state::SessionState state;
    session_state::ShellSlot s;
    s.backing_id = "s1.g1";
    s.handle = "s1";
    s.creation_epoch = stamp_;
    s.materialized = true;
    state.shell_slots.push_back(s);
    writeFile(home_.file("keld-state.json"), *session_state::serializeDaemonDoc(state));
    hosts_ = std::make_unique<test::HostSpawner>(home_.path(), test::daemonHost<programHost>);
    daemon_ = std::make_unique<test::ServedDaemon>(home_.path());
    ASSERT_TRUE(daemon_->ok());
    const std::string shell = ::access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh";
    ASSERT_TRUE(hosts_->start("s1.g1", shell));
    s1_ = std::make_unique<test::Typist>(dod + "/s1.g1");
    ASSERT_TRUE(s1_->ok());
  }
  void TearDown() override {
    s1_.reset();
    daemon_.reset();
    if (auto p = ipc::probeSessionBy(home_.path() + "/dod/s1.g1", ipc::Deadline::after(2'000'000'000ull))) {
      test::killGroup(p->info.pid);
      (void)ipc::send(p->fd, ipc::Tag::Kill, {});
    }
    hosts_.reset();
  }
  test::RunResult kel(std::vector<std::string> args) {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args, {"KEL_HOME=" + home_.path()});
  }
  std::string read38(const std::string& key = "s1.g1") {
    return daemon_->call(38, "{\"surface_key\":\"" + key + "\"}").value_or("");
  }
  std::string checkpointPath(const std::string& key = "s1.g1") {
    return home_.path() + "/attention-program/" + program_status_store::filename(key);
  }
  // A monotonic deadline half a second away, as publishers send them.
  static std::string deadline() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::to_string(ts.tv_sec * 1000 + ts.tv_nsec / 1'000'000 + 500);
  }

  test::EnvGuard env_{"PS1", "ENV", "DOD_SESSION_PREFIX", "KEL_ATTENTION_HOME", "HOME"};
  test::TempHome home_;
  std::string stamp_ = bootId() + "~" + std::string(32, 'c');
  std::unique_ptr<test::HostSpawner> hosts_;
  std::unique_ptr<test::ServedDaemon> daemon_;
  std::unique_ptr<test::Typist> s1_;
};

TEST_F(ProgramStatus, AReportIsPublishedCheckpointedAndRetiredWithItsShell) {
  s1_->type("echo rea''dy\r");
  ASSERT_TRUE(waitUntil([&] { s1_->output(); return s1_->seen.find("ready") != std::string::npos; }, 10s)) << s1_->seen;
  s1_->type("printf '\\033]7501;state=blocked:id=build:kind=auth\\007'; echo re''ported\r");
  std::string reply;
  ASSERT_TRUE(waitUntil([&] {
    s1_->output();
    reply = read38();
    return reply.find("\"status\":\"available\"") != std::string::npos;
  }, 20s)) << reply << s1_->seen;
  EXPECT_EQ(field(reply, "surface_key"), "\"s1.g1\"");
  EXPECT_NE(reply.find("\"program\":{\"state\":\"blocked\",\"ts\":"), std::string::npos) << reply;
  const std::string instance = field(reply, "instance");
  ASSERT_EQ(instance.size(), 34u) << reply;

  struct stat st {};
  ASSERT_TRUE(waitUntil([&] { return ::stat(checkpointPath().c_str(), &st) == 0; }, 10s));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  struct stat dir {};
  ASSERT_EQ(::stat((home_.path() + "/attention-program").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  EXPECT_TRUE(readFile(checkpointPath()).starts_with(
      "{\"version\":1,\"surface_key\":\"s1.g1\",\"program\":{\"instance\":" + instance));

  // A publish that meets the shell's own report of the surface still being
  // answered is told ProgramReplyCapacity, an error that takes nothing in:
  // it is asked again, with a fresh deadline, until the broker judges it,
  // within 10 s. Every answer on the way is an error.
  const auto judged = [&](const std::string& key, const std::string& program) {
    std::optional<std::string> answer;
    waitUntil([&] {
      answer = daemon_->call(13, "{\"surface_key\":\"" + key + "\",\"reply_deadline_ms\":" + deadline() +
                                     ",\"program\":" + program + "}");
      if (!answer) return true;
      EXPECT_NE(answer->find("\"status\":\"error\""), std::string::npos) << *answer;
      return answer->find("\"err\":\"ProgramReplyCapacity\"") == std::string::npos;
    }, 10s);
    return answer;
  };
  // Only the process answering at the surface's socket may publish for it:
  // a stranger naming the live instance or a made-up one is refused, as is a
  // key with no slot.
  for (const std::string& claimed : {instance, "\"" + std::string(32, 'f') + "\""}) {
    const std::string table = "{\"instance\":" + claimed + ",\"seq\":99,\"records\":[]}";
    auto forged = judged("s1.g1", table);
    ASSERT_TRUE(forged);
    EXPECT_NE(forged->find("\"status\":\"error\""), std::string::npos) << *forged;
    EXPECT_NE(forged->find("\"err\":\"ProgramBackingUnverified\""), std::string::npos) << *forged;
  }
  auto unknown = daemon_->call(13, "{\"surface_key\":\"s9.g1\",\"reply_deadline_ms\":" + deadline() +
                                       ",\"program\":{\"instance\":\"" + std::string(32, 'e') +
                                       "\",\"seq\":1,\"records\":[]}}");
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown->find("\"err\":\"ProgramBackingUnverified\""), std::string::npos) << *unknown;
  // A body that does not decode: its error in a receipt, with zero marks.
  auto zero = judged("s1.g1", "{\"instance\":" + instance + ",\"seq\":0,\"records\":[]}");
  ASSERT_TRUE(zero);
  EXPECT_NE(zero->find("\"err\":\"InvalidProgramSequence\""), std::string::npos) << *zero;
  EXPECT_NE(zero->find("\"staged_seq\":0,\"applied_seq\":0,\"committed_seq\":0"), std::string::npos) << *zero;
  EXPECT_NE(read38().find("\"status\":\"available\""), std::string::npos);

  // The shell ends: its status and checkpoint go.
  s1_.reset();
  auto killed = kel({"kill", "s1"});
  ASSERT_EQ(killed.status, 0) << killed.err << killed.out;
  // The death as the shell's own host journals it (the test's hosts run
  // without the lifecycle hooks of kel's).
  ASSERT_TRUE(watch::appendLifecycleToJournalWithDurability(
      home_.path() + "/dod", watch::ShellDied{"s1.g1", {}, 5000, watch::ExitCode{watch::ExitCode::Kind::signal, 9}}));
  ASSERT_TRUE(waitUntil([&] { return ::access(checkpointPath().c_str(), F_OK) != 0; }, 10s))
      << killed.out << read38() << readFile(home_.file("keld-state.json")) << test::run({"/bin/ls", "-la", home_.path() + "/dod"}, {}).out;
  ASSERT_TRUE(waitUntil([&] { return read38().find("\"status\":\"absent\"") != std::string::npos; }, 10s))
      << read38();
  EXPECT_NE(read38().find("\"instance\":null,\"program\":null"), std::string::npos);
}

// The listing joins each surface's attention with its program status: the
// program's lead wins while it is more urgent, and reading it makes the
// broker sample the shell's output activity, so a later listing knows it.
TEST_F(ProgramStatus, TheListingShowsTheMoreUrgentSourceAndAsksForActivity) {
  using nlohmann::json;
  auto attention = [&] {
    auto reply = json::parse(daemon_->call(1, "{}").value_or("{}"), nullptr, false);
    return reply.is_object() && reply.contains("attention") ? reply["attention"] : json::object();
  };
  s1_->type("echo rea''dy\r");
  ASSERT_TRUE(waitUntil([&] { s1_->output(); return s1_->seen.find("ready") != std::string::npos; }, 10s)) << s1_->seen;
  EXPECT_FALSE(attention().contains("s1.g1")) << "a materialized shell with neither source has no entry";

  s1_->type("printf '\\033]7501;state=blocked:id=build:kind=auth\\007'; echo re''ported\r");
  json entry;
  ASSERT_TRUE(waitUntil([&] {
    s1_->output();
    entry = attention().value("s1.g1", json());
    return entry.is_object();
  }, 20s)) << s1_->seen;
  EXPECT_EQ(entry["state"], "blocked") << entry.dump();
  EXPECT_EQ(entry["reason"], "Sign-in required") << entry.dump();
  EXPECT_EQ(entry["origin"], "osc_sniff");
  EXPECT_EQ(entry["program"]["count"], 1) << entry.dump();
  EXPECT_EQ(entry["program"]["records"][0]["id"], "build") << entry.dump();

  // The first read asked for a sample; within the 2 s a sample stays fresh
  // a later listing carries the shell's last output instead of "unknown".
  ASSERT_TRUE(waitUntil([&] {
    entry = attention().value("s1.g1", json());
    return entry.is_object() && !entry.contains("activity_unknown");
  }, 10s)) << entry.dump();

  // An agent's report of the same urgency wins the tie, keeping the
  // program's projection beside it.
  ASSERT_EQ(daemon_->call(13, R"({"surface_key":"s1.g1","state":"blocked","reason":"approve?","ts":100})"),
            std::optional<std::string>("{\"ok\":true}"));
  entry = attention().value("s1.g1", json());
  EXPECT_EQ(entry["reason"], "approve?") << entry.dump();
  EXPECT_EQ(entry["origin"], "submit");
  EXPECT_EQ(entry["ts"], 100);
  EXPECT_EQ(entry["program"]["count"], 1) << entry.dump();
  EXPECT_FALSE(entry.contains("activity_unknown"));
  // A less urgent one loses to the program's blocked lead.
  ASSERT_EQ(daemon_->call(13, R"({"surface_key":"s1.g1","state":"working","ts":200})"),
            std::optional<std::string>("{\"ok\":true}"));
  entry = attention().value("s1.g1", json());
  EXPECT_EQ(entry["state"], "blocked") << entry.dump();
  EXPECT_EQ(entry["origin"], "osc_sniff");
}

TEST_F(ProgramStatus, DismissClearsFinishedEntriesInTheShellsHost) {
  s1_->type("printf '\\033]7501;state=done:id=a\\007'\r");
  ASSERT_TRUE(waitUntil([&] { s1_->output(); return read38().find("\"state\":\"done\"") != std::string::npos; }, 20s))
      << read38();
  auto first = kel({"attention", "dismiss", "s1"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(regexMatch(first.out, kel::test::Regex("Dismiss accepted for s1\\.g1 \\(changed=true, seq=[0-9]+\\); publication pending\n")))
      << first.out << first.err;
  auto again = kel({"attention", "dismiss", "s1"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("(changed=false, seq="), std::string::npos) << again.out;
  auto json = kel({"attention", "dismiss", "s1", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(regexMatch(json.out, kel::test::Regex("\\{\"accepted\":true,\"changed\":false,\"surface_key\":\"s1\\.g1\",\"instance\":\"[0-9a-f]{32}\",\"seq\":[0-9]+\\}\n")))
      << json.out;
  // The published table no longer holds the finished entry.
  ASSERT_TRUE(waitUntil([&] { return read38().find("\"status\":\"absent\"") != std::string::npos; }, 20s)) << read38();
  // A handle no shell answers to is refused by name, nothing retried.
  auto stranger = kel({"attention", "dismiss", "s5"});
  EXPECT_EQ(stranger.status, 1);
  EXPECT_EQ(stranger.err, "kel: dismiss for 's5' failed: ProgramDismissRefused; no retry was made. Inspect `kel ls "
                          "--json` before a fresh command\n");
  daemon_.reset();
  auto down = kel({"attention", "dismiss", "s1"});
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(down.err.starts_with("kel: dismiss could not reach this home's daemon: ")) << down.err;
}

// Whether this process has a child running `kel watch` that has begun to
// observe: its start time is fixed before its first poll, so a report made
// afterwards is never older than the watch. A loaded machine can hold a new
// process in its start-up for longer than a second.
bool watchRunning() {
  for (pid_t c : test::childrenOf(::getpid())) {
    const std::string proc = "/proc/" + std::to_string(c);
    if (readFile(proc + "/cmdline").find(std::string("watch\0", 6)) == std::string::npos) continue;
    const std::string wchan = readFile(proc + "/wchan");
    if (wchan.find("poll") != std::string::npos || wchan.find("select") != std::string::npos) return true;
  }
  return false;
}

TEST_F(ProgramStatus, WatchEndsOnTheReportedStateAndItsRules) {
  auto pending = std::async(std::launch::async, [&] { return kel({"watch", "s1.g1", "--until", "blocked", "--timeout", "30"}); });
  ASSERT_TRUE(waitUntil(watchRunning, 10s));
  s1_->type("printf '\\033]7501;state=blocked:id=build:kind=auth\\007'\r");
  const auto blocked = pending.get();
  EXPECT_EQ(blocked.status, 0) << blocked.err;
  kel::test::Match m;
  ASSERT_TRUE(regexMatch(blocked.out, m,
                               kel::test::Regex("\\{\"backing_id\":\"s1\\.g1\",\"state\":\"blocked\",\"at_ms\":([0-9]+),\"timeout\":false\\}\n")))
      << blocked.out;
  EXPECT_EQ(std::stoll(m[1]) % 1000, 0);
  EXPECT_NE(read38().find("\"program\":{\"state\":\"blocked\",\"ts\":" + std::to_string(std::stoll(m[1]) / 1000) + "}"),
            std::string::npos);

  // A lifecycle from an earlier whole second never ends a watch.
  s1_->type("printf '\\033]7501;state=done:id=build\\007'; echo don''e-said\r");
  ASSERT_TRUE(waitUntil([&] { s1_->output(); return read38().find("\"state\":\"done\"") != std::string::npos; }, 20s));
  const long long done_ts = std::stoll(field(read38(), "ts"));
  ASSERT_TRUE(waitUntil([&] { return ::time(nullptr) > done_ts; }, 5s));  // a later whole second
  auto stale = kel({"watch", "s1.g1", "--until", "done", "--timeout", "2"});
  EXPECT_EQ(stale.status, 3) << stale.out << stale.err;
  EXPECT_NE(stale.out.find("\"timeout\":true"), std::string::npos) << stale.out;

  auto now = kel({"watch", "s1.g1", "--until", "done", "--timeout", "0"});
  EXPECT_EQ(now.status, 3);
  EXPECT_TRUE(regexMatch(now.out, kel::test::Regex("\\{\"backing_id\":\"s1\\.g1\",\"state\":\"working\",\"at_ms\":[0-9]+,\"timeout\":true\\}\n")))
      << now.out;

  const struct {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"watch", "s1.g1", "--until", "finished"}, "kel: invalid --until 'finished'. Expected done, blocked, gone, or exited.\n"},
      {{"watch", "s1", "--until", "done"}, "kel: watch needs a backing id, not a handle: 's1'. Use the id `kel ls` prints\n"},
      {{"watch", "s1.g1"}, "kel: watch needs --until done|blocked|gone|exited\n"},
      {{"wait", "s1"}, "kel: wait needs a backing id, not a handle: 's1'. Use the id `kel new --no-attach --exec -- <argv>` prints\n"},
      {{"wait"}, "kel: missing backing id. Usage: kel wait [<host>/]<backing-id> [--timeout S]\n"},
      {{"wait", "s1.g1", "--timeout", "0"}, "kel: wait timed out after 0s: s1.g1 has not exited\n"},
      {{"wait", "s99.g1"}, "kel: no shell 's99.g1' on this host. A shell on another host is addressed as <host>/s99.g1; `kel ls` prints each one that way.\n"},
  };
  for (const auto& r : refusals) {
    auto got = kel(r.args);
    EXPECT_EQ(got.err, r.err) << r.args[0] << " " << (r.args.size() > 1 ? r.args[1] : "");
    EXPECT_EQ(got.status, r.args[0] == "wait" && r.args.size() == 4 ? 3 : 1) << got.err;
  }
}

TEST_F(ProgramStatus, TheQueryIsAnsweredIntoTheShellsOwnInput) {
  s1_->type("printf '\\033]7501;?\\007'; IFS= read -rs -t1 -d $'\\a' r; printf 'got=%q\\n' \"$r\"\r");
  ASSERT_TRUE(waitUntil([&] { s1_->output(); return s1_->seen.find("got=$'\\E]7501;?'") != std::string::npos; }, 10s))
      << s1_->seen;
  s1_->type("printf '\\033]7501;?\\033\\\\'; IFS= read -rs -t1 -d '\\' r; printf 'st=%q\\n' \"$r\"\r");
  ASSERT_TRUE(waitUntil([&] { s1_->output(); return s1_->seen.find("st=$'\\E]7501;?\\E'") != std::string::npos; }, 10s))
      << s1_->seen;
}

TEST_F(ProgramStatus, DesktopNotificationsReachTheHomesSocketOncePerBurst) {
  daemon_.reset();
  RecordingListener listener(home_.path() + "/kel.sock");
  auto notifications = [&] {
    std::vector<std::string> out;
    for (auto& body : listener.bodies(13))
      if (body.find("\"notification\"") != std::string::npos) out.push_back(body);
    return out;
  };
  // Two raised by one write reach the terminal in one read: only the last
  // is sent, though nothing was sent before it to hold the first back.
  s1_->type("printf '\\033]777;notify;T;B\\007\\033]9;N\\007'\r");
  ASSERT_TRUE(waitUntil([&] { return !notifications().empty(); }, 10s))
      << listener.bodies(13).size() << " frames; host log:\n" << readFile(home_.path() + "/dod/logs/s1.g1.log");
  ASSERT_EQ(notifications().size(), 1u) << notifications()[0];
  EXPECT_TRUE(regexMatch(notifications()[0],
                         kel::test::Regex(R"(\{"surface_key":"s1\.g1","notification":\{"title":"","body":"N"\},"ts":[0-9]+\})")))
      << notifications()[0];
  s1_->type("printf '\\033]777;notify;Build;done\\007'\r");
  ASSERT_TRUE(waitUntil([&] { return notifications().size() >= 2; }, 10s))
      << listener.bodies(13).size() << " frames; host log:\n" << readFile(home_.path() + "/dod/logs/s1.g1.log");
  EXPECT_TRUE(regexMatch(notifications()[1],
                               kel::test::Regex(R"(\{"surface_key":"s1\.g1","notification":\{"title":"Build","body":"done"\},"ts":[0-9]+\})")))
      << notifications()[1];
  // The same notification again is not sent; the next different one is.
  s1_->type("printf '\\033]777;notify;Build;done\\007'; printf '\\033]777;notify;Deploy;ok\\007'\r");
  ASSERT_TRUE(waitUntil([&] { return notifications().size() >= 3; }, 10s));
  EXPECT_NE(notifications()[2].find("\"title\":\"Deploy\""), std::string::npos) << notifications()[2];
  // A burst printed by one write is one read: its newest alone is sent.
  std::string burst;
  for (int i = 0; i < 8; ++i) burst += "\\033]777;notify;Burst;n" + std::to_string(i) + "\\007";
  s1_->type("printf '" + burst + "'\r");
  ASSERT_TRUE(waitUntil([&] {
    auto n = notifications();
    return !n.empty() && n.back().find("\"body\":\"n7\"") != std::string::npos;
  }, 15s));
  auto all = notifications();
  std::size_t bursts = 0;
  for (auto& n : all) bursts += n.find("\"title\":\"Burst\"") != std::string::npos;
  EXPECT_EQ(bursts, 1u);

  // A daemon whose version reply lacks the dismiss capability is never sent
  // the dismissal.
  auto dismiss = kel({"attention", "dismiss", "s1"});
  EXPECT_EQ(dismiss.status, 1);
  EXPECT_EQ(dismiss.err, "kel: dismiss for 's1' failed: ProgramDismissUnsupported; no retry was made. Inspect `kel ls "
                         "--json` before a fresh command\n");
  EXPECT_TRUE(listener.bodies(37).empty());

  // Nor does it take program status: the publisher says so once and backs
  // off in silence.
  const std::string log = home_.path() + "/dod/logs/s1.g1.log";
  s1_->type("printf '\\033]7501;state=done:id=x\\007'; echo re''ported\r");
  ASSERT_TRUE(waitUntil([&] { return readFile(log).find("program exchange failed") != std::string::npos; }, 10s));
  s1_->type("sleep 2; echo sl''ept\r");
  ASSERT_TRUE(waitUntil([&] { s1_->output(); return s1_->seen.find("slept") != std::string::npos; }, 10s));
  const std::string text = readFile(log);
  // The one line names the listener's refusal. The attach's first input
  // started an exchange with the daemon this test stops: when that one was
  // refused as the daemon went, the next is a sync, and when the daemon's
  // going ended it (a reset, a closed connection, or a write into the
  // connection it had closed) or it was tried between the daemon's going
  // and the listener's bind (a refused or absent socket), that is the
  // failure logged, after which the publisher stays silent, as it must,
  // through every later failure.
  EXPECT_TRUE(regexSearch(text, kel::test::Regex("program exchange failed surface=s1\\.g1 kind=(publish|sync) seq=[0-9]+ "
                                                 "err=(ProgramStatusUnavailable|ConnectionResetByPeer|EndOfStream|"
                                                 "BrokenPipe|ConnectionRefused|FileNotFound)\n")))
      << text;
  std::size_t failed = 0;
  for (std::size_t at = 0; (at = text.find("program exchange failed", at)) != std::string::npos; ++at) ++failed;
  EXPECT_EQ(failed, 1u) << text;
}

// A daemon that offers dismissal, reads the request and closes without an
// answer leaves the outcome unknown: exit 47 in words or in JSON, and the
// request went out once per run (nothing retried).
TEST_F(ProgramStatus, ADismissTheDaemonNeverAnswersIsIndeterminate) {
  daemon_.reset();
  RecordingListener listener(home_.path() + "/kel.sock", R"({"version":"0.0.0","program_dismiss_v1":true})", 37);
  auto words = kel({"attention", "dismiss", "s1"});
  EXPECT_EQ(words.status, 47) << words.err;
  EXPECT_EQ(words.out, "");
  EXPECT_EQ(words.err, "kel: dismiss for 's1' is indeterminate; no retry was made. Inspect `kel ls --json` before a "
                       "fresh command\n");
  auto json = kel({"attention", "dismiss", "s1", "--json"});
  EXPECT_EQ(json.status, 47) << json.err;
  EXPECT_EQ(json.out, "{\"status\":\"indeterminate\",\"handle\":\"s1\",\"accepted\":null,\"changed\":null,"
                      "\"error_name\":\"ProgramDismissIndeterminate\"}\n");
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(listener.bodies(37), (std::vector<std::string>{R"({"handle":"s1","id":null})", R"({"handle":"s1","id":null})"}));
}

// Checkpoints left by an earlier daemon: one filed under another key's name
// is quarantined by the next daemon's start, one whose name attributes to no
// key stays, and nothing is deleted.
TEST(ProgramBaseline, TheDaemonsStartQuarantinesAMisfiledCheckpointAndKeepsTheRest) {
  test::TempHome home;
  const std::string dir = home.path() + "/attention-program";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  program_status::Snapshot snapshot;
  snapshot.instance = std::string(32, 'a');
  const std::string misfiled = program_status_store::filename("s7.g1");
  writeFile(dir + "/" + misfiled, *program_status_store::encodeFile("s8.g1", snapshot));
  const std::string ambiguous = "ambiguous-" + std::string(54, 'x') + ".json";
  writeFile(dir + "/" + ambiguous, "{}");
  auto kel = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args, {"KEL_HOME=" + home.path()});
  };
  auto up = kel({"daemon", "--ensure"});
  ASSERT_EQ(up.status, 0) << up.err;
  const std::string quarantine = dir + "/quarantine/" + misfiled.substr(0, 64);
  std::string moved;
  EXPECT_TRUE(waitUntil([&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(quarantine, ec))
      if (regexMatch(e.path().filename().string(), kel::test::Regex("checkpoint\\.[0-9a-f]{32}\\.[0-9]+")))
        moved = e.path();
    return !moved.empty();
  }, 10s));
  EXPECT_EQ(readFile(moved), *program_status_store::encodeFile("s8.g1", snapshot));
  EXPECT_NE(::access((dir + "/" + misfiled).c_str(), F_OK), 0);
  EXPECT_EQ(readFile(dir + "/" + ambiguous), "{}");
  EXPECT_TRUE(waitUntil([&] {
    return readFile(home.path() + "/daemon-stderr.log").find("unattributed program checkpoint preserved") !=
           std::string::npos;
  }, 10s)) << readFile(home.path() + "/daemon-stderr.log");
  (void)kel({"daemon", "--stop"});
}

// The broker's start through the real daemon: a fresh home gets both
// private directories, loose quarantine entries and odd names are left in
// place with their warnings at every start, and a worker pool above 4096
// fails the start before the socket exists.
TEST(ProgramBaseline, TheDaemonsStartMakesItsDirectoriesAndRefusesAnOversizedPool) {
  test::TempHome home;
  auto kel = [&](std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), KEL_BINARY);
    env.push_back("KEL_HOME=" + home.path());
    return test::run(args, env);
  };
  const std::string dir = home.path() + "/attention-program";
  auto refused = kel({"daemon", "--ensure"}, {"KEL_DAEMON_RPC_POOL_MAX=4097"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(::access((home.path() + "/kel.sock").c_str(), F_OK), 0);
  EXPECT_TRUE(waitUntil([&] {
    return readFile(home.path() + "/daemon-stderr.log").find("ProgramReadyCapacity") != std::string::npos;
  }, 10s)) << refused.err << readFile(home.path() + "/daemon-stderr.log");
  // A push sender that cannot start fails the start the same way, after
  // the broker it created is taken down again.
  ::truncate((home.path() + "/daemon-stderr.log").c_str(), 0);
  auto no_sender = kel({"daemon", "--ensure"}, {"KEL_TEST_PUSH_SENDER_START_REFUSED=1"});
  EXPECT_NE(no_sender.status, 0);
  EXPECT_NE(::access((home.path() + "/kel.sock").c_str(), F_OK), 0);
  EXPECT_TRUE(waitUntil([&] {
    return readFile(home.path() + "/daemon-stderr.log").find("SystemResources") != std::string::npos;
  }, 10s)) << no_sender.err << readFile(home.path() + "/daemon-stderr.log");

  auto up = kel({"daemon", "--ensure"});
  ASSERT_EQ(up.status, 0) << up.err;
  for (const std::string& d : {dir, dir + "/quarantine"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  (void)kel({"daemon", "--stop"});
  std::string upper = program_status_store::filename("s4.g1").substr(0, 64);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  writeFile(dir + "/quarantine/" + upper + ".json", "x");
  const std::string ambiguous = "ambiguous-" + std::string(54, 'a') + ".json";  // 69 bytes
  writeFile(dir + "/" + ambiguous, "{}");
  writeFile(dir + "/" + std::string(63, 'a') + ".json", "{}");  // 68 bytes
  writeFile(dir + "/" + std::string(65, 'a') + ".json", "{}");  // 70 bytes
  for (int start = 1; start <= 2; ++start) {
    ::truncate((home.path() + "/daemon-stderr.log").c_str(), 0);
    auto again = kel({"daemon", "--ensure"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(waitUntil([&] {
      const std::string log = readFile(home.path() + "/daemon-stderr.log");
      return log.find("unattributed program quarantine entry preserved") != std::string::npos &&
             log.find("unattributed program checkpoint preserved") != std::string::npos;
    }, 10s)) << readFile(home.path() + "/daemon-stderr.log");
    for (const char* line : {"quarantine entry", "checkpoint"}) {
      EXPECT_TRUE(regexSearch(readFile(home.path() + "/daemon-stderr.log"),
                                    kel::test::Regex(std::string(R"((^|\n)warning \(program_status_broker\): \S+ unattributed )"
                                                           R"(program )") +
                                               line + " preserved\n")))
          << readFile(home.path() + "/daemon-stderr.log");
    }
    (void)kel({"daemon", "--stop"});
  }
  EXPECT_EQ(readFile(dir + "/quarantine/" + upper + ".json"), "x");
  EXPECT_EQ(readFile(dir + "/" + ambiguous), "{}");
  EXPECT_EQ(readFile(dir + "/" + std::string(63, 'a') + ".json"), "{}");
  EXPECT_EQ(readFile(dir + "/" + std::string(65, 'a') + ".json"), "{}");
  const std::string log = readFile(home.path() + "/daemon-stderr.log");
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.find("unattributed program checkpoint preserved", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 1u);  // the 68- and 70-byte names say nothing
}

// A host sends its notifications to the daemon of the attention home that
// KEL_ATTENTION_HOME names in its environment, not to its own home's.
TEST_F(ProgramStatus, NotificationsGoToTheAttentionHomesDaemon) {
  daemon_.reset();
  test::TempDir attention;
  RecordingListener at_home(home_.path() + "/kel.sock");
  RecordingListener at_attention(attention.path() + "/kel.sock");
  env_.set("KEL_ATTENTION_HOME", attention.path());
  test::HostSpawner hosts(home_.path(), test::daemonHost<programHost>);
  const std::string shell = ::access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh";
  ASSERT_TRUE(hosts.start("s2.g1", shell));
  test::Typist s2(home_.path() + "/dod/s2.g1");
  ASSERT_TRUE(s2.ok());
  s2.type("printf '\\033]9;N\\007'\r");
  auto notified = [](RecordingListener& l) {
    for (auto& body : l.bodies(13))
      if (body.find("\"surface_key\":\"s2.g1\",\"notification\"") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(waitUntil([&] { return notified(at_attention); }, 10s))
      << "host log:\n" << readFile(home_.path() + "/dod/logs/s2.g1.log");
  EXPECT_FALSE(notified(at_home));
  if (auto p = ipc::probeSessionBy(home_.path() + "/dod/s2.g1", ipc::Deadline::after(2'000'000'000ull))) {
    test::killGroup(p->info.pid);
    (void)ipc::send(p->fd, ipc::Tag::Kill, {});
  }
}

// Through the built kel: of the two notifications one write of a task
// raises, its session host sends the home's daemon only the last.
TEST(ProgramStatusThroughKel, OneReadSendsItsLastNotification) {
  test::TempHome home;
  test::EnvGuard env{"HOME", "SHELL", "ENV", "DOD_SESSION", "DOD_SESSION_PREFIX", "KEL_ATTENTION_HOME"};
  env.set("HOME", home.path());
  env.set("SHELL", "/bin/sh");
  for (const char* v : {"ENV", "DOD_SESSION", "DOD_SESSION_PREFIX", "KEL_ATTENTION_HOME"}) env.unset(v);
  auto kel = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args, {"KEL_HOME=" + home.path()});
  };
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    (void)kel({"daemon", "--ensure"});
    (void)kel({"kill", "--all", "localhost", "--yes"});
    (void)kel({"daemon", "--stop"});
    test::killHomeProcesses(home.path());
  }};
  // The task prints once the daemon has made way for the listener.
  const std::string go = home.path() + "/go";
  auto task = kel({"new", "--no-attach", "--exec", "--", "sh", "-c",
                   "while [ ! -e " + go + " ]; do sleep 0.05; done; "
                   "printf '\\033]777;notify;T;B\\007\\033]9;N\\007'; exec sleep 60"});
  ASSERT_EQ(task.status, 0) << task.out << task.err;
  ASSERT_FALSE(task.out.empty());
  const std::string backing = task.out.substr(0, task.out.size() - 1);
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  std::optional<RecordingListener> listener;
  listener.emplace(home.path() + "/kel.sock");
  auto notifications = [&] {
    std::vector<std::string> out;
    for (auto& body : listener->bodies(13))
      if (body.find("\"notification\"") != std::string::npos) out.push_back(body);
    return out;
  };
  writeFile(go, "");
  ASSERT_TRUE(waitUntil([&] { return !notifications().empty(); }, 20s))
      << "host log:\n" << readFile(home.path() + "/dod/logs/" + backing + ".log");
  ASSERT_EQ(notifications().size(), 1u) << notifications()[0];
  EXPECT_TRUE(regexMatch(notifications()[0], kel::test::Regex("\\{\"surface_key\":\"" + backing +
                                                                  "\",\"notification\":\\{\"title\":\"\",\"body\":\"N\"\\},"
                                                                  "\"ts\":[0-9]+\\}")))
      << notifications()[0];
  listener.reset();
}

}  // namespace
}  // namespace kel
