// The route client against a scripted route socket: the blocking exchange
// and its refusals of reply frames, the non-blocking inspection fed whole and
// a byte at a time, and opening an inspected route (nothing for a route that
// is not ready, HomeRouteChanged for an admission that names another route).
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent_gate/home_agent_route.h"
#include "base/io_ctx.h"
#include "support/temp_home.h"
#include "support/own_peer.h"

namespace kel {
namespace home_agent_route_client_test {

namespace route = home_agent_route;

// Big-endian length prefix of a frame: 2049 becomes the bytes 0, 0, 8, 1. The cast keeps the low
// eight bits of each shift.
std::string be32(std::size_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(n >> (24 - 8 * i));
  return s;
}

// The tests below derive variants by searching this text for "ready", the first null, [255,1 and
// "route_revision":4, so a change to its values or key order can break them or make them edit
// another field.
const std::string kReady =
    R"({"version":1,"outcome":"ready","reason":null,"source":[255,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],)"
    R"("enrollment_revision":3,"broker_epoch":9,"route_revision":4,"source_epoch":2,"master_generation":5,"conflict":null})";

// The 7 counts the quotes around ready. The status must contain that text, since replace throws
// when find returns npos.
std::string withOutcome(std::string status, const std::string& outcome) {
  status.replace(status.find("\"ready\""), 7, "\"" + outcome + "\"");
  return status;
}

// <home>/a/r.sock answering each connection's request with the next scripted
// bytes (written raw, so frames may be malformed) and keeping the requests;
// it closes each connection after its answer unless told to hold it, as a
// broker holds an admitted relay.
class ScriptedRoute {
 public:
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once even if the thread has not yet reached accept.
  ScriptedRoute(const std::string& home, std::vector<std::string> answers, bool hold = false)
      : answers_(std::move(answers)), hold_(hold) {
    ::mkdir((home + "/a").c_str(), 0700);
    path_ = home + "/a/r.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    // A constructor cannot use the fatal ASSERT macros, because they return a value-less result
    // from the enclosing function.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd_, 8);
    // Takes one connection per scripted answer, in order, and then ends; the listening socket
    // stays open until the destructor.
    thread_ = std::thread([this] {
      for (const std::string& answer : answers_) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Shutting down the listening socket makes a waiting accept fail, which is how the
        // destructor and requests() stop a script with unused answers.
        if (c < 0) return;
        if (test::closedAsStranger(c)) return;
        accepted_.fetch_add(1);
        unsigned char len[4];
        // MSG_WAITALL gathers a prefix that arrives in pieces. A client that closes before sending
        // four bytes gets no answer and leaves no request.
        if (::recv(c, len, 4, MSG_WAITALL) == 4) {
          std::string request((std::size_t(len[0]) << 24) | (std::size_t(len[1]) << 16) | (std::size_t(len[2]) << 8) |
                                  len[3],
                              '\0');
          (void)!::recv(c, request.data(), request.size(), MSG_WAITALL);
          requests_.push_back(request);
          (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        char b;
        // When holding, this blocks until the client closes its end. Shutting down the listening
        // socket does not wake it, so a test must close its connection before anything joins the
        // thread.
        while (hold_ && ::recv(c, &b, 1, 0) > 0) {
        }
        ::close(c);
      }
    });
  }
  // The order matters: shutdown wakes the thread, join waits until it no longer uses the
  // descriptor, and only then is it closed. Unlinking the path lets the next server bind in the
  // same home, as bind fails on an existing file.
  ~ScriptedRoute() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Valid once the client closed every connection.
  const std::vector<std::string>& requests() {
    // Joining first makes the unlocked vector readable here, since the thread has finished writing
    // it. A second call finds nothing to join and returns the same list.
    if (thread_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);
      thread_.join();
    }
    return requests_;
  }
  // Atomic because a test may read it without joining the thread.
  int accepted() const { return accepted_.load(); }

 private:
  std::vector<std::string> answers_;
  bool hold_ = false;
  std::vector<std::string> requests_;
  std::string path_;
  int fd_ = -1;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// An absolute deadline on the monotonic clock, taken anew at each call so that a slow case does
// not use up the time of the next.
std::int64_t soon() { return io_ctx::systemClock().monotonicMs() + 5000; }

const route::Identity kShell{"s1.g1", "boot~1"};

TEST(HomeAgentRouteClient, ExchangeAndTheReplyFramesItRefuses) {
  test::TempDir home;
  const std::string service = R"({"version":1,"outcome":"not_applicable","reason":"disabled","source":null,)"
                              R"("enrollment_revision":0,"broker_epoch":1})";
  // The extra key drops the closing brace and appends seven bytes, hence the size plus 6. Offset
  // 11 is the digit after {"version":, so that edit keeps the length.
  struct Case {
    const char* what;
    std::string answer;
    Error error;  // Unexpected: a status
  } cases[] = {
      {"a whole status", be32(service.size()) + service, Error::Unexpected},
      {"length 0", be32(0), Error::MessageTooLarge},
      {"length 2,049", be32(2049) + std::string(2049, ' '), Error::MessageTooLarge},
      {"closed inside the body", be32(service.size()) + service.substr(0, 10), Error::TransportLost},
      {"closed before the length", "", Error::TransportLost},
      {"an extra key", be32(service.size() + 6) + service.substr(0, service.size() - 1) + R"(,"x":1})",
       Error::InvalidDocument},
      {"version 2", be32(service.size()) + std::string(service).replace(11, 1, "2"), Error::UnsupportedHomeRoute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRoute server(home.path(), {c.answer});
    auto status = route::inspectService(home.path(), soon());
    if (c.error == Error::Unexpected) {
      ASSERT_TRUE(status) << errorName(status.error());
      EXPECT_EQ(status->outcome, route::Outcome::not_applicable);
      EXPECT_EQ(status->broker_epoch, 1u);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), c.error);
    }
    // The server reads the request before it answers, so a refused reply still leaves one
    // recorded.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], R"({"version":1,"command":{"service":{}}})");
  }
  // A deadline already past dials nothing; a home whose route socket path
  // would not fit an address is refused before any socket is made.
  EXPECT_EQ(route::inspectService(home.path(), io_ctx::systemClock().monotonicMs() - 1).error(), Error::Timeout);
  // The home is 111 characters and /a/r.sock adds 9, well past the 108 bytes of a Linux socket
  // address.
  EXPECT_EQ(route::dial("/" + std::string(110, 'h'), 100).error(), Error::NameTooLong);
  // Nobody listening: the connection's own error.
  auto none = route::dial(home.path(), 100);
  // The last server's destructor has unlinked the socket file, so there is nothing to connect to.
  ASSERT_FALSE(none);
}

// Polls and steps an inspection until it gives a status or fails.
Result<std::optional<route::Status>> drive(route::PendingInspection& p) {
  // Three states are kept apart: an error, success with an empty optional while the reply is
  // incomplete, and a status. Running out of time returns the empty one, which callers must check
  // for.
  Result<std::optional<route::Status>> got = std::optional<route::Status>{};
  const std::int64_t until = soon();
  while (got && !*got && io_ctx::systemClock().monotonicMs() < until) {
    // The descriptor and events are asked for again each round, so the inspection can change from
    // waiting to write to waiting to read.
    pollfd pfd{p.fd(), p.events(), 0};
    if (::poll(&pfd, 1, 100) < 0) break;
    // Also called when poll times out, with revents 0.
    got = p.step(pfd.revents);
  }
  return got;
}

TEST(HomeAgentRouteClient, ANonBlockingInspection) {
  test::TempDir home;
  // The first null belongs to reason; the later one, in conflict, stays as it is.
  const std::string with_reason = std::string(kReady).replace(kReady.find("null"), 4, "\"capacity\"");
  // The 2,049 case sends no body, so the prefix alone must be enough to refuse it. The case with
  // an extra byte declares the true length and is refused for what follows the status.
  struct Case {
    const char* what;
    std::string answer;
    Error error;  // Unexpected: the ready status
  } cases[] = {
      {"the status", be32(kReady.size()) + kReady, Error::Unexpected},
      {"bytes past the length", be32(kReady.size()) + kReady + "x", Error::InvalidFrame},
      {"length 0", be32(0), Error::MessageTooLarge},
      {"length 2,049", be32(2049), Error::MessageTooLarge},
      {"a ready status with a reason", be32(with_reason.size()) + with_reason, Error::InvalidHomeRoute},
      {"closed early", be32(kReady.size()) + kReady.substr(0, 20), Error::TransportLost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRoute server(home.path(), {c.answer});
    auto p = route::PendingInspection::start(home.path(), kShell);
    ASSERT_TRUE(p) << errorName(p.error());
    auto got = drive(*p);
    if (c.error == Error::Unexpected) {
      ASSERT_TRUE(got) << errorName(got.error());
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->outcome, route::Outcome::ready);
      EXPECT_EQ((*got)->route_revision, 4u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
    p->close();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0],
              R"({"version":1,"command":{"inspect":{"backing":"s1.g1","creation_epoch":"boot~1"}}})");
  }
  // Without an identity the inspection asks about the service.
  {
    ScriptedRoute server(home.path(), {be32(kReady.size()) + kReady});
    auto p = route::PendingInspection::start(home.path(), std::nullopt);
    ASSERT_TRUE(p);
    auto got = drive(*p);
    ASSERT_TRUE(got && *got);
    p->close();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], R"({"version":1,"command":{"service":{}}})");
  }
  // The directory does not exist, so start itself fails and there is no inspection to step.
  EXPECT_FALSE(route::PendingInspection::start(home.path() + "/nowhere", std::nullopt));
}

TEST(HomeAgentRouteClient, OpeningAnInspectedRoute) {
  test::TempDir home;
  auto ready = route::parseStatus(kReady);
  ASSERT_TRUE(ready) << errorName(ready.error());
  const std::string admitted = withOutcome(kReady, "admitted");

  // Not ready: nothing is dialled, nothing opened.
  for (const std::string& s :
       {std::string(R"({"version":1,"outcome":"not_applicable","reason":"disabled","source":null,"enrollment_revision":0,"broker_epoch":1})"),
        std::string(R"({"version":1,"outcome":"unavailable","reason":"transport_lost","source":null,"enrollment_revision":1,"broker_epoch":1})")}) {
    ScriptedRoute server(home.path(), {});
    auto st = route::parseStatus(s);
    ASSERT_TRUE(st);
    // The result has three forms: an error, success with nothing opened, and success with a
    // connection. A route that is not ready gives the second.
    auto opened = route::openInspected(*st, home.path(), kShell, soon());
    ASSERT_TRUE(opened);
    EXPECT_FALSE(*opened);
    EXPECT_EQ(server.accepted(), 0);
  }
  // An admitted inspection is no inspection.
  auto wrong = *ready;
  wrong.outcome = route::Outcome::admitted;
  EXPECT_EQ(route::openInspected(wrong, home.path(), kShell, soon()).error(), Error::InvalidHomeRoute);

  // Admitted: the connection is the agent upstream, non-blocking.
  {
    // Without the hold the server would close after its answer, and the recv below would return 0
    // for end of stream instead of failing with EAGAIN.
    ScriptedRoute server(home.path(), {be32(admitted.size()) + admitted}, /*hold=*/true);
    auto opened = route::openInspected(*ready, home.path(), kShell, soon());
    ASSERT_TRUE(opened) << errorName(opened.error());
    ASSERT_TRUE(*opened);
    char b;
    // No MSG_DONTWAIT is passed, so EAGAIN can only come from the descriptor itself being
    // non-blocking.
    EXPECT_EQ(::recv((*opened)->fd(), &b, 1, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    (*opened)->close();
    // The close above is what releases the held server; without it the join inside requests()
    // would not return.
    ASSERT_EQ(server.requests().size(), 1u);
    // The epoch 9 and revision 4 are those of the inspected status, so the open names exactly the
    // route that was inspected.
    EXPECT_EQ(server.requests()[0],
              R"({"version":1,"command":{"open":{"identity":{"backing":"s1.g1","creation_epoch":"boot~1"},"broker_epoch":9,"route_revision":4}}})");
  }
  // A refusal opens nothing; an admission of another route is refused.
  const std::string capacity =
      R"({"version":1,"outcome":"unavailable","reason":"capacity","source":null,"enrollment_revision":3,"broker_epoch":9})";
  // Each variant changes one field of the admission and leaves the rest equal to the inspected
  // status, so either difference alone must be enough for HomeRouteChanged.
  const std::string moved = std::string(admitted).replace(admitted.find("\"route_revision\":4"), 18, "\"route_revision\":5");
  const std::string other_source = std::string(admitted).replace(admitted.find("[255,1"), 6, "[254,1");
  struct Case {
    std::string answer;
    Error error;  // Unexpected: nothing opened
  } cases[] = {{capacity, Error::Unexpected}, {moved, Error::HomeRouteChanged}, {other_source, Error::HomeRouteChanged}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ScriptedRoute server(home.path(), {be32(c.answer.size()) + c.answer});
    auto opened = route::openInspected(*ready, home.path(), kShell, soon());
    if (c.error == Error::Unexpected) {
      ASSERT_TRUE(opened) << errorName(opened.error());
      EXPECT_FALSE(*opened);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.error);
    }
    EXPECT_EQ(server.requests().size(), 1u);
  }
  // No server is listening any more, so getting Timeout shows that the deadline is checked before
  // a connection error can arise.
  EXPECT_EQ(route::openInspected(*ready, home.path(), kShell, io_ctx::systemClock().monotonicMs() - 1).error(), Error::Timeout);
}

}  // namespace
}  // namespace kel
