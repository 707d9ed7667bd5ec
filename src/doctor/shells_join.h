// The small shared pieces of the shells join, worded once for both ends:
// the summary line and its note suffixes, the "no client" agent note, the
// close intents the session manager records in <home>/arrangements/*.json
// ("closeIntents", an array of backing ids) and the warning for a close
// intent that still names a released lineage; and the per-shell
// login-session JSON with the client's normalisation of a reply's rows.
//
// The doctor's shells step uses all of them; the daemon's doctor_shells
// handler uses the summary, note and close-intent functions and the
// login-session writer for its own reply. Pure functions except
// loadCloseIntents, which reads the home; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kel::shells_join {

struct SummaryCounts {
  std::uint64_t backings = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t agent_notes = 0;
  std::uint64_t session_notes = 0;
};

std::string summaryCounts(const SummaryCounts& counts);
// "" for 0, else "; N agent note(s)" / "; N login-session note(s)".
std::string agentNoteSuffix(std::uint64_t count);
std::string sessionNoteSuffix(std::uint64_t count);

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

}  // namespace kel::shells_join
