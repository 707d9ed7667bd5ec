// The vocabulary both ends of a relayed send share: who sent the text (the
// sender value, its checks and its compact JSON form), the nonce and the
// delivery id derived from it, and the rule that decides whether a delivery
// is marked for an agent tool.
//
// Used by the session host's send-paste admission (relay_admission) and by
// the relay wire codec; pure computation, any thread.
//
// Not built here yet: the marker lines and their grammar, the body
// presentations and digests, the full and context renderings of a sender,
// and the forwarding word.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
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

struct MarkOutcome {
  bool marked = false;
  Foreground foreground = Foreground::claude;               // marked
  UnmarkedReason reason = UnmarkedReason::legacy_request;  // unmarked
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

}  // namespace kel::relay_provenance
