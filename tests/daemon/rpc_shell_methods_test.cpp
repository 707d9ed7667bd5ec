// The shell-slot methods of the daemon driven through frames on its socket:
// a claimed state store on a temporary home, the real server, small fake
// session hosts and, where a host must really answer, a session host on the
// real event loop.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/daemon_state.h"
#include "base/posix_compat.h"
#include "daemon/rpc_server.h"
#include "daemon/rpc_shell_resolution.h"
#include "rpc_test_client.h"
#include "shell_home.h"
#include "session_host/cfg.h"
#include "session_host/host_loop.h"
#include "session_host/host_record.h"
#include "session_host/ipc.h"
#include "state/session_state.h"
#include "state/watch.h"
#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/fake_route.h"
#include "support/fake_session_host.h"
#include "support/json.h"
#include "support/shell_resolve_refusals.h"
#include "support/temp_home.h"

namespace kel::rpc_server {
namespace rpc_shell_methods_test {

using nlohmann::json;
using session_state::ShellSlot;
using test::FakeSessionHost;
using test::readFile;
using test::ServedHome;
using test::ShellHome;
using test::preparedBirth;
using test::TempHome;
using test::writeFile;

constexpr std::uint8_t kList = 1, kKill = 2, kCreate = 15, kRelease = 16, kResolve = 21, kMaterialize = 22,
                       kBirth = 42;

const std::string kOp(32, 'a');
const std::string kOtherOp(32, 'b');
const std::string kToken = "0123456789abcdef0123456789abcdef";

using test::bootId;
std::string err(std::string_view text) { return "{\"error\":\"" + std::string(text) + "\"}"; }

std::string killRequest(const std::string& name, std::optional<std::string> expect, const std::string& op = kOp) {
  json j = {{"name", name}, {"operation_id", op}};
  if (expect) j["expect_backing"] = *expect;
  return j.dump();
}

// ---- digests and roster helpers -----------------------------------------------

TEST(ShellRosterHelpers, OriginDigestsSeparateTheirFields) {
  EXPECT_EQ(killOriginDigest("s1", std::nullopt).size(), 64u);
  EXPECT_EQ(killOriginDigest("s1", std::string_view("s1.g2")), killOriginDigest("s1", std::string_view("s1.g2")));
  // An absent expectation differs from an empty one, and the length prefix
  // keeps ("ab","c") apart from ("a","bc").
  EXPECT_NE(killOriginDigest("s1", std::nullopt), killOriginDigest("s1", std::string_view("")));
  EXPECT_NE(releaseOriginDigest("ab", "c"), releaseOriginDigest("a", "bc"));
  EXPECT_NE(killOriginDigest("s1", std::nullopt), releaseOriginDigest("s1", ""));
}

TEST(ShellRosterHelpers, ReservedSuccessorLooksOnlyAtTheFirstSlotOfTheHandle) {
  ShellSlot a;
  a.handle = "s1";
  a.backing_id = "s1.g3";
  a.resurrected_from = "s1.g1";
  ShellSlot b = a;
  b.backing_id = "s1.g4";
  b.resurrected_from = "s1.g2";
  std::vector<ShellSlot> slots{a, b};
  EXPECT_EQ(reservedSuccessorPresentedAs(slots, "s1", std::string_view("s1.g1")), std::optional<std::string>("s1.g3"));
  EXPECT_EQ(reservedSuccessorPresentedAs(slots, "s1", std::string_view("s1.g2")), std::nullopt);
  EXPECT_EQ(reservedSuccessorPresentedAs(slots, "s1", std::nullopt), std::nullopt);
  slots[0].materialized = true;
  EXPECT_EQ(reservedSuccessorPresentedAs(slots, "s1", std::string_view("s1.g1")), std::nullopt);
}

// ---- shell_list ------------------------------------------------------------------

TEST(ShellList, EmptyHomeAnswersTheEmptyRoster) {
  ShellHome h;
  for (std::string payload : {"", "not json", "{\"a\":1}"}) {
    EXPECT_EQ(h.call(kList, payload),
              "{\"shells\":[],\"shell_reservations\":{},\"shell_create_reservations\":[],\"shell_probe\":{},"
              "\"shell_identity\":{},\"shell_creation_epoch\":{},\"shell_pids\":{},\"attention\":{},\"viewers\":{},"
              "\"host_context\":{\"kel_home\":" +
                  json(h.home.path()).dump() + "}}");
  }
}

TEST(ShellList, ClassesOfSlotsAndSockets) {
  ShellHome probe_home;  // only for the stamp
  ShellSlot live = probe_home.slot("s0.g1");
  live.shell_prefix = "kel-";
  ShellSlot dead = probe_home.slot("s1.g2");
  ShellSlot fresh = probe_home.slot("s2.g3", false);
  ShellSlot succ = probe_home.successor("s3.g5", "s3.g4");
  succ.cwd = "/old";
  succ.pending_cwd = "/new";
  ShellHome h({live, dead, fresh, succ});
  ipc::Info info;
  info.pid = 4242;
  FakeSessionHost host(h.sock("s0.g1"), {info});
  FakeSessionHost stray(h.sock("s9.g9"), {info});  // no slot holds it
  auto j = json::parse(h.call(kList, ""));
  EXPECT_EQ(j["shells"], json({"s0.g1", "s1.g2"}));
  EXPECT_EQ(j["shell_create_reservations"], json({"s2.g3"}));
  EXPECT_EQ(j["shell_probe"], json({{"s1.g2", "ConnectionRefused"}}));
  EXPECT_EQ(j["shell_pids"], json({{"s0.g1", 4242}}));
  EXPECT_EQ(j["shell_identity"]["s0.g1"]["shellPrefix"], "kel-");
  EXPECT_EQ(j["shell_identity"]["s0.g1"]["durableId"], "s0.g1");
  EXPECT_EQ(j["shell_reservations"]["s3.g5"]["resurrectedFrom"], "s3.g4");
  EXPECT_EQ(j["shell_reservations"]["s3.g5"]["cwd"], "/new");
  EXPECT_EQ(j["shell_creation_epoch"].size(), 4u);
  EXPECT_FALSE(j.contains("shell_meta"));
  // The stray host is listed apart, as the running shell no slot carries.
  EXPECT_EQ(j["unowned_sessions"], json({{"s9.g9", {{"pid", 4242}}}})) << j.dump();
}

// ---- shell_kill --------------------------------------------------------------------

TEST(ShellKill, RequestRefusals) {
  ShellHome h;
  struct Case {
    std::string payload;
    std::string reply;
  } cases[] = {
      {"[1]", err("payload must be a JSON object")},
      {"{\"name\":1}", err("'name' must be a string")},
      {"{}", err("missing 'name' field")},
      {"{\"name\":\"s3\",\"operation_id\":\"" + kOp + "\"}", err("expected backing required")},
      {"{\"name\":\"s3\",\"expect_backing\":7}", err("'expect_backing' must be a string")},
      {"{\"name\":\"s3.g7\",\"operation_id\":\"" + std::string(32, 'A') + "\"}",
       err("'operation_id' must be 32 lowercase hex characters")},
      {"{\"name\":\"s3.g7\",\"operation_id\":\"" + kOp + "\",\"operationId\":\"" + kOtherOp + "\"}",
       err("conflicting or invalid 'operation_id' aliases")},
      {"{\"name\":\"s3.g7\"}", err("missing 'operation_id' field")},
      {"{\"name\":\"s3.g7\",\"operation_id\":\"" + kOp + "\",\"prove_gone\":\"yes\"}",
       err("'prove_gone' must be a boolean")},
      // A raw backing id goes on to resolution.
      {"{\"name\":\"s3.g7\",\"operation_id\":\"" + kOp + "\"}", err("shell handle not found")},
      {killRequest("s3", "s3.g7"), err("shell handle not found")},
      {"{\"name\":\"s1\",\"name\":\"s2\"}", err("invalid JSON payload")},
  };
  for (const auto& c : cases) EXPECT_EQ(h.call(kKill, c.payload), c.reply) << c.payload;
  EXPECT_TRUE(h.disk().destructive_operations.empty());
}

TEST(ShellKill, KillsOnceAndReplaysByOperationId) {
  ShellHome pre;
  ShellHome h({pre.slot("s0.g1"), pre.slot("s1.g2")});
  FakeSessionHost host(h.sock("s0.g1"), {});
  // The host's death as the deaths journal records it.
  watch::ShellDied died;
  died.name = "s0.g1";
  ASSERT_TRUE(watch::appendLifecycleToJournalWithDurability(h.dod(), watch::LifecycleEvent{died}));
  EXPECT_EQ(h.call(kKill, killRequest("s0", "s0.g1")), "{\"ok\":true}");
  EXPECT_TRUE(host.killed());
  ASSERT_EQ(h.slots().size(), 1u);
  EXPECT_EQ(h.slots()[0].backing_id, "s1.g2");
  auto ops = h.disk().destructive_operations;
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].phase, session_state::DestructiveOperationPhase::completed);
  EXPECT_EQ(ops[0].outcome, session_state::DestructiveOperationOutcome::removed);
  // The same request again replays; the same id for another shell or as a
  // release is refused.
  auto kills = [&] {
    auto tags = host.tags();
    return std::count(tags.begin(), tags.end(), ipc::Tag::Kill);
  };
  const auto killed_once = kills();
  EXPECT_EQ(h.call(kKill, killRequest("s0", "s0.g1")), "{\"ok\":true}");
  EXPECT_EQ(kills(), killed_once);
  EXPECT_EQ(h.call(kKill, killRequest("s1", "s1.g2")), err("DestructiveOperationOriginConflict"));
  json release = {{"backing_id", "s1.g2"}, {"release_token", kToken}, {"operation_id", kOp}};
  EXPECT_EQ(h.call(kRelease, release.dump()), err("DestructiveOperationOriginConflict"));
  EXPECT_EQ(h.slots().size(), 1u);
}

TEST(ShellKill, HostThatIgnoresKillKeepsItsSlot) {
  ShellHome pre;
  ShellHome h({pre.slot("s2.g3")});
  FakeSessionHost stubborn(h.sock("s2.g3"), {ipc::Info{}, false});
  EXPECT_EQ(h.call(kKill, killRequest("s2", "s2.g3")), err("KillNotConfirmed"));
  EXPECT_EQ(h.slots().size(), 1u);
  auto op = session_state::findDestructiveOperation(h.disk().destructive_operations, kOp);
  ASSERT_TRUE(op);
  EXPECT_NE(op->phase, session_state::DestructiveOperationPhase::completed);
}

TEST(ShellKill, KillFailureReceiptComesBackAsValidJson) {
  session_liveness::WorkloadReceipts receipts = test::noKillReceipts();
  receipts.require_no_failure = +[](std::string_view, std::string_view,
                                    std::string* failure) -> name_refusal::Refused<void> {
    if (failure) *failure = "pid 7 \"vim\" in C:\\x \x1b[31m stays";
    return fail(Error::KillProcessesRemain);
  };
  ShellHome pre;
  ShellHome h({pre.slot("s2.g3")}, false, "0", receipts);
  FakeSessionHost host(h.sock("s2.g3"), {});
  std::string reply = h.call(kKill, killRequest("s2", "s2.g3"));
  auto j = json::parse(reply);
  EXPECT_EQ(j["error"], "pid 7 \"vim\" in C:\\x \x1b[31m stays") << reply;
  EXPECT_EQ(h.slots().size(), 1u);
}

TEST(ShellKill, ReservedSuccessorIsRemovedWithoutSignallingUnlessItsHostMayRun) {
  ShellHome pre;
  ShellHome h({pre.successor("s0.g2", "s0.g1"), pre.successor("s1.g4", "s1.g3")});
  EXPECT_EQ(h.call(kKill, killRequest("s0", "s0.g1")), "{\"ok\":true}");
  ASSERT_EQ(h.slots().size(), 1u);
  EXPECT_EQ(h.disk().destructive_operations.at(0).outcome, session_state::DestructiveOperationOutcome::removed);
  // A successor whose socket already exists is not dropped on a guess.
  FakeSessionHost host(h.sock("s1.g4"), {});
  EXPECT_EQ(h.call(kKill, killRequest("s1", "s1.g3", kOtherOp)), err("ShellSlotMaterialized"));
  EXPECT_FALSE(host.killed());
  EXPECT_EQ(h.slots().size(), 1u);
}

// ---- shell_release_unmaterialized ---------------------------------------------------

TEST(ShellRelease, RefusalsThenReleaseOnceByOperationId) {
  ShellHome pre;
  ShellHome h({pre.slot("s0.g1"), pre.slot("s1.g2", false)});
  auto req = [](const std::string& backing, const std::string& token, const std::string& op) {
    return json({{"backing_id", backing}, {"release_token", token}, {"operation_id", op}}).dump();
  };
  EXPECT_EQ(h.call(kRelease, "[]"), err("payload must be a JSON object"));
  EXPECT_EQ(h.call(kRelease, "{\"backing_id\":\"s1.g2\",\"backingId\":\"s1.g3\"}"),
            err("conflicting or invalid 'backing_id' aliases"));
  EXPECT_EQ(h.call(kRelease, "{\"backing_id\":\"s1.g2\"}"), err("missing 'release_token' field"));
  EXPECT_EQ(h.call(kRelease, req("s0.g1", kToken, std::string(32, '1'))), err("shell slot materialized"));
  EXPECT_EQ(h.call(kRelease, req("s1.g2", std::string(32, 'f'), std::string(32, '2'))),
            err("shell slot release token mismatch"));
  EXPECT_EQ(h.call(kRelease, req("s9.g9", kToken, std::string(32, '3'))), err("shell slot not found"));
  EXPECT_EQ(h.slots().size(), 2u);
  EXPECT_EQ(h.call(kRelease, req("s1.g2", kToken, kOp)), "{\"ok\":true}");
  ASSERT_EQ(h.slots().size(), 1u);
  auto op = session_state::findDestructiveOperation(h.disk().destructive_operations, kOp);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->phase, session_state::DestructiveOperationPhase::completed);
  EXPECT_EQ(op->outcome, session_state::DestructiveOperationOutcome::released);
  EXPECT_EQ(h.call(kRelease, req("s1.g2", kToken, kOp)), "{\"ok\":true}");
}

TEST(ShellRelease, RetryOfAReleaseThatStoppedBeforeCompletingCompletesIt) {
  ShellHome pre;
  ShellHome h({pre.slot("s0.g1", false)});
  // A first attempt released the slot but did not complete its record.
  {
    auto txn = daemon_state::begin(h.home.path());
    ASSERT_TRUE(txn);
    auto state = txn->read();
    ASSERT_TRUE(session_state::prepareDestructiveOperation(state, kOp, releaseOriginDigest("s0.g1", kToken), "s0.g1",
                                                           session_state::DestructiveOperationKind::explicit_release));
    state.shell_slots.clear();
    ASSERT_TRUE(txn->commit(state));
  }
  json req = {{"backingId", "s0.g1"}, {"releaseToken", kToken}, {"operationId", kOp}};
  EXPECT_EQ(h.call(kRelease, req.dump()), "{\"ok\":true}");
  auto op = session_state::findDestructiveOperation(h.disk().destructive_operations, kOp);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->phase, session_state::DestructiveOperationPhase::completed);
}

// ---- shell_create -----------------------------------------------------------------------

TEST(ShellCreate, RequestRefusals) {
  ShellHome h;
  const std::string id = "\"create_request_id\":\"" + kOp + "\"";
  struct Case {
    std::string payload;
    std::string reply;
  } cases[] = {
      {"{", err("UnexpectedEndOfInput")},
      {"{\"a\":1,\"a\":2}", err("DuplicateField")},
      {"{]", err("invalid JSON payload")},
      {"[]", err("payload must be a JSON object")},
      {"{\"birth_agent_policy\":null," + id + ",\"cmd\":[]}", err("UnsupportedBirthPolicy")},
      {"{\"birth_agent_policy\":{\"version\":2,\"mode\":\"best_effort\"}," + id + ",\"cmd\":[]}",
       err("UnsupportedBirthPolicy")},
      {"{\"name\":null," + id + ",\"cmd\":[]}", err("shell_create intent must not include an id")},
      {"{\"cmd\":[]}", err("missing 'create_request_id' field")},
      {"{" + id + ",\"createRequestId\":\"" + kOtherOp + "\",\"cmd\":[]}", err("ConflictingJsonAliases")},
      {"{\"create_request_id\":\"ABC\",\"cmd\":[]}", err("'create_request_id' must be 32 lowercase hex characters")},
      {"{" + id + ",\"cwd\":5,\"cmd\":[]}", err("'project_root', 'cwd', and 'shell_prefix' must be strings or null")},
      {"{" + id + "}", err("missing 'cmd' field")},
      {"{" + id + ",\"cmd\":\"sh\"}", err("'cmd' must be an array")},
      {"{" + id + ",\"cmd\":[1]}", err("'cmd' entries must be strings")},
      {"{" + id + ",\"cwd\":\"/nonexistent/dir\",\"cmd\":[]}", err("ShellCwdUnavailable")},
  };
  for (const auto& c : cases) EXPECT_EQ(h.call(kCreate, c.payload), c.reply) << c.payload;
  EXPECT_TRUE(h.slots().empty());
}

TEST(ShellCreate, ReservationWithDegradedBirthAndReplayByRequestId) {
  ShellHome h;
  json req = {{"createRequestId", kOp}, {"cmd", {"/bin/sh"}}, {"cwd", h.home.path()}};
  std::string reply = h.call(kCreate, req.dump());
  auto j = json::parse(reply);
  ASSERT_TRUE(j.contains("backing_id")) << reply;
  std::string backing = j["backing_id"];
  EXPECT_EQ(j["handle"], "s0");
  EXPECT_EQ(j["backingId"], backing);
  EXPECT_EQ(j["durable_id"], backing);
  std::string token = j["release_token"];
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(j["releaseToken"], token);
  EXPECT_EQ(j["creation_epoch"], h.stamp);
  EXPECT_EQ(j["creationEpoch"], h.stamp);
  EXPECT_FALSE(j.contains("cwd"));
  EXPECT_NE(reply.find(",\"birth\":{\"version\":1,\"state\":\"degraded_reserved\",\"policy\":{\"version\":1,\"mode\":"
                       "\"best_effort\"},\"home_agent\":\"unavailable\",\"reason\":\"unsupported\"}}"),
            std::string::npos)
      << reply;
  ASSERT_EQ(h.slots().size(), 1u);
  EXPECT_EQ(h.slots()[0].cwd, std::optional<std::string>(h.home.path()));

  // The same request answers the same slot; unknown members do not matter.
  req["extra"] = 1;
  EXPECT_EQ(h.call(kCreate, req.dump()), reply);
  req.erase("extra");
  EXPECT_EQ(h.slots().size(), 1u);
  for (auto change : {json({{"cmd", {"/bin/bash"}}}), json({{"shell_prefix", "x-"}}),
                      json({{"birth_agent_policy", {{"version", 1}, {"mode", "require_ready"}}}})}) {
    json other = req;
    other.update(change);
    EXPECT_EQ(h.call(kCreate, other.dump()), err("ShellCreateOriginConflict")) << change;
  }
  // require_ready without a home agent: the reservation is "unavailable".
  json strict = {{"create_request_id", kOtherOp},
                 {"cmd", json::array()},
                 {"birth_agent_policy", {{"version", 1}, {"mode", "require_ready"}}}};
  auto k = json::parse(h.call(kCreate, strict.dump()));
  EXPECT_EQ(k["handle"], "s1");
  EXPECT_EQ(k["birth"]["state"], "unavailable");
  EXPECT_EQ(h.slots().size(), 2u);
}

TEST(ShellCreate, RetiredRequestIdIsRefused) {
  ShellHome h;
  {
    auto txn = daemon_state::begin(h.home.path());
    ASSERT_TRUE(txn);
    auto state = txn->read();
    state.retired_create_request_ids.push_back(kOp);
    ASSERT_TRUE(txn->commit(state));
  }
  json req = {{"create_request_id", kOp}, {"cmd", json::array()}};
  EXPECT_EQ(h.call(kCreate, req.dump()), err("ShellCreateRequestRetired"));
}

// ---- shell_resolve ----------------------------------------------------------------------

TEST(ShellResolve, RequestRefusals) {
  ShellHome h;
  for (const auto& c : test::shellResolveRefusals()) EXPECT_EQ(h.call(kResolve, c.payload), c.reply) << c.payload;
}

TEST(ShellResolve, PlainAndDispositionReplies) {
  ShellHome pre;
  ShellHome h({pre.slot("s0.g1"), pre.slot("s1.g2", false)});
  EXPECT_EQ(h.call(kResolve, "{\"handle\":\"s0\",\"expect_backing\":\"\"}"), err("ShellHandleNotFound"));
  EXPECT_EQ(h.call(kResolve, "{\"handle\":\"s0\",\"expect_backing\":\"s0.g1\"}"),
            "{\"handle\":\"s0\",\"backing_id\":\"s0.g1\",\"backingId\":\"s0.g1\",\"durableId\":\"s0.g1\","
            "\"state\":\"cold\",\"generation\":1}");
  auto disposition = [&](const std::string& handle, std::optional<std::string> token) {
    json j = {{"handle", handle}, {"answers", "disposition-v1"}};
    if (token) j["release_token"] = *token;
    return json::parse(h.call(kResolve, j.dump()));
  };
  auto cold = disposition("s0", std::nullopt);
  EXPECT_EQ(cold["disposition"], "cold");
  EXPECT_EQ(cold["token"], "absent");
  auto match = disposition("s1", kToken);
  EXPECT_EQ(match["disposition"], "reserved");
  EXPECT_EQ(match["token"], "match");
  EXPECT_EQ(disposition("s1", std::string(32, 'e'))["token"], "mismatch");
  EXPECT_EQ(disposition("s1", "")["token"], "mismatch");
  // A socket that refuses: listed, so the plain state says live; the
  // disposition probes it and says cold.
  int refusing = FakeSessionHost::boundOnly(h.sock("s0.g1"));
  EXPECT_EQ(json::parse(h.call(kResolve, "{\"handle\":\"s0\",\"expect_backing\":\"s0.g1\"}"))["state"], "live");
  EXPECT_EQ(disposition("s0", std::nullopt)["disposition"], "cold");
  ::close(refusing);
}

// ---- shell_materialize --------------------------------------------------------------------

TEST(ShellMaterialize, ProofsAndRefusals) {
  ShellHome pre;
  ShellSlot tokenless = pre.slot("s2.g3", false);
  tokenless.release_token.reset();
  ShellHome h({pre.slot("s0.g1"), pre.slot("s1.g2", false), tokenless});
  auto req = [](json j) { return j.dump(); };
  EXPECT_EQ(h.call(kMaterialize, "[]"), err("invalid JSON payload"));
  EXPECT_EQ(h.call(kMaterialize, req({{"backing_id", "a"}, {"backingId", "b"}})),
            err("conflicting or invalid 'backing_id' aliases"));
  EXPECT_EQ(h.call(kMaterialize, req({{"release_token", kToken}})), err("missing 'backing_id' field"));
  EXPECT_EQ(h.call(kMaterialize, req({{"backing_id", "s1.g2"}, {"birth_claim", nullptr}})), err("InvalidBirthClaim"));
  EXPECT_EQ(h.call(kMaterialize, req({{"backing_id", "s9.g9"}, {"release_token", kToken}})), err("ShellSlotNotFound"));
  EXPECT_EQ(h.call(kMaterialize, req({{"backing_id", "s2.g3"}, {"release_token", kToken}})), err("InvalidShellSlot"));
  EXPECT_EQ(h.call(kMaterialize, req({{"backing_id", "s1.g2"}, {"release_token", std::string(32, 'f')}})),
            err("ShellSlotReleaseTokenMismatch"));
  EXPECT_EQ(h.call(kMaterialize, req({{"backing_id", "s1.g2"}, {"release_token", kToken}})),
            err("ShellMaterializeUnproven"));
  EXPECT_EQ(h.call(kMaterialize, req({{"backing_id", "s1.g2"}})), err("ShellMaterializeUnproven"));
  // A claim while the birth is only prepared does not match.
  EXPECT_EQ(h.call(kMaterialize, req({{"backing_id", "s1.g2"}, {"birth_claim", std::string(16, 'x')}})),
            err("ShellBirthClaimMismatch"));
  FakeSessionHost host(h.sock("s1.g2"), {});
  EXPECT_EQ(h.call(kMaterialize, req({{"backing_id", "s1.g2"}, {"release_token", kToken},
                                      {"creation_epoch", "other-boot~x"}})),
            err("ShellMaterializeEpochChanged"));
  EXPECT_FALSE(h.slots()[1].materialized);
  // Same boot, another instance part: accepted.
  EXPECT_EQ(h.call(kMaterialize, req({{"backing_id", "s1.g2"}, {"release_token", kToken},
                                      {"creation_epoch", bootId() + "~other"}})),
            "{\"ok\":true}");
  EXPECT_TRUE(h.slots()[1].materialized);
  EXPECT_FALSE(h.slots()[1].release_token.has_value());
  // Already materialized: nothing is checked.
  EXPECT_EQ(h.call(kMaterialize, req({{"backing_id", "s0.g1"}, {"release_token", "wrong"}})), "{\"ok\":true}");
}

// A task that ended before its creator asked to materialize it, with the
// daemon folding its journaled death in between (a listing folds), is born
// and gone: the creator's materialize is answered ok and ends the slot, as
// the fold ends a materialized one.
TEST(ShellMaterialize, ATaskJournaledDeadBeforeItsMaterializeIsBornAndGone) {
  ShellHome pre;
  ShellHome h({pre.slot("s0.g1"), pre.slot("s1.g2", false)});
  ASSERT_TRUE(watch::appendLifecycleToJournalWithDurability(
      h.dod(), watch::ShellDied{"s1.g2", {}, 5000, watch::ExitCode{watch::ExitCode::Kind::code, 3}}));
  (void)h.call(kList, "");
  ASSERT_EQ(h.slots().size(), 2u);
  EXPECT_EQ(h.call(kMaterialize, json({{"backing_id", "s1.g2"}, {"release_token", std::string(32, 'f')}}).dump()),
            err("ShellSlotReleaseTokenMismatch"));
  EXPECT_EQ(h.call(kMaterialize, json({{"backing_id", "s1.g2"}, {"release_token", kToken}}).dump()), "{\"ok\":true}");
  ASSERT_EQ(h.slots().size(), 1u);
  EXPECT_EQ(h.slots()[0].backing_id, "s0.g1");
}

TEST(ShellMaterialize, RealHostProvesTheSlotAndIsListedUntilItDies) {
  ShellHome h({}, /*spawner=*/true);
  std::string reply = h.call(kCreate, json({{"create_request_id", kOp}, {"cmd", json::array()}}).dump());
  auto created = json::parse(reply);
  ASSERT_TRUE(created.contains("backing_id")) << reply;
  std::string backing = created["backing_id"];
  std::string token = created["release_token"];
  json req = {{"backing_id", backing}, {"release_token", token}, {"creation_epoch", created["creation_epoch"]}};
  EXPECT_EQ(h.call(kMaterialize, json({{"backing_id", backing}, {"release_token", std::string(32, 'f')}}).dump()),
            err("ShellSlotReleaseTokenMismatch"));
  EXPECT_EQ(h.call(kMaterialize, req.dump()), err("ShellMaterializeUnproven"));

  ASSERT_TRUE(h.hosts->start(backing));
  auto probe = ipc::probeSessionBy(h.sock(backing), ipc::Deadline::after(5'000'000'000ull));
  ASSERT_TRUE(probe) << errorName(probe.error());
  pid_t shell = probe->info.pid;
  EXPECT_EQ(h.call(kMaterialize, req.dump()), "{\"ok\":true}");

  auto listed = json::parse(h.call(kList, ""));
  EXPECT_EQ(listed["shells"], json({backing}));
  EXPECT_TRUE(listed["shell_identity"].contains(backing));
  EXPECT_EQ(listed["shell_pids"][backing], shell);

  // The host is the shell's parent: kill it hard and the socket refuses.
  const std::string text = ::kel::test::readFile("/proc/" + std::to_string(shell) + "/stat");
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string st;
  pid_t host = 0;
  fields >> st >> host;
  ASSERT_GT(host, 1);
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  test::killGroup(shell);
  ::kill(shell, SIGKILL);
  std::string probe_of;
  EXPECT_TRUE(test::waitUntil([&] {
    probe_of = json::parse(h.call(kList, ""))["shell_probe"].value(backing, "");
    return probe_of == "ConnectionRefused";
  })) << probe_of;
}

// ---- shell_birth ------------------------------------------------------------------------------

using test::FakeRoute;

TEST(ShellBirth, RequestRefusalsAndRelay) {
  ShellHome h;
  const std::string observe = "{\"observe\":{\"backing\":\"s0.g1\",\"creation_epoch\":\"e1\"}}";
  struct Case {
    std::string payload;
    std::string reply;
  } cases[] = {
      {"{\"version\":2,\"command\":" + observe + "}", err("UnsupportedShellBirth")},
      {"{\"version\":1,\"command\":" + observe + ",\"x\":1}", err("InvalidDocument")},
      {"{\"version\":1,\"command\":{\"observe\":{\"backing\":\"s0\",\"creation_epoch\":\"e1\"}}}",
       err("InvalidDocument")},
      {"{\"version\":1,\"command\":{\"observe\":{\"backing\":\"s0.g1\",\"creation_epoch\":\"\"}}}",
       err("InvalidDocument")},
      {"{\"version\":1,\"command\":{\"claim\":{\"identity\":{\"backing\":\"s0.g1\",\"creation_epoch\":\"e\"}}}}",
       err("InvalidDocument")},
      {"{\"version\":1,\"command\":[[[[[[[[[1]]]]]]]]]}", err("InvalidDocument")},
      // No home agent route socket: the dial's error.
      {"{\"command\":" + observe + ",\"version\":1}", err("SessionAbsent")},
  };
  for (const auto& c : cases) {
    std::string got = h.call(kBirth, c.payload);
    if (c.reply == err("SessionAbsent")) {
      EXPECT_NE(got, "{\"ok\":true}");
      EXPECT_EQ(json::parse(got).size(), 1u) << got;
    } else {
      EXPECT_EQ(got, c.reply) << c.payload;
    }
  }
  const std::string claim = "{\"version\":1,\"command\":{\"claim\":{\"identity\":{\"backing\":\"s0.g1\","
                            "\"creation_epoch\":\"e1\"},\"release_token\":null,\"agent_opt_out\":false}}}";
  struct Relay {
    std::string route_reply;
    std::string answer;
  } relays[] = {
      {"{\"version\":1,\"outcome\":{\"observed\":{\"version\":1,\"state\":\"reserved\",\"policy\":{\"version\":1,"
       "\"mode\":\"best_effort\"},\"home_agent\":\"unavailable\",\"reason\":\"unsupported\"}}}",
       err("InvalidBirthResult")},
      {"{\"version\":1,\"outcome\":{\"observed\":{\"version\":1,\"state\":\"reserved\",\"policy\":{\"version\":2,"
       "\"mode\":\"best_effort\"},\"home_agent\":\"ready\",\"reason\":null}}}",
       err("UnsupportedBirthPolicy")},
      {"{\"version\":2,\"outcome\":{\"failed\":\"x\"}}", err("UnsupportedShellBirth")},
      {"{\"outcome\":{\"refused\":\"denied\"},\"version\":1}", "{\"version\":1,\"outcome\":{\"refused\":\"denied\"}}"},
      {"{\"version\":1,\"outcome\":{\"claimed\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]}}",
       "{\"version\":1,\"outcome\":{\"claimed\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]}}"},
      {"{\"version\":1,\"outcome\":{\"observed\":{\"version\":1,\"state\":\"degraded_reserved\",\"policy\":{"
       "\"version\":1,\"mode\":\"best_effort\"},\"home_agent\":\"unavailable\",\"reason\":\"capacity\"}}}",
       "{\"version\":1,\"outcome\":{\"observed\":{\"version\":1,\"state\":\"degraded_reserved\",\"policy\":{"
       "\"version\":1,\"mode\":\"best_effort\"},\"home_agent\":\"unavailable\",\"reason\":\"capacity\"}}}"},
  };
  for (const auto& r : relays) {
    FakeRoute route(h.home.path(), r.route_reply);
    EXPECT_EQ(h.call(kBirth, claim), r.answer) << r.route_reply;
    EXPECT_EQ(route.request(), "{\"version\":1,\"command\":{\"birth\":{\"claim\":{\"identity\":{\"backing\":\"s0.g1\","
                               "\"creation_epoch\":\"e1\"},\"release_token\":null,\"agent_opt_out\":false}}}}");
  }
  // Every accepted form of a command reaches the route as it came.
  const std::string identity = "{\"identity\":{\"backing\":\"s0.g1\",\"creation_epoch\":\"e1\"}";
  const std::string claim16 = ",\"claim\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]";
  const std::string forms[] = {
      "{\"claim\":" + identity + ",\"agent_opt_out\":true}}",
      "{\"claim\":" + identity + ",\"agent_opt_out\":false,\"release_token\":\"tok\"}}",
      "{\"claim\":" + identity + ",\"release_token\":null,\"agent_opt_out\":false}}",
      "{\"no_effect\":" + identity + claim16 + ",\"refusal\":\"not_sshd\"}}",
      "{\"no_effect\":" + identity + claim16 + ",\"refusal\":null}}",
      "{\"no_effect\":" + identity + claim16 + "}}",
  };
  const std::string failed = "{\"version\":1,\"outcome\":{\"failed\":\"x\"}}";
  for (const auto& form : forms) {
    FakeRoute route(h.home.path(), failed);
    EXPECT_EQ(h.call(kBirth, "{\"version\":1,\"command\":" + form + "}"), failed) << form;
    EXPECT_EQ(route.request(), "{\"version\":1,\"command\":{\"birth\":" + form + "}}");
  }
  // A member beyond the form's is refused before the route is asked.
  EXPECT_EQ(h.call(kBirth, "{\"version\":1,\"command\":{\"no_effect\":" + identity + claim16 + ",\"x\":1}}}"),
            err("InvalidDocument"));
}

// The first birth decision asks the route about its service in the route's
// own request form, and decides the birth from the status by the policy.
TEST(ShellCreate, TheFirstBirthAsksTheRouteService) {
  const std::string not_applicable =
      R"({"version":1,"outcome":"not_applicable","reason":"disabled","source":null,"enrollment_revision":0,"broker_epoch":7,"route_revision":0,"source_epoch":null,"master_generation":null,"conflict":null})";
  const std::string opted_out =
      R"({"version":1,"outcome":"unavailable","reason":"opted_out","source":null,"enrollment_revision":1,"broker_epoch":7,"route_revision":0,"source_epoch":null,"master_generation":null,"conflict":null})";
  struct Case {
    std::string status;
    std::string mode;
    std::string home_agent;
    json reason;
    std::string state;
  } cases[] = {
      {not_applicable, "best_effort", "not_applicable", nullptr, "degraded_reserved"},
      {not_applicable, "require_ready", "unavailable", "disabled", "unavailable"},
      {opted_out, "best_effort", "unavailable", "opted_out", "degraded_reserved"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.mode);
    ShellHome h;
    FakeRoute route(h.home.path(), c.status);
    json req = {{"create_request_id", std::string(32, static_cast<char>('c' + n++))},
                {"cmd", {"/bin/sh"}},
                {"birth_agent_policy", {{"version", 1}, {"mode", c.mode}}}};
    auto j = json::parse(h.call(kCreate, req.dump()));
    ASSERT_TRUE(j.contains("birth")) << j.dump();
    EXPECT_EQ(j["birth"]["home_agent"], c.home_agent);
    EXPECT_EQ(j["birth"]["reason"], c.reason);
    EXPECT_EQ(j["birth"]["state"], c.state);
    ASSERT_EQ(route.requests().size(), 1u);
    EXPECT_EQ(route.requests()[0], R"({"version":1,"command":{"service":{}}})");
  }
}

TEST(ShellCreate, PendingBirthIsWaitedForAndReadAgain) {
  ShellHome h;
  // A route that may still serve the birth leaves it pending.
  FakeRoute route(h.home.path(),
                  R"({"version":1,"outcome":"ready","reason":null,"source":[255,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],)"
                  R"("enrollment_revision":3,"broker_epoch":9,"route_revision":4,"source_epoch":2,"master_generation":5,)"
                  R"("conflict":null})");
  auto createAsync = [&](const std::string& id, std::string& reply) {
    return std::thread([&, id] {
      test::RpcClient c(h.served->sock());
      c.send(kCreate, json({{"create_request_id", id}, {"cmd", json::array()}}).dump());
      auto f = c.read();
      reply = f ? f->payload : "no reply";
    });
  };
  auto pendingSlot = [&](const std::string& id) {
    for (const auto& s : h.slots())
      if (s.create_request_id == id && s.birth && std::holds_alternative<shell_birth::Pending>(s.birth->phase))
        return true;
    return false;
  };
  auto change = [&](const std::string& id, bool remove) {
    auto txn = daemon_state::begin(h.home.path());
    ASSERT_TRUE(txn);
    auto state = txn->read();
    for (auto it = state.shell_slots.begin(); it != state.shell_slots.end(); ++it) {
      if (it->create_request_id != id) continue;
      if (remove) {
        state.shell_slots.erase(it);
      } else {
        it->birth->phase = shell_birth::Prepared{shell_birth::Unavailable{shell_birth_protocol::Reason::capacity}};
      }
      break;
    }
    ASSERT_TRUE(txn->commit(state));
    txn->deinit();
    h.store->births().notify();
  };

  std::string removed_reply, decided_reply;
  auto first = createAsync(kOp, removed_reply);
  ASSERT_TRUE(test::waitUntil([&] { return pendingSlot(kOp); }));
  change(kOp, /*remove=*/true);
  first.join();
  EXPECT_EQ(removed_reply, err("ShellCreateRequestRetired"));

  auto second = createAsync(kOtherOp, decided_reply);
  ASSERT_TRUE(test::waitUntil([&] { return pendingSlot(kOtherOp); }));
  change(kOtherOp, /*remove=*/false);
  second.join();
  auto j = json::parse(decided_reply);
  EXPECT_EQ(j["birth"]["state"], "degraded_reserved") << decided_reply;
  EXPECT_EQ(j["birth"]["reason"], "capacity");

  // A server that stops wakes the waiter, which answers that it stops at
  // once: the stop is not held for the rest of the waiter's 6 s wait.
  std::string stopped_reply;
  const std::string third_op(32, 'd');
  auto third = createAsync(third_op, stopped_reply);
  ASSERT_TRUE(test::waitUntil([&] { return pendingSlot(third_op); }));
  const auto stopping = std::chrono::steady_clock::now();
  h.served->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(4));
  third.join();
  EXPECT_EQ(stopped_reply, err("ServerStopping"));
}

}  // namespace
}  // namespace kel::rpc_server

namespace kel::rpc_shell_resolution {
namespace rpc_shell_methods_test {

using kel::test::TempHome;
using kel::test::writeFile;
using nlohmann::json;

TEST(ShellResolveRestricted, ReadOnlyCompatibilityRules) {
  TempHome home;
  const std::int64_t later = posix_compat::monotonicMs() + 60000;
  auto ask = [&](json req) { return *resolveBy(home.path(), req.dump(), later); };
  const std::string refused = "{\"error\":\"ReadOnlyCompatibilityRefused\"}";
  json base = {{"handle", "s1"}, {"expect_backing", "s1.g2"}, {"answers", "disposition-v1"}};
  struct Case {
    const char* what;
    json change;
  } cases[] = {
      {"plain reply", {{"answers", "v0"}}},
      {"no expectation", {{"expect_backing", nullptr}}},
      {"a token", {{"release_token", "t"}}},
      {"long handle", {{"handle", std::string(257, 'a')}}},
      {"slash", {{"handle", "a/b"}}},
      {"dot without backing id", {{"handle", "a.b"}}},
      {"bad expectation", {{"expect_backing", "x.y"}}},
  };
  for (const auto& c : cases) {
    json req = base;
    req.update(c.change);
    EXPECT_EQ(ask(req), refused) << c.what;
  }
  // Handles and backing ids pass; an empty token passes.
  json ok = base;
  ok["release_token"] = "";
  EXPECT_NE(ask(ok), refused);
  EXPECT_EQ(resolveBy(home.path(), base.dump(), posix_compat::monotonicMs() - 1).error(), Error::Timeout);
}

TEST(LifecycleResolve, BoundsAndInvalidTargets) {
  TempHome home;
  ::mkdir((home.path() + "/dod").c_str(), 0700);
  writeFile(home.path() + "/dod/epoch", "boot~instance");
  std::vector<std::string> many(65, "s1.g1");
  EXPECT_EQ(lifecycleResolve(home.path(), json({{"targets", many}}).dump()).error(), Error::LifecycleResolveTooLarge);
  EXPECT_EQ(lifecycleResolve(home.path(), json({{"targets", {std::string(257, 'a')}}}).dump()).error(),
            Error::LifecycleResolveTooLarge);
  EXPECT_EQ(lifecycleResolve(home.path(), std::string(131073, ' ')).error(), Error::LifecycleResolveTooLarge);
  EXPECT_EQ(lifecycleResolve(home.path(), "{\"other\":1}").error(), Error::MissingField);
  EXPECT_EQ(lifecycleResolve(home.path(), "{\"targets\":[],\"targets\":[]}").error(), Error::DuplicateField);
  auto none = lifecycleResolve(home.path(), "{\"targets\":[],\"x\":1}");
  ASSERT_TRUE(none) << errorName(none.error());
  auto j = json::parse(*none);
  EXPECT_EQ(j["answers"], json::array());
  EXPECT_EQ(j["live_epoch"], "boot~instance");
  EXPECT_EQ(j["journal"], "complete");
  auto some = json::parse(*lifecycleResolve(home.path(), json({{"targets", {"s3", "", "a/b", "s1.g1"}}}).dump()));
  ASSERT_EQ(some["answers"].size(), 4u);
  EXPECT_EQ(some["answers"][0], json({{"id", "s3"}, {"disposition", "invalid"}}));
  EXPECT_EQ(some["answers"][1]["disposition"], "invalid");
  EXPECT_EQ(some["answers"][2]["disposition"], "invalid");
  EXPECT_NE(some["answers"][3]["disposition"], "invalid");
}

}  // namespace
}  // namespace kel::rpc_shell_resolution
