// The attention doctor's readings of a home: the hooks' failure log, the
// agent owner recorded in attention.json (a live, an exited and a replaced
// process), jq on PATH, the daemon's attention member and the two forms of
// the report with its status line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "attention/attention.h"
#include "attention/attention_doctor.h"
#include "base/strict_json.h"
#include "state/process_birth.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace kel::attention_doctor {
namespace attention_doctor_test {

// Five fields parted by tabs: time, surface key, operation, exit code and kind. There is no
// newline, so the cases can add a stray tab or join lines themselves.
const std::string kLine = "1000\ts-1\tstate\t7\tsubmit_failed";

std::string lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kLine + "\n";
  return out;
}

TEST(AttentionShared, SurfaceKeyReasonJsonAndObservationFiles) {
  test::EnvGuard env;
  env.set("DOD_SESSION", "");
  env.set("TERM_SESSION_ID", "x");
  EXPECT_EQ(attention::resolveSurfaceKeyFromEnvChecked().value(), "x");
  env.set("DOD_SESSION", std::string(256, 'k'));
  EXPECT_EQ(attention::resolveSurfaceKeyFromEnvChecked().value().size(), 256u);
  // A DOD_SESSION that is too long is an error of its own. It does not fall back to
  // TERM_SESSION_ID, which still holds "x" here.
  env.set("DOD_SESSION", std::string(257, 'k'));
  EXPECT_EQ(attention::resolveSurfaceKeyFromEnvChecked().error(), Error::SurfaceKeyTooLong);
  env.unset("DOD_SESSION");
  env.unset("TERM_SESSION_ID");
  EXPECT_EQ(attention::resolveSurfaceKeyFromEnvChecked().error(), Error::SurfaceKeyMissing);

  // States match exactly, with neither case folding nor trimming.
  EXPECT_EQ(attention::parseState("Blocked").error(), Error::UnknownState);
  EXPECT_EQ(attention::parseState("blocked ").error(), Error::UnknownState);
  // 300 characters are cut to 256. The colour sequence on the next line vanishes whole, not just
  // its escape byte, so no "[31m" is left behind.
  EXPECT_EQ(attention::truncateReason(std::string(300, 'a')), std::string(256, 'a'));
  EXPECT_EQ(attention::truncateReason("\x1b[31m"), "");
  std::string json;
  attention::appendJsonString(json, "\x01\x7f");
  EXPECT_EQ(json, "\"\\u0001\x7f\"");

  test::TempDir dir;
  test::writeFile(dir.file("f"), "x");
  // The link leads to a file that opens under its own name, so the refusal is due to the link
  // itself.
  ASSERT_EQ(::symlink(dir.file("f").c_str(), dir.file("l").c_str()), 0);
  auto fd = attention::openObservationFile(dir.file("f"));
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_EQ(attention::openObservationFile(dir.file("l")).error(), Error::NotRegularFile);
  EXPECT_EQ(attention::openObservationFile(dir.path()).error(), Error::NotRegularFile);
  // A missing file has its own error, distinct from one of the wrong type.
  EXPECT_EQ(attention::openObservationFile(dir.file("none")).error(), Error::FileNotFound);
}

TEST(AttentionDoctor, HookLogIsReadWholeOrNotAtAll) {
  test::TempHome home;
  const std::string log = home.file("attention-hook-failures.log");
  // Reads the log afresh on each call, so a case only has to rewrite the file.
  auto read = [&] { return readHookFailures(home.path()); };
  EXPECT_FALSE(read().unreadable);  // no log at all
  EXPECT_TRUE(read().records.empty());

  // Blank lines before and after the record are skipped and do not count as broken ones.
  test::writeFile(log, "\n" + kLine + "\n\n");
  auto one = read();
  ASSERT_FALSE(one.unreadable);
  ASSERT_EQ(one.records.size(), 1u);
  EXPECT_EQ(one.records[0].timestamp_unix, 1000);
  EXPECT_EQ(one.records[0].surface_key, "s-1");
  EXPECT_EQ(one.records[0].operation, "state");
  EXPECT_EQ(one.records[0].exit_code, 7);
  EXPECT_EQ(one.records[0].kind, "submit_failed");
  auto moved = std::move(one);  // the records' texts stay valid
  EXPECT_EQ(moved.records[0].kind, "submit_failed");

  // 32 records are the most a log may hold. With 33 the whole log is unreadable; it is not cut to
  // the first or last 32.
  test::writeFile(log, lines(32));
  EXPECT_EQ(read().records.size(), 32u);
  // In order: a sixth field made by the trailing tab, one record too many, exit codes just outside
  // 1 to 255, an operation that is not accepted, a space inside the surface key, and a negative
  // time. The last case starts with a good line, which shows that one bad line discards the good
  // ones too.
  const std::string broken[] = {
      kLine + "\t",
      lines(33),
      "1000\ts-1\tstate\t0\tsubmit_failed",
      "1000\ts-1\tstate\t256\tsubmit_failed",
      "1000\ts-1\tdismiss\t7\tsubmit_failed",
      "1000\ts 1\tstate\t7\tsubmit_failed",
      kLine + "\n" + "-1\ts-1\tstate\t7\tsubmit_failed",
  };
  for (const auto& b : broken) {
    test::writeFile(log, b);
    auto r = read();
    EXPECT_TRUE(r.unreadable) << b;
    EXPECT_TRUE(r.records.empty()) << b;
  }
  // 8,192 bytes are read, one more is too many.
  std::string exact = kLine + "\n";
  // The record and its newline take 31 bytes, so 8,161 more newlines bring the file to 8,192.
  // Blank lines add no records, so size is the one thing that changes between this case and the
  // next.
  exact += std::string(8192 - exact.size(), '\n');
  test::writeFile(log, exact);
  EXPECT_FALSE(read().unreadable);
  test::writeFile(log, exact + "\n");
  EXPECT_TRUE(read().unreadable);
  // A link or a directory is unreadable, never followed.
  ::unlink(log.c_str());
  // The target holds a valid record, so following the link would have given a readable log.
  test::writeFile(home.file("real.log"), kLine);
  ASSERT_EQ(::symlink(home.file("real.log").c_str(), log.c_str()), 0);
  EXPECT_TRUE(read().unreadable);
  ::unlink(log.c_str());
  // The link was unlinked first because mkdir fails on a name that already exists.
  ASSERT_EQ(::mkdir(log.c_str(), 0700), 0);
  EXPECT_TRUE(read().unreadable);
}

// Files the envelope under "s1.g1", the key the owner test asks for. The envelope is inserted
// unchecked, so a case can pass a value of the wrong type.
std::string storeWith(const std::string& envelope) {
  return R"({"version":1,"envelopes":{"s1.g1":)" + envelope + "}}";
}

std::string identityJson(const process_birth::Identity& id) {
  std::string out;
  attention::appendIdentityJson(out, id);
  return out;
}

TEST(AttentionDoctor, AgentOwnerFollowsTheStoredIdentity) {
  test::TempHome home;
  const std::string store = home.file("attention.json");
  // Reads the store again on every call, so each rewrite of the file below is seen at once.
  auto owner = [&] { return classifyOwner(home.path(), std::string_view("s1.g1")); };
  EXPECT_EQ(owner().owner, AgentOwner::unowned);  // no store
  // Without a surface key there is no envelope to look up, which counts as unowned and not as an
  // error.
  EXPECT_EQ(classifyOwner(home.path(), std::nullopt).owner, AgentOwner::unowned);
  // The first five cases spoil the document or the envelope itself and read as unreadable. The
  // last three are sound as far as the envelope and only lack an owner: no entry for the key, no
  // agent, or an agent whose boot id is "x". Such an agent counts as none and does not make the
  // store unreadable.
  const struct {
    std::string text;
    AgentOwner owner;
  } cases[] = {
      {"[]", AgentOwner::unreadable},
      {R"({"version":2,"envelopes":{}})", AgentOwner::unreadable},
      {R"({"version":"1","envelopes":{}})", AgentOwner::unreadable},
      {"{", AgentOwner::unreadable},
      {storeWith("[]"), AgentOwner::unreadable},
      {R"({"version":1,"envelopes":{}})", AgentOwner::unowned},
      {storeWith(R"({"state":"working","ts":1})"), AgentOwner::unowned},
      {storeWith(R"({"agent":{"pid":1,"start":1,"micros":0,"boot_id":"x"},"ts":1})"), AgentOwner::unowned},
  };
  for (const auto& c : cases) {
    test::writeFile(store, c.text);
    auto r = owner();
    EXPECT_EQ(r.owner, c.owner) << c.text;
    // A pid is reported only along with an owner that was recorded, live or exited.
    EXPECT_FALSE(r.pid) << c.text;
  }

  auto self = process_birth::Identity::capture(::getpid());
  ASSERT_TRUE(self);
  // The test's own process is the one owner sure to be alive during the check.
  test::writeFile(store, storeWith(R"({"agent":)" + identityJson(*self) + R"(,"ts":1})"));
  EXPECT_EQ(owner().owner, AgentOwner::live);
  EXPECT_EQ(owner().pid, std::optional<std::int32_t>(::getpid()));

  // The same pid with another start time is a process that replaced it.
  auto replaced = *self;
  replaced.start += 1;
  test::writeFile(store, storeWith(R"({"agent":)" + identityJson(replaced) + R"(,"ts":1})"));
  EXPECT_EQ(owner().owner, AgentOwner::exited);
  // The pid is still given although its owner is gone, so the report can name it.
  EXPECT_EQ(owner().pid, std::optional<std::int32_t>(::getpid()));

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Captured before waitpid, because the exited child keeps its pid as a zombie until it is
  // reaped. The capture can still fail, hence the condition further down.
  auto gone = process_birth::Identity::capture(child);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  if (gone) {
    test::writeFile(store, storeWith(R"({"agent":)" + identityJson(*gone) + R"(,"ts":1})"));
    // After the wait the pid is free. Even if another process took it at once, the start time
    // would differ and the owner would still read as exited.
    EXPECT_EQ(owner().owner, AgentOwner::exited);
  }
}

TEST(AttentionDoctor, PathSearchAndTheDaemonsAttentionMember) {
  test::TempDir dir;
  const std::string jq = dir.file("jq");
  // The content does not matter, as the file is never run; the search needs the name and the
  // execute permission set next.
  test::writeFile(jq, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(jq.c_str(), 0755), 0);
  // The empty entries, at the front and between the two colons, are passed over, and a directory
  // that does not exist does not end the search. The result is the full path, not the bare name.
  EXPECT_EQ(findOnPath(":/nonexistent-x::" + dir.path(), "jq"), std::optional<std::string>(jq));
  EXPECT_EQ(findOnPath(std::string_view(""), "jq"), std::nullopt);
  EXPECT_EQ(findOnPath(std::nullopt, "jq"), std::nullopt);
  // A relative entry is never searched, even when it would find one.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  EXPECT_EQ(findOnPath(std::string_view("."), "jq"), std::nullopt);
  // The working directory belongs to the whole process, so it is moved out of the temporary
  // directory before later tests run.
  ASSERT_EQ(::chdir("/"), 0);

  EXPECT_EQ(keyPresentInJson(R"({"shells":[],"attention":{"s1.g1":{}}})", "s1.g1"), std::optional<bool>(true));
  // The stored key "s1.g10" begins with "s1.g1", so a search by prefix or substring would wrongly
  // answer true.
  EXPECT_EQ(keyPresentInJson(R"({"attention":{"s1.g10":{}}})", "s1.g1"), std::optional<bool>(false));
  // An attention member that is an array or absent means the key is not cached. An error document
  // or a root that is not an object gives no answer at all, which is nullopt and not false.
  EXPECT_EQ(keyPresentInJson(R"({"attention":[]})", "s1.g1"), std::optional<bool>(false));
  EXPECT_EQ(keyPresentInJson(R"({"shells":[]})", "s1.g1"), std::optional<bool>(false));
  EXPECT_EQ(keyPresentInJson(R"({"error":"x"})", "s1.g1"), std::nullopt);
  EXPECT_EQ(keyPresentInJson("[]", "s1.g1"), std::nullopt);
}

// Stands in for a broker that answers but does not hold the key. When no key is passed there is
// nothing to look up, so the second member stays empty.
BrokerProbe answeringProbe(std::string_view, std::optional<std::string_view> key) {
  return BrokerProbe{true, key ? std::optional<bool>(false) : std::nullopt};
}

TEST(AttentionDoctor, ReportFormsAndTheirStatus) {
  test::TempHome home;
  test::EnvGuard env;
  // Values from the developer's own shell would otherwise change the home source and the status
  // line.
  env.unset("KEL_ATTENTION_HOME");
  env.unset("KEL_ATTENTION_BIN");
  env.set("DOD_SESSION", "s1.g1");
  test::writeFile(home.file("attention-hook-failures.log"), kLine + "\n");
  auto r = collect(nullptr);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->home_source, kel_home::AttentionHomeSource::kel_home);
  const std::string plain = formatPlain(*r);
  // Checks chosen lines instead of the whole text because some rows, such as the one for jq,
  // depend on the machine. The leading newline ties a piece to the start of a line.
  for (const std::string& want : {
           std::string("kel attention doctor\n  bin            (KEL_ATTENTION_BIN unset)\n"),
           "\n  home           " + home.path() + "  (source: KEL_HOME)\n",
           "\n  socket         " + home.path() + "/kel.sock  (NOT connectable)\n",
           "\n  owner          (no " + home.path() + "/kel.pid)\n",
           std::string("\n  surface key    s1.g1  (cached: unknown)\n"),
           std::string("\n  agent owner    (none — the envelope clears only on SessionEnd or --clear)\n"),
           std::string("\n  recent hook submit failures: 1\n    1000 surface=s-1 operation=state rc=7 kind=submit_failed\n"),
           std::string("\n  status         KEL_ATTENTION_BIN unset — no submit path. Set it to the bundled kel "
                       "binary, or run inside a Kel.app surface.\n"),
       })
    EXPECT_NE(plain.find(want), std::string::npos) << want << "\n---\n" << plain;

  const std::string json = formatJson(*r);
  auto tree = strict_json::parseTree(json);
  ASSERT_TRUE(tree) << json;
  const auto& root = tree->root();
  ASSERT_EQ(root.kind, strict_json::Value::Kind::Object);
  // The count matches the 18 names listed below, so together the two checks rule out an extra
  // top-level member.
  EXPECT_EQ(root.count, 18u);
  const char* order[] = {"bin", "bin_absolute", "bin_executable", "home", "home_source", "socket_path",
                         "socket_connectable", "owner_pid", "owner_alive", "owner_exe", "surface_key", "key_cached",
                         "jq", "agent_owner_pid", "agent_owner", "hook_submit_failures",
                         "hook_failure_log_unreadable", "status"};
  std::size_t at = 0;
  for (const char* name : order) {
    // Each search starts where the last name was found, so a name that appears only earlier in the
    // text fails. The quotes and the colon keep "bin" from matching "bin_absolute".
    const auto next = json.find("\"" + std::string(name) + "\":", at);
    ASSERT_NE(next, std::string::npos) << name << " out of order in " << json;
    at = next;
  }
  EXPECT_NE(json.find(R"("bin":null,)"), std::string::npos);
  EXPECT_NE(json.find(R"("home_source":"kel_home")"), std::string::npos);
  // The plain form prints this same missing answer as "unknown".
  EXPECT_NE(json.find(R"("key_cached":null)"), std::string::npos);
  EXPECT_NE(json.find(R"("agent_owner":"unowned")"), std::string::npos);
  EXPECT_NE(json.find(R"("hook_submit_failures":[{"timestamp_unix":1000,"surface_key":"s-1","operation":"state","exit_code":7,"kind":"submit_failed"}])"),
            std::string::npos)
      << json;

  // An owner whose pid another process now holds is named exited, with that pid.
  auto self = process_birth::Identity::capture(::getpid());
  ASSERT_TRUE(self);
  auto replaced = *self;
  replaced.start += 1;
  test::writeFile(home.file("attention.json"), storeWith(R"({"agent":)" + identityJson(replaced) + R"(,"ts":1})"));
  // A report is a snapshot, so a change to the store or the environment shows only after
  // collecting again.
  r = collect(nullptr);
  ASSERT_TRUE(r);
  EXPECT_NE(formatPlain(*r).find("\n  agent owner    pid " + std::to_string(::getpid()) + " (exited)\n"),
            std::string::npos)
      << formatPlain(*r);
  EXPECT_NE(formatJson(*r).find(R"("agent_owner_pid":)" + std::to_string(::getpid()) + R"(,"agent_owner":"exited")"),
            std::string::npos)
      << formatJson(*r);
  ::unlink(home.file("attention.json").c_str());

  // Each status in its turn.
  env.set("KEL_ATTENTION_BIN", "bin/kel");
  r = collect(nullptr);
  EXPECT_NE(formatPlain(*r).find("  bin            bin/kel  (NOT absolute, NOT executable)\n"), std::string::npos);
  EXPECT_EQ(statusText(*r), "KEL_ATTENTION_BIN is set but not an absolute executable — hooks resolve nothing.");
  env.set("KEL_ATTENTION_BIN", "/bin/sh");
  r = collect(nullptr);
  EXPECT_TRUE(statusText(*r).starts_with("broker socket unreachable"));
  r = collect(&answeringProbe);
  EXPECT_EQ(r->key_cached, std::optional<bool>(false));
  EXPECT_TRUE(statusText(*r).starts_with("submit reaches the broker but"));
  // Both variables must go, since TERM_SESSION_ID is the fallback for the surface key. The status
  // then names the missing key, not an uncached one.
  env.unset("DOD_SESSION");
  env.unset("TERM_SESSION_ID");
  r = collect(&answeringProbe);
  EXPECT_TRUE(statusText(*r).starts_with("no surface key"));
  EXPECT_NE(formatPlain(*r).find("  surface key    (none — no DOD_SESSION / TERM_SESSION_ID)\n"), std::string::npos);
  // A relative KEL_HOME makes collect itself fail, so there is no report and no status line.
  env.set("KEL_HOME", "rel/home");
  EXPECT_EQ(collect(nullptr).error(), Error::KelHomeNotAbsolute);
}

}  // namespace
}  // namespace kel::attention_doctor
