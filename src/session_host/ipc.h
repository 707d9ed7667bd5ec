// The frame format of every exchange on a session host's Unix socket, and the
// client calls other processes make to a host within one deadline.
//
// Wire format (all integers little-endian):
//
//   offset 0  u8   tag (ipc::Tag)
//   offset 1  u32  payload length
//   offset 5  3 bytes written as zero; readers never look at them, so a peer
//                  that leaves garbage there still talks to us
//   offset 8  payload
//
// A receive buffer refuses any header announcing more than 64 MiB, and the
// host's own buffers additionally apply requestAdmits(), the per-tag length
// grammar of frames a client may send. decodeHeader() is the one place that
// turns eight received bytes into a Header and applies both checks; nothing
// else reads raw headers.
//
// Payloads fixed here: Resize/Init (8- or 4-byte window size), Info (the
// 552-byte reply; readers also take the 808-byte form with a title), Goodbye
// (1 or 3 bytes). Callers: the host's event loop (replies, buffers of its
// clients), the attach client, probes and the verbs. Any thread; the calls
// keep no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/assert.h"
#include "base/error.h"

namespace kel::ipc {

enum class Tag : std::uint8_t {
  Input = 0,
  Output = 1,
  Resize = 2,
  Detach = 3,
  DetachAll = 4,
  Kill = 5,
  Info = 6,
  Init = 7,
  History = 8,
  Run = 9,
  Ack = 10,
  Switch = 11,
  Write = 12,
  TaskComplete = 13,
  LabelGet = 14,
  LabelSet = 15,
  LabelClear = 16,
  LabelData = 17,
  Send = 18,
  EnvGet = 19,
  EnvSet = 20,
  EnvData = 21,
  Capture = 22,
  SendResult = 23,
  SendPaste = 24,
  AgentDeclaration = 32,
  AgentState = 33,
  LoginSession = 34,
  AttachCaps = 128,
  HistoryTail = 129,
  offer = 130,
  Goodbye = 131,
  accept = 132,
  engine = 133,
  relay = 134,
  challenge_request = 135,
  challenge = 136,
  MetadataDeclaration = 137,
  HistoryPage = 139,
  PresentationBind = 140,
  Membership = 141,
  AttachNotice = 142,
  Unsupported = 255,
};

inline constexpr std::size_t kHeaderSize = 8;
// Largest payload a receive buffer lets through (a payload of exactly this
// many bytes passes).
inline constexpr std::uint32_t kMaxPayload = 67108864;

struct Header {
  std::uint8_t tag = 0;
  std::uint32_t len = 0;
};

using HeaderBytes = std::array<char, kHeaderSize>;
HeaderBytes encodeHeader(std::uint8_t tag, std::uint32_t len);
inline HeaderBytes encodeHeader(Tag tag, std::uint32_t len) {
  return encodeHeader(static_cast<std::uint8_t>(tag), len);
}

// What a receive buffer lets through.
enum class BufferKind : std::uint8_t {
  kel_request = 0,  // the host's clients: requestAdmits()
  dod_daemon = 1,   // fixed lengths for Capture, HistoryTail, HistoryPage
  peer = 2,         // only the 64 MiB limit
  // Headers of frames that are skipped unread: no limit at all, the length is
  // only counted off. For decodeHeader() alone; a receive buffer never stores
  // under it.
  discard = 3,
};

// True when the host admits a frame with this header from a client.
bool requestAdmits(Header h);

// The one decoder of raw header bytes: reads tag and length and refuses
// (MessageRefused) a length over 64 MiB or a header the kind does not admit
// (never under BufferKind::discard).
Result<Header> decodeHeader(std::span<const char, kHeaderSize> bytes, BufferKind kind);

struct Frame {
  std::uint8_t tag;
  std::string_view payload;
};

// The declaration a client may send about itself (tag 137) is at most this
// long; a longer one is stored as an empty declaration and its body dropped,
// so the connection stays open and the declaration reads as invalid.
inline constexpr std::uint32_t kMetadataDeclarationMax = 2048;

// The receive side of one connection: bytes not yet consumed, every header
// vetted before the bytes behind it are stored.
class SocketBuffer {
 public:
  explicit SocketBuffer(BufferKind kind) : kind_(kind) { KEL_ASSERT(kind != BufferKind::discard); }

  // One receive step (at most 4,096 bytes, one read call): returns the bytes
  // read, 0 at end of stream. On MessageRefused nothing of this read is kept.
  Result<std::size_t> read(int fd);
  // Stores bytes as if read; used by tests and by callers that received them
  // otherwise. Same vetting as read().
  Result<void> feed(std::string_view bytes);
  // Carries on, in a buffer that holds nothing yet, the stream another buffer
  // began: `prefix` (a frame it already handed out that this one must see
  // again) and its unread bytes, vetted anew under this buffer's kind, and
  // what no stored byte says, the rest of a declaration body it was
  // dropping. Nothing is kept on error.
  Result<void> takeOver(std::string_view prefix, const SocketBuffer& from);

  // Takes the next complete frame, or nullopt when none is complete yet. The
  // payload view stays valid until the next read().
  std::optional<Frame> next();

  // The next complete frame without taking it.
  std::optional<Frame> peek() const;
  // The bytes stored but not yet taken.
  std::string_view unread() const { return std::string_view(buf_).substr(head_); }

  std::size_t pending() const { return buf_.size() - head_; }
  BufferKind kind() const { return kind_; }

 private:
  // Where the vetting of the stored bytes stands between reads.
  struct Walk {
    std::size_t header_pending = 0;   // bytes of an incomplete header at the end
    std::uint32_t discard_remaining = 0;  // body of an oversized declaration still to drop
    std::uint32_t body_remaining = 0;     // body of the last vetted frame still to come
  };
  std::string buf_;
  std::size_t head_ = 0;
  BufferKind kind_;
  Walk walk_;
};

// Appends one frame to an outgoing byte list; the list is unchanged on error.
Result<void> appendMessage(std::string& list, std::uint8_t tag, std::string_view payload);
inline Result<void> appendMessage(std::string& list, Tag tag, std::string_view payload) {
  return appendMessage(list, static_cast<std::uint8_t>(tag), payload);
}

// Writes one frame with blocking writes, header first.
Result<void> send(int fd, Tag tag, std::string_view payload);

// --- Resize and Init -------------------------------------------------------

struct Resize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t xpixel = 0;
  std::uint16_t ypixel = 0;
  bool operator==(const Resize&) const = default;
};
inline constexpr std::size_t kResizeSize = 8;
inline constexpr std::size_t kResizeShortSize = 4;
std::array<char, kResizeSize> encodeResize(const Resize& r);
std::array<char, kResizeShortSize> encodeResizeShort(const Resize& r);
// 8- or 4-byte payload; anything else is Malformed.
Result<Resize> decodeResize(std::string_view payload);

// The window size of the terminal on fd, else of standard output, input or
// error, else of /dev/tty; 24 rows by 120 columns when none answers.
Resize getTerminalSize(int fd);

// --- Info ------------------------------------------------------------------

inline constexpr std::size_t kInfoSize = 552;
inline constexpr std::size_t kInfoWithTitleSize = 808;
inline constexpr std::size_t kInfoFieldMax = 256;
// Largest non-empty Info request payload a client may send.
inline constexpr std::size_t kInfoRequestMax = 463;

struct Info {
  std::uint64_t clients_len = 0;
  std::int32_t pid = 0;
  std::string cmd;  // at most 256 bytes
  std::string cwd;  // at most 256 bytes
  std::uint64_t created_at = 0;
  std::uint64_t task_ended_at = 0;
  std::uint8_t task_exit_code = 0;
  // Byte 545, the first of the padding: 1 while the host's persist ticks
  // fail. An older host writes 0 there and an older reader skips it.
  bool unsaved = false;
};
// Fields longer than 256 bytes are cut.
std::array<char, kInfoSize> encodeInfo(const Info& info);
// Takes the 552-byte form or the 808-byte form (title dropped); any other
// length, or a used length beyond its field, is Malformed.
Result<Info> decodeInfo(std::string_view payload);

// --- Goodbye ---------------------------------------------------------------

// output_overflow: this client fell so far behind the shell's output that
// its host dropped what it had queued and closes it (a kel that does not
// know the value sees the end of the stream without a goodbye).
// crowded: the host refused the connection at once, every place it keeps
// for connections that have not attached being held by one that speaks;
// sent before anything else on the connection, which is then closed.
enum class GoodbyeCause : std::uint8_t {
  detached_all = 1,
  shell_ended = 2,
  killed = 3,
  shutdown = 4,
  output_overflow = 5,
  crowded = 6,
};

struct ShellStatus {
  enum class Kind : std::uint8_t { exited = 1, signaled = 2 };
  Kind kind = Kind::exited;
  std::uint8_t value = 0;  // exit code 0..255 or signal 1..127
  bool operator==(const ShellStatus&) const = default;
};

struct Goodbye {
  GoodbyeCause cause = GoodbyeCause::shutdown;
  std::optional<ShellStatus> status;
  bool operator==(const Goodbye&) const = default;
};

inline constexpr std::size_t kGoodbyeMax = 3;
// Writes the 1- or 3-byte payload into out and returns the used part. Only
// well-formed values reach it.
std::string_view encodeGoodbye(const Goodbye& g, std::array<char, kGoodbyeMax>& out);
// The inverse; nullopt for a malformed payload.
std::optional<Goodbye> decodeGoodbye(std::string_view payload);

static_assert(sizeof(HeaderBytes) == kHeaderSize);
static_assert(kInfoSize == 8 + 4 + 2 + 2 + 2 * kInfoFieldMax + 8 + 8 + 1 + 7);
static_assert(kInfoWithTitleSize == 546 + 2 + kInfoFieldMax + 4);
static_assert(kResizeSize == 4 * sizeof(std::uint16_t) && kResizeShortSize == 2 * sizeof(std::uint16_t));

// --- Client calls within one deadline --------------------------------------

// One budget on the system's monotonic clock shared by every step of an
// exchange. A caller given a clock of its own starts one at that clock's
// reading and asks remainingMsAt with its later readings.
struct Deadline {
  std::uint64_t start_ns = 0;
  std::uint64_t budget_ns = 0;

  static Deadline after(std::uint64_t budget_ns);
  static std::uint64_t nowNs();
  // Remaining milliseconds rounded up and capped at INT32_MAX; nullopt once
  // the deadline has passed, read now or at `now_ns`.
  std::optional<int> remainingMs() const;
  std::optional<int> remainingMsAt(std::uint64_t now_ns) const;
};

// Polls fd for events; returns the reported events. Timeout or Transport.
Result<short> waitReady(int fd, short events, const Deadline& d);
// The exchanges below fail with Closed when the host closed or reset the
// connection (its end of stream, a hang-up), which says nothing of its
// health or its version, or HostCrowded when it refused the connection as
// crowded; Transport is any other failure of the socket.
Result<void> writeWithin(int fd, std::string_view bytes, const Deadline& d);
// Exactly buf.size() bytes.
Result<void> readExactWithin(int fd, std::span<char> buf, const Deadline& d);
// A connected non-blocking close-on-exec socket; SessionAbsent,
// ConnectionRefused, Timeout or Transport, the socket closed on error.
// PeerUidMismatch when the listener runs as another account: nothing is
// written to it.
Result<int> connectWithin(std::string_view path, const Deadline& d);
Result<int> finishConnectWithin(int fd, const Deadline& d);
// The payload of the next frame with `tag`, stored at the start of buf;
// frames of other tags are discarded. Malformed when it does not fit buf;
// HostCrowded when the host refused the connection as crowded.
Result<std::span<char>> readFrameWithin(int fd, Tag tag, std::span<char> buf, const Deadline& d);
// The payload of a Goodbye frame of `len` bytes, met while reading for
// another answer, read whole: HostCrowded when the host refused the
// connection as crowded, else nothing, and the caller reads on.
Result<void> takeGoodbyeWithin(int fd, std::uint32_t len, const Deadline& d);
// What a write to `fd` that met a closed connection reports: HostCrowded
// when the host's crowded goodbye waits unread in the socket, else Closed.
Error closedWriteError(int fd);

struct SessionProbeResult {
  Info info;
  int fd = -1;  // left open for a follow-up exchange
  SessionProbeResult() = default;
  SessionProbeResult(const SessionProbeResult&) = delete;
  SessionProbeResult& operator=(const SessionProbeResult&) = delete;
  SessionProbeResult(SessionProbeResult&& o) noexcept : info(std::move(o.info)), fd(o.fd) { o.fd = -1; }
  ~SessionProbeResult() { deinit(); }
  void deinit();
};

// Connects, asks for Info and returns it with the socket still open.
Result<SessionProbeResult> probeSessionBy(std::string_view path, const Deadline& d);
// One control question after the Info exchange that opens a control
// connection: `frame` (a whole message) is written and the host's first
// frame, whatever its tag, is read whole into `buf`, on that one connection:
// a host closes a connection only for what the connection did, so a closure
// is the caller's to report, never asked again. Errors: those of
// probeSessionBy, Timeout, Closed (the host closed the connection before it
// answered), Malformed (a frame longer than `buf`).
struct ControlAnswer {
  std::uint8_t tag = 0;
  std::string_view payload;  // within the caller's buffer
};
Result<ControlAnswer> askAfterInfo(std::string_view path, std::string_view frame, std::span<char> buf,
                                   const Deadline& d);
// The same exchange for a caller that asks nothing more: the request is
// followed by the end of this side's stream, so the host can answer and
// drop the connection in one pass of its loop; the socket is closed here.
Result<Info> probeInfoBy(std::string_view path, const Deadline& d);

// --- SendPaste and SendResult ----------------------------------------------
//
// SendPaste payload: u8 flags (bit 0 submit, bit 1 keys, bit 2 screen check,
// bit 3 the relay form, bits 4-7 zero); with a screen assertion the 32-byte
// expected screen hash; then the body. A probe is the single byte 4. The
// SendResult payload is the verdict's name in ASCII, no terminator.

inline constexpr std::size_t kScreenHashSize = 32;
inline constexpr std::size_t kSendPasteMax = 286755;

struct ScreenExpectation {
  enum class Kind : std::uint8_t { none = 0, probe = 1, assert_hash = 2 };
  Kind kind = Kind::none;
  std::array<std::uint8_t, kScreenHashSize> hash{};  // assert_hash only
};

struct SendPasteRequest {
  std::string_view body;
  bool submit = false;
  bool keys = false;
  ScreenExpectation screen;
};

enum class SendPasteResult : std::uint8_t {
  screen_mismatch = 0,
  screen_unavailable = 1,
  queued = 2,
  queue_full = 3,
  end_fence_in_body = 4,
  unknown_flags = 5,
};
std::string_view sendPasteResultName(SendPasteResult r);
std::optional<SendPasteResult> sendPasteResultFromName(std::string_view name);

// How a receiver reads a plain-form payload: an empty payload (answered
// "queued"), the relay form (bit 3, for relay admission), a request, or a
// malformed one (answered "unknown_flags").
struct SendPasteDecoded {
  enum class Kind : std::uint8_t { empty = 0, relay = 1, request = 2, unknown_flags = 3 };
  Kind kind = Kind::empty;
  SendPasteRequest request;
};
SendPasteDecoded decodeSendPaste(std::string_view payload);
// The payload of a request (flags, hash for an assertion, body).
std::string encodeSendPaste(const SendPasteRequest& r);

// Key tokens of a keys body, one byte each: 1 up, 2 down, 3 left, 4 right,
// 5 enter, 6 escape, 7 tab, 8 backspace, 9 home, 10 end, 11 page up, 12 page
// down, 13-38 control letters A-Z, 39-48 digits, 49 "y", 50 "n".
enum class KeyToken : std::uint8_t {
  up = 1, down = 2, left = 3, right = 4, enter = 5, escape = 6, tab = 7, backspace = 8,
  home = 9, end = 10, pageup = 11, pagedown = 12, ctrl_a = 13, ctrl_z = 38,
  digit_0 = 39, digit_9 = 48, yes = 49, no = 50,
};
// The bytes a token types (cursor keys mode selects the ESC O forms), or
// nullopt for an invalid token.
std::optional<std::string_view> keyTokenSequence(std::uint8_t token, bool application_cursor);

// Sends one SendPaste request and reads its SendResult within the deadline.
Result<SendPasteResult> sendPasteWithin(int fd, const SendPasteRequest& r, const Deadline& d);
// The next SendResult frame: Malformed for a longer payload or another text.
Result<SendPasteResult> readSendResultWithin(int fd, const Deadline& d);

}  // namespace kel::ipc
