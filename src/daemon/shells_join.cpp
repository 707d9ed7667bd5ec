// The shells join, its renderings, and its shared texts, close intents and
// login-session JSON.
#include "daemon/shells_join.h"

#include <algorithm>

#include "base/fs_compat.h"
#include "base/hex.h"
#include "base/out_of_memory.h"
#include "base/socket_name.h"
#include "base/strict_json.h"
#include "base/utf8.h"
#include "session_host/crowded_sentence.h"
#include "state/shell_identity.h"

#include <new>

#include "state/owned_files.h"

namespace kel::shells_join {

namespace {

using std::string;
using std::string_view;

// Goes between the escaped id and the explanation in the note lines. It is appended raw, after the
// id has been through the escaper, so the dash itself reaches the operator as a character and not
// as hex.
constexpr string_view kDash = " \u2014 ";

// The suffix is added for every count but 1, zero included: 0 gives "0 backings", 1 gives "1
// backing". Callers pass the suffix because it differs by word, "es" for mismatch and "s" for the
// rest.
string plural(std::uint64_t n, string_view word, string_view suffix) {
  string out = std::to_string(n);
  out += ' ';
  out += word;
  if (n != 1) out += suffix;
  return out;
}

// Just the four whitespace characters that JSON allows between tokens; the scanners below depend
// on this set to find where a bare value stops.
bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns t.size() when nothing but whitespace is left, so a caller has to test the bound before
// it indexes with the result.
std::size_t skipWs(string_view t, std::size_t i) {
  while (i < t.size() && isWs(t[i])) ++i;
  return i;
}

// Where the value starting at i ends (valid JSON assumed).
std::size_t valueEnd(string_view t, std::size_t i) {
  // An end equal to the start means that no value was found; rawElements uses this to stop.
  if (i >= t.size()) return i;
  // For a string the returned end lies past the closing quote, so the slice keeps both quotes. A
  // backslash jumps two bytes, which keeps an escaped quote from closing the string: in the six
  // bytes "a\"b" the index goes 1, 2, 4, 5 and the result is 6.
  if (t[i] == '"') {
    ++i;
    while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
    // The two-byte jump can land beyond the text when it ends in a backslash, hence the clamp to
    // t.size() for a string that isn't closed.
    return i < t.size() ? i + 1 : t.size();
  }
  if (t[i] == '{' || t[i] == '[') {
    // One counter serves braces and brackets alike, which is enough because the input is taken to
    // be balanced. For [{"a":"}"}],1 the depth goes 1, 2, 1, 0 and the result is the index of the
    // comma after the array.
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      // Strings are stepped over whole, so a brace or bracket inside one doesn't change the depth.
      // The recursion goes one level deep, since a string contains no nested values.
      if (c == '"') {
        i = valueEnd(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    // Reached when the text ends before the container closes; the value then runs to the end of
    // the text.
    return i;
  }
  while (i < t.size() && !isWs(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  // Numbers, true, false and null have no closing mark, so they end at whitespace, a comma or a
  // closing bracket. If i already stands on one of these, it comes back unchanged.
  return i;
}

// U+0085, U+2028, U+2029 and U+FEFF: valid UTF-8 that breaks or hides a line.
bool invisibleBreak(string_view seq) {
  return seq == "\xc2\x85" || seq == "\xe2\x80\xa8" || seq == "\xe2\x80\xa9" || seq == "\xef\xbb\xbf";
}

// Makes an id fit for one line of terminal output. Printable ASCII and valid UTF-8 pass through,
// while control bytes, invalid bytes and invisible breaks become hex with two digits, so 0x01
// becomes \x01. The quote and the backslash are escaped too, which keeps a literal backslash in an
// id distinct from an escape written here.
void appendEscapedId(string& out, string_view id) {
  auto hexEsc = [&](unsigned char b) {
    // The buffer has no terminating zero: writeByte fills the last two places and the append
    // passes the length 4 explicitly.
    char buf[4] = {'\\', 'x', 0, 0};
    hex::writeByte(b, buf + 2);
    out.append(buf, 4);
  };
  std::size_t i = 0;
  while (i < id.size()) {
    const auto b = static_cast<unsigned char>(id[i]);
    switch (b) {
      case '\t': out += "\\t"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      default: break;
    }
    if (b < 0x20 || b == 0x7f) {
      hexEsc(b);
      ++i;
      continue;
    }
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // A length of 0 marks a byte that starts no valid sequence. Just that byte is written as hex
    // and skipped, so decoding picks up again at the next one. A valid but invisible sequence is
    // written out byte by byte: U+2028 becomes \xe2\x80\xa8.
    const std::size_t n = utf8::sequenceAt(id, i);
    if (n == 0 || invisibleBreak(id.substr(i, n))) {
      for (std::size_t k = 0; k < (n == 0 ? 1 : n); ++k) hexEsc(static_cast<unsigned char>(id[i + k]));
      i += n == 0 ? 1 : n;
      continue;
    }
    out.append(id.substr(i, n));
    i += n;
  }
}

// Looks at the first byte without skipping whitespace. That works for slices from rawMembers and
// rawElements, which begin where the value begins.
bool isObjectText(string_view v) { return !v.empty() && v.front() == '{'; }

// The ensured login session of one row.
void writeEnsuredLoginSession(string& out, std::optional<string_view> session) {
  // A missing session, null, or any other value that is not an object is replaced by the same
  // "unknown" object that writeLoginSessionJson gives for no session.
  if (!session || !isObjectText(*session)) {
    writeLoginSessionJson(out, std::nullopt);
    return;
  }
  out += '{';
  bool any = false;
  bool keychain = false;
  for (const auto& m : rawMembers(*session)) {
    if (any) out += ',';
    any = true;
    // The comparison includes the quotes because rawMembers leaves them on the key. An existing
    // keychain member is thus copied as it stands, and the default below is added only when there
    // was none.
    keychain = keychain || m.key == "\"keychain\"";
    out += m.key;
    out += ':';
    out += compactJson(m.value);
  }
  if (!keychain) {
    // With an empty session object nothing precedes the default, and a comma here would make the
    // JSON invalid.
    if (any) out += ',';
    out += "\"keychain\":\"unprobed\"";
  }
  out += '}';
}

// Copies a row's members in their order but moves login_session to the end, where it is completed
// or created. For example {"login_session":null,"handle":"a"} becomes
// {"handle":"a","login_session":{"state":"unknown","keychain":"unprobed"}}.
void writeRowWithLoginSession(string& out, string_view row) {
  out += '{';
  bool any = false;
  std::optional<string_view> session;
  for (const auto& m : rawMembers(row)) {
    if (m.key == "\"login_session\"") {
      // Held back and not written yet, so the row ends up with one login_session. If the key
      // occurs twice, the later value replaces the earlier one.
      session = m.value;
      continue;
    }
    if (any) out += ',';
    any = true;
    out += m.key;
    out += ':';
    out += compactJson(m.value);
  }
  if (any) out += ',';
  out += "\"login_session\":";
  writeEnsuredLoginSession(out, session);
  out += '}';
}

}  // namespace

// Returns an empty text for zero, so summaryCounts can append the suffix without a test. The text
// starts with its own separator: 2 gives "; 2 agent notes".
string agentNoteSuffix(std::uint64_t count) {
  if (count == 0) return {};
  return "; " + plural(count, "agent note", "s");
}

string sessionNoteSuffix(std::uint64_t count) {
  if (count == 0) return {};
  return "; " + plural(count, "login-session note", "s");
}

// The words after the count don't change with it: 1 gives "; 1 shell can't be saved", 3 gives "; 3
// shells can't be saved".
string saveNoteSuffix(std::uint64_t count) {
  if (count == 0) return {};
  return "; " + plural(count, "shell", "s") + " can't be saved";
}

// Only mismatches decide between "clean" and the mismatch wording; notes are added behind either.
// With 2 mismatches, 5 backings and 1 save note the result is "shells join: 2 mismatches across 5
// backings; 1 shell can't be saved".
string summaryCounts(const SummaryCounts& c) {
  string out;
  if (c.mismatches == 0) {
    out = "shells join clean (" + plural(c.backings, "backing", "s") + ")";
  } else {
    out = "shells join: " + plural(c.mismatches, "mismatch", "es") + " across " + plural(c.backings, "backing", "s");
  }
  out += agentNoteSuffix(c.agent_notes);
  out += sessionNoteSuffix(c.session_notes);
  out += saveNoteSuffix(c.save_notes);
  return out;
}

string_view ownerName(Owner owner) {
  switch (owner) {
    case Owner::per_handle_export: return "per_handle_export";
    case Owner::legacy_global_export: return "legacy_global_export";
    case Owner::inherited: return "inherited";
  }
  // Taken by a value that matches none of the enumerators above, which is then reported as
  // inherited.
  return "inherited";
}

// Searches by way of ownerName, so the two directions share one set of spellings. An owner added
// to the enum has to be added to this list as well, or its name will not be read back.
std::optional<Owner> ownerFromName(string_view name) {
  for (Owner o : {Owner::per_handle_export, Owner::legacy_global_export, Owner::inherited}) {
    if (ownerName(o) == name) return o;
  }
  return std::nullopt;
}

// The id is escaped in here, so callers pass it raw; escaping it beforehand would double the
// backslashes.
string noClientNote(string_view backing_id, Owner owner) {
  string out = "agent_no_client: ";
  appendEscapedId(out, backing_id);
  out += kDash;
  out += "no attached agent and no enabled host signing policy; fresh agent connections have no signing authority; "
         "attach a client with a keyed agent or separately provision an external host signing policy (owner: ";
  out += ownerName(owner);
  out += ')';
  return out;
}

// Splits at the last slash and returns what stands before it, provided the rest is a
// generation-numbered backing id. An empty view means a valid id without a scope, while nullopt
// means that the text is refused, so callers must test the optional and not the view.
std::optional<string_view> backingIdScope(string_view text) {
  const std::size_t slash = text.rfind('/');
  string_view scope = slash == string_view::npos ? string_view() : text.substr(0, slash);
  string_view id = slash == string_view::npos ? text : text.substr(slash + 1);
  // A slash at the very start gives an empty scope that was written explicitly. It is refused
  // here, since it would otherwise look the same as an id with no scope.
  if (slash != string_view::npos && scope.empty()) return std::nullopt;
  auto split = shell_identity::parseSplitBackingId(id);
  // The handle has to be followed directly by ".g". The size test comes first because substr
  // throws when its start lies beyond the end of the text.
  if (!split || split->handle.size() + 2 > id.size() || id.substr(split->handle.size(), 2) != ".g") return std::nullopt;
  return scope;
}

// Gathers the backing ids named in the closeIntents arrays of the JSON files under arrangements.
// Failing to open or list the directory is an error, but a file that can't be opened, read or
// parsed is passed over, so one bad document doesn't hide the intents of the others. Ids come in
// listing order and may repeat; the join drops repeats later.
Result<std::vector<string>> loadCloseIntents(string_view home) {
  std::vector<string> ids;
  const string dir_path = string(home) + "/arrangements";
  fs_compat::OpenDirOptions opts;
  opts.iterate = true;
  auto dir = fs_compat::openDirAbsolute(dir_path, opts);
  if (!dir) {
    // A home without an arrangements directory simply has no close intents, so this one error
    // counts as an empty result.
    if (dir.error() == Error::FileNotFound) return ids;
    return std::unexpected(dir.error());
  }
  auto it = dir->iterate();
  while (true) {
    auto entry = it.next();
    if (!entry) return std::unexpected(entry.error());
    // The iterator has three outcomes: an error, an empty optional at the end of the listing, and
    // an entry. The error has to be tested before the optional can be looked into.
    if (!*entry) break;
    const auto& e = **entry;
    if (e.kind == fs_compat::Kind::directory) continue;
    if (e.name.size() < 5 || !e.name.ends_with(".json")) continue;
    auto file = owned_files::openForReading(dir_path + "/" + e.name);
    if (!file) continue;
    // A directory that a listing could not type is refused by the read.
    auto bytes = file->readToEndAlloc(kArrangementMax);
    // Closed before the read result is tested, so the path that skips a failed read closes the
    // file too.
    file->close();
    if (!bytes) continue;
    auto tree = strict_json::parseTree(*bytes);
    if (!tree || tree->root().kind != strict_json::Value::Kind::Object) continue;
    const auto* intents = tree->root().find("closeIntents");
    if (!intents || intents->kind != strict_json::Value::Kind::Array) continue;
    for (std::size_t i = 0; i < intents->count; ++i) {
      const auto& v = intents->items[i];
      if (v.kind != strict_json::Value::Kind::String) continue;
      // Only the form of the id is checked here. What gets stored is the whole text, with its
      // scope if it has one.
      if (!backingIdScope(v.text)) continue;
      ids.emplace_back(v.text);
    }
  }
  return ids;
}

// Works on details that are already rendered, as formatDetails writes them, and adds a warning for
// each id whose line says the lineage is retired. The search runs over the text passed in and not
// over the growing result, so warnings added here are not searched themselves.
string appendClientCloseIntentWarnings(string_view details, const std::vector<string>& ids) {
  string out(details);
  for (const auto& id : ids) {
    bool found = false;
    string_view rest = details;
    while (!found) {
      const std::size_t nl = rest.find('\n');
      string_view line = rest.substr(0, nl);
      // The id must be followed by a space or the end of the line; otherwise a.g1 would also match
      // the line of a.g10. A line with close_intent=yes is left out because build already reported
      // that row's retired intent as a mismatch.
      if (line.starts_with(id) && (line.size() == id.size() || line[id.size()] == ' ') &&
          line.find("lineage=retired") != string_view::npos && line.find("close_intent=yes") == string_view::npos) {
        found = true;
      }
      // The last line may lack a newline. Stopping here also prevents npos + 1, which wraps to 0
      // and would leave the loop on the same line.
      if (nl == string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    if (!found) continue;
    // Puts the separator in front of a warning and not behind it, so the result ends without a
    // newline once a warning has been added.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "close_intent_retired: ";
    out += id;
    out += kDash;
    out += "client close-intent still names a released lineage; attach will fatal lineage retired";
  }
  return out;
}

// All four shapes carry a state and a keychain of "unprobed"; the numbers appear only in the state
// they belong to. Formatted rows and rows completed from outside text both use this writer for the
// unknown case, which keeps the two alike.
void writeLoginSessionJson(string& out, const std::optional<Session>& session) {
  if (!session) {
    out += "{\"state\":\"unknown\",\"keychain\":\"unprobed\"}";
    return;
  }
  switch (session->kind) {
    // The graphic member is taken from bit 0x10 of the flags, which are also written in decimal:
    // flags of 48 (0x30) give true, 32 (0x20) gives false.
    case Session::Kind::observed:
      out += "{\"state\":\"observed\",\"asid\":" + std::to_string(session->asid) +
             ",\"flags\":" + std::to_string(session->flags) +
             ",\"graphic\":" + ((session->flags & 0x10) ? "true" : "false") + ",\"keychain\":\"unprobed\"}";
      return;
    case Session::Kind::unsupported: out += "{\"state\":\"unsupported\",\"keychain\":\"unprobed\"}"; return;
    case Session::Kind::unavailable:
      out += "{\"state\":\"unavailable\",\"errno\":" + std::to_string(session->errno_value) +
             ",\"keychain\":\"unprobed\"}";
      return;
  }
}

// Brings a JSON array of rows to the shape in which each object has a login_session with a
// keychain. Anything but an array is an error. Elements that aren't objects are kept: [ {"a":1} ,
// 5 ] becomes [{"a":1,"login_session":{"state":"unknown","keychain":"unprobed"}},5].
Result<string> ensureRowsLoginSessionJson(string_view rows) {
  const std::size_t start = skipWs(rows, 0);
  if (start >= rows.size() || rows[start] != '[') return std::unexpected(Error::InvalidDoctorShellsResponse);
  string out = "[";
  bool first = true;
  for (string_view row : rawElements(rows)) {
    if (!first) out += ',';
    first = false;
    if (isObjectText(row)) writeRowWithLoginSession(out, row);
    else out += compactJson(row);
  }
  out += ']';
  return out;
}

// Removes whitespace between tokens and copies strings untouched, so spaces inside them survive.
// Nothing is added, so the output can't outgrow the reserved size.
string compactJson(string_view json) {
  string out;
  out.reserve(json.size());
  std::size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    if (c == '"') {
      const std::size_t end = valueEnd(json, i);
      out.append(json.substr(i, end - i));
      i = end;
      continue;
    }
    if (!isWs(c)) out += c;
    ++i;
  }
  return out;
}

// Cuts an object into its members without decoding them. Keys keep their quotes and escapes, and
// both parts are views into the caller's text, which must outlive the result. Text that is not an
// object gives an empty list, and malformed text gives the members found before the fault.
std::vector<RawMember> rawMembers(string_view object) {
  std::vector<RawMember> out;
  std::size_t i = skipWs(object, 0);
  if (i >= object.size() || object[i] != '{') return out;
  i = skipWs(object, i + 1);
  while (i < object.size() && object[i] == '"') {
    const std::size_t key_end = valueEnd(object, i);
    RawMember m;
    m.key = object.substr(i, key_end - i);
    i = skipWs(object, key_end);
    if (i >= object.size() || object[i] != ':') break;
    i = skipWs(object, i + 1);
    const std::size_t v_end = valueEnd(object, i);
    m.value = object.substr(i, v_end - i);
    out.push_back(m);
    i = skipWs(object, v_end);
    // After a comma the loop condition looks for the next key's quote, so a comma directly before
    // the closing brace just ends the list.
    if (i < object.size() && object[i] == ',') i = skipWs(object, i + 1);
    else break;
  }
  return out;
}

// The array counterpart of rawMembers: the elements are views into the caller's text, nested
// containers stay whole, and the scan stops quietly at the first thing it can't follow.
std::vector<string_view> rawElements(string_view array) {
  std::vector<string_view> out;
  std::size_t i = skipWs(array, 0);
  if (i >= array.size() || array[i] != '[') return out;
  i = skipWs(array, i + 1);
  while (i < array.size() && array[i] != ']') {
    const std::size_t end = valueEnd(array, i);
    // A value of no length, as at the comma in [,1], ends the scan; without this test an empty
    // element would go into the list.
    if (end == i) break;
    out.push_back(array.substr(i, end - i));
    i = skipWs(array, end);
    if (i < array.size() && array[i] == ',') i = skipWs(array, i + 1);
    else break;
  }
  return out;
}

// ---- the join ----------------------------------------------------------------

string_view agentStateName(AgentState state) {
  switch (state) {
    case AgentState::no_client: return "no_client";
    case AgentState::dangling: return "dangling";
    case AgentState::unreachable: return "unreachable";
    case AgentState::empty: return "empty";
    case AgentState::keyed: return "keyed";
    case AgentState::unknown: break;
  }
  // Shared by the unknown state and by values outside the enumerators. Leaving out a default label
  // in the switch lets a compiler warn when a new state has no name.
  return "unknown";
}

string_view admissionSourceName(AdmissionSource source) {
  switch (source) {
    case AdmissionSource::declared_client: return "declared_client";
    case AdmissionSource::creator_grant: return "creator_grant";
    case AdmissionSource::grant_blocked: return "grant_blocked";
    case AdmissionSource::home_daemon: return "home_daemon";
    case AdmissionSource::host_policy: return "host_policy";
    case AdmissionSource::none: break;
  }
  return "none";
}

namespace {

using session_state::DestructiveOperationKind;
using session_state::DestructiveOperationOutcome;
using session_state::DestructiveOperationPhase;

// Stands in when the inputs carry no state. It is static because the caller binds a reference to
// it, which a local object would leave dangling.
const session_state::SessionState& emptyState() {
  static const session_state::SessionState kEmpty;
  return kEmpty;
}

// The handle of an id: a backing id's handle, the id itself without any dot,
// none for a dotted text that is no backing id.
std::optional<string_view> handleOf(string_view id) {
  auto h = shell_identity::handleForBackingId(id);
  if (!h) return std::nullopt;
  return *h;
}

// A query may be a full backing id or a bare handle. A handle selects all the generations that
// carry it, so one query can give several rows.
bool matchesQuery(string_view id, string_view query) {
  if (id == query) return true;
  auto h = handleOf(id);
  return h && *h == query;
}

bool contains(const std::vector<string>& names, string_view id) {
  for (const auto& n : names) {
    if (n == id) return true;
  }
  return false;
}

string_view kindName(DestructiveOperationKind kind) {
  switch (kind) {
    case DestructiveOperationKind::requested_kill: return "requested_kill";
    case DestructiveOperationKind::explicit_release: return "explicit_release";
    case DestructiveOperationKind::journal_death: return "journal_death";
    case DestructiveOperationKind::epoch_cleanup: break;
  }
  return "epoch_cleanup";
}

// Both tests are needed: a completed operation may have had another outcome, and only a removal
// leaves a tombstone.
bool completedRemoval(const session_state::DestructiveOperation& op) {
  return op.phase == DestructiveOperationPhase::completed && op.outcome == DestructiveOperationOutcome::removed;
}

// The kind of the removal that ended this backing: its own record when there
// is one, else the first record that ended a later generation of its lineage.
// A handle is reused once its shell is gone, so an earlier record of the same
// handle (a task that ended by itself) says nothing of how this one ended.
std::optional<string_view> tombstoneKindFor(const session_state::SessionState& state, string_view id) {
  // The exact id gets a pass of its own before the lineage is considered. In a single loop with
  // both tests, a covering record that stands earlier in the list would win over the backing's own
  // record.
  for (const auto& op : state.destructive_operations) {
    if (completedRemoval(op) && op.backing_id == id) return kindName(op.kind);
  }
  const auto handle = handleOf(id);
  if (!handle) return std::nullopt;
  for (const auto& op : state.destructive_operations) {
    if (session_state::tombstoneCovers(op, *handle, id)) return kindName(op.kind);
  }
  return std::nullopt;
}

string escapedId(string_view id) {
  string out;
  appendEscapedId(out, id);
  return out;
}

// Advice depends on who supplies the agent, so that the operator is sent to the home service, the
// external host agent or the driving client. Without a capability the source counts as none and
// the client wording is used. States with no advice give an empty text; agentNotes asks only for
// the three that have one.
string agentStateText(AgentState state, const std::optional<AgentCapability>& cap) {
  const auto source = cap ? cap->source : AdmissionSource::none;
  switch (state) {
    case AgentState::dangling:
      return "the exported agent socket or its target no longer exists; fresh agent connections cannot reach this "
             "route; reattach a client with a keyed agent";
    case AgentState::unreachable:
      if (cap && source == AdmissionSource::home_daemon)
        return "the configured home agent is unavailable on this route; inspect the source home service";
      if (cap && source == AdmissionSource::host_policy)
        return "the host signing agent socket is missing or unreachable on fresh connections; check the external host "
               "agent";
      return "the agent does not answer on fresh connections; check agent forwarding and reattach";
    case AgentState::empty:
      if (cap && source == AdmissionSource::home_daemon)
        return "the configured home agent lists no identities; inspect its provider on the source workstation";
      if (cap && source == AdmissionSource::host_policy)
        return "host signing agent has no listed identities on fresh connections; check the external host agent";
      return "the agent has no listed identities on fresh connections; load keys in the driving client's agent and "
             "reattach";
    default: return {};
  }
}

// Turns one agent report into note lines, from none to several. The first notes need only the
// basic report; those after the capability test read the capability and so must stay below the
// early return.
void agentNotes(std::vector<string>& out, string_view id, const AgentReport& a) {
  const string eid = escapedId(id);
  const auto& cap = a.capability;
  if (a.state == AgentState::dangling || a.state == AgentState::unreachable || a.state == AgentState::empty) {
    out.push_back("agent_" + string(agentStateName(a.state)) + ": " + eid + string(kDash) +
                  agentStateText(a.state, cap) + " (owner: " + string(ownerName(a.owner)) + ")");
  }
  // Something else put at the shell's agent socket after its host bound
  // it: no client of the shell reaches the agent through that name.
  if (a.exported && !a.exported->empty()) {
    // A note needs both a refusal and a path in the error. A failure without a path names no
    // object in the socket's place, so nothing is said about it.
    if (auto free = socket_name::refuseForeign(*a.exported); !free && !free.error().path.empty()) {
      out.push_back("agent_socket_replaced: " + eid + string(kDash) + escapedId(*a.exported) + " holds " +
                    string(socket_name::whatLies(free.error().cause)) + " (" + string(errorName(free.error().cause)) +
                    "), not this shell's agent socket; programs in the shell cannot reach its agent (owner: " +
                    string(ownerName(a.owner)) + ")");
    }
  }
  // Either opt-out flag, the capability's or the report's own, silences this note, since having no
  // client is then expected.
  if (a.state == AgentState::no_client && !(cap && cap->opted_out) && !a.opted_out)
    out.push_back(noClientNote(id, a.owner));
  if (!cap) {
    // Missing metadata is worth a note only for an export made per handle. With the other owners
    // the function returns without a word.
    if (a.owner == Owner::per_handle_export)
      out.push_back("agent_metadata_unknown: " + eid + string(kDash) +
                    "host policy, admission and retained authority unknown; upgrade the session daemon for version-3 "
                    "diagnostics");
    return;
  }
  if (cap->policy_error) out.push_back("agent_policy_invalid: " + eid + " reason=" + *cap->policy_error);
  if (cap->pendingClientBlocks())
    out.push_back("agent_pending_client: " + eid + string(kDash) +
                  "a client declaration is pending; grant and host admissions are blocked");
  // Either condition is enough. Relays granted earlier can stay open after the source has moved
  // on, so they are reported even when the current admission isn't grant_blocked.
  if (cap->source == AdmissionSource::grant_blocked || cap->retained_grant_relays > 0)
    out.push_back("agent_creation_grant: " + eid + " admission=" + string(admissionSourceName(cap->source)) +
                  " retained_grant_relays=" + std::to_string(cap->retained_grant_relays) + string(kDash) +
                  "pending or revoked grants block grant admission; retained grant relays may still sign; home and "
                  "client authority are reported separately");
  if (cap->retained_host_relays > 0)
    out.push_back("agent_retained_host_relays: " + eid + " count=" + std::to_string(cap->retained_host_relays) +
                  string(kDash) +
                  "these open relays retain host signing authority; current admission and the separate list probe do "
                  "not identify their signer");
  if (cap->retained_home_relays > 0)
    out.push_back("agent_retained_home_relays: " + eid + " count=" + std::to_string(cap->retained_home_relays) +
                  string(kDash) +
                  "these retained connections use home signing; viewer presence and the separate list probe do not "
                  "establish their current availability");
}

// Joins the inputs by backing id. First it collects every id that a source names, then it builds
// one row for each and derives mismatches and notes from the finished row. Rows follow the order
// in which ids were first seen: slots, sockets, attention, removals, close intents, and last the
// query itself.
Report buildUnchecked(const Inputs& in, std::optional<string_view> query) {
  const auto& state = in.state ? *in.state : emptyState();
  std::vector<string> ids;
  // Drops empty ids and repeats, so a backing named by several sources still gets one row.
  auto collect = [&](string_view id) {
    if (!id.empty() && !contains(ids, id)) ids.emplace_back(id);
  };
  for (const auto& slot : state.shell_slots) {
    if (slot.materialized) collect(slot.backing_id);
  }
  for (const auto& s : in.sockets) collect(s);
  for (const auto& h : in.attention) collect(h.key);
  for (const auto& op : state.destructive_operations) {
    if (completedRemoval(op)) collect(op.backing_id);
  }
  for (const auto& c : in.close_intents) collect(c);
  // A query that matches nothing is added as an id of its own, so asking for an unknown shell
  // gives a row and the "unresolvable" line instead of an empty report. A query that matches some
  // id, even just by handle, adds nothing.
  if (query && !query->empty()) {
    bool matched = false;
    for (const auto& id : ids) matched = matched || matchesQuery(id, *query);
    if (!matched) collect(*query);
  }

  Report report;
  for (const auto& id : ids) {
    if (query && !matchesQuery(id, *query)) continue;
    Row row;
    row.backing_id = id;
    // For an id that yields no handle the whole id is shown, so this column isn't left empty.
    row.handle = string(handleOf(id).value_or(string_view(id)));
    const auto slot = session_state::findShellSlotByBackingId(state.shell_slots, id);
    // A slot that exists but isn't materialized does not count as advertised, in line with the
    // test used when collecting ids.
    row.advertised = slot && slot->materialized;
    row.socket = contains(in.sockets, id);
    row.close_intent = contains(in.close_intents, id);
    for (const auto& h : in.attention) {
      if (h.key == id) {
        row.attention = h.state;
        break;
      }
    }
    if (auto t = tombstoneKindFor(state, id)) row.tombstone_kind = string(*t);
    for (const auto& a : in.agents) {
      if (a.backing_id == id) {
        // This is a pointer and not a copy: the agent report has to stay alive until the rows have
        // been rendered.
        row.agent = a.report;
        break;
      }
    }
    for (const auto& s : in.sessions) {
      if (s.backing_id == id) {
        row.login_session = s.session;
        row.responsible = s.responsible;
        break;
      }
    }
    // A close intent is left out on purpose: it shows that a client names the id, not that this
    // host knows it. With nothing else to go by, the lineage isn't resolved and stays
    // "indeterminate".
    const bool named = row.advertised || row.socket || row.attention || row.tombstone_kind;
    row.lineage = "indeterminate";
    if (named) {
      const auto lineage = session_state::resolveShellLineage(state, id);
      using Tag = session_state::LineageResolution::Tag;
      switch (lineage.tag) {
        // The successor field is filled for a current lineage too, with the backing id of the slot
        // that the resolution returned.
        case Tag::current:
          row.lineage = "current";
          if (lineage.slot) row.successor = lineage.slot->backing_id;
          break;
        case Tag::successor:
          row.lineage = "successor";
          if (lineage.slot) row.successor = lineage.slot->backing_id;
          break;
        case Tag::retired: row.lineage = "retired"; break;
        case Tag::indeterminate: break;
      }
    }

    // The ids come from file names and peers' documents: every line quotes
    // them escaped so a control byte never reaches the operator's terminal.
    const string eid = escapedId(id);
    if (row.attention && !row.advertised)
      report.mismatches.push_back("attention_without_slot: " + eid + string(kDash) +
                                  "durable attention remains after the advertised roster dropped this backing; "
                                  "Command Center must not mint a row");
    if (row.socket && !row.advertised)
      report.mismatches.push_back("leftover_socket: " + eid + string(kDash) +
                                  "dod socket without a slot is inventory, not a reattach row");
    if (row.lineage == "retired" && row.close_intent)
      report.mismatches.push_back("close_intent_retired: " + eid + string(kDash) +
                                  "client close-intent still names a released lineage; attach will fatal lineage "
                                  "retired");
    // Here the id is known only from a client's arrangement. The "unresolvable" line further down
    // requires that there be no close intent, so one row can't get both.
    if (row.close_intent && !row.advertised && !row.socket && !row.attention && !row.tombstone_kind)
      report.mismatches.push_back("close_intent_unresolved: " + eid + string(kDash) +
                                  "client arrangement names this backing but this KEL_HOME has no slot, socket, "
                                  "attention, or tombstone; doctor the session host");
    if (row.agent) agentNotes(report.agent_notes, id, *row.agent);
    // There is no break, in contrast to the agent and session lookups above: each record for this
    // id gives its own note.
    for (const Crowded& c : in.crowded) {
      if (c.backing_id != id) continue;
      report.agent_notes.push_back(
          "agent_host_crowded: " + eid + string(kDash) +
          crowded_sentence::of("", eid, c.agent_read ? "its login session was not read"
                                                     : "its agent and login session were not read"));
    }
    for (const Silent& quiet : in.silent) {
      if (quiet.backing_id != id) continue;
      report.agent_notes.push_back("agent_host_silent: " + eid + string(kDash) + quiet.seen +
                                   (quiet.agent_read ? "; its login session was not read"
                                                     : "; its agent and login session were not read") +
                                   (quiet.remedy ? "; " + *quiet.remedy : string()));
    }
    // The session has to be tested before its flags are read. The last condition keeps the note
    // away from hosts without an available GUI, where lacking graphic access says nothing about
    // the shell.
    if (row.login_session && row.login_session->kind == Session::Kind::observed &&
        (row.login_session->flags & 0x10) == 0 && in.host_gui_available)
      report.session_notes.push_back("session_no_graphic_access: " + eid + string(kDash) + "this shell is in audit session " +
                                     std::to_string(row.login_session->asid) +
                                     ", not the console user's, so it lacks the graphic access the login keychain and "
                                     "TCC grants require (REQ-QVT-113); keychain reachability itself is unprobed");
    // Made only when a particular shell was asked for. An id collected from the inputs has at
    // least one source, except for a slot, socket or similar that would itself fail this test, so
    // in practice this is the queried id.
    if (query && !row.advertised && !row.socket && !row.attention && !row.tombstone_kind && !row.close_intent &&
        row.lineage == "indeterminate")
      report.mismatches.push_back("unresolvable: " + eid + string(kDash) +
                                  "no slot, socket, attention, tombstone, or close-intent names this id (absence is "
                                  "not retirement)");
    if (std::find(in.unsaved.begin(), in.unsaved.end(), id) != in.unsaved.end())
      report.save_notes.push_back("unsaved: " + eid + string(kDash) +
                                  "its session host can't save this shell (its persist ticks fail, see its log): what "
                                  "it shows from now on is lost if its host ends");
    // The move comes last because the checks above still read the row; the escaped id is a
    // separate string.
    report.rows.push_back(std::move(row));
  }
  return report;
}

// The detail lines' sanitiser: short escapes for tab, newline, return, quote
// and backslash; controls, DEL, invalid bytes and the invisible line breaks
// as \x and their hexadecimal value.
void appendDetailText(string& out, string_view text) {
  // Without a leading zero: 0x01 is \x1, 0x1b is \x1b.
  auto hexEsc = [&](unsigned char b) {
    // writeByte produces two digits, and the first is dropped for bytes below 0x10.
    // appendEscapedId keeps it, so the two escapers differ for such bytes and can't be swapped
    // without changing the output.
    char digits[2];
    hex::writeByte(b, digits);
    out += "\\x";
    if (b >= 0x10) out += digits[0];
    out += digits[1];
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    switch (b) {
      case '\t': out += "\\t"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      default: break;
    }
    if (b < 0x20 || b == 0x7f) {
      hexEsc(b);
      ++i;
      continue;
    }
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // As in appendEscapedId, an invalid byte is skipped alone, while a valid but invisible
    // sequence is consumed whole after its bytes are written as hex.
    const std::size_t n = utf8::sequenceAt(text, i);
    if (n == 0 || invisibleBreak(text.substr(i, n))) {
      for (std::size_t k = 0; k < (n == 0 ? 1 : n); ++k) hexEsc(static_cast<unsigned char>(text[i + k]));
      i += n == 0 ? 1 : n;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
}

void appendJson(string& out, string_view text) { strict_json::writeString(out, text, strict_json::string_policy::kUtf8Checked); }

// Keeps an absent value apart from an empty one: the first is written as null, the second as an
// empty string in quotes.
void appendOptJson(string& out, const std::optional<string>& text) {
  if (text) {
    appendJson(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

// With a query the report holds just the matching rows and their lines; without one it covers all
// collected ids. The rows still point to the agent reports they were given, so those must outlive
// the use of the result.
Result<Report> build(const Inputs& inputs, std::optional<string_view> query) {
  // Every string the report shows is its own copy; running out of memory
  // half-way unwinds them all and leaves the caller no partial report.
  return out_of_memory::attempt([&]() -> Result<Report> {
    return buildUnchecked(inputs, query);
  });
}

string_view targetKindName(TargetKind kind) {
  switch (kind) {
    case TargetKind::daemon_served: return "daemon_served";
    case TargetKind::forwarded_channel: return "forwarded_channel";
    case TargetKind::well_known_agent: return "well_known_agent";
    case TargetKind::launchd: return "launchd";
    case TargetKind::other: return "other";
    case TargetKind::none: break;
  }
  // The details leave this kind out, while the JSON writes the word "none", so the name is visible
  // there.
  return "none";
}

namespace {

// The column text brings its own leading space and equals sign, as in " identities=", so nothing
// is added between the parts.
void appendCount(string& out, string_view column, std::uint32_t n) {
  out += column;
  out += std::to_string(n);
}

// Appends name=value columns to a row's line. Each column starts with a space, so any of them can
// be left out without upsetting the separators; absent texts are dropped, not printed empty.
void appendAgentColumns(string& out, const AgentReport& a) {
  out += " agent=" + string(agentStateName(a.state)) + " agent_owner=" + string(ownerName(a.owner));
  auto text = [&](string_view column, const std::optional<string>& v) {
    if (!v) return;
    out += column;
    appendDetailText(out, *v);
  };
  text(" agent_path=", a.exported);
  text(" agent_target=", a.target);
  if (a.target_kind != TargetKind::none) out += " agent_target_kind=" + string(targetKindName(a.target_kind));
  text(" agent_upstream=", a.upstream);
  text(" agent_name=", a.well_known_name);
  // Shown for a keyed agent only, as the count tells nothing in other states. The JSON rendering
  // gives the count in all of them.
  if (a.state == AgentState::keyed) appendCount(out, " identities=", a.identities);
  if (a.approval_gated) out += " approval_gated=yes";
  // Without a capability the line ends here. For a per-handle export the main columns are written
  // as "unknown", so a reader can tell missing metadata from a count of zero.
  if (!a.capability) {
    if (a.owner == Owner::per_handle_export)
      out += " agent_source=unknown agent_policy=unknown agent_retained_host_relays=unknown upgrade_agent_metadata=yes";
    return;
  }
  const AgentCapability& c = *a.capability;
  out += " agent_source=" + string(admissionSourceName(c.source));
  text(" agent_policy=", c.policy);
  appendCount(out, " agent_declarers=", c.declarers);
  appendCount(out, " agent_clients=", c.clients);
  appendCount(out, " agent_retained_host_relays=", c.retained_host_relays);
  if (c.pendingClientBlocks()) out += " agent_admission_reason=pending_client";
  text(" agent_key_record=", c.key_record);
  // This tests whether the optional holds a grant. The whole group of grant columns, the relay
  // count included, is left out when there is none.
  if (const auto& g = c.creator_grant) {
    text(" agent_grant_restored_from=", g->restored_from);
    text(" agent_grant=", g->state);
    out += " agent_grant_lifetime=selected_upstream";
    text(" agent_grant_origin=", g->origin);
    out += " agent_grant_revocation_scope=new_admissions";
    // A grant without a reason prints "none" here, whereas appendAgentJson writes null for it.
    text(" agent_grant_reason=", g->reason ? g->reason : std::optional<string>("none"));
    appendCount(out, " agent_retained_grant_relays=", c.retained_grant_relays);
  }
  text(" agent_policy_error=", c.policy_error);
  // These columns describe the home agent and depend on its presence alone. The opt-out flag and
  // the retained home relays are therefore not shown in a row whose capability has no home agent.
  if (const auto& h = c.home_agent) {
    appendCount(out, " agent_pending_declarations=", c.pending_declarations);
    if (c.opted_out) out += " agent_remote_opt_out=yes";
    if (c.provider) {
      out += " agent_home_provider=1password";
      text(" agent_home_provider_path=", c.provider_path ? c.provider_path : std::optional<string>("unknown"));
    }
    appendCount(out, " agent_retained_home_relays=", c.retained_home_relays);
    appendCount(out, " agent_retained_declared_relays=", c.retained_declared_relays);
    switch (h->kind) {
      case AgentHome::Kind::unsupported: out += " agent_home=unsupported"; break;
      case AgentHome::Kind::unavailable: out += " agent_home=unavailable"; break;
      case AgentHome::Kind::inspected:
        text(" agent_home=", h->outcome);
        text(" agent_home_reason=", h->reason);
        text(" agent_home_source=", h->source_hex);
        break;
    }
  }
  // Marks lines with a capability only, since the branch without one has already returned. The
  // JSON writes the same value in both cases.
  out += " agent_list_evidence=separate_connection";
}

// Writes the agent object. Owner and state open it, and the helpers put a comma in front of each
// later member, so they work only after a first member exists. Absent texts become null here,
// while the details drop them.
void appendAgentJson(string& out, const AgentReport& a) {
  auto member = [&](string_view name, const std::optional<string>& v) {
    out += ",\"";
    out += name;
    out += "\":";
    appendOptJson(out, v);
  };
  auto count = [&](string_view name, std::uint32_t n) {
    out += ",\"";
    out += name;
    out += "\":" + std::to_string(n);
  };
  auto flag = [&](string_view name, bool v) {
    out += ",\"";
    out += name;
    out += v ? "\":true" : "\":false";
  };
  out += "{\"owner\":\"" + string(ownerName(a.owner)) + "\",\"state\":\"" + string(agentStateName(a.state)) + "\"";
  count("identities", a.identities);
  member("path", a.exported);
  member("resolved", a.path);
  member("target", a.target);
  member("target_kind", string(targetKindName(a.target_kind)));
  member("upstream", a.upstream);
  member("well_known", a.well_known_name);
  flag("approval_gated", a.approval_gated);
  if (const auto& cap = a.capability) {
    const AgentCapability& c = *cap;
    member("agent_source", string(admissionSourceName(c.source)));
    member("agent_policy", c.policy);
    member("agent_policy_error", c.policy_error);
    count("agent_declarers", c.declarers);
    count("agent_clients", c.clients);
    count("agent_retained_host_relays", c.retained_host_relays);
    member("agent_policy_home", c.home);
    member("agent_policy_socket", c.socket);
    member("agent_policy_consent", c.consent);
    out += ",\"creator_grant\":";
    if (const auto& g = c.creator_grant) {
      // The state is written by hand because it is the first member of the nested object, and the
      // member helper would put a comma before it. The helper serves the rest, since it appends to
      // the same text.
      out += "{\"state\":";
      appendJson(out, g->state);
      member("path", g->path);
      member("origin", g->origin);
      out += ",\"lifetime\":\"selected_upstream\",\"revocation_scope\":\"new_admissions\"";
      member("reason", g->reason);
      member("anchor", g->anchor);
      member("restored_from", g->restored_from);
      out += '}';
    } else {
      out += "null";
    }
    count("agent_retained_grant_relays", c.retained_grant_relays);
    // Computed from the capability and not stored: it is "pending_client" while a pending
    // declaration blocks admission, and null otherwise.
    member("agent_admission_reason", c.pendingClientBlocks() ? std::optional<string>("pending_client") : std::nullopt);
    member("agent_key_record", c.key_record);
    // Without a home agent these keys are missing altogether, not null, so a reader has to accept
    // both shapes.
    if (const auto& h = c.home_agent) {
      count("agent_retained_home_relays", c.retained_home_relays);
      count("agent_retained_declared_relays", c.retained_declared_relays);
      out += ",\"agent_home\":";
      switch (h->kind) {
        case AgentHome::Kind::unsupported: out += "{\"unsupported\":{}}"; break;
        case AgentHome::Kind::unavailable: out += "{\"unavailable\":{}}"; break;
        // The status is pasted in unquoted and unescaped, so it must already be valid JSON;
        // anything else would spoil the whole row.
        case AgentHome::Kind::inspected: out += "{\"inspected\":" + h->status_json + "}"; break;
      }
      flag("agent_remote_opt_out", c.opted_out);
      count("agent_pending_declarations", c.pending_declarations);
      member("agent_home_provider", c.provider ? std::optional<string>("1password") : std::nullopt);
      member("agent_home_provider_path", c.provider_path);
    }
  } else {
    // Only these six keys are written as null when there is no capability. The grant, key record
    // and home members are absent from such a row.
    out += ",\"agent_source\":null,\"agent_policy\":null,\"agent_policy_error\":null,\"agent_declarers\":null,"
           "\"agent_clients\":null,\"agent_retained_host_relays\":null";
  }
  out += ",\"agent_list_evidence\":\"separate_connection\"}";
}

}  // namespace

// Writes one line per row and then the mismatch and note lines, each ended by a newline.
// appendClientCloseIntentWarnings searches this text for the id at the start of a line,
// lineage=retired and close_intent=yes, so changes to those columns must be made in both places.
string formatDetails(const Report& report) {
  // Session and save notes need no test here, because build adds them only together with a row.
  if (report.rows.empty() && report.mismatches.empty() && report.agent_notes.empty()) return "no shells";
  string out;
  for (const auto& row : report.rows) {
    appendDetailText(out, row.backing_id);
    out += " handle=";
    appendDetailText(out, row.handle);
    out += row.advertised ? " advertised=yes" : " advertised=no";
    out += row.socket ? " socket=yes" : " socket=no";
    out += " attention=";
    if (row.attention) {
      appendDetailText(out, *row.attention);
    } else {
      out += '-';
    }
    // Written without escaping, as is the tombstone kind below: build sets both from fixed words
    // and not from outside text.
    out += " lineage=" + row.lineage;
    if (row.successor) {
      out += " successor=";
      appendDetailText(out, *row.successor);
    }
    if (row.tombstone_kind) out += " tombstone=" + *row.tombstone_kind;
    if (row.close_intent) out += " close_intent=yes";
    if (const auto* a = row.agent) appendAgentColumns(out, *a);
    if (!row.login_session) {
      out += " session=unknown";
    } else {
      switch (row.login_session->kind) {
        case Session::Kind::observed:
          out += " session=" + std::to_string(row.login_session->asid) +
                 ((row.login_session->flags & 0x10) ? " graphic=yes" : " graphic=no");
          break;
        case Session::Kind::unsupported: out += " session=unsupported"; break;
        case Session::Kind::unavailable:
          out += " session=unavailable errno=" + std::to_string(row.login_session->errno_value);
          break;
      }
    }
    if (row.responsible && row.responsible->known) {
      out += " responsible=";
      // The cut is made at 64 bytes before escaping, so the printed text can be longer. If it
      // splits a UTF-8 sequence, the leftover bytes are shown as hex.
      appendDetailText(out, string_view(row.responsible->name).substr(0, 64));
    } else {
      out += " responsible=unknown";
    }
    out += '\n';
  }
  // Mismatches come first, then agent, session and save notes. The lines are appended as they are,
  // because their ids were escaped when they were built and a second pass would double the
  // backslashes.
  for (const auto* list : {&report.mismatches, &report.agent_notes, &report.session_notes, &report.save_notes}) {
    for (const auto& line : *list) {
      out += line;
      out += '\n';
    }
  }
  return out;
}

// Renders the rows alone; mismatches and notes are not part of this array. At row level each key
// is written even when its value is null or false, and a report without rows gives [].
string formatRowsJson(const Report& report) {
  string out = "[";
  bool first = true;
  for (const auto& row : report.rows) {
    if (!first) out += ',';
    first = false;
    out += "{\"backing_id\":";
    appendJson(out, row.backing_id);
    out += ",\"handle\":";
    appendJson(out, row.handle);
    out += row.advertised ? ",\"advertised\":true" : ",\"advertised\":false";
    out += row.socket ? ",\"socket\":true" : ",\"socket\":false";
    out += ",\"attention\":";
    appendOptJson(out, row.attention);
    out += ",\"lineage\":";
    appendJson(out, row.lineage);
    out += ",\"successor\":";
    appendOptJson(out, row.successor);
    out += ",\"tombstone\":";
    appendOptJson(out, row.tombstone_kind);
    out += row.close_intent ? ",\"close_intent\":true" : ",\"close_intent\":false";
    out += ",\"agent\":";
    if (const auto* a = row.agent) {
      appendAgentJson(out, *a);
    } else {
      out += "null";
    }
    out += ",\"login_session\":";
    writeLoginSessionJson(out, row.login_session);
    out += ",\"responsible\":";
    if (row.responsible && row.responsible->known) {
      out += "{\"state\":\"known\",\"pid\":" + std::to_string(row.responsible->pid) + ",\"name\":";
      appendJson(out, string_view(row.responsible->name).substr(0, 64));
      out += '}';
    } else {
      // A process that is missing and one that is recorded but not known look the same here, and
      // pid and name are left out of both.
      out += "{\"state\":\"unknown\"}";
    }
    out += '}';
  }
  out += ']';
  return out;
}

// Reads the backing ids and their states from the envelopes object. A body that is empty, can't be
// parsed or has another shape gives no hits and no error, so a caller can't tell it from a store
// with nothing in it.
std::vector<AttentionHit> parseAttentionHits(string_view body) {
  std::vector<AttentionHit> hits;
  if (body.empty()) return hits;
  auto tree = strict_json::parseTree(body);
  if (!tree || tree->root().kind != strict_json::Value::Kind::Object) return hits;
  const auto* envelopes = tree->root().find("envelopes");
  if (!envelopes || envelopes->kind != strict_json::Value::Kind::Object) return hits;
  // The store writes its envelopes in key order, which is the order the
  // reader keeps them in.
  for (std::size_t i = 0; i < envelopes->count; ++i) {
    const auto& m = envelopes->members[i];
    // One unusable envelope is skipped without losing the others:
    // {"envelopes":{"a.g1":{"state":"x"},"b.g1":{}}} gives a single hit, a.g1 with state x.
    if (m.value.kind != strict_json::Value::Kind::Object) continue;
    const auto* state = m.value.find("state");
    if (!state || state->kind != strict_json::Value::Kind::String) continue;
    // Both texts are copied into strings, because the parsed tree is local and is gone when the
    // function returns.
    hits.push_back({string(m.name), string(state->text)});
  }
  return hits;
}

}  // namespace kel::shells_join
