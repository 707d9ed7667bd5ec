// The snapshot endpoint server: the session host's side of the snapshot
// endpoint. It lives in the host's single-threaded poll loop, which creates
// it, adds its descriptors to each poll, calls maintain() once per turn,
// tells it when the screen changed, asks it to produce frames for waiting
// readers and destroys it at the end.
//
// Up to four readers at a time; each holds one of the account-wide lease
// files <root>/budget/0..3 (an exclusive flock) while its read lasts, so all
// session hosts of an account together never serve more than four readers
// at once. A rendered frame is kept for 100 ms so readers of the same
// revision share it; a kept frame holds no lease, so a read that has ended
// never keeps the next one, on this host or another, waiting.
// The last observation of the screen (revision and screen hash) is what
// send-and-paste admission compares a sender's expectation with.
//
// Limits: a request must be complete 2 s after accept, a connection lives at
// most 5 s, a frame buffer holds 1,048,576 bytes (VT body at most 1,048,536).
#pragma once

#include <poll.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs_compat.h"
#include "base/io_ctx.h"
#include "base/place_table.h"
#include "session_host/snapshot.h"
#include "session_host/snapshot_ownership.h"
#include "terminal/model/terminal.h"

namespace kel::snapshot_server {

inline constexpr std::size_t kSlots = 4;
inline constexpr std::size_t kFrameBytes = 1048576;
inline constexpr std::size_t kBodyMax = 1048536;
inline constexpr std::uint64_t kRequestLimitNs = 2'000'000'000;
inline constexpr std::uint64_t kConnectionLimitNs = 5'000'000'000;
inline constexpr std::uint64_t kRetainNs = 100'000'000;

struct Observation {
  enum class Kind : std::uint8_t { unobserved = 0, unavailable = 1, observed = 2 };
  Kind kind = Kind::unobserved;
  std::uint64_t revision = 0;
  snapshot::ScreenHash hash;
};

struct Frame {
  std::unique_ptr<char[]> bytes;
  std::size_t len = 0;
  std::uint64_t revision = 0;
  std::optional<snapshot::ScreenHash> hash;
};

struct Connection {
  enum class State : std::uint8_t { reading = 0, waiting = 1, writing = 2 };
  std::uint64_t started = 0;
  std::optional<std::uint64_t> ready_since_ns;
  std::uint64_t last_served_ns = 0;
  State state = State::reading;
  std::size_t len = 0;
  std::array<char, 33> bytes{};
  snapshot::Request request;
  std::shared_ptr<Frame> frame;
  std::size_t sent = 0;
  std::size_t prefix_len = 0;
  std::size_t payload_start = 0;
  std::array<char, 72> prefix{};
  fs_compat::File fd;
  fs_compat::File lease;
  pid_t holder = 0;  // the process at its other end, 0 when unknown
  snapshot::Version version = snapshot::Version::plain;
};

struct Retained {
  std::uint64_t until_ns = 0;
  std::shared_ptr<Frame> frame;
};

struct ProductionPermit {
  bool available = true;
};

class Listener {
 public:
  std::array<std::optional<Connection>, kSlots> connections;
  // The processes whose readers gave way: their next readers go first.
  place_table::Returns returns;
  std::optional<Retained> retained;
  std::string backing;
  Observation observation;
  std::string path;
  snapshot_ownership::EndpointClaim claim;
  std::uint64_t run = 0;
  std::uint64_t revision = 1;
  std::string budget_dir;
  fs_compat::File listener;
  // The host loop's clock; a pass reads it again for a request's and a
  // connection's age.
  const io_ctx::Clock* clock = &io_ctx::systemClock();

  // One pass: expiry, accepting, reading, waiting, writing. Accept errors
  // other than WouldBlock and aborted connections are returned.
  Result<void> maintainAt(bool accepts, std::uint64_t now_ns);
  // Renders or shares a frame for the ready connection on `fd`.
  void produce(const terminal::Terminal& term, int fd, ProductionPermit& permit, std::uint64_t now_ns);
  // A free lease file, nullopt when all four are taken.
  Result<std::optional<fs_compat::File>> acquireLease() const;
  void dropRetained() { retained.reset(); }
  int pollTimeoutMsAt(std::uint64_t now_ns) const;
};

class Server {
 public:
  // Every pass reads `clock`, the host loop's.
  explicit Server(const io_ctx::Clock& clock = io_ctx::systemClock()) : clock_(&clock) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { deinit(); }

  // Starts the listener: InvalidStorage, the storage's and the claim's
  // errors; a failure leaves no listener.
  Result<void> init(std::string_view socket_dir, std::string_view snapshot_dir, std::string_view backing);
  // One pass at the monotonic now; an error stops the listener (logged).
  void maintain(bool accepts);
  void produce(const terminal::Terminal& term, int fd, ProductionPermit& permit);
  void screenChanged();
  int pollTimeoutMs() const;
  void appendPollFds(std::vector<pollfd>& fds, bool accepts);
  void deinit();
  // Whether a reader waits for a frame that can be produced now.
  bool hasReady() const;
  // The earliest time a connection became ready and is still waiting.
  std::optional<std::uint64_t> oldestPendingSince() const;
  // The ready connection to serve first: served least recently, then the
  // lower descriptor.
  std::optional<int> nextReady() const;
  // Sheds one connection under descriptor pressure: shuts the first down for
  // reading and writing (it is closed by the next maintenance). False when
  // there was none; a failure other than a connection already gone is
  // returned.
  Result<bool> shedOne();

  Listener* listener() const { return inner_.get(); }

 private:
  std::uint64_t monotonicNs() const { return static_cast<std::uint64_t>(clock_->monotonicNs()); }

  const io_ctx::Clock* clock_;
  std::unique_ptr<Listener> inner_;
};

// A version-1 refusal (limit or unavailable) and close.
void refuseAndClose(fs_compat::File& fd, snapshot::Status reason);
// One non-blocking write of a 40-byte refusal frame; the result is ignored.
void sendRefusalVersion(int fd, snapshot::Status status, snapshot::Version version);
// The VT body of a viewport: NoSpaceLeft when it does not fit `out`.
Result<std::size_t> renderViewport(const terminal::Terminal& term, std::span<char> out);

}  // namespace kel::snapshot_server
