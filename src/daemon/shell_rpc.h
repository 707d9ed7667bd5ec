// Client codecs of the shell methods: the shell_resolve request in its plain
// and "disposition-v1" forms and their reply readers, the shell_create reply
// reader, the snake_case/camelCase alias rule shared with the daemon's
// request readers, request and operation ids, resurrect provenance from a
// shell_list reply, the kill-batch name lists and kill cause names, and the
// holder through which a daemon's refusal text reaches the caller.
//
// Replies are read as generic JSON trees: a repeated member name makes the
// document invalid (DuplicateField), unknown members are ignored and each
// reader checks the members it uses. Results own copies of their strings; no
// failure leaves partial results with the caller.
//
// Used by the attach path, the session manager, the orchestration, the
// command line and the daemon's own in-process readers, on the caller's
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/name_refusal.h"
#include "base/strict_json.h"
#include "rpc/rpc_client.h"
#include "session_host/release_authority.h"
#include "state/session_state.h"
#include "state/session_state_json.h"
#include "state/shell_birth_protocol.h"

namespace kel::shell_rpc {

// A daemon's refusal text: 64 bytes inline, or up to 1 MiB in storage the
// caller attaches (and frees) around a call; longer texts are cut.
struct RefusalToken {
  static constexpr std::size_t kInline = 64;
  static constexpr std::size_t kFull = 1'048'576;

  char* full_storage = nullptr;  // exactly kFull bytes, caller-owned
  std::size_t len = 0;
  std::array<char, kInline> buf{};

  std::size_t capacity() const { return full_storage ? kFull : kInline; }
  void set(std::string_view text);
  void setForFailure(std::string_view text) { set(text); }
  std::string_view slice() const { return {full_storage ? full_storage : buf.data(), len}; }
  bool present() const { return len != 0; }
  // Sets the text to the refusal's sentence and keeps its fields.
  void setNamed(const name_refusal::Refusal& refusal);
  // Takes a reply's refusal: its string "error" (`error`), worded from the
  // reply's "refusal" fields when it carries them.
  void take(const strict_json::Value& reply, const strict_json::Value& error);

  // The refusal the daemon gave as fields (what lay at a name of its home),
  // worded into the text by setNamed; none when the text is all it said.
  std::optional<name_refusal::Refusal> named;
};

struct ShellResolution {
  enum class State : std::uint8_t { live = 0, cold = 1, reserved = 2 };
  std::string handle;
  std::string backing_id;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> resurrected_from;
  std::optional<std::string> spawn_cwd;
  State state = State::live;
};

struct ShellDispositionReply {
  std::optional<std::string> backing_id;
  std::optional<ShellResolution> legacy;
  std::optional<std::string> legacy_refusal;
  std::optional<session_state::ShellDisposition> disposition;
  session_state::ReleaseTokenVerdict token = session_state::ReleaseTokenVerdict::absent;
};

std::optional<ShellResolution::State> shellResolveStateFromName(std::string_view name);
std::optional<session_state::ShellDisposition> dispositionFromName(std::string_view name);
std::optional<session_state::ReleaseTokenVerdict> tokenVerdictFromName(std::string_view name);
// A daemon's error name as the client's error; ShellResolveRefused for names it does not know.
Error shellResolveErrorFromName(std::string_view name);

// The request bodies, byte for byte.
std::string shellResolveRequest(std::string_view handle, std::optional<std::string_view> expect_backing);
std::string shellResolveDispositionRequest(std::string_view handle, std::optional<std::string_view> expect_backing,
                                           const release_authority::ReleaseAuthority* authority);

Result<ShellResolution> shellResolve(rpc_client::RpcClient& client, std::string_view handle,
                                     std::optional<std::string_view> expect_backing, RefusalToken* refusal_out);
Result<ShellDispositionReply> shellResolveDisposition(rpc_client::RpcClient& client, std::string_view handle,
                                                      std::optional<std::string_view> expect_backing,
                                                      const release_authority::ReleaseAuthority* authority,
                                                      RefusalToken* refusal_out);

Result<ShellResolution> parseShellResolveReply(std::string_view reply, RefusalToken* refusal_out);
Result<ShellDispositionReply> parseShellDispositionReply(std::string_view reply, RefusalToken* refusal_out);

// A generic tree of a reply: DuplicateField for a repeated member name,
// SyntaxError for text that is no JSON.
Result<strict_json::Tree> readReply(std::string_view text);

// ---- create, resurrect and kill ----

// The value under the first present name; every later present name must hold
// an equal value (ConflictingJsonAliases). Borrowed from `object`.
Result<const strict_json::Value*> aliasValues(const strict_json::Value& object,
                                             std::span<const std::string_view> names);
Result<const strict_json::Value*> aliasValue(const strict_json::Value& object, std::string_view snake,
                                            std::string_view camel);
// None when absent or null; ShellCreateStringFieldInvalid for another type.
Result<std::optional<std::string>> dupeOptionalStringField(const strict_json::Value& object, std::string_view name);

// The identity a client keeps for a newly reserved (or adopted) shell. Holds
// one reference to its release token.
struct MintedIdentity {
  std::string handle;
  std::string backing_id;
  release_authority::ReleaseAuthority* release_token = nullptr;
  std::optional<std::string> creation_epoch;
  std::optional<std::string> cwd;
  std::optional<shell_birth_protocol::Envelope> birth;
  bool adopted = false;

  MintedIdentity() = default;
  MintedIdentity(MintedIdentity&& other) noexcept;
  MintedIdentity& operator=(MintedIdentity&& other) noexcept;
  MintedIdentity(const MintedIdentity&) = delete;
  MintedIdentity& operator=(const MintedIdentity&) = delete;
  ~MintedIdentity() { deinit(); }
  void deinit();
  // A further reference to the token, or null.
  release_authority::ReleaseAuthority* retainRelease() const;
};

Result<MintedIdentity> parseShellCreateIdentity(std::string_view reply);

// 16 random bytes as 32 lowercase hex characters.
std::string generateCreateRequestId();

struct CreateIntent {
  std::array<char, 32> request_id{};
  static CreateIntent fresh();
  std::string_view id() const { return {request_id.data(), request_id.size()}; }
};

struct ShellResurrectProvenance {
  std::string successor;
  std::string predecessor;
};
// From a shell_list reply's "shell_identity", in the order the reply lists it.
Result<std::vector<ShellResurrectProvenance>> parseShellResurrectProvenance(std::string_view reply);

// One name list of a shell_kill_batch reply (InvalidShellKillBatchResponse).
Result<std::vector<std::string>> decodeKillBatchNames(const strict_json::Value& root, std::string_view member,
                                                      std::span<const std::string> allowed,
                                                      std::span<const std::string> excluded);

// 1..64 bytes: an ASCII letter, then letters, digits or '_'.
bool isKillCauseName(std::string_view word);

// ---- shell_list readers (shell_rpc_list.cpp) ----
//
// Each reader parses the reply text itself (members kept in the reply's
// order, a repeated name refused), refuses a root that is not an object
// (InvalidShellListResponse) and a reply carrying "error" (RpcError), and
// returns owned values.

struct ShellProbeOutcome {
  enum class Kind : std::uint8_t { present = 0, absent = 1, connection_refused = 2, indeterminate = 3 };
  Kind kind = Kind::absent;
  std::string text;  // indeterminate: the probe's text
};
struct ShellReservation {
  std::string backing_id;
  std::optional<std::string> cwd;
  std::optional<std::string> shell_prefix;
};
struct ShellAdvertisedPrefix {
  std::string durable_id;
  std::optional<std::string> shell_prefix;
};
struct ShellCreationEpoch {
  std::string durable_id;
  std::string creation_epoch;
};

// Sends method 1 with "{}" and returns the reply after the common checks.
Result<std::string> shellListSnapshot(rpc_client::RpcClient& client);
// The "error" text of a reply, cut at 64 bytes; none for anything else.
std::optional<RefusalToken> readShellListRefusal(std::string_view reply);
// The same of a reply already parsed (session_state::json::parse).
std::optional<RefusalToken> readShellListRefusal(const session_state::json::Value& doc);
Result<std::vector<std::string>> parseShellListNames(std::string_view reply, std::string_view prefix);
Result<std::vector<std::string>> parseShellListNames(const session_state::json::Value& root, std::string_view prefix);
std::optional<std::string_view> shellListItemName(const session_state::json::Value& item);
bool shellListNameMatchesPrefix(const session_state::json::Value& root, std::string_view name,
                                std::string_view prefix);
Result<ShellProbeOutcome> parseShellProbeOutcome(std::string_view reply, std::string_view name);
// The same of a reply already parsed; a reader that asks several questions
// of one reply parses it once.
Result<ShellProbeOutcome> parseShellProbeOutcome(const session_state::json::Value& root, std::string_view name);
Result<std::vector<ShellReservation>> parseShellListReservations(std::string_view reply);
Result<std::vector<ShellReservation>> parseShellListReservations(const session_state::json::Value& root);
// The backing ids the daemon holds as create reservations nothing has
// started a shell for yet ("shell_create_reservations").
Result<std::vector<std::string>> parseShellCreateReservations(std::string_view reply);
Result<std::vector<ShellAdvertisedPrefix>> parseShellAdvertisedPrefixes(std::string_view reply);
Result<std::vector<ShellAdvertisedPrefix>> parseShellAdvertisedPrefixes(const session_state::json::Value& root);
// InvalidShellIdentityEpoch for an inconsistent row.
Result<std::optional<std::string_view>> parseShellIdentityEpochRow(const session_state::json::Value& row,
                                                                   std::string_view durable_id);
// ConflictingShellCreationEpoch when the id is listed with another epoch.
Result<void> appendShellCreationEpoch(std::vector<ShellCreationEpoch>& list, std::string_view durable_id,
                                      std::string_view creation_epoch);

// ---- shell_label (method 23) ----

struct ShellLabelRequest {
  std::string backing_id;
  std::optional<std::string> expect_backing;
  std::vector<std::pair<std::string, std::string>> assignments;  // key, value
  std::optional<std::string> expect_label;
};
// {"backing_id":…,"expect_backing":…|null,"assignments":[{"key":…,"value":…}],"expect_label":…|null}
std::string shellLabelRequestJson(const ShellLabelRequest& request);
// The labels wire of a reply (none: no labels), or the refusal's error with
// its text in `refusal_out`.
Result<std::optional<std::string>> parseShellLabelReply(std::string_view reply, std::string_view backing_id,
                                                        RefusalToken* refusal_out);

// Method 23 on `client`: the labels wire now stored (none: no labels), or the
// refusal's error with its text in `refusal_out` (shell_rpc_list.cpp).
Result<std::optional<std::string>> shellLabel(rpc_client::RpcClient& client, const ShellLabelRequest& request,
                                              RefusalToken* refusal_out);

}  // namespace kel::shell_rpc
