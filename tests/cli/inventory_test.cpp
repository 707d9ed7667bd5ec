// The inventory behind `ls` and `completions` as a library: the walk's host
// table and target selection over real registry files, roster rows and
// their renderings from canned shell_list replies, and the walk folding
// hosts visited by four workers back into host order.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "cli/cli_verbs.h"
#include "cli/shell_inventory.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace kel::test {
namespace inventory_test {

using cli_verbs::HostRoute;
using shell_inventory::SurfaceRosterEntry;

std::string hostObject(const std::string& name, const std::string& ssh, bool connected = true) {
  return "{\"source_id\":\"h-0123456789abcdef\",\"display_name\":\"" + name + "\",\"ssh_host\":\"" + ssh +
         "\",\"connected\":" + (connected ? "true" : "false") + "}";
}

// Each test gets a temporary home for the registry files and an account directory inside it for
// HOME. Without the second, the table would pick up the configuration file of whoever runs the
// tests.
class WalkTable : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path() + "/account");
    std::filesystem::create_directories(home_.path() + "/account");
  }
  // Goes through real files rather than building routes by hand, so that parsing and the unusable
  // verdicts are exercised too. The routes are copied out because the table they belong to ends
  // with this call. Calling it again overwrites config.json.
  std::vector<HostRoute> routes(const std::vector<std::string>& hosts) {
    std::string doc = "{\"version\":1,\"default_host\":null,\"hosts\":[";
    for (std::size_t i = 0; i < hosts.size(); ++i) doc += (i ? "," : "") + hosts[i];
    writeFile(home_.file("config.json"), doc + "]}");
    const auto table = cli_verbs::loadHostTable(home_.path());
    return {table.registryRoutes().begin(), table.registryRoutes().end()};
  }
  EnvGuard env_{"HOME"};
  TempHome home_;
};

// Selections are indexes into the routes, so the order of the entries below is part of the
// expected values; inserting one shifts every later number.
TEST_F(WalkTable, RoutesAndSelections) {
  const auto r = routes({
      hostObject("localhost", "elsewhere.example"),  // 0: reserved name dialing another machine
      hostObject("dash", "-oProxyCommand=x"),        // 1: leading dash
      hostObject("a", "shared.example"),             // 2
      hostObject("b", "shared.example"),             // 3: same destination as a
      hostObject("local", "127.0.0.1"),              // 4: this machine
      hostObject("c", "a", false),                   // 5: dials "a", not connected
      hostObject("idle", "idle.example", false),     // 6
  });
  // Unusable entries stay in the table, so all seven come back and index i is still entry i.
  ASSERT_EQ(r.size(), 7u);
  ASSERT_TRUE(r[0].target.unusable);
  EXPECT_EQ(r[0].target.unusable->sentence(), "its name is reserved for this machine's daemon, and it dials another host");
  ASSERT_TRUE(r[1].target.unusable);
  EXPECT_EQ(r[1].target.unusable->sentence(), "its ssh destination starts with '-', which ssh reads as an option");
  // The reserved name is no problem here because the destination really is this machine; entry 0
  // fails for dialing elsewhere under such a name.
  EXPECT_FALSE(r[4].target.unusable);

  using Targets = std::vector<std::size_t>;
  // With no filter, 3 drops out because 2 already covers shared.example, and 5 and 6 drop out
  // because they are not connected. A filter lifts both limits: "b" reaches 3 and "idle.example"
  // reaches the unconnected 6. "a" is the alias of 2 and the destination of 5, and only 2 is
  // taken. Local words skip the unusable entry 0 and find 4.
  const struct {
    std::optional<std::string_view> filter;
    Targets want;
  } cases[] = {
      // Unusable routes are kept to be reported; one destination is walked once.
      {std::nullopt, Targets{0, 1, 2, 4}},
      {"b", Targets{3}},
      // An alias wins over a destination that spells the same word.
      {"a", Targets{2}},
      {"idle.example", Targets{6}},
      {"localhost", Targets{4}},
      {"127.0.0.1", Targets{4}},
      {"nosuch", Targets{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_inventory::selectWalkTargets(r, c.filter), c.want) << c.filter.value_or("(none)");
  }
  // Without a usable local route a local filter selects nothing.
  std::vector<HostRoute> remote_only(r.begin(), r.begin() + 4);
  // The slice ends just before entry 4, the usable local one. Entry 0 is still present under the
  // name localhost, but it must not stand in for this machine.
  EXPECT_EQ(shell_inventory::selectWalkTargets(remote_only, "127.0.0.1"), Targets{});
  EXPECT_EQ(shell_inventory::selectWalkTargets({}, std::nullopt), Targets{});
}

// The one table of every verb: the registry's routes take the
// configuration file's term and project root and the client registry's rows
// of their destination; the file's other aliases follow, never walked.
TEST_F(WalkTable, TermAndProjectRootComeFromTheConfigurationFile) {
  std::filesystem::create_directories(home_.path() + "/account/.config/kel");
  // The first section matches a registry host and adds to its route; the second names an alias the
  // registry lacks, which becomes a route of its own.
  writeFile(home_.path() + "/account/.config/kel/config.toml",
            "[hosts.a]\nterm = \"xterm-256color\"\nproject_root = \"/srv/a\"\n[hosts.extra]\nssh = \"x.example\"\n");
  auto row = [](const std::string& host, const std::string& ssh, const std::string& root) {
    return R"({"host":")" + host + R"(","ssh_host":")" + ssh +
           R"(","slug":"w","control_socket":"/c","created_at":"t","socks_port":0,"project_root":")" + root + "\"}";
  };
  // Two of the rows carry host names that no route has. They can reach b only through their
  // destination, b.example, which is what the assertions on the second route depend on.
  writeFile(home_.file("libkel-sessions.json"),
            R"({"version":5,"sessions":[)" + row("a", "a.example", "/p1") + "," + row("other", "b.example", "/p2") +
                "," + row("again", "b.example", "/p3") + "]}");
  const auto r = routes({hostObject("a", "a.example"), hostObject("b", "b.example", false)});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].target.term, std::optional<std::string>("xterm-256color"));
  EXPECT_EQ(r[0].target.project_root, std::optional<std::string>("/srv/a"));
  // The route's own project_root comes from the configuration file, while its session list holds
  // the root of the session row, so "/srv/a" and "/p1" stand side by side.
  EXPECT_EQ(r[0].sessions, (std::vector<std::optional<std::string>>{"/p1"}));
  // Rows are matched by destination, and make the route connected.
  EXPECT_TRUE(r[1].connected);
  // Both rows for b.example are kept, in file order. The registry entry says connected is false,
  // and these rows override that.
  EXPECT_EQ(r[1].sessions, (std::vector<std::optional<std::string>>{"/p2", "/p3"}));
  // Reads the same files again to see the whole table, since the fixture hands back the registry's
  // part only. The registered count marks the border: indexes 0 and 1 come from the registry, and
  // 2 is the alias known only to the configuration file.
  const auto table = cli_verbs::loadHostTable(home_.path());
  ASSERT_EQ(table.routes.size(), 3u);
  EXPECT_EQ(table.registered, 2u);
  EXPECT_EQ(table.routes[2].target.name, "extra");
  EXPECT_EQ(table.routes[2].target.dial(), "x.example");
}

// ---- roster rows ----------------------------------------------------------------

HostRoute route(std::string alias, std::string dial) {
  HostRoute r;
  r.target.endpoint = ssh_endpoint::OwnedEndpoint::init({alias, dial, ssh_endpoint::Endpoint::Source::config_toml, "config.toml"});
  // The alias may be moved only now, after the endpoint above has read it; in the opposite order
  // the endpoint would be built from a moved-from string.
  r.target.name = std::move(alias);
  return r;
}

// Runs one canned reply through the row builder for a single route. A refused reply is reported
// with its text but does not stop the test, so callers assert the row count before indexing.
std::vector<SurfaceRosterEntry> rowsOf(const std::string& reply, const HostRoute& r = route("box", "box.example")) {
  std::vector<SurfaceRosterEntry> rows;
  auto added = shell_inventory::appendDaemonRosterRows(rows, r, reply);
  EXPECT_TRUE(added) << reply;
  return rows;
}

// Gives n task records with ids t0, t1 and so on. The count field beside them in a reply is
// written separately, which lets the tests make the two disagree.
std::string records(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += std::string(i ? "," : "") + "{\"id\":\"t" + std::to_string(i) +
           "\",\"state\":\"working\",\"app\":\"build\",\"since_ms\":1,\"updated_ms\":2}";
  }
  return out + "]";
}

TEST(RosterRows, MetadataAttentionAndProgramMembers) {
  // Every shell here probes a different rule: s1 has competing fields, s2 has ended, s3 has a file
  // URL and a failed probe, odd has no generation suffix, and s4 appears only as a reservation.
  const std::string reply =
      R"({"shells":["s1.g1","s2.g1","s3.g1","odd"],)"
      R"("shell_meta":{"s1.g1":{"label":"job","title":"t","observed_cwd":"/o","cwd":"/c","ended_at_ms":0,"foreground":"claude"},)"
      R"("s2.g1":{"ended_at_ms":1},"s3.g1":{"title":"t3","cwd":"file://host.example/srv/x","foreground":"claudex"},)"
      R"("odd":{"cwd":"relative/dir"}},)"
      R"("attention":{"s1.g1":{"state":"waiting","reason":"a\"b","program":{"count":9,"records":)" +
      records(8) + R"(}},"s3.g1":{"state":"blocked","native_session":"n1","program":{"count":9,"records":)" +
      records(9) + R"(}},"odd":{"program":{"count":65,"records":[]}}},)"
      R"("shell_probe":{"s3.g1":"ConnectionRefused"},)"
      R"("shell_reservations":{"s4.g1":{"cwd":"/r"}}})";
  auto rows = rowsOf(reply);
  // Left are s1, s3 and odd in reply order, then the reservation s4, so the index of a row is not
  // its place in the shells list.
  ASSERT_EQ(rows.size(), 4u);  // s2.g1 ended
  const auto& s1 = rows[0];
  EXPECT_EQ(s1.handle, "s1");
  // The label wins over the title, and below the observed directory "/o" wins over the recorded
  // "/c".
  EXPECT_EQ(s1.cmd, std::optional<std::string>("job"));
  EXPECT_EQ(s1.cwd, std::optional<std::string>("/o"));
  // An unrecognised state is dropped on its own: the reason and the program sent with it survive.
  EXPECT_FALSE(s1.attention);  // not one of the five states
  EXPECT_EQ(s1.attention_reason, std::optional<std::string>("a\"b"));
  ASSERT_TRUE(s1.program);
  // Eight records for a count of nine is accepted, so the list may be shorter than the count. In
  // s3 a ninth record costs the row its whole program, though its attention state stays.
  EXPECT_EQ(s1.program->count, 9u);
  EXPECT_EQ(s1.program->records.size(), 8u);
  const auto& s3 = rows[1];
  // A refused connection reads as cold in a walked row; the local snapshot below words the same
  // probe result as a no-reply.
  EXPECT_EQ(s3.belief, "cold");
  // The file URL is reduced to its path, and its host part is dropped.
  EXPECT_EQ(s3.cwd, std::optional<std::string>("/srv/x"));
  EXPECT_EQ(s3.attention, std::optional<std::string>("blocked"));
  EXPECT_FALSE(s3.program);  // nine records for a count of nine
  const auto& odd = rows[2];
  EXPECT_EQ(odd.handle, "odd");
  // A relative directory is discarded rather than shown.
  EXPECT_FALSE(odd.cwd);
  EXPECT_FALSE(odd.program);  // a count of 65
  EXPECT_TRUE(rows[3].reserved);
  EXPECT_EQ(rows[3].cwd, std::optional<std::string>("/r"));

  using shell_inventory::LsIdentity;
  // The status word is the argument, not the row's belief. The command column shows the foreground
  // program, not the label "job", and tasks is the count of nine although eight records are held.
  // The dropped state prints as unknown, and the quote inside the reason is escaped.
  EXPECT_EQ(shell_inventory::surfaceRosterLine(s1, LsIdentity::handle, "live"),
            "box/s1  live  claude  /o  attention=unknown  program=build  tasks=9  reason=\"a\\\"b\"\n");
  EXPECT_EQ(shell_inventory::surfaceRosterLine(s3, LsIdentity::handle_and_backing, "cold"),
            "box/s3  s3.g1  cold  claudex  /srv/x  attention=blocked  native=n1\n");
  // Missing values are spelled out, so the description after the tab is not left empty.
  EXPECT_EQ(shell_inventory::completionLine(odd), "box/odd\t(unknown) (unknown)\n");
  EXPECT_EQ(shell_inventory::surfaceRosterStatus(rows, rows[3]), "cold");
}

TEST(RosterRows, GenerationsRetireAndThisMachineSortsByBackingId) {
  auto walked = rowsOf(R"({"shells":["s1.g2","s1.g1","s2.g1"]})", route("localhost", "localhost"));
  ASSERT_EQ(walked.size(), 3u);
  // Status needs the whole list, because a row is retired only by comparison: s1.g2 is present, so
  // s1.g1 is the older generation of the same handle.
  EXPECT_EQ(shell_inventory::surfaceRosterStatus(walked, walked[0]), "live");
  EXPECT_EQ(shell_inventory::surfaceRosterStatus(walked, walked[1]), "retired");
  // A local route's rows carry bare handles.
  EXPECT_EQ(shell_inventory::surfaceRosterHandle(walked[0]), "s1");

  auto local = shell_inventory::localRosterFromSnapshot(
      R"({"shells":["s2.g1","s10.g1","s3.g1"],"shell_probe":{"s3.g1":"Timeout","s2.g1":"ConnectionRefused"}})");
  ASSERT_TRUE(local) << errorName(local.error());
  ASSERT_EQ(local->size(), 3u);
  // The order is that of the text, not of the numbers: "s10.g1" precedes "s2.g1" because '1' sorts
  // before '2'. The reply listed s2 first, so this shows the sort happening.
  EXPECT_EQ((*local)[0].durable_id, "s10.g1");
  EXPECT_EQ((*local)[1].durable_id, "s2.g1");
  EXPECT_EQ((*local)[1].belief, "no-reply:ConnectionRefused");
  EXPECT_EQ((*local)[2].belief, "no-reply:Timeout");
  EXPECT_EQ((*local)[0].belief, "live");
  // An error reply is a failure, not an empty roster, so a caller can tell a busy daemon from one
  // without shells.
  EXPECT_FALSE(shell_inventory::localRosterFromSnapshot(R"({"error":"busy"})"));
}

TEST(RosterRows, HostileNamesAreNeutralisedInTextAndEscapedInJson) {
  const std::string esc = "\x1b]0;pwn\x07";
  auto rows = rowsOf("{\"shells\":[\"x\\u001b]0;pwn\\u0007\"],\"shell_meta\":{\"x\\u001b]0;pwn\\u0007\":{\"foreground\":"
                     "\"vi\\u001b[2J\"}}}");
  ASSERT_EQ(rows.size(), 1u);
  // The JSON escapes in the reply are decoded to raw control bytes, and the row keeps them.
  // Neutralising is therefore the job of each renderer, which the two checks below cover
  // separately.
  ASSERT_EQ(rows[0].durable_id, "x" + esc);
  const std::string line = shell_inventory::surfaceRosterLine(rows[0], shell_inventory::LsIdentity::handle_and_backing, "live");
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  // Control bytes come out as visible text such as \x1B, in the handle, backing and command
  // columns alike. The id has no generation suffix, so handle and backing are the same word.
  EXPECT_EQ(line, "box/x\\x1B]0;pwn\\x07  x\\x1B]0;pwn\\x07  live  vi\\x1B[2J  (unknown)\n");
  shell_inventory::DaemonRoster roster;
  roster.entries = rows;
  // One host was selected and none is recorded as answered, which is where hosts_answered 0 and
  // complete false in the summary come from.
  roster.hosts_selected = 1;
  roster.unreached.push_back({"gone", "ssh transport failed: \"x\"", "SshConnectFailed", false});
  auto json = shell_inventory::renderLsJsonAnswer(roster, std::nullopt);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find('\x1b'), std::string::npos);
  EXPECT_NE(json->find(R"("backing_id":"x\u001b]0;pwn\u0007")"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"({"kind":"unreachable","slug":"gone","host":"gone","reason":"ssh transport failed: \"x\"",)"
                       R"("ssh_error":{"operation":"ensureMaster","code":"SshConnectFailed"},"complete":false})"),
            std::string::npos)
      << *json;
  // The summary has to be the last line, newline included, so a reader of the stream knows that
  // nothing follows it.
  EXPECT_TRUE(json->ends_with(
      R"({"kind":"summary","complete":false,"hosts_queried":1,"hosts_answered":0,"shell_count":1,"has_more":false,"daemons_started":0})"
      "\n"))
      << *json;
  // The only row's name starts with x, so "s" leaves no shell to count.
  auto filtered = shell_inventory::renderLsJsonAnswer(roster, "s");
  ASSERT_TRUE(filtered);
  EXPECT_NE(filtered->find("\"shell_count\":0"), std::string::npos);
}

TEST(RosterRows, RefusalSentences) {
  using shell_inventory::UnreachedKind;
  EXPECT_EQ(shell_inventory::unreachedReasonSentence(UnreachedKind::daemon, "busy", 128),
            "daemon refused shell_list (busy)");
  // The name alone is under the limit of 128, but the sentence around it would reach 148
  // characters, so the name is left out whole rather than cut.
  EXPECT_EQ(shell_inventory::unreachedReasonSentence(UnreachedKind::daemon, std::string(120, 'x'), 128),
            "daemon refused shell_list");
  // With no error name the daemon gave no refusal to quote, so the sentence speaks of an
  // unreachable RPC instead.
  EXPECT_EQ(shell_inventory::unreachedReasonSentence(UnreachedKind::daemon, std::nullopt, 128),
            "host reachable, session daemon RPC unreachable");
  EXPECT_EQ(shell_inventory::unreachedReasonSentence(UnreachedKind::transport, std::nullopt, 128),
            "ssh transport not established within the deadline");
}

// ---- the walk --------------------------------------------------------------------

TEST(RosterWalk, FiveHostsFourWorkersFoldInHostOrder) {
  std::vector<HostRoute> routes;
  for (int i = 0; i < 6; ++i) routes.push_back(route("h" + std::to_string(i), "h" + std::to_string(i) + ".example"));
  // Index 3 is left out so that a position in the target list differs from a position in the
  // routes from there on; a fold that mixed up the two would name the wrong host.
  const std::vector<std::size_t> targets = {0, 1, 2, 4, 5};
  std::atomic<int> running{0}, peak{0}, visited{0};
  std::mutex m;
  std::set<std::thread::id> threads;
  auto roster = shell_inventory::walkRoster(routes, targets, [&](const HostRoute& r) {
    const int now = ++running;
    // Raises peak to now without a lock. A failed exchange reloads p, so the loop ends once this
    // thread's value is stored or another thread has stored one at least as large.
    for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
    }
    {
      std::lock_guard<std::mutex> lock(m);
      threads.insert(std::this_thread::get_id());
    }
    // The first host answers last: the fold still puts it first.
    if (r.target.name == "h0") {
      // Holds h0 until the other four visits are done, which needs other workers to make progress
      // meanwhile. The ten-second limit keeps a walk without parallel workers from hanging here.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (visited < 4 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    // Counted only after the wait, so h0 never counts itself among the four it waits for.
    ++visited;
    --running;
    shell_inventory::HostVisit v;
    if (r.target.name == "h2") {
      v.text = "ssh transport not established within the deadline";
      v.ssh_error = "SshConnectFailed";
      return v;
    }
    v.kind = shell_inventory::HostVisit::Kind::snapshot;
    // For h4 the visit itself succeeds and brings back an error reply. It is the fold that turns
    // this into an unreached host and words the reason, while h2 supplies its own.
    v.text = r.target.name == "h4" ? R"({"error":"busy"})" : R"({"shells":["s1.g1"]})";
    return v;
  });
  EXPECT_EQ(visited, 5);
  // Only upper bounds are checked, since how many workers overlap depends on scheduling.
  EXPECT_LE(peak, 4);
  EXPECT_LE(threads.size(), 4u);
  EXPECT_EQ(roster.hosts_selected, 5u);
  ASSERT_EQ(roster.entries.size(), 3u);
  EXPECT_EQ(roster.entries[0].host, "h0");
  EXPECT_EQ(roster.entries[1].host, "h1");
  EXPECT_EQ(roster.entries[2].host, "h5");
  EXPECT_EQ(roster.answered, (std::vector<std::string>{"h0", "h1", "h5"}));
  ASSERT_EQ(roster.unreached.size(), 2u);
  EXPECT_EQ(roster.unreached[0].host, "h2");
  EXPECT_EQ(roster.unreached[0].ssh_error, std::optional<std::string>("SshConnectFailed"));
  EXPECT_EQ(roster.unreached[1].host, "h4");
  EXPECT_EQ(roster.unreached[1].reason, "daemon refused shell_list (busy)");
}

}  // namespace
}  // namespace kel::test
