// A small stand-in for a session host on a real Unix socket: answers Info
// with a fixed reply and records the tag of every frame it receives. Header
// only, for test folders whose libraries reach the session-host IPC codec.
//
// FakeSessionHost::boundOnly makes a socket that is bound but never listens,
// so connecting to it is refused, as with a host that died. A host may also
// close its first connections once their Info is answered, as a busy host
// handing their slot to a newcomer does, and answer other frames through a
// hook of the test's. A connection of another account is closed unread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session_host/ipc.h"
#include "support/own_peer.h"
#include "support/read_exact.h"

namespace kel::test {

class FakeSessionHost {
 public:
  struct Options {
    ipc::Info info;
    bool answer_kill = true;  // false: the host ignores Kill and keeps its socket
    int close_after_info = 0;  // this many first connections end once an Info is answered
    // The payload answering a frame of another tag, under that tag; none: no answer.
    std::function<std::optional<std::string>(ipc::Tag, std::string_view payload)> reply{};
  };

  FakeSessionHost(std::string path, Options options) : path_(std::move(path)), options_(std::move(options)) {
    fd_ = bindAt(path_);
    ::listen(fd_, 64);
    if (::pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSessionHost() {
    stop();
    if (!removed_) ::unlink(path_.c_str());
  }
  FakeSessionHost(const FakeSessionHost&) = delete;
  FakeSessionHost& operator=(const FakeSessionHost&) = delete;

  void stop() {
    if (!thread_.joinable()) return;
    char b = 'x';
    (void)!::write(stop_[1], &b, 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::close(fd_);
  }

  std::vector<ipc::Tag> tags() const {
    std::lock_guard<std::mutex> lock(mu_);
    return tags_;
  }
  bool killed() const { return killed_.load(); }
  int connections() const { return connections_.load(); }

  // A socket file nobody listens on: connections are refused.
  static int boundOnly(const std::string& path) { return bindAt(path); }

 private:
  static int bindAt(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
  }

  void serveClient(int c) {
    for (;;) {
      char header[ipc::kHeaderSize];
      if (!readExact(c, header, sizeof header)) break;
      auto tag = static_cast<ipc::Tag>(static_cast<std::uint8_t>(header[0]));
      std::uint32_t len = 0;
      std::memcpy(&len, header + 1, 4);
      std::string payload(len, '\0');
      if (len && !readExact(c, payload.data(), len)) break;
      {
        std::lock_guard<std::mutex> lock(mu_);
        tags_.push_back(tag);
      }
      if (tag == ipc::Tag::Info) {
        auto info = ipc::encodeInfo(options_.info);
        auto h = ipc::encodeHeader(ipc::Tag::Info, static_cast<std::uint32_t>(info.size()));
        (void)!::write(c, h.data(), h.size());
        (void)!::write(c, info.data(), info.size());
        if (connections_.load() <= options_.close_after_info) break;
      } else if (auto reply = options_.reply ? options_.reply(tag, payload) : std::nullopt) {
        auto h = ipc::encodeHeader(tag, static_cast<std::uint32_t>(reply->size()));
        (void)!::write(c, h.data(), h.size());
        (void)!::write(c, reply->data(), reply->size());
      } else if (tag == ipc::Tag::Kill) {
        killed_ = true;
        if (options_.answer_kill) {
          ::unlink(path_.c_str());
          removed_ = true;
        }
      }
    }
    ::close(c);
  }

  void serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0 && !closedAsStranger(c)) {
          ++connections_;
          serveClient(c);
        }
      }
    }
  }

  std::string path_;
  Options options_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<ipc::Tag> tags_;
  std::atomic<bool> killed_{false};
  std::atomic<bool> removed_{false};
  std::atomic<int> connections_{0};
};

}  // namespace kel::test
