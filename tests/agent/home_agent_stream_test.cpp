// The source end of home-agent streams and the source channels behind
// them: the test plays the broker on the far end of a socket pair, speaking
// the home-agent wire, while each connection signs its hello through a real
// installation and its relays reach a provider agent the test serves (a
// real ssh-agent, or a scripted one for replies an agent would not send).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "agent/agent_socket.h"
#include "agent/home_agent_installation.h"
#include "agent/home_agent_source.h"
#include "agent/home_agent_stream.h"
#include "base/io_ctx.h"
#include "support/env_guard.h"
#include "support/own_peer.h"
#include "support/real_ssh_agent.h"
#include "support/temp_home.h"

namespace kel::test {
namespace home_agent_stream_test {

namespace wire = home_agent_wire;
namespace src = home_agent_source;
namespace stream = home_agent_stream;

std::string be32(std::uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(n >> (24 - 8 * i));
  return s;
}
std::string agentFrame(std::string_view body) { return be32(static_cast<std::uint32_t>(body.size())) + std::string(body); }
std::string agentString(std::size_t n, char fill) { return be32(static_cast<std::uint32_t>(n)) + std::string(n, fill); }

// An identities answer with one key whose blob makes the whole frame
// `frame_size` bytes.
std::string identitiesAnswer(std::size_t frame_size) {
  const std::size_t blob = frame_size - 4 - 1 - 4 - 4 - 4;
  return agentFrame(std::string("\x0c", 1) + be32(1) + agentString(blob, 'k') + agentString(0, 'c'));
}

int listenOn(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

// A provider agent that answers each request frame with what `answer`
// gives for it (the bytes may be several frames, or none).
class ScriptedProvider {
 public:
  ScriptedProvider(const std::string& path, std::function<std::string(const std::string&)> answer)
      : fd_(listenOn(path)), answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (stop_ || ::poll(&p, 1, 50) < 0) return;
        if (!(p.revents & POLLIN)) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        if (test::closedAsStranger(c)) continue;
        std::string got;
        for (;;) {
          pollfd q{c, POLLIN, 0};
          if (stop_) break;
          if (::poll(&q, 1, 50) <= 0) continue;
          char buf[70000];
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
          while (got.size() >= 4) {
            const std::size_t len = (std::size_t(std::uint8_t(got[0])) << 24) | (std::size_t(std::uint8_t(got[1])) << 16) |
                                    (std::size_t(std::uint8_t(got[2])) << 8) | std::uint8_t(got[3]);
            if (got.size() < 4 + len) break;
            const std::string reply = answer_(got.substr(0, 4 + len));
            got.erase(0, 4 + len);
            ++requests_;
            std::size_t off = 0;
            while (off < reply.size()) {
              const ssize_t w = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
              if (w <= 0) break;
              off += static_cast<std::size_t>(w);
            }
          }
        }
        ::close(c);
      }
    });
  }
  ~ScriptedProvider() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int requests() const { return requests_; }

 private:
  int fd_;
  std::function<std::string(const std::string&)> answer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class SourceStream : public ::testing::Test {
 public:
  void SetUp() override {
    auto in = home_agent_installation::Installation::create(home_.path());
    ASSERT_TRUE(in) << errorName(in.error());
    installation_ = std::move(*in);
    ASSERT_TRUE(installation_->start());
    auto t = installation_->beginLocalTransport(wire::Target{"u", "/target", 1}, 1);
    ASSERT_TRUE(t);
    transport_ = std::move(*t);
    holder_ = std::make_unique<agent_socket::HomeSource>(home_.file("provider.sock"));
    auto s = src::Source::init(holder_.get());
    ASSERT_TRUE(s);
    source_ = std::move(*s);
    auto e = source_->enroll(0);
    ASSERT_TRUE(e);
    enrollment_ = *e;
  }
  void TearDown() override {
    for (auto& c : conns_) c.reset();
    if (broker_fd_ >= 0) ::close(broker_fd_);
    source_.reset();
    transport_.reset();
  }

  static std::int64_t now() { return io_ctx::systemClock().monotonicMs(); }

  // A connection of `purpose` whose far end the test holds as broker_fd_.
  stream::Connection* connect(wire::Purpose purpose, std::int64_t deadline_ms = 0) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    if (broker_fd_ >= 0) ::close(broker_fd_);
    broker_fd_ = sv[1];
    pending_.clear();
    auto c = stream::Connection::init(transport_.get(), source_.get(), enrollment_, purpose, sv[0],
                                      deadline_ms ? deadline_ms : now() + 5000);
    EXPECT_TRUE(c) << errorName(c.error());
    if (!c) return nullptr;
    conns_.push_back(std::move(*c));
    return conns_.back().get();
  }
  void send(const wire::Message& m) {
    std::array<std::uint8_t, wire::kFrameMax> buf;
    auto f = wire::encode(buf, m);
    ASSERT_TRUE(f) << errorName(f.error());
    sendRaw(std::string(reinterpret_cast<const char*>(f->data()), f->size()));
  }
  void sendRaw(const std::string& bytes) {
    ASSERT_EQ(::send(broker_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // Steps the connection until the broker end holds a whole frame; the
  // events it reported on the way are appended to `events`.
  std::optional<wire::Message> receive(stream::Connection& c, std::vector<stream::Event>* events = nullptr,
                                       Error* error = nullptr) {
    const auto until = now() + 10000;
    while (now() < until) {
      if (pending_.size() >= 4) {
        auto size = wire::frameSize(std::span<const std::uint8_t, 4>(
            reinterpret_cast<const std::uint8_t*>(pending_.data()), 4));
        if (!size) return std::nullopt;
        if (pending_.size() >= *size) {
          storage_ = pending_.substr(4, *size - 4);
          pending_.erase(0, *size);
          auto m = wire::decode(
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(storage_.data()), storage_.size()));
          return m ? std::optional(*m) : std::nullopt;
        }
      }
      char buf[65536];
      const ssize_t n = ::recv(broker_fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        pending_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (c.closed()) return std::nullopt;
      std::vector<pollfd> fds;
      c.descriptors(fds);
      ::poll(fds.data(), fds.size(), 5);
      auto e = c.step(now());
      if (!e) {
        if (error) *error = e.error();
        return std::nullopt;
      }
      if (events && !std::holds_alternative<stream::EventNone>(*e)) events->push_back(*e);
    }
    return std::nullopt;
  }
  // Steps until the connection fails; its error.
  Error failure(stream::Connection& c) {
    const auto until = now() + 10000;
    while (now() < until) {
      std::vector<pollfd> fds;
      c.descriptors(fds);
      ::poll(fds.data(), fds.size(), 5);
      auto e = c.step(now());
      if (!e) return e.error();
    }
    return Error::Timeout;
  }
  // Challenge, hello, then the first answer of the broker.
  void handshake(stream::Connection& c, const wire::Message& answer) {
    wire::Challenge ch;
    ch.broker_epoch = 77;
    ch.nonce.fill(3);
    send(ch);
    auto hello = receive(c);
    ASSERT_TRUE(hello && std::holds_alternative<wire::Hello>(*hello));
    const auto& h = std::get<wire::Hello>(*hello);
    EXPECT_EQ(h.purpose, c.purpose());
    EXPECT_TRUE(home_agent::verifyHello(h, ch, installation_->identity().public_key));
    send(answer);
  }
  // A data connection attached under route revision 4.
  stream::Connection* dataConnection() {
    auto* c = connect(wire::Purpose::data);
    if (!c) return nullptr;
    handshake(*c, wire::Ready{4});
    std::vector<stream::Event> events;
    const auto until = now() + 10000;
    while (events.empty() && now() < until) {
      auto e = c->step(now());
      if (!e) return nullptr;
      if (!std::holds_alternative<stream::EventNone>(*e)) events.push_back(*e);
    }
    EXPECT_TRUE(c->established());
    return c;
  }
  // Opens relay `id`, expecting `outcome`.
  void open(stream::Connection& c, wire::RelayId id, wire::ResultOutcome outcome, std::uint64_t revision = 4) {
    send(wire::Open{id, "s1.g1", 1, revision});
    auto r = receive(c);
    ASSERT_TRUE(r && std::holds_alternative<wire::ResultMsg>(*r));
    EXPECT_EQ(std::get<wire::ResultMsg>(*r).relay, id);
    EXPECT_EQ(std::get<wire::ResultMsg>(*r).outcome, outcome);
  }
  // What relay `id` sends back until `want` data bytes came or it closed.
  std::string reply(stream::Connection& c, wire::RelayId id, std::size_t want, std::optional<wire::Reason>* closed,
                    std::vector<std::size_t>* chunks = nullptr) {
    std::string got;
    while (got.size() < want) {
      auto m = receive(c);
      if (!m) break;
      if (const auto* d = std::get_if<wire::Data>(&*m)) {
        EXPECT_EQ(d->relay, id);
        got.append(d->bytes);
        if (chunks) chunks->push_back(d->bytes.size());
      } else if (const auto* x = std::get_if<wire::Close>(&*m)) {
        if (closed) *closed = x->reason;
        break;
      }
    }
    return got;
  }

  TempDir home_;
  std::unique_ptr<home_agent_installation::Installation> installation_;
  std::unique_ptr<home_agent_installation::Transport> transport_;
  std::unique_ptr<agent_socket::HomeSource> holder_;
  std::unique_ptr<src::Source> source_;
  src::Enrollment enrollment_ = 0;
  std::vector<std::unique_ptr<stream::Connection>> conns_;
  int broker_fd_ = -1;
  std::string pending_, storage_;
};

TEST_F(SourceStream, DemandsAreAcknowledgedUntilOneGoesBackOrChangesLevel) {
  auto* c = connect(wire::Purpose::wake);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->handshakeDeadline());
  handshake(*c, wire::Demand{1, false});
  struct Row {
    wire::Demand demand;
    std::optional<Error> error;
  } rows[] = {
      {{1, false}, std::nullopt},  // the handshake's demand
      {{2, true}, std::nullopt},
      {{2, true}, std::nullopt},
      {{2, false}, Error::ConflictingDemand},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    if (i > 0) send(row.demand);
    if (row.error) {
      EXPECT_EQ(failure(*c), *row.error);
      EXPECT_TRUE(c->closed());
      continue;
    }
    std::vector<stream::Event> events;
    auto ack = receive(*c, &events);
    ASSERT_TRUE(ack && std::holds_alternative<wire::Ack>(*ack)) << i;
    EXPECT_EQ(std::get<wire::Ack>(*ack).revision, row.demand.revision);
    ASSERT_EQ(events.size(), 1u);
    const auto& d = std::get<stream::EventDemand>(events[0]);
    EXPECT_EQ(d.revision, row.demand.revision);
    EXPECT_EQ(d.needed, row.demand.needed);
    EXPECT_TRUE(c->established());
  }
  // A demand going back.
  auto* again = connect(wire::Purpose::wake);
  ASSERT_TRUE(again);
  EXPECT_TRUE(conns_[0]->closed()) << "a newer registration of the purpose retires the older";
  handshake(*again, wire::Demand{2, true});
  ASSERT_TRUE(receive(*again));
  send(wire::Demand{1, true});
  EXPECT_EQ(failure(*again), Error::StaleDemand);
  EXPECT_EQ(source_->buffered(0), 0u);
}

TEST_F(SourceStream, HandshakesAndFramesThatCloseTheConnection) {
  struct Row {
    const char* what;
    wire::Purpose purpose;
    std::function<void(SourceStream&, stream::Connection&)> act;
    Error error;
  } rows[] = {
      {"no challenge by the deadline", wire::Purpose::wake, [](SourceStream&, stream::Connection&) {},
       Error::HandshakeExpired},
      {"a length of 1", wire::Purpose::wake, [](SourceStream& t, stream::Connection&) { t.sendRaw(be32(1) + "x"); },
       Error::InvalidMessage},
      {"a length of 16,401", wire::Purpose::wake,
       [](SourceStream& t, stream::Connection&) { t.sendRaw(be32(16401)); }, Error::FrameTooLarge},
      {"a demand on a data connection", wire::Purpose::data,
       [](SourceStream& t, stream::Connection& c) { t.handshake(c, wire::Demand{1, true}); },
       Error::UnexpectedMessage},
      {"an open on a wake connection", wire::Purpose::wake,
       [](SourceStream& t, stream::Connection& c) {
         t.handshake(c, wire::Demand{1, true});
         ASSERT_TRUE(t.receive(c));
         t.send(wire::Open{1, "s1.g1", 1, 1});
       },
       Error::UnexpectedMessage},
      {"the broker hanging up", wire::Purpose::wake,
       [](SourceStream& t, stream::Connection&) { ::shutdown(t.broker_fd_, SHUT_WR); }, Error::TransportLost},
  };
  for (const auto& row : rows) {
    const bool expires = row.error == Error::HandshakeExpired;
    auto* c = connect(row.purpose, expires ? now() + 200 : now() + 5000);
    ASSERT_TRUE(c) << row.what;
    row.act(*this, *c);
    EXPECT_EQ(failure(*c), row.error) << row.what;
    EXPECT_TRUE(c->closed()) << row.what;
    EXPECT_EQ(c->step(now()).error(), Error::StreamClosed) << row.what;
    EXPECT_EQ(source_->buffered(0), 0u) << row.what;
  }
}

TEST_F(SourceStream, RelaysReachTheProviderAndForbiddenRequestsNever) {
  RealSshAgent agent(home_.file("provider.sock"));
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.addNewKey(home_.file("k")));
  auto* c = dataConnection();
  ASSERT_TRUE(c);

  open(*c, 3, wire::ResultOutcome::admitted);
  send(wire::Data{3, agentFrame("\x0b")});
  std::optional<wire::Reason> closed;
  std::string answer = reply(*c, 3, 9, &closed);
  ASSERT_GE(answer.size(), 9u);
  EXPECT_EQ(answer[4], '\x0c');
  EXPECT_EQ(answer.substr(5, 4), be32(1)) << "the provider's one key";
  EXPECT_FALSE(closed);

  // Remove-all: answered here, and the relay ends.
  send(wire::Data{3, agentFrame("\x13")});
  answer = reply(*c, 3, 100, &closed);
  EXPECT_EQ(answer, std::string("\0\0\0\1\5", 5));
  EXPECT_EQ(closed, wire::Reason::denied);
  EXPECT_EQ(run({"/usr/bin/env", "SSH_AUTH_SOCK=" + agent.path(), "/usr/bin/ssh-add", "-l"}).status, 0)
      << "the provider still holds its key";

  // Late traffic for a closed relay is dropped; an id never opened is not.
  send(wire::Data{3, agentFrame("\x0b")});
  open(*c, 5, wire::ResultOutcome::stale, 3);
  open(*c, 6, wire::ResultOutcome::admitted);
  send(wire::Data{9, "x"});
  EXPECT_EQ(failure(*c), Error::UnknownRelay);
  EXPECT_EQ(source_->buffered(0), 0u);
}

TEST_F(SourceStream, RelayIdsCapacityAndCredit) {
  // Signatures are never answered; identities get a 40,000-byte reply.
  ScriptedProvider provider(home_.file("provider.sock"), [](const std::string& request) {
    return request[4] == '\x0d' ? std::string() : identitiesAnswer(40000);
  });
  auto* c = dataConnection();
  ASSERT_TRUE(c);
  for (wire::RelayId id : {1, 2, 3, 7}) open(*c, id, wire::ResultOutcome::admitted);
  open(*c, 8, wire::ResultOutcome::capacity);
  send(wire::Close{8, wire::Reason::revoked});  // already used: ignored

  // A 40,000-byte reply goes out in chunks of at most 16,384 bytes.
  send(wire::Data{7, agentFrame("\x0b")});
  std::vector<std::size_t> chunks;
  std::optional<wire::Reason> closed;
  const std::string answer = reply(*c, 7, 40000, &closed, &chunks);
  EXPECT_EQ(answer, identitiesAnswer(40000));
  EXPECT_EQ(chunks, (std::vector<std::size_t>{16384, 16384, 7232}));
  EXPECT_FALSE(closed);

  // A request the provider holds: what follows it waits in the relay's
  // 65,540-byte buffer, and the broker is never granted more than that.
  send(wire::Data{1, agentFrame(std::string("\x0d", 1) + agentString(3, 'k') + agentString(3, 'd') + be32(0))});
  const std::string body(16384, 'x');
  for (int i = 0; i < 4; ++i) send(wire::Data{1, body});
  send(wire::Data{1, "yyyyy"});
  EXPECT_EQ(failure(*c), Error::CreditExceeded);
  EXPECT_EQ(source_->buffered(0), 0u) << "closing returns every byte it held";

  auto* next = dataConnection();
  ASSERT_TRUE(next);
  open(*next, 7, wire::ResultOutcome::admitted);
  send(wire::Open{5, "s1.g1", 1, 4});
  EXPECT_EQ(failure(*next), Error::ReusedRelay);
}

TEST_F(SourceStream, ProviderSocketsThatAreNeverDialled) {
  RealSshAgent agent(home_.file("provider.sock"));
  ASSERT_TRUE(agent.ready());
  // A link whose target names another agent's socket.
  ::mkdir(home_.file("x").c_str(), 0700);
  RealSshAgent other(home_.file("x/agent.sock"));
  ASSERT_TRUE(other.ready());
  ASSERT_EQ(::symlink(home_.file("x/agent.sock").c_str(), home_.file("link.sock").c_str()), 0);
  EXPECT_EQ(agent_socket::HomeSource(home_.file("link.sock")).dial().error(), Error::RecursiveSocket);
  EXPECT_TRUE(agent_socket::HomeSource(home_.file("x/agent.sock")).dial()) << "the same path named directly";
  EXPECT_EQ(agent_socket::HomeSource(home_.file("k")).dial().error(), Error::FileNotFound);
  ::close(::open(home_.file("plain").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  EXPECT_EQ(agent_socket::HomeSource(home_.file("plain")).dial().error(), Error::InvalidSocket);
  if (::geteuid() == 0) {
    // Planted by another account.
    ASSERT_EQ(::chown(home_.file("provider.sock").c_str(), 65534, 65534), 0);
    EXPECT_EQ(agent_socket::HomeSource(home_.file("provider.sock")).dial().error(), Error::InvalidSocket);
  }

  // The test build's provider is the one the test names.
  EnvGuard env;
  env.set("KEL_TEST_AGENT_PROVIDER_SOCKET", home_.file("x/agent.sock"));
  auto selected = agent_socket::HomeSource::select();
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->path(), home_.file("x/agent.sock"));
}

TEST_F(SourceStream, AProviderThatAnswersTwiceOrUnaskedEndsOnlyItsRelay) {
  std::atomic<int> asked{0};
  ScriptedProvider provider(home_.file("provider.sock"), [&](const std::string&) {
    // The first answer is doubled; later ones are single.
    return ++asked == 1 ? identitiesAnswer(20) + identitiesAnswer(20) : identitiesAnswer(20);
  });
  auto* c = dataConnection();
  ASSERT_TRUE(c);
  open(*c, 1, wire::ResultOutcome::admitted);
  open(*c, 2, wire::ResultOutcome::admitted);
  send(wire::Data{1, agentFrame("\x0b")});
  std::optional<wire::Reason> closed;
  EXPECT_EQ(reply(*c, 1, 100, &closed), "");
  EXPECT_EQ(closed, wire::Reason::invalid);
  // The other relay goes on.
  send(wire::Data{2, agentFrame("\x0b")});
  closed.reset();
  EXPECT_EQ(reply(*c, 2, 20, &closed), identitiesAnswer(20));
  EXPECT_FALSE(closed);
  // A request split over two messages is one request.
  const std::string req = agentFrame("\x0b");
  send(wire::Data{2, req.substr(0, 3)});
  send(wire::Data{2, req.substr(3)});
  EXPECT_EQ(reply(*c, 2, 20, &closed), identitiesAnswer(20));
  EXPECT_EQ(provider.requests(), 3);
}

// The exact verdicts behind the close reason "invalid", which the stream
// gives alike for two of the channel's errors: bytes beyond the one reply
// frame of a request are a bad frame, while bytes when no request is
// outstanding are an unsolicited response. The test plays the provider on
// a socket of its own, so it decides what arrives in one read.
TEST_F(SourceStream, TheChannelNamesWhatAProviderSentBeyondItsReply) {
  const int listener = listenOn(home_.file("provider.sock"));
  const std::string answer = identitiesAnswer(20);
  struct Row {
    const char* what;
    bool handed_over_first;  // the reply is taken before the extra bytes come
    std::string extra;
    Error error;
  } rows[] = {
      {"two reply frames to one request, in one write", false, answer, Error::InvalidFrame},
      {"a reply with one byte after it", false, std::string(1, '\0'), Error::InvalidFrame},
      {"a frame after the reply was handed over", true, answer, Error::UnsolicitedResponse},
  };
  for (const auto& row : rows) {
    auto registration = source_->registerStream(enrollment_, wire::Purpose::data, src::Retirement{});
    ASSERT_TRUE(registration) << row.what;
    auto channel = source_->attach(*registration);
    ASSERT_TRUE(channel) << row.what;
    src::Channel& ch = *channel;
    ASSERT_TRUE(ch.open(1)) << row.what;
    ASSERT_TRUE(ch.receive(1, agentFrame("\x0b"))) << row.what;

    // Advances the relay, waiting on its provider socket, until `done`; the
    // advance's error, or Timeout.
    auto pump = [&](const std::function<bool()>& done) -> Result<void> {
      const auto until = now() + 10000;
      while (now() < until) {
        if (done()) return {};
        if (auto p = ch.poll(1)) ::poll(&*p, 1, 5);
        if (auto a = ch.advance(1); !a) return a;
      }
      return fail(Error::Timeout);
    };
    pollfd l{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&l, 1, 10000), 1) << row.what << ": the channel dials the provider on its first request";
    const int provider = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(provider, 0);
    ASSERT_TRUE(test::peerIsThisAccount(provider)) << row.what;
    std::string asked;
    ASSERT_TRUE(pump([&] {
      char buf[64];
      const ssize_t n = ::recv(provider, buf, sizeof buf, 0);
      if (n > 0) asked.append(buf, static_cast<std::size_t>(n));
      return asked.size() >= 5;
    })) << row.what;
    EXPECT_EQ(asked, agentFrame("\x0b")) << row.what;

    if (row.handed_over_first) {
      ASSERT_EQ(::send(provider, answer.data(), answer.size(), MSG_NOSIGNAL), ssize_t(answer.size()));
      ASSERT_TRUE(pump([&] {
        auto out = ch.output(1);
        return out && *out;
      })) << row.what;
      EXPECT_EQ(std::string(**ch.output(1)), answer) << row.what;
      ASSERT_TRUE(ch.consume(1, answer.size())) << row.what;
      ASSERT_TRUE(ch.holds(1)) << row.what << ": the conversation goes on";
      ASSERT_EQ(::send(provider, row.extra.data(), row.extra.size(), MSG_NOSIGNAL), ssize_t(row.extra.size()));
    } else {
      const std::string both = answer + row.extra;
      ASSERT_EQ(::send(provider, both.data(), both.size(), MSG_NOSIGNAL), ssize_t(both.size()));
    }
    auto ended = pump([] { return false; });
    ASSERT_FALSE(ended) << row.what;
    EXPECT_EQ(ended.error(), row.error) << row.what << ": " << errorName(ended.error());
    EXPECT_EQ(home_agent_stream::reasonFor(ended.error()), wire::Reason::invalid) << row.what;
    EXPECT_TRUE(ch.remove(1)) << row.what;
    EXPECT_EQ(source_->buffered(0), 0u) << row.what;
    source_->unregister(*registration);
    ::close(provider);
  }
  ::close(listener);
}

// The broker's window on a fresh relay is 65,536 bytes, and the source
// grants it only what the relay's 65,540-byte request buffer can still
// take: request bytes held for the provider earn 4 more, the length field
// of one maximal agent frame, and the window refills once the request has
// gone to the provider.
TEST_F(SourceStream, DataPastTheCreditClosesTheConnection) {
  // The rule itself, on a window no grant has touched.
  home_agent::Credit window{wire::kCreditMax};
  EXPECT_EQ(window.consume(65537).error(), Error::CreditExceeded);
  EXPECT_EQ(window.available, 65536u) << "a refused consume takes nothing";
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(window.consume(16384)) << "65,536 bytes fit";
  EXPECT_EQ(window.consume(1).error(), Error::CreditExceeded) << "the 65,537th does not";
  EXPECT_EQ(window.consume(0).error(), Error::CreditExceeded);
  ASSERT_TRUE(window.grant(4));
  EXPECT_EQ(window.grant(65533).error(), Error::InvalidCredit) << "a window never exceeds 65,536";
  ASSERT_TRUE(window.consume(4));

  // Through a connection, from a broker that sends without waiting for
  // credit: one maximal signature request (a 65,536-byte body), which the
  // provider takes and never answers, and for 65,541 bytes one byte after
  // it in the same frame.
  ScriptedProvider provider(home_.file("provider.sock"), [](const std::string&) { return std::string(); });
  const std::string sign = agentFrame(std::string("\x0d", 1) + agentString(3, 'k') + agentString(65520, 'd') + be32(0));
  ASSERT_EQ(sign.size(), 65540u);
  for (const std::size_t total : {std::size_t{65536}, std::size_t{65540}, std::size_t{65541}}) {
    auto* c = dataConnection();
    ASSERT_TRUE(c) << total;
    open(*c, 1, wire::ResultOutcome::admitted);
    const std::string bytes = (sign + "x").substr(0, total);
    for (std::size_t at = 0; at < bytes.size(); at += wire::kDataMax) {
      send(wire::Data{1, bytes.substr(at, wire::kDataMax)});
    }
    if (total > sign.size()) {
      EXPECT_EQ(failure(*c), Error::CreditExceeded) << total;
      EXPECT_EQ(source_->buffered(0), 0u) << total;
      continue;
    }
    // Frames are handled in order: the next open is answered only after
    // every data frame before it was taken.
    send(wire::Open{2, "s1.g1", 1, 4});
    std::vector<std::uint32_t> credits;
    std::optional<wire::Message> m;
    while ((m = receive(*c)) && !std::holds_alternative<wire::ResultMsg>(*m)) {
      ASSERT_FALSE(std::holds_alternative<wire::Close>(*m)) << total;
      if (const auto* k = std::get_if<wire::Credit>(&*m)) credits.push_back(k->bytes);
    }
    ASSERT_TRUE(m) << total << ": the connection closed";
    EXPECT_EQ(std::get<wire::ResultMsg>(*m).relay, 2u) << total;
    ASSERT_FALSE(credits.empty()) << total;
    EXPECT_EQ(credits[0], 4u) << total << ": the first grant is the buffer's room beyond the window";
    if (total == 65536) {
      EXPECT_EQ(credits.size(), 1u) << "nothing more while the request is unfinished";
      continue;
    }
    const auto until = now() + 10000;
    while (provider.requests() < 1 && now() < until) {
      std::vector<pollfd> fds;
      c->descriptors(fds);
      ::poll(fds.data(), fds.size(), 5);
      ASSERT_TRUE(c->step(now()));
    }
    EXPECT_EQ(provider.requests(), 1) << "the maximal request reached the provider whole";
  }
}

}  // namespace home_agent_stream_test
}  // namespace kel::test
