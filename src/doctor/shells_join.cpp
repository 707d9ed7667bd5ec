// The shells join's shared texts, close intents and login-session JSON.
#include "doctor/shells_join.h"

#include "base/fs_compat.h"
#include "base/hex.h"
#include "base/strict_json.h"
#include "base/utf8.h"
#include "state/shell_identity.h"

namespace kel::shells_join {

namespace {

using std::string;
using std::string_view;

// Builds the join's texts and rewrites login-session JSON by slicing raw text instead of building
// a tree. The slicing rests on valueEnd, which finds where a value stops; rawMembers and
// rawElements use it to return views into the caller's text, so that text must outlive them.
// ensureRowsLoginSessionJson takes rows apart with both and puts them together again in compact
// form. Close intents are read from disk by loadCloseIntents, filtered through backingIdScope, and
// can then be matched against the details text by appendClientCloseIntentWarnings. No state is
// kept between calls.
constexpr string_view kDash = " \u2014 ";

// The suffix is added for every count but 1, so zero reads "0 backings"; the caller picks "s" or
// "es" to suit the word.
string plural(std::uint64_t n, string_view word, string_view suffix) {
  string out = std::to_string(n);
  out += ' ';
  out += word;
  if (n != 1) out += suffix;
  return out;
}

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipWs(string_view t, std::size_t i) {
  while (i < t.size() && isWs(t[i])) ++i;
  return i;
}

// Where the value starting at i ends (valid JSON assumed).
std::size_t valueEnd(string_view t, std::size_t i) {
  // Returning i unchanged means an empty value, which rawElements takes as its signal to stop.
  if (i >= t.size()) return i;
  if (t[i] == '"') {
    ++i;
    while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
    // A backslash skips two bytes, so an escaped quote does not end the string; if the text stops
    // right after a backslash, i passes the end and is clamped to the size here.
    return i < t.size() ? i + 1 : t.size();
  }
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      // Strings are skipped whole, so brackets inside them never reach the depth count.
      if (c == '"') {
        i = valueEnd(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        // For {"a":[1]} the depth runs 1, 2, 1, 0 and the result is 9, one past the last brace.
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size() && !isWs(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

// Bytes below 0x80 are handled first, then whole UTF-8 sequences are copied. The continue
// statements inside the switch go on with the while loop, while default falls through to the
// checks below it.
void appendEscapedId(string& out, string_view id) {
  auto hexEsc = [&](unsigned char b) {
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
    const std::size_t n = utf8::sequenceAt(id, i);
    if (n == 0) {
      // Only the one bad byte is escaped and the scan resumes at the next, so valid text after it
      // survives.
      hexEsc(b);
      ++i;
      continue;
    }
    out.append(id.substr(i, n));
    i += n;
  }
}

// Looking at the first byte is enough because the raw slices start after any whitespace.
bool isObjectText(string_view v) { return !v.empty() && v.front() == '{'; }

// The ensured login session of one row.
void writeEnsuredLoginSession(string& out, std::optional<string_view> session) {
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
    // Raw keys keep their quotes, so the comparison text has to include them.
    keychain = keychain || m.key == "\"keychain\"";
    out += m.key;
    out += ':';
    out += compactJson(m.value);
  }
  // A probed value that was received is kept; only a missing one is filled in. An empty object
  // becomes {"keychain":"unprobed"}, without a leading comma.
  if (!keychain) {
    if (any) out += ',';
    out += "\"keychain\":\"unprobed\"";
  }
  out += '}';
}

void writeRowWithLoginSession(string& out, string_view row) {
  out += '{';
  bool any = false;
  std::optional<string_view> session;
  for (const auto& m : rawMembers(row)) {
    if (m.key == "\"login_session\"") {
      // The member is held back and written last. If the key occurs twice, the later value wins
      // and the row still ends up with a single one.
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

string agentNoteSuffix(std::uint64_t count) {
  if (count == 0) return {};
  return "; " + plural(count, "agent note", "s");
}

string sessionNoteSuffix(std::uint64_t count) {
  if (count == 0) return {};
  return "; " + plural(count, "login-session note", "s");
}

// Only mismatches decide between the two wordings; notes are merely appended. Three backings, no
// mismatch and one agent note give "shells join clean (3 backings); 1 agent note".
string summaryCounts(const SummaryCounts& c) {
  string out;
  if (c.mismatches == 0) {
    out = "shells join clean (" + plural(c.backings, "backing", "s") + ")";
  } else {
    out = "shells join: " + plural(c.mismatches, "mismatch", "es") + " across " + plural(c.backings, "backing", "s");
  }
  out += agentNoteSuffix(c.agent_notes);
  out += sessionNoteSuffix(c.session_notes);
  return out;
}

string_view ownerName(Owner owner) {
  switch (owner) {
    case Owner::per_handle_export: return "per_handle_export";
    case Owner::legacy_global_export: return "legacy_global_export";
    case Owner::inherited: return "inherited";
  }
  return "inherited";
}

// Searching through ownerName keeps both directions in step, but a new enumerator must also be
// added to this list or its name will not be recognised.
std::optional<Owner> ownerFromName(string_view name) {
  for (Owner o : {Owner::per_handle_export, Owner::legacy_global_export, Owner::inherited}) {
    if (ownerName(o) == name) return o;
  }
  return std::nullopt;
}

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

std::optional<string_view> backingIdScope(string_view text) {
  // The last slash splits the text, so a scope may contain slashes itself: "a/b/s1.g1" has the
  // scope "a/b".
  const std::size_t slash = text.rfind('/');
  string_view scope = slash == string_view::npos ? string_view() : text.substr(0, slash);
  string_view id = slash == string_view::npos ? text : text.substr(slash + 1);
  if (slash != string_view::npos && scope.empty()) return std::nullopt;
  auto split = shell_identity::parseSplitBackingId(id);
  // The size test must come first, since substr throws when its start lies past the end.
  if (!split || split->handle.size() + 2 > id.size() || id.substr(split->handle.size(), 2) != ".g") return std::nullopt;
  return scope;
}

Result<std::vector<string>> loadCloseIntents(string_view home) {
  std::vector<string> ids;
  const string dir_path = string(home) + "/arrangements";
  fs_compat::OpenDirOptions opts;
  opts.iterate = true;
  auto dir = fs_compat::openDirAbsolute(dir_path, opts);
  if (!dir) {
    if (dir.error() == Error::FileNotFound) return ids;
    return std::unexpected(dir.error());
  }
  auto it = dir->iterate();
  while (true) {
    auto entry = it.next();
    // A failure partway through the listing drops the ids gathered so far and returns the error.
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) break;
    const auto& e = **entry;
    if (e.kind == fs_compat::Kind::directory) continue;
    if (e.name.size() < 5 || !e.name.ends_with(".json")) continue;
    auto file = fs_compat::openFileAbsolute(dir_path + "/" + e.name);
    if (!file) continue;
    // A directory that a listing could not type is refused by the read.
    auto bytes = file->readToEndAlloc(kArrangementMax);
    // Closing before the result is checked covers both the good and the failed read.
    file->close();
    if (!bytes) continue;
    auto tree = strict_json::parseTree(*bytes);
    if (!tree || tree->root().kind != strict_json::Value::Kind::Object) continue;
    const auto* intents = tree->root().find("closeIntents");
    if (!intents || intents->kind != strict_json::Value::Kind::Array) continue;
    for (std::size_t i = 0; i < intents->count; ++i) {
      const auto& v = intents->items[i];
      if (v.kind != strict_json::Value::Kind::String) continue;
      if (!backingIdScope(v.text)) continue;
      // The id is copied because the file's bytes and parse tree go away at the end of this pass.
      // Duplicates are kept.
      ids.emplace_back(v.text);
    }
  }
  return ids;
}

string appendClientCloseIntentWarnings(string_view details, const std::vector<string>& ids) {
  string out(details);
  for (const auto& id : ids) {
    bool found = false;
    // The search covers the original details, not the growing output, so warnings added for
    // earlier ids are never matched.
    string_view rest = details;
    while (!found) {
      const std::size_t nl = rest.find('\n');
      string_view line = rest.substr(0, nl);
      // The id must be followed by a space or the line's end, so "s1.g1" does not match a line for
      // "s1.g10". A line that fails the lineage or close_intent test does not stop the search.
      if (line.starts_with(id) && (line.size() == id.size() || line[id.size()] == ' ') &&
          line.find("lineage=retired") != string_view::npos && line.find("close_intent=yes") == string_view::npos) {
        found = true;
      }
      if (nl == string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    if (!found) continue;
    // A separator is added only where one is lacking, and the result gets no newline after the
    // last warning.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "close_intent_retired: ";
    out += id;
    out += kDash;
    out += "client close-intent still names a released lineage; attach will fatal lineage retired";
  }
  return out;
}

void writeLoginSessionJson(string& out, const std::optional<Session>& session) {
  if (!session) {
    out += "{\"state\":\"unknown\",\"keychain\":\"unprobed\"}";
    return;
  }
  switch (session->kind) {
    case Session::Kind::observed:
      // Flags are printed in decimal while graphic is derived from one bit: flags 48 (0x30) has
      // 0x10 set and gives true.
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

// Rows that are not objects pass through compacted. For example, [ {"a": 1}, null ] becomes
// [{"a":1,"login_session":{"state":"unknown","keychain":"unprobed"}},null].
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

string compactJson(string_view json) {
  string out;
  // Whitespace is only ever removed, so the input size is enough room.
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

// Text that is no object gives an empty list, and a missing colon or comma ends the walk with the
// members found so far.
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
    if (i < object.size() && object[i] == ',') i = skipWs(object, i + 1);
    else break;
  }
  return out;
}

std::vector<string_view> rawElements(string_view array) {
  std::vector<string_view> out;
  std::size_t i = skipWs(array, 0);
  if (i >= array.size() || array[i] != '[') return out;
  i = skipWs(array, i + 1);
  while (i < array.size() && array[i] != ']') {
    const std::size_t end = valueEnd(array, i);
    // An empty value ends the walk, so [1,,2] yields only the 1.
    if (end == i) break;
    out.push_back(array.substr(i, end - i));
    i = skipWs(array, end);
    if (i < array.size() && array[i] == ',') i = skipWs(array, i + 1);
    else break;
  }
  return out;
}

}  // namespace kel::shells_join
