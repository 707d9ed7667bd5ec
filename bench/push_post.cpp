// One loopback POST of a 2 KiB intent through the daemon's gateway exchange
// (push_gateway::postJson), side by side in one run with curl posting the
// same file to the same fake gateway:
//   curl -s -X POST --data-binary @intent.json -H 'Content-Type: application/json' http://127.0.0.1:<p>/v1/intent
// Prints p50 and p99 of both over N posts each and the p50 ratio; the goal is
// a p50 no slower than curl's. The fake gateway answers every request with
// 200 and "{}" and closes, as a gateway answers a wake.
//
// Usage: kel_bench_push_post [POSTS]   (curl must be on PATH)
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include "push/push_client.h"
#include "push/push_gateway.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Accepts one connection at a time, reads its head and body, answers.
class FakeGateway {
 public:
  FakeGateway() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeGateway() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      char buf[8192];
      std::size_t need = std::string::npos;
      while (true) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        auto end = in.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          std::size_t length = 0;
          for (const char* key : {"Content-Length: ", "content-length: "}) {
            auto at = in.find(key);
            if (at != std::string::npos && at < end) length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
          }
          need = end + 4 + length;
        }
        if (need != std::string::npos && in.size() >= need) break;
      }
      static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                        "Connection: close\r\n\r\n{}";
      (void)!::write(c, kAnswer, sizeof kAnswer - 1);
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Figures {
  double p50_us = 0, p99_us = 0;
};
Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  const long posts = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  if (posts <= 0) return 2;
  FakeGateway gateway;
  const std::string url = "http://127.0.0.1:" + std::to_string(gateway.port()) + "/v1/intent";
  std::string body = R"({"v":1,"intent_id":"bench","tier":"interrupt","event":"blocked","pad":")";
  body.append(2048 - body.size() - 2, 'x');
  body += "\"}";
  char path[] = "/tmp/kel-push-post-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) return 2;
  ::close(fd);

  kel::push_client::Request req;
  req.url = url;
  req.body = body;
  req.auth = kel::push_client::Auth::none;
  req.destination = kel::push_client::Destination::override_gateway;
  std::vector<double> ours, curl;
  long failures = 0;
  for (long i = 0; i < posts; ++i) {
    auto t0 = Clock::now();
    auto r = kel::push_gateway::postJson("", req);
    ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r) ++failures;
  }
  const std::string data = std::string("@") + path;
  std::vector<std::string> words = {"curl", "-s", "-o", "/dev/null", "-X", "POST", "--data-binary", data,
                                    "-H", "Content-Type: application/json", url};
  std::vector<char*> cargv;
  for (auto& w : words) cargv.push_back(w.data());
  cargv.push_back(nullptr);
  for (long i = 0; i < posts; ++i) {
    auto t0 = Clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, cargv.data(), environ) != 0) {
      std::fprintf(stderr, "push_post: curl is not on PATH\n");
      ::unlink(path);
      return 2;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    curl.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::unlink(path);
  Figures k = figures(ours), c = figures(curl);
  std::printf("postJson: p50 %.0f us p99 %.0f us (%ld posts, %ld failed)\n", k.p50_us, k.p99_us, posts, failures);
  std::printf("curl:     p50 %.0f us p99 %.0f us (%ld posts)\n", c.p50_us, c.p99_us, posts);
  std::printf("p50 ratio postJson/curl: %.2f (goal <= 1.00: %s)\n", k.p50_us / c.p50_us,
              k.p50_us <= c.p50_us ? "met" : "MISSED");
  return failures == 0 ? 0 : 1;
}
