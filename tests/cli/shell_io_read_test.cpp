// The history verb's reads driven against real things: a session host on
// the real event loop running /bin/sh under a pseudo-terminal, a host that
// predates paged history, and the real snapshot endpoint server serving a
// terminal from a thread of the test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "app/presentation_host.h"
#include "base/strict_json.h"
#include "cli/attach_verb.h"
#include "cli/history_paged.h"
#include "cli/history_verb.h"
#include "datastruct/allocator.h"
#include "host_services/host_services.h"
#include "relay/client_metadata_storage.h"
#include "session_host/cfg.h"
#include "session_host/host_loop.h"
#include "session_host/host_record.h"
#include "session_host/ipc.h"
#include "session_host/snapshot_server.h"
#include "session_host/snapshot_storage.h"
#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/fake_session_host.h"
#include "support/temp_home.h"
#include "terminal/model/terminal.h"
#include "terminal/protocols/stream_terminal.h"

namespace kel::history_verb {

using history_paged::HistoryAllOutput;
using history_paged::readPaged;
namespace pm = presentation_membership;

namespace shell_io_read_test {

using test::waitUntil;

// A live shell under the real host loop, typed into through one client.
class LiveShell : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PS1", "P> ");
    env_.unset("ENV");
    env_.unset("DOD_SESSION_PREFIX");
    env_.set("KEL_PERSIST_INTERVAL_MS", "0");
    auto c = cfg::initCfg(home_.path());
    ASSERT_TRUE(c);
    cfg_ = *c;
    d_ = std::make_unique<host_record::Record>(cfg_, "s1.g1");
    d_->command = std::vector<std::string>{"/bin/sh"};
    d_->quiet = true;
    host_loop::installHooks(*d_, host_services::baseServices());
    auto made = d_->ensureSession();
    ASSERT_TRUE(made) << errorName(made.error());
    auto probe = ipc::probeSessionBy(d_->socket_path, ipc::Deadline::after(5'000'000'000ull));
    ASSERT_TRUE(probe);
    shell_ = probe->info.pid;
    client_ = probe->fd;
    probe->fd = -1;
    auto init = ipc::encodeResize(ipc::Resize{24, 80, 0, 0});
    ASSERT_TRUE(ipc::send(client_, ipc::Tag::Init, {init.data(), init.size()}));
  }
  void TearDown() override {
    if (client_ >= 0) {
      (void)ipc::send(client_, ipc::Tag::Kill, {});
      ::close(client_);
    }
    if (shell_ > 0) test::killGroup(shell_);
    int st;
    while (::waitpid(-1, &st, WNOHANG) > 0) {
    }
  }
  void type(std::string_view line) { ASSERT_TRUE(ipc::send(client_, ipc::Tag::Input, line)); }
  // The host's output is read off and dropped so its writes never block.
  void drainOutput() {
    char buf[65536];
    while (::recv(client_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  std::string tail(std::uint16_t rows) {
    drainOutput();
    auto r = exchangeTail(d_->socket_path, history_tail::Request{65536, rows});
    return r && r->status == history_tail::Status::ok ? r->rendered : std::string();
  }

  test::EnvGuard env_{"PS1", "ENV", "DOD_SESSION_PREFIX", "KEL_PERSIST_INTERVAL_MS"};
  test::TempHome home_;
  cfg::Cfg cfg_;
  std::unique_ptr<host_record::Record> d_;
  pid_t shell_ = 0;
  int client_ = -1;
};

TEST_F(LiveShell, TailEscapesWhatTheShellPrintedAndAnEmptyHistoryHasNoRows) {
  auto empty = exchangeTail(d_->socket_path, history_tail::Request{65536, 5});
  ASSERT_TRUE(empty) << errorName(empty.error());
  EXPECT_EQ(empty->status, history_tail::Status::ok);
  EXPECT_EQ(empty->rows, 0u);
  EXPECT_EQ(empty->rendered, "");

  // Enough lines to push the printed row into the scrollback.
  type("printf 'a\\\\b\\n'; seq 1 40\r");
  EXPECT_TRUE(waitUntil([&] { return tail(200).find("a\\x5cb\n") != std::string::npos; }))
      << tail(200);
  // Every rendered row ends in one newline and carries no raw control byte.
  std::string rows = tail(200);
  for (char c : rows) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
}

TEST_F(LiveShell, AllPagesTheWholeScrollbackInOrderThroughTheSink) {
  type("seq 1 3000\r");
  test::TempDir dir;
  std::string out_path = dir.file("out");
  // Each attempt pages into a fresh file through a fresh sink, so a read
  // that raced the shell's output leaves nothing behind for the next one.
  ASSERT_TRUE(waitUntil([&] {
    drainOutput();
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    HistoryAllOutput sink(fd, history_page::Format::plain, std::nullopt);
    auto r = readPaged(d_->socket_path, history_page::Format::plain, sink);
    const bool done = r && !r->predates && r->status == history_page::Status::done && sink.finish();
    ::close(fd);
    return done && test::readFile(out_path).find("\n3000\n") != std::string::npos;
  }));
  std::string text = test::readFile(out_path);
  // The command may be typed before the first prompt is drawn, so the first
  // number can share its row with that prompt.
  std::size_t at = text.find("\n1\n");
  if (at == std::string::npos) at = text.find("P> 1\n");
  ASSERT_NE(at, std::string::npos) << text.substr(0, 120);
  at = text.find('\n', at + 1) + 1;
  for (int i = 2; i <= 3000; ++i) {
    auto next = text.find("\n" + std::to_string(i) + "\n", at - 1);
    ASSERT_NE(next, std::string::npos) << i;
    at = next + 1;
  }
  EXPECT_EQ(text.back(), '\n');
}

TEST(HistoryAll, AHostThatIgnoresPagesIsToldApartWithoutWaitingForTheDeadline) {
  test::TempDir dir;
  test::FakeSessionHost old(dir.file("s"), {});
  HistoryAllOutput sink(-1, history_page::Format::plain, std::nullopt);
  auto r = readPaged(dir.file("s"), history_page::Format::plain, sink);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_TRUE(r->predates);
}

// A fake host's answer to a history page: one last page holding `body`
// (version 1, status done, one row, no cursor).
std::function<std::optional<std::string>(ipc::Tag, std::string_view)> lastPage(std::string body) {
  return [body](ipc::Tag tag, std::string_view) -> std::optional<std::string> {
    if (tag != ipc::Tag::HistoryPage) return std::nullopt;
    std::string page(history_page::kReplyHeaderSize, '\0');
    page[0] = 1;
    page[1] = static_cast<char>(history_page::Status::done);
    page[4] = 1;
    return page + body;
  };
}

// Every reader of a shell's host that asks more than once on one connection
// (an Info, then its question), against a host that closes the connection
// once the Info is answered and would answer a second connection: each
// reports the closure from that one connection and never dials again, since
// a retry would hide what the user met. A host that answers is read whole,
// on one connection too.
TEST(ClosedConnections, EveryReaderOfAHostAsksOnOneConnection) {
  struct Outcome {
    int connections;
    std::string said;  // "answered", "closed", or what the reader got instead
  };
  struct Reader {
    const char* name;
    std::function<Outcome(int closed)> run;
  };
  const Reader readers[] = {
      {"history --all",
       [](int closed) {
         test::TempDir dir;
         test::FakeSessionHost::Options o;
         o.close_after_info = closed;
         o.reply = lastPage("whole\nhistory\n");
         test::FakeSessionHost host(dir.file("s"), o);
         const std::string path = dir.file("out");
         const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         HistoryAllOutput sink(fd, history_page::Format::plain, std::nullopt);
         auto r = readPaged(dir.file("s"), history_page::Format::plain, sink);
         ::close(fd);
         host.stop();
         const std::string written = test::readFile(path);
         std::string said = r ? (!r->predates && written == "whole\nhistory\n" ? "answered" : "read '" + written + "'")
                            : r.error() == Error::Closed && written.empty() ? "closed"
                                                                            : std::string(errorName(r.error()));
         return Outcome{host.connections(), said};
       }},
      {"control question",
       [](int closed) {
         test::TempDir dir;
         test::FakeSessionHost::Options o;
         o.close_after_info = closed;
         o.reply = [](ipc::Tag tag, std::string_view) -> std::optional<std::string> {
           if (tag != ipc::Tag::AgentState) return std::nullopt;
           return "yes";
         };
         test::FakeSessionHost host(dir.file("s"), o);
         std::array<char, 64> buf{};
         auto h = ipc::encodeHeader(ipc::Tag::AgentState, 0);
         auto r = ipc::askAfterInfo(dir.file("s"), std::string_view(h.data(), h.size()), buf,
                                    ipc::Deadline::after(5'000'000'000ull));
         host.stop();
         std::string said = r ? (r->payload == "yes" ? "answered" : "read '" + std::string(r->payload) + "'")
                            : r.error() == Error::Closed ? "closed"
                                                         : std::string(errorName(r.error()));
         return Outcome{host.connections(), said};
       }},
      {"presentation membership",
       [](int closed) {
         test::TempDir ns;
         test::EnvGuard env{"DOD_DIR"};
         env.set("DOD_DIR", ns.path());
         test::TempHome home;
         const std::string dod = home.path() + "/dod";
         if (::mkdir(dod.c_str(), 0700) != 0 || !client_metadata_storage::provision(home.path(), dod, ns.path())) {
           return Outcome{0, "no endpoint directory"};
         }
         auto path = client_metadata_storage::endpointPath(home.path(), "s1.g1");
         if (!path) return Outcome{0, "no endpoint path"};
         pm::Responder responder;
         responder.backing = "s1.g1";
         responder.incarnation = std::string(32, 'a');
         responder.capture = [](pm::Capture& capture) -> Result<void> {
           capture.sampled_at_ms = 1;
           return {};
         };
         test::FakeSessionHost::Options o;
         o.close_after_info = closed;
         o.reply = [&](ipc::Tag tag, std::string_view payload) -> std::optional<std::string> {
           if (tag != ipc::Tag::Membership) return std::nullopt;
           return pm::encodeReply(pm::answer(responder, payload));
         };
         test::FakeSessionHost endpoint(*path, o);
         presentation_host::Host host(home.path());
         const pm::Membership m = host.readMembership(pm::Query{std::nullopt, "s1.g1", std::nullopt},
                                                      presentation_host::Host::nowNs() + 5'000'000'000);
         endpoint.stop();
         std::string said = m.state == pm::State::available && m.incarnation == responder.incarnation ? "answered"
                            : m.state == pm::State::unavailable && m.failure == pm::Failure::eof
                                ? "closed"
                                : std::string(m.failure ? pm::failureName(*m.failure) : "another answer");
         return Outcome{endpoint.connections(), said};
       }},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    for (const auto& [closed, said] : {std::pair{0, "answered"}, std::pair{1, "closed"}}) {
      SCOPED_TRACE(closed);
      const Outcome got = reader.run(closed);
      EXPECT_EQ(got.said, said);
      EXPECT_EQ(got.connections, 1);
    }
  }
}

// What the verb says when its one connection was closed before the first
// page: the closure, never a daemon that predates paged reads.
TEST(HistoryAll, AClosedConnectionIsReportedAsClosedNotAsAnOlderKel) {
  test::TempDir dir;
  test::FakeSessionHost::Options o;
  o.close_after_info = 1;
  o.reply = lastPage("never\n");
  test::FakeSessionHost host(dir.file("s"), o);
  EXPECT_EQ(closedBeforePageSentence("s0"),
            "ReadUnavailable: shell 's0' closed the history read before its first page; try again, or use --tail N");
  EXPECT_EXIT(historyAll("s0", "s0.g1", dir.file("s"), command::HistoryAll{}), testing::ExitedWithCode(1),
              "^kel: ReadUnavailable: shell 's0' closed the history read before its first page; try again, or use "
              "--tail N\n$");
  host.stop();
  EXPECT_EQ(host.connections(), 1);
}

// What each reader of a shell's host says when the host closed the
// connection: the closure and a retry, never an old host to restart, an
// unsupported shell or a bare Transport.
TEST(ClosedConnections, EveryReaderNamesTheClosureNotAFalseCause) {
  struct Case {
    const char* name;
    std::function<void()> fatal;
    const char* line;
  };
  const Case cases[] = {
      {"history --tail", [] { fatalHistoryRead("s0", Error::Closed); },
       "^kel: ReadUnavailable: shell 's0' closed the history read before its reply; try again\n$"},
      {"history --screen", [] { fatalScreenRead("/nonexistent", "s0.g1", Error::Closed); },
       "^kel: ScreenUnavailable: 's0.g1' closed the screen read before its reply; try again\n$"},
      // A native attach whose host closed before the handshake ended: it
      // never began, so it is neither an attach that ended nor a bare name.
      {"native attach",
       [] {
         test::TempHome home;
         auto c = cfg::initCfg(home.path());
         if (!c) _exit(3);
         host_record::Record host(*c, "s0.g1");
         attach_refusal::Report report;
         report.print_line = &attach_verb::printAttachLine;
         attach_verb::exitForNativeEnd(fail(Error::ServerClosed), 0, "s0", host, report);
       },
       "^kel: attach failed: the session host of 's0' closed the connection before it answered; try again\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.fatal(), testing::ExitedWithCode(1), c.line);
  }
  EXPECT_EQ(attach_verb::closedProbeSentence("backing probe", "s0"),
            "backing probe failed: the session host of 's0' closed the connection before it answered; try again");
}

// A tail read no host answered, run for a client on another host: the
// refusal closes with its facts, so that client names the shell as it is
// typed there; here it is the sentence alone.
TEST(ClosedConnections, AnUnansweredTailReadRelayedCarriesItsFacts) {
  EXPECT_EXIT(fatalHistoryRead("s0", Error::Timeout, true), testing::ExitedWithCode(1),
              "^kel: ReadUnavailable: shell 's0' sent no history reply: [^\n]* silence=\\{[^\n]*\\}\n$");
  EXPECT_EXIT(fatalHistoryRead("s0", Error::Timeout, false), testing::ExitedWithCode(1),
              "^kel: ReadUnavailable: shell 's0' sent no history reply: [^\n]*[^}]\n$");
}

TEST(HistoryAll, PlainPagesAreEscapedPerLineAndGetOneClosingNewline) {
  test::TempDir dir;
  std::string path = dir.file("out");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  {
    HistoryAllOutput sink(fd, history_page::Format::plain, std::nullopt);
    ASSERT_TRUE(sink.write("a\x1b" "b\nc"));
    ASSERT_TRUE(sink.write("\\d"));
    ASSERT_TRUE(sink.finish());
  }
  {
    HistoryAllOutput vt(fd, history_page::Format::vt, std::nullopt);
    ASSERT_TRUE(vt.write("\x1b[1mx"));
    ASSERT_TRUE(vt.finish());
  }
  // A deadline already passed refuses the page unwritten.
  HistoryAllOutput late(fd, history_page::Format::plain, std::int64_t{0});
  EXPECT_EQ(late.write("never").error(), Error::HistoryReadTimeout);
  EXPECT_TRUE(late.timed_out);
  ::close(fd);
  EXPECT_EQ(test::readFile(path), "a\\x1bb\nc\\x5cd\n\x1b[1mx");
}

// The real endpoint server over a terminal, served from a thread.
class ScreenEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = cfg::initCfg(home_.path());
    ASSERT_TRUE(c);
    cfg_ = *c;
    auto root = snapshot_storage::provision(home_.path(), cfg_.socket_dir, "/nonexistent-ns/kel-test");
    ASSERT_TRUE(root) << errorName(root.error());
    terminal::Terminal::Options o;
    o.cols = 80;
    o.rows = 24;
    term_ = std::move(*terminal::Terminal::init(o));
    terminal::stream_terminal::TerminalStream s(terminal::stream::Options{}, *term_);
    s.nextSlice("hello \x1b[1mworld\x1b[0m\r\nsecond");
    auto r = server_.init(cfg_.socket_dir, *root, "s1.g1");
    ASSERT_TRUE(r) << errorName(r.error());
    thread_ = std::thread([this] {
      while (!stop_) {
        server_.maintain(true);
        for (auto& conn : server_.listener()->connections) {
          if (conn && conn->ready_since_ns) {
            snapshot_server::ProductionPermit p;
            server_.produce(*term_, conn->fd.handle(), p);
          }
        }
        server_.maintain(false);
        std::vector<pollfd> fds;
        server_.appendPollFds(fds, true);
        ::poll(fds.data(), fds.size(), 5);
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Result<std::string> read(history_screen::Output out, std::uint32_t max = 1048576) {
    return name_refusal::dropPath(readScreen(home_.path(), cfg_.socket_dir, "s1.g1", {max, out}));
  }

  test::TempHome home_;
  cfg::Cfg cfg_;
  std::unique_ptr<terminal::Terminal> term_;
  snapshot_server::Server server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ScreenEndpoint, PlainAndJsonFormsOfTheServedScreen) {
  auto plain = read(history_screen::Output::plain);
  ASSERT_TRUE(plain) << errorName(plain.error());
  EXPECT_TRUE(plain->starts_with("hello world\nsecond\n")) << *plain;

  auto v2 = read(history_screen::Output::json_v2);
  ASSERT_TRUE(v2) << errorName(v2.error());
  EXPECT_TRUE(v2->starts_with("{\"schema_version\":2,\"backing_id\":\"s1.g1\",\"screen\":\"primary\",")) << *v2;
  auto hash_at = v2->find("\"screen_hash\":\"");
  ASSERT_NE(hash_at, std::string::npos);
  std::string hash = v2->substr(hash_at + 15, 64);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;
  EXPECT_EQ(v2->at(hash_at + 15 + 64), '"');
  auto tree = strict_json::parseTree(std::string_view(*v2).substr(0, v2->size() - 1));
  ASSERT_TRUE(tree);
  const auto* lines = tree->root().find("lines");
  ASSERT_TRUE(lines && lines->kind == strict_json::Value::Kind::Array);
  EXPECT_EQ(lines->count, 24u);
  for (std::size_t i = 0; i < lines->count; ++i) EXPECT_EQ(lines->items[i].kind, strict_json::Value::Kind::String);

  auto styled = read(history_screen::Output::styled_v3);
  ASSERT_TRUE(styled) << errorName(styled.error());
  EXPECT_NE(styled->find("\"runs\""), std::string::npos);
  EXPECT_NE(styled->find("\"style_context\""), std::string::npos);
  auto& heap = datastruct::heapAllocator();
  EXPECT_TRUE(history_screen::validateJson(heap, *styled, 1048576, history_screen::Output::styled_v3, "s1.g1"));
  EXPECT_EQ(history_screen::validateJson(heap, *styled, 1048576, history_screen::Output::json_v2, std::nullopt).error(),
            Error::ScreenUnavailable);
}

TEST_F(ScreenEndpoint, MissingEndpointAndBadBackingAreNamedErrors) {
  EXPECT_EQ(readScreen(home_.path(), cfg_.socket_dir, "s1", {1048576, history_screen::Output::plain}).error(),
            Error::InvalidBacking);
  auto absent = readScreen(home_.path(), cfg_.socket_dir, "s2.g1", {1048576, history_screen::Output::plain});
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error(), Error::InvalidBacking);
  // Every read, failed or not, gives its slot of the four back.
  for (int i = 0; i < 6; ++i) {
    EXPECT_NE(readScreen(home_.path(), cfg_.socket_dir, "s2.g1", {1048576, history_screen::Output::plain}).error(),
              Error::ReaderLimit);
    EXPECT_TRUE(read(history_screen::Output::plain)) << i;
  }
}

}  // namespace
}  // namespace kel::history_verb
