// The session record of one session host and its connected clients.
//
// host_record::Record is built by the attaching client, carried into the host by the
// fork, and from then on owned by the host's single loop thread. The host
// framework has no event loop of its own: ensureSession() creates or reuses a
// host, the forked host starts the shell under a pseudo-terminal, runs the
// installed `daemon_loop` hook and tears the shell's process group down when
// it returns. Before every signal to or reap of the shell's group the host
// proves the group it recorded at spawn is still the shell's and its own.
// Single-threaded: creator steps on the caller's thread, everything else on
// the host's only thread.
//
// Also the attach client's side of a connection (ClientSession): the frame
// dispatcher and the final drain, run on the attach verb's thread.
//
// The implementation spreads over host_record_start.cpp (create or reuse a host),
// host_record_requests.cpp, host_record_client_close.cpp, host_record_teardown.cpp and
// host_record_client_session.cpp.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/assert.h"
#include "base/error.h"
#include "base/io_ctx.h"
#include "base/refusal_fold.h"
#include "session_host/cfg.h"
#include "session_host/daemonize.h"
#include "session_host/embedder.h"
#include "session_host/ipc.h"
#include "session_host/paste.h"
#include "session_host/send_paste_host.h"
#include "session_host/send_queue.h"
#include "terminal/model/terminal.h"

namespace kel::snapshot_server {
class Server;
}
namespace kel::host_record {

// What the host knows of the shell's process group.
struct PtyChild {
  enum class Tag : std::uint8_t { unavailable = 0, active = 1, finished = 2, reaped = 3 };
  Tag tag = Tag::unavailable;
  pty_group::Group group;      // active, finished
  std::uint32_t raw_status = 0;  // reaped
};

struct HistoryLimits {
  std::size_t legacy_bytes = 67108864;
  std::size_t legacy_reply_max = 8388608;
  std::uint32_t bounded_slots = 8;
  std::uint32_t stall_ms = 10000;
};

// What a client's queued history reply holds of the shared history budgets:
// nothing, bytes of the full-history budget, or one bounded slot.
struct HistoryReservation {
  enum class Kind : std::uint8_t { none = 0, legacy = 1, bounded = 2 };
  Kind kind = Kind::none;
  std::size_t bytes = 0;  // legacy only
};

// One connected client.
struct Client {
  explicit Client(int fd) : socket_fd(fd) {}
  std::optional<std::uint64_t> history_stall_since;  // monotonic ns
  ipc::SocketBuffer read_buf{ipc::BufferKind::kel_request};
  send_queue::Queue write_buf;
  std::size_t history_tail_queued_len = 0;
  HistoryReservation history_reservation;
  std::optional<std::string> env_str;
  int socket_fd = -1;
  bool has_pending_output = false;
  bool is_terminal = false;
  bool is_reader = false;
  // The last history page it was sent was not the last: the host owes it
  // the rest of a read it began, however long it takes over the page (a
  // pager that shows one screen at a time).
  bool read_unfinished = false;

  // Closes the socket and drops what is still queued for it.
  void deinit();
};

// The host's decision on a send-and-paste request.
using TextAdmission = send_paste_host::TextAdmission;
using Admission = send_paste_host::Admission;

class Record {
 public:
  Record(const cfg::Cfg& cfg, std::string session_name);
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record();

  // --- the record ---
  std::string cwd_path;  // local absolute start directory, empty for none
  std::string socket_path;
  std::string pty_write_buf;
  std::vector<std::unique_ptr<Client>> clients;
  std::map<std::string, std::string> labels;
  std::uint64_t reflows = 0;
  std::optional<std::vector<std::string>> command;
  // One line the creator wants shown at the head of a new shell's screen:
  // printable ASCII, at most 240 bytes (kept as given otherwise unchecked
  // here; the loop drops any other byte before writing it).
  std::optional<std::string> birth_notice;
  std::string cwd;  // file URL
  std::string session_name;
  const cfg::Cfg* cfg;
  HistoryLimits history_limits;
  embedder::Hooks embedder_hooks;
  std::string shell = "/bin/sh";
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> task_ended_at;
  int pty_fd = -1;
  std::optional<int> leader_client_fd;
  pid_t pid = 0;
  PtyChild pty_child;
  bool is_task_mode = false;
  std::array<char, 4> task_id{'0', '0', '0', '0'};
  bool has_had_client = false;
  bool quiet = false;
  bool has_pty_output = false;
  std::optional<std::uint8_t> task_exit_code;
  // The persist ticks fail (from the first failure to the next success):
  // Info tells the listings that this shell can't be saved.
  bool unsaved = false;
  bool running = true;

  // --- start-up (creator) ---
  // Fails with ShellLogUnavailable, and `log_refusal` saying why, when the
  // host could not set up the shell's log in cfg->log_dir.
  Result<void> ensureSession();
  std::optional<Error> log_refusal;
  // With ShellBirthNoEffect, what the birth writer said of the file that
  // refused the shell's birth record (opaque here), when it named one.
  std::optional<std::string> birth_refusal;
  // With ShellBirthNoEffect, what lay at a name of the home that refused the
  // start before the host was forked (the host's socket, the shell's agent
  // socket), when the step named one.
  std::optional<name_refusal::Refusal> start_refusal;
  // Set by a failed ensureSession when nothing of the shell runs: the
  // failure came before the host was forked, or the host said it ended
  // with its shell reaped (its birth record or its log refused). A claimed
  // birth may then be handed back as having had no effect. On the host, set
  // before it tears down a shell whose log it could not set up.
  bool started_nothing = false;

  // --- teardown (host) ---
  // The grace and sweep waits read `clock`.
  void teardownAfterFork(int dir_fd, int listen_fd, daemonize::PtyInfo& pty,
                         const io_ctx::Clock& clock = io_ctx::systemClock());
  Result<void> signalPtyGroup(int sig);
  void hangUpProcessGroup();
  void killProcessGroup();
  Result<std::uint32_t> reapPtyChild();
  // Proves the recorded group is still the shell's and ours.
  Result<void> proveGroup() const;
  // At most `ms` on `clock` (the host loop's), woken by output.
  static void awaitTerminalOutput(int master_fd, int ms, const io_ctx::Clock& clock);
  void unlinkSocketOnTeardown(bool flag, int dir_fd);
  void deinit();

  // --- clients ---
  // `now_ms`: the caller's monotonic reading, for the folded line.
  void closeClient(std::size_t index, std::int64_t now_ms);
  // Lines about clients that a stream of connections repeats (a client gone,
  // a frame refused), folded per cause: one line a second with its count.
  static void writeClientLine(std::string_view cause, std::uint64_t repeated);
  static void writeClientRefusal(std::string_view cause, std::uint64_t repeated);
  refusal_fold::Fold client_lines{&Record::writeClientLine};
  refusal_fold::Fold client_refusals{&Record::writeClientRefusal};
  void shutdown();
  int historyStallTimeoutMs(std::uint64_t now_ns) const;

  // --- requests ---
  void setCwd(std::string_view report);
  Result<void> handleRun(Client& client, std::string_view payload);
  // The Info reply for `asker` (552 bytes).
  ipc::Info infoFor(const Client* asker) const;

  // History replies: each queues one reply frame on the client (or nothing
  // on an out-of-memory append) and fails only with ReplyQueued, when the
  // client still has an undrained history reply; the loop closes it then.
  Result<void> handleHistory(Client& client, terminal::Terminal& term, std::string_view payload);
  Result<void> handleHistoryTail(Client& client, terminal::Terminal& term, std::string_view payload);
  Result<void> handleHistoryPage(Client& client, terminal::Terminal& term, std::string_view payload);

  // Send and paste: checks the screen, expands key tokens, frames text as
  // a bracketed paste and queues the bytes whole or not at all.
  Admission admitSendPaste(const terminal::Terminal& term, const ipc::SendPasteRequest& request,
                           const std::optional<paste::Envelope>& envelope = std::nullopt);

  // The session's snapshot endpoint, owned by the loop; null without one.
  snapshot_server::Server* snapshot_owner = nullptr;

 private:
  friend struct HostRun;
};

// The record as the send-paste service sees it while it serves one request
// that arrived with the terminal `term`.
class SendPasteView final : public send_paste_host::Environment {
 public:
  SendPasteView(Record& record, const terminal::Terminal& term) : record_(record), term_(term) {}
  std::string_view sessionName() const override { return record_.session_name; }
  std::string_view socketDir() const override { return record_.cfg->socket_dir; }
  int ptyFd() const override { return record_.pty_fd; }
  Admission admit(const ipc::SendPasteRequest& request, const std::optional<paste::Envelope>& envelope) override {
    return record_.admitSendPaste(term_, request, envelope);
  }
  void rollback(std::size_t checkpoint) override {
    KEL_ASSERT(checkpoint <= record_.pty_write_buf.size());
    record_.pty_write_buf.resize(checkpoint);
  }

 private:
  Record& record_;
  const terminal::Terminal& term_;
};

// ---- The attach client's side of a connection ----
// The dispatcher for frames a host sends (output, size requests, goodbye,
// session switch) and the final drain of a connection. The attach verb's
// loop owns it; single-threaded.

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

// How long the attach client keeps reading a closing connection.
inline constexpr std::uint64_t kTerminalDrainBudgetNs = 250'000'000;

class ClientSession {
 public:
  // `clock` bounds the closing drain (the attach client's is the system's).
  explicit ClientSession(ClientIo io, const io_ctx::Clock& clock = io_ctx::systemClock())
      : fds(io), clock_(&clock) {}

  std::optional<std::uint64_t> detach_latched_at;  // monotonic ns
  ClientIo fds;
  std::string sock_write_buf;
  ipc::SocketBuffer read_buf{ipc::BufferKind::peer};
  send_queue::Queue stdout_buf{send_queue::Content::bytes};
  GoodbyeReceiver goodbye;

  // Applies every complete frame; returns a switch_session result as soon as
  // a Switch frame is met (later frames stay unconsumed).
  Result<std::optional<ClientResult>> dispatchFrames(bool replies_allowed);
  // Collects the host's last output and its reason for ending, for at most
  // kTerminalDrainBudgetNs on the session's clock; nothing more is sent to
  // the host.
  Result<ClientResult> terminalDrain();

 private:
  const io_ctx::Clock* clock_;
};

}  // namespace kel::host_record
