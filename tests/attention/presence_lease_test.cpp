// The presence lease: request decoding, the set and expiry rules under given
// clocks, and the host's parked waits over real socket pairs (answered by
// the wake thread with one frame, then end of stream).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "attention/presence_lease.h"
#include "support/temp_home.h"

namespace kel::presence_lease {
namespace presence_lease_test {

// Nanoseconds in one second, the unit of both clocks in Now.
constexpr std::int64_t kSec = 1000000000;

TEST(PresenceLeaseWire, DecodeRefusals) {
  struct Case {
    std::string payload;
    std::string error;  // empty: accepted
  };
  // Members without the outer braces, so each case can append a ttl_ms or leave it off.
  const std::string here = "\"op\":\"set\",\"state\":\"here\",\"source\":\"toggle\",\"set_at_ms\":5";
  // Bounds are tested on both sides: a here ttl runs from 1000 to 86400000 ms, and a wait timeout
  // from 1 to 86400000 ms. The 4097 spaces are not valid JSON either, so PayloadTooLarge shows
  // that size is checked before parsing. A ttl is required for here and refused for away.
  const Case cases[] = {
      {"{\"op\":\"get\"}", ""},
      {std::string(4097, ' '), "PayloadTooLarge"},
      {"[]", "InvalidJson"},
      {"{\"op\":\"get\"} x", "InvalidJson"},
      {"{\"op\":\"get\",\"op\":\"get\"}", "DuplicateField"},
      {"{\"op\":\"get\",\"bogus\":{\"deep\":[1]}}", "UnknownField"},
      {"{\"op\":\"get\",\"target\":\"here\"}", "UnknownField"},
      {"{}", "MissingField"},
      {"{\"op\":1}", "InvalidOp"},
      {"{\"op\":\"nap\"}", "InvalidOp"},
      {"{" + here + ",\"ttl_ms\":1000}", ""},
      {"{" + here + ",\"ttl_ms\":86400000}", ""},
      {"{" + here + ",\"ttl_ms\":999}", "InvalidTtl"},
      {"{" + here + ",\"ttl_ms\":86400001}", "InvalidTtl"},
      {"{" + here + ",\"ttl_ms\":\"1000\"}", "InvalidTtl"},
      {"{" + here + "}", "MissingField"},
      {"{\"op\":\"set\",\"state\":\"here\",\"source\":\"menu\",\"set_at_ms\":5,\"ttl_ms\":1000}", "UnsupportedSource"},
      {"{\"op\":\"set\",\"state\":\"here\",\"source\":\"toggle\",\"set_at_ms\":5.5,\"ttl_ms\":1000}", "InvalidTimestamp"},
      {"{\"op\":\"set\",\"state\":\"here\",\"source\":\"toggle\",\"set_at_ms\":-5,\"ttl_ms\":1000}", "InvalidTimestamp"},
      {"{\"op\":\"set\",\"state\":\"here\",\"source\":\"toggle\",\"set_at_ms\":0,\"ttl_ms\":1000}", "InvalidTimestamp"},
      {"{\"op\":\"set\",\"state\":\"away\",\"source\":\"toggle\",\"set_at_ms\":5}", ""},
      {"{\"op\":\"set\",\"state\":\"away\",\"source\":\"toggle\",\"set_at_ms\":5,\"ttl_ms\":1000}", "InvalidTtl"},
      {"{\"op\":\"set\",\"state\":\"gone\",\"source\":\"toggle\",\"set_at_ms\":5}", "InvalidState"},
      {"{\"op\":\"set\",\"source\":\"toggle\",\"set_at_ms\":5}", "MissingField"},
      {"{\"op\":\"wait\",\"target\":\"here\",\"timeout_ms\":1}", ""},
      {"{\"op\":\"wait\",\"target\":\"here\",\"timeout_ms\":0}", "InvalidTimeout"},
      {"{\"op\":\"wait\",\"target\":\"here\",\"timeout_ms\":86400001}", "InvalidTimeout"},
      {"{\"op\":\"wait\",\"target\":\"away\",\"timeout_ms\":5}", "InvalidTarget"},
      {"{\"op\":\"wait\",\"target\":\"here\"}", "MissingField"},
      {"{\"op\":\"wait\",\"target\":\"here\",\"timeout_ms\":5,\"state\":\"here\"}", "UnknownField"},
  };
  for (const auto& c : cases) {
    auto r = decodeRequest(c.payload);
    // Success becomes the empty string, so one comparison covers both accepted and refused cases.
    EXPECT_EQ(r ? std::string() : std::string(errorName(r.error())), c.error) << c.payload;
  }
  // The largest 32-bit value passes and one more is refused, not wrapped to 0.
  EXPECT_EQ(parseStrictUnsigned("4294967295").value_or(0), 4294967295u);
  EXPECT_FALSE(parseStrictUnsigned("4294967296"));
  EXPECT_FALSE(parseStrictUnsigned("+1"));
  EXPECT_FALSE(parseStrictUnsigned(""));
}

TEST(PresenceLeaseWire, RepliesAreByteExact) {
  EXPECT_EQ(formatUntilUtc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatUntilUtc(1700000000), "2023-11-14T22:13:20Z");
  // About 1.15e18 seconds lies far past year 9999, which four digits can't hold, so the formatter
  // falls back to the epoch text.
  EXPECT_EQ(formatUntilUtc(1ull << 60), "1970-01-01T00:00:00Z");
  Snapshot here{Snapshot::Kind::here_toggle, 1700000000};
  // An empty Snapshot is the default away state. Both away replies leave out until, since only
  // here has an end.
  EXPECT_EQ(encodeSnapshot({}), "{\"state\":\"away\",\"source\":\"default\"}");
  EXPECT_EQ(encodeSnapshot({Snapshot::Kind::away_toggle, 0}), "{\"state\":\"away\",\"source\":\"toggle\"}");
  EXPECT_EQ(encodeSetReply({here, true}),
            "{\"state\":\"here\",\"source\":\"toggle\",\"until\":\"2023-11-14T22:13:20Z\",\"applied\":true}");
  EXPECT_EQ(encodeWaitReply({}, true), "{\"state\":\"away\",\"source\":\"default\",\"timeout\":true}");
  EXPECT_EQ(encodeError(Error::UnknownField), "{\"error\":\"UnknownField\"}");
}

TEST(PresenceLeaseClient, UntilFormatsAndParsesTheCalendar) {
  EXPECT_EQ(formatUntilUtc(0), "1970-01-01T00:00:00Z");
  // 2000 is divisible by 400 and so is a leap year, despite being a century.
  EXPECT_EQ(formatUntilUtc(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(formatUntilUtc(253402300800ull), "1970-01-01T00:00:00Z");  // year 10000
  EXPECT_EQ(formatUntilUtc(253402300799ull), "9999-12-31T23:59:59Z");
  // The inverse direction on a leap day: its last second, one short of 2024-03-01T00:00:00Z.
  EXPECT_EQ(parseUntilUtc("2024-02-29T23:59:59Z").value(), 1709251199u);
  EXPECT_EQ(parseUntilUtc("1970-01-01T00:00:00Z").value(), 0u);
  for (std::uint64_t t : {0ull, 951782400ull, 1709251199ull, 4102444799ull})
    EXPECT_EQ(parseUntilUtc(formatUntilUtc(t)).value(), t) << t;
  // Each string has one fault, among them 29 February in a common year, a time before the epoch,
  // hour 24, and second 60, since leap seconds are not accepted. The last three fail on a missing
  // Z, an extra Z and a sign in place of a digit.
  for (const char* bad : {"2023-02-29T00:00:00Z", "1969-12-31T23:59:59Z", "2024-01-01T24:00:00Z",
                          "2024-01-00T00:00:00Z", "2024-04-31T00:00:00Z", "2024-13-01T00:00:00Z",
                          "2024-01-01T00:60:00Z", "2024-01-01T00:00:60Z", "2024-01-01 00:00:00Z",
                          "2024-01-01T00:00:00", "2024-01-01T00:00:00ZZ", "+024-01-01T00:00:00Z"})
    EXPECT_EQ(parseUntilUtc(bad).error(), Error::InvalidTimestamp) << bad;
  // The leading zero is plain decimal padding, not an octal mark, and the text must be exactly as
  // long as the width given.
  EXPECT_EQ(parseFixedDigits("0420", 4).value(), 420u);
  EXPECT_EQ(parseFixedDigits("4a", 2).error(), Error::InvalidTimestamp);
  EXPECT_EQ(parseFixedDigits("1", 2).error(), Error::InvalidTimestamp);
}

TEST(PresenceLeaseClient, RequestsAreTheDocumentsTheDaemonTakes) {
  // Left at its defaults, a WireRequest encodes as a get.
  WireRequest get;
  WireRequest here;
  here.op = WireRequest::Op::set;
  // The fields are here or away, set_at_ms, and ttl_ms.
  here.set = SetInput{true, 1718000000123ull, 900000};
  WireRequest away;
  away.op = WireRequest::Op::set;
  // The zero ttl is not written out, because the decoder refuses an away set that carries ttl_ms.
  away.set = SetInput{false, 7, 0};
  WireRequest wait;
  wait.op = WireRequest::Op::wait;
  // Just the timeout is set; the encoder supplies the target, which is here.
  wait.timeout_ms = 60000;
  EXPECT_EQ(encodeRequest(get), R"({"op":"get"})");
  EXPECT_EQ(encodeRequest(here),
            R"({"op":"set","state":"here","source":"toggle","set_at_ms":1718000000123,"ttl_ms":900000})");
  EXPECT_EQ(encodeRequest(away), R"({"op":"set","state":"away","source":"toggle","set_at_ms":7})");
  EXPECT_EQ(encodeRequest(wait), R"({"op":"wait","target":"here","timeout_ms":60000})");
  // Only op is compared after the round trip, since the exact bytes of the other members are
  // pinned above.
  for (const auto& r : {get, here, away, wait}) {
    auto back = decodeRequest(encodeRequest(r));
    ASSERT_TRUE(back) << encodeRequest(r);
    EXPECT_EQ(back->op, r.op);
  }
}

TEST(PresenceLeaseClient, RepliesDecodeByKind) {
  using K = Snapshot::Kind;
  const std::string until = "\"until\":\"2024-02-29T23:59:59Z\"";
  struct Case {
    // The kind decides which extra members a reply must have: set needs applied, wait needs a
    // boolean timeout, and get accepts neither.
    ReplyKind kind;
    std::string reply;
    std::optional<K> snapshot;  // none: refused with `error`
    Error error = Error::InvalidReply;
  };
  // An until is refused beside away and must be a real date beside here. Even one space after the
  // closing brace makes a reply invalid. For error replies, UnknownMethod becomes
  // PresenceUnsupported, some names such as PresenceWaitersFull come through as themselves, and
  // InvalidTtl is folded into RemoteRefused; an error with another member beside it is
  // InvalidReply.
  const Case cases[] = {
      {ReplyKind::get, R"({"state":"away","source":"default"})", K::away_default},
      {ReplyKind::get, R"({"state":"away","source":"toggle"})", K::away_toggle},
      {ReplyKind::get, "{\"state\":\"here\",\"source\":\"toggle\"," + until + "}", K::here_toggle},
      {ReplyKind::set, R"({"state":"away","source":"toggle","applied":false})", K::away_toggle},
      {ReplyKind::wait, R"({"state":"away","source":"default","timeout":true})", K::away_default},
      {ReplyKind::get, "{\"state\":\"away\",\"source\":\"default\"," + until + "}", std::nullopt},
      {ReplyKind::get, R"({"state":"here","source":"default"})", std::nullopt},
      {ReplyKind::get, "{\"state\":\"here\",\"source\":\"toggle\",\"until\":\"2023-02-29T00:00:00Z\"}", std::nullopt},
      {ReplyKind::get, R"({"state":"away","source":"default","applied":true})", std::nullopt},
      {ReplyKind::set, R"({"state":"away","source":"toggle"})", std::nullopt},
      {ReplyKind::wait, R"({"state":"away","source":"toggle","timeout":1})", std::nullopt},
      {ReplyKind::get, R"({"state":"away","source":"default"} )", std::nullopt},
      {ReplyKind::get, R"({"state":"away","source":"default"}x)", std::nullopt},
      {ReplyKind::get, R"({"state":"away","state":"away","source":"default"})", std::nullopt},
      {ReplyKind::get, R"({"state":"away","source":"default","extra":"x"})", std::nullopt},
      {ReplyKind::get, R"({"state":"gone","source":"default"})", std::nullopt},
      {ReplyKind::get, R"({"error":"UnknownMethod"})", std::nullopt, Error::PresenceUnsupported},
      {ReplyKind::set, R"({"error":"InvalidTtl"})", std::nullopt, Error::RemoteRefused},
      {ReplyKind::wait, R"({"error":"PresenceWaitersFull"})", std::nullopt, Error::PresenceWaitersFull},
      {ReplyKind::set, R"({"error":"SetTimestampTooFarAhead"})", std::nullopt, Error::SetTimestampTooFarAhead},
      {ReplyKind::get, R"({"error":"InvalidJson","state":"away"})", std::nullopt},
      {ReplyKind::get, R"({"error":1})", std::nullopt},
      {ReplyKind::get, "[]", std::nullopt},
      {ReplyKind::get, "{\"state\":\"away\",\"source\":\"" + std::string(4100, 'x') + "\"}", std::nullopt,
       Error::PayloadTooLarge},
  };
  for (const auto& c : cases) {
    auto r = decodeReplyCommon(c.kind, c.reply);
    if (c.snapshot) {
      ASSERT_TRUE(r) << c.reply << " " << errorName(r.error());
      EXPECT_EQ(r->snapshot.kind, *c.snapshot) << c.reply;
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error(), c.error) << c.reply;
    }
  }
  auto here = decodeReplyCommon(ReplyKind::set, "{\"state\":\"here\",\"source\":\"toggle\"," + until +
                                                    ",\"applied\":true}");
  ASSERT_TRUE(here);
  // The second that 2024-02-29T23:59:59Z names, parsed from the until text.
  EXPECT_EQ(here->snapshot.until_epoch_s, 1709251199u);
  EXPECT_EQ(here->applied, std::optional<bool>(true));
  // timed_out is optional, so this checks that a set reply leaves it unset, not that it holds
  // false.
  EXPECT_FALSE(here->timed_out);
  // What the daemon's encoders write, the client reads back.
  const Snapshot shots[] = {{K::away_default, 0}, {K::away_toggle, 0}, {K::here_toggle, 1709251199}};
  for (const auto& s : shots) {
    EXPECT_EQ(decodeReplyCommon(ReplyKind::get, encodeSnapshot(s))->snapshot, s);
    EXPECT_EQ(decodeReplyCommon(ReplyKind::set, encodeSetReply({s, true}))->snapshot, s);
    // Here the member must be present and hold false, which comparing with a filled optional tells
    // apart from an unset one.
    EXPECT_EQ(decodeReplyCommon(ReplyKind::wait, encodeWaitReply(s, false))->timed_out, std::optional<bool>(false));
  }
}

// The rules let sets arriving in different orders settle on one result: at equal times away beats
// here, and the shorter here beats the longer.
TEST(PresenceLeaseRules, SetsConvergeAndHereExpiresOnEitherClock) {
  // Boot clock first, then wall clock, both in nanoseconds; now_ms is the same wall time in
  // milliseconds.
  const Now now{50 * kSec, 1700000000 * kSec};
  const std::uint64_t now_ms = 1700000000000;
  auto here = [](std::uint64_t at, std::uint32_t ttl) { return SetInput{true, at, ttl}; };
  auto away = [](std::uint64_t at) { return SetInput{false, at, 0}; };
  struct Case {
    std::string name;
    std::vector<SetInput> sets;
    Snapshot::Kind final_kind;
    bool last_applied;
  };
  // In the last case away(5) applies but doesn't pull the newest set time back from now_ms, so a
  // here stamped now_ms - 1 still loses.
  const Case cases[] = {
      {"here then away at one time", {here(now_ms, 60000), away(now_ms)}, Snapshot::Kind::away_toggle, true},
      {"away then here at one time", {away(now_ms), here(now_ms, 60000)}, Snapshot::Kind::away_toggle, false},
      {"shorter here wins", {here(now_ms, 60000), here(now_ms, 30000)}, Snapshot::Kind::here_toggle, true},
      {"longer here loses", {here(now_ms, 30000), here(now_ms, 60000)}, Snapshot::Kind::here_toggle, false},
      {"old away still applies", {here(now_ms, 60000), away(5)}, Snapshot::Kind::away_toggle, true},
      {"here older than the newest loses", {here(now_ms, 60000), away(5), here(now_ms - 1, 60000)},
       Snapshot::Kind::away_toggle, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PresenceLease lease;
    // Starts as a failure, so a case with no sets could not pass by accident.
    Result<SetResult> last = fail(Error::Unexpected);
    for (const auto& s : c.sets) last = lease.applySet(s, now);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->applied, c.last_applied);
    EXPECT_EQ(lease.readAt(now).kind, c.final_kind);
    // The reply describes the lease as it stands after the set, even when that set lost.
    EXPECT_EQ(last->snapshot, lease.readAt(now));
  }

  PresenceLease lease;
  // 60001 ms ahead is one past the allowance, and a here that far in the future is refused
  // outright.
  auto far = lease.applySet(here(now_ms + 60001, 1000), now);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error(), Error::SetTimestampTooFarAhead);
  // Unlike here, an away from too far ahead still applies, with its time cut down: now_ms + 999999
  // is recorded as now_ms + 60000. Kept as sent, it would outrank later here sets for over 16
  // minutes.
  ASSERT_TRUE(lease.applySet(away(now_ms + 999999), now));
  EXPECT_EQ(lease.last_set_at_ms, now_ms + 60000);  // recorded as at most now + 60 s

  PresenceLease timed;
  ASSERT_TRUE(timed.applySet(here(now_ms, 1000), now));
  // The 1000 ms ttl added to wall second 1700000000 gives an until of 1700000001.
  EXPECT_EQ(timed.readAt(now), (Snapshot{Snapshot::Kind::here_toggle, 1700000001}));
  // One clock moves by exactly the ttl while the other stands still, so reaching the limit on
  // either already counts as expired, and the state returns to the default rather than to a
  // toggled away.
  EXPECT_EQ(timed.readAt({now.boot_ns + kSec, now.real_ns}).kind, Snapshot::Kind::away_default);
  EXPECT_EQ(timed.readAt({now.boot_ns, now.real_ns + kSec}).kind, Snapshot::Kind::away_default);
}

// ---- the host over real sockets ----------------------------------------------------------

struct Pair {
  int client = -1;
  // Not closed by the destructor: a parked wait hands this descriptor to the host, which closes
  // it. When the host answers without parking, the test closes it itself.
  int server = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = fds[0];
    server = fds[1];
  }
  ~Pair() {
    // A test that closes the client early sets it to -1, so the descriptor number is not closed a
    // second time here.
    if (client >= 0) ::close(client);
  }
  // The whole stream until the host closes its end.
  std::string drain() {
    std::string out;
    char buf[512];
    // Ten seconds without data ends the read, so a host that never closes can't hang the test run.
    timeval tv{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (true) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      // End of stream, an error and the timeout all end here and return the bytes received so far.
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
};

std::string frame(std::string_view payload) {
  // The length counts the byte after it as well as the payload and is sent high byte first. A
  // 300-byte payload gives n = 301, so the frame starts 0, 0, 1, 45 and then 43.
  std::uint32_t n = static_cast<std::uint32_t>(payload.size() + 1);
  std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n), char(43)};
  return out + std::string(payload);
}

// For requests answered on the spot. A parked or failed one is recorded as a failure, and the
// empty string returned then won't match an expected reply.
std::string call(Host& host, std::string_view payload, std::optional<int> fd = std::nullopt) {
  auto r = host.handle(payload, fd);
  EXPECT_TRUE(r && !r->parked());
  return r && r->response ? *r->response : std::string();
}

// Uses the longest timeout the decoder accepts, so these waits end by a set, a departing client or
// a stopping host, not by running out.
const std::string kWait = "{\"op\":\"wait\",\"target\":\"here\",\"timeout_ms\":86400000}";

std::string setHere() {
  // The host runs on real clocks, so the stamp is taken from the wall clock, in milliseconds.
  auto ms = std::to_string(io_ctx::systemClock().wallNs() / 1000000);
  return "{\"op\":\"set\",\"state\":\"here\",\"source\":\"toggle\",\"set_at_ms\":" + ms + ",\"ttl_ms\":60000}";
}

TEST(PresenceHost, ParkedWaitsAreAnsweredOnceThenClosed) {
  auto host = Host::create();
  ASSERT_TRUE(host);
  Host& h = **host;
  EXPECT_EQ(call(h, "{\"op\":\"get\"}"), "{\"state\":\"away\",\"source\":\"default\"}");
  // Without a descriptor there is no connection to park, so the wait is refused at once.
  EXPECT_EQ(call(h, kWait), "{\"error\":\"PresenceRequiresConnection\"}");

  // A short wait times out.
  Pair timed;
  // Once parked, timed.server belongs to the host and must not be closed here.
  auto parked = h.handle("{\"op\":\"wait\",\"target\":\"here\",\"timeout_ms\":50}", timed.server);
  ASSERT_TRUE(parked && parked->parked());
  // drain returns after the close, so equality proves exactly one frame was sent before it.
  EXPECT_EQ(timed.drain(), frame("{\"state\":\"away\",\"source\":\"default\",\"timeout\":true}"));

  // Several waits are woken by one set here.
  std::vector<std::unique_ptr<Pair>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::make_unique<Pair>());
    auto r = h.handle(kWait, waiters.back()->server);
    ASSERT_TRUE(r && r->parked());
  }
  // Exactly three, so the wait that timed out no longer holds a slot.
  EXPECT_EQ(h.waiterCount(), 3u);
  std::string set = call(h, setHere());
  ASSERT_NE(set.find("\"applied\":true"), std::string::npos) << set;
  // The until text depends on the clock, so the expected wait reply is cut from the set reply:
  // everything before applied is kept and timeout false is put in its place.
  std::string reply = set.substr(0, set.find(",\"applied\"")) + ",\"timeout\":false}";
  for (auto& w : waiters) EXPECT_EQ(w->drain(), frame(reply));
  // Slots are released by the wake thread, and a client may see its stream end before the count
  // drops, so this polls.
  EXPECT_TRUE(test::waitUntil([&] { return h.waiterCount() == 0; }));

  // While here, a wait answers at once on the handler's own reply.
  Pair now;
  // The presence set above is still in force, so nothing is parked and the reply comes back
  // without a frame. The descriptor stays with the test.
  EXPECT_EQ(call(h, kWait, now.server), reply);
  ::close(now.server);
}

TEST(PresenceHost, GoneClientsLoseTheirSlotAndTheTableIsBounded) {
  auto host = Host::create();
  ASSERT_TRUE(host);
  Host& h = **host;
  std::vector<std::unique_ptr<Pair>> pairs;
  // Fills every slot, so the next wait meets a full table.
  for (std::size_t i = 0; i < kMaxWaiters; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    auto r = h.handle(kWait, pairs.back()->server);
    ASSERT_TRUE(r && r->parked());
  }
  Pair extra;
  // A refused wait does not take the descriptor, so the test closes it afterwards.
  EXPECT_EQ(call(h, kWait, extra.server), "{\"error\":\"PresenceWaitersFull\"}");
  ::close(extra.server);

  // One client closes, another writes: both lose their slots unanswered.
  ::close(pairs[0]->client);
  pairs[0]->client = -1;
  // A parked client has nothing more to say, so any byte from it ends its wait. MSG_NOSIGNAL turns
  // a closed peer into an error return instead of SIGPIPE.
  ASSERT_EQ(::send(pairs[1]->client, "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(pairs[1]->drain(), "");
  // The two slots are freed on the wake thread, and the rest of the waits must stay parked.
  EXPECT_TRUE(test::waitUntil([&] { return h.waiterCount() == kMaxWaiters - 2; }));

  // Stopping the host closes every parked connection without a reply.
  host->reset();
  // Starts at 2 because the first two pairs are already finished. The reference h points into the
  // destroyed host by now, so nothing from here on may use it.
  for (std::size_t i = 2; i < pairs.size(); ++i) EXPECT_EQ(pairs[i]->drain(), "");
}

}  // namespace
}  // namespace kel::presence_lease
