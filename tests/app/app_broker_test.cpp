// The app broker against fake app peers of this test over real socket pairs,
// in a private home whose kel.sock is a real listening socket: registration
// and its refusals, listing, request forwarding with its deadlines, channel
// replacement, capacity and the end of a channel.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_broker.h"
#include "app/app_control.h"
#include "base/posix_compat.h"
#include "support/temp_home.h"

namespace kel::test {
namespace app_broker_test {

const std::string kHash(64, 'a');
// The same id in both cases. Tests register with either one and expect the lower-case form in
// whatever the broker writes.
constexpr const char* kId = "0F0E0D0C-0B0A-4909-8807-060504030201";
constexpr const char* kIdLower = "0f0e0d0c-0b0a-4909-8807-060504030201";

// Passed to Broker::init. The tests see 24 on the registration reply and 26 on heartbeats, and
// they send replies as 26.
bool knownMethod(std::uint8_t b) { return b == 7 || b == 24 || b == 25 || b == 26; }

// The number fills the last twelve digits: idFor(3) ends in 000000000004. Adding 1 keeps that
// group from being all zeros for n = 0.
std::string idFor(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n + 1);
  return buf;
}

// The app's end of a registered connection.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source gives up its descriptor, or its destructor would close the socket under the new
  // owner. The capacity test relies on this when its vector grows and moves its peers.
  Peer(Peer&& o) noexcept : app_(std::move(o.app_)), fd_(o.fd_) { o.fd_ = -1; }
  Peer& operator=(Peer&& o) noexcept {
    // Without this check a self-move would close the descriptor and then lose it.
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      app_ = std::move(o.app_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  void close() {
    ::close(fd_);
    // Stops the destructor from closing the same number again, which could by then belong to
    // another socket.
    fd_ = -1;
  }
  void send(std::uint8_t method, std::string_view payload) {
    // The length counts the method byte too: payload "{}" with method 26 goes out as 0, 0, 0, 3,
    // 26 and then the two characters.
    auto n = static_cast<std::uint32_t>(payload.size() + 1);
    std::string frame = {char(n >> 24), char(n >> 16), char(n >> 8), char(n), char(method)};
    frame += payload;
    // MSG_NOSIGNAL turns a write to a closed channel into a failed assertion; a SIGPIPE would end
    // the whole test process.
    ASSERT_EQ(::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  }
  // The generation and request id have to be those of the request being answered. The capacity
  // test passes an id that was not issued to have its channel ended.
  void reply(std::uint64_t generation, std::uint64_t request_id, std::string_view body) {
    send(26, app_control::encodeEnvelope(generation, request_id, *app_control::Id::parse(app_),
                                         app_control::EnvelopeKind::reply, body));
  }
  // One frame's method and payload; none at end of stream or after the wait.
  std::optional<std::pair<int, std::string>> read(int timeout_ms = 10000) {
    char h[5];
    if (!readExact(h, 5, timeout_ms)) return std::nullopt;
    // Each char goes through uint8_t first, because a signed char of 0x80 or more would otherwise
    // spread its sign over the higher bits.
    std::uint32_t n = (std::uint32_t(std::uint8_t(h[0])) << 24) | (std::uint32_t(std::uint8_t(h[1])) << 16) |
                      (std::uint32_t(std::uint8_t(h[2])) << 8) | std::uint32_t(std::uint8_t(h[3]));
    std::string payload(n - 1, '\0');
    // A frame of length 1 is a method without payload, and waiting for more would stall until the
    // timeout.
    if (n > 1 && !readExact(payload.data(), n - 1, timeout_ms)) return std::nullopt;
    return std::pair{int(std::uint8_t(h[4])), payload};
  }
  // Whether the daemon closed its end (EOF within the wait).
  bool closedByDaemon(int timeout_ms = 10000) {
    // Frames still buffered, such as a heartbeat, are thrown away byte by byte until the end
    // shows. The wait starts anew for each byte, and a receive error counts as closed too.
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
      char c;
      ssize_t r = ::recv(fd_, &c, 1, 0);
      if (r <= 0) return true;
    }
  }
  // Set by connect to the id as it was registered; reply puts it in the envelope.
  std::string app_;

 private:
  bool readExact(char* p, std::size_t n, int timeout_ms) {
    std::size_t got = 0;
    // A stream may hand over a frame in pieces, so this loops until n bytes are in. The timeout
    // bounds each wait, not the sum of them.
    while (got < n) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, timeout_ms) <= 0) return false;
      ssize_t r = ::recv(fd_, p + got, n - got, 0);
      if (r <= 0) return false;
      got += std::size_t(r);
    }
    return true;
  }
  int fd_;
};

// Reads the digits right after the key and stops at the first other character, so "request_id":12,
// gives 12. A missing key gives 0, which is also the request id of a heartbeat.
std::uint64_t numberAfter(const std::string& text, std::string_view key) {
  auto at = text.find(key);
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

class AppBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    char real[PATH_MAX];
    // The temporary directory may lie behind a symbolic link. Registrations and expected replies
    // compare the home as text, so everything uses the resolved path.
    ASSERT_NE(::realpath(home_.path().c_str(), real), nullptr);
    canonical_ = real;
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock = canonical_ + "/kel.sock";
    // The address was zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    // Creates the socket file with mode 0600, since registration is refused when others may use
    // it. The mask belongs to the whole process and is restored right after the bind.
    mode_t old = ::umask(0177);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::umask(old);
    ASSERT_EQ(::listen(listener_, 4), 0);
    auto b = app_broker::Broker::init(canonical_, kHash, &knownMethod);
    ASSERT_TRUE(b);
    broker_ = std::move(*b);
  }
  void TearDown() override {
    // The broker goes first, while its home and listening socket still exist.
    broker_.reset();
    ::close(listener_);
  }

  std::string registration(std::string_view id, std::string_view actions = "[\"inspect\",\"capture\"]",
                           std::string_view extra = "") const {
    // Both ends of each socket pair belong to this process, so its own pid is the one that passes.
    // extra lands just before the closing brace and therefore starts with a comma.
    return "{\"app\":\"" + std::string(id) + "\",\"build_hash\":\"" + kHash +
           "\",\"bundle_id\":\"dev.kel.app\",\"display_name\":\"Kel\",\"home\":\"" + canonical_ +
           "\",\"actions\":" + std::string(actions) + ",\"schema\":1,\"pid\":" + std::to_string(::getpid()) + std::string(extra) + "}";
  }

  // Registers over a fresh socket pair; the peer has read the reply.
  Result<Peer> connect(std::string_view id, std::string_view actions = "[\"inspect\",\"capture\"]",
                       std::string* reply = nullptr) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Owns the app's end from here on, so an early return closes it. The broker's end is closed by
    // hand below only after a refusal; after a success it is left to the channel.
    Peer peer(sv[1]);
    peer.app_ = std::string(id);
    auto channel = broker_->registerApp(sv[0], registration(id, actions));
    if (!channel) {
      ::close(sv[0]);
      return fail(channel.error());
    }
    // Read before activate() is called, which shows that registerApp itself sends the reply.
    auto frame = peer.read();
    EXPECT_TRUE(frame);
    if (frame) {
      EXPECT_EQ(frame->first, 24);
      if (reply) *reply = frame->second;
    }
    (*channel)->activate();
    return peer;
  }

  // The broker only tries its lock and answers AppBusy while another thread
  // (a channel's reader, the reaper) holds it; callers retry that, as the
  // app verb does.
  template <class F>
  static Result<std::string> retriedWhileBusy(F call) {
    // Bounds the retries to ten seconds. After that AppBusy is returned like any other error, so a
    // lock that stays held fails the test and does not hang it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto r = call();
    while (!r && r.error() == Error::AppBusy && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      r = call();
    }
    return r;
  }
  // For tests where AppBusy can come from the lock alone. Where AppBusy is the expected answer,
  // the broker is called directly.
  Result<std::string> listRetried(std::string_view payload = "{\"schema\":1}") {
    return retriedWhileBusy([&] { return broker_->list(payload); });
  }
  Result<std::string> requestRetried(std::string_view payload) {
    return retriedWhileBusy([&] { return broker_->request(payload); });
  }

  // Counts the entries by their generation key. Apps that can only mint are not in the list and so
  // not in the count.
  std::size_t listed() {
    auto l = listRetried();
    // A count no test expects, so a failed list cannot pass for an empty one.
    if (!l) return 999;
    std::size_t n = 0;
    for (auto at = l->find("\"generation\":"); at != std::string::npos; at = l->find("\"generation\":", at + 1)) ++n;
    return n;
  }

  TempHome home_;
  std::string canonical_;
  int listener_ = -1;
  std::unique_ptr<app_broker::Broker> broker_;
};

TEST_F(AppBroker, RegistersWithTheLowerCaseIdAndListsAppsThatDoMoreThanMint) {
  std::string reply;
  auto peer = connect(kId, "[\"inspect\",\"capture\"]", &reply);
  ASSERT_TRUE(peer);
  // The limits come from the code under test, so this comparison pins their place in the reply.
  // ListQueriesAreStrict checks the number of apps itself.
  std::string limits(app_control::limitsJson());
  EXPECT_EQ(reply, "{\"schema\":1,\"kind\":\"registered\",\"app\":\"" + std::string(kIdLower) +
                       "\",\"generation\":1,\"home\":\"" + canonical_ + "\",\"build_hash\":\"" + kHash +
                       "\",\"limits\":" + limits + "}");
  // Registers as well as the first, yet the list below holds one app: an app whose sole action is
  // mint is left out.
  auto minter = connect(idFor(7), "[\"mint\"]");
  ASSERT_TRUE(minter);
  auto list = listRetried();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, "{\"schema\":1,\"kind\":\"apps\",\"home\":\"" + canonical_ + "\",\"build_hash\":\"" + kHash +
                       "\",\"complete\":true,\"apps\":[{\"app\":\"" + kIdLower +
                       "\",\"generation\":1,\"build_hash\":\"" + kHash +
                       "\",\"pid\":" + std::to_string(::getpid()) + ",\"bundle_id\":\"dev.kel.app\",\"display_name\":\"Kel\",\"home\":\"" +
                       canonical_ + "\",\"actions\":[\"inspect\",\"capture\"]}],\"limits\":" + limits + "}");
}

TEST_F(AppBroker, RefusesRegistrationsAtTheFirstFault) {
  const std::string pid = "\"pid\":" + std::to_string(::getpid());
  // Replaces the first occurrence. from must be in the payload, because replace throws when find
  // returned npos.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string r = registration(kId);
    r.replace(r.find(from), from.size(), to);
    return r;
  };
  // Rows start from a valid registration and spoil one thing. The last is 65537 spaces and expects
  // the size error, not a syntax error, so the size is checked before parsing.
  struct Case {
    std::string payload;
    Error error;
  } cases[] = {
      {with("," + pid, ""), Error::MissingField},
      {registration(kId, "[\"inspect\"]", ",\"extra\":1"), Error::UnknownField},
      {registration(kId, "[\"inspect\"]", ",\"schema\":1"), Error::DuplicateField},
      {registration(kId).substr(0, 30), Error::SyntaxError},
      {with(pid, "\"pid\":\"42\""), Error::InvalidFieldType},
      {with("\"schema\":1", "\"schema\":2"), Error::AppControlVersionMismatch},
      {with(kHash, std::string(64, 'b')), Error::AppControlVersionMismatch},
      {registration("0f0e0d0c-0b0a-4909-8807-06050403020"), Error::InvalidAppControlId},
      {registration("00000000-0000-0000-0000-000000000000"), Error::InvalidAppControlId},
      {with(pid, "\"pid\":0"), Error::InvalidAppRegistration},
      // Only the connecting process may register itself.
      {with(pid, "\"pid\":" + std::to_string(::getpid() + 1)), Error::InvalidAppRegistration},
      {with("\"Kel\"", "\"K\\u0001\""), Error::InvalidAppRegistration},
      {with(canonical_, canonical_ + "/x"), Error::AppControlWrongHome},
      {registration(kId, "[]"), Error::InvalidAppRegistration},
      {registration(kId, "[\"inspect\",\"inspect\"]"), Error::InvalidAppRegistration},
      {registration(kId, "[\"Inspect\"]"), Error::InvalidAppAction},
      {std::string(65537, ' '), Error::AppControlSizeLimit},
  };
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // After a refusal the descriptor still belongs to the caller, which closes both ends at the
    // bottom of the loop.
    auto r = broker_->registerApp(sv[0], c.payload);
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error(), c.error) << c.payload;
    // The refusal is noted where the doctor reads it: the mint status.
    EXPECT_NE(broker_->mintStatus().find(",\"last_refusal\":\"" + std::string(errorName(c.error)) + "\""),
              std::string::npos)
        << broker_->mintStatus();
    ::close(sv[0]);
    ::close(sv[1]);
  }
  // The endpoint is checked first: a home others may enter, a socket others
  // may use.
  struct Unsafe {
    std::string path;
    // bad opens the path to the group and good is the mode put back. It is put back before the
    // assertions, as a failed one would leave the function with the path still open.
    mode_t bad, good;
  } unsafe[] = {{canonical_, 0750, 0700}, {canonical_ + "/kel.sock", 0660, 0600}};
  for (const auto& u : unsafe) {
    ASSERT_EQ(::chmod(u.path.c_str(), u.bad), 0);
    // No socket is needed, because the refusal has to come before the descriptor is used.
    auto r = broker_->registerApp(-1, registration(kId));
    ::chmod(u.path.c_str(), u.good);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::UnsafeAppEndpoint) << u.path;
  }
  // A daemon without a build hash admits no app.
  auto bare = app_broker::Broker::init(canonical_, "", &knownMethod);
  ASSERT_TRUE(bare);
  auto r = (*bare)->registerApp(-1, registration(kId));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::AppControlVersionMismatch);
}

TEST_F(AppBroker, ListQueriesAreStrict) {
  struct Case {
    const char* payload;
    // No error means the query must succeed.
    std::optional<Error> error;
  } cases[] = {{"{}", Error::MissingField},
               {"{\"schema\":2}", Error::AppControlVersionMismatch},
               {"{\"schema\":1,\"x\":0}", Error::UnknownField},
               {"{\"schema\":1,\"schema\":1}", Error::DuplicateField},
               {"{\"schema\":1}}", Error::SyntaxError},
               {"{\"schema\":1}", std::nullopt}};
  for (const auto& c : cases) {
    auto r = listRetried(c.payload);
    if (c.error) {
      ASSERT_FALSE(r) << c.payload;
      EXPECT_EQ(r.error(), *c.error) << c.payload;
    } else {
      ASSERT_TRUE(r);
      // An empty list is still complete. The 16 is the number of channels the capacity test fills.
      EXPECT_NE(r->find("\"complete\":true,\"apps\":[],\"limits\":{\"apps\":16,"), std::string::npos) << *r;
    }
  }
}

TEST_F(AppBroker, ForwardsRequestsWithTheirActionsDeadlines) {
  // capture_chunk is not named here and still goes through below, on the strength of capture.
  auto peer = connect(kId, "[\"inspect\",\"capture\",\"accessibility\"]");
  ASSERT_TRUE(peer);
  // Nothing else is pending here, so AppBusy means only a busy lock.
  auto request = [&](std::string_view op) {
    return requestRetried("{\"app\":\"" + std::string(kIdLower) + "\",\"body\":{\"op\":\"" + std::string(op) +
                          "\",\"pane\":3},\"schema\":1}");
  };
  // The app answers each request after `delay_ms`, echoing its body.
  auto serve = [&](int delay_ms) {
    // request() blocks until the answer arrives, so the app's side needs its own thread. The delay
    // is captured by value because the parameter is gone once serve returns.
    return std::async(std::launch::async, [&, delay_ms] {
      auto f = peer->read();
      if (!f) return std::string();
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      // The body is the envelope's last field, so cutting after its key leaves one brace too many,
      // which pop_back removes.
      std::string body = f->second.substr(f->second.find("\"body\":") + 7);
      body.pop_back();
      peer->reply(1, numberAfter(f->second, "\"request_id\":"), "{\"seen\":" + body + "}");
      return f->second;
    });
  };
  auto served = serve(0);
  auto r = request("capture_chunk");
  ASSERT_TRUE(r) << errorName(r.error());
  // The caller gets the body of the reply without its envelope.
  EXPECT_EQ(*r, "{\"seen\":{\"op\":\"capture_chunk\",\"pane\":3}}");
  EXPECT_EQ(served.get(), "{\"schema\":1,\"generation\":1,\"request_id\":1,\"app\":\"" + std::string(kIdLower) +
                              "\",\"kind\":\"request\",\"body\":{\"op\":\"capture_chunk\",\"pane\":3}}");

  // watch is an action this app did not register, while split is not an action at all; the two
  // errors keep these apart.
  struct Refused {
    const char* op;
    Error error;
  } refused[] = {{"watch", Error::UnsupportedAppAction}, {"split", Error::InvalidAppAction}};
  for (const auto& c : refused) {
    auto x = request(c.op);
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error(), c.error) << c.op;
  }
  EXPECT_FALSE(peer->read(200)) << "nothing is sent for a refused request";

  // inspect has 2000 ms, accessibility 5000 ms.
  served = serve(2500);
  auto late = request("inspect");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), Error::AppControlTimeout);
  // Waits until the late reply has been sent. The next request then leaves about 2.7 s after
  // registration, ahead of the heartbeat due at 5 s, so the serving thread reads the request and
  // not a heartbeat. Longer waits added above would upset that.
  served.get();
  served = serve(2500);
  auto slow = request("accessibility");
  ASSERT_TRUE(slow) << errorName(slow.error());
  served.get();
  EXPECT_EQ(listed(), 1u) << "a late reply leaves the channel live";

  // A well-formed request for an id that has not registered.
  auto other = requestRetried("{\"app\":\"" + idFor(3) + "\",\"body\":{\"op\":\"inspect\"},\"schema\":1}");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), Error::AppUnavailable);
}

TEST_F(AppBroker, OneRequestPendingPerApp) {
  auto peer = connect(kId);
  ASSERT_TRUE(peer);
  std::string payload = "{\"app\":\"" + std::string(kIdLower) + "\",\"body\":{\"op\":\"inspect\"},\"schema\":1}";
  auto first = std::async(std::launch::async, [&] { return requestRetried(payload); });
  // Once the app has read the frame, the first request is certain to be pending.
  auto f = peer->read();
  ASSERT_TRUE(f);
  // Called without the retry, which would keep asking until the first request had ended and so
  // hide the AppBusy this test is about.
  auto second = broker_->request(payload);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), Error::AppBusy);
  peer->reply(1, numberAfter(f->second, "\"request_id\":"), "{}");
  EXPECT_TRUE(first.get());
}

TEST_F(AppBroker, ASecondRegistrationReplacesTheFirstChannel) {
  auto first = connect(kId);
  ASSERT_TRUE(first);
  std::string reply;
  // The other spelling of the same id counts as the same app, so it takes over with generation 2
  // and the list stays at one.
  auto second = connect(kIdLower, "[\"inspect\"]", &reply);
  ASSERT_TRUE(second);
  EXPECT_EQ(numberAfter(reply, "\"generation\":"), 2u);
  EXPECT_TRUE(first->closedByDaemon());
  EXPECT_EQ(listed(), 1u);
}

TEST_F(AppBroker, SixteenChannelsAtMostAndEndedOnesMakeRoom) {
  std::vector<Peer> peers;
  for (int i = 0; i < 16; ++i) {
    auto p = connect(idFor(i));
    ASSERT_TRUE(p) << i;
    // The peers have to be kept: a destroyed one closes its socket, which ends the channel and
    // frees a place.
    peers.push_back(std::move(*p));
  }
  auto full = connect(idFor(16));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), Error::AppControlCapacity);
  // A reply to a request never issued ends that channel; a closed peer ends
  // another.
  peers[3].reply(1 + 3, 99, "{}");
  peers[5].close();
  // 16 less the two ended channels. The broker notices both ends in its own time, hence the wait.
  ASSERT_TRUE(waitUntil([&] { return listed() == 14; }));
  EXPECT_TRUE(peers[3].closedByDaemon());
  // The two freed places are taken again, one by the id refused above. That makes 16 once more, so
  // the next registration is refused.
  for (int i : {16, 17}) {
    // The reaper may be collecting the ended channels right now, which an
    // app sees as a busy registration.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto p = connect(idFor(i));
    while (!p && p.error() == Error::AppBusy && std::chrono::steady_clock::now() < give_up) p = connect(idFor(i));
    ASSERT_TRUE(p) << i << " " << errorName(p.error());
    peers.push_back(std::move(*p));
  }
  auto again = connect(idFor(18));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Error::AppControlCapacity);
}

TEST_F(AppBroker, HeartbeatsFiveSecondsAfterRegistration) {
  auto peer = connect(kId);
  ASSERT_TRUE(peer);
  // The clock starts a little after the registration, so slightly under 5 s may be measured; 4500
  // ms leaves room for that.
  auto start = std::chrono::steady_clock::now();
  auto f = peer->read(8000);
  ASSERT_TRUE(f);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  EXPECT_EQ(f->first, 26);
  // A heartbeat answers nothing: its request id is 0 and its body null, the form parseEnvelope
  // also demands of one sent by an app.
  EXPECT_EQ(f->second, "{\"schema\":1,\"generation\":1,\"request_id\":0,\"app\":\"" + std::string(kIdLower) +
                           "\",\"kind\":\"heartbeat\",\"body\":null}");
}

TEST_F(AppBroker, MintsGoToTheOneMintAppAndLeaveTheirRefusalNoted) {
  const std::string body = "{\"op\":\"mint\",\"backing_id\":\"s3.g7\"}";
  // The second argument is a point on the monotonic clock, not a duration.
  auto none = broker_->mint(body, posix_compat::monotonicMs() + 1000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Error::MintNoApp);
  auto status = broker_->mintStatus();
  EXPECT_NE(status.find("\"apps\":0,\"other_apps\":0,\"last_mint_refusal\":\"MintNoApp\",\"last_mint_refusal_at_ms\":"),
            std::string::npos)
      << status;
  // The key last_mint_refusal does not contain this text, so the refused mint above does not upset
  // the check.
  EXPECT_EQ(status.find("last_refusal\""), std::string::npos) << "no registration was refused";

  auto minter = connect(kId, "[\"mint\"]");
  ASSERT_TRUE(minter);
  auto other = connect(idFor(2), "[\"inspect\"]");
  ASSERT_TRUE(other);
  // Longer than the 48 characters the status keeps. The caller still gets all 60.
  const std::string reason(60, 'r');
  auto served = std::async(std::launch::async, [&] {
    auto f = minter->read();
    if (!f) return std::string();
    minter->reply(1, numberAfter(f->second, "\"request_id\":"),
                  "{\"schema\":1,\"kind\":\"refused\",\"reason\":\"" + reason + "\"}");
    return f->second;
  });
  auto refused = broker_->mint(body, posix_compat::monotonicMs() + 1000);
  // A refusal by the app is an answer and comes back as a value; the error side is for mints that
  // got no answer, such as MintNoApp.
  ASSERT_TRUE(refused) << errorName(refused.error());
  // The keys return in a different order from the one the app sent: schema, kind, reason became
  // kind, reason, schema.
  EXPECT_EQ(*refused, "{\"kind\":\"refused\",\"reason\":\"" + reason + "\",\"schema\":1}");
  EXPECT_NE(served.get().find("\"body\":" + body), std::string::npos);
  status = broker_->mintStatus();
  // The app with mint counts under apps and the inspect one under other_apps.
  EXPECT_NE(status.find("\"apps\":1,\"other_apps\":1,"), std::string::npos) << status;
  EXPECT_NE(status.find("\"last_mint_refusal\":\"" + reason.substr(0, 48) + "\","), std::string::npos) << status;
  // A refusal that gives no reason is passed on and noted as "unknown".
  auto bare = std::async(std::launch::async, [&] {
    auto f = minter->read();
    if (f) minter->reply(1, numberAfter(f->second, "\"request_id\":"), "{\"schema\":1,\"kind\":\"refused\"}");
  });
  auto unexplained = broker_->mint(body, posix_compat::monotonicMs() + 1000);
  bare.get();
  ASSERT_TRUE(unexplained) << errorName(unexplained.error());
  EXPECT_EQ(*unexplained, "{\"kind\":\"refused\",\"schema\":1}");
  status = broker_->mintStatus();
  EXPECT_NE(status.find("\"last_mint_refusal\":\"unknown\","), std::string::npos) << status;

  // Some error names map to a fixed word and others pass through unchanged, as the last line
  // shows.
  EXPECT_EQ(app_mint::refusalTag(errorName(Error::MintBackendChanged)), "app_build_mismatch");
  EXPECT_EQ(app_mint::refusalTag(errorName(Error::AppBusy)), "busy");
  EXPECT_EQ(app_mint::refusalTag(errorName(Error::StaleAppChannel)), errorName(Error::StaleAppChannel));
}

// A mint that finds its app busy with another call retries every 10 ms
// while a retry can still start before the spawn's deadline, and gives up
// at once with AppBusy when less than that is left.
TEST_F(AppBroker, ABusyMintAppIsRetriedOnlyWhileTheSpawnDeadlineAllows) {
  const std::string body = "{\"op\":\"mint\",\"backing_id\":\"s3.g7\"}";
  const std::string spawned = "{\"schema\":1,\"kind\":\"spawned\"}";
  auto minter = connect(kId, "[\"mint\"]");
  ASSERT_TRUE(minter);
  // Left unanswered for now, so that the app stays busy for the calls that follow.
  auto first = std::async(std::launch::async, [&] { return broker_->mint(body, posix_compat::monotonicMs() + 2000); });
  auto held = minter->read();
  ASSERT_TRUE(held);

  // 5 ms is less than the 10 ms between tries, so no retry fits and AppBusy is returned.
  auto late = broker_->mint(body, posix_compat::monotonicMs() + 5);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), Error::AppBusy);
  EXPECT_NE(broker_->mintStatus().find("\"last_mint_refusal\":\"AppBusy\""), std::string::npos);

  // Time enough: the second mint waits out the first and reaches the app.
  auto second = std::async(std::launch::async, [&] { return broker_->mint(body, posix_compat::monotonicMs() + 2000); });
  // Whether the second mint finds the app still busy or already free depends on the threads;
  // either way its request has to arrive next.
  minter->reply(1, numberAfter(held->second, "\"request_id\":"), spawned);
  ASSERT_TRUE(first.get());
  auto next = minter->read();
  ASSERT_TRUE(next) << "the retried mint reaches the app";
  minter->reply(1, numberAfter(next->second, "\"request_id\":"), spawned);
  auto answered = second.get();
  ASSERT_TRUE(answered) << errorName(answered.error());
  EXPECT_NE(answered->find("\"spawned\""), std::string::npos);
  // The two frames read above belong to the first and second mints, so a third would be the
  // refused one. The wait ends well before a heartbeat is due.
  EXPECT_FALSE(minter->read(200)) << "the refused mint was never forwarded";
}

TEST(AppControl, EnvelopesFromTheAppAreCheckedAgainstTheirChannel) {
  auto id = *app_control::Id::parse(kIdLower);
  // Numbers are passed as text so that a row can hold 9223372036854775808, one more than a signed
  // 64-bit integer can store.
  auto env = [&](std::string_view gen, std::string_view rid, std::string_view kind, std::string_view body) {
    return "{\"schema\":1,\"generation\":" + std::string(gen) + ",\"request_id\":" + std::string(rid) +
           ",\"app\":\"" + kIdLower + "\",\"kind\":\"" + std::string(kind) + "\",\"body\":" + std::string(body) + "}";
  };
  // The rows are read for a channel of generation 4. A heartbeat needs request id 0 and a null
  // body; a reply needs a nonzero id and an object as its body.
  struct Case {
    std::string payload;
    std::optional<Error> error;
  } cases[] = {
      {env("4", "0", "heartbeat", "null"), std::nullopt},
      {env("4", "3", "reply", "{\"a\":[1,\"\\u0007\"]}"), std::nullopt},
      {env("5", "3", "reply", "{}"), Error::StaleAppChannel},
      {env("4", "1", "heartbeat", "null"), Error::InvalidAppRequest},
      {env("4", "0", "heartbeat", "{}"), Error::InvalidAppRequest},
      {env("4", "0", "reply", "{}"), Error::InvalidAppRequest},
      {env("4", "3", "reply", "[]"), Error::InvalidAppRequest},
      {env("4", "9223372036854775808", "reply", "{}"), Error::InvalidAppRequest},
      {env("4", "3", "shout", "{}"), Error::InvalidFieldType},
      {"{\"schema\":1}", Error::MissingField},
  };
  for (const auto& c : cases) {
    auto r = app_control::parseEnvelope(c.payload, id, 4);
    if (c.error) {
      ASSERT_FALSE(r) << c.payload;
      EXPECT_EQ(r.error(), *c.error) << c.payload;
    } else {
      EXPECT_TRUE(r) << c.payload;
    }
  }
  auto reply = app_control::parseEnvelope(env("4", "3", "reply", "{\"a\" : [1, \"\\u0007\"]}"), id, 4);
  ASSERT_TRUE(reply);
  // The body is written out again, not copied: the spaces are gone and the control character stays
  // escaped.
  EXPECT_EQ(reply->body, "{\"a\":[1,\"\\u0007\"]}");
}

}  // namespace
}  // namespace kel::test
