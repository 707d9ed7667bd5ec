// shell_kill_batch through frames on the daemon's socket: request refusals,
// the reply buckets and causes, replay under the same operation id, and a
// batch that ends three real session hosts.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/strict_json.h"
#include "daemon/rpc_server.h"
#include "rpc_test_client.h"
#include "session_host/ipc.h"
#include "shell_home.h"
#include "support/json.h"

namespace kel::rpc_server {
namespace rpc_kill_batch_test {

using nlohmann::json;
using test::ShellHome;

// Method bytes of the three requests these tests send.
constexpr std::uint8_t kBatch = 3, kCreate = 15, kMaterialize = 22;
const std::string kOp(32, 'a');

// The text goes in without escaping, so it must not contain double quotes or backslashes.
std::string err(std::string_view text) { return "{\"error\":\"" + std::string(text) + "\"}"; }
// Members of extra are assigned by key and so can also replace names or operation_id. Calls that
// leave op out share kOp, and the server then sees them as the same operation.
std::string batch(json names, json extra = json::object(), const std::string& op = kOp) {
  json j = {{"names", std::move(names)}, {"operation_id", op}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j.dump();
}
// Uses lstat, so a link counts as existing even when its target is gone.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(ShellKillBatch, RequestRefusals) {
  ShellHome h;
  // A valid operation id member. The rows that splice it in are refused for their other fields,
  // not for the id.
  const std::string id = "\"operation_id\":\"" + kOp + "\"";
  struct Case {
    std::string payload;
    std::string reply;
  } cases[] = {
      {"{", err("invalid JSON payload")},
      {"[]", err("payload must be an object")},
      {"{" + id + "}", err("missing 'names' field")},
      {"{\"names\":\"s1\"," + id + "}", err("'names' must be an array")},
      {"{\"names\":[]}", err("missing 'operation_id' field")},
      {"{\"names\":[],\"operation_id\":\"ABC\"}", err("'operation_id' must be 32 lowercase hex characters")},
      {"{\"names\":[]," + id + ",\"operationId\":\"" + std::string(32, 'b') + "\"}",
       err("conflicting or invalid 'operation_id' aliases")},
      {"{\"names\":[]," + id + ",\"cancel_reservations\":null}", err("'cancel_reservations' must be a boolean")},
      {"{\"names\":[]," + id + ",\"report_cause\":1}", err("'report_cause' must be a boolean")},
      {"{\"names\":[\"s1\",2]," + id + "}", err("every 'names' member must be a string")},
      {"{\"names\":[]," + id + "}", "{\"ok\":true}"},
  };
  // The last row is the one that is accepted: an empty list of names is valid and gets a plain ok
  // without any bucket.
  for (const auto& c : cases) EXPECT_EQ(h.call(kBatch, c.payload), c.reply) << c.payload;
}

TEST(ShellKillBatch, BucketsCausesAndReplay) {
  // The slot made with false is the reservation that the first batch cancels; the other two stand
  // for shells.
  ShellHome h({ShellHome::makeSlot("s0.g1", false), ShellHome::makeSlot("s1.g2"), ShellHome::makeSlot("s2.g3")});
  // Unknown names are unresolved; the reservation is cancelled.
  EXPECT_EQ(h.call(kBatch, batch({"nosuch", "s0.g1"}, {{"cancel_reservations", true}})),
            "{\"ok\":true,\"unresolved\":[\"nosuch\"],\"cancelled\":[\"s0.g1\"]}");
  // Three slots became two, so the cancelled reservation is really gone. The same request below
  // can still list s0.g1 as cancelled only because the outcome was recorded under kOp.
  EXPECT_EQ(h.slots().size(), 2u);
  // Replayed from the records, without resolving again.
  EXPECT_EQ(h.call(kBatch, batch({"nosuch", "s0.g1"}, {{"cancel_reservations", true}})),
            "{\"ok\":true,\"unresolved\":[\"nosuch\"],\"cancelled\":[\"s0.g1\"]}");
  // A new operation id has no record, so the name is resolved afresh and again found unknown.
  EXPECT_EQ(h.call(kBatch, batch({"nosuch"}, json::object(), std::string(32, 'c'))),
            "{\"ok\":true,\"unresolved\":[\"nosuch\"]}");

  // Shells whose death nothing proves fail; one name carries "cause", two "causes".
  auto one = json::parse(h.call(kBatch, batch({"s1.g2"}, {{"report_cause", true}}, std::string(32, 'd'))));
  // Each batch from here on uses its own operation id; a reused one would be answered from the
  // earlier record.
  EXPECT_EQ(one["failed"], json({"s1.g2"})) << one;
  EXPECT_TRUE(one.contains("cause")) << one;
  EXPECT_FALSE(one.contains("causes")) << one;
  auto two = json::parse(h.call(kBatch, batch({"s1.g2", "s2.g3"}, {{"report_cause", true}}, std::string(32, 'e'))));
  // Failed names are listed in the order of the request.
  EXPECT_EQ(two["failed"], json({"s1.g2", "s2.g3"})) << two;
  EXPECT_FALSE(two.contains("cause")) << two;
  ASSERT_TRUE(two.contains("causes")) << two;
  EXPECT_EQ(two["causes"].size(), 2u);
  // The cause for a name is the same whether it is reported alone or in the map by name.
  EXPECT_EQ(two["causes"]["s1.g2"], one["cause"]);
  // A name given twice gets one member of "causes", so the reply stays one
  // the client's strict reader takes.
  const std::string twice =
      h.call(kBatch, batch({"s1.g2", "s1.g2", "s2.g3"}, {{"report_cause", true}}, std::string(32, 'f')));
  EXPECT_TRUE(kel::strict_json::parseTree(twice).has_value()) << twice;
  auto again = json::parse(twice);
  // The failed list keeps the repeated name, three entries for three requested names, while the
  // map of causes has two keys.
  EXPECT_EQ(again["failed"], json({"s1.g2", "s1.g2", "s2.g3"})) << again;
  EXPECT_EQ(again["causes"].size(), 2u) << again;
  EXPECT_EQ(again["causes"]["s1.g2"], one["cause"]) << again;
  // A kill that is not confirmed leaves the slot in place, so both shells are still listed after
  // three failed batches.
  EXPECT_EQ(h.slots().size(), 2u);
}

TEST(ShellKillBatch, WithKillCauseOnlyForSmallRepliesAndValidNames) {
  // The cause is spliced in before the closing brace. A name that starts with a digit leaves the
  // reply as it was.
  EXPECT_EQ(withKillCause("{\"ok\":true}", "KillNotConfirmed"), "{\"ok\":true,\"cause\":\"KillNotConfirmed\"}");
  EXPECT_EQ(withKillCause("{\"ok\":true}", "9bad"), "{\"ok\":true}");
  // 260 letters plus 8 bytes of JSON around them make 268 bytes, which is over the size that still
  // gets a cause.
  std::string big = "{\"x\":\"" + std::string(260, 'a') + "\"}";
  EXPECT_EQ(withKillCause(big, "Cause"), big);
}

TEST(ShellKillBatch, EndsThreeLiveShellsAndRemovesTheirSlots) {
  ShellHome h({}, /*spawner=*/true);
  std::vector<std::string> backings;
  // Each character is repeated 32 times to form a create request id, so the three creates are
  // separate requests.
  for (char c : {'1', '2', '3'}) {
    auto created = json::parse(h.call(kCreate, json({{"create_request_id", std::string(32, c)},
                                                      {"cmd", json::array()}}).dump()));
    ASSERT_TRUE(created.contains("backing_id")) << created;
    const std::string backing = created["backing_id"];
    // The host has to be running between create and materialize. The release token from the create
    // reply then goes into the materialize request.
    ASSERT_TRUE(h.hosts->start(backing));
    ASSERT_EQ(h.call(kMaterialize, json({{"backing_id", backing}, {"release_token", created["release_token"]}}).dump()),
              "{\"ok\":true}");
    backings.push_back(backing);
  }
  // The pids are collected while the hosts still answer. After the batch their sockets are gone
  // and can no longer be asked.
  std::vector<pid_t> shells;
  for (const auto& b : backings) {
    auto probe = ipc::probeSessionBy(h.sock(b), ipc::Deadline::after(5'000'000'000ull));
    ASSERT_TRUE(probe);
    shells.push_back(probe->info.pid);
  }
  // When every shell is confirmed dead, no bucket is filled and the reply is a bare ok.
  EXPECT_EQ(h.call(kBatch, batch(backings)), "{\"ok\":true}");
  EXPECT_TRUE(h.slots().empty());
  for (std::size_t i = 0; i < backings.size(); ++i) {
    EXPECT_FALSE(exists(h.sock(backings[i]))) << backings[i];
    // Signal 0 delivers nothing and only tests whether the pid exists. The check polls, because a
    // process can stay visible for a moment after it has died.
    EXPECT_TRUE(test::waitUntil([&] { return ::kill(shells[i], 0) != 0; })) << shells[i];
  }
  // Same names under the same operation id: the recorded ok is returned, although the names no
  // longer have slots.
  EXPECT_EQ(h.call(kBatch, batch(backings)), "{\"ok\":true}");
}

}  // namespace
}  // namespace kel::rpc_server
