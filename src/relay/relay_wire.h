// The relay form of a send-paste request and its answer: a SendPaste payload
// whose flags byte has bit 3 set carries a metadata block (the sender and
// whether the text may be marked) before the body, and is answered with a
// small canonical JSON reply holding the delivery id and the mark decision,
// or with a bare refusal word.
//
// Host side: decodeRequest and Metadata::parse (session host loop thread,
// through relay_admission) and Reply::encode. Sender side: encodeMetadata,
// encodeRequest, Reply::decode and admits, for the `send` verb. Pure; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "relay/relay_provenance.h"
#include "session_host/ipc.h"

namespace kel::relay_wire {

inline constexpr std::uint8_t kFlagSubmit = 0x01;
inline constexpr std::uint8_t kFlagScreen = 0x04;
inline constexpr std::uint8_t kFlagRelay = 0x08;
inline constexpr std::size_t kMetadataMax = 24576;
inline constexpr std::size_t kReplyMax = 256;
inline constexpr std::string_view kSchema = "kel.relay.send-result.v1";

struct Metadata {
  relay_provenance::MarkPolicy mark = relay_provenance::MarkPolicy::never;
  relay_provenance::Sender sender;

  // Exactly the members "mark" ("auto" or "never") and "sender" (a valid
  // sender); InvalidMetadata, OutOfMemory.
  static Result<Metadata> parse(std::string_view bytes);
};

// The metadata as the sender writes it: mark then sender, no whitespace;
// InvalidArgument when it would exceed 24,576 bytes.
Result<std::string> encodeMetadata(relay_provenance::MarkPolicy mark, const relay_provenance::Sender& sender);

struct ParentRequest {
  enum class Kind : std::uint8_t { legacy = 0, probe = 1, invalid = 2, delivery = 3 };
  Kind kind = Kind::legacy;
  ipc::SendPasteRequest request;  // delivery: body views into the payload; keys false
  Metadata metadata;              // delivery
};

// Legacy for an empty payload or bit 3 clear; OutOfMemory is the only error.
Result<ParentRequest> decodeRequest(std::string_view payload);

// A delivery's payload: flags, the screen hash when given, the metadata
// length and bytes, the body. InvalidArgument for metadata of 0 or more than
// 24,576 bytes.
Result<std::string> encodeRequest(std::string_view body, bool submit,
                                  const std::optional<std::array<std::uint8_t, ipc::kScreenHashSize>>& screen_hash,
                                  std::string_view metadata);
// The capability probe payload.
inline constexpr std::string_view kProbe = "\x08";

enum class Refusal : std::uint8_t {
  queue_full = 0,
  end_fence_in_body = 1,
  unknown_flags = 2,
  screen_unavailable = 3,
  screen_mismatch = 4,
  provenance_unavailable = 5,
};
std::string_view refusalName(Refusal r);

struct ReplyMark {
  bool marked = false;
  relay_provenance::UnmarkedReason reason = relay_provenance::UnmarkedReason::legacy_request;  // unmarked
  bool operator==(const ReplyMark&) const = default;
};

struct Reply {
  enum class Kind : std::uint8_t { capable = 0, queued = 1, refused = 2 };
  Kind kind = Kind::capable;
  relay_provenance::DeliveryId delivery_id{};  // queued
  ReplyMark mark;                              // queued
  Refusal refusal = Refusal::unknown_flags;    // refused

  static Reply capable() { return Reply{}; }
  static Reply queued(const relay_provenance::DeliveryId& id, ReplyMark mark);
  static Reply refused(Refusal r);

  // The canonical payload, at most 256 bytes.
  std::string encode() const;
  // Only the canonical forms; Malformed otherwise.
  static Result<Reply> decode(std::string_view payload);
  bool operator==(const Reply&) const = default;
};

// The sender's exchange with a session host over a connected socket, within
// one deadline. probeWithin: true only when the host answers the probe
// "capable" (an older host answers a legacy word). deliverWithin: writes the
// delivery and decodes the reply (Malformed for anything not canonical).
Result<bool> probeWithin(int fd, const ipc::Deadline& deadline);
// The host's answer to one SendPaste frame: one SendResult frame read
// within `deadline`, decoded (Malformed for anything not canonical).
Result<Reply> readReplyWithin(int fd, const ipc::Deadline& deadline);
Result<Reply> deliverWithin(int fd, const ipc::Deadline& deadline, std::string_view body, bool submit,
                            const std::optional<std::array<std::uint8_t, ipc::kScreenHashSize>>& screen_hash,
                            std::string_view metadata);

// Whether a queued reply's mark is one the sender's own request allows.
struct OwnRequest {
  std::string_view body;
  relay_provenance::MarkPolicy mark = relay_provenance::MarkPolicy::never;
  bool screen_bound = false;
  bool admits(const ReplyMark& reply) const;
};

}  // namespace kel::relay_wire
