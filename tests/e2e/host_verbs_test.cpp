// `kel host ls|rm` and `kel config program-resume` through the built binary
// on a temporary home: the first import, listing, removal under the writer
// lock, and the switch file.
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/build_paths.h"
#include "support/json.h"
#include "support/temp_home.h"

namespace kel {
namespace host_verbs_test {

using nlohmann::json;

// Runs the built kel binary against throwaway directories and checks exit status, exact output and
// the files left in its home. Homes owns two temporary directories, one serving as HOME and one as
// the parent of KEL_HOME, so a test's runs share state only through the files there. Most tests
// seed config.json with writeRegistry, run a verb through Homes::kel, then read the file back with
// registry(). The last two do the same for the program-resume switch file.
struct Homes {
  test::TempDir account;  // HOME
  test::TempDir dir;
  std::string home;       // KEL_HOME
  // By default the home is a path that does not exist yet, so a first run starts from nothing.
  // With default_home it is .kel under HOME; KEL_HOME is still set then, so only the path differs
  // between the two cases.
  explicit Homes(bool default_home = false) {
    home = default_home ? account.path() + "/.kel" : dir.path() + "/h";
  }
  test::RunResult kel(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    args.insert(args.begin(), KEL_BINARY);
    env.push_back("KEL_HOME=" + home);
    env.push_back("HOME=" + account.path());
    return test::run(args, env);
  }
  std::string registry() const { return test::readFile(home + "/config.json"); }
};

// Values are pasted in without JSON escaping, so they must hold no quotes or backslashes. Every
// entry gets the same source_id.
std::string hostObject(const std::string& name, const std::string& dest, bool connected = true) {
  return "{\"source_id\":\"h-1\",\"display_name\":\"" + name + "\",\"ssh_host\":\"" + dest +
         "\",\"connected\":" + (connected ? "true" : "false") + "}";
}

// def is raw JSON, not a name: pass "\"box\"" with its quotes to make box the default. The file is
// written directly, without taking the writer lock.
void writeRegistry(const Homes& h, const std::vector<std::string>& hosts, const std::string& def = "null") {
  std::filesystem::create_directories(h.home);
  std::string doc = "{\"version\":1,\"default_host\":" + def + ",\"hosts\":[";
  for (std::size_t i = 0; i < hosts.size(); ++i) doc += (i ? "," : "") + hosts[i];
  test::writeFile(h.home + "/config.json", doc + "]}");
}

TEST(HostVerb, FreshHomeImportsNothingOnce) {
  Homes h;
  auto r = h.kel({"host", "ls"}, {"KEL_LOG_LEVEL=debug"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No hosts configured. `kel up <host>` adds one.\n");
  EXPECT_NE(r.err.find("imported 0 hosts into " + h.home + "/config.json"), std::string::npos) << r.err;
  EXPECT_EQ(h.registry(), "{\n  \"version\": 1,\n  \"default_host\": null,\n  \"hosts\": []\n}");
  struct stat st {};
  ASSERT_EQ(::stat((h.home + "/config.json").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Same log level as the first run, so a missing message means no second import and not a hidden
  // line.
  auto again = h.kel({"host", "ls"}, {"KEL_LOG_LEVEL=debug"});
  EXPECT_EQ(again.err.find("imported"), std::string::npos) << again.err;
}

TEST(HostVerb, DefaultHomeImportsTheUserConfigurationHosts) {
  Homes h(true);
  std::filesystem::create_directories(h.account.path() + "/.config/kel");
  // Both tables point at web1, so they collapse into one row, named a although b comes first in
  // the file.
  test::writeFile(h.account.path() + "/.config/kel/config.toml", "[hosts.b]\nssh = \"web1\"\n[hosts.a]\nssh = \"web1\"\n");
  auto r = h.kel({"host", "ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a\tweb1\tnot_connected\n");

  // A home chosen elsewhere imports only its own client registry.
  Homes other;
  std::filesystem::create_directories(other.account.path() + "/.config/kel");
  test::writeFile(other.account.path() + "/.config/kel/config.toml", "[hosts.a]\nssh = \"web1\"\n");
  EXPECT_EQ(other.kel({"host", "ls"}).out, "No hosts configured. `kel up <host>` adds one.\n");
}

TEST(HostVerb, ClientRegistryRowsMergeByDestination) {
  Homes h;
  std::filesystem::create_directories(h.home);
  // Two sessions share u@web2; the one row left takes its name from the later created_at. The
  // destination is split into user u and host web2, and port 22 is filled in.
  test::writeFile(h.home + "/libkel-sessions.json",
                  "{\"version\":5,\"sessions\":[{\"host\":\"old\",\"ssh_host\":\"u@web2\",\"created_at\":\"2024-01-01\"},"
                  "{\"host\":\"new\",\"ssh_host\":\"u@web2\",\"created_at\":\"2024-02-01\"}]}");
  auto r = h.kel({"host", "ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "new\tu@web2\n");
  auto doc = json::parse(h.registry());
  ASSERT_EQ(doc["hosts"].size(), 1u);
  EXPECT_EQ(doc["hosts"][0]["hostname"], "web2");
  EXPECT_EQ(doc["hosts"][0]["username"], "u");
  EXPECT_EQ(doc["hosts"][0]["port"], 22);
  EXPECT_EQ(doc["hosts"][0]["connected"], true);
  std::string id = doc["hosts"][0]["source_id"];
  // The prefix h- plus 16 more characters.
  EXPECT_EQ(id.size(), 18u);
  EXPECT_TRUE(id.starts_with("h-"));
}

TEST(HostVerb, ListingMarksAndRefusals) {
  Homes h;
  std::vector<std::string> hosts;
  // Destinations d0 to d64 all differ, so merging cannot explain the missing row: 64 are listed,
  // one is counted as skipped, and the status stays 0.
  for (int i = 0; i < 65; ++i) hosts.push_back(hostObject("h" + std::to_string(i), "d" + std::to_string(i)));
  writeRegistry(h, hosts);
  auto many = h.kel({"host", "ls"});
  EXPECT_EQ(many.status, 0);
  EXPECT_EQ(std::count(many.out.begin(), many.out.end(), '\n'), 64);
  EXPECT_NE(many.err.find("config.json: skipped 1 unreadable host entries"), std::string::npos) << many.err;

  // A destination ssh would take for an option is still listed, with the reason in place of the
  // usual marks. The second entry carries every mark at once, which pins their order.
  writeRegistry(h,
                {hostObject("evil", "-oProxyCommand=x"),
                 "{\"source_id\":\"x\",\"display_name\":\"t\",\"ssh_host\":\"t1\",\"term\":\"xterm\","
                 "\"forward_agent\":true,\"connected\":false}"},
                "\"t\"");
  auto marks = h.kel({"host", "ls"});
  EXPECT_EQ(marks.out,
            "evil\t-oProxyCommand=x\tunusable: its ssh destination starts with '-', which ssh reads as an option\n"
            "t\tt1\tforward_agent\tterm=xterm\tdefault\tnot_connected\n");

  test::writeFile(h.home + "/config.json", "{\"version\":2,\"hosts\":[]}");
  auto newer = h.kel({"host", "ls"});
  EXPECT_EQ(newer.status, 1);
  EXPECT_EQ(newer.err, "kel: " + h.home + "/config.json is a newer schema than this Kel; it is left as it is\n");
  EXPECT_EQ(h.registry(), "{\"version\":2,\"hosts\":[]}");
}

TEST(HostVerb, RemoveByNameThenByDestination) {
  Homes h;
  // The word box is the name of the first entry and the destination of the second. The exact name
  // wins, and removing that entry also resets default_host to null.
  writeRegistry(h, {hostObject("box", "b1"), hostObject("other", "box"), hostObject("c", "c1")}, "\"box\"");
  auto none = h.kel({"host", "rm", "nosuch"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "kel: no configured host 'nosuch'. Run 'kel host ls' for the list.\n");

  auto r = h.kel({"host", "rm", "box"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed box from " + h.home + "/config.json.\n");
  auto doc = json::parse(h.registry());
  ASSERT_EQ(doc["hosts"].size(), 2u);
  EXPECT_EQ(doc["hosts"][0]["display_name"], "other");
  EXPECT_TRUE(doc["default_host"].is_null());
  // No exact name left: the entry that answers to the destination goes.
  EXPECT_EQ(h.kel({"host", "rm", "box"}).status, 0);
  EXPECT_EQ(json::parse(h.registry())["hosts"].size(), 1u);

  // Skipped entries make the registry read-only for writers.
  writeRegistry(h, {hostObject("a", "a1"), "{\"display_name\":\"bad\"}"});
  // Entry a is well formed and would match; the unreadable neighbour alone causes the refusal,
  // since a rewrite could lose it.
  auto partial = h.kel({"host", "rm", "a"});
  EXPECT_EQ(partial.status, 1);
  EXPECT_NE(partial.err.find("has entries this Kel cannot read, so it will not rewrite it"), std::string::npos);
}

TEST(HostVerb, RemoveWaitsForTheWriterLockThenRefuses) {
  Homes h;
  writeRegistry(h, {hostObject("a", "a1")});
  const std::string before = h.registry();
  // The home must exist by now, as open creates the lock file but no directories. O_CLOEXEC keeps
  // the spawned kel from inheriting this descriptor, and with it the lock.
  int fd = ::open((h.home + "/config.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto t0 = std::chrono::steady_clock::now();
  auto r = h.kel({"host", "rm", "a"});
  auto elapsed = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  // Set 100 ms under the 2000 ms budget, with no upper bound, so a slow machine cannot fail it.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
  EXPECT_NE(r.err.find("config lock timeout home=" + h.home + " budget_ms=2000"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("kel: " + h.home + "/config.json is locked by another writer; retry\n")) << r.err;
  EXPECT_EQ(h.registry(), before);
}

TEST(ConfigVerb, ProgramResumeSwitch) {
  Homes h;
  auto show = h.kel({"config", "program-resume"});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out, "program-resume: on (default)\n");
  auto off = h.kel({"config", "program-resume", "off"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "program-resume: off\n");
  // The file holds the bare word, with no newline.
  EXPECT_EQ(test::readFile(h.home + "/program-resume"), "off");
  EXPECT_EQ(h.kel({"config", "program-resume", "on"}).out, "program-resume: on\n");
  // Counts temporary files still present after two writes of the switch.
  int leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(h.home)) {
    leftovers += e.path().filename().string().starts_with("program-resume.tmp-");
  }
  EXPECT_EQ(leftovers, 0);
}

// Standard output that cannot be written: the switch is set all the same,
// and the message says the file holds it and what failed instead.
TEST(ConfigVerb, FullStandardOutputNamesWhatFailed) {
  Homes h;
  // A shell is needed for the redirection to /dev/full, where every write fails for lack of space.
  // words is appended unquoted, so it needs its leading space; an empty string gives the form that
  // only shows the state.
  auto run = [&](const std::string& words) {
    return test::run({"/bin/sh", "-c", "exec '" + std::string(KEL_BINARY) + "' config program-resume" + words +
                                           " > /dev/full"},
                     {"KEL_HOME=" + h.home, "HOME=" + h.account.path()});
  };
  auto set = run(" off");
  EXPECT_EQ(set.status, 1);
  EXPECT_EQ(set.err, "kel: " + h.home + "/program-resume now holds off, but writing that to standard output "
                     "failed: NoSpaceLeft\n");
  EXPECT_EQ(test::readFile(h.home + "/program-resume"), "off");
  auto shown = run("");
  EXPECT_EQ(shown.status, 1);
  EXPECT_EQ(shown.err, "kel: failed to write the program-resume state to standard output: NoSpaceLeft\n");
}

}  // namespace
}  // namespace kel
