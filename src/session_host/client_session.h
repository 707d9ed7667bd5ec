// The session host core's side of an interactive attach: the client record,
// the dispatcher for frames a host sends (output, size requests, goodbye,
// session switch), the final drain of a connection, and the record that
// puts the user's terminal into raw mode and restores it. The attach verb's
// loop owns all of it; single-threaded.
#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "session_host/ipc.h"

namespace kel::loop {

// What the host said about ending the connection. A malformed goodbye, or
// two that differ, spoil it for good.
struct GoodbyeReceiver {
  enum class State : std::uint8_t { none_received, received, spoiled };
  State state = State::none_received;
  ipc::Goodbye goodbye;
  void take(std::string_view payload);
  std::optional<ipc::Goodbye> value() const {
    return state == State::received ? std::optional<ipc::Goodbye>(goodbye) : std::nullopt;
  }
};

struct ClientResult {
  enum class Kind : std::uint8_t { local_detach = 0, stdin_eof = 1, server_closed = 2, switch_session = 3 };
  std::optional<std::string> session_name;
  std::optional<std::string> cwd;
  Kind kind = Kind::server_closed;
  std::optional<ipc::Goodbye> goodbye;
};

struct OutputObserver {
  void* context = nullptr;
  void (*first_output)(void*) = nullptr;
};

struct ClientIo {
  std::optional<OutputObserver> output_observer;
  int socket_fd = -1;
  int stdin_fd = 0;
  int stdout_fd = 1;
  int wake_fd = -1;
  bool detach_key_enabled = false;
};

class ClientSession {
 public:
  explicit ClientSession(ClientIo io) : fds(io) {}

  std::optional<std::uint64_t> detach_latched_at;  // monotonic ns
  ClientIo fds;
  std::string sock_write_buf;
  ipc::SocketBuffer read_buf{ipc::BufferKind::peer};
  std::string stdout_buf;
  GoodbyeReceiver goodbye;

  // Applies every complete frame; returns a switch_session result as soon as
  // a Switch frame is met (later frames stay unconsumed).
  Result<std::optional<ClientResult>> dispatchFrames(bool replies_allowed);
  // Collects the host's last output and its reason for ending, for at most
  // 250 ms; nothing more is sent to the host.
  Result<ClientResult> terminalDrain();
};

}  // namespace kel::loop

namespace kel::session {

// The user's terminal in raw mode for the length of an attach.
class InteractiveTerminal {
 public:
  // Saves and switches standard input to raw mode when it is a terminal,
  // then clears the screen on standard output.
  static InteractiveTerminal setUp(int stdin_fd, int stdout_fd);
  // Restores the saved modes (dropping unread input) and resets the terminal.
  void deinit();

  int stdin_fd = 0;
  int stdout_fd = 1;
  std::optional<termios> original_termios;
};

}  // namespace kel::session
