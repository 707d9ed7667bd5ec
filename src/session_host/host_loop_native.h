// The event loop's seam for native app clients. A native client negotiates a
// native channel on the session socket and then carries typed packets inside
// IPC frames; its connection state, packet grammar, queues and the appearance
// arbitration (which native client answers a program's colour queries) live
// above the session host, so the loop only declares what it asks of them
// here and the embedder installs the real implementation
// (Services::makeNative). Without one, native frames are ignored like any
// unknown tag and a relay falls back to the plain protocol.
//
// The loop calls the hooks by client index into its client list (the same
// index as its metadata list). Loop thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/place_table.h"
#include "terminal/model/terminal.h"
#include "terminal/protocols/native_color.h"

namespace kel::host_record {
class Record;
}

namespace kel::host_loop {

struct ClientLoopMeta;
class ProgramHost;

// One client's native channel as the implementation keeps it; opaque here.
class NativeClient {
 public:
  virtual ~NativeClient() = default;
};

// The native fields of a client's loop record.
struct NativeSlot {
  std::shared_ptr<NativeClient> channel;  // created on first need
  // A failure recorded while serving others (fan-out, appearance effects);
  // the loop closes the client with its reason on the client's next visit.
  std::optional<Error> failure;
  // Wall-clock milliseconds of input still waiting for the shell's queue.
  std::optional<std::int64_t> input_arrived_ms;
};

// What the loop lends the native side. Every reference outlives it.
struct NativeLoop {
  host_record::Record& daemon;                 // clients, PTY input queue, session name
  std::vector<ClientLoopMeta>& meta;    // parallel to daemon.clients
  const terminal::Terminal& term;
  bool term_restored_from_disk = false;
  // The shell's program status, told of a native user's input.
  ProgramHost* program = nullptr;
  // The processes whose places gave way: an admission of one of them gives
  // way without the floor.
  place_table::Returns* returns = nullptr;
};

// What the app behind an accepted native channel last said of its view.
struct NativeUi {
  bool focused = false;
  bool foreground = false;
};

// How the shell's output reaches one client.
enum class NativeRoute : std::uint8_t {
  plain = 0,    // no native channel, or one committed to plain frames
  none = 1,     // mid-handshake, closed, or served through the appearance
  channel = 2,  // taken by the native channel (done by takeOutput)
};

class NativeHost {
 public:
  virtual ~NativeHost() = default;

  // Every frame read from client `i` passes here first: true when it was a
  // native frame and has been consumed, false when the loop dispatches it as
  // an ordinary frame; an error closes the client (closeNativeClient).
  virtual Result<bool> dispatchTag(std::size_t i, std::uint8_t tag, std::string_view payload) = 0;
  // Moves the client's plain reply frames onto its accepted channel.
  virtual Result<void> stageWrites(std::size_t i) = 0;
  // Writes whatever the channel holds to the client's socket; true when
  // bytes are still queued there afterwards.
  virtual Result<bool> flush(std::size_t i) = 0;
  // Whether the client's parked input, if any, could be queued now.
  virtual bool inputReady(std::size_t i) = 0;
  // A challenged client past its deadline: HandshakeTimeout (and the
  // admission is given back).
  virtual Result<void> expire(std::size_t i) = 0;
  // The Init of an accepted channel: stage, flush and relay the init fence.
  // False when the client has no accepted channel.
  virtual Result<bool> completeInit(std::size_t i) = 0;
  // Whether the client has an accepted channel.
  virtual bool accepted(std::size_t i) const = 0;
  // A peer that already sent input before it became a client: it may never
  // negotiate a native channel.
  virtual Result<void> markLegacy(std::size_t i) = 0;
  // The view report of client `i`'s accepted channel; none before the app
  // sent one, or without an accepted channel.
  virtual std::optional<NativeUi> uiReport(std::size_t i) const = 0;

  virtual NativeRoute route(std::size_t i) const = 0;
  // Bytes of shell output client `i`'s accepted channel still holds; 0
  // without one.
  virtual std::size_t queuedOutput(std::size_t i) const = 0;
  // The chunk onto the channel of a client routed `channel`.
  virtual Result<void> takeOutput(std::size_t i, std::string_view chunk) = 0;

  // Around each chunk of shell output, before and after the terminal and the
  // clients have it: the appearance hands it to its peers.
  virtual void beginOutput(std::string_view chunk) = 0;
  virtual void endOutput() = 0;
  // A program's colour command, its operations in colorStorage(); the
  // terminal still applies the action itself.
  virtual std::array<terminal::native_color::Operation, terminal::native_color::kMaxOperations>* colorStorage() = 0;
  virtual void colorCommand(const terminal::native_color::Command& command) = 0;
  // Bytes just written to the shell.
  virtual void inputWritten(std::string_view bytes, bool bracketed_paste) = 0;

  // Earliest deadline of the handshakes and the appearance, in ms.
  virtual std::optional<int> pollTimeoutMs() = 0;
  // Once per turn: the raw interactive count and the appearance's timers.
  virtual void reconcile() = 0;
};

}  // namespace kel::host_loop
