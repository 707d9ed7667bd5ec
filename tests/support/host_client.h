// A client of a session host's socket for tests: it connects, sends
// frames (Init and Resize with a size), and reads frames with a deadline,
// collecting Output payloads apart from the others. A socket whose listener
// is another account's is left unconnected (ok() false), as kel's clients
// refuse it, unless the client is to play another account (Peer::any).
// Header only.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session_host/ipc.h"
#include "support/own_peer.h"

namespace kel::test {

// One connection to a session host: frames out, frames in.
class HostClient {
 public:
  explicit HostClient(const std::string& path, Peer peer = Peer::own) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (peer == Peer::own && !peerIsThisAccount(fd_))) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HostClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void send(ipc::Tag tag, std::string_view payload = {}) { ASSERT_TRUE(ipc::send(fd_, tag, payload)); }
  void init(std::uint16_t rows, std::uint16_t cols) {
    auto r = ipc::encodeResize(ipc::Resize{rows, cols, 0, 0});
    send(ipc::Tag::Init, std::string_view(r.data(), r.size()));
  }
  void resize(std::uint16_t rows, std::uint16_t cols) {
    auto r = ipc::encodeResize(ipc::Resize{rows, cols, 0, 0});
    send(ipc::Tag::Resize, std::string_view(r.data(), r.size()));
  }

  // Reads until `done` holds on what arrived or the time is up; false on
  // timeout. Output payloads accumulate in `output`, other frames in `frames`.
  bool readUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || eof) return done();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        eof = true;
        continue;
      }
      raw.append(buf, static_cast<std::size_t>(n));
      while (raw.size() >= ipc::kHeaderSize) {
        std::uint32_t len = 0;
        std::memcpy(&len, raw.data() + 1, 4);
        if (raw.size() < ipc::kHeaderSize + len) break;
        std::uint8_t tag = static_cast<std::uint8_t>(raw[0]);
        std::string payload = raw.substr(ipc::kHeaderSize, len);
        raw.erase(0, ipc::kHeaderSize + len);
        if (tag == static_cast<std::uint8_t>(ipc::Tag::Output)) {
          if (outputs.empty()) first_output = payload;
          outputs.push_back(payload);
          output += payload;
        } else {
          frames.emplace_back(tag, payload);
        }
      }
    }
    return true;
  }
  bool readOutput(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return readUntil([&] { return output.find(needle) != std::string::npos; }, limit);
  }
  std::optional<std::string> frame(ipc::Tag tag) const {
    for (const auto& [t, p] : frames)
      if (t == static_cast<std::uint8_t>(tag)) return p;
    return std::nullopt;
  }
  bool readFrame(ipc::Tag tag, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return readUntil([&] { return frame(tag).has_value(); }, limit);
  }

  std::string raw;
  std::string output;
  std::string first_output;
  std::vector<std::string> outputs;
  std::vector<std::pair<std::uint8_t, std::string>> frames;
  bool eof = false;

 private:
  int fd_ = -1;
};

// Whether a shell's host holds or streams `needle` within `limit`: a client
// of its socket attaches (the host replays its screen, then its output),
// reads until the needle shows and leaves. A look at what the host has that
// runs no kel verb, for a test that then runs its verb once. It attaches at
// `rows` by `cols`, which the shell's terminal takes on.
inline bool hostShows(const std::string& socket, std::string_view needle,
                      std::chrono::milliseconds limit = std::chrono::seconds(30), std::uint16_t rows = 24,
                      std::uint16_t cols = 80) {
  HostClient c(socket);
  if (!c.ok()) return false;
  c.init(rows, cols);
  return c.readOutput(needle, limit);
}

}  // namespace kel::test
