// A stand-in for the desktop app on a daemon's RPC socket: it connects to
// <home>/kel.sock, exchanges `version` (learning the daemon's build hash),
// registers with app_register and then, on a thread of its own, answers the
// request envelopes the daemon forwards with a handler of the test. It
// records what it was asked and when heartbeats came. For native
// presentation it subscribes on `shell_watch` with the presentation opt-in,
// reads the presentation events and acts on operations (claim, authorize,
// finish) with method 41 on connections of their own. Header only, free of
// GoogleTest; the channel's frames are read with poll deadlines.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/json.h"
#include "support/own_peer.h"

namespace kel::test {

class FakeControlApp {
 public:
  // What the app answers one request with: the reply body after `delay`,
  // under another request id when given, or nothing at all.
  struct Answer {
    Answer() = default;
    explicit Answer(std::string reply, std::chrono::milliseconds after = std::chrono::milliseconds(0))
        : body(std::move(reply)), delay(after) {}
    std::optional<std::string> body;
    std::chrono::milliseconds delay{0};
    std::optional<std::uint64_t> request_id;
  };
  using Handler = std::function<Answer(const nlohmann::json& body)>;

  struct Frame {
    int method = -1;
    std::string payload;
  };

  explicit FakeControlApp(const std::string& sock) : sock_(sock), fd_(dial(sock)) {}
  ~FakeControlApp() { stop(); }
  FakeControlApp(const FakeControlApp&) = delete;
  FakeControlApp& operator=(const FakeControlApp&) = delete;

  bool connected() const { return fd_ >= 0; }

  // The version exchange; the daemon's build hash.
  std::string version() {
    if (!send(7, "{}")) return {};
    auto f = read(std::chrono::seconds(10));
    if (!f || f->method != 7) return {};
    auto doc = nlohmann::json::parse(f->payload, nullptr, false);
    return doc.is_object() ? doc.value("build_hash", "") : "";
  }

  static std::string registration(const std::string& id, const std::string& build_hash, const std::string& home,
                                  const std::vector<std::string>& actions, long pid = ::getpid()) {
    nlohmann::ordered_json doc;
    doc["app"] = id;
    doc["build_hash"] = build_hash;
    doc["bundle_id"] = "t";
    doc["display_name"] = "T";
    doc["home"] = home;
    doc["actions"] = actions;
    doc["schema"] = 1;
    doc["pid"] = pid;
    return doc.dump();
  }

  // Sends app_register; the daemon's reply payload (empty when none came).
  std::string registerWith(const std::string& payload) {
    if (!send(24, payload)) return {};
    auto f = read(std::chrono::seconds(10));
    if (!f) return {};
    if (f->method == 24) {
      auto doc = nlohmann::json::parse(f->payload, nullptr, false);
      if (doc.is_object() && doc.value("kind", "") == "registered") {
        id_ = doc.value("app", "");
        generation_ = doc.value("generation", 0ull);
      }
    }
    return f->payload;
  }

  // The daemon's presentation instance from a `version` exchange on this
  // channel; empty when it announces none.
  std::string presentationInstance() {
    if (!send(7, "{}")) return {};
    auto f = read(std::chrono::seconds(10));
    if (!f || f->method != 7) return {};
    auto doc = nlohmann::json::parse(f->payload, nullptr, false);
    if (!doc.is_object() || !doc.contains("presentation_v1") || !doc["presentation_v1"].is_object()) return {};
    return doc["presentation_v1"].value("daemon_instance_id", "");
  }

  // Subscribes this channel (after `version`) to `shell_watch` with the
  // presentation opt-in of `app_run_id` and reads to its first
  // presentation frame, which the daemon makes the ready event; none when
  // the stream ends or 10 s pass first.
  std::optional<nlohmann::json> watchPresentation(const std::string& app_run_id) {
    if (!send(11, R"({"op":"watch","prefix":"","subscriber":"app","presentation":{"version":1,"app_run_id":")" +
                      app_run_id + R"("}})"))
      return std::nullopt;
    auto ready = nextPresentation("", std::chrono::seconds(10));
    if (ready && ready->value("t", "") == "presentation_ready") subscription_ = ready->value("subscription_id", "");
    return ready;
  }
  // The next presentation event of kind `t` ("presentation_prepare", ...;
  // any kind for an empty `t`), past the stream's other frames; none when
  // the wait ends first.
  std::optional<nlohmann::json> nextPresentation(std::string_view t, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto f = read(left);
      if (!f) return std::nullopt;
      auto doc = nlohmann::json::parse(f->payload, nullptr, false);
      if (!doc.is_object()) continue;
      const std::string kind = doc.value("t", "");
      if (!kind.starts_with("presentation_")) continue;
      if (t.empty() || kind == t) return doc;
    }
  }
  const std::string& subscription() const { return subscription_; }

  // One request of method 41 about `operation` on a connection of its own
  // (the daemon serves `version` and one request per connection): the
  // answer's payload, empty when none came. `rest` holds the op's members,
  // each led by a comma.
  std::string presentation(const std::string& instance, const std::string& operation, const std::string& op,
                           const std::string& rest = "") const {
    FakeControlApp once(sock_);
    if (!once.connected() || !once.send(7, "{}") || !once.read(std::chrono::seconds(10))) return {};
    const std::string payload = R"({"version":1,"daemon_instance_id":")" + instance + R"(","operation_id":")" +
                                operation + R"(","op":")" + op + "\"" + rest + "}";
    if (!once.send(41, payload)) return {};
    auto f = once.read(std::chrono::seconds(10));
    return f ? f->payload : std::string();
  }
  // The binder members of this app's subscription and `view`.
  std::string binder(const std::string& view) const {
    return R"(,"subscription_id":")" + subscription_ + R"(","view_id":")" + view + "\"";
  }

  // version + app_register with the daemon's own build hash.
  std::string registerAs(const std::string& id, const std::string& home, const std::vector<std::string>& actions) {
    const std::string hash = version();
    return registerWith(registration(id, hash, home, actions));
  }

  // Answers requests on a thread until stop().
  void serve(Handler handler) {
    handler_ = std::move(handler);
    thread_ = std::thread([this] { loop(); });
  }

  // Closes the channel and ends the thread.
  void stop() {
    stopping_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends an envelope of its own (a reply to nothing, a heartbeat).
  bool sendEnvelope(std::uint64_t request_id, const std::string& kind, const std::string& body) {
    return send(26, envelope(request_id, kind, body));
  }

  std::vector<nlohmann::json> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The request envelopes as they came.
  std::vector<std::string> rawRequests() {
    std::lock_guard lock(mu_);
    return raw_requests_;
  }
  std::vector<std::chrono::steady_clock::time_point> heartbeats() {
    std::lock_guard lock(mu_);
    return heartbeats_;
  }
  std::vector<std::string> heartbeatPayloads() {
    std::lock_guard lock(mu_);
    return heartbeat_payloads_;
  }
  // Whether the daemon closed the channel.
  bool closed() const { return closed_; }
  const std::string& id() const { return id_; }
  std::uint64_t generation() const { return generation_; }
  int fd() const { return fd_; }

  bool send(int method, const std::string& payload) {
    auto n = static_cast<std::uint32_t>(payload.size() + 1);
    std::string frame = {char(n >> 24), char(n >> 16), char(n >> 8), char(n), char(method)};
    frame += payload;
    std::lock_guard lock(write_mu_);
    std::size_t done = 0;
    while (done < frame.size()) {
      ssize_t w = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
    return true;
  }

  // One frame before the wait ends; none at the end of the stream.
  std::optional<Frame> read(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char h[5];
    if (!readExact(h, 5, deadline)) return std::nullopt;
    std::uint32_t n = (std::uint32_t(std::uint8_t(h[0])) << 24) | (std::uint32_t(std::uint8_t(h[1])) << 16) |
                      (std::uint32_t(std::uint8_t(h[2])) << 8) | std::uint32_t(std::uint8_t(h[3]));
    Frame f;
    f.method = std::uint8_t(h[4]);
    f.payload.resize(n - 1);
    if (n > 1 && !readExact(f.payload.data(), n - 1, deadline + std::chrono::seconds(2))) return std::nullopt;
    return f;
  }

 private:
  static int dial(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !peerIsThisAccount(fd)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  bool readExact(char* p, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    std::size_t got = 0;
    while (got < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pf{fd_, POLLIN, 0};
      int r = ::poll(&pf, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
      if (r < 0) return false;
      if (r == 0) {
        if (stopping_) return false;
        continue;
      }
      ssize_t k = ::recv(fd_, p + got, n - got, 0);
      if (k <= 0) {
        closed_ = true;
        return false;
      }
      got += static_cast<std::size_t>(k);
    }
    return true;
  }

  std::string envelope(std::uint64_t request_id, const std::string& kind, const std::string& body) const {
    return "{\"schema\":1,\"generation\":" + std::to_string(generation_) + ",\"request_id\":" +
           std::to_string(request_id) + ",\"app\":\"" + id_ + "\",\"kind\":\"" + kind + "\",\"body\":" + body + "}";
  }

  void loop() {
    while (!stopping_ && !closed_) {
      auto f = read(std::chrono::hours(1));
      if (!f) break;
      auto doc = nlohmann::json::parse(f->payload, nullptr, false);
      if (!doc.is_object()) continue;
      const std::string kind = doc.value("kind", "");
      if (kind == "heartbeat") {
        std::lock_guard lock(mu_);
        heartbeats_.push_back(std::chrono::steady_clock::now());
        heartbeat_payloads_.push_back(f->payload);
        continue;
      }
      if (kind != "request") continue;
      const auto& body = doc["body"];
      {
        std::lock_guard lock(mu_);
        requests_.push_back(body);
        raw_requests_.push_back(f->payload);
      }
      Answer a = handler_ ? handler_(body) : Answer{};
      if (!a.body) continue;
      if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
      const std::uint64_t rid = a.request_id.value_or(doc.value("request_id", 0ull));
      (void)sendEnvelope(rid, "reply", *a.body);
    }
  }

  std::string sock_;
  int fd_ = -1;
  std::string subscription_;
  std::string id_;
  std::uint64_t generation_ = 0;
  Handler handler_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::mutex write_mu_;
  std::vector<nlohmann::json> requests_;
  std::vector<std::string> raw_requests_;
  std::vector<std::chrono::steady_clock::time_point> heartbeats_;
  std::vector<std::string> heartbeat_payloads_;
};

}  // namespace kel::test
