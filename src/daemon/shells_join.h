// The shells join: the home daemon's cross-check of every place that names a
// shell backing (the slot table, the sockets in <home>/dod, the durable
// attention, completed removals, the close intents of client arrangements
// and, per backing, its agent route and login session). build() makes one
// row per backing with what each source says and the lines that name each
// disagreement (findings, agent notes, session notes); formatDetails and
// formatRowsJson render a report for the doctor_shells reply.
//
// Also the small pieces worded once for both ends: the summary line and its
// note suffixes, the "no client" agent note, the close intents the session
// manager records in <home>/arrangements/*.json ("closeIntents", an array of
// backing ids) and the warning for a close intent that still names a
// released lineage, and the per-shell login-session JSON with the client's
// normalisation of a reply's rows.
//
// The daemon's doctor_shells handler builds and renders reports; the
// doctor's shells step reads the reply with the rest. Pure functions except
// loadCloseIntents, which reads the home; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "state/session_state.h"

namespace kel::shells_join {

struct SummaryCounts {
  std::uint64_t backings = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t agent_notes = 0;
  std::uint64_t session_notes = 0;
  std::uint64_t save_notes = 0;
};

std::string summaryCounts(const SummaryCounts& counts);
// "" for 0, else "; N agent note(s)" / "; N login-session note(s)".
std::string agentNoteSuffix(std::uint64_t count);
std::string sessionNoteSuffix(std::uint64_t count);
// "" for 0, else "; N shell(s) can't be saved".
std::string saveNoteSuffix(std::uint64_t count);

// Who exports a shell's agent socket.
enum class Owner : std::uint8_t { per_handle_export = 0, legacy_global_export = 1, inherited = 2 };
std::string_view ownerName(Owner owner);
std::optional<Owner> ownerFromName(std::string_view name);

// "agent_no_client: <id> — ... (owner: <owner>)", the id escaped like the
// inside of a quoted string (controls, DEL and invalid bytes as \xhh).
std::string noClientNote(std::string_view backing_id, Owner owner);

// A backing id ("s" + ordinal, ".g" + generation of at least 1), optionally
// preceded by a non-empty scope and "/": the scope ("" without one), or none.
std::optional<std::string_view> backingIdScope(std::string_view text);

// Every backing id named in a "closeIntents" array of <home>/arrangements/*.json,
// in directory order; a missing directory is an empty list, one that cannot
// be opened or listed its error. Single bad files are skipped.
inline constexpr std::size_t kArrangementMax = 1048576;
Result<std::vector<std::string>> loadCloseIntents(std::string_view home);

// The details with one warning line appended per close intent whose first
// matching line reports "lineage=retired" without "close_intent=yes".
std::string appendClientCloseIntentWarnings(std::string_view details, const std::vector<std::string>& ids);

// A shell's login session as the daemon observed it.
struct Session {
  enum class Kind : std::uint8_t { observed, unsupported, unavailable };
  Kind kind = Kind::unsupported;
  std::uint64_t flags = 0;  // observed: bit 0x10 is graphic access
  std::int32_t asid = 0;    // observed
  std::uint16_t errno_value = 0;  // unavailable
};
// Compact JSON; an absent session is {"state":"unknown","keychain":"unprobed"}.
void writeLoginSessionJson(std::string& out, const std::optional<Session>& session);

// The rows array re-written so every object row ends with a "login_session"
// object carrying "keychain" (members otherwise in received order, no
// whitespace). InvalidDoctorShellsResponse when `rows` (valid JSON text) is
// no array.
Result<std::string> ensureRowsLoginSessionJson(std::string_view rows);

// ---- raw JSON text (already validated) ----

// The text without whitespace outside strings.
std::string compactJson(std::string_view json);
// An object's members as raw key (with quotes) and value texts, in order.
struct RawMember {
  std::string_view key;    // the quoted key as written
  std::string_view value;  // the value's text
};
std::vector<RawMember> rawMembers(std::string_view object);
// An array's elements as raw texts, in order.
std::vector<std::string_view> rawElements(std::string_view array);

// ---- the join ----

// One envelope of the attention store: its surface key and state.
struct AttentionHit {
  std::string key;
  std::string state;
};
// The envelopes of the attention store's file (<home>/attention.json), in
// its order; an unreadable file, or one without an "envelopes" object, has
// none, and an envelope without a string state is skipped.
std::vector<AttentionHit> parseAttentionHits(std::string_view body);

// What a shell's agent route report says, as far as the join and its
// renderers read it.
enum class AgentState : std::uint8_t { no_client = 0, dangling = 1, unreachable = 2, empty = 3, keyed = 4, unknown = 5 };
std::string_view agentStateName(AgentState state);
enum class AdmissionSource : std::uint8_t {
  declared_client = 0,
  creator_grant = 1,
  grant_blocked = 2,
  home_daemon = 3,
  host_policy = 4,
  none = 5,
};
std::string_view admissionSourceName(AdmissionSource source);
// What kind of socket an agent path leads to.
enum class TargetKind : std::uint8_t {
  daemon_served = 0,
  forwarded_channel = 1,
  well_known_agent = 2,
  launchd = 3,
  other = 4,
  none = 5,
};
std::string_view targetKindName(TargetKind kind);
// The creation grant as the session host's answer reports it; the texts
// are the answer's names.
struct AgentGrant {
  std::string state;   // active, displaced, pending or revoked
  std::string path;
  std::string origin;  // direct, flattened_client or flattened_grant
  std::optional<std::string> reason;  // gone, replaced, wrong_owner or loop
  std::optional<std::string> anchor;  // sshd or vouched
  std::optional<std::string> restored_from;
};
// The home agent route as the session host saw it.
struct AgentHome {
  enum class Kind : std::uint8_t { unsupported, unavailable, inspected };
  Kind kind = Kind::unsupported;
  // inspected: the status's outcome and reason names, its source as 32
  // lower-case hex digits, and the status object's compact JSON.
  std::string outcome;
  std::optional<std::string> reason;
  std::optional<std::string> source_hex;
  std::string status_json;
};
struct AgentCapability {
  std::optional<std::string> policy_error;  // the host signing policy failure's name
  std::string policy = "absent";            // absent, disabled, invalid or enabled
  std::string home;                         // the policy's canonical home
  std::optional<std::string> socket;        // the policy's agent socket, when enabled
  std::optional<std::string> consent;
  std::optional<std::string> key_record;    // published or stale
  std::optional<AgentGrant> creator_grant;
  std::optional<AgentHome> home_agent;
  std::optional<std::string> provider_path;
  bool provider = false;                    // the home agent's provider is 1Password's agent
  std::uint32_t declarers = 0;
  std::uint32_t clients = 0;
  std::uint32_t retained_declared_relays = 0;
  std::uint32_t pending_declarations = 0;
  std::uint32_t retained_host_relays = 0;
  std::uint32_t retained_grant_relays = 0;
  std::uint32_t retained_home_relays = 0;
  AdmissionSource source = AdmissionSource::none;
  bool opted_out = false;
  // A pending client declaration blocks grant and host admission.
  bool pendingClientBlocks() const {
    return pending_declarations > 0 && (source == AdmissionSource::grant_blocked || source == AdmissionSource::none);
  }
};
struct AgentReport {
  std::optional<std::string> exported;  // the socket path the command line exports
  std::optional<std::string> path;      // the same with "~/" expanded
  std::optional<std::string> target;    // where links from `path` end, when one was followed
  std::optional<std::string> upstream;  // what the session host says serves the socket
  std::optional<std::string> well_known_name;
  std::optional<AgentCapability> capability;
  TargetKind target_kind = TargetKind::none;
  bool approval_gated = false;
  std::uint32_t identities = 0;
  Owner owner = Owner::inherited;
  AgentState state = AgentState::unknown;
  bool opted_out = false;
};
struct AgentInput {
  std::string backing_id;
  const AgentReport* report = nullptr;  // the caller's; outlives the report
};

// The process responsible for a shell's session host, when known.
struct Responsible {
  std::string name;  // at most 64 bytes
  std::int32_t pid = 0;
  bool known = false;
};
struct SessionInput {
  std::string backing_id;
  Session session;
  Responsible responsible;
};

// A shell whose host did not answer within its budget (the walk, the agent
// question, or the login session's after the agent was read): what was seen
// of the host, in socket_witness's words, and the remedy when one applies.
struct Silent {
  std::string backing_id;
  std::string seen;
  std::optional<std::string> remedy;
  bool agent_read = false;
};

// A shell whose host refused a doctor's question as crowded: the agent
// question, or the login session's after the agent was read.
struct Crowded {
  std::string backing_id;
  bool agent_read = false;
};

struct Inputs {
  const session_state::SessionState* state = nullptr;  // none: no slots, no removals
  std::vector<std::string> sockets;
  std::vector<AttentionHit> attention;
  std::vector<std::string> close_intents;
  std::vector<AgentInput> agents;
  std::vector<SessionInput> sessions;
  // The shells whose hosts said their persist ticks fail.
  std::vector<std::string> unsaved;
  // The shells whose hosts refused the doctor's questions as crowded.
  std::vector<Crowded> crowded;
  std::vector<Silent> silent;
  bool host_gui_available = false;
};

struct Row {
  std::string backing_id;
  std::string handle;
  std::optional<std::string> attention;
  std::string lineage;  // "current", "successor", "retired" or "indeterminate"
  std::optional<std::string> successor;
  std::optional<std::string> tombstone_kind;
  const AgentReport* agent = nullptr;
  std::optional<Session> login_session;
  std::optional<Responsible> responsible;
  bool advertised = false;
  bool socket = false;
  bool close_intent = false;
};

struct Report {
  std::vector<Row> rows;
  std::vector<std::string> mismatches;
  std::vector<std::string> agent_notes;
  std::vector<std::string> session_notes;
  std::vector<std::string> save_notes;
};

// The join of the inputs, restricted to the backings that match `query`
// (the id itself, or its handle) when one is given; a query nothing names
// still gets its row. OutOfMemory leaves nothing behind.
Result<Report> build(const Inputs& inputs, std::optional<std::string_view> query);

// The detail text: one line per row, then every finding and note; "no shells"
// for a report without rows, findings and agent notes.
std::string formatDetails(const Report& report);
// The rows as a compact JSON array.
std::string formatRowsJson(const Report& report);

}  // namespace kel::shells_join
