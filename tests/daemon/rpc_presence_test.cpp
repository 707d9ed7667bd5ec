// Methods 43 (presence) and 14 (presence_submit) and the attention store the
// server builds, driven through real Unix sockets against the real server on
// a temporary home: a small client writes frames (4-byte big-endian length +
// 1, method byte, JSON).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/rpc_server.h"
#include "support/json.h"
#include "support/own_peer.h"
#include "support/regex.h"
#include "support/temp_home.h"
#include "rpc_test_client.h"

namespace kel::rpc_server {
namespace rpc_presence_test {

using test::TempHome;

// Method bytes for raw frames; the calls made directly on the server use the MethodId enumerators
// instead.
constexpr std::uint8_t kPresence = 43;
constexpr std::uint8_t kPresenceSubmit = 14;

// The folder's frame client, answering with the reply's payload.
class Client : public test::RpcClient {
 public:
  using RpcClient::RpcClient;
  // Also checks that the reply repeats the request's method byte. Tests of a parked wait use send
  // and read instead, because they have to act or look at the stream between the two.
  std::string call(std::uint8_t method, std::string_view payload) {
    auto f = RpcClient::call(method, payload);
    EXPECT_EQ(f.method, method);
    return f.payload;
  }
};

using Served = test::ServedHome;

// Whole seconds scaled to milliseconds, so the value can lag the real time by up to 999 ms but
// does not run ahead of it.
std::string nowMs() { return std::to_string(::time(nullptr) * 1000LL); }

// RFC 4648 url-safe base64 without padding.
std::string base64Url(std::string_view in) {
  // Differs from the standard alphabet in the last two places: 62 is '-' and 63 is '_'.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Three bytes form a 24-bit value that is read off as four 6-bit digits from the top, so "Man"
  // gives "TWFu". The casts to uint8_t stop bytes above 0x7f from sign-extending into the other
  // digits.
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = std::uint8_t(in[i]) << 16 | std::uint8_t(in[i + 1]) << 8 | std::uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  // One leftover byte gives two digits and two give three: "M" becomes "TQ" and "Ma" becomes
  // "TWE". Missing low bits are zero, and no '=' is added.
  if (const std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = std::uint8_t(in[i]) << 16;
    if (rest == 2) v |= std::uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

TEST(RpcPresence, LeaseGetSetAndRefusals) {
  TempHome home;
  Served served(home.path());
  {
    Client c(served.sock());
    auto v = nlohmann::json::parse(c.call(7, "{}"));
    EXPECT_EQ(v["presence_v1"], true);
    // Nobody has set a state on this new home, so the answer is the default.
    EXPECT_EQ(c.call(kPresence, "{\"op\":\"get\"}"), "{\"state\":\"away\",\"source\":\"default\"}");
  }
  {
    Client c(served.sock());
    std::string set = c.call(kPresence, "{\"op\":\"set\",\"state\":\"here\",\"source\":\"toggle\",\"set_at_ms\":" +
                                            nowMs() + ",\"ttl_ms\":60000}");
    auto j = nlohmann::json::parse(set);
    EXPECT_EQ(j["state"], "here");
    EXPECT_EQ(j["applied"], true);
    ASSERT_TRUE(j["until"].is_string());
    // The lease end is a string of fixed length, 20 characters, so only its size is checked and
    // not its time.
    EXPECT_EQ(j["until"].get<std::string>().size(), 20u);
    // Compares the raw text because the parsed object would hide the order of the fields.
    EXPECT_TRUE(set.starts_with("{\"state\":\"here\",\"source\":\"toggle\",\"until\":\"")) << set;
    // A refusal keeps the connection: the next request is still answered.
    EXPECT_EQ(c.call(kPresence, "{\"op\":\"get\",\"color\":\"blue\"}"), "{\"error\":\"UnknownField\"}");
  }
  // The dispatcher road has no connection to hand over.
  auto r = served.server().handleRequestWithAllocator(rpc_wire::MethodId::presence,
                                                      "{\"op\":\"wait\",\"target\":\"here\",\"timeout_ms\":5}", -1);
  ASSERT_TRUE(r);
  // The state was set through a connection that is closed by now, so it is kept by the server and
  // not by the connection. A wait that is already satisfied needs no parking and therefore works
  // with -1 as the descriptor.
  EXPECT_NE(r->find("\"state\":\"here\""), std::string::npos);  // here already: answered at once
}

TEST(RpcPresence, ParkedWaitTimesOutWithOneFrameThenEndOfStream) {
  TempHome home;
  Served served(home.path());
  Client c(served.sock());
  // The state is away, so the wait for here has to park until its 50 ms run out.
  c.send(kPresence, "{\"op\":\"wait\",\"target\":\"here\",\"timeout_ms\":50}");
  auto f = c.read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->method, kPresence);
  EXPECT_EQ(f->payload, "{\"state\":\"away\",\"source\":\"default\",\"timeout\":true}");
  // The parked reply is the last frame on its connection; the server closes it afterwards.
  EXPECT_TRUE(c.atEof());

  auto r = served.server().handleRequestWithAllocator(rpc_wire::MethodId::presence,
                                                      "{\"op\":\"wait\",\"target\":\"here\",\"timeout_ms\":5}", -1);
  ASSERT_TRUE(r);
  // The state is still away, so this wait would have to park. Without a connection there is
  // nothing to park, and it is refused instead of timing out after 5 ms.
  EXPECT_EQ(*r, "{\"error\":\"PresenceRequiresConnection\"}");
}

TEST(RpcPresence, ParkedWaitWokenBySetHereOnAnotherConnection) {
  TempHome home;
  Served served(home.path());
  Client waiter(served.sock());
  // The timeout is 24 hours, so a reply within the test can come only from the set below.
  waiter.send(kPresence, "{\"op\":\"wait\",\"target\":\"here\",\"timeout_ms\":86400000}");
  // The wait parks on the host, so the worker does not hold the connection.
  Client setter(served.sock());
  // The set must not overtake the wait. If it arrived first, the wait would find the state already
  // here and be answered at once, and the wake-up would not be tested.
  ASSERT_TRUE(test::waitUntil([&] { return served.server().presenceHost()->waiterCount() == 1; }));
  std::string set = setter.call(kPresence, "{\"op\":\"set\",\"state\":\"here\",\"source\":\"toggle\",\"set_at_ms\":" +
                                               nowMs() + ",\"ttl_ms\":60000}");
  auto f = waiter.read();
  ASSERT_TRUE(f);
  // The expected frame is built from the setter's reply: everything before "applied" is kept, then
  // the timeout field is added. Both replies must therefore carry the same state, source and
  // until.
  EXPECT_EQ(f->payload, set.substr(0, set.find(",\"applied\"")) + ",\"timeout\":false}");
  EXPECT_TRUE(waiter.atEof());
}

TEST(RpcPresenceSubmit, ViewerBeacons) {
  TempHome home;
  Served served(home.path());
  // The server's own cache, read after each request to see what the request left behind.
  auto& cache = *served.server().presenceCache();
  struct Case {
    std::string payload;
    std::string reply;
    std::size_t entries;
  };
  const std::string ok = "{\"ok\":true}";
  // The rows run in order on one cache, and the last column is the total after each row, so moving
  // a row changes the counts. The batch with a missing durable_id adds none of its members. A
  // client_id of 256 bytes is accepted and one of 257 is not. Retracting c1 twice is fine, the
  // second time without effect. The last row is also broken JSON, so its answer shows that size is
  // checked before parsing.
  const Case cases[] = {
      {"{\"client_id\":\"c1\",\"durable_id\":\"s1.g1\",\"ts\":5}", ok, 1},
      {"[]", ok, 1},
      {"[{\"client_id\":\"c2\",\"durable_id\":\"d\"},{\"client_id\":\"c3\",\"durable_id\":\"d\"},"
       "{\"client_id\":\"c4\"}]",
       "{\"error\":\"missing 'durable_id' field\"}", 1},
      {"{\"client_id\":\"" + std::string(257, 'c') + "\",\"durable_id\":\"d\"}", "{\"error\":\"client_id too long\"}", 1},
      {"{\"client_id\":\"" + std::string(256, 'c') + "\",\"durable_id\":\"d\"}", ok, 2},
      {"{\"client_id\":\"a\\u0000b\",\"durable_id\":\"d\"}", "{\"error\":\"client_id contains NUL\"}", 2},
      {"{\"client_id\":\"c1\",\"durable_id\":\"s1.g1\",\"retract\":\"yes\"}", "{\"error\":\"RetractMustBeBool\"}", 2},
      {"{\"client_id\":\"c1\",\"durable_id\":\"s1.g1\",\"retract\":true}", ok, 1},
      {"{\"client_id\":\"c1\",\"durable_id\":\"s1.g1\",\"retract\":true}", ok, 1},
      {"{\"schema\":1,\"durable_id\":\"d\"}", "{\"error\":\"AmbiguousPresenceFrame\"}", 1},
      {"[{\"schema\":1}]", "{\"error\":\"AmbiguousPresenceFrame\"}", 1},
      {"7", "{\"error\":\"PayloadMustBeObjectOrArray\"}", 1},
      {"[7]", "{\"error\":\"payload must be a JSON object\"}", 1},
      {"{", "{\"error\":\"invalid JSON payload\"}", 1},
      {"{" + std::string(70000, ' '), "{\"error\":\"payload too large\"}", 1},
  };
  Client c(served.sock());
  for (const auto& cs : cases) {
    // Viewer beacons are accepted without a connection, unlike the operator frames tested further
    // down.
    auto r = served.server().handleRequestWithAllocator(rpc_wire::MethodId::presence_submit, cs.payload, -1);
    ASSERT_TRUE(r);
    // The payload is cut to 80 characters so that a failure on the 70,000-byte row stays readable.
    EXPECT_EQ(*r, cs.reply) << cs.payload.substr(0, 80);
    EXPECT_EQ(cache.entries().size(), cs.entries) << cs.payload.substr(0, 80);
  }
  // Through a real connection as well.
  EXPECT_EQ(c.call(kPresenceSubmit, "{\"client_id\":\"c9\",\"durable_id\":\"s9.g1\"}"), ok);
  // The entry with the 256-byte client_id is still there from the table, and c9 makes two.
  EXPECT_EQ(cache.entries().size(), 2u);
}

TEST(RpcPresenceSubmit, BatchWithAMissingDurableIdLeavesTheCacheEmpty) {
  TempHome home;
  Served served(home.path());
  Client c(served.sock());
  EXPECT_EQ(c.call(kPresenceSubmit, "[{\"client_id\":\"a\",\"durable_id\":\"d\"},{\"client_id\":\"b\"}]"),
            "{\"error\":\"missing 'durable_id' field\"}");
  // The first member was valid by itself, so an empty cache shows that the batch is checked as a
  // whole before anything is stored.
  EXPECT_TRUE(served.server().presenceCache()->entries().empty());
}

TEST(RpcPresenceSubmit, OperatorFramesProvenFromThePeer) {
  TempHome home;
  Served served(home.path());
  const std::string source = served.server().sourceId();
  // Closes the object itself, so rest has to begin with a comma and hold complete members.
  auto frame = [&](const std::string& rest) {
    return "{\"schema\":1,\"kind\":\"operator\",\"source_id\":\"" + source + "\"" + rest + "}";
  };
  const std::string ack = "{\"ok\":true,\"schema\":1,\"source_id\":\"" + source + "\"}";
  // The source: the home's minted uuid, then its canonical path in unpadded
  // url-safe base64; nobody has reported yet.
  char real[PATH_MAX];
  // The id is built from the canonical path, so a temporary directory reached through a link has
  // to be resolved before comparing.
  ASSERT_NE(::realpath(home.path().c_str(), real), nullptr);
  EXPECT_EQ(source, test::readFile(home.file("source-uuid")).substr(0, 36) + "@" + base64Url(real));
  {
    Client c(served.sock());
    EXPECT_EQ(c.call(kPresenceSubmit, "{\"schema\":1,\"kind\":\"operator\",\"op\":\"snapshot\"}"),
              "{\"schema\":1,\"source_id\":\"" + source + "\",\"clients\":[]}");
  }

  // Without a connection there is no peer to prove.
  auto r = served.server().handleRequestWithAllocator(
      rpc_wire::MethodId::presence_submit, frame(",\"client_id\":\"c\",\"state\":\"active\",\"since\":1"), -1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "{\"error\":\"PeerIdentityUnavailable\"}");

  struct Case {
    std::string payload;
    std::string reply;
  };
  // Only the first row is accepted. The others name the same client or a wrong schema, kind or
  // source, and must leave the stored entry alone, which the snapshot after the loop confirms.
  const Case cases[] = {
      {frame(",\"client_id\":\"c\",\"state\":\"active\",\"since\":1"), ack},
      {frame(",\"client_id\":\"c\",\"state\":\"idle\",\"since\":-1"), "{\"error\":\"InvalidSince\"}"},
      {frame(",\"client_id\":\"c\",\"retract\":false"), "{\"error\":\"UnknownField\"}"},
      {frame(",\"client_id\":\"c\",\"state\":\"active\",\"since\":1,\"test_source\":true"),
       "{\"error\":\"TestSourceUnavailable\"}"},
      {frame(",\"client_id\":\"c\",\"state\":\"sleeping\",\"since\":1"), "{\"error\":\"UnknownState\"}"},
      {"{\"schema\":2,\"kind\":\"operator\"}", "{\"error\":\"UnsupportedSchema\"}"},
      {"{\"schema\":1,\"kind\":\"viewer\"}", "{\"error\":\"UnknownKind\"}"},
      {"{\"schema\":1,\"kind\":\"operator\",\"client_id\":\"c\",\"source_id\":\"other\",\"state\":\"idle\","
       "\"since\":1}",
       "{\"error\":\"WrongSource\"}"},
  };
  for (const auto& cs : cases) {
    // Each row has a new connection. The client id stays with the same producer, because all of
    // these connections come from this process.
    Client c(served.sock());
    EXPECT_EQ(c.call(kPresenceSubmit, cs.payload), cs.reply) << cs.payload;
  }
  Client c(served.sock());
  auto snap = nlohmann::json::parse(c.call(kPresenceSubmit, "{\"schema\":1,\"kind\":\"operator\",\"op\":\"snapshot\"}"));
  EXPECT_EQ(snap["source_id"], source);
  ASSERT_EQ(snap["clients"].size(), 1u);
  EXPECT_EQ(snap["clients"][0]["client_id"], "c");
  // Still active: the refused idle and sleeping frames changed nothing.
  EXPECT_EQ(snap["clients"][0]["state"], "active");
  // An entry lives 360 seconds, or six minutes, from the last accepted frame.
  EXPECT_EQ(snap["clients"][0]["expires_at"], snap["clients"][0]["last_received_at"].get<std::int64_t>() + 360)
      << snap.dump();

  // Another process may not take over the client id.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Plain system calls only: this is a fork of a threaded process.
    std::string payload = frame(",\"client_id\":\"c\",\"state\":\"away\",\"since\":1");
    std::string expected = "{\"error\":\"ClientOwnedByAnotherProducer\"}";
    // The length on the wire covers the method byte as well as the payload, hence the 1.
    std::uint32_t n = static_cast<std::uint32_t>(payload.size() + 1);
    std::string bytes{char(n >> 24), char(n >> 16), char(n >> 8), char(n), char(kPresenceSubmit)};
    bytes += payload;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = served.sock();
    // Copies the terminating NUL too, so the path and its NUL must fit into sun_path.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Each exit code names the step that failed: 2 for connecting or the peer check, 3 for
    // sending, 4 for receiving, 1 for a wrong reply. The child leaves through _exit so that it
    // does not run the parent's test framework or destructors.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !test::peerIsThisAccount(fd)) ::_exit(2);
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) ::_exit(3);
    char reply[256];
    // Five header bytes plus the expected text. A stream may deliver them in pieces, so the loop
    // reads on until all have arrived.
    std::size_t want = 5 + expected.size(), got = 0;
    while (got < want) {
      ssize_t r = ::recv(fd, reply + got, want - got, 0);
      if (r <= 0) ::_exit(4);
      got += static_cast<std::size_t>(r);
    }
    ::_exit(std::string_view(reply + 5, expected.size()) == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WIFEXITED comes first because the exit code means nothing if a signal ended the child.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  Client owner(served.sock());
  // The parent can retract over a connection it has only just opened, so ownership follows the
  // process and not the connection.
  EXPECT_EQ(owner.call(kPresenceSubmit, frame(",\"client_id\":\"c\",\"retract\":true")), ack);
  EXPECT_EQ(served.server().operatorStore().size(), 0u);
}

// The store's clock is a plain function pointer that cannot capture anything, so the fake time has
// to live in a global.
std::int64_t g_boot_ms = 1000;
std::int64_t testBootMs() { return g_boot_ms; }

TEST(RpcPresenceSubmit, OperatorOwnershipLimitsAndExpiry) {
  // The source id here must match the source_id in the frames built below.
  operator_beacon::Store store("src");
  store.setClock(&testBootMs);
  auto assertFrame = [](const std::string& client, const std::string& state) {
    return "{\"schema\":1,\"kind\":\"operator\",\"source_id\":\"src\",\"client_id\":\"" + client +
           "\",\"state\":\"" + state + "\",\"since\":0}";
  };
  const std::string ack = "{\"ok\":true,\"schema\":1,\"source_id\":\"src\"}";
  // p1_reused shares its second number with p1 but not the first. The store must still treat it as
  // a different producer.
  const posix_compat::ProcessIdentity p1{100, 10}, p1_reused{101, 10}, p2{200, 20};
  // Reads the value back through the snapshot; -1 means the client is not listed.
  auto since = [&](const std::string& client) {
    auto snap = nlohmann::json::parse(store.snapshot());
    for (const auto& c : snap["clients"]) {
      if (c["client_id"] == client) return c["since"].get<std::int64_t>();
    }
    return std::int64_t{-1};
  };

  // The third argument is the time of the frame. It becomes the start of the state, while the
  // "since":0 inside the frame is not what gets stored.
  EXPECT_EQ(store.processFrame(assertFrame("c", "active"), p1, 50), ack);
  EXPECT_EQ(store.processFrame(assertFrame("c", "active"), p1, 60), ack);
  EXPECT_EQ(since("c"), 50);  // the same state keeps its start
  EXPECT_EQ(store.processFrame(assertFrame("c", "idle"), p1, 70), ack);
  // A change of state starts a new period, so the start moves from 50 to 70. The frame at 60
  // repeated the state and left it alone.
  EXPECT_EQ(since("c"), 70);
  EXPECT_EQ(store.processFrame(assertFrame("c", "away"), p1_reused, 80),
            "{\"error\":\"ClientOwnedByAnotherProducer\"}");

  // Together with "c" these fifteen make sixteen clients for p1, and the next one is over the
  // limit for a single producer.
  for (int i = 1; i < 16; ++i) EXPECT_EQ(store.processFrame(assertFrame("c" + std::to_string(i), "idle"), p1, 1), ack);
  EXPECT_EQ(store.processFrame(assertFrame("c16", "idle"), p1, 1), "{\"error\":\"TooManyProducerClients\"}");
  // Every filler client comes from a process of its own, so only the total limit can be reached.
  // The assertion also ends the loop if a frame is refused, since the size would then stop
  // growing.
  for (int i = 0; store.size() < operator_beacon::kMaxClients; ++i) {
    posix_compat::ProcessIdentity p{static_cast<std::uint64_t>(1000 + i), 1};
    ASSERT_EQ(store.processFrame(assertFrame("x" + std::to_string(i), "idle"), p, 1), ack);
  }
  EXPECT_EQ(store.processFrame(assertFrame("one-more", "idle"), p2, 1), "{\"error\":\"TooManyClients\"}");

  // Six minutes without frames and the entry is free for another process.
  g_boot_ms += operator_beacon::kEntryTtlMs;
  // All frames so far were received at the same fake time, so moving the clock by exactly the
  // entry lifetime expires them all. That is why p2 can take "c" and why it is then the only
  // entry.
  EXPECT_EQ(store.processFrame(assertFrame("c", "away"), p2, 500), ack);
  EXPECT_EQ(store.size(), 1u);
}

// The handler itself, behind the connection's header cap: it reads a payload
// of 65,536 bytes and refuses one byte more; a program-status publish with a
// state, which needs the stream, is answered a receipt and changes nothing.
TEST(RpcAttention, TheHandlerReadsItsWholeCapAndAnswersAOneShotPublishWithAReceipt) {
  TempHome home;
  Served served(home.path());
  // The descriptor -1 stands for no connection, which is what makes the publishes below one-shot.
  auto handle = [&](const std::string& payload) {
    auto r = served.server().handleRequestWithAllocator(rpc_wire::MethodId::attention_submit, payload, -1);
    EXPECT_TRUE(r);
    return r.value_or("");
  };
  std::string exact = R"({"surface_key":"s1.g1","state":"working","reason":")";
  // Fills up with 'r' to the exact cap. The 2 taken off is for the closing quote and brace.
  exact += std::string(65536 - exact.size() - 2, 'r') + "\"}";
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(handle(exact), "{\"ok\":true}");
  // A trailing space is valid JSON whitespace, so only the size can be the reason for this
  // refusal.
  EXPECT_EQ(handle(exact + " "), "{\"error\":\"payload too large\"}");
  // Taken after the accepted report, so later comparisons are against a file that really holds an
  // entry. The next check makes sure of that.
  const std::string before = test::readFile(home.file("attention.json"));
  ASSERT_NE(before.find("\"s1.g1\""), std::string::npos);
  const std::string snapshot = R"("program":{"instance":")" + std::string(32, 'a') + R"(","seq":1,"records":[]})";
  // A pattern, because the broker's instance is 32 hex digits the test cannot know in advance. The
  // literal braces are escaped for the regex.
  const std::string receipt = R"(\{"broker_instance":"[0-9a-f]{32}","status":"error","staged_seq":0,"applied_seq":0,)"
                              R"("committed_seq":0,"err":"ProgramRequestRequiresConnection"\})";
  // The first two rows differ only in the state and get the same receipt. The third lacks
  // reply_deadline_ms and is refused as malformed before any receipt is made.
  const struct {
    std::string payload;
    std::string reply;  // a pattern
  } publishes[] = {
      {R"({"surface_key":"s1.g1","reply_deadline_ms":1000,)" + snapshot + "}", receipt},
      {R"({"surface_key":"s1.g1","reply_deadline_ms":1000,"state":"blocked",)" + snapshot + "}", receipt},
      {R"({"surface_key":"s1.g1",)" + snapshot + "}", R"(\{"error":"MalformedProgramStatus"\})"},
  };
  for (const auto& p : publishes) {
    const std::string reply = handle(p.payload);
    EXPECT_TRUE(regexMatch(reply, kel::test::Regex(p.reply))) << p.payload << " -> " << reply;
    // The row with "blocked" would alter the stored "working" entry if its state were applied, so
    // the file has to match byte for byte.
    EXPECT_EQ(test::readFile(home.file("attention.json")), before) << p.payload;
  }
}

// The submitter of one report, in a forked child: reads one frame (its
// 4-byte length first) from `in`, sends it to `addr` and copies the reply
// frame to `out`. Only system calls on memory prepared before the fork.
[[noreturn]] void submitFrame(int in, int out, const sockaddr_un& addr) {
  // Static storage, so nothing has to be allocated after the fork. The same buffer holds the
  // request first and the reply later.
  static char buf[8192];
  // Loops because a read may return less than asked for. End of stream counts as failure, since
  // the frame would be incomplete.
  auto readAll = [](int fd, char* p, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
      const ssize_t r = ::read(fd, p + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  };
  auto writeAll = [](int fd, const char* p, std::size_t n) {
    for (std::size_t put = 0; put < n;) {
      const ssize_t w = ::write(fd, p + put, n - put);
      if (w <= 0) return false;
      put += static_cast<std::size_t>(w);
    }
    return true;
  };
  auto length = [] {
    // The casts to uint8_t keep a byte of 0x80 or more from turning negative and spilling into the
    // higher bytes.
    return (std::uint32_t(std::uint8_t(buf[0])) << 24) | (std::uint32_t(std::uint8_t(buf[1])) << 16) |
           (std::uint32_t(std::uint8_t(buf[2])) << 8) | std::uint32_t(std::uint8_t(buf[3]));
  };
  // The order matters: length() has no meaning until the first four bytes are in buf, and the body
  // is read only after its size has been compared with the buffer.
  if (!readAll(in, buf, 4) || length() + 4 > sizeof buf || !readAll(in, buf + 4, length())) ::_exit(2);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      !test::peerIsThisAccount(fd))
    ::_exit(3);
  if (!writeAll(fd, buf, length() + 4)) ::_exit(4);
  // Overwrites the request, which has been sent completely by now. From here on length() gives the
  // size of the reply.
  if (!readAll(fd, buf, 4) || length() + 4 > sizeof buf || !readAll(fd, buf + 4, length())) ::_exit(5);
  ::_exit(writeAll(out, buf, length() + 4) ? 0 : 6);
}

// The payload of one reply frame read from `fd` within 30 s; empty when
// none came.
std::string readReplyFrame(int fd) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Four bytes until the prefix is complete, then the size of the whole frame. For the payload
  // {"ok":true}, 11 bytes long, the prefix says 12 and the total becomes 16.
  auto wanted = [&]() -> std::size_t {
    if (got.size() < 4) return 4;
    return 4 + ((std::uint32_t(std::uint8_t(got[0])) << 24) | (std::uint32_t(std::uint8_t(got[1])) << 16) |
                (std::uint32_t(std::uint8_t(got[2])) << 8) | std::uint32_t(std::uint8_t(got[3])));
  };
  while (got.size() < wanted()) {
    // Computed again on each pass, so the 30 seconds cover the whole frame and not each single
    // read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buf[4096];
    // Never asks for more than the frame still lacks, so got ends exactly at the end of the frame.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, wanted() - got.size()));
    if (n <= 0) return {};
    got.append(buf, static_cast<std::size_t>(n));
  }
  // Skips the four length bytes and the method byte. A frame without a payload gives the same
  // empty string as a failure.
  return got.size() > 5 ? got.substr(5) : std::string();
}

// Seventeen operator waits on one surface, each reported by the child of an
// agent of its own, so each is proven for that agent: seventeen scopes.
// Sixteen take the places; the seventeenth finds none free and no wait of
// its scope to stand in for, and is refused with its sentence, the file as
// it was.
TEST(RpcAttention, SeventeenWaitsFromSeventeenAgentsFillThePlaces) {
  TempHome home;
  Served served(home.path());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure was zeroed and the last byte is left out of the copy, so the path is always
  // terminated. It is filled before any fork, so the children only read it.
  std::strncpy(addr.sun_path, served.sock().c_str(), sizeof addr.sun_path - 1);
  // Kills and reaps the agents however the test ends; a pid of 0 or below
  // would name a group or every process, so it is never signalled.
  struct Agents {
    std::vector<pid_t> pids;
    ~Agents() {
      for (pid_t p : pids) {
        if (p <= 0) continue;
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
      }
    }
  } agents;
  std::string before_last;
  for (int i = 0; i < 17; ++i) {
    SCOPED_TRACE(i);
    int in[2], out[2];
    // The first pipe carries the request to the submitter, the second brings the reply back.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t agent = ::fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
      // The agent has to be the submitter's parent, so the submitter is forked from the agent and
      // not from the test.
      const pid_t submitter = ::fork();
      if (submitter == 0) submitFrame(in[0], out[1], addr);
      if (submitter > 0) ::waitpid(submitter, nullptr, 0);
      // The agent stays alive after its submitter is done, so its wait belongs to a running
      // process until the destructor kills it.
      for (;;) ::pause();
    }
    // Recorded at once, so a failed assertion further down still gets this agent killed and
    // reaped.
    agents.pids.push_back(agent);
    ::close(in[0]);
    ::close(out[1]);
    // The payload names the agent's pid, which is known only after the fork. That is why the frame
    // goes through a pipe instead of being prepared earlier. Tool ids run from t0 to t16 and
    // timestamps from 1 to 17.
    const std::string payload = R"({"surface_key":"s1.g1","state":"blocked","agent":{"pid":)" + std::to_string(agent) +
                                R"(},"tool":{"event":"start","id":"t)" + std::to_string(i) +
                                R"(","operator_wait":true},"ts":)" + std::to_string(i + 1) + "}";
    const auto n = static_cast<std::uint32_t>(payload.size() + 1);
    const std::string frame = std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n), char(13)} + payload;
    // Read just before the seventeenth report, so the later comparison isolates what that one
    // report does.
    if (i == 16) before_last = test::readFile(home.file("attention.json"));
    const bool sent = ::write(in[1], frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    ::close(in[1]);
    // The agent keeps its own copies of the pipe ends, so a submitter that dies early causes no
    // end of stream here; the time limit in readReplyFrame ends the wait.
    const std::string reply = sent ? readReplyFrame(out[0]) : std::string();
    ::close(out[0]);
    // Checked only after both descriptors are closed, so a failure here leaves neither of them
    // open.
    ASSERT_TRUE(sent);
    if (i < 16) {
      ASSERT_EQ(reply, R"({"ok":true})");
    } else {
      EXPECT_EQ(reply, R"({"error":"attention tool waits full"})");
    }
  }
  const std::string saved = test::readFile(home.file("attention.json"));
  EXPECT_EQ(saved, before_last);
  // The comma after the pid keeps 123 from matching inside 1234.
  for (std::size_t i = 0; i < 16; ++i)
    EXPECT_NE(saved.find("\"pid\":" + std::to_string(agents.pids[i]) + ","), std::string::npos) << saved;
}

TEST(RpcAttention, StoreLoadedAndExitedAgentsPrunedAtStart) {
  TempHome home;
  // An agent that is certainly gone: this process's pid with another start time.
  auto self = process_birth::Identity::capture(::getpid());
  ASSERT_TRUE(self);
  // The pid exists, but no running process has this pair of pid and start time. The entry must be
  // judged by the whole identity, since a pid can be given out again.
  self->start += 1;
  std::string agent;
  attention::appendIdentityJson(agent, *self);
  // Written before the server is built, because loading and pruning happen at its start. The entry
  // kept.g1 names no agent, so there is no process whose end could remove it.
  test::writeFile(home.file("attention.json"),
                  "{\"version\":1,\"envelopes\":{\"gone.g1\":{\"state\":\"blocked\",\"ts\":5,\"agent\":" + agent +
                      "},\"kept.g1\":{\"state\":\"done\",\"ts\":6}}}");
  Served served(home.path());
  auto* store = served.server().attentionStore();
  ASSERT_NE(store, nullptr);
  std::string roster;
  store->appendJsonMap(roster, io_ctx::systemClock().wallSeconds());
  EXPECT_EQ(roster.find("gone.g1"), std::string::npos);
  // The surviving entry also shows that the file was loaded; an empty roster would pass the check
  // above on its own.
  EXPECT_NE(roster.find("\"kept.g1\":{\"state\":\"done\""), std::string::npos) << roster;
}

}  // namespace
}  // namespace kel::rpc_server
