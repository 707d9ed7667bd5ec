// The vocabulary both ends of a relayed send share: who sent the text (the
// sender value, its checks, its compact and full JSON forms), the nonce and
// the delivery id derived from it, the marker lines that frame a marked text
// and the grammar by which a prompt hook finds them again, the digests of a
// body in the forms agent tools present it, the rule that decides whether a
// delivery is marked, the delivery record ("kel.relay.v1") with its strict
// decoder, and the provenance statement a prompt hook hands its agent.
//
// Used by the session host's send-paste admission (relay_admission), the
// relay store, marker matching (relay_match), the relay wire codec and the
// send and provenance verbs; pure computation, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"
#include "base/strict_json.h"

namespace kel::relay_provenance {

enum class MarkPolicy : std::uint8_t { auto_ = 0, never = 1 };
std::string_view markPolicyName(MarkPolicy p);

enum class UnmarkedReason : std::uint8_t {
  legacy_request = 0,
  human_answer = 1,
  empty_body = 2,
  command_prefix = 3,
  foreground_other = 4,
  foreground_unsampled = 5,
  not_bracketed_paste = 6,
  marker_overflow = 7,
};
std::string_view unmarkedReasonName(UnmarkedReason r);
std::optional<UnmarkedReason> unmarkedReasonFromName(std::string_view name);

enum class Foreground : std::uint8_t { claude = 0, codex = 1 };

std::string_view foregroundName(Foreground f);

struct MarkOutcome {
  bool marked = false;
  Foreground foreground = Foreground::claude;               // marked
  UnmarkedReason reason = UnmarkedReason::legacy_request;  // unmarked
  static MarkOutcome markedFor(Foreground f) { return {true, f, UnmarkedReason::legacy_request}; }
  static MarkOutcome unmarkedFor(UnmarkedReason r) { return {false, Foreground::claude, r}; }
  bool operator==(const MarkOutcome& o) const {
    return marked == o.marked && (marked ? foreground == o.foreground : reason == o.reason);
  }
};

// What the mark decision looks at. `legacy` requests carry no policy.
struct MarkGate {
  std::string_view body;
  std::optional<std::string_view> foreground;
  bool legacy = true;
  MarkPolicy policy = MarkPolicy::never;  // v1 only
  bool screen_bound = false;
  MarkOutcome decide() const;
};

enum class UnknownSenderReason : std::uint8_t {
  legacy_sender = 0,
  sender_lookup_failed = 1,
  labels_unavailable = 2,
  host_unavailable = 3,
};
std::string_view unknownSenderReasonName(UnknownSenderReason r);

// Who sent a relayed text. `labels` is the shell's labels in wire form
// ("k=v,k2=v2", keys ascending), possibly empty.
struct Sender {
  enum class Kind : std::uint8_t { shell = 0, outside = 1, unknown = 2 };
  Kind kind = Kind::unknown;
  std::string host;
  std::string backing;
  std::string labels;
  UnknownSenderReason reason = UnknownSenderReason::legacy_sender;
  // A sender that reached this host on a command line, not one this process
  // observed: the fields above are only its claim, and every form writes it
  // as forwarded and unverified, with the hop that passed it on when known:
  //   {"kind":"forwarded","verified":false[,"hop":H],"claimed":<the claim>}
  bool forwarded = false;
  std::optional<std::string> hop = std::nullopt;

  // InvalidSender when a field breaks its grammar.
  Result<void> validate() const;
  bool operator==(const Sender&) const = default;
};

bool validHost(std::string_view host);
bool validBacking(std::string_view backing);
// The labels wire form as key/value pairs (views into `text`): at most 32,
// keys strictly ascending; TooManyLabels, MalformedWire.
Result<std::vector<std::pair<std::string_view, std::string_view>>> decodeLabels(std::string_view text);

enum class Escaping : std::uint8_t { standard = 0, context = 1 };
void writeJsonString(std::string& out, std::string_view bytes, Escaping escaping = Escaping::standard);
// The compact form carried in request metadata and delivery records.
void writeSenderEnvelope(std::string& out, const Sender& sender);
// The full form shown to people: a shell's labels as an object of decoded
// pairs (the first `labels_limit` of them, then "labels_truncated" with the
// number left out). Only valid senders are written.
void writeSender(std::string& out, const Sender& sender, Escaping escaping,
                 std::optional<std::size_t> labels_limit = std::nullopt);

// A sender from a JSON value of exactly the members of its kind; InvalidRecord.
Result<Sender> parseSender(const strict_json::Value& value);
// A sender from the text of its compact form (1 to 24,576 bytes);
// InvalidSender.
Result<Sender> parseSenderEnvelope(std::string_view text);

inline constexpr std::size_t kEnvelopeMax = 24576;

using Nonce = std::array<std::uint8_t, 16>;
using DeliveryId = std::array<std::uint8_t, 16>;

// 16 bytes from the kernel's strong generator.
Nonce drawNonce();
// The first 16 bytes of SHA-256 over a fixed domain string and the nonce.
DeliveryId deliveryId(const Nonce& nonce);
// 32 lowercase hexadecimal digits.
std::string hex(const std::array<std::uint8_t, 16>& bytes);
// Exactly 32 lowercase hexadecimal digits, else no value.
std::optional<std::array<std::uint8_t, 16>> parseLowerHex(std::string_view text);

// ---- markers ---------------------------------------------------------------

inline constexpr std::string_view kMarkerPrefix = "[kel-relay v1 ";
inline constexpr std::size_t kBeginLineLen = 54;  // prefix, 32 hex, " begin]", LF
inline constexpr std::size_t kEndLineLen = 52;    // LF, prefix, 32 hex, " end]"

// The two lines around a marked body inside its bracketed paste.
struct Envelope {
  std::array<char, kBeginLineLen> prefix_buf{};
  std::array<char, kEndLineLen> suffix_buf{};
  static Envelope forNonce(const Nonce& nonce);
  std::string_view prefix() const { return {prefix_buf.data(), prefix_buf.size()}; }
  std::string_view suffix() const { return {suffix_buf.data(), suffix_buf.size()}; }
};

struct Digest {
  std::uint32_t len = 0;
  sha256::Digest sha256{};
  bool operator==(const Digest&) const = default;
};
Digest digestOf(std::string_view bytes);

// The body as agent tools show a paste: CR LF and a lone CR as LF in both;
// a tab as a tab in exact_v1 and as four spaces in claude_v1.
struct Presentations {
  Digest exact_v1;
  Digest claude_v1;
  static Presentations ofBody(std::string_view body);
  bool operator==(const Presentations&) const = default;
};

// CR LF and a lone CR become LF; every other byte as it is.
std::string normalizeLineEndings(std::string_view prompt);

struct Token {
  enum class Kind : std::uint8_t { begin = 0, end = 1 };
  Kind kind = Kind::begin;
  Nonce nonce{};
};
// The token whose marker prefix starts at `p` (the caller found the prefix
// there): a begin line needs its LF, an end line the LF before it.
std::optional<Token> parseToken(std::string_view text, std::size_t p);

struct Span {
  std::size_t outer_start = 0, outer_end = 0, inner_start = 0, inner_end = 0;
};

// What a prompt holds for one nonce.
struct NonceMarks {
  std::size_t first_position = 0;
  std::size_t begin_end = 0;  // the LF that ends its last begin line
  std::size_t end_start = 0;  // the "[" of its last end line
  std::uint32_t begins = 0;
  std::uint32_t ends = 0;
  Nonce nonce{};
  // Exactly one begin and one end, the end at least two bytes after the
  // begin line's LF (an empty inner text).
  bool wellFormed() const { return begins == 1 && ends == 1 && end_start >= begin_end + 2; }
  Span span() const;  // only for a well-formed entry
};

inline constexpr std::size_t kMaxMarkerPrefixes = 64;
inline constexpr std::size_t kMaxNonces = 4;

struct Inventory {
  enum class Kind : std::uint8_t { none = 0, overflow = 1, nonces = 2 };
  Kind kind = Kind::none;
  std::vector<NonceMarks> nonces;  // kind nonces: in order of first appearance
  std::span<const NonceMarks> slice() const { return nonces; }
};
// Over a prompt whose line endings are normalised.
Inventory inventory(std::string_view normalized);

// ---- the delivery record -----------------------------------------------------

enum class Framing : std::uint8_t { fenced = 0, unframed = 1 };
enum class BurnReason : std::uint8_t {
  content_changed = 0,
  marker_malformed = 1,
  markers_overlap = 2,
  generation_mismatch = 3,
};
std::string_view burnReasonName(BurnReason r);

struct Consumed {
  bool matched = true;
  BurnReason reason = BurnReason::content_changed;  // burned
  static Consumed burned(BurnReason r) { return {false, r}; }
  bool operator==(const Consumed& o) const { return matched == o.matched && (matched || reason == o.reason); }
};

inline constexpr std::int64_t kRecordLifetimeMs = 600000;
inline constexpr std::size_t kRecordMax = 32768;
inline constexpr std::size_t kBodyMax = 262144;

// One delivery, as the relay store keeps it. The JSON form is one object
// without whitespace, members in this order:
//   schema "kel.relay.v1", delivery_id (32 hex), target_backing, state
//   ("accepted" | "consumed"), consumed_outcome (null | {"kind":"matched"} |
//   {"kind":"burned","reason":R}), sender (compact form), accepted_at_utc_ms,
//   expires_at_utc_ms (accepted + 600000), body_len_bytes, body_sha256 (64
//   hex), mark ({"state":"marked","foreground":F} | {"state":"unmarked",
//   "reason":R}), presentations (null | {"exact_v1":D,"claude_v1":D}, D =
//   {"len":N,"sha256":H}), submit, framing ("fenced" | "unframed"),
//   approval {"kind":"none"}, attestation null.
// The decoder takes exactly what the encoder writes (members in any order).
struct Record {
  DeliveryId delivery_id{};
  std::string target_backing;
  std::optional<Consumed> consumed;  // none: accepted
  Sender sender;
  std::int64_t accepted_at_utc_ms = 0;
  Digest body;
  MarkOutcome mark;
  std::optional<Presentations> presentations;  // exactly when marked
  bool submit = false;
  Framing framing = Framing::unframed;

  std::int64_t expiresAtMs() const { return accepted_at_utc_ms + kRecordLifetimeMs; }
  // Marked, accepted, accepted_at <= now < expiry.
  bool eligibleAt(std::int64_t now) const;
  Record consumedAs(Consumed outcome) const;

  std::string encode() const;
  // InvalidRecord for anything the encoder would not have written.
  static Result<Record> decode(std::string_view text);
  bool operator==(const Record&) const = default;
};

// ---- the provenance statement ------------------------------------------------

enum class UnknownReason : std::uint8_t {
  backend_unavailable = 0,
  backend_unsupported = 1,
  store_unavailable = 2,
  store_invalid = 3,
  lookup_timeout = 4,
  invalid_hook_input = 5,
  claim_failed = 6,
  content_changed = 7,
  marker_malformed = 8,
  markers_overlap = 9,
  generation_mismatch = 10,
  binding_unresolved = 11,
  too_many_markers = 12,
};
std::string_view unknownReasonName(UnknownReason r);

struct Verdict {
  enum class Kind : std::uint8_t { matched = 0, unverified = 1, unknown = 2 };
  Kind kind = Kind::unverified;
  std::optional<Record> record;                             // matched
  UnknownReason reason = UnknownReason::backend_unavailable;  // unknown
};
std::string_view verdictName(Verdict::Kind k);

struct NonceResult {
  Verdict verdict;
  Nonce nonce{};
  std::optional<Consumed> effect;  // none, or consume with this outcome
};

// The shell the prompting agent runs in: its backing id, or none.
struct Binding {
  std::optional<std::string> bound;
};

// One result per entry of `marks`, in order; `records[i]` is the record of
// marks[i]'s delivery id, when there is one.
std::vector<NonceResult> classify(std::string_view normalized, std::span<const NonceMarks> marks,
                                  std::span<const std::optional<Record>> records, const Binding& binding,
                                  std::int64_t now_ms);

inline constexpr std::size_t kContextMax = 4096;

// The statement for `results`, at most 4,096 bytes: matched and unverified
// paragraphs in order, then one paragraph per distinct unknown reason;
// label lists are cut (the same limit for every sender) until it fits.
std::string renderContext(std::span<const NonceResult> results);
void writeMatched(std::string& out, const Nonce& nonce, const Record& record,
                  std::optional<std::size_t> labels_limit);
void writeUnverified(std::string& out, const Nonce& nonce);
void writeUnknown(std::string& out, UnknownReason reason);
// 2023-11-14T22:13:20Z for 1700000000123.
void writeUtc(std::string& out, std::int64_t ms);
// {"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":C}} and LF.
void writeHookOutput(std::string& out, std::string_view context);
std::size_t labelCount(const Sender& sender);

}  // namespace kel::relay_provenance
