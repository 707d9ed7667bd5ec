// The owner wire's request reader and writers, the context checks, and the
// owned master's pure pieces (inventory fingerprint, tunnel hints,
// transport presence, retirement text).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/sha256.h"
#include "ssh/ssh_owned_master.h"
#include "ssh/ssh_owner_wire.h"
#include "support/ssh_process_support.h"

namespace kel::ssh {
namespace ssh_owner_wire_test {

namespace fs = std::filesystem;
using ssh_owner_wire::parseRequest;

// Builds a request whose context is complete, so a test can alter one part of it. The extra text
// lands straight after the deadline value, so it must be empty or begin with a comma. The
// destination is exactly 32 characters, the length the reader demands of a string.
std::string contextWith(std::string_view extra, std::string_view budgets = "{}") {
  return fmt::format(
      R"({{"request_id":1,"context":{{"host":"lo","destination":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","ssh_config":null,"agent_socket":null,"agent_disabled":false,"forward_agent":false,"budgets":{},"inventory":false,"deadline_ms":1{}}}}})",
      budgets, extra);
}

TEST(OwnerWire, RequestDefaultsAndNamedFaults) {
  auto bare = parseRequest(R"({"request_id":7})");
  // ASSERT leaves the test on failure, which keeps the dereferences below from touching an empty
  // result.
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->request_id, 7u);
  EXPECT_FALSE(bare->context || bare->lease || bare->expected || bare->recover || bare->retire_intent ||
               bare->binding_request);
  EXPECT_FALSE(bare->hint_only);

  auto c = parseRequest(contextWith("", R"({"master_exit_ms":7})"));
  ASSERT_TRUE(c) << errorName(c.error());
  EXPECT_FALSE(c->context->agent_without_socket_inherit);  // "remove"
  EXPECT_FALSE(c->context->identity_schema);
  // A budgets object that names one key must leave the others at their defaults, so the whole
  // rendered set is compared, not just the changed value.
  ssh_budgets::SshBudgets defaults;
  defaults.master_exit_ms = 7;
  EXPECT_EQ(ssh_budgets::toJson(c->context->budgets), ssh_budgets::toJson(defaults));

  struct Case {
    std::string json;
    Error error;
  };
  // Each document is meant to break one rule. The budgets case cuts exactly 13 characters, the key
  // with its value and trailing comma, so what remains is still valid JSON and only the missing
  // field can be reported. A destination string of the wrong length gives LengthMismatch, while a
  // three-element intent array gives InvalidDocument.
  const std::vector<Case> cases = {
      {R"({"request_id":1,"request_id":2})", Error::DuplicateField},
      {R"({"request_id":1,"x":1})", Error::UnknownField},
      {R"({"hint_only":true})", Error::MissingField},
      {R"({"request_id":-1})", Error::InvalidDocument},
      {R"({"request_id":1,"lease":{"epoch":1,"generation":2,"id":3}})", Error::MissingField},
      {contextWith("").replace(contextWith("").find("\"budgets\":{},"), 13, ""), Error::MissingField},
      {contextWith("").replace(contextWith("").find("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), 32, "AAA"),
       Error::LengthMismatch},
      {R"({"request_id":1,"retire_intent":{"intent":[1,2,3],"deadline_ms":1}})", Error::InvalidDocument},
  };
  for (const auto& k : cases) {
    auto r = parseRequest(k.json);
    ASSERT_FALSE(r) << k.json;
    EXPECT_EQ(r.error(), k.error) << k.json;
  }
  // Numbers beyond 2^53 and 128-bit change times are plain numbers.
  auto big = parseRequest(R"({"request_id":18446744073709551615})");
  ASSERT_TRUE(big);
  // This is 2^64 - 1. A reader that went through a double would round it to 2^64 and lose the
  // value.
  EXPECT_EQ(big->request_id, 18446744073709551615u);
}

TEST(OwnerWire, DigestsAndContextChecks) {
  ssh_owner_wire::Request r;
  r.request_id = 3;
  ssh_owner_wire::Context c;
  c.host = "lo";
  c.destination.fill(0xff);  // not UTF-8
  r.context = c;
  // Bytes that are not UTF-8 cannot be a JSON string, so the writer falls back to an array of
  // numbers. The reader takes both forms.
  std::string json = ssh_owner_wire::jsonStringify(r);
  EXPECT_NE(json.find(R"("destination":[255,255,)"), std::string::npos) << json;
  auto back = parseRequest(json);
  ASSERT_TRUE(back) << errorName(back.error());
  EXPECT_EQ(back->context->destination, c.destination);
  EXPECT_EQ(ssh_owner_wire::jsonStringify(*back), json);
  c.destination.fill('A');
  // A control byte is still valid UTF-8, so the string form is kept and the byte is escaped.
  c.destination[0] = 0x01;
  r.context = c;
  json = ssh_owner_wire::jsonStringify(r);
  EXPECT_NE(json.find(R"("destination":"\u0001AAAA)"), std::string::npos) << json;

  EXPECT_TRUE(ssh_owner_wire::validate(c));
  auto bad = c;
  // The explicit length keeps the embedded NUL, at which a plain literal conversion would stop
  // after "a".
  bad.ssh_config = std::string("a\0b", 3);
  EXPECT_EQ(ssh_owner_wire::validate(bad).error(), Error::InvalidOwnerRequest);
  // Starting again from the valid context drops the NUL, so only the path length can fail. 16384
  // bytes is the last accepted length.
  bad = c;
  bad.caller_path = std::string(16385, 'p');
  EXPECT_EQ(ssh_owner_wire::validate(bad).error(), Error::InvalidOwnerRequest);
  bad.caller_path = std::string(16384, 'p');
  EXPECT_TRUE(ssh_owner_wire::validate(bad));
}

// Big-endian, highest byte first: 3 becomes seven zero bytes and then 0x03.
void putU64(std::string& b, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<char>(v >> (8 * i)));
}
// The length prefix marks where a field ends, so "ab" then "c" cannot hash the same as "a" then
// "bc".
void putField(std::string& b, std::string_view s) {
  putU64(b, s.size());
  b += s;
}

// Rebuilds the hashed bytes by hand, so any change in field order, width or tag changes the digest
// and fails here. The order differs from the struct's: host and destination come first, then the
// token, then the image with its 128-bit number last.
TEST(OwnedMaster, InventoryFingerprintIsTheDocumentedDigest) {
  InventoryAuthority a;
  a.creator.image = {static_cast<__int128>(-5), "/usr/bin/ssh", 9, 11};
  a.creator.token = {3, 4, {}};
  a.creator.token.intent.fill('i');
  a.host = "web";
  a.destination.fill('d');
  a.agent_env = ssh_command::AgentEnv::setTo("/run/agent");
  a.ssh_config = "/cfg";
  a.forward_agent = true;
  // The 35-character label is closed by one NUL before the first field.
  std::string b("kel-ssh-owner-inventory-authority-1", 35);
  b.push_back('\0');
  putField(b, "web");
  putField(b, std::string(32, 'd'));
  putU64(b, 3);
  putU64(b, 4);
  putField(b, std::string(32, 'i'));
  putField(b, "/usr/bin/ssh");
  putU64(b, 9);
  putU64(b, 11);
  b += std::string(15, '\xff') + "\xfb";  // -5 as 128-bit big-endian
  // An optional value is written as a presence byte followed by its field. An absent one, like the
  // caller PATH below, is a lone zero byte.
  b.push_back('\x01');
  putField(b, "/cfg");
  b.push_back('\x02');
  putField(b, "/run/agent");
  b.push_back('\x00');  // agent_disabled
  b.push_back('\x01');  // forward_agent
  b.push_back('\x00');  // no caller PATH
  EXPECT_EQ(a.fingerprint(), sha256::digest(b));
}

TEST(OwnedMaster, HintsPresenceAndRetirementText) {
  const std::string home = test::tempDir();
  ssh_owner_wire::Context c;
  c.host = "lo";
  c.destination.fill('A');
  MasterOwner owner(home, c);
  // Every hint shares this one instance, so the 64 slots are counted by name. "h0" to "h63" fill
  // them and "h64" is refused.
  Digest instance{};
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(owner.registerHint("h" + std::to_string(i), instance));
  EXPECT_TRUE(owner.registerHint("h3", instance));  // held: no new slot
  auto full = owner.registerHint("h64", instance);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), Error::OwnerCapacity);

  EXPECT_FALSE(MasterOwner::holdsTransport(home, c.destination));
  // The stream below does not create directories, so without this step no marker would appear.
  fs::create_directories(home + "/ssh/p2");
  // An empty file is enough to count as held transport. Its name is eight destination bytes in
  // hex, 'A' being 0x41. The diagnostic path uses the same digits under a different directory.
  std::ofstream(home + "/ssh/p2/4141414141414141.sock.owner-marker");
  EXPECT_TRUE(MasterOwner::holdsTransport(home, c.destination));
  EXPECT_EQ(owner.diagnosticPath(), home + "/ssh/o2/4141414141414141.sock");
  EXPECT_EQ(MasterOwner::retirementText("web1", "/home/u/.kel", Error::ChannelLockTimeout),
            "SSH retirement failed for web1: ChannelLockTimeout; /home/u/.kel/ssh is retained and the owner retries "
            "when the destination is idle");
  fs::remove_all(home);
}

TEST(OwnerMarker, ReceiptFormsAndStrictReading) {
  MarkerReceipt pending;
  pending.destination.fill('A');
  pending.opened_at_ms = 1700000000000;
  pending.window_ms = 45000;
  EXPECT_EQ(renderMarkerReceipt(pending),
            "{\"pending\":{\"destination\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\",\"opened_at_ms\":1700000000000,"
            "\"window_ms\":45000}}");
  MarkerReceipt bound;
  bound.kind = MarkerReceipt::Kind::bound;
  bound.destination.fill(0xff);
  // 2^64 + 3 needs more than 64 bits. Truncation would print 3 instead of 18446744073709551619.
  bound.instance = {12, (static_cast<__int128>(1) << 64) + 3};
  const std::string text = renderMarkerReceipt(bound);
  EXPECT_TRUE(text.starts_with("{\"bound\":{\"destination\":[255,255,")) << text;
  EXPECT_NE(text.find("\"instance\":{\"inode\":12,\"ctime_ns\":18446744073709551619}}}"), std::string::npos) << text;
  EXPECT_EQ(*parseMarkerReceipt(text), bound);
  EXPECT_EQ(*parseMarkerReceipt(renderMarkerReceipt(pending)), pending);
  const std::string p = renderMarkerReceipt(pending);
  // The first case strips the two closing braces and puts them back after an extra key, so the key
  // sits inside the pending object. Naming both kinds at once is InvalidDocument, and 513 blanks
  // are refused for their length, not their content.
  struct Case {
    std::string text;
    Error error;
  } cases[] = {
      {p.substr(0, p.size() - 2) + ",\"x\":1}}", Error::UnknownField},
      {"{\"pending\":{\"destination\":\"AAAA\",\"opened_at_ms\":1,\"window_ms\":1}}", Error::LengthMismatch},
      {"{\"pending\":{\"destination\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\",\"opened_at_ms\":1}}", Error::MissingField},
      {"{\"pending\":{},\"bound\":{}}", Error::InvalidDocument},
      {"{\"other\":{}}", Error::UnknownField},
      {std::string(513, ' '), Error::StreamTooLong},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMarkerReceipt(c.text).error(), c.error) << c.text.substr(0, 60);
}

TEST(OwnerMarker, MatchingAPendingWindowAndABoundInstance) {
  MarkerReceipt pending;
  pending.destination.fill('A');
  pending.opened_at_ms = 1000;
  pending.window_ms = 500;
  const Digest d = pending.destination;
  // The extra 7 ns puts each time slightly past its millisecond. The match at 1500 therefore shows
  // that the window, 1000 + 500, is compared in whole milliseconds with its end included.
  auto at = [](std::int64_t ms) {
    return std::optional<ControlSocket::Instance>(ControlSocket::Instance{1, static_cast<__int128>(ms) * 1000000 + 7});
  };
  EXPECT_FALSE(markerMatches(pending, at(999), d)) << "1 ms before the window";
  EXPECT_TRUE(markerMatches(pending, at(1000), d));
  EXPECT_TRUE(markerMatches(pending, at(1500), d)) << "the window's last millisecond";
  EXPECT_FALSE(markerMatches(pending, at(1501), d));
  EXPECT_TRUE(markerMatches(pending, std::nullopt, d)) << "nothing at the marker path";
  Digest other = d;
  other[0] = 'B';
  // The destination must agree even when no marker exists to compare.
  EXPECT_FALSE(markerMatches(pending, std::nullopt, other));
  MarkerReceipt bound;
  bound.kind = MarkerReceipt::Kind::bound;
  bound.destination = d;
  bound.instance = {5, 6};
  EXPECT_TRUE(markerMatches(bound, ControlSocket::Instance{5, 6}, d));
  // The inode alone is not enough, since file systems reuse inode numbers. The change time must
  // match as well.
  EXPECT_FALSE(markerMatches(bound, ControlSocket::Instance{5, 7}, d));
}

}  // namespace
}  // namespace kel::ssh
