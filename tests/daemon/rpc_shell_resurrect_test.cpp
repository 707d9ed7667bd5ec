// shell_resurrect through frames on the daemon's socket: request refusals,
// the proof that a backing is gone, the successor slot and the hand-over of
// the dead shell's state directory, and a real session host killed with
// SIGKILL whose successor shows the old scrollback.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/rpc_server.h"
#include "rpc_test_client.h"
#include "session_host/ipc.h"
#include "termio/persisted_scrollback.h"
#include "shell_home.h"
#include "support/child_processes.h"
#include "support/fake_session_host.h"
#include "support/json.h"
#include "support/temp_home.h"

namespace kel::rpc_server {
namespace rpc_shell_resurrect_test {

using nlohmann::json;
using session_state::ShellSlot;
using test::FakeSessionHost;
using test::HostConn;
using test::readFile;
using test::ShellHome;
using test::waitUntil;
using test::writeFile;

// Method numbers for the fifth byte of a request frame. Create and materialize serve only the test
// that runs a real session host.
constexpr std::uint8_t kCreate = 15, kMaterialize = 22, kResurrect = 17;

// The text is inserted without JSON escaping, so it must be a plain error name. Callers compare
// the whole reply, so an added field or a space would fail them too.
std::string err(std::string_view text) { return "{\"error\":\"" + std::string(text) + "\"}"; }
// Uses lstat, so a dangling symlink counts as present. Every failure of the call, not only a
// missing entry, reads as absent.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}
// Keys in `extra` replace the defaults or add to them: {{"start_cwd", "/"}} yields a request with
// three keys, and a "cmd" in it would displace /bin/sh.
std::string resurrect(const std::string& dead, json extra = json::object()) {
  json j = {{"dead_backing_id", dead}, {"cmd", json::array({"/bin/sh"})}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j.dump();
}
std::string stateDir(const ShellHome& h, const std::string& backing) { return h.dod() + "/state/" + backing; }

// A materialized slot created under an earlier boot: gone by the epoch.
ShellSlot oldBootSlot(const std::string& id) {
  // Only the epoch differs from an ordinary slot, so a different outcome for this one is due to
  // the epoch alone.
  ShellSlot s = ShellHome::makeSlot(id);
  s.creation_epoch = "00000000-0000-0000-0000-000000000000~" + std::string(32, 'd');
  return s;
}

// The ledger's counters as shells minted through it would have left them.
void mintedUpTo(ShellHome& h, std::uint64_t generation) {
  // A failed ASSERT in this helper returns from the helper only; the calling test runs on with the
  // counters unchanged.
  auto txn = daemon_state::begin(h.home.path());
  ASSERT_TRUE(txn);
  auto state = txn->read();
  // Both counters hold the next number to hand out, hence the + 1: mintedUpTo(h, 1) stores 2, and
  // the successor of s0.g1 becomes s0.g2.
  state.next_shell_durable_id = state.next_shell_backing_generation = generation + 1;
  ASSERT_TRUE(txn->commit(state));
}

// No slot is seeded here, yet payloads with a well-formed dead_backing_id get their own error and
// not ResurrectUnknownBacking. That pins the order: the request is validated before the backing is
// looked up.
TEST(ShellResurrect, RequestRefusalsNameTheirError) {
  ShellHome h;
  struct Case {
    std::string payload;
    std::string reply;
  } cases[] = {
      {"{", err("UnexpectedEndOfInput")},
      {"{]", err("SyntaxError")},
      {"{\"a\":1,\"a\":2}", err("DuplicateField")},
      {"[]", err("ShellResurrectPayloadMustBeObject")},
      {"{\"birth_agent_policy\":{\"version\":1,\"mode\":\"loud\"},\"dead_backing_id\":\"s0.g1\",\"cmd\":[]}",
       err("UnsupportedBirthPolicy")},
      {"{\"cmd\":[]}", err("ShellResurrectMissingDeadBackingId")},
      {"{\"dead_backing_id\":\"s0.g1\",\"deadBackingId\":\"s0.g2\",\"cmd\":[]}", err("ConflictingJsonAliases")},
      {"{\"dead_backing_id\":7,\"cmd\":[]}", err("ShellResurrectDeadBackingIdMustBeString")},
      {"{\"dead_backing_id\":\"s0.g1\",\"fallback_cwd\":1,\"cmd\":[]}", err("ShellCreateStringFieldInvalid")},
      {"{\"dead_backing_id\":\"s0.g1\",\"shell_prefix\":\"a\",\"shellPrefix\":\"b\",\"cmd\":[]}",
       err("ConflictingJsonAliases")},
      {"{\"dead_backing_id\":\"s0.g1\"}", err("ShellCreateMissingCmd")},
      {"{\"dead_backing_id\":\"s0.g1\",\"cmd\":\"sh\"}", err("ShellCreateCmdMustBeArray")},
      {"{\"dead_backing_id\":\"s0.g1\",\"cmd\":[1]}", err("ShellCreateCmdArgMustBeString")},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the streamed payload tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(h.call(kResurrect, c.payload), c.reply) << c.payload;
}

// Each slot stands for one state of evidence: never materialized, answering on its socket, silent
// under the current boot, and created under an earlier boot. Only the last gets past the proof of
// death, so the later checks are exercised through it.
TEST(ShellResurrect, OnlyAProvenDeathOfAStartedShellIsResurrected) {
  ShellHome h({ShellHome::makeSlot("s0.g1", false), ShellHome::makeSlot("s1.g2"), ShellHome::makeSlot("s2.g3"),
               oldBootSlot("s3.g4")});
  // Must stay in scope until the s1.g2 request below, since its answer on the socket is what makes
  // that backing live.
  FakeSessionHost live(h.sock("s1.g2"), {});
  EXPECT_EQ(h.call(kResurrect, resurrect("s0.g1")), err("ResurrectUnmaterializedReservation"));
  EXPECT_EQ(h.call(kResurrect, resurrect("s9.g9")), err("ResurrectUnknownBacking"));
  // An id shaped like a path gets the same answer as an unknown one. Backing ids become directory
  // names under state/, so it must not get further than the lookup.
  EXPECT_EQ(h.call(kResurrect, resurrect("../../etc")), err("ResurrectUnknownBacking"));
  EXPECT_EQ(h.call(kResurrect, resurrect("s1.g2")), err("ResurrectBackingLive"));
  // No socket and no journaled death under the same boot: nothing says gone.
  EXPECT_EQ(h.call(kResurrect, resurrect("s2.g3")), err("ResurrectNoGoneProof"));
  // The relative path and the missing absolute one give the same error. Reaching it also shows
  // that s3.g4 was accepted as gone.
  EXPECT_EQ(h.call(kResurrect, resurrect("s3.g4", {{"start_cwd", "tmp"}})), err("ShellCwdUnavailable"));
  EXPECT_EQ(h.call(kResurrect, resurrect("s3.g4", {{"start_cwd", "/no/such/dir"}})), err("ShellCwdUnavailable"));
  // Goes last because it changes the home for every later request: without the epoch file even the
  // old-boot slot is refused.
  ASSERT_EQ(::unlink((h.dod() + "/epoch").c_str()), 0);
  EXPECT_EQ(h.call(kResurrect, resurrect("s3.g4")), err("ResurrectCreationEpochMissing"));
  // None of it changed a slot.
  EXPECT_EQ(h.slots().size(), 4u);
  // Index 3 is s3.g4, the one slot whose requests came as far as the directory check.
  EXPECT_FALSE(h.slots()[3].resurrected_from.has_value());
}

TEST(ShellResurrect, SuccessorTakesTheHandleTheDirectoryAndTheLabels) {
  ShellHome h({oldBootSlot("s0.g1")});
  mintedUpTo(h, 1);
  const std::string pred = stateDir(h, "s0.g1");
  ASSERT_EQ(std::filesystem::create_directories(pred), true);
  // The three files meet different fates: kel-cwd supplies the reply's cwd, as the request names
  // none, kel-labels is set aside under another name, and history.0 arrives unchanged.
  writeFile(pred + "/kel-cwd", "/tmp");
  writeFile(pred + "/kel-labels", "a=1");
  writeFile(pred + "/history.0", "old screen");

  std::string reply = h.call(kResurrect, resurrect("s0.g1"));
  auto j = json::parse(reply);
  ASSERT_TRUE(j.contains("backing_id")) << reply;
  const std::string succ = j["backing_id"];
  EXPECT_EQ(j["handle"], "s0");
  // Skips past ".g" to the generation: in "s0.g2" the match is at 2, so the substring from 4 is
  // "2", which is greater than 1.
  EXPECT_GT(std::stoull(succ.substr(succ.find(".g") + 2)), 1u);
  EXPECT_EQ(j["cwd"], "/tmp");
  EXPECT_EQ(j["creation_epoch"], h.stamp);
  EXPECT_TRUE(j.contains("release_token"));
  // The field appears only when the hand-over fell short; a complete one is silent in the reply.
  EXPECT_FALSE(j.contains("snapshot_handoff"));

  const std::string dir = stateDir(h, succ);
  // The directory is moved, not copied, so two backings never hold the same history.
  EXPECT_FALSE(exists(pred));
  EXPECT_TRUE(exists(dir + "/.kel-resurrect"));
  EXPECT_EQ(readFile(dir + "/history.0"), "old screen");
  EXPECT_FALSE(exists(dir + "/kel-labels"));
  EXPECT_EQ(readFile(dir + "/.kel-labels-parked-s0.g1"), "a=1");
  auto slots = h.slots();
  // The successor replaces the dead shell's slot instead of joining it.
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].backing_id, succ);
  EXPECT_EQ(slots[0].resurrected_from, std::optional<std::string>("s0.g1"));
  ASSERT_TRUE(slots[0].birth);
  EXPECT_EQ(slots[0].birth->handoff, shell_birth::Handoff::complete);

  // Repeats answer the same successor; a conflicting repeat is refused.
  auto again = json::parse(h.call(kResurrect, resurrect("s0.g1")));
  // The dead id no longer has a slot of its own, yet the request is still answered:
  // resurrected_from ties it to the successor. The equal release token shows that nothing was
  // minted anew.
  EXPECT_EQ(again["handle"], "s0");
  EXPECT_EQ(again["backing_id"], succ);
  EXPECT_EQ(again["release_token"], j["release_token"]);
  EXPECT_EQ(h.call(kResurrect,
                   resurrect("s0.g1", {{"birth_agent_policy", {{"version", 1}, {"mode", "require_ready"}}}})),
            err("ShellBirthPolicyConflict"));
  // The first request settled on /tmp, so asking for / now contradicts it.
  EXPECT_EQ(h.call(kResurrect, resurrect("s0.g1", {{"start_cwd", "/"}})), err("ResurrectStartDirectoryConflict"));
  EXPECT_EQ(h.slots().size(), 1u);
}

TEST(ShellResurrect, NothingKnownOfTheDirectoryStartsWithoutOne) {
  ShellHome h({oldBootSlot("s0.g1")});
  mintedUpTo(h, 1);
  auto j = json::parse(h.call(kResurrect, resurrect("s0.g1")));
  ASSERT_TRUE(j.contains("backing_id")) << j;
  EXPECT_FALSE(j.contains("cwd"));
  // No predecessor directory: the successor's holds only the marker.
  const std::string dir = stateDir(h, j["backing_id"]);
  EXPECT_TRUE(exists(dir + "/.kel-resurrect"));
  // The iterator skips . and .., so a count of 1 means the marker and nothing else.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits, leaving owner-only access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ShellResurrect, StartDirectoryIsRecordedForThePredecessorAndReused) {
  ShellHome h({oldBootSlot("s0.g1")});
  mintedUpTo(h, 1);
  // The two fields disagree on purpose: start_cwd wins over cwd, both in the reply and in the
  // recorded file.
  auto j = json::parse(h.call(kResurrect, resurrect("s0.g1", {{"start_cwd", "/tmp"}, {"cwd", "/"}})));
  ASSERT_TRUE(j.contains("backing_id")) << j;
  EXPECT_EQ(j["cwd"], "/tmp");
  const std::string dir = stateDir(h, j["backing_id"]);
  EXPECT_EQ(readFile(dir + "/kel-cwd"), "/tmp");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/kel-cwd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Calls the hand-over directly, without a daemon. A true result does not mean that anything moved:
// an occupied successor also gives true, and only the names in the last argument tell the
// difference.
TEST(ShellResurrectHandoff, DirectoriesAreHandedOnceAndOccupiedOnesLeftAlone) {
  test::TempHome home;
  const std::string base = home.path() + "/dod/state/";
  std::filesystem::create_directories(base + "s1.g1");
  writeFile(base + "s1.g1/kel-labels", "k=v");
  ASSERT_TRUE(handoffResurrectSnapshot(home.path(), "s1.g1", "s1.g2", nullptr));
  EXPECT_TRUE(exists(base + "s1.g2/.kel-resurrect"));
  EXPECT_EQ(readFile(base + "s1.g2/.kel-labels-parked-s1.g1"), "k=v");
  // Done already: the marker says so.
  ASSERT_TRUE(handoffResurrectSnapshot(home.path(), "s1.g1", "s1.g2", nullptr));
  // The second call leaves the parked labels where the first put them.
  EXPECT_TRUE(exists(base + "s1.g2/.kel-labels-parked-s1.g1"));

  // A successor directory with data of its own is not overwritten.
  std::filesystem::create_directories(base + "s2.g1");
  writeFile(base + "s2.g1/history.0", "pred");
  std::filesystem::create_directories(base + "s2.g2");
  writeFile(base + "s2.g2/stray", "x");
  std::vector<std::string> left;
  ASSERT_TRUE(handoffResurrectSnapshot(home.path(), "s2.g1", "s2.g2", &left));
  EXPECT_EQ(left, std::vector<std::string>{"stray"});
  EXPECT_EQ(readFile(base + "s2.g1/history.0"), "pred");
  EXPECT_FALSE(exists(base + "s2.g2/.kel-resurrect"));

  // An empty one is replaced.
  std::filesystem::create_directories(base + "s3.g1");
  writeFile(base + "s3.g1/history.0", "pred");
  std::filesystem::create_directories(base + "s3.g2");
  ASSERT_TRUE(handoffResurrectSnapshot(home.path(), "s3.g1", "s3.g2", nullptr));
  EXPECT_EQ(readFile(base + "s3.g2/history.0"), "pred");

  // An id that would climb out of the state directory is a failure, unlike an occupied target.
  EXPECT_FALSE(handoffResurrectSnapshot(home.path(), "../x", "s4.g2", nullptr));
}

TEST(ShellResurrect, OccupiedSuccessorDirectoryIsReportedInTheReply) {
  ShellHome h({oldBootSlot("s0.g1")});
  mintedUpTo(h, 1);
  // The successor's backing id is the next generation: s0.g2.
  std::filesystem::create_directories(stateDir(h, "s0.g2"));
  writeFile(stateDir(h, "s0.g2") + "/stray", "x");
  auto j = json::parse(h.call(kResurrect, resurrect("s0.g1")));
  // The default "" turns an error reply into a failed assertion that prints it, where indexing a
  // missing key would not.
  ASSERT_EQ(j.value("backing_id", ""), "s0.g2") << j;
  // The resurrection itself succeeds; only the old directory stays behind.
  EXPECT_EQ(j["snapshot_handoff"], "incomplete");
}

// The generation committed in a state directory; 0 while none is.
std::uint64_t committedGeneration(const std::string& dir) {
  namespace ps = termio::persisted_scrollback;
  // A missing directory and a missing manifest both read as 0, so waiting for a greater value also
  // covers the first commit.
  auto d = ps::openSessionDir(dir);
  if (!d) return 0;
  auto m = ps::readManifest(*d);
  return m ? m->generation : 0;
}

// The command name in /proc/<pid>/stat may hold spaces and parentheses, so parsing starts after
// the last ')'. From "812 (sh) S 640" the rest is "S 640", giving 640.
pid_t parentOf(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string st;
  pid_t ppid = 0;
  fields >> st >> ppid;
  return ppid;
}

TEST(ShellResurrect, HardKilledShellComesBackWithItsScrollback) {
  ShellHome h({}, /*spawner=*/true, /*persist_ms=*/"100");
  auto created = json::parse(h.call(kCreate, json({{"create_request_id", std::string(32, 'a')},
                                                    {"cmd", json::array()}}).dump()));
  ASSERT_TRUE(created.contains("backing_id")) << created;
  const std::string pred = created["backing_id"];
  ASSERT_TRUE(h.hosts->start(pred));
  json proof = {{"backing_id", pred}, {"release_token", created["release_token"]}};
  ASSERT_EQ(h.call(kMaterialize, proof.dump()), "{\"ok\":true}");

  pid_t shell = 0;
  {
    HostConn c(h.sock(pred));
    ASSERT_TRUE(c.ok());
    // The terminal echoes the typed line with $((6*7)) unexpanded, so marker-42-before can only be
    // output of the shell.
    c.type("echo marker-$((6*7))-before\r");
    ASSERT_TRUE(c.waitFor("marker-42-before")) << c.output << readFile(cfg::initCfg(h.home.path())->log_dir + "/" + pred + ".log");
    auto info = ipc::probeSessionBy(h.sock(pred), ipc::Deadline::after(5'000'000'000ull));
    ASSERT_TRUE(info);
    shell = info->info.pid;
    // The host persists a screen that holds the marker before it is killed.
    // A manifest alone proves nothing: the first generation may be the empty
    // screen, and one captured before the marker may still be in flight when
    // the marker shows. Generations are published one at a time, so one
    // captured after a generation newer than the marker's sighting was
    // published holds the marker; each echo keeps the screen changing so that
    // a next generation is owed.
    const std::string dir = stateDir(h, pred);
    // Read after the marker was seen. If it is 3, generation 4 may predate the marker, but 5 was
    // captured once 4 was out and so holds it; hence the two waits.
    const std::uint64_t at_sighting = committedGeneration(dir);
    c.type("echo marker-$((6*7))-after\r");
    ASSERT_TRUE(c.waitFor("marker-42-after")) << c.output;
    ASSERT_TRUE(waitUntil([&] { return committedGeneration(dir) > at_sighting; }, std::chrono::seconds(60)));
    const std::uint64_t newer = committedGeneration(dir);
    c.type("echo marker-$((6*7))-again\r");
    ASSERT_TRUE(c.waitFor("marker-42-again")) << c.output;
    ASSERT_TRUE(waitUntil([&] { return committedGeneration(dir) > newer; }, std::chrono::seconds(60)));
  }
  // Must be read before the kill: once the host is dead the shell gets another parent.
  pid_t host = parentOf(shell);
  // kill with pid 0 would hit the test's own process group, and 1 would mean the shell had already
  // lost its host.
  ASSERT_GT(host, 1);
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  test::killGroup(shell);
  // Signal 0 only probes for existence. A zombie still counts as existing, so this waits until the
  // host is reaped.
  ASSERT_TRUE(waitUntil([&] { return ::kill(host, 0) != 0; }));

  EXPECT_EQ(h.call(kResurrect, resurrect(pred, {{"start_cwd", "relative/dir"}})), err("ShellCwdUnavailable"));
  auto j = json::parse(h.call(kResurrect, resurrect(pred)));
  ASSERT_TRUE(j.contains("backing_id")) << j;
  const std::string succ = j["backing_id"];
  EXPECT_EQ(j["handle"], created["handle"]);
  EXPECT_GT(std::stoull(succ.substr(succ.find(".g") + 2)), std::stoull(pred.substr(pred.find(".g") + 2)));
  EXPECT_TRUE(exists(stateDir(h, succ) + "/.kel-resurrect"));
  auto again = json::parse(h.call(kResurrect, resurrect(pred)));
  EXPECT_EQ(again["handle"], j["handle"]);
  EXPECT_EQ(again["backing_id"], succ);

  ASSERT_TRUE(h.hosts->start(succ));
  HostConn c(h.sock(succ));
  ASSERT_TRUE(c.ok());
  // Nothing was typed on this connection, so the marker must come from the restored scrollback.
  EXPECT_TRUE(c.waitFor("marker-42-before")) << c.output;
}

}  // namespace
}  // namespace kel::rpc_server
