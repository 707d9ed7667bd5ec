// A stand-in for the desktop app on the native packet stream: it writes
// packets to a relay's standard input and reads the packets the relay writes
// to its standard output, over pipes or a pseudo-terminal. Header-only so
// that only the test folders that speak the native channel link it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/native_channel.h"
#include "app/native_protocol.h"

namespace kel::test {

class FakeApp {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // `to_relay`: where the app writes (the relay reads it as standard input);
  // `from_relay`: where the app reads (the relay's standard output).
  FakeApp(int to_relay, int from_relay) : to_(to_relay), from_(from_relay) {}
  ~FakeApp() {
    closeWrite();
    if (from_ >= 0) ::close(from_);
  }
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  static Bytes encode(const native_protocol::Packet& p) {
    Bytes out(native_channel::kPacketMax);
    auto r = native_protocol::encodePacket(out, p);
    if (!r) return {};
    out.resize(r->size());
    return out;
  }

  bool writeBytes(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(to_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send(const native_protocol::Packet& p) { return writeBytes(encode(p)); }
  void closeWrite() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }

  // Exactly n bytes from the relay, or none at the deadline or end of stream.
  std::optional<Bytes> readBytes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Bytes out;
    while (out.size() < n) {
      if (!held_.empty()) {
        const std::size_t take = std::min(n - out.size(), held_.size());
        out.insert(out.end(), held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(take));
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(take));
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      std::uint8_t buf[65536];
      ssize_t got = ::read(from_, buf, sizeof buf);
      if (got <= 0) return std::nullopt;
      held_.insert(held_.end(), buf, buf + got);
    }
    return out;
  }

  // One whole packet (header and payload).
  std::optional<Bytes> readPacket(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto head = readBytes(native_channel::kHeaderSize, timeout);
    if (!head) return std::nullopt;
    const std::uint32_t size = static_cast<std::uint32_t>((*head)[0]) | (static_cast<std::uint32_t>((*head)[1]) << 8) |
                               (static_cast<std::uint32_t>((*head)[2]) << 16) |
                               (static_cast<std::uint32_t>((*head)[3]) << 24);
    if (size < native_channel::kHeaderSize || size > native_channel::kPacketMax) return std::nullopt;
    auto rest = readBytes(size - native_channel::kHeaderSize, timeout);
    if (!rest) return std::nullopt;
    head->insert(head->end(), rest->begin(), rest->end());
    return head;
  }

  // The packet decoded as the app would read it; ops must outlive the result.
  static Result<native_protocol::Packet> decode(const Bytes& whole, native_protocol::OperationBuffer ops) {
    auto rec = native_channel::decodeRecord(whole, native_channel::Direction::to_client);
    if (!rec) return std::unexpected(rec.error());
    return native_protocol::decodePayload(*rec, ops);
  }

  int readFd() const { return from_; }

 private:
  int to_;
  int from_;
  Bytes held_;
};

}  // namespace kel::test
