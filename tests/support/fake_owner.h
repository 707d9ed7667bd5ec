// A stand-in for the home daemon's SSH owner service on <home>/ssh-owner.sock
// for client tests: it speaks the RPC frame (rpc/rpc_wire.h) and answers the
// capability probe (capability 4, epoch 7) and binding requests, which it
// either confirms or refuses with a chosen error name. Every request body is
// kept for the test to look at; a connection of another account is closed
// unread. One accepting thread, stopped by the destructor.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/rpc_wire.h"
#include "support/own_peer.h"

namespace kel::test {

// Listens on a Unix socket and answers framed requests with canned JSON from a background thread.
// The constructor binds and listens before it starts the thread, so a client can connect as soon
// as the object exists, provided ok() is true. The thread serves one connection at a time until it
// ends or stalls, and later clients wait in the backlog. Request bodies are shared with the test
// under the mutex.
class FakeOwner {
 public:
  FakeOwner(std::string path, std::string refuse_with = {}) : path_(std::move(path)), refuse_(std::move(refuse_with)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ::unlink(path_.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    thread_ = std::thread([this] { loop(); });
  }
  // Joins before closing the descriptor, since the thread still polls it. A connection being
  // served doesn't look at the stop flag, so an idle open client can hold the join for up to 5
  // seconds.
  ~FakeOwner() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  std::vector<std::string> requests() {
    std::lock_guard l(m_);
    return requests_;
  }

 private:
  // False on timeout, end of stream or error. The 5 seconds start anew for each chunk. Zero bytes
  // succeed at once, so an empty body is accepted.
  static bool readFull(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 5000) <= 0) return false;
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  // Skips the 13 characters of the key and takes the digits that follow directly:
  // {"request_id":42,"x":1} gives 42. Without the key the answer is 0.
  static std::string requestId(const std::string& body) {
    auto at = body.find("\"request_id\":");
    if (at == std::string::npos) return "0";
    at += 13;
    auto end = body.find_first_not_of("0123456789", at);
    return body.substr(at, end - at);
  }
  void serve(int c) {
    for (;;) {
      std::array<std::uint8_t, rpc_wire::kHeaderLen> h{};
      if (!readFull(c, h.data(), h.size())) return;
      auto header = rpc_wire::parseHeader(h);
      if (!header) return;
      std::string body(header->payload_len, '\0');
      if (!readFull(c, body.data(), body.size())) return;
      {
        std::lock_guard l(m_);
        // Stored before the reply is written, so a client that has its reply finds the request in
        // requests().
        requests_.push_back(body);
      }
      const std::string id = requestId(body);
      std::string reply;
      // A refusal needs both a binding request and a configured error name; capability probes
      // succeed either way.
      if (body.find("\"binding_request\"") != std::string::npos && !refuse_.empty()) {
        reply = "{\"request_id\":" + id + ",\"outcome\":\"refused\",\"error_name\":\"" + refuse_ +
                "\",\"reason\":null,\"failure_kind\":\"unknown\",\"capability\":null,\"owner_epoch\":null,"
                "\"acquired\":null,\"inspection\":null}";
      } else if (body.find("\"binding_request\"") != std::string::npos) {
        reply = "{\"request_id\":" + id + ",\"outcome\":\"unchanged\",\"error_name\":null,\"reason\":null,"
                "\"failure_kind\":\"unknown\",\"capability\":null,\"owner_epoch\":null,\"acquired\":null,"
                "\"inspection\":null}";
      } else {
        reply = "{\"request_id\":" + id + ",\"outcome\":\"unchanged\",\"error_name\":null,\"reason\":null,"
                "\"failure_kind\":\"unknown\",\"capability\":4,\"owner_epoch\":7,\"acquired\":null,"
                "\"inspection\":null}";
      }
      // Reuses byte 4 of the request header, so the reply goes out under the same method.
      auto out = rpc_wire::encodeHeader(h[4], static_cast<std::uint32_t>(reply.size()));
      std::string frame(reinterpret_cast<const char*>(out.data()), out.size());
      frame += reply;
      if (::write(c, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return;
    }
  }
  void loop() {
    while (!stop_) {
      pollfd pf{fd_, POLLIN, 0};
      // The short poll lets the loop notice the stop flag within about 20 ms when no client comes.
      if (::poll(&pf, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 || closedAsStranger(c)) continue;
      serve(c);
      ::close(c);
    }
  }

  std::string path_;
  std::string refuse_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace kel::test
