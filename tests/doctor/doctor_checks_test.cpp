// The doctor's watch check against fake endpoints: a
// daemon on a real Unix socket that answers the version frame and streams
// scripted shell_watch lines per connection, then holds the stream open.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "doctor/doctor.h"
#include "support/temp_home.h"
#include "support/own_peer.h"

namespace kel::doctor {
namespace doctor_checks_test {

std::string frame(std::uint8_t method, const std::string& payload) {
  const std::uint32_t n = static_cast<std::uint32_t>(payload.size() + 1);
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n), static_cast<char>(method)};
  return out + payload;
}

bool readExact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Connection k of the stream gets script[k] (the last one repeats).
class FakeWatchDaemon {
 public:
  FakeWatchDaemon(std::string path, std::vector<std::vector<std::string>> script)
      : path_(std::move(path)), script_(std::move(script)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeWatchDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard g(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    for (int c : open_) ::close(c);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  int subscriptions() const { return subscriptions_; }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (test::closedAsStranger(c)) continue;
      std::lock_guard g(mu_);
      open_.push_back(c);
      conns_.emplace_back([this, c] { connection(c); });
    }
  }
  void connection(int c) {
    for (;;) {
      char head[5];
      if (!readExact(c, head, 5)) return;
      const std::uint32_t n = (std::uint32_t(std::uint8_t(head[0])) << 24) | (std::uint32_t(std::uint8_t(head[1])) << 16) |
                              (std::uint32_t(std::uint8_t(head[2])) << 8) | std::uint8_t(head[3]);
      std::string payload(n - 1, '\0');
      if (n > 1 && !readExact(c, payload.data(), payload.size())) return;
      const auto method = static_cast<std::uint8_t>(head[4]);
      std::string out;
      if (method == 7) {
        out = frame(7, R"({"version":"0.0.0"})");
      } else if (method == 11) {
        const int k = subscriptions_++;
        const auto& lines = script_[std::min<std::size_t>(k, script_.size() - 1)];
        for (const auto& l : lines) out += frame(11, l);
      } else {
        continue;  // pongs and acknowledgements
      }
      if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  std::string path_;
  std::vector<std::vector<std::string>> script_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<int> subscriptions_{0};
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> conns_;
  std::thread thread_;
};

const std::string kBegin = R"({"t":"snapshot_begin","seq":1})";
const std::string kEnd = R"({"t":"snapshot_end","seq":2})";
const std::string kOverflow = R"({"t":"overflow"})";

TEST(DoctorChecks, WatchStreamOutcomes) {
  test::TempDir dir;
  const struct {
    std::vector<std::vector<std::string>> script;
    Status status;
    std::string summary;
    std::optional<std::string> details;
  } cases[] = {
      {{{kBegin, kEnd}}, Status::pass, "watch: connected", std::nullopt},
      {{{kEnd}}, Status::warn, "watch: unhealthy", "no snapshot_end within 2000ms"},
      {{{kOverflow}, {kBegin, kEnd}}, Status::pass, "watch: reconnecting", std::nullopt},
      {{{kOverflow}, {kOverflow}}, Status::warn, "watch: degraded", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string sock = dir.file("kel.sock");
    FakeWatchDaemon daemon(sock, c.script);
    ASSERT_TRUE(daemon.ok());
    auto row = checkWatchStream(DiagnosticEndpoint{sock}, dir.path());
    EXPECT_EQ(row.step, Step::watch);
    EXPECT_EQ(row.status, c.status) << c.summary;
    EXPECT_EQ(row.summary, c.summary);
    EXPECT_EQ(row.details, c.details) << c.summary;
    EXPECT_LE(row.elapsed_ms, 5000u);
  }
  auto rel = checkWatchStream(DiagnosticEndpoint{dir.file("kel.sock")}, "rel/x");
  EXPECT_EQ(rel.status, Status::warn);
  EXPECT_EQ(rel.summary, "project_root is not absolute");
}

}  // namespace
}  // namespace kel::doctor
