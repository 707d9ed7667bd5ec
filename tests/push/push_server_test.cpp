/*
 * Starts the gateway's serve loop on a loopback port in a background thread and compares its HTTP
 * replies byte for byte with expected strings. Requests travel over real sockets to a worker,
 * which answers and then runs an observer that drains new Recorder entries into a string guarded
 * by a mutex. That text can appear after the client has its reply, so tests poll for it instead of
 * reading it once. The last tests call the classifiers, the Recorder and the head search directly,
 * without sockets.
 */
#include "push/push_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/posix_compat.h"
#include "base/thread_start.h"
#include "support/temp_home.h"
#include "support/thread_stack.h"

namespace kel::push_server {
namespace push_server_test {

// Tests build variants by finding and replacing quoted pieces of this text, such as "interrupt",
// "abc" and "[{". Changing those pieces breaks the searches, and the expected replies and provider
// headers depend on the other values too.
constexpr std::string_view kIntent =
    R"({"v":1,"intent_id":"i1","tier":"interrupt","event":"blocked","origin":{"host":"h","backing":"s1.g1","handle":"s1"},"reason":"needs you","occurred_at_ms":1700000000000,"collapse_key":"h/s1.g1","targets":[{"platform":"apns","token":"abc"}]})";

class Gateway {
 public:
  // The two replies are what the recorder's transport gives back for each platform; the default
  // ones lead to "delivered" in TokenIntents.
  explicit Gateway(std::uint32_t read_timeout_ms = 10'000, Reply apns = {}, Reply fcm = {})
      : recorder_(apns, fcm) {
    // Port 0 lets the kernel pick a free port, so dial() must take the number from listener_.port.
    auto l = Listener::init({127, 0, 0, 1}, 0);
    EXPECT_TRUE(l);
    listener_ = *l;
    Config cfg;
    cfg.bearer = "sekrit-bearer";
    cfg.apns_topic = "io.vorlit.kel.ios";
    cfg.fcm_parent = "projects/kel-dev";
    cfg.read_timeout_ms = read_timeout_ms;
    // cfg is captured by value because it dies with the constructor while the thread runs on. The
    // thread starts in the body, not the initializer list, so the mutex, string and stack record
    // declared after thread_ already exist when the observer uses them.
    thread_ = std::thread([this, cfg] {
      auto r = serve(listener_, cfg, recorder_.transport(), [this](std::optional<std::size_t> n) {
        // The observer runs on the worker that answered.
        worker_stack_.recordHere();
        recorder_.printNew(n, [this](std::string_view s) {
          // The worker appends here while the test thread may be copying the text in printed().
          std::lock_guard lock(mu_);
          printed_ += s;
        });
      });
      EXPECT_TRUE(r);
    });
  }
  // One byte on the stop descriptor makes serve() return. The join has to come before the close,
  // as the loop uses the listener until then, and before the members go away, as the observer
  // writes to them.
  ~Gateway() {
    char x = 'x';
    EXPECT_EQ(::write(listener_.stop_w, &x, 1), 1);
    thread_.join();
    listener_.close();
  }
  // The caller owns the returned descriptor and closes it.
  int dial() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(listener_.port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }
  // Sends the bytes (optionally half-closing), then reads to end of stream.
  std::string exchange(std::string_view bytes, bool half_close = false) const {
    int fd = dial();
    // One absolute deadline covers sending and receiving together. At 20 s it outlasts the
    // gateway's default 10 s read timeout, so a Timeout reply can still be collected.
    std::int64_t deadline = posix_compat::monotonicMs() + 20'000;
    while (!bytes.empty()) {
      auto n = posix_compat::sendUntil(fd, bytes, deadline);
      // A failed send ends the sending but not the exchange: the gateway may have answered before
      // taking the whole request, and that answer is still read below.
      if (!n) break;
      bytes.remove_prefix(*n);
    }
    // Closing just the write side shows the gateway an end of stream while the reply can still
    // come back.
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    while (true) {
      auto n = posix_compat::recvUntil(fd, buf, deadline);
      // An error and an end of stream both stop the loop, so a reply cut short is returned as it
      // is and fails the caller's comparison.
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    ::close(fd);
    return out;
  }
  // Sends each part only once the gateway has read every byte before it
  // (its socket's receive queue, in /proc/net/tcp, is empty), so each part
  // reaches it in a receive of its own; then reads to end of stream.
  std::string exchangeInParts(std::initializer_list<std::string_view> parts) const {
    int fd = dial();
    sockaddr_in self{};
    socklen_t self_len = sizeof self;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len), 0);
    // The kernel lists the local address before the remote one, so the gateway's port comes first;
    // the client's own row has them the other way round and does not match. Loopback reads
    // 0100007F because the address is printed as a little-endian word, while ports are plain hex:
    // 8080 would be 1F90.
    const std::string row = fmt::format(" 0100007F:{:04X} 0100007F:{:04X} ", listener_.port, ntohs(self.sin_port));
    std::int64_t deadline = posix_compat::monotonicMs() + 20'000;
    bool first = true;
    for (std::string_view part : parts) {
      // The first part has nothing before it to wait for. Without the wait, later parts could
      // merge into one receive and the split would go untested.
      if (!first) {
        EXPECT_TRUE(test::waitUntil([&] { return serverHasRead(fd, row); })) << "the gateway never read the part";
      }
      first = false;
      while (!part.empty()) {
        auto n = posix_compat::sendUntil(fd, part, deadline);
        if (!n) break;
        part.remove_prefix(*n);
      }
    }
    std::string out;
    char buf[4096];
    while (true) {
      auto n = posix_compat::recvUntil(fd, buf, deadline);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    ::close(fd);
    return out;
  }
  std::string printed() {
    std::lock_guard lock(mu_);
    return printed_;
  }
  const test::ThreadStack& workerStack() const { return worker_stack_; }
  // Every byte sent on fd was acknowledged, and the gateway's end of the
  // connection (the /proc/net/tcp row with the given addresses) holds none
  // unread.
  static bool serverHasRead(int fd, const std::string& row) {
    // Bytes still in flight are in neither receive queue nor row, so an empty queue means
    // something only once the count of unacknowledged bytes is zero.
    int unacked = -1;
    if (::ioctl(fd, SIOCOUTQ, &unacked) != 0 || unacked != 0) return false;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    while (std::getline(tcp, line)) {
      auto at = line.find(row);
      if (at == std::string::npos) continue;
      // After the addresses: the state, then tx_queue:rx_queue in hex.
      std::istringstream rest(line.substr(at + row.size()));
      std::string state, queues;
      rest >> state >> queues;
      auto colon = queues.find(':');
      // For "01 00000000:0000000A" the text after the colon is 0000000A, ten bytes unread, so the
      // answer is false; all zeros there gives true.
      return colon != std::string::npos && queues.substr(colon + 1).find_first_not_of('0') == std::string::npos;
    }
    // No matching row counts as not read, which keeps the caller polling.
    return false;
  }

 private:
  Listener listener_;
  Recorder recorder_;
  std::thread thread_;
  // Guards printed_, which workers write and the test thread reads.
  std::mutex mu_;
  std::string printed_;
  test::ThreadStack worker_stack_;
};

// Replies are compared whole, so the header order and spelling here must match the gateway's
// exactly.
std::string response(std::string_view status, std::string_view body, std::string_view extra = {}) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra) + "Connection: close\r\n\r\n" +
         std::string(body);
}

// auth_line is either empty or a complete header line with its own CRLF.
std::string post(std::string_view path, std::string_view body, std::string_view auth_line) {
  return "POST " + std::string(path) + " HTTP/1.1\r\n" + std::string(auth_line) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(PushServer, FrameAnswers) {
  Gateway g;
  struct Case {
    std::string request;
    std::string expected;
  };
  const std::string bad = response("400 Bad Request", R"({"error":"MalformedHttp"})");
  // Several cases pin which check wins. A declared length of 65537, one past 65536, gets 413 with
  // no body sent, ahead of the 405 that POST /healthz would earn. The two authorization lines
  // differ in case but still count as duplicates. The ignored "Content-Length : 5" gets its 405 at
  // once, without a wait for five bytes.
  const Case cases[] = {
      {"GET /healthz HTTP/1.1\r\n\r\n", response("200 OK", R"({"status":"ok"})")},
      {"GET /healthz?x=1 HTTP/1.0\r\n\r\n", response("200 OK", R"({"status":"ok"})")},
      {"POST /healthz HTTP/1.1\r\n\r\n", response("405 Method Not Allowed", R"({"error":"method_not_allowed"})")},
      {"GET /v1/intent HTTP/1.1\r\n\r\n", response("405 Method Not Allowed", R"({"error":"method_not_allowed"})")},
      {"GET /nope HTTP/1.1\r\n\r\n", response("404 Not Found", R"({"error":"not_found"})")},
      {"GET /healthz HTTP/2.0\r\n\r\n", bad},
      {"GET healthz HTTP/1.1\r\n\r\n", bad},
      {"GET /healthz HTTP/1.1 more\r\n\r\n", bad},
      {"GET /healthz HTTP/1.1\r\nNoColon\r\n\r\n", bad},
      {"GET /healthz HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", bad},
      {"GET /healthz HTTP/1.1\r\nauthorization: a\r\nAuthorization: a\r\n\r\n",
       response("400 Bad Request", R"({"error":"DuplicateHeader"})")},
      {"DELETE /v1/challenge HTTP/1.1\r\n\r\n",
       response("503 Service Unavailable", R"({"error":"capabilities_unconfigured"})")},
      {"GET /v1/capability/keys HTTP/1.1\r\n\r\n",
       response("503 Service Unavailable", R"({"error":"capabilities_unconfigured"})")},
      {"POST /healthz HTTP/1.1\r\nContent-Length: 65537\r\n\r\n",
       response("413 Payload Too Large", R"({"error":"BodyTooLarge"})")},
      // A Content-Length with a space before its colon is not the header.
      {"POST /healthz HTTP/1.1\r\nContent-Length : 5\r\n\r\n",
       response("405 Method Not Allowed", R"({"error":"method_not_allowed"})")},
  };
  for (const auto& c : cases) EXPECT_EQ(g.exchange(c.request), c.expected) << c.request;
  // The head has no blank line, so the half-close is what ends it as Incomplete; with the stream
  // left open, the read timeout would decide instead.
  EXPECT_EQ(g.exchange("GET /healthz HTTP/1.1\r\nHost: x", true),
            response("400 Bad Request", R"({"error":"Incomplete"})"));
}

TEST(PushServer, WorkersRunOnStacksOfTheirOwn) {
  Gateway g;
  EXPECT_EQ(g.exchange("GET /healthz HTTP/1.1\r\n\r\n"), response("200 OK", R"({"status":"ok"})"));
  // The observer records the stack after the response has gone out, so the reply alone does not
  // mean the sizes are there.
  ASSERT_TRUE(test::waitUntil([&] { return g.workerStack().recorded(); }));
  EXPECT_EQ(g.workerStack().stack.load(), thread_start::kStackBytes);
  EXPECT_EQ(g.workerStack().guard.load(), thread_start::kGuardBytes);
}

TEST(PushServer, SizeLimits) {
  Gateway g;
  const std::string too_large = response("413 Payload Too Large", R"({"error":"HeadersTooLarge"})");
  // 73,728 is 8,192 + 65,536. That many bytes without a blank line are refused as an oversized
  // head.
  EXPECT_EQ(g.exchange(std::string(73'728, 'a')), too_large);
  // head_len leaves out the four-byte terminator and must be at least the length of the fixed
  // text, since the padding is an unsigned subtraction. A length of 8188 gives 8,188 + 4 + 65,536
  // = 73,728 bytes in total.
  auto with_head = [](std::size_t head_len) {
    std::string head = "POST /v1/intent HTTP/1.1\r\nContent-Length: 65536\r\nX-Pad: ";
    head += std::string(head_len - head.size(), 'p');
    return head + "\r\n\r\n" + std::string(65'536, ' ');
  };
  // 8,188 bytes of head leave room for the whole body: the route reads it.
  EXPECT_EQ(g.exchange(with_head(8188)), response("401 Unauthorized", R"({"error":"unauthorized"})"));
  // One more byte of head makes 73,729 in total, and the head is blamed although the body is
  // within its own limit.
  EXPECT_EQ(g.exchange(with_head(8189)), too_large);
}

TEST(PushServer, BodyAfterItsHeadInReceivesOfItsOwn) {
  Gateway g;
  const std::string unauthorized = response("401 Unauthorized", R"({"error":"unauthorized"})");
  const std::string request = post("/v1/intent", kIntent, "");
  const std::size_t body_at = request.find("\r\n\r\n") + 4;
  const std::string_view r(request);
  // The head alone, then the body in two receives; and the head cut inside
  // its terminator.
  EXPECT_EQ(g.exchangeInParts({r.substr(0, body_at), r.substr(body_at, 10), r.substr(body_at + 10)}), unauthorized);
  // Cutting two bytes before the body leaves the first CRLF of the terminator in one receive and
  // the second at the start of the next, together with the body.
  EXPECT_EQ(g.exchangeInParts({r.substr(0, body_at - 2), r.substr(body_at - 2)}), unauthorized);
}

TEST(PushServer, ReadDeadline) {
  // Nothing is sent and the write side stays open, so it is the gateway's 300 ms clock that ends
  // the wait.
  Gateway g(300);
  EXPECT_EQ(g.exchange(""), response("400 Bad Request", R"({"error":"Timeout"})"));
}

TEST(PushServer, TokenIntents) {
  Gateway g;
  // The scheme is matched without regard to case. The fingerprint ba7816bf is the first eight hex
  // digits of the SHA-256 of "abc".
  EXPECT_EQ(g.exchange(post("/v1/intent", kIntent, "Authorization: bearer sekrit-bearer\r\n")),
            response("200 OK", R"({"intent_id":"i1","results":[{"platform":"apns","token_fp":"ba7816bf","status":"delivered"}]})"));
  // The expiration is the intent's time in seconds plus 600: 1700000000000 ms becomes 1700000000,
  // then 1700000600. The text stops at "aps" so the rest of the payload is not pinned here.
  const std::string call = "--- apns ---\n:method: POST\n:path: /3/device/abc\napns-push-type: alert\n"
                         "apns-priority: 10\napns-topic: io.vorlit.kel.ios\napns-collapse-id: h/s1.g1\n"
                         "apns-expiration: 1700000600\n{\"aps\"";
  // The printer runs after the response went out: wait for it.
  EXPECT_TRUE(test::waitUntil([&] { return g.printed().find(call) != std::string::npos; })) << g.printed();
  const std::string unauthorized = response("401 Unauthorized", R"({"error":"unauthorized"})");
  // Unlike the scheme, the token must match exactly: a wrong value, a second space, a trailing
  // character and a missing header all give the same 401.
  for (std::string_view auth : {"Authorization: Bearer X\r\n", "Authorization: Bearer  sekrit-bearer\r\n",
                                "Authorization: Bearer sekrit-bearerX\r\n", ""}) {
    EXPECT_EQ(g.exchange(post("/v1/intent", kIntent, auth)), unauthorized) << auth;
  }
  std::string bad_tier(kIntent);
  bad_tier.replace(bad_tier.find("\"interrupt\""), 11, "\"Interrupt\"");
  EXPECT_EQ(g.exchange(post("/v1/intent", bad_tier, "Authorization: Bearer sekrit-bearer\r\n")),
            response("400 Bad Request", R"({"error":"UnknownTier"})"));
  std::string slash(kIntent);
  // The token becomes a segment of the /3/device/ path, where a slash would split it. The target
  // is reported as a drop inside a 200 reply; the request itself is not refused.
  slash.replace(slash.find("\"abc\""), 5, "\"a/b\"");
  std::string before = g.printed();
  EXPECT_EQ(g.exchange(post("/v1/intent", slash, "Authorization: Bearer sekrit-bearer\r\n")),
            response("200 OK", R"({"intent_id":"i1","results":[{"platform":"apns","token_fp":"c14cddc0","status":"drop"}]})"));
  EXPECT_EQ(g.printed(), before);
}

TEST(PushServer, PolicyRepliesAndEmptyIntents) {
  Gateway g(10'000, {410, Reason::of("Unregistered")}, {503, Reason::of("UNAVAILABLE")});
  std::string fcm(kIntent);
  fcm.replace(fcm.find("\"apns\""), 6, "\"fcm\"");
  std::string auth = "Authorization: Bearer sekrit-bearer\r\n";
  EXPECT_NE(g.exchange(post("/v1/intent", kIntent, auth)).find("\"status\":\"drop\""), std::string::npos);
  EXPECT_NE(g.exchange(post("/v1/intent", fcm, auth)).find("\"status\":\"retry\""), std::string::npos);
  std::string none(kIntent);
  // The count stops one short of the end, so everything from "[{" goes except the object's closing
  // brace, leaving "targets":[]}.
  none.replace(none.find("[{"), none.size() - none.find("[{") - 1, "[]");
  EXPECT_EQ(g.exchange(post("/v1/intent", none, auth)), response("200 OK", R"({"intent_id":"i1","results":[]})"));
  // An intent without targets makes no provider call, yet the observer still prints a line for it.
  EXPECT_TRUE(test::waitUntil([&] { return g.printed().find("--- 0 targets ---\n") != std::string::npos; }));
}

TEST(PushServer, Classification) {
  using V = push_provider::Verdict;
  EXPECT_EQ(classifyApns({400, Reason::of("BadDeviceToken")}), V::drop);
  EXPECT_EQ(classifyApns({429, Reason::of("TooManyRequests")}), V::retry);
  EXPECT_EQ(classifyApns({410, {}}), V::drop);
  EXPECT_EQ(classifyFcm({404, Reason::of("UNREGISTERED")}), V::drop);
  // The same 404 is a drop for UNREGISTERED but a retry for NOT_FOUND, so the reason decides and
  // not the status alone.
  EXPECT_EQ(classifyFcm({404, Reason::of("NOT_FOUND")}), V::retry);
  EXPECT_EQ(classifyFcm({200, {}}), V::delivered);
}

TEST(PushServer, RecorderKeepsTheLast64AndPrintsEachOnce) {
  Recorder r({}, {});
  std::string out;
  auto sink = [&out](std::string_view s) { out += s; };
  // Of 70 entries the last 64 stay, so 0 to 5 are pushed out and h6 is the oldest left. The
  // newline after each number keeps "h6" from matching "h69".
  for (int i = 0; i < 70; ++i) r.append(push_devices::Platform::fcm, "h" + std::to_string(i) + "\n", "b");
  // The count of 1 does not cap the output: both h6 and h69 come out of this one call.
  r.printNew(1, sink);
  EXPECT_EQ(out.find("h5\n"), std::string::npos);
  EXPECT_NE(out.find("h6\n"), std::string::npos);
  EXPECT_NE(out.find("h69\n"), std::string::npos);
  out.clear();
  r.append(push_devices::Platform::apns, "late\n", "b");
  r.printNew(1, sink);
  EXPECT_EQ(out, "--- apns ---\nlate\nb\n");
}

TEST(PushServer, HeadSearchAcrossReceives) {
  std::string bytes = "GET / HTTP/1.1\r\n\r\n";
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    // Up to three bytes of the four-byte terminator may have arrived before the cut, so the search
    // steps back by three. With a cut at 16 it starts at 13 and still finds the terminator at 14.
    // The result is an offset from the start of the bytes, not from the search position.
    std::size_t from = cut >= 3 ? cut - 3 : 0;
    EXPECT_EQ(findHeadEnd(bytes, from), 14u) << cut;
  }
}

}  // namespace
}  // namespace kel::push_server
