// The loop's private state, shared by the files of the event loop
// (host_loop.cpp: start-up, turn and end; host_loop_clients.cpp: client
// frames, Init, replay and input; host_loop_edges.cpp: accept edges).
// Loop thread only.
#pragma once

#include <poll.h>
#include <signal.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/place_table.h"
#include "session_host/attach_telemetry.h"
#include "session_host/cold_pages.h"
#include "session_host/host_loop.h"
#include "session_host/host_loop_native.h"
#include "session_host/host_loop_attach.h"
#include "session_host/host_loop_metadata.h"
#include "session_host/host_loop_pane.h"
#include "session_host/host_loop_services.h"
#include "session_host/focus_merge.h"
#include "session_host/ipc.h"
#include "session_host/snapshot_server.h"
#include "session_host/host_record.h"
#include "session_host/natural_exit_retry.h"
#include "session_host/host_loop_sidecars.h"
#include "session_host/persist_worker.h"
#include "session_host/program_stream.h"
#include "session_host/reader_turns.h"
#include "session_host/resurrect_seed.h"
#include "terminal/protocols/stream_terminal.h"
#include "terminal/model/terminal.h"
#include "termio/legacy_replay.h"
#include "session_host/client_metadata.h"

namespace kel::host_loop {

inline constexpr std::size_t kClientQueueMax = 16777216;
// The queues of every attached terminal together: each may stall within its
// own cap (a suspended laptop, flow control), and past this total the one
// that has gone longest without reading loses its queue.
inline constexpr std::size_t kClientQueuesTotalMax = 2 * kClientQueueMax;
// A connection that has not attached and holds the start of a frame it does
// not finish is closed after this long, as the daemon's other services close
// a cut frame.
inline constexpr std::int64_t kCutFrameMs = 5000;
// A connection that has not attached and is silent (sends no frame, waits
// on no answer, is owed nothing) for this long is closed: kel's own clients
// send their next request within milliseconds, on a loaded machine within
// a second. One the host owes bytes, or the rest of a read it began, is
// never silent: it is bounded by its queue cap alone.
inline constexpr std::int64_t kSilentMs = 5000;
// Connections that have not attached at most (new ones, control
// connections, clients promoted before their Init, history readers); a
// quarter of the descriptor limit when that is lower. At the bound a
// newcomer takes the place of the one silent the longest (place_table.h);
// only when every one of them speaks is the newcomer refused, at once.
inline constexpr std::size_t kUnattachedMax = 256;
// Connections taken from the listening socket in one turn at most: a full
// backlog (128) of a flood ahead of kel's own clients is worked through in
// one turn rather than one connection a turn, and the poll of every place
// that a turn costs is paid once for the lot.
inline constexpr std::size_t kAcceptsPerTurn = 128;
// Within those, after every this many the turn looks whether the shell, an
// attached terminal or a history reader has something for it, and if so
// leaves the rest of the backlog to the next turn: the flood's accepts never
// come before their work.
inline constexpr std::size_t kAcceptsBetweenLooks = 16;
// Shell output held for a new connection that may attach, for its first
// second, for at most this many connections at once.
inline constexpr std::size_t kEdgeHeldMax = 262144;
inline constexpr std::size_t kHoldingEdgesMax = 16;
inline constexpr std::int64_t kHoldMs = 1000;
// A primary screen of this many rows behind an active alternate screen is
// replayed page by page to a client without the history transfer.
inline constexpr std::size_t kLegacyPagedRows = 257;

enum class ClientRole : std::uint8_t { unknown = 0, interactive = 1, probe = 2, reader = 3 };
std::string_view roleName(ClientRole r);

enum class CloseReason : std::uint8_t {
  read_error = 0,
  read_eof = 1,
  write_error = 2,
  hup = 3,
  detach = 4,
  detach_all = 5,
  output_overflow = 6,
  native_control_overflow = 7,
  native_protocol_error = 8,
  goodbye = 9,
  goodbye_timeout = 10,
  history_stall = 11,
  // A connection that had not attached made room for a newer one.
  unattached_limit = 12,
  // A connection that had not attached left a frame unfinished too long.
  frame_deadline = 13,
  // A connection that had not attached did nothing for kSilentMs.
  silent = 14,
};
std::string_view closeReasonName(CloseReason r);

// Where one connection stands with the host, from its accept to its close.
// Never stored: read off the connection's own state by Host::standingOf
// (an edge's phase; a client's role, attach and failure), so it cannot
// fall out of step with it. The deadlines (silence, cut frames), the bound
// on connections that have not attached and the output fan-out read it.
enum class Standing : std::uint8_t {
  accepted = 0,    // no whole first frame yet
  answering = 1,   // one-shot control requests answered on its accept edge
  unattached = 2,  // a client before its Init: promoted early, a history reader, an answered control connection
  attached = 3,    // a terminal that sent Init, or a native channel: takes live output, no idle deadline
  closing = 4,     // its last bytes leave (a final answer, an overflow goodbye), then it is closed
};
std::string_view standingName(Standing s);
// Counts toward the bound of connections that have not attached.
inline bool unattached(Standing s) {
  return s == Standing::accepted || s == Standing::answering || s == Standing::unattached;
}

// What a connection's one deadline counts from; carried from its accept
// edge into the client it becomes.
struct Place {
  // Monotonic ms of its last sign of life: its accept, a frame it finished,
  // bytes it read of what it was sent.
  std::int64_t heard_ms = 0;
  // The process at its other end (0 when it cannot be told): a place of a
  // process that already lost one gives way without the floor.
  pid_t holder = 0;
  // Since when it holds the start of a frame it has not finished.
  std::optional<std::int64_t> cut_since_ms;
  // Times the frame a connection that has not attached leaves cut (a whole
  // one waiting for its turn is not cut): the bytes it has sent are `buf`.
  void timeCut(const ipc::SocketBuffer& buf, bool not_attached, std::int64_t now_ms) {
    if (not_attached && buf.pending() > 0 && !buf.peek()) {
      if (!cut_since_ms) cut_since_ms = now_ms;
    } else {
      cut_since_ms.reset();
    }
  }
};

// A client's focus as the merge sees it.
struct Presence {
  enum class State : std::uint8_t { unreported = 0, unfocused = 1, expired = 2, focused = 3 };
  State state = State::unreported;
  std::uint64_t expires_ns = 0;  // focused only
  std::uint32_t idle_ms = 60000;
};
// "KEL_OPERATOR_IDLE_MS": decimal milliseconds, underscores allowed between
// digits, 5000 to 3600000; else 60000.
std::uint32_t operatorIdleMs(std::optional<std::string_view> value);

// The loop's record of one client, parallel to the core's client list.
struct ClientLoopMeta {
  std::int64_t connected_at_ms = 0;
  focus_merge::Scanner focus_scanner;
  Presence presence;
  ClientRole role = ClientRole::unknown;
  short polled_revents = 0;
  // Set while this turn's poll entry is built: the client may send input
  // (no parked native input, not a reader held out of its turn).
  bool input_ready = true;
  // A reader reached by this turn's reader gate.
  bool turn_reached = false;
  bool output_overflowed = false;
  // A terminal whose queue overflowed is sent its goodbye saying so and is
  // closed once that left, or when it hangs up.
  bool overflow_notice = false;
  bool raw_interactive = false;
  // Visited by this turn's client pass.
  bool visited = false;
  // The order of admission, oldest lowest.
  std::uint64_t admitted_seq = 0;
  // The peer has read some of what it was sent; when it last did (monotonic
  // ns), for a terminal the live output reaches.
  bool ever_read = false;
  std::uint64_t last_read_ns = 0;
  Place place;
  NativeSlot native;
  // The client reports the operator's presence itself: its focus does not
  // expire with idle time (declared with its attach capabilities).
  bool operator_presence = false;
  // When the client's input last reached the shell's input queue.
  struct InputReceipt {
    std::uint64_t monotonic_ns = 0;
    std::int64_t wall_ms = 0;
  };
  std::optional<InputReceipt> last_input;
  // A history reader waiting for its reader turn.
  reader_turns::Pending pending;
  // Declared by the client before its Init (extension tags).
  AttachCaps attach_caps;
  std::optional<AttachNotice> attach_notice;
  PresentationBinding presentation_view;
  // What the client is still owed of the history, and since when a step of
  // it waits behind fresh input (monotonic ns).
  HistoryOwed history;
  std::optional<std::uint64_t> history_wait_ns;
  // A paged replay of a large primary screen behind the alternate screen.
  std::shared_ptr<termio::legacy_replay::Replay> replay;
  std::uint64_t last_page_ns = 0;
  // The client's side of the metadata registry.
  client_metadata_registry::Connection diagnostic;
};

// One connection that is not yet a client.
// Its phase says which handler reads its next frame and where it stands;
// its place (silence, cut frame) decides whether it keeps its connection. `watching`
// is only the end of the loop's: an idle new edge given the last output.
struct AcceptEdge {
  enum class Phase : std::uint8_t { first_frame = 0, watching = 1, control = 2, reply_then_close = 3, dismiss_await = 4 };
  enum class Hold : std::uint8_t { holding = 0, released = 1, dropped = 2 };

  explicit AcceptEdge(int f) : fd(f) {}
  AcceptEdge(const AcceptEdge&) = delete;
  AcceptEdge& operator=(const AcceptEdge&) = delete;
  ~AcceptEdge();

  ipc::SocketBuffer read_buf{ipc::BufferKind::kel_request};
  send_queue::Queue write_buf;
  send_queue::Queue held;
  // The probe answer's and the dismissal's own deadline.
  std::optional<std::int64_t> deadline_ms;
  int fd = -1;
  Phase phase = Phase::first_frame;
  Hold hold = Hold::holding;
  bool input_started = false;
  bool received = false;
  std::int64_t accepted_ms = 0;
  // Tells this edge apart from a later one in the same slot.
  std::uint64_t serial = 0;
  Place place;
  // A dismissal waiting for its second frame: the exchange so far.
  std::string dismiss_context;
};

// What a turn does with an edge after its step.
struct EdgeStep {
  enum class Kind : std::uint8_t { pending = 0, closed = 1, kill_session = 2, promote = 3 };
  Kind kind = Kind::pending;
  bool reader = false;  // promote: as a history reader
  std::string consumed;  // promote: a frame already taken, encoded again
  std::string_view reason;  // closed: why, for its close record
};

// Numbered end records: "daemon_epilogue seq=<n> event=<event> session=<name>".
struct EpilogueLog {
  std::string_view session;
  std::uint32_t seq = 0;
  void note(std::string_view event);
  void goodbyeQueued(std::string_view cause, std::size_t clients);
};

enum class PtyDrainResult : std::uint8_t { drained = 0, yielded = 1, eof = 2 };

struct PtyReadCost {
  std::uint64_t bytes = 0;
  std::uint64_t ns = 0;
  std::size_t bytesWithin(std::uint64_t elapsed_ns) const;
};

// When the next persist tick is due, in wall-clock milliseconds.
struct PersistSchedule {
  std::int64_t interval_ms = 0;
  std::int64_t next_deadline_ms = 0;
  void init(std::int64_t now_ms) { next_deadline_ms = now_ms + interval_ms; }
  bool takeDue(std::int64_t now_ms);
  std::optional<std::int64_t> pollTimeoutMs(std::int64_t now_ms) const;
};

// The loop's side of one persist report line.
struct PersistTickFields {
  std::int64_t interval_ms = 0;
  std::int64_t next_deadline_ms = 0;
  int poll_timeout_ms = -1;
};

// "persist.tick ..." for one attempt (and the warnings of a failed one).
void logPersistAttempt(std::string_view session, const persist_worker::Attempt& a, const PersistTickFields& f,
                       std::size_t clients);

// The notice as the terminal receives it: printable ASCII, at most 240 bytes.
std::string birthNoticeText(std::string_view notice);
// Writes the notice and a line end through the terminal's stream.
void seedBirthNotice(terminal::Terminal& term, std::string_view notice);

class Host {
 public:
  Host(embedder::DaemonLoopContext& ctx, RestartCause cause, const Services& services);
  ~Host();
  Result<void> run();

 private:
  // --- start-up, turn and end (host_loop.cpp) ---
  Result<void> startUp();
  Result<bool> turn();  // false: the loop ends
  void endSequence();
  bool checkSigterm();
  void beginSigtermShutdown(std::string_view label);
  void publishShellDetached();
  bool terminateShellWorkload(natural_exit_retry::Origin origin);
  std::optional<ipc::Goodbye> observeLoopEnd(std::int64_t end_start);
  bool statusAvailable(std::uint32_t& raw);
  void discardTerminalOutput();
  void drainClientQueues(std::int64_t end_start);
  std::optional<int> composeTimeout(const io_ctx::ClockReading& plan);

  // --- persistence and resurrection (host_loop_persist.cpp) ---
  Result<void> createTerminal(const ipc::Resize& init_size);
  void settleStateDir();
  void reportPersistAttempt(const persist_worker::Attempt& a);
  void completeResurrectConsume();
  // The one-line notice of failing persist ticks on terminal client `c`'s
  // last row, when they fail.
  void noticePersistFailing(host_record::Client& c);
  // `foreground`: the group foregroundGroup() sampled for the same moment,
  // which the program status is told too (one sample serves both).
  void sampleObserved(std::int64_t now_ms, std::optional<std::int32_t> foreground);
  void observeTitle();
  void persistAfterPoll(short completion_revents);
  void persistAtEnd();
  PersistTickFields tickFields() const;

  // --- the shell side ---
  // `input_waiting`: a client's input is ready this turn; the running-phase
  // drain then stops after one read so the input reaches the shell without
  // waiting behind a whole budget of output.
  PtyDrainResult drainPtyOutput(bool exited_phase, bool input_waiting = false);
  void fanOut(std::string_view chunk);
  // While the live-output queues together pass kClientQueuesTotalMax, the
  // largest one goes as an overflow of its own.
  void boundQueuedOutput();
  bool flushPtyInput();
  void syncFocus(std::uint64_t now_ns);

  // --- clients (host_loop_clients.cpp) ---
  void clientPass();
  // False when the client was closed or the pass must end.
  enum class FrameOutcome : std::uint8_t { next, client_gone, end_pass, end_turn, end_loop };
  FrameOutcome serveFrames(std::size_t i, bool preroll);
  FrameOutcome dispatch(std::size_t i, const ipc::Frame& f, bool preroll);
  void forwardClientInput(std::size_t i, std::string_view bytes);
  Result<void> applyInitMessage(std::size_t i, std::string_view payload);
  void applyResizeProposal(const ipc::Resize& proposal);
  Result<void> resizeTerminalTrackingReflow(const Geometry& g);
  void appendTitleReplay(host_record::Client& c);
  void answerInfo(host_record::Client& c);
  Result<void> handleProgramSendPaste(send_queue::Queue& write_buf, std::string_view payload);
  bool queueClientOutput(host_record::Client& c, std::string_view chunk);
  Result<bool> flushClientOutput(host_record::Client& c);  // true: bytes moved
  void closeClientAttributed(std::size_t i, CloseReason reason);
  // Client `i` overflowed (its own cap, or the total): what it was queued is
  // dropped, and a terminal is queued the goodbye that says so.
  void overflowClient(std::size_t i);
  // A connection's standing, read off its state: an edge's from its phase;
  // client `i`'s attached once it sent Init or holds a native channel,
  // closing once it overflowed or its channel failed.
  static Standing standingOf(const AcceptEdge& e);
  Standing standingOf(std::size_t i) const;
  // The one rule of a place lost for what the connection did itself: a cut
  // frame past its deadline or silence past its grace; none while it
  // speaks (a whole request waits for the host, or the host owes it bytes
  // or the rest of a read). The time left otherwise.
  struct PlaceVerdict {
    std::optional<CloseReason> close;
    std::optional<std::int64_t> left_ms;
  };
  static PlaceVerdict judgePlace(const Place& p, Standing standing, bool speaks, std::int64_t now_ms);
  // Whether a connection speaks: the one question both the silence grace
  // and the full table ask.
  static bool edgeSpeaks(const AcceptEdge& e);
  bool clientSpeaks(std::size_t i) const;
  // What a newcomer would meet at `now_ms`: room, the place that gives way
  // (an edge slot or a client index), a refusal, or a wait.
  struct Room {
    place_table::Admission admission;
    bool edge = false;
    std::size_t index = 0;
  };
  Room roomFor(std::int64_t now_ms) const;
  // roomFor's lists, kept between its calls: it runs for every connection a
  // flood turns over, and allocates nothing once they have grown.
  mutable std::vector<place_table::Place> room_places;
  mutable std::vector<std::pair<bool, std::size_t>> room_at;
  // Closes the place that gives way, with its close record.
  void giveWay(const Room& room);
  // A connection held by `holder` ended: one that ended of its own accord
  // (it hung up, detached, or took its last answer) clears its process.
  void placeEnded(pid_t holder, std::string_view reason);
  // Refuses the accepted `fd` at once with the goodbye that says why.
  void refuseCrowded(int fd);
  // Closes clients whose place ran out; the time left until the next.
  void closeLapsedClients(std::int64_t now_ms);
  std::optional<std::int64_t> lapsePollTimeoutMs(std::int64_t now_ms) const;
  // Notes a client's frame and what it read; times a frame it left cut.
  void noteClientHeard(std::size_t i, bool heard, std::int64_t now_ms);
  bool queueGoodbye(host_record::Client& c, const ClientLoopMeta* m, const ipc::Goodbye& g);
  void sayGoodbyeDetachedAll(std::size_t i);
  void markHistoryReader(std::size_t i);
  void closeStalledHistoryClients(std::uint64_t now_ns);
  CellSize terminalCell() const;
  void appendClient(int fd, ClientLoopMeta meta);

  // --- native clients (host_loop_native.cpp) ---
  void startNative();

  // --- the snapshot endpoint (host_loop_snapshot.cpp) ---
  void startSnapshotEndpoint();
  void appendSnapshotPollFds();
  void serviceSnapshotEndpoint();
  void maintainSnapshotEndpoint();  // expiry only, no accepts
  void stopSnapshotEndpoint();
  // --- the client-metadata endpoint (host_loop_metadata.cpp) ---
  void startMetadataServer();
  // The terminal's foreground process group, when there is one.
  std::optional<std::int32_t> foregroundGroup() const;
  void serviceMetadataServer();
  std::optional<FrameOutcome> nativeFrame(std::size_t i, const ipc::Frame& f, bool preroll);
  void closeNativeClient(std::size_t i, Error e);
  enum class NativeVisit : std::uint8_t { serve, skip_read, gone };
  NativeVisit nativeVisit(std::size_t i);
  bool nativeServiceOutput(std::size_t i);  // true: served here (or closed)
  bool nativeFanOut(std::size_t i, std::string_view chunk);  // true: not a plain client for this chunk
  bool nativeWantsPlain(std::size_t i) const;
  bool nativeAccepted(std::size_t i) const;
  void nativeDrainAtEnd(std::int64_t end_start);
  // --- attach history and paged replays (host_loop_history.cpp) ---
  void startHistoryDrain(std::size_t i);
  void serviceHistoryDrain(std::size_t i, const HistoryDrainTurn& t);
  void stepHistoryDrain(std::size_t i);
  void restartHistoryDrain(std::size_t i, const termio::attach_history::Drain& ended, std::uint32_t settle_ms);
  void queueTruncatedEnd(host_record::Client& c, std::uint64_t nonce);
  Result<std::size_t> queueLegacyReplay(std::size_t i, bool history_apc);
  void stepLegacyReplay(std::size_t i);
  void historyPass(std::uint64_t now_ns);
  std::optional<std::int64_t> historyRestartPollTimeoutMs(std::int64_t now_ms) const;
  std::optional<std::int64_t> historyDrainPollTimeoutMs(std::uint64_t now_ns) const;
  std::optional<std::string> serializeGuarded(ReplayHistory history, ReplayScope scope);

  // --- extension tags (host_loop_tags.cpp) ---
  void dispatchKelTag(std::size_t i, std::uint8_t tag, std::string_view payload, std::string_view prefix);
  void declareClientMetadata(std::size_t i, std::string_view payload);

  // --- pane-open timing (host_loop_pane.cpp) ---
  void initPaneOpen();
  void emitPaneOpen();
  void onInitSized();
  void onFirstClient();
  void onFirstClientOpened();
  void onFirstPtyOutput();
  void paneOpenTurn(std::uint64_t now_ns);

  // --- accept edges (host_loop_edges.cpp) ---
  bool edgesAccepting(std::int64_t now_ms) const;
  std::optional<int> edgesTimeoutMs(std::int64_t now_ms) const;
  void edgePollFd(const AcceptEdge& e, pollfd& p) const;
  // The slot of the accepted edge, if one was taken.
  // `room`: what the newcomer meets; `more`: the listener may hold another
  // connection.
  std::optional<std::size_t> acceptEdge(std::int64_t now_ms, const Room& room, bool& more);
  Result<EdgeStep> stepEdge(AcceptEdge& e, short revents, std::int64_t now_ms);
  Result<std::optional<EdgeStep>> classifyFirst(AcceptEdge& e, std::int64_t now_ms);
  Result<std::optional<EdgeStep>> serveControl(AcceptEdge& e, std::int64_t now_ms);
  std::optional<EdgeStep> checkDeadline(AcceptEdge& e, std::int64_t now_ms);
  void endHold(AcceptEdge& e);
  EdgeStep startProbe(AcceptEdge& e, std::string_view payload, std::int64_t now_ms);
  EdgeStep startDismiss(AcceptEdge& e, std::string_view payload, std::int64_t now_ms);
  std::optional<EdgeStep> serveDismiss(AcceptEdge& e);
  EdgeStep finish(AcceptEdge& e, std::string_view reason);
  bool peerFinished(const AcceptEdge& e) const;
  // Closes the edge in `slot` with its close record.
  void closeEdge(std::size_t slot, std::string_view reason);
  void offerEdgeOutput(std::string_view chunk);
  bool promote(std::size_t slot, const EdgeStep& step);
  void stepEdges(short listen_revents, bool accepts_polled);
  // Whether the shell, an attached terminal or a history reader has bytes
  // for the host now (one poll that does not wait).
  bool readersWaiting();
  std::vector<pollfd> readers_waiting_fds;
  // Steps the edge in `slot` and acts on the step; false when the turn must end.
  bool stepEdgeSlot(std::size_t slot, short revents, std::int64_t now_ms);

 public:
  embedder::DaemonLoopContext& ctx;
  host_record::Record& d;
  RestartCause cause;
  const Services& services;
  // Declared before the parts built from it (the persist pipeline).
  const io_ctx::Clock& clock;
  int pty_fd = -1;
  int listen_fd = -1;
  int wake_rd = -1;
  int wake_wr = -1;
  struct sigaction old_term {};
  struct sigaction old_chld {};
  bool term_installed = false;
  bool chld_installed = false;
  std::string kel_home;
  std::optional<std::string> state_dir;
  std::int64_t persist_interval_ms = 10000;
  std::unique_ptr<terminal::Terminal> term;
  std::unique_ptr<program_stream::NotifyingStream> stream;
  resurrect_seed::CaptureState capture;
  persist_worker::Pipeline persist{resurrect_seed::encodeFrozen, clock};
  PersistSchedule persist_schedule;
  ObservedSidecarState observed;
  int last_poll_timeout_ms = -1;
  std::optional<std::size_t> completion_poll_index;
  bool is_resurrect = false;
  bool seed_corrupt = false;
  bool seed_failed = false;
  bool term_restored_from_disk = false;
  bool state_dir_frozen = false;
  bool state_writes_allowed = false;
  bool resurrect_marker_pending = false;
  // The error of the persist ticks while they fail, from the first failure
  // to the next tick that succeeds: what the terminal shows from then on
  // would be lost with the host, so the attached terminals are told.
  std::optional<Error> persist_failing;
  std::vector<ClientLoopMeta> meta;
  std::uint64_t next_admitted_seq = 0;
  std::uint64_t next_edge_serial = 0;
  // The places of processes that redial, in the order they give way (the
  // longest silent first), as one batch of accepts first found them: each
  // later newcomer of the batch takes the next that is still silent, rather
  // than a walk over every place. An edge is its slot and the serial it had
  // then; a client, whose index moves as others close, its admitted_seq.
  struct QueuedPlace {
    bool edge = true;
    std::size_t slot = 0;
    std::uint64_t serial = 0;
  };
  std::vector<QueuedPlace> give_way_queue;
  std::size_t give_way_next = 0;
  void queueGiveWay(const Room& first);
  std::optional<Room> queuedRoom();
  std::size_t unattached_max = kUnattachedMax;
  // The processes whose places gave way at the bound, until a connection
  // of theirs ends of its own accord, which a flood that redials whenever
  // dropped never does: kel's daemon and clients hang up once answered.
  place_table::Returns returns;
  // Accept edges by slot; a free slot is empty and taken again first.
  std::vector<std::unique_ptr<AcceptEdge>> edges;
  std::optional<std::int64_t> backoff_until_ms;
  std::vector<pollfd> poll_fds;
  std::vector<std::optional<std::size_t>> edge_poll_index;
  focus_merge::Wire focus;
  std::unique_ptr<Workload> workload;
  natural_exit_retry::Retry natural_exit;
  EpilogueLog epilogue;
  PtyReadCost read_cost;
  LoopEnd loop_end = LoopEnd::shutdown;
  bool delete_snapshot = false;
  bool pty_eof = false;
  bool input_delivered = false;
  bool pty_output_this_turn = false;
  cold_pages::Schedule cold_pages;
  PaneOpenState pane;
  std::unique_ptr<client_metadata_registry::Pool> metadata_pool = std::make_unique<client_metadata_registry::Pool>();
  std::optional<std::uint64_t> last_input_delivered_ns;
  bool end_loop = false;
  std::size_t last_published_clients = 0;
  std::unique_ptr<NativeHost> native;
  // After the stream, which points at it, so it goes first.
  std::unique_ptr<ProgramHost> program;
  // The program resume capture, table, owner watcher and store writer
  // (host_loop_resume.cpp).
  std::unique_ptr<ResumeHost> resume;
  Result<void> startResume(std::string_view child_env);
  // This start's resume decision, from the pre-spawn step's payload: the
  // divider clause and, for a launched program, its launch file (whose
  // leftovers the host removes when its loop ends).
  void adoptResumeDecision();
  std::optional<std::string> resume_clause;
  // The device number of the shell's terminal (the slave side): major,
  // masked to 31 bits, high and minor low; none without a terminal.
  std::optional<std::uint64_t> ptySlaveDevice() const;
  std::unique_ptr<snapshot_server::Server> snapshot;
  MetadataSource metadata_source;
  std::unique_ptr<MetadataEndpoint> metadata_server;
  // Where this turn's poll set holds the metadata listener, while it does.
  std::optional<std::size_t> metadata_poll_index;
  // The turn ended by shedding a descriptor: the metadata service waits.
  bool shed_this_turn = false;

  // ---- the agent binding, close records, an exit that cannot finish
  // (host_loop_agent.cpp) ----
  // Takes over the prepared agent socket; the error is fatal to start-up.
  Result<void> adoptAgent();
  void appendAgentPollFds();
  void serviceAgent();
  // A natural termination that failed with no retry left: retried every
  // second. Once kExitStallMs have passed without success the loop ends if
  // nothing of the workload is left in the host's custody; otherwise the
  // host holds it (`held`), retrying every kExitStallHeldRetryMs, and ends
  // when its last process has exited.
  struct ExitStall {
    std::int64_t first_ms = 0;
    std::int64_t next_ms = 0;
    natural_exit_retry::Cause cause = natural_exit_retry::Cause::leader_exit;
    bool held = false;
  };
  static constexpr std::int64_t kExitStallRetryMs = 1000;
  static constexpr std::int64_t kExitStallMs = 10000;
  static constexpr std::int64_t kExitStallHeldRetryMs = 10000;
  void noteUnfinishedExit(natural_exit_retry::Origin origin, bool completed, std::int64_t now_ms);
  // True when the loop is to end (loop_end set).
  bool serviceExitStall(std::int64_t now_ms);
  std::unique_ptr<AgentBinding> agent;
  std::size_t agent_poll_index = 0;
  std::size_t agent_poll_count = 0;
  std::optional<ExitStall> exit_stall;
  attach_telemetry::CloseRateLimiter close_limiter;
  // Bulk readers wait for their turn (reader_turns.h).
  reader_turns::ReaderTurns reader_schedule;
  reader_turns::Plan reader_plan;
  reader_turns::TurnGate reader_gate;
  // Both clocks as this turn's poll returned: every pass after the poll
  // reads this one reading. startUp reads it before the first turn and
  // endSequence once more for the end.
  io_ctx::ClockReading turn_at;
  void planReaderTurn(std::uint64_t now_ns);
  // Whether reader `i` is served this turn; tracks its wait when it is not.
  bool readerTurnOpen(std::size_t i);
  // Whether client `i` may send input this turn: a native client whose
  // earlier input still waits for room retries it first.
  bool clientInputReady(std::size_t i);
  // The turn's one bulk production (a reader's history request or a
  // snapshot frame); it starts each turn as the reader plan's serve.
  snapshot_server::ProductionPermit production;
  reader_turns::Pending snapshot_accept_pending;
  // The accept edges as one reader-class party.
  reader_turns::Pending edges_pending;
  void noteEdgesPending(bool reached, bool accepts_polled);
  std::optional<std::size_t> snapshot_poll_index;
};

}  // namespace kel::host_loop
