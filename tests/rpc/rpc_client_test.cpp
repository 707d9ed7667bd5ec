// The RPC client against real sockets: a socket pair whose far end the test
// writes and reads frame by frame, and a fake daemon on a Unix socket in a
// temp dir answering scripted frames. The client against the real server is
// in tests/daemon/rpc_client_server_test.cpp.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/build_order_marker.h"
#include "base/io_ctx.h"
#include "rpc/rpc_client.h"
#include "support/fake_rpc_daemon.h"
#include "support/read_exact.h"
#include "support/temp_home.h"

namespace kel::rpc_client {
namespace rpc_client_test {

using test::TempDir;

// The length counts the method byte as well as the payload and goes out in big-endian order:
// frame(7, "{}") has n = 3 and yields the bytes 0, 0, 0, 3, 7, then the two braces.
std::string frame(std::uint8_t method, std::string_view payload) {
  std::uint32_t n = static_cast<std::uint32_t>(payload.size() + 1);
  std::string f = {char(n >> 24), char(n >> 16), char(n >> 8), char(n), char(method)};
  f.append(payload);
  return f;
}

// Takes n as given instead of deriving it, so a test can announce a length it never delivers:
// header(10, 1) promises nine payload bytes after the method byte and sends none of them.
std::string header(std::uint32_t n, std::uint8_t method) {
  return {char(n >> 24), char(n >> 16), char(n >> 8), char(n), char(method)};
}

// The ASSERT leaves only this function, so after a failed send the calling test records a fatal
// failure but carries on with its next statement.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a write to a
    // closed peer return an error; without it SIGPIPE would kill the whole test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes.remove_prefix(std::size_t(n));
  }
}

struct Frame {
  // An int rather than a byte, so that -1 cannot be confused with a method read from the wire and
  // a failed comparison prints a number.
  int method = -1;
  std::string payload;
};

// Blocks until a whole frame is here, so it belongs on a thread other than the one driving the
// client. The announced length has to be at least 1, because it includes the method byte that h[4]
// already holds.
std::optional<Frame> readFrame(int fd) {
  char h[5];
  if (!test::readExact(fd, h, 5)) return std::nullopt;
  // Each byte passes through uint8_t before it is widened. Where char is signed, a length byte of
  // 0x80 or more would otherwise sign-extend and set all the bits above it.
  std::uint32_t n = (std::uint32_t(std::uint8_t(h[0])) << 24) | (std::uint32_t(std::uint8_t(h[1])) << 16) |
                    (std::uint32_t(std::uint8_t(h[2])) << 8) | std::uint32_t(std::uint8_t(h[3]));
  Frame f{std::uint8_t(h[4]), std::string(n - 1, '\0')};
  // A frame of length 1 is complete after its header, so the second read is skipped for an empty
  // payload.
  if (n > 1 && !test::readExact(fd, f.payload.data(), n - 1)) return std::nullopt;
  return f;
}

// Everything the client has written so far, without waiting.
std::string pending(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    // This takes the bytes out of the socket, so a second call returns only what was written in
    // between; the tests rely on that to look at one request at a time. An empty socket and a
    // closed far end both finish the loop.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  return out;
}

// A client on one end of a socket pair; the test plays the daemon on `peer`.
struct Pair {
  RpcClient client;
  // An owned descriptor. A test that closes it early has to set it back to -1, or the destructor
  // would close the same number again, which by then may belong to another socket.
  int peer = -1;
  // The default budget bounds each read, so a test whose reply never comes fails after five
  // seconds instead of hanging.
  explicit Pair(ReadBudget budget = ReadBudget::millis(5000)) {
    int sv[2];
    // gtest's ASSERT macros return from the enclosing function and do not compile in a
    // constructor, so setup failures are recorded with EXPECT and the client is moved in only if
    // there is one.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer = sv[1];
    // Ownership of sv[0] passes to the client here, on failure too, as ReadTimeoutsWithinTheBudget
    // checks; only the peer end remains for this struct to close.
    auto c = RpcClient::fromTcpStream(sv[0], std::move(budget));
    EXPECT_TRUE(c.has_value());
    if (c) client = std::move(*c);
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  // Mostly called before the client sends anything. The reply waits in the socket buffer, so a
  // small exchange needs no second thread, but replies must be queued in the order the client will
  // read them.
  void reply(std::uint8_t method, std::string_view payload) { writeAll(peer, frame(method, payload)); }
};

// Reads the timeout back from the kernel, so the tests check what is really in force and not what
// the client remembers. A result of 0 means the socket waits without limit.
std::uint32_t installedRcvTimeoutMs(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  return std::uint32_t(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

const std::string kVersionOk = R"({"version":"x","shell_birth_v1":true,"birth_refusal_v1":true})";

// Apart from the accepted row, no case needs a payload to reach its verdict: the oversized length
// 0x100001 is refused although none of its bytes ever arrive. Method 2 is a known method that was
// not asked for, hence MethodMismatch, while 30 is no method at all and makes the reply malformed.
TEST(RpcClientFrames, ReplyHeadersAreCheckedBeforeThePayload) {
  struct Case {
    std::string bytes;
    std::optional<Error> error;  // none: an empty payload
  } cases[] = {
      {header(0, 1), Error::ResponseMalformed},
      {header(0x100001, 1), Error::ResponseMalformed},
      {header(1, 30), Error::ResponseMalformed},  // a gap in the method table
      {header(1, 2), Error::MethodMismatch},
      {header(1, 1), std::nullopt},
  };
  for (const auto& c : cases) {
    Pair p;
    writeAll(p.peer, c.bytes);
    auto r = p.client.readResponsePayload(1);
    if (c.error) {
      ASSERT_FALSE(r) << errorName(*c.error);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << errorName(r.error());
      EXPECT_EQ(*r, "");
    }
  }
  Pair p;  // the largest frame is accepted: the header reads its full length
  // The length 0x100000 includes the method byte, so the header call reports 1048576 - 1 = 1048575
  // payload bytes, which is 0xFFFFF. Only the header is read, so the payload need not be sent.
  writeAll(p.peer, header(0x100000, 1));
  auto len = p.client.readResponseHeader(1);
  ASSERT_TRUE(len);
  EXPECT_EQ(*len, 0xFFFFFu);
}

// A daemon that does not know method 23 answers with a frame of method 7. The error is
// MethodMismatch in all three rows; only the flag tells an unknown method from a stray frame. The
// payload must match exactly, so a single trailing space is enough to lose the recognition.
TEST(RpcClientFrames, VersionFrameRefusalIsRecognisedOnlyWhenAsked) {
  struct Case {
    bool inspect;
    std::string payload;
    bool unavailable;
  } cases[] = {
      {true, R"({"error":"UnknownMethod"})", true},
      {true, R"({"error":"UnknownMethod"} )", false},
      {false, R"({"error":"UnknownMethod"})", false},
  };
  for (const auto& c : cases) {
    Pair p;
    p.client.inspect_method_refusal = c.inspect;
    writeAll(p.peer, frame(7, c.payload));
    auto r = p.client.readResponseHeader(23);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::MethodMismatch);
    EXPECT_EQ(p.client.method_unavailable_for_last_call, c.unavailable) << c.payload;
    std::string rest(c.payload.size(), '\0');
    // Reads the client's own descriptor directly to see whether the payload is still queued there.
    // MSG_DONTWAIT keeps the rows where nothing is left from blocking.
    bool payload_left = ::recv(p.client.stream, rest.data(), rest.size(), MSG_DONTWAIT) > 0;
    EXPECT_EQ(payload_left, !c.inspect) << "the refusal's payload is read only when inspected";
  }
}

TEST(RpcClientFrames, FirstRequestIsPipelinedBehindVersion) {
  Pair p;
  p.client.expected_build_hash = std::string("ab\"c\t\x01\xC3", 7);
  // The version reply must be queued first: the client writes both frames together but still reads
  // the replies in order.
  p.reply(7, kVersionOk);
  p.reply(1, R"({"shells":[]})");
  auto r = p.client.sendRequest(1, "{}");
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(*r, R"({"shells":[]})");
  std::string wire = pending(p.peer);
  std::string version = std::string("{\"expected_version\":\"") +
                        std::string(build_order_marker::ownBuild().versionText()) +
                        "\",\"expected_build_hash\":\"ab\\\"c\\t\\u0001\xC3\"}";
  EXPECT_EQ(wire, frame(7, version) + frame(1, "{}"));
  EXPECT_TRUE(p.client.shell_birth_supported);

  p.reply(1, "{}");
  ASSERT_TRUE(p.client.sendRequest(1, "{\"prefix\":\"a\"}"));
  EXPECT_EQ(pending(p.peer), frame(1, "{\"prefix\":\"a\"}")) << "a later request goes alone";

  Pair bare;
  // With neither an expected version nor a build hash set, the version payload shrinks to an empty
  // object.
  bare.client.expected_version.reset();
  bare.reply(7, "{}");
  ASSERT_TRUE(bare.client.sendRequest(7, bare.client.versionRequestPayload()));
  EXPECT_EQ(pending(bare.peer), frame(7, "{}")) << "a version request sends no second version frame";
}

TEST(RpcClientFrames, BusyDaemonThatHangsUpFailsThePipelinedRequestAsBusy) {
  Pair p;
  // The daemon needs its own thread because readFrame waits for bytes the client has yet to send.
  // It reads just the version frame, so the hang-up can come while the long request is still being
  // written. The client must then report the refusal it was sent, not the broken connection.
  std::thread daemon([&] {
    auto f = readFrame(p.peer);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->method, 7);
    writeAll(p.peer, frame(7, R"({"error":"server-busy"})"));
    ::close(p.peer);
    // Stops the Pair destructor from closing the descriptor twice. The join below makes this write
    // visible to the test thread before p is destroyed.
    p.peer = -1;
  });
  auto r = p.client.sendRequest(1, std::string(200000, ' '));
  daemon.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::ServerBusy);
  EXPECT_FALSE(p.client.isOpen());
}

TEST(RpcClientFrames, PayloadLimit) {
  Pair over;
  // Marks the handshake as done, so no version frame goes out and the wire holds nothing but the
  // request under test.
  over.client.first_request_pending = false;
  // With its method byte this makes a frame length of 1048577, one over the largest allowed. The
  // check comes before the first write, so the stream is not left with half a frame.
  auto r = over.client.sendRequest(1, std::string(1048576, ' '));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::Overflow);
  EXPECT_EQ(pending(over.peer), "") << "nothing written";

  Pair at;
  at.client.first_request_pending = false;
  // A payload of this size can exceed what the socket buffers, so someone has to read while the
  // client writes; on a single thread the send could wait until it timed out.
  std::thread daemon([&] {
    auto f = readFrame(at.peer);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload.size(), 1048575u);
    writeAll(at.peer, frame(1, "{}"));
  });
  auto ok = at.client.sendRequest(1, std::string(1048575, ' '));
  daemon.join();
  EXPECT_TRUE(ok);

  // The bounded presence exchange refuses a reply over 4096 bytes unread.
  struct Case {
    std::size_t reply_len;
    bool ok;
  } presence[] = {{0, true}, {4096, true}, {4097, false}};
  for (const auto& c : presence) {
    Pair p;
    p.reply(43, std::string(c.reply_len, 'x'));
    // The client is fresh and only a method 43 reply is queued, so the successful rows also show
    // that this call does not wait for a version reply.
    auto r = p.client.sendRequestSequentialBounded("{}");
    EXPECT_EQ(r.has_value(), c.ok) << c.reply_len;
    if (!r) {
      EXPECT_EQ(r.error(), Error::PayloadTooLarge);
      // The refused payload is still in the stream and would be taken for the next frame's header,
      // so the connection cannot be used again.
      EXPECT_FALSE(p.client.isOpen());
    } else {
      EXPECT_EQ(r->size(), c.reply_len);
    }
  }
}

// Only VersionMismatch and server-busy fail the call and close the client. Any other error, and
// even text that is not JSON, counts as an answered handshake, with the grant recorded as refused
// or invalid. The grant is supported only for a JSON true; the number 1 makes it invalid.
TEST(RpcClientVersion, ReplyReadings) {
  struct Case {
    const char* reply;
    std::optional<Error> error;
    DetachedAgentGrant grant;
    bool answered;
  } cases[] = {
      {R"({"error":"VersionMismatch"})", Error::VersionMismatch, DetachedAgentGrant::unsupported, false},
      {R"({"error":"server-busy"})", Error::ServerBusy, DetachedAgentGrant::unsupported, false},
      {R"({"error":"Other","shell_birth_v1":true})", std::nullopt, DetachedAgentGrant::refused, true},
      {"not json", std::nullopt, DetachedAgentGrant::invalid, true},
      {"[]", std::nullopt, DetachedAgentGrant::invalid, true},
      {R"({"detached_agent_grant_v1":true})", std::nullopt, DetachedAgentGrant::supported, true},
      {R"({"detached_agent_grant_v1":1})", std::nullopt, DetachedAgentGrant::invalid, true},
  };
  for (const auto& c : cases) {
    Pair p;
    auto r = p.client.acceptVersionReply(c.reply);
    EXPECT_EQ(r.has_value(), !c.error) << c.reply;
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_FALSE(p.client.isOpen());
    }
    EXPECT_EQ(p.client.detached_agent_grant, c.grant) << c.reply;
    EXPECT_EQ(p.client.handshake_answered, c.answered) << c.reply;
    // Holds for every row, including the one that claims shell_birth_v1 next to an error: a reply
    // that carries an error grants no features.
    EXPECT_FALSE(p.client.shell_birth_supported) << c.reply;
  }

  // One client takes both replies in turn, so the second shows which fields keep their old value
  // and which are cleared.
  Pair p;
  std::string reply = std::string(R"({"git_sha":"abc","source_id":"src","host_name":"box-1",)") +
                      R"("presentation_v1":{"version":1,"daemon_instance_id":"0123456789abcdef0123456789abcdef"},)" +
                      R"("presence_v1":true,"lifecycle_restore_v1":true})";
  ASSERT_TRUE(p.client.acceptVersionReply(reply));
  EXPECT_EQ(p.client.peerGitSha(), "abc");
  EXPECT_EQ(p.client.peerSourceId(), "src");
  EXPECT_EQ(p.client.peer_host_name, "box-1");
  EXPECT_TRUE(p.client.presentation_instance.has_value());
  EXPECT_TRUE(p.client.presence_supported && p.client.lifecycle_restore_supported);

  // Each field here is unacceptable in its own way: a sha of 65 characters, a source id of 257,
  // the host name localhost, and presentation version 2. The sha keeps its earlier value, while
  // the other three end up empty even though the first reply had set them.
  std::string odd = "{\"git_sha\":\"" + std::string(65, 'a') + "\",\"source_id\":\"" + std::string(257, 's') +
                    R"(","host_name":"localhost","presentation_v1":{"version":2,"daemon_instance_id":"0123456789abcdef0123456789abcdef"}})";
  ASSERT_TRUE(p.client.acceptVersionReply(odd));
  EXPECT_EQ(p.client.peerGitSha(), "abc") << "an overlong sha leaves the previous one";
  EXPECT_EQ(p.client.peer_source_id_len, 0u);
  EXPECT_FALSE(p.client.peer_host_name.has_value());
  EXPECT_FALSE(p.client.presentation_instance.has_value());
}

// The two checks are not opposites. An object without ok, or with ok false, fails ensureOkResponse
// yet has no error, so the absence of an error must not be read as success. The mere presence of
// the error key counts, even when null, and it outweighs ok being true. Anything that is not an
// object counts as an error.
TEST(RpcClientVersion, ReplyChecks) {
  struct Case {
    const char* reply;
    bool ok;
    bool has_error;
  } cases[] = {
      {R"({"ok":true})", true, false},
      {R"({"ok":true,"error":null})", false, true},
      {R"({"ok":false})", false, false},
      {R"({"ok":"true"})", false, false},
      {R"({})", false, false},
      {"[]", false, true},
      {"nope", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ensureOkResponse(c.reply).has_value(), c.ok) << c.reply;
    EXPECT_EQ(responseHasError(c.reply), c.has_error) << c.reply;
  }
  EXPECT_EQ(parseBuildHashFromVersion(R"({"build_hash":"h","version":"0.1"})"), "h");
  EXPECT_EQ(parseDaemonVersion(R"({"build_hash":"h","version":"0.1"})"), "0.1");
  // An empty hash is treated as absent, so a caller never has to compare against an empty string.
  EXPECT_FALSE(parseBuildHashFromVersion(R"({"build_hash":""})").has_value());
  EXPECT_FALSE(parseDaemonVersion("[1]").has_value());
}

// The accepted range runs from 5000 to 600000 with both ends included. A value outside it is not
// clamped but replaced by the default: 4999 gives 60000, not 5000.
TEST(RpcClientBudget, ShellRpcMsFromTheEnvironment) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint32_t ms;
  } cases[] = {{std::nullopt, 60000}, {"", 60000},     {"4999", 60000},    {"600001", 60000},
               {"abc", 60000},        {"5000", 5000}, {"600000", 600000}, {"12000", 12000}};
  for (const auto& c : cases) EXPECT_EQ(shellRpcMsFrom(c.text), c.ms) << c.text.value_or("(unset)");
}

// The installed value is the smaller of the request and the budget: asking for 10000 under a
// budget of 3000 installs 3000, and asking for 1000 installs 1000. No request, or a request of 0,
// installs the whole budget, because a raw 0 would tell the kernel to wait forever.
TEST(RpcClientBudget, ReadTimeoutsWithinTheBudget) {
  Pair p(ReadBudget::millis(3000));
  EXPECT_EQ(installedRcvTimeoutMs(p.client.stream), 3000u);
  struct Step {
    std::optional<std::uint32_t> ask;
    std::uint32_t installed;
  } steps[] = {{10000, 3000}, {1000, 1000}, {std::nullopt, 3000}, {0, 3000}};
  for (const auto& s : steps) {
    ASSERT_TRUE(p.client.setReadTimeout(s.ask));
    EXPECT_EQ(installedRcvTimeoutMs(p.client.stream), s.installed);
  }
  // A caller-controlled budget puts no limit on the socket itself, so the time bound has to come
  // from elsewhere, such as the exchange deadline. It must carry a reason: the empty one further
  // down is rejected as an invalid argument.
  Pair caller(ReadBudget::callerControlled("live call owns an absolute deadline"));
  ASSERT_TRUE(caller.client.setReadTimeout(std::nullopt));
  EXPECT_EQ(installedRcvTimeoutMs(caller.client.stream), 0u);

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  EXPECT_EQ(RpcClient::fromTcpStream(sv[0], ReadBudget::millis(0)).error(), Error::InvalidArgument);
  // fcntl fails on a number that is not open. This has to run before the next socketpair call,
  // which may be given the same number again.
  EXPECT_EQ(::fcntl(sv[0], F_GETFD), -1) << "the descriptor is closed on failure";
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  EXPECT_EQ(RpcClient::fromTcpStream(sv[0], ReadBudget::callerControlled("")).error(), Error::InvalidArgument);
}

TEST(RpcClientBudget, ReadsAndWritesEndAtTheirBounds) {
  {  // the per-read ceiling: a silent daemon ends the read, never hangs it
    Pair p(ReadBudget::millis(50));
    char b[5];
    EXPECT_EQ(p.client.readExactBounded(b).error(), Error::Timeout);
  }
  {  // the exchange deadline bounds a caller-controlled read
    Pair p(ReadBudget::callerControlled("test bounds the exchange"));
    // The deadline is an absolute monotonic time in milliseconds, not a duration, so it covers the
    // exchange as a whole however many reads that takes.
    p.client.exchange_deadline_ms = io_ctx::MonotonicMs::now().value() + 50;
    char b[5];
    EXPECT_EQ(p.client.readExactBounded(b).error(), Error::Timeout);
  }
  {  // the same with a cancellable waiter
    Pair p(ReadBudget::callerControlled("test bounds the exchange"));
    fd_wait::Waiter waiter;
    ASSERT_TRUE(waiter.init());
    p.client.waiter = &waiter;
    p.client.exchange_deadline_ms = io_ctx::MonotonicMs::now().value() + 50;
    char b[5];
    EXPECT_EQ(p.client.readExactBounded(b).error(), Error::Timeout);
    // The deadline has already passed when cancel is called, since the read above timed out on it.
    // Getting Canceled afterwards shows that cancellation outranks an expired deadline, and that
    // it persists: the read and the write after it both see it.
    waiter.cancel();
    EXPECT_EQ(p.client.readExactBounded(b).error(), Error::Canceled);
    EXPECT_EQ(p.client.writeAllBounded("x").error(), Error::Canceled);
  }
  {  // a deadline already past: no byte leaves
    Pair p;
    p.client.exchange_deadline_ms = io_ctx::MonotonicMs::now().value() - 1;
    EXPECT_EQ(p.client.writeAllBounded("hello").error(), Error::Timeout);
    EXPECT_EQ(pending(p.peer), "");
  }
  {  // a peer that closes mid-frame
    Pair p;
    // Nine payload bytes are announced and three arrive before the close. The client must report
    // the end of the stream rather than hand over a short payload or wait out its budget.
    writeAll(p.peer, header(10, 1));
    writeAll(p.peer, "abc");
    ::close(p.peer);
    p.peer = -1;
    EXPECT_EQ(p.client.readResponsePayload(1).error(), Error::EndOfStream);
  }
}

// A daemon that stopped accepting (its queue full) does not hold a budgeted
// connect: it ends with the budget, named as a timeout.
TEST(RpcClientBudget, ConnectToAFullAcceptQueueEndsWithTheBudget) {
  TempDir dir;
  std::string path = dir.file("full.sock");
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most one byte less than the field leaves the last byte of the zeroed struct as the
  // terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 can still let some connections queue, so the loop below fills the queue by
  // trial instead of assuming its size.
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, so that the connect which finds the queue full fails at once. A blocking one
    // would hang the test right here.
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(s);
      break;
    }
    fillers.push_back(s);
  }
  // If all 64 had connected, the queue might still have room, and the connect below could succeed
  // without testing anything.
  ASSERT_LT(fillers.size(), 64u) << "the queue never filled";
  auto c = RpcClient::connectUnix(path, ReadBudget::millis(50));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), Error::ConnectionTimedOut);
  for (int s : fillers) ::close(s);
  ::close(listener);
}

TEST(RpcClientLifecycle, CloseAndPaths) {
  Pair p;
  p.client.close();
  // The second close checks that closing is idempotent. Calls on the closed client then fail with
  // EndOfStream.
  p.client.close();
  EXPECT_EQ(p.client.setReadTimeout(1000).error(), Error::EndOfStream);
  EXPECT_EQ(p.client.sendRequest(1, "{}").error(), Error::EndOfStream);

  // A Unix socket path field holds 108 bytes on Linux, so 108 characters leave no room for the
  // terminator. An empty path is reported under the same error.
  EXPECT_EQ(RpcClient::connectUnix(std::string(108, 'a'), ReadBudget::millis(1000)).error(), Error::NameTooLong);
  EXPECT_EQ(RpcClient::connectUnix("", ReadBudget::millis(1000)).error(), Error::NameTooLong);
  TempDir dir;
  EXPECT_EQ(RpcClient::connectUnix(dir.file("absent.sock"), ReadBudget::millis(1000)).error(), Error::FileNotFound);
}

// ---- a fake daemon on a real Unix socket ----------------------------------------------

// `answer(n)` answers the first frame of the n-th connection (from 0); a busy
// answer hangs up, any other holds the connection until the client is done.
test::FakeRpcDaemon answeringFirstFrames(const std::string& path, std::function<std::string(int n)> answer) {
  return test::FakeRpcDaemon(path, test::FakeRpcDaemon::EveryFrame{[answer = std::move(answer)](
                                                                      const test::FakeRpcDaemon::Request& r)
                                                                      -> std::optional<test::FakeRpcDaemon::Answer> {
    // Only the first frame of a connection, the version request, gets a scripted answer; later
    // ones go unanswered.
    if (r.frame > 0) return std::nullopt;
    // The daemon numbers its connections from 1, the callback from 0.
    std::string reply = answer(r.connection - 1);
    // Hanging up is decided from the reply text itself, so a test scripts a busy daemon just by
    // returning the server-busy error.
    const bool busy = reply.find("server-busy") != std::string::npos;
    return test::FakeRpcDaemon::Answer{std::move(reply), std::nullopt, busy};
  }});
}

struct RecordingClock : io_ctx::Clock {
  // Static because the overridden methods are const and still have to record. The vectors are
  // therefore shared by every clock and every test, so a test must clear the ones it checks before
  // it starts.
  static inline std::vector<std::uint64_t> sleeps;
  static inline std::vector<std::int64_t> reads;
  std::int64_t monotonicNs() const override {
    auto v = io_ctx::systemClock().monotonicNs();
    // Stored in milliseconds to compare directly with exchange_deadline_ms, while the caller gets
    // the full nanosecond value. Time itself is real; only the sleeping is faked.
    reads.push_back(v / 1'000'000);
    return v;
  }
  // Returns at once, so a test can check the planned pauses without spending them.
  void sleepMs(std::uint64_t ms) const override { sleeps.push_back(ms); }
};
// Records the pauses and sleeps them too.
struct SleepingClock : RecordingClock {
  void sleepMs(std::uint64_t ms) const override {
    io_ctx::sleepMs(ms);
    RecordingClock::sleeps.push_back(ms);
  }
};

TEST(RpcClientAnswered, BusyDaemonIsRetriedWithDoublingBackoff) {
  TempDir dir;
  std::string sock = dir.file("kel.sock");
  auto daemon = answeringFirstFrames(sock, [](int n) {
    // Connections 0, 1 and 2 are turned away and connection 3 is answered. That makes four
    // accepted connections with three pauses between them: 10, 20 and 40 ms.
    return n < 3 ? std::string(R"({"error":"server-busy"})") : std::string(R"({"version":"x"})");
  });
  RecordingClock::sleeps.clear();
  RecordingClock::reads.clear();
  RecordingClock clock;
  auto c = RpcClient::connectUnixAnswered(sock, 5000, 9000, ReadBudget::millis(5000), clock);
  ASSERT_TRUE(c) << errorName(c.error());
  EXPECT_EQ(RecordingClock::sleeps, (std::vector<std::uint64_t>{10, 20, 40}));
  EXPECT_EQ(daemon.accepted(), 4);
  ASSERT_FALSE(RecordingClock::reads.empty());
  // The exchange deadline is counted from the first clock reading, before any retry, so time lost
  // to a busy daemon is taken out of the 9000 ms and not added to it.
  EXPECT_EQ(c->exchange_deadline_ms, RecordingClock::reads.front() + 9000);
  EXPECT_TRUE(c->handshake_answered);
}

TEST(RpcClientAnswered, DaemonBusyUntilTheAnswerDeadline) {
  TempDir dir;
  std::string sock = dir.file("kel.sock");
  auto daemon = answeringFirstFrames(sock, [](int) { return std::string(R"({"error":"server-busy"})"); });
  RecordingClock::sleeps.clear();
  SleepingClock clock;
  auto c = RpcClient::connectUnixAnswered(sock, 300, 300, ReadBudget::millis(5000), clock);
  ASSERT_FALSE(c);
  // When the time runs out the caller learns why, a daemon that kept answering busy, and not
  // merely that a deadline passed.
  EXPECT_EQ(c.error(), Error::ServerBusy);
  // The first three pauses add up to 10 + 20 + 40 = 70 ms, well within the 300 ms allowed. The
  // loop below checks that doubling never takes a pause past 250 ms.
  ASSERT_GE(RecordingClock::sleeps.size(), 3u);
  EXPECT_EQ(RecordingClock::sleeps[0], 10u);
  for (auto s : RecordingClock::sleeps) EXPECT_LE(s, 250u);

  auto mismatch =
      answeringFirstFrames(dir.file("old.sock"), [](int) { return std::string(R"({"error":"VersionMismatch"})"); });
  // A version mismatch is passed on as it is; unlike busy, it is not an answer that waiting could
  // change.
  EXPECT_EQ(RpcClient::connectUnixAnswered(dir.file("old.sock"), 1000, 1000, ReadBudget::millis(1000)).error(),
            Error::VersionMismatch);
}

// ---- typed calls on scripted replies ------------------------------------------------------

TEST(RpcClientTyped, ShellListRequests) {
  struct Case {
    std::optional<std::string_view> prefix;
    std::string sent;
  } cases[] = {{std::nullopt, "{}"}, {"ab", R"({"prefix":"ab"})"}, {"a\"b", R"({"prefix":"a\"b"})"}};
  for (const auto& c : cases) {
    Pair p;
    p.client.first_request_pending = false;
    p.reply(1, "{}");
    ASSERT_TRUE(p.client.shellList(c.prefix));
    EXPECT_EQ(pending(p.peer), frame(1, c.sent));
  }
  Pair p;
  // The length is checked before anything is sent. This client has not yet made its first request,
  // so not even a version frame goes out.
  EXPECT_EQ(p.client.shellList(std::string(250, 'p')).error(), Error::NameTooLong);
  EXPECT_EQ(pending(p.peer), "");
}

TEST(RpcClientTyped, ReleaseOfAnUnmaterializedSlot) {
  struct Case {
    const char* reply;
    std::optional<ReleaseSettlement> settled;
    // Compared only in rows without a settlement; the Unexpected in the first three is filler.
    Error error;
  } cases[] = {
      {R"({"ok":true})", ReleaseSettlement::released, Error::Unexpected},
      {R"({"error":"shell slot not found","ok":true})", ReleaseSettlement::absent, Error::Unexpected},
      {R"({"error":"shell slot materialized"})", ReleaseSettlement::materialized, Error::Unexpected},
      {R"({"error":"shell slot release token mismatch"})", std::nullopt, Error::ShellSlotReleaseTokenMismatch},
      {R"({"error":42})", std::nullopt, Error::RpcError},
      {R"({"error":"other"})", std::nullopt, Error::RpcError},
      {R"({"ok":false})", std::nullopt, Error::RpcError},
      {"garbage", std::nullopt, Error::RpcError},
  };
  for (const auto& c : cases) {
    Pair p;
    p.client.first_request_pending = false;
    auto* token = *release_authority::ReleaseAuthority::acquire("tok\"en");
    p.reply(16, c.reply);
    auto r = p.client.shellReleaseUnmaterializedWithOperation("s1.g1", *token, "0123456789abcdef0123456789abcdef");
    // Dropped as soon as the call returns and before the assertions, since a failing ASSERT would
    // leave the test with the token still held.
    token->drop();
    if (c.settled) {
      ASSERT_TRUE(r) << c.reply << " " << errorName(r.error());
      EXPECT_EQ(*r, *c.settled);
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error(), c.error) << c.reply;
    }
    EXPECT_EQ(pending(p.peer),
              frame(16, R"({"backing_id":"s1.g1","release_token":"tok\"en","operation_id":"0123456789abcdef0123456789abcdef"})"));
  }
}

TEST(RpcClientTyped, BirthClaims) {
  using shell_birth::ClaimCommand;
  ClaimCommand claim;
  claim.kind = ClaimCommand::Kind::claim;
  claim.identity = {"s1.g1", "boot~1"};
  ClaimCommand no_effect;
  no_effect.kind = ClaimCommand::Kind::no_effect;
  no_effect.identity = {"s1.g1", "boot~1"};
  // A single non-zero byte shows the encoding: the claim goes out as an array of sixteen decimal
  // numbers, starting with 255, and not as text.
  no_effect.claim[0] = 0xFF;
  no_effect.refusal = shell_birth::AgentRefusal::not_sshd;
  ClaimCommand refusal;
  refusal.kind = ClaimCommand::Kind::refusal;
  refusal.identity = {"s1.g1", "boot~1"};

  EXPECT_EQ(writeClaimRequest(claim),
            R"({"version":1,"command":{"claim":{"identity":{"backing":"s1.g1","creation_epoch":"boot~1"},"agent_opt_out":false}}})");
  // The token goes last, whether held by the command or by a release authority.
  claim.agent_opt_out = true;
  claim.release_token = "tok\"en";
  EXPECT_EQ(writeClaimRequest(claim),
            R"({"version":1,"command":{"claim":{"identity":{"backing":"s1.g1","creation_epoch":"boot~1"},"agent_opt_out":true,"release_token":"tok\"en"}}})");
  // The command still holds its own token here, so the expected text also shows that the one from
  // the release authority replaces it and that only one token is written.
  auto held = release_authority::ReleaseAuthority::create("held\\token");
  ASSERT_TRUE(held);
  EXPECT_EQ(writeClaimRequest(claim, *held),
            R"({"version":1,"command":{"claim":{"identity":{"backing":"s1.g1","creation_epoch":"boot~1"},"agent_opt_out":true,"release_token":"held\\token"}}})");
  (*held)->drop();
  // Puts the command back to its plain form, because the exchanges further down send this same
  // object.
  claim.agent_opt_out = false;
  claim.release_token.reset();
  EXPECT_EQ(writeClaimRequest(no_effect),
            R"({"version":1,"command":{"no_effect":{"identity":{"backing":"s1.g1","creation_epoch":"boot~1"},"claim":[255,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"refusal":"not_sshd"}}})");

  const std::string no_refusals = R"({"shell_birth_v1":true})";
  {  // a refusal needs the daemon's refusal support; nothing is sent
    Pair p;
    p.reply(7, no_refusals);
    // Whether the daemon supports refusals is known only from its version reply, so the claim
    // cannot be written along with the version frame: it has to wait, and here it is never sent.
    EXPECT_EQ(p.client.shellBirthClaim(refusal).error(), Error::UnsupportedShellBirth);
    auto wire = pending(p.peer);
    EXPECT_EQ(wire.size(), frame(7, p.client.versionRequestPayload()).size()) << "only the version frame";
  }
  {  // without that support a no_effect claim goes without its refusal
    Pair p;
    p.reply(7, no_refusals);
    p.reply(42, R"({"version":1,"outcome":{"failed":"gone"}})");
    auto r = p.client.shellBirthClaim(no_effect);
    ASSERT_TRUE(r) << errorName(r.error());
    ASSERT_TRUE(std::holds_alternative<shell_birth::ClaimReply::Failed>(r->outcome));
    std::string wire = pending(p.peer);
    // The command itself still goes out; just the refusal field is left off, since this daemon did
    // not say it understands it.
    EXPECT_EQ(wire.find("refusal"), std::string::npos);
    EXPECT_NE(wire.find("\"no_effect\""), std::string::npos);
  }
  {  // the daemon must offer shell_birth at all
    Pair p;
    p.reply(7, "{}");
    EXPECT_EQ(p.client.shellBirthClaim(claim).error(), Error::UnsupportedShellBirth);
  }
  // The observed rows pin the order of checks. With both versions at 2 the policy is blamed; with
  // the policy at 1 and the result at 2, the result is. An unavailable agent does not fit the
  // state reserved but is accepted with degraded_reserved. An unknown extra key makes the whole
  // document invalid.
  struct Case {
    const char* reply;
    std::optional<Error> error;
  } cases[] = {
      {R"({"version":1,"outcome":{"claimed":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]}})", std::nullopt},
      {R"({"version":1,"outcome":{"refused":"loop"}})", std::nullopt},
      {R"({"version":2,"outcome":{"failed":"x"}})", Error::UnsupportedShellBirth},
      {R"({"version":1,"outcome":{"failed":"x"},"extra":1})", Error::InvalidDocument},
      {R"({"version":1,"outcome":{"observed":{"version":1,"policy":{"version":1,"mode":"best_effort"},"state":"reserved","home_agent":"unavailable","reason":"unsupported"}}})",
       Error::InvalidBirthResult},
      {R"({"version":1,"outcome":{"observed":{"version":2,"policy":{"version":2,"mode":"best_effort"},"state":"reserved","home_agent":"ready","reason":null}}})",
       Error::UnsupportedBirthPolicy},
      {R"({"version":1,"outcome":{"observed":{"version":2,"policy":{"version":1,"mode":"best_effort"},"state":"reserved","home_agent":"ready","reason":null}}})",
       Error::UnsupportedBirthResult},
      {R"({"version":1,"outcome":{"observed":{"version":1,"policy":{"version":1,"mode":"best_effort"},"state":"degraded_reserved","home_agent":"unavailable","reason":"unsupported"}}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    Pair p;
    p.reply(7, kVersionOk);
    p.reply(42, c.reply);
    auto r = p.client.shellBirthClaim(claim);
    EXPECT_EQ(r.has_value(), !c.error) << c.reply;
    // Guards the error access: if a bad reply were accepted, r would hold a value, and the EXPECT
    // above has already recorded that.
    if (c.error && !r) {
      EXPECT_EQ(r.error(), *c.error) << c.reply;
    }
  }
}

// A failure reported by the daemon is a successful call whose value is the failure alternative. It
// needs a textual error together with raw; without either the reply is invalid. A null resolved
// means no partial path, the same as leaving the key out.
TEST(RpcClientTyped, ProjectRootReplies) {
  struct Case {
    const char* reply;
    int kind;  // 0 resolved, 1 failure, 2 invalid
    std::optional<std::string> partial;
  } cases[] = {
      {R"({"resolved":"/src/p"})", 0, std::nullopt},
      {R"({"error":"NotFound","raw":"~/p","resolved":null})", 1, std::nullopt},
      {R"({"error":"NotFound","raw":"~/p","resolved":"/src"})", 1, "/src"},
      {R"({"error":"NotFound"})", 2, std::nullopt},
      {R"({"error":1,"raw":"x"})", 2, std::nullopt},
      {R"({"resolved":3})", 2, std::nullopt},
      {"[]", 2, std::nullopt},
  };
  for (const auto& c : cases) {
    Pair p;
    p.client.first_request_pending = false;
    p.reply(10, c.reply);
    auto r = p.client.resolveProjectRoot("~/p");
    if (c.kind == 2) {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error(), Error::ProjectRootInvalidResponse);
      continue;
    }
    ASSERT_TRUE(r) << c.reply;
    if (c.kind == 0) {
      EXPECT_EQ(std::get<std::string>(*r), "/src/p");
    } else {
      EXPECT_EQ(std::get<ResolveProjectRootFailure>(*r).raw, "~/p");
      EXPECT_EQ(std::get<ResolveProjectRootFailure>(*r).resolved, c.partial);
    }
  }
}

TEST(RpcClientTyped, LifecycleProbeSendsItsOwnBareVersionFrame) {
  Pair p;
  p.reply(7, R"({"lifecycle_restore_v1":false})");
  // Leaves the client with a completed handshake that said false, so the true below can come only
  // from a second question to the daemon and not from the remembered answer.
  ASSERT_TRUE(p.client.version());
  (void)pending(p.peer);
  p.reply(7, R"({"lifecycle_restore_v1":true})");
  auto r = p.client.discoverLifecycleRestore();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(pending(p.peer), frame(7, "{}"));
}

// ---- the app broker and program-status exchanges ---------------------------------------------

TEST(RpcClientExchanges, AppExchangeCheckedFirstThenVersionThenRequest) {
  Pair p;
  p.client.first_request_pending = true;
  // 5001 ms and 65537 bytes are each one past the limit. Both are refused before a byte is
  // written, so the stream is untouched and the client stays usable.
  EXPECT_EQ(p.client.appExchange(25, "{}", 5001).error(), Error::InvalidAppDeadline);
  EXPECT_EQ(p.client.appExchange(25, std::string(65537, 'x'), 2000).error(), Error::AppControlSizeLimit);
  EXPECT_TRUE(p.client.isOpen());
  EXPECT_EQ(pending(p.peer), "") << "nothing is written for a refused exchange";

  // The replies wait in the socket; the client still writes its version
  // frame first and reads its reply before the request's.
  p.reply(7, kVersionOk);
  p.reply(25, R"({"apps":[]})");
  auto r = p.client.appExchange(25, R"({"schema":1})", 2000);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(*r, R"({"apps":[]})");
  EXPECT_TRUE(p.client.response_received_for_last_call);
  EXPECT_FALSE(p.client.first_request_pending);
  EXPECT_EQ(pending(p.peer), frame(7, p.client.versionRequestPayload()) + frame(25, R"({"schema":1})"));

  // The largest payload and the longest timeout are accepted; an empty reply is an empty string.
  std::string big(65536, 'a');
  p.reply(26, "");
  std::string sent;
  // Reads while the client writes, since 65541 bytes may not fit in the socket at once. The target
  // adds 5 for the header, so the loop ends without waiting for a close.
  std::thread drain([&] {
    while (sent.size() < big.size() + 5) {
      char buf[65536];
      ssize_t n = ::recv(p.peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      sent.append(buf, std::size_t(n));
    }
  });
  auto large = p.client.appExchange(26, big, 5000);
  drain.join();
  ASSERT_TRUE(large) << errorName(large.error());
  EXPECT_EQ(*large, "");
  EXPECT_EQ(sent, frame(26, big));
  EXPECT_NE(::fcntl(p.client.stream, F_GETFL) & O_NONBLOCK, 0) << "the socket stays non-blocking";
}

// No byte at all within the 200 ms is an idle channel; two bytes of a header are a timeout. The
// codes also differ from the plain reads: method 30 is UnknownMethod here and ResponseMalformed
// there. Each failure closes the client, because a late or half-read reply would be mistaken for
// the answer to the next request.
TEST(RpcClientExchanges, AppExchangeFailuresCloseTheClient) {
  struct Case {
    std::string reply;
    Error error;
  } cases[] = {
      {"", Error::AppChannelIdle},                     // nothing arrives
      {header(10, 25).substr(0, 2), Error::AppControlTimeout},  // a frame begun and never ended
      {frame(26, "{}"), Error::MethodMismatch},
      {header(0, 25), Error::InvalidMessage},
      {header(1, 30), Error::UnknownMethod},
  };
  for (const auto& c : cases) {
    Pair p;
    p.client.first_request_pending = false;
    writeAll(p.peer, c.reply);
    auto r = p.client.appExchange(25, "{}", 200);
    ASSERT_FALSE(r) << errorName(c.error);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(p.client.isOpen()) << errorName(c.error);
  }
}

// The limits are 1024 bytes for the request and the same for the reply. Unlike appExchange, a
// failure here leaves the client open, even after a timeout in the middle of a frame.
TEST(RpcClientExchanges, ProgramExchangeKeepsTheClientOpen) {
  {
    Pair p;
    p.client.first_request_pending = false;
    EXPECT_EQ(p.client.programExchange(std::string(1025, 'x')).error(), Error::InvalidProgramRequest);
    EXPECT_EQ(pending(p.peer), "");
    std::string request(1024, 'y');
    p.reply(38, R"({"state":"idle"})");
    auto r = p.client.programExchange(request);
    ASSERT_TRUE(r) << errorName(r.error());
    EXPECT_EQ(*r, R"({"state":"idle"})");
    EXPECT_EQ(pending(p.peer), frame(38, request));
  }
  struct Case {
    std::string reply;
    Error error;
  } cases[] = {
      {frame(38, std::string(1025, 'z')), Error::MessageTooLarge},
      {frame(25, "{}"), Error::MethodMismatch},
      {"", Error::AppControlTimeout},  // no exchange deadline: about a second
      {header(5, 38), Error::AppControlTimeout},
  };
  for (const auto& c : cases) {
    Pair p;
    p.client.first_request_pending = false;
    writeAll(p.peer, c.reply);
    auto r = p.client.programExchange("{}");
    ASSERT_FALSE(r) << errorName(c.error);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(p.client.isOpen()) << errorName(c.error);
  }
  Pair fresh;
  fresh.client.first_request_pending = true;
  // This call does no handshake of its own: on a client that has not made its first request it
  // fails instead of sending a version frame.
  EXPECT_EQ(fresh.client.programExchange("{}").error(), Error::AppControlHandshakeRequired);
}

// A program read behind the version frame: the daemon sees both frames
// before it answers anything, the version reply is accepted first, and the
// program reply is read only when the version reply says the method is
// served.
TEST(RpcClientExchanges, ProgramReadRidesBehindTheVersionFrame) {
  // Evaluated against the client after the version reply has been taken in, when the support flags
  // are up to date; it decides whether the second reply is read at all.
  auto served = [](const RpcClient& c) { return c.program_status_supported && c.program_attention_read_supported; };
  const std::string serving = R"({"version":"x","program_status_v1":true,"program_attention_read_v1":true})";
  const std::string request = R"({"surface_key":"s1.g1"})";
  {
    Pair p;
    const std::string sent = frame(7, p.client.versionRequestPayload()) + frame(38, request);
    std::string got;
    std::thread daemon([&] {
      // Nothing is answered until both frames are here: a client that
      // waited for the version reply first never gets one.
      while (got.size() < sent.size()) {
        // The wait is bounded so that a client holding back its second frame makes the thread give
        // up and the comparison of got fail, instead of blocking the join forever.
        pollfd pfd{p.peer, POLLIN, 0};
        if (::poll(&pfd, 1, 3000) <= 0) return;
        char buf[512];
        ssize_t n = ::recv(p.peer, buf, sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, std::size_t(n));
      }
      writeAll(p.peer, frame(7, serving) + frame(38, R"({"status":"absent"})"));
    });
    auto r = p.client.versionThenProgramExchange(request, served);
    daemon.join();
    // got is written by the daemon thread, so it may be read only after the join.
    EXPECT_EQ(got, sent);
    ASSERT_TRUE(r) << errorName(r.error());
    // Two layers: the outer one says whether the call worked, the inner one whether the daemon
    // serves the method. An unserved method is thus an empty value and not an error.
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, R"({"status":"absent"})");
    EXPECT_TRUE(p.client.program_attention_read_supported);
  }
  {
    // Not served: no answer, and the daemon's reply to the method stays unread.
    Pair p;
    writeAll(p.peer, frame(7, R"({"version":"x","program_status_v1":true})") + frame(38, "{}"));
    auto r = p.client.versionThenProgramExchange(request, served);
    ASSERT_TRUE(r) << errorName(r.error());
    EXPECT_FALSE(*r);
    EXPECT_TRUE(p.client.program_status_supported);
    char c;
    // One waiting byte is enough to show that the second reply was left alone; MSG_PEEK looks at
    // it without removing it.
    EXPECT_EQ(::recv(p.client.stream, &c, 1, MSG_PEEK | MSG_DONTWAIT), 1);
  }
  {
    // A refused version fails the call, whatever follows it.
    Pair p;
    writeAll(p.peer, frame(7, R"({"error":"VersionMismatch"})") + frame(38, "{}"));
    auto r = p.client.versionThenProgramExchange(request, served);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::VersionMismatch);
    EXPECT_FALSE(p.client.isOpen());
  }
  Pair big;
  // The size check comes before the version frame, so an oversized request does not use up the
  // handshake either.
  EXPECT_EQ(big.client.versionThenProgramExchange(std::string(1025, 'x'), served).error(),
            Error::InvalidProgramRequest);
  EXPECT_EQ(pending(big.peer), "") << "nothing written";
}

}  // namespace
}  // namespace kel::rpc_client
