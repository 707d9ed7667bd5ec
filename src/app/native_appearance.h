// The session host's appearance engine: wraps the arbitration state and
// connects it to the world. It follows the shell's output as it is emitted so
// that every native client gets it with the right scope, epoch and stream
// offset; turns a program's colour command into an open query and sends the
// capture descriptor to the clients that can answer; feeds client
// observations into the state; and after every step settles: writes finished
// replies into the shell's input and tells the clients about released
// queries, failures and epoch changes.
//
// The session host owns one Appearance per shell (about 1 MiB: allocate it on
// the heap) and provides the side effects. The engine's colour commands (u8
// target values, RGB triples) become protocol operations here, in one place.
// Single-threaded: the session host's loop thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "app/appearance_state.h"
#include "app/native_ipc.h"
#include "app/native_protocol.h"
#include "base/error.h"
#include "terminal/protocols/native_color.h"

namespace kel::native_appearance {

namespace np = native_protocol;

struct Output {
  np::Epoch epoch = 0;
  std::uint64_t offset = 0;
  np::Bytes bytes;
  np::Scope scope = np::Scope::live;
};

struct QueuedInput {
  np::Bytes bytes;  // queued for the shell's input, not yet written
  bool bracketed_paste = false;
};

// What the session host does for the engine. A send or output that fails on
// one client's queue closes that client (the host's business) and never stops
// the others.
struct Effects {
  void* context = nullptr;
  void (*send)(void* context, np::Lifetime lifetime, const np::Packet& packet) = nullptr;
  void (*output)(void* context, np::Lifetime lifetime, const Output& output) = nullptr;
  appearance_state::Admission (*queue_input)(void* context, np::Bytes bytes) = nullptr;
  QueuedInput (*queued_input)(void* context) = nullptr;
  bool (*holds)(void* context, np::Lifetime lifetime) = nullptr;
  // Broken invariants; the session host stops with the error's name. Null
  // means fatal() below.
  void (*fatal)(void* context, Error error) = nullptr;
};

// A program's colour command as the engine found it.
struct Command {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::span<const np::Operation> operations;
  np::Family family = np::Family::palette;
  np::Terminator terminator = np::Terminator::st;
};

// The engine's command in protocol terms, its operations written to `storage`.
Command fromTerminal(const terminal::native_color::Command& command,
                     std::span<np::Operation, np::kMaxOperations> storage);

// Stops the process with the error's name on standard error.
[[noreturn]] void fatal(Error error);

class Appearance {
 public:
  struct Peer {
    np::Lifetime lifetime = 0;
    bool fenced = false;              // false: still receiving the replay
    std::optional<np::Epoch> epoch;   // fenced into (none while inactive)
  };

  Appearance();

  Result<void> connect(np::Lifetime lifetime);
  struct FencePoint {
    np::Epoch epoch = 0;
    std::uint64_t position = 0;
  };
  FencePoint fence(np::Lifetime lifetime);

  void beginOutput(np::Bytes bytes);
  void endOutput(const Effects& effects, std::uint64_t now);
  // No peer is connected and nothing an earlier one left is open (queries,
  // admissions, outcomes, transitions, a refresh): settling would change
  // nothing, so output needs no more than its stream offset counted.
  bool idle() const;
  // Closes the open chunk without settling when idle(); false, and nothing
  // done, otherwise. The host's per-chunk path when nobody takes output
  // through the appearance: no clock read, no effects called.
  bool endIdleOutput();
  bool command(const Effects& effects, std::uint64_t now, const Command& command);
  // ProtocolViolation for a client's bad observation (close that client).
  Result<void> observe(const Effects& effects, std::uint64_t now, np::Lifetime lifetime,
                       const native_ipc::Observation& observation);
  void subscription(const Effects& effects, std::uint64_t now, bool enabled);
  void rawInteractive(const Effects& effects, std::uint64_t now, std::uint32_t count);
  void inputWritten(np::Bytes bytes, bool bracketed_paste);
  void prepare(const Effects& effects, std::uint64_t now);
  void settle(const Effects& effects, std::uint64_t now);
  // prepare and settle: timers advance.
  void tick(const Effects& effects, std::uint64_t now);
  std::optional<int> pollTimeoutMs(std::uint64_t now) const;
  // Starts the arbitration over: open queries, selections and epochs are
  // dropped; connected peers stay, fenced ones as inactive. For a host that
  // found the arbitration broken and goes on. Nothing is sent.
  void reset();

  std::uint64_t offset() const { return offset_; }
  std::uint64_t position() const;
  const appearance_state::State& state() const { return state_; }
  const Peer* peer(np::Lifetime lifetime) const;

 private:
  struct Chunk {
    np::Bytes bytes;
    std::uint64_t base = 0;
    std::size_t emitted = 0;
  };
  struct Sent {
    np::Key key;
    np::Selection selection;
  };

  void emitTo(const Effects& effects, std::size_t upto);
  void sendFenced(const Effects& effects, const np::Packet& packet);
  void check(const Effects& effects, Result<void> r);

  appearance_state::State state_;
  std::array<std::optional<Peer>, appearance_state::kClients> peers_;
  std::uint64_t offset_ = 0;
  std::optional<Chunk> chunk_;
  std::array<std::optional<Sent>, appearance_state::kSlots> selections_;
  std::optional<np::Selection> refresh_sent_;
  appearance_state::PasteFence written_;
};

}  // namespace kel::native_appearance
