#include "session_host/ipc.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "base/io_ctx.h"
#include "session_host/history_page.h"
#include "session_host/history_tail.h"
#include "session_host/socket.h"
#include "support/temp_home.h"
#include "support/own_peer.h"

namespace kel::ipc {
namespace ipc_test {

std::string header(std::uint8_t tag, std::uint32_t len) {
  auto h = encodeHeader(tag, len);
  return std::string(h.data(), h.size());
}

TEST(IpcGrammar, SizeBoundariesPerTag) {
  struct Case {
    Tag tag;
    std::uint32_t len;
    bool admitted;
  };
  const Case cases[] = {
      {Tag::Input, 16777215, true},  {Tag::Input, 16777216, false},
      {Tag::Output, 65536, true},    {Tag::Output, 65537, false},
      {Tag::Resize, 4, true},        {Tag::Resize, 8, true},
      {Tag::Resize, 6, false},       {Tag::Resize, 0, false},
      {Tag::Detach, 0, true},        {Tag::Detach, 1, false},
      {Tag::DetachAll, 1, false},    {Tag::Kill, 0, true},
      {Tag::Kill, 1, false},         {Tag::Info, 0, true},
      {Tag::Info, 1, false},         {Tag::Info, 7, false},
      {Tag::Info, 8, true},          {Tag::Info, 463, true},
      {Tag::Info, 464, false},       {Tag::Init, 8, true},
      {Tag::Init, 5, false},         {Tag::History, 1, true},
      {Tag::History, 2, false},      {Tag::Run, 16777215, true},
      {Tag::Run, 16777216, false},   {Tag::Capture, 8, true},
      {Tag::Capture, 7, false},      {Tag::SendPaste, 286755, true},
      {Tag::SendPaste, 286756, false}, {Tag::AttachCaps, 65536, true},
      {Tag::HistoryTail, 8, true},   {Tag::HistoryTail, 9, false},
      {Tag::offer, 64, true},        {Tag::offer, 63, false},
      {Tag::accept, 0, false},       {Tag::relay, 0, false},
      {Tag::challenge, 0, false},    {Tag::engine, 7, false},
      {Tag::engine, 8, true},        {Tag::engine, 65536, true},
      {Tag::engine, 65537, false},   {Tag::challenge_request, 8, true},
      {Tag::MetadataDeclaration, 2048, true},
      {Tag::HistoryPage, 48, true},  {Tag::HistoryPage, 47, false},
      {Tag::AttachNotice, 65536, true}, {Tag::Unsupported, 65537, false},
      {static_cast<Tag>(200), 65536, true}, {static_cast<Tag>(200), 65537, false},
  };
  for (const auto& c : cases) {
    Header h{static_cast<std::uint8_t>(c.tag), c.len};
    EXPECT_EQ(requestAdmits(h), c.admitted) << "tag " << int(h.tag) << " len " << c.len;
    SocketBuffer b(BufferKind::kel_request);
    auto r = b.feed(header(h.tag, c.len));
    EXPECT_EQ(r.has_value(), c.admitted) << "tag " << int(h.tag) << " len " << c.len;
  }
}

TEST(IpcBuffer, LimitsAndKinds) {
  SocketBuffer peer(BufferKind::peer);
  EXPECT_TRUE(peer.feed(header(1, kMaxPayload)));
  SocketBuffer peer2(BufferKind::peer);
  EXPECT_EQ(peer2.feed(header(1, kMaxPayload + 1)).error(), Error::MessageRefused);

  SocketBuffer daemon(BufferKind::dod_daemon);
  EXPECT_TRUE(daemon.feed(header(static_cast<std::uint8_t>(Tag::HistoryPage), 48)));
  SocketBuffer daemon2(BufferKind::dod_daemon);
  EXPECT_EQ(daemon2.feed(header(static_cast<std::uint8_t>(Tag::Capture), 9)).error(), Error::MessageRefused);
}

TEST(IpcBuffer, FramesSplitAcrossReadsAndPaddingIgnored) {
  std::string wire = header(0, 3) + "abc";
  wire[5] = '\x7f';  // garbage in the zero bytes is not looked at
  wire[7] = '\x01';
  wire += header(static_cast<std::uint8_t>(Tag::Detach), 0);
  // Every split into two reads gives the same frames.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    SocketBuffer b(BufferKind::kel_request);
    ASSERT_TRUE(b.feed(wire.substr(0, cut)));
    ASSERT_TRUE(b.feed(wire.substr(cut)));
    auto f1 = b.next();
    ASSERT_TRUE(f1);
    EXPECT_EQ(f1->tag, 0);
    EXPECT_EQ(f1->payload, "abc");
    auto f2 = b.next();
    ASSERT_TRUE(f2);
    EXPECT_EQ(f2->tag, static_cast<std::uint8_t>(Tag::Detach));
    EXPECT_FALSE(b.next());
  }
}

// A declaration longer than 2,048 bytes is no reason to drop the client: it
// is stored as an empty declaration, its body dropped over however many
// reads it spans (its header split too), and the frames behind it come
// through whole.
TEST(IpcBuffer, AnOversizedDeclarationArrivesEmpty) {
  EXPECT_FALSE(requestAdmits(Header{static_cast<std::uint8_t>(Tag::MetadataDeclaration), 2049}));
  const auto tag = static_cast<std::uint8_t>(Tag::MetadataDeclaration);
  for (std::uint32_t len : {2049u, 100000u, kMaxPayload + 1}) {
    const std::string body(std::min<std::uint32_t>(len, 200000), 'x');
    const std::string tail = header(0, 2) + "ok";
    std::string wire = header(tag, len) + body + tail;
    if (body.size() < len) wire = header(tag, len) + body;  // the rest never comes
    for (std::size_t first : {std::size_t{5}, std::size_t{8}, std::size_t{700}}) {
      SocketBuffer b(BufferKind::kel_request);
      // Three or more reads: a split header, then the body in pieces.
      for (std::size_t at = 0; at < wire.size();) {
        const std::size_t n = at == 0 ? first : std::min<std::size_t>(4096, wire.size() - at);
        ASSERT_TRUE(b.feed(std::string_view(wire).substr(at, n))) << len << " at " << at;
        at += n;
      }
      auto f = b.next();
      ASSERT_TRUE(f) << len;
      EXPECT_EQ(f->tag, tag);
      EXPECT_EQ(f->payload, "");
      if (body.size() == len) {
        auto g = b.next();
        ASSERT_TRUE(g);
        EXPECT_EQ(g->payload, "ok");
      }
      EXPECT_FALSE(b.next());
      EXPECT_EQ(b.pending(), 0u);
    }
  }
  SocketBuffer exact(BufferKind::kel_request);
  ASSERT_TRUE(exact.feed(header(tag, 2048) + std::string(2048, 'y')));
  EXPECT_EQ(exact.next()->payload.size(), 2048u);
}

// A connection's first buffer hands its stream to the buffer of the client
// it becomes while an oversized declaration is still being dropped: the rest
// of that body must not be read as frames.
TEST(IpcBuffer, AStreamTakenOverMidDeclarationStillDropsItsBody) {
  const auto tag = static_cast<std::uint8_t>(Tag::MetadataDeclaration);
  const std::string init = header(static_cast<std::uint8_t>(Tag::Init), 8) + std::string(8, '\0');
  const std::string body(2049, 'v');
  const std::string wire = init + header(tag, 2049) + body + header(0, 2) + "ok";
  for (std::size_t cut : {init.size() + 5, init.size() + 1005, wire.size() - 7}) {
    SocketBuffer edge(BufferKind::peer);
    ASSERT_TRUE(edge.feed(std::string_view(wire).substr(0, cut)));
    auto first = edge.next();
    ASSERT_TRUE(first);
    std::string consumed;
    ASSERT_TRUE(appendMessage(consumed, first->tag, first->payload));
    SocketBuffer client(BufferKind::kel_request);
    ASSERT_TRUE(client.takeOver(consumed, edge)) << cut;
    ASSERT_TRUE(client.feed(std::string_view(wire).substr(cut))) << cut;
    EXPECT_EQ(client.next()->tag, static_cast<std::uint8_t>(Tag::Init));
    auto d = client.next();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->tag, tag);
    EXPECT_EQ(d->payload, "");
    auto ok = client.next();
    ASSERT_TRUE(ok) << cut;
    EXPECT_EQ(ok->payload, "ok");
    EXPECT_EQ(client.pending(), 0u);
  }
}

TEST(IpcBuffer, BadHeaderDropsTheWholeRead) {
  SocketBuffer b(BufferKind::kel_request);
  std::string first = header(0, 4) + "ab";
  ASSERT_TRUE(b.feed(first));
  // Completes the first frame and starts a refused one.
  std::string rest = "cd" + header(static_cast<std::uint8_t>(Tag::accept), 0);
  EXPECT_EQ(b.feed(rest).error(), Error::MessageRefused);
  EXPECT_EQ(b.pending(), first.size());
  EXPECT_FALSE(b.next());
}

// Frames taken while others are still arriving: what was taken stays in
// place (the untaken tail is not moved on every read), headers are still
// vetted where the untaken bytes begin, and a stream of frames of every size
// comes out whole and in order whichever frames are taken when.
TEST(IpcBuffer, TakenFramesStayInPlaceAndTheRestIsVettedWhereItBegins) {
  {
    SocketBuffer b(BufferKind::kel_request);
    ASSERT_TRUE(b.feed(header(0, 3) + "abc" + header(0, 4) + "d"));
    ASSERT_TRUE(b.next());
    const char* tail = b.unread().data();
    ASSERT_TRUE(b.feed("e"));
    EXPECT_EQ(b.unread().data(), tail) << "a small taken prefix is not compacted";
    // A refused header behind the untaken frame drops only this read.
    EXPECT_EQ(b.feed("fg" + header(static_cast<std::uint8_t>(Tag::accept), 0)).error(), Error::MessageRefused);
    EXPECT_EQ(b.unread(), header(0, 4) + "de");
    ASSERT_TRUE(b.feed("fg"));
    auto f = b.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "defg");
    EXPECT_EQ(b.pending(), 0u);
  }
  std::mt19937 rng(7);
  std::string wire;
  std::vector<std::string> sent;
  for (int i = 0; i < 400; ++i) {
    std::string payload(rng() % 3000, static_cast<char>('a' + i % 26));
    wire += header(0, static_cast<std::uint32_t>(payload.size())) + payload;
    sent.push_back(std::move(payload));
  }
  SocketBuffer b(BufferKind::kel_request);
  std::size_t got = 0;
  for (std::size_t at = 0; at < wire.size();) {
    const std::size_t n = std::min<std::size_t>(1 + rng() % 4096, wire.size() - at);
    ASSERT_TRUE(b.feed(std::string_view(wire).substr(at, n)));
    at += n;
    // Sometimes nothing is taken, so the untaken part grows past 64 KiB.
    for (std::uint32_t take = rng() % 4; take > 0 && got < sent.size(); --take) {
      auto f = b.next();
      if (!f) break;
      ASSERT_EQ(f->payload, sent[got]) << "frame " << got;
      ++got;
    }
  }
  while (auto f = b.next()) {
    ASSERT_LT(got, sent.size());
    ASSERT_EQ(f->payload, sent[got]) << "frame " << got;
    ++got;
  }
  EXPECT_EQ(got, sent.size());
  EXPECT_EQ(b.pending(), 0u);
}

TEST(IpcBuffer, ReadFromSocketVetsHeaders) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string good = header(static_cast<std::uint8_t>(Tag::Kill), 0);
  ASSERT_EQ(::write(sv[1], good.data(), good.size()), 8);
  SocketBuffer b(BufferKind::kel_request);
  EXPECT_EQ(*b.read(sv[0]), 8u);
  std::string bad = header(static_cast<std::uint8_t>(Tag::Kill), 1) + "x";
  ASSERT_EQ(::write(sv[1], bad.data(), bad.size()), 9);
  EXPECT_EQ(b.read(sv[0]).error(), Error::MessageRefused);
  ::close(sv[1]);
  EXPECT_EQ(*b.read(sv[0]), 0u);
  ::close(sv[0]);
}

TEST(IpcPayloads, GoodbyeEncodingAndDecoding) {
  struct Case {
    Goodbye g;
    std::string bytes;
  };
  const Case cases[] = {
      {{GoodbyeCause::killed, ShellStatus{ShellStatus::Kind::signaled, 9}}, std::string("\x03\x02\x09", 3)},
      {{GoodbyeCause::shell_ended, ShellStatus{ShellStatus::Kind::exited, 0}}, std::string("\x02\x01\x00", 3)},
      {{GoodbyeCause::shutdown, std::nullopt}, std::string("\x04", 1)},
      {{GoodbyeCause::detached_all, std::nullopt}, std::string("\x01", 1)},
      {{GoodbyeCause::output_overflow, std::nullopt}, std::string("\x05", 1)},
      {{GoodbyeCause::crowded, std::nullopt}, std::string("\x06", 1)},
  };
  for (const auto& c : cases) {
    std::array<char, kGoodbyeMax> out;
    EXPECT_EQ(encodeGoodbye(c.g, out), c.bytes);
    EXPECT_EQ(decodeGoodbye(c.bytes), c.g);
  }
  const std::string malformed[] = {"", std::string("\x00", 1), "\x07", "\x06\x01", "\x05\x01", std::string("\x03\x02\x00", 3),
                                   std::string("\x03\x02\x80", 3), std::string("\x02\x03\x01", 3), "\x04\x01",
                                   std::string("\x02\x01", 2)};
  for (const auto& m : malformed) EXPECT_FALSE(decodeGoodbye(m)) << m.size();
  EXPECT_TRUE(decodeGoodbye(std::string("\x03\x01\x00", 3)));
}

// A host that refused the connection as crowded sends its goodbye first and
// closes it: every reader and writer of a client's exchange names the
// refusal, not a close, whatever it waited for; another goodbye is a close.
TEST(IpcPayloads, EveryExchangeMeetingACrowdedGoodbyeNamesIt) {
  using Exchange = std::function<Error(int fd)>;
  const auto failed = [](auto r) { return r ? Error::Unexpected : r.error(); };
  const std::pair<const char*, Exchange> exchanges[] = {
      {"a frame read",
       [&](int fd) {
         std::array<char, kInfoWithTitleSize> buf;
         return failed(readFrameWithin(fd, Tag::Info, buf, Deadline::after(2000000000)));
       }},
      {"a history page read",
       [&](int fd) {
         auto buf = std::make_unique<std::array<char, history_page::kMaxReply>>();
         return failed(history_page::readPageWithin(fd, history_page::Request{}, Deadline::after(2000000000),
                                                    history_page::Expect::page, *buf));
       }},
      {"a request written after the close",
       [&](int fd) {
         const auto h = encodeHeader(Tag::Info, 0);
         Result<void> w;
         // The first write may still land in the closed peer's buffer.
         for (int i = 0; i < 2 && w; ++i) w = writeWithin(fd, std::string_view(h.data(), h.size()), Deadline::after(2000000000));
         return failed(w);
       }},
  };
  const std::pair<GoodbyeCause, Error> causes[] = {{GoodbyeCause::crowded, Error::HostCrowded},
                                                   {GoodbyeCause::shutdown, Error::Closed}};
  ::signal(SIGPIPE, SIG_IGN);
  for (const auto& [what, exchange] : exchanges) {
    for (const auto& [cause, named] : causes) {
      SCOPED_TRACE(std::string(what) + " cause " + std::to_string(static_cast<int>(cause)));
      int sv[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      std::array<char, kGoodbyeMax> g;
      const std::string frame = header(static_cast<std::uint8_t>(Tag::Goodbye), 1) +
                                std::string(encodeGoodbye(Goodbye{cause, std::nullopt}, g));
      ASSERT_EQ(::write(sv[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
      ::close(sv[1]);
      EXPECT_EQ(exchange(sv[0]), named);
      ::close(sv[0]);
    }
  }
}

TEST(IpcPayloads, InfoAndResizeRoundTrip) {
  Info info;
  info.clients_len = 2;
  info.pid = 4242;
  info.cmd = std::string(300, 'c');
  info.cwd = "file://h/tmp";
  info.created_at = 1700000000;
  info.task_exit_code = 3;
  auto bytes = encodeInfo(info);
  auto back = decodeInfo(std::string_view(bytes.data(), bytes.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cmd.size(), 256u);
  EXPECT_EQ(back->cwd, info.cwd);
  EXPECT_EQ(back->pid, 4242);
  EXPECT_EQ(back->task_exit_code, 3);
  std::string titled(bytes.data(), bytes.size());
  titled.resize(kInfoWithTitleSize, '\0');
  EXPECT_TRUE(decodeInfo(titled));
  EXPECT_EQ(decodeInfo(std::string(600, '\0')).error(), Error::Malformed);
  // The unsaved mark is the padding's first byte; the rest stays zero, so
  // an older host's reply reads as saved.
  EXPECT_FALSE(back->unsaved);
  EXPECT_EQ(bytes[545], 0);
  info.unsaved = true;
  bytes = encodeInfo(info);
  EXPECT_EQ(bytes[545], 1);
  for (std::size_t i = 546; i < kInfoSize; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_TRUE(decodeInfo(std::string_view(bytes.data(), bytes.size()))->unsaved);

  Resize r{24, 80, 640, 480};
  auto r8 = encodeResize(r);
  EXPECT_EQ(*decodeResize(std::string_view(r8.data(), 8)), r);
  auto r4 = encodeResizeShort(r);
  EXPECT_EQ(*decodeResize(std::string_view(r4.data(), 4)), (Resize{24, 80, 0, 0}));
  EXPECT_FALSE(decodeResize("abcdef"));
}

TEST(IpcAppend, HeaderAloneForEmptyPayload) {
  std::string out;
  ASSERT_TRUE(appendMessage(out, Tag::Ack, ""));
  EXPECT_EQ(out, header(static_cast<std::uint8_t>(Tag::Ack), 0));
  ASSERT_TRUE(appendMessage(out, Tag::Output, "hi"));
  EXPECT_EQ(out.size(), 18u);
}

// --- client calls ----------------------------------------------------------

TEST(IpcDeadline, RemainingRoundsUp) {
  Deadline d{1000, 5};
  EXPECT_EQ(d.remainingMsAt(1004), 1);
  EXPECT_FALSE(d.remainingMsAt(1005));
  Deadline big{0, 3'000'000'000'000'000ull};
  EXPECT_EQ(big.remainingMsAt(0), 2147483647);
}

TEST(IpcDeadline, ReadsTheMonotonicClock) {
  const auto before = static_cast<std::uint64_t>(io_ctx::systemClock().monotonicNs());
  const auto d = Deadline::after(60'000'000'000);
  const auto after = static_cast<std::uint64_t>(io_ctx::systemClock().monotonicNs());
  EXPECT_GE(d.start_ns, before);
  EXPECT_LE(d.start_ns, after);
  EXPECT_TRUE(d.remainingMs());
  EXPECT_FALSE(Deadline::after(0).remainingMs());
}

// Skipped frames are only counted off: the decoder's discard mode takes any
// length, every receiving kind refuses what is over the limit.
TEST(IpcHeader, DiscardModeTakesAnyLength) {
  auto huge = encodeHeader(Tag::Output, 0xFFFFFFFFu);
  auto h = decodeHeader(huge, BufferKind::discard);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->tag, static_cast<std::uint8_t>(Tag::Output));
  EXPECT_EQ(h->len, 0xFFFFFFFFu);
  for (auto kind : {BufferKind::kel_request, BufferKind::dod_daemon, BufferKind::peer}) {
    EXPECT_EQ(decodeHeader(huge, kind).error(), Error::MessageRefused);
  }
}

// A one-shot host stand-in: accepts one client and answers with `reply`.
class FakeHost {
 public:
  FakeHost(const std::string& path, std::string reply) {
    fd_ = *socket::createSocket(path);
    thread_ = std::thread([this, reply] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (test::closedAsStranger(c)) return;
      char hb[8];
      if (::read(c, hb, 8) == 8 && !reply.empty()) {
        [[maybe_unused]] auto w = ::write(c, reply.data(), reply.size());
      }
      ::close(c);
    });
  }
  ~FakeHost() {
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

TEST(IpcProbe, RepliesAndFailures) {
  test::TempDir dir;
  std::string path = dir.file("s");
  Info info;
  info.pid = 77;
  auto body = encodeInfo(info);
  std::string info552 = header(static_cast<std::uint8_t>(Tag::Info), kInfoSize) + std::string(body.data(), body.size());
  std::string info808 = header(static_cast<std::uint8_t>(Tag::Info), kInfoWithTitleSize) +
                        std::string(body.data(), body.size()) + std::string(kInfoWithTitleSize - kInfoSize, '\0');
  struct Case {
    std::string reply;
    std::optional<Error> err;
  };
  const Case cases[] = {
      {header(1, 5) + "hello" + info552, std::nullopt},  // Output before Info is skipped
      {info808, std::nullopt},
      {header(static_cast<std::uint8_t>(Tag::Info), 600) + std::string(600, '\0'), Error::Malformed},
      {header(static_cast<std::uint8_t>(Tag::Info), 809) + std::string(809, '\0'), Error::Malformed},
      {"", Error::Closed},  // host closes before replying
  };
  // Both probes read the same answers: the one that keeps the socket for a
  // follow-up, and the one that ends its stream after asking.
  for (const auto& c : cases) {
    for (const bool ends : {false, true}) {
      ::unlink(path.c_str());
      FakeHost host(path, c.reply);
      const auto d = Deadline::after(5'000'000'000ull);
      Result<std::int32_t> pid = fail(Error::Unexpected);
      if (ends) {
        auto r = probeInfoBy(path, d);
        pid = r ? Result<std::int32_t>(r->pid) : fail(r.error());
      } else {
        auto r = probeSessionBy(path, d);
        if (r) {
          EXPECT_GE(r->fd, 0);
        }
        pid = r ? Result<std::int32_t>(r->info.pid) : fail(r.error());
      }
      if (c.err) {
        ASSERT_FALSE(pid);
        EXPECT_EQ(pid.error(), *c.err);
      } else {
        ASSERT_TRUE(pid) << errorName(pid.error());
        EXPECT_EQ(*pid, 77);
      }
    }
  }
}

TEST(IpcProbe, ConnectFailuresAndExpiredDeadline) {
  test::TempDir dir;
  std::string path = dir.file("s");
  // Expired budget: Timeout before the path is even looked at.
  Deadline expired{Deadline::nowNs(), 0};
  EXPECT_EQ(probeSessionBy(path, expired).error(), Error::Timeout);
  auto d = Deadline::after(2'000'000'000ull);
  EXPECT_EQ(probeSessionBy(path, d).error(), Error::SessionAbsent);
  int fd = *socket::createSocket(path);
  ::close(fd);  // a socket file with nobody listening
  EXPECT_EQ(probeSessionBy(path, d).error(), Error::ConnectionRefused);
  EXPECT_EQ(probeInfoBy(path, expired).error(), Error::Timeout);
  EXPECT_EQ(probeInfoBy(path, d).error(), Error::ConnectionRefused);
  EXPECT_EQ(connectWithin(std::string(108, 'a'), d).error(), Error::Transport);
  EXPECT_EQ(connectWithin("/" + std::string(106, 'a'), d).error(), Error::SessionAbsent);
}

// A host whose accept queue is full is busy, not gone: a connect waits for
// room until its deadline instead of handing back a socket that never
// connected.
TEST(IpcProbe, AFullAcceptQueueIsWaitedOutUntilTheDeadline) {
  test::TempDir dir;
  std::string path = dir.file("full.sock");
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 64; ++i) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(s);
      break;
    }
    fillers.push_back(s);
  }
  ASSERT_LT(fillers.size(), 64u) << "the queue never filled";

  EXPECT_EQ(connectWithin(path, Deadline::after(50'000'000ull)).error(), Error::Timeout);

  std::thread acceptor([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int a = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (a >= 0) ::close(a);
  });
  auto late = connectWithin(path, Deadline::after(5'000'000'000ull));
  acceptor.join();
  ASSERT_TRUE(late) << errorName(late.error());
  // Really connected: it has a peer.
  sockaddr_un peer{};
  socklen_t peer_len = sizeof peer;
  EXPECT_EQ(::getpeername(*late, reinterpret_cast<sockaddr*>(&peer), &peer_len), 0);
  ::close(*late);
  for (int s : fillers) ::close(s);
  ::close(listener);
}

// A host stand-in for control questions: each connection it accepts gets
// the Info answer, then, after the question, the next of `answers` ("" is a
// closed connection). It accepts as many connections as it has answers.
class QuestionHost {
 public:
  QuestionHost(const std::string& path, std::vector<std::string> answers) {
    fd_ = *socket::createSocket(path);
    Info info;
    info.pid = 77;
    const auto body = encodeInfo(info);
    const std::string info_frame =
        header(static_cast<std::uint8_t>(Tag::Info), kInfoSize) + std::string(body.data(), body.size());
    thread_ = std::thread([this, answers, info_frame] {
      for (const std::string& answer : answers) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        if (test::closedAsStranger(c)) return;
        ++accepted;
        char hb[8];
        if (::read(c, hb, 8) == 8) {
          [[maybe_unused]] auto w = ::write(c, info_frame.data(), info_frame.size());
          // The question: its header, then as many bytes as it declares.
          char q[64];
          if (::read(c, q, 8) == 8 && !answer.empty()) {
            [[maybe_unused]] auto a = ::write(c, answer.data(), answer.size());
          }
        }
        ::close(c);
      }
    });
  }
  ~QuestionHost() {
    thread_.join();
    ::close(fd_);
  }
  std::atomic<int> accepted{0};

 private:
  int fd_ = -1;
  std::thread thread_;
};

// A host that closes the connection between the Info and its answer is
// reported as Closed, and never asked again on a fresh connection; an
// answer too long for the buffer is Malformed.
TEST(IpcAskAfterInfo, AClosedConnectionIsReportedNotAskedAgain) {
  test::TempDir dir;
  const std::string path = dir.file("s");
  const auto tag = static_cast<std::uint8_t>(Tag::AgentState);
  const std::string answer = header(tag, 3) + "yes";
  const std::string too_long = header(tag, 40) + std::string(40, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::optional<Error> err;
    int connections;
  };
  const Case cases[] = {
      {"answered at once", {answer}, std::nullopt, 1},
      // A second connection would wait for an Info that never comes: Timeout.
      {"closed", {""}, Error::Closed, 1},
      {"too long", {too_long}, Error::Malformed, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    std::array<char, 32> buf{};
    Result<ControlAnswer> got = fail(Error::Unexpected);
    int connections = 0;
    {
      QuestionHost host(path, c.answers);
      const std::string question = header(tag, 0);
      got = askAfterInfo(path, question, buf, Deadline::after(5'000'000'000ull));
      connections = host.accepted;
    }
    EXPECT_EQ(connections, c.connections);
    if (c.err) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.err);
    } else {
      ASSERT_TRUE(got.has_value()) << errorName(got.error());
      EXPECT_EQ(got->tag, tag);
      EXPECT_EQ(got->payload, "yes");
    }
  }
}

// Every exchange a kel client has with a host, against a host that closed
// the connection (before anything, or after the first bytes of a frame):
// each says Closed, which its verb reports as a closed connection, never
// Transport, which read as a broken socket, or an old host.
TEST(IpcClosed, EveryExchangeWithAHostThatClosedSaysClosed) {
  using Exchange = std::function<Error(int fd, const Deadline& d)>;
  const auto errOf = [](const auto& r) { return r ? Error::Unexpected : r.error(); };
  struct Case {
    const char* name;
    Exchange exchange;
  };
  const Case cases[] = {
      {"readFrameWithin",
       [&](int fd, const Deadline& d) {
         char buf[16];
         return errOf(readFrameWithin(fd, Tag::Info, buf, d));
       }},
      {"readExactWithin",
       [&](int fd, const Deadline& d) {
         char buf[16];
         return errOf(readExactWithin(fd, buf, d));
       }},
      {"history_tail::readExactWithin",
       [&](int fd, const Deadline& d) {
         char buf[16];
         return errOf(history_tail::readExactWithin(fd, buf, d));
       }},
      {"history_page::readPageWithin",
       [&](int fd, const Deadline& d) {
         auto buf = std::make_unique<std::array<char, history_page::kMaxReply>>();
         return errOf(history_page::readPageWithin(fd, history_page::Request{}, d, history_page::Expect::page, *buf));
       }},
      {"readSendResultWithin", [&](int fd, const Deadline& d) { return errOf(readSendResultWithin(fd, d)); }},
      {"sendPasteWithin", [&](int fd, const Deadline& d) { return errOf(sendPasteWithin(fd, SendPasteRequest{}, d)); }},
      {"writeWithin",
       [&](int fd, const Deadline& d) { return errOf(writeWithin(fd, std::string(256 * 1024, 'x'), d)); }},
  };
  for (const Case& c : cases) {
    for (const bool cut : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (cut ? " after a cut header" : " at once"));
      int sv[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
      if (cut) {
        ASSERT_EQ(::write(sv[1], "\x06\x28", 2), 2);
      }
      ::close(sv[1]);
      EXPECT_EQ(c.exchange(sv[0], Deadline::after(2'000'000'000ull)), Error::Closed);
      ::close(sv[0]);
    }
  }
}

TEST(IpcReadFrame, TooLongForBufferIsMalformed) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  std::string f = header(static_cast<std::uint8_t>(Tag::Ack), 5) + "12345";
  ASSERT_EQ(::write(sv[1], f.data(), f.size()), 13);
  char buf[4];
  auto d = Deadline::after(1'000'000'000ull);
  EXPECT_EQ(readFrameWithin(sv[0], Tag::Ack, buf, d).error(), Error::Malformed);
  // Nothing arrives: Timeout at the deadline.
  auto shortd = Deadline::after(20'000'000ull);
  char big[16];
  EXPECT_EQ(readFrameWithin(sv[1], Tag::Ack, big, shortd).error(), Error::Timeout);
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace kel::ipc
