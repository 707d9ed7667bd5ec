// The session record's own operations, without starting a host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "session_host/embedder.h"
#include "session_host/host_record.h"
#include "session_host/util.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::host_record {
namespace record_test {

TEST(PtyInputQueue, WholeOrNothing) {
  using embedder::PtyInputQueueResult;
  std::string buf;
  EXPECT_EQ(embedder::tryQueuePtyInput(buf, ""), PtyInputQueueResult::queued);
  EXPECT_EQ(embedder::tryQueuePtyInput(buf, std::string(262144, 'a')), PtyInputQueueResult::queued);
  EXPECT_EQ(embedder::tryQueuePtyInput(buf, "b"), PtyInputQueueResult::queue_full);
  EXPECT_EQ(buf.size(), 262144u);
  buf.resize(262140);
  EXPECT_EQ(embedder::tryQueuePtyInput(buf, std::string(10, 'c')), PtyInputQueueResult::queue_full);
  EXPECT_EQ(buf.size(), 262140u);
}

TEST(SpawnArgv, Limits) {
  embedder::SpawnArgv a;
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(a.push("x"));
  EXPECT_EQ(a.push("y").error(), Error::SpawnArgvTooLarge);
  EXPECT_EQ(a.argc, 255);
  embedder::SpawnArgv b;
  EXPECT_EQ(b.push(std::string("a\0b", 3)).error(), Error::SpawnArgvTooLarge);
  ASSERT_TRUE(b.push(std::string(16383, 'z')));  // 16,383 + NUL fills it exactly
  EXPECT_EQ(b.push("").error(), Error::SpawnArgvTooLarge);
  EXPECT_EQ(b.len, 16384);
}

TEST(PreSpawnResult, AbortClosesAndDeletes) {
  test::TempDir dir;
  std::string f = dir.file("agent.sock");
  test::writeFile(f, "x");
  embedder::PreSpawnResult r;
  r.listener_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int fd = r.listener_fd;
  r.abort();  // unlink_len 0: only the listener is closed
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(test::readFile(f), "x");
  std::copy(f.begin(), f.end(), r.unlink_path.begin());
  r.unlink_len = static_cast<std::uint16_t>(f.size());
  r.abort();
  EXPECT_EQ(::access(f.c_str(), F_OK), -1);
}

TEST(BirthRecord, FailureIsNotedInTheSessionLog) {
  test::TempDir dir;
  embedder::BirthChain chain;
  std::string record = "RECORD";
  std::string log = dir.file("s.log");
  std::copy(record.begin(), record.end(), chain.bytes.begin());
  std::copy(log.begin(), log.end(), chain.bytes.begin() + record.size());
  auto r = embedder::writeBirthRecord(chain.bytes, record.size(), [&](std::span<const char> b) -> Result<void> {
    EXPECT_EQ(std::string_view(b.data(), b.size()), record);
    return fail(Error::NoSpaceLeft);
  });
  EXPECT_EQ(r.error(), Error::NoSpaceLeft);
  EXPECT_EQ(test::readFile(log), "birth_ledger_write_failed role=shell pid=" + std::to_string(::getpid()) +
                                     " err=NoSpaceLeft\n");
}

class RecordFixture : public ::testing::Test {
 protected:
  RecordFixture() : d(cfg, "s") {}
  Client& addClient() {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    peers.push_back(sv[1]);
    d.clients.push_back(std::make_unique<Client>(sv[0]));
    return *d.clients.back();
  }
  ~RecordFixture() override {
    for (int p : peers) ::close(p);
  }
  cfg::Cfg cfg;
  Record d;
  std::vector<int> peers;
};

// A closed client takes its socket and whatever output is still queued for
// it: its peer reads the end, never a frame left over from before.
TEST_F(RecordFixture, CloseClientKeepsOrderLeaderAndDropsItsOutput) {
  Client& a = addClient();
  Client& b = addClient();
  Client& c = addClient();
  int a_fd = a.socket_fd, b_fd = b.socket_fd, c_fd = c.socket_fd;
  for (Client* x : {&a, &b, &c}) {
    ASSERT_TRUE(x->write_buf.appendMessage(ipc::Tag::Output, "unsent"));
    x->has_pending_output = true;
  }
  d.leader_client_fd = b_fd;
  d.closeClient(1, 0);  // the leader, in the middle
  EXPECT_FALSE(d.leader_client_fd);
  ASSERT_EQ(d.clients.size(), 2u);
  EXPECT_EQ(d.clients[0]->socket_fd, a_fd);
  EXPECT_EQ(d.clients[1]->socket_fd, c_fd);
  char byte = 0;
  EXPECT_EQ(::read(peers[1], &byte, 1), 0);  // b's peer: the end, nothing queued
  d.leader_client_fd = c_fd;
  d.closeClient(0, 0);  // the first; the leader stays
  EXPECT_EQ(d.leader_client_fd, c_fd);
  ASSERT_EQ(d.clients.size(), 1u);
  EXPECT_EQ(d.clients[0]->socket_fd, c_fd);
  EXPECT_EQ(::read(peers[0], &byte, 1), 0);
  d.shutdown();
  EXPECT_FALSE(d.running);
  EXPECT_TRUE(d.clients.empty());
  EXPECT_EQ(::read(peers[2], &byte, 1), 0);
}

TEST_F(RecordFixture, HistoryStallTimeout) {
  d.history_limits.stall_ms = 5000;
  EXPECT_EQ(d.historyStallTimeoutMs(0), -1);
  Client& a = addClient();
  addClient();
  EXPECT_EQ(d.historyStallTimeoutMs(0), -1);
  const std::uint64_t start = 10'000'000'000ull;
  a.history_stall_since = start;
  EXPECT_EQ(d.historyStallTimeoutMs(start + 1'200'900'000ull), 3800);
  EXPECT_EQ(d.historyStallTimeoutMs(start + 6'000'000'000ull), 0);
  EXPECT_EQ(d.historyStallTimeoutMs(start - 5), 5000);  // clock before the stall: no wait
}

TEST_F(RecordFixture, TaskRunsTypeCommandAndMarker) {
  Client& c = addClient();
  struct Case {
    std::string payload;
    std::string body;
    bool heredoc;
  };
  const Case cases[] = {
      {"ls -l\r", "ls -l", false}, {"ls -l", "ls -l", false}, {"\r", "", false},
      {"cat <<EOF\nx\nEOF", "cat <<EOF\nx\nEOF", true},      {"l", "l", false},
  };
  std::string prev_id;
  for (const auto& k : cases) {
    d.pty_write_buf.clear();
    c.write_buf.clear();
    d.task_exit_code = 5;
    ASSERT_TRUE(d.handleRun(c, k.payload));
    std::string id(d.task_id.data(), 4);
    for (char ch : id) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
    std::string marker = "DOD_TASK_COMPLETED:" + id + ":";
    std::string suffix = k.heredoc ? "\r\necho " + marker + "$?\r" : "; echo " + marker + "$?\r";
    EXPECT_EQ(d.pty_write_buf, k.body + suffix) << k.payload;
    EXPECT_EQ(c.write_buf.view(), std::string(ipc::encodeHeader(ipc::Tag::Ack, 0).data(), 8));
    EXPECT_FALSE(d.task_exit_code);
    EXPECT_TRUE(d.is_task_mode && c.has_pending_output && d.has_had_client);
  }
  // Empty run: new id, nothing typed, no Ack.
  d.pty_write_buf.clear();
  c.write_buf.clear();
  ASSERT_TRUE(d.handleRun(c, ""));
  EXPECT_TRUE(d.pty_write_buf.empty());
  EXPECT_TRUE(c.write_buf.empty());
  // A full queue refuses the whole run and sends no Ack.
  d.pty_write_buf.assign(embedder::kPtyInputMax - 10, 'q');
  EXPECT_EQ(d.handleRun(c, "echo hi").error(), Error::InputQueueFull);
  EXPECT_EQ(d.pty_write_buf.size(), embedder::kPtyInputMax - 10);
  EXPECT_TRUE(c.write_buf.empty());
}

TEST_F(RecordFixture, SetCwdReports) {
  std::string host = util::hostName();
  std::string shortname = host.substr(0, host.find('.'));
  struct Case {
    std::string report;
    std::optional<std::string> cwd;  // nullopt: ignored
    std::string path;
  };
  const Case cases[] = {
      {"/home/a b", "file://" + host + "/home/a%20b", "/home/a b"},
      {"kitty-shell-cwd://" + shortname + "/tmp/x%41", "kitty-shell-cwd://" + shortname + "/tmp/x%41", "/tmp/xA"},
      {"file://elsewhere.example/srv", "file://elsewhere.example/srv", ""},
      {"file://LOCALHOST/var", "file://LOCALHOST/var", "/var"},
      {"file:///opt", "file:///opt", "/opt"},
      {"file:/usr", "file:/usr", "/usr"},
      {"http://h/x", std::nullopt, ""},
      {"relative/dir", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"file:%41bc", std::nullopt, ""},
      // A '%' without two hex digits refuses the whole report.
      {"file:///tmp/a%zz", std::nullopt, ""},
      {"file:///tmp/a%4", std::nullopt, ""},
      {"file:///tmp/100%", std::nullopt, ""},
      {"file://h:12x/tmp", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    d.cwd = "unchanged";
    d.cwd_path = "unchanged";
    d.setCwd(c.report);
    if (c.cwd) {
      EXPECT_EQ(d.cwd, *c.cwd) << c.report;
      EXPECT_EQ(d.cwd_path, c.path) << c.report;
    } else {
      EXPECT_EQ(d.cwd, "unchanged") << c.report;
      EXPECT_EQ(d.cwd_path, "unchanged") << c.report;
    }
  }
}

TEST_F(RecordFixture, UnusableReportIsLoggedWithControlBytesEscaped) {
  test::StderrCapture err;
  d.setCwd("http://x/\x1b]0;evil\x07");
  std::string log = err.finish();
  EXPECT_NE(log.find("ignoring unusable cwd=http://x/\\x1b]0;evil\\x07"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST(SpawnCwd, AvailableAndFallback) {
  EXPECT_TRUE(spawn_cwd::available("~/", "/"));
  test::TempDir dir;
  ::mkdir(dir.file("src").c_str(), 0700);
  EXPECT_TRUE(spawn_cwd::available("~//src", dir.path() + "/"));
  EXPECT_FALSE(spawn_cwd::available("~", dir.path()));
  EXPECT_FALSE(spawn_cwd::available("~user/x", dir.path()));
  EXPECT_FALSE(spawn_cwd::available("relative", dir.path()));
  EXPECT_FALSE(spawn_cwd::available("~/src", ""));
  EXPECT_FALSE(spawn_cwd::available(dir.file("missing"), "/"));

  EXPECT_EQ(*spawn_cwd::expandFallback("~", "/home/u///"), "/home/u");
  EXPECT_EQ(*spawn_cwd::expandFallback("~/x", "/"), "/x");
  EXPECT_EQ(*spawn_cwd::expandFallback("/abs", ""), "/abs");
  EXPECT_EQ(spawn_cwd::expandFallback("~x", "/home/u").error(), Error::InvalidFallbackCwd);
  EXPECT_EQ(spawn_cwd::expandFallback("rel", "/home/u").error(), Error::InvalidFallbackCwd);
  EXPECT_EQ(spawn_cwd::expandFallback("", "/home/u").error(), Error::InvalidFallbackCwd);
  EXPECT_EQ(spawn_cwd::expandFallback("~", "relhome").error(), Error::InvalidFallbackCwd);
}

TEST(KittyCsiU, KeyReports) {
  using util::KittyCsiU;
  struct Case {
    std::string bytes;
    std::optional<KittyCsiU> want;
  };
  const Case cases[] = {
      {"92;5u", KittyCsiU{5, 92, 4, 1}},   {"92;5:3u", KittyCsiU{7, 92, 4, 3}},
      {"92u", std::nullopt},               {"92;0u", std::nullopt},
      {"97:65;2u", KittyCsiU{8, 97, 1, 1}}, {"97;2;65:66u", KittyCsiU{11, 97, 1, 1}},
      {"92;", std::nullopt},               {"92;5:", std::nullopt},
      {"", std::nullopt},                  {"92", std::nullopt},
      {"97::98;5u", KittyCsiU{9, 97, 4, 1}},
      // Numbers past 32 bits are refused, not wrapped onto another key.
      {"4294967388;5u", std::nullopt},     {"92;4294967301u", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(util::parseKittyCsiU(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace kel::host_record
