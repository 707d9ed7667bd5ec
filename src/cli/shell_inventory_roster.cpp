// Roster rows: one daemon's shell_list reply turned into the rows `ls`,
// `completions` and the walk show (one per listed shell that has not ended,
// then one per reserved slot), enriched with the metadata and attention the
// same reply carries; and the renderings of those rows: the qualified
// handle, the status word, the text line, the completion candidate and the
// JSON lines of `ls --json`.
//
// Every text a daemon gave (names, commands, directories, reasons, labels)
// is written terminal-safe in text output, the backing id included: a
// canonical id passes unchanged, a hostile one cannot reach the terminal
// as an escape sequence. JSON output escapes them as JSON strings.
//
// Client process, any thread (the walk's workers fold nothing themselves).
#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "attention/attention.h"
#include "base/strict_json.h"
#include "state/socket_witness.h"
#include "cli/shell_inventory.h"
#include "daemon/shell_labels.h"
#include "session_host/util.h"
#include "ssh/host_config.h"
#include "state/session_state_json.h"
#include "state/shell_identity.h"

namespace kel::shell_inventory {

using cli_verbs::HostRoute;

namespace {

using Doc = session_state::json::Value;
using std::string;
using std::string_view;

// A missing object, a missing member and a member of another type all give nullopt, so callers can
// chain fallbacks. An empty string counts as a value: a "label" of "" stops rosterRow from trying
// "title".
std::optional<string> jsonString(const Doc* object, string_view member) {
  if (object == nullptr || !object->isObject()) return std::nullopt;
  const Doc* v = object->find(member);
  if (v == nullptr || !v->isString()) return std::nullopt;
  return v->text;
}

// The pointer given back points into the parsed document and lasts only as long as that document
// does.
const Doc* objectMember(const Doc* object, string_view member) {
  if (object == nullptr || !object->isObject()) return nullptr;
  const Doc* v = object->find(member);
  return v != nullptr && v->isObject() ? v : nullptr;
}

// The members of one object of a reply by name (the reader refuses a
// repeated name, so each name has one value); empty for a missing map.
class MemberIndex {
 public:
  // Keys are views of the member names and values are pointers into the document, so nothing is
  // copied and an index must not outlive the document it was built from.
  explicit MemberIndex(const Doc* object) {
    if (object == nullptr || !object->isObject()) return;
    by_name_.reserve(object->members.size());
    for (const auto& m : object->members) by_name_.try_emplace(m.name, &m.value);
  }
  const Doc* find(string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
  }
  // The member when it is an object, as objectMember gives it.
  const Doc* object(string_view name) const {
    const Doc* v = find(name);
    return v != nullptr && v->isObject() ? v : nullptr;
  }

 private:
  std::unordered_map<string_view, const Doc*> by_name_;
};

// A "shell_probe" that is not an object gives the same empty index as a missing one; probeOf looks
// at the root again to tell the two apart.
MemberIndex probeIndex(const Doc& root) { return MemberIndex(root.isObject() ? root.find("shell_probe") : nullptr); }

// The probe outcome of a listed name: a refused connection, another
// outcome's text, or present. `probes` indexes root's "shell_probe".
Result<shell_rpc::ShellProbeOutcome> probeOf(const Doc& root, const MemberIndex& probes, string_view name) {
  shell_rpc::ShellProbeOutcome out;
  out.kind = shell_rpc::ShellProbeOutcome::Kind::present;
  // No map at all, or a map without this name, leaves the outcome at `present`. Only a name with
  // an entry can come out otherwise, and a malformed map or entry is an error, not an outcome.
  const Doc* probe = root.find("shell_probe");
  if (probe == nullptr) return out;
  if (!probe->isObject()) return fail(Error::InvalidShellListResponse);
  const Doc* v = probes.find(name);
  if (v == nullptr) return out;
  if (!v->isString()) return fail(Error::InvalidShellListResponse);
  if (v->text == errorName(Error::ConnectionRefused)) {
    out.kind = shell_rpc::ShellProbeOutcome::Kind::connection_refused;
  } else {
    // The daemon's text is kept because it is read later: appendRowsOf looks in it for silence or
    // crowding, and localRosterFromSnapshot prints it after "no-reply:".
    out.kind = shell_rpc::ShellProbeOutcome::Kind::indeterminate;
    out.text = v->text;
  }
  return out;
}

// One row; `meta` is the object that describes `name` in the reply (its
// "shell_meta" member, or its "unowned_sessions" one), null for none.
SurfaceRosterEntry rosterRow(const HostRoute& route, const Doc* meta, string_view name, string_view belief,
                             bool reserved, const std::optional<string>& reserved_cwd,
                             const std::optional<string>& prefix) {
  SurfaceRosterEntry row;
  // Host and slug both start as the route's name, while `ssh_host` holds what is dialled.
  // qualified() decides on `ssh_host`, and surfaceRosterStatus compares it to keep equal handles
  // on different hosts apart.
  row.host = route.target.name;
  row.slug = route.target.name;
  row.ssh_host = route.target.dial();
  row.durable_id = string(name);
  row.belief = string(belief);
  auto split = shell_identity::parseSplitBackingId(name);
  // An id that does not split is still listed, with the whole id as its handle.
  row.handle = split ? string(split->handle) : string(name);
  std::optional<string> cwd_source;
  if (meta != nullptr) {
    // The order of each pair is a preference: "label" before "title", and the observed directory
    // before the stored "cwd". The second is read only when the first is missing or not a string.
    row.cmd = jsonString(meta, "label");
    if (!row.cmd) row.cmd = jsonString(meta, "title");
    cwd_source = jsonString(meta, "observed_cwd");
    if (!cwd_source) cwd_source = jsonString(meta, "cwd");
    row.foreground = jsonString(meta, "foreground");
    row.labels = jsonString(meta, "labels");
    const Doc* unsaved = meta->find("unsaved");
    row.unsaved = unsaved != nullptr && unsaved->isBool() && unsaved->boolean;
  } else {
    // The reservation's own directory serves only when the reply has no metadata object for the
    // id. Metadata without a directory leaves the row without one, even if the reservation named
    // one.
    cwd_source = reserved_cwd;
  }
  if (cwd_source) {
    // Text that parseOsc7Cwd does not accept leaves `cwd` unset, which text output shows as
    // "(unknown)" and JSON as null.
    if (auto cwd = util::parseOsc7Cwd(*cwd_source, "")) row.cwd = std::move(cwd->path);
  }
  row.reserved = reserved;
  row.shell_prefix = prefix;
  return row;
}

// Only these words reach a row. With any other word `attention` stays unset, as if the daemon had
// given no state.
bool isAttentionState(string_view s) {
  return s == "blocked" || s == "error" || s == "done" || s == "working" || s == "idle";
}

// The "program" member of an attention object: a count of 0 to 64 and
// exactly min(count, 8) records, decoded as a snapshot and projected.
std::optional<program_status::Projection> programOf(string_view reply, const Doc& program) {
  const Doc* count = program.find("count");
  const Doc* records = program.find("records");
  if (count == nullptr || !count->isInteger() || count->integer < 0 || count->integer > 64) return std::nullopt;
  if (records == nullptr || !records->isArray()) return std::nullopt;
  // The count may exceed the records sent: a count of 12 must come with exactly 8 records, a count
  // of 3 with 3, and a count of 0 with an empty array. Any other length drops the whole program
  // member.
  const auto want = static_cast<std::size_t>(std::min<std::int64_t>(count->integer, 8));
  if (records->items.size() != want) return std::nullopt;
  // decodeSnapshot reads a whole snapshot, so the records are put into an envelope built here. Its
  // instance and sequence number are made up on the spot and say nothing about the daemon.
  string wrapped = "{\"instance\":\"" + string(program_status::kInstanceLen, '0') + "\",\"seq\":1,\"records\":";
  // `begin` and `end` are offsets into the reply's text, so `reply` must be the very text the
  // document was parsed from. With another text this would cut out the wrong bytes.
  wrapped += reply.substr(records->begin, records->end - records->begin);
  wrapped += "}";
  auto tree = strict_json::parseTree(wrapped);
  if (!tree) return std::nullopt;
  auto snapshot = program_status::decodeSnapshot(tree->root());
  if (!snapshot) return std::nullopt;
  auto projection = snapshot->project();
  // The projection saw at most 8 records, so its count is replaced with the daemon's own. With a
  // count of 12 the text line then says tasks=12.
  projection.count = static_cast<std::size_t>(count->integer);
  return projection;
}

// Each member is checked by itself, and a bad one is left out without affecting the others or the
// row. Texts of 256 bytes still pass and longer ones are dropped whole, not cut. An empty reason
// is kept, but an empty native session is not.
void addAttention(SurfaceRosterEntry& row, string_view reply, const Doc& a) {
  if (auto state = jsonString(&a, "state"); state && isAttentionState(*state)) row.attention = std::move(*state);
  if (auto native = jsonString(&a, "native_session"); native && !native->empty() && native->size() <= 256) {
    row.native_session = std::move(*native);
  }
  if (auto reason = jsonString(&a, "reason"); reason && reason->size() <= 256) row.attention_reason = std::move(*reason);
  if (const Doc* ts = a.find("ts"); ts && ts->isInteger()) row.attention_ts_s = ts->integer;
  if (const Doc* program = a.find("program"); program && program->isObject()) row.program = programOf(reply, *program);
}

// A malformed probe is "unknown" here and does not fail the listing. An `absent` outcome takes the
// default branch and reads "unknown" as well.
string_view beliefWord(const Result<shell_rpc::ShellProbeOutcome>& probe) {
  if (!probe) return "unknown";
  switch (probe->kind) {
    case shell_rpc::ShellProbeOutcome::Kind::present: return "live";
    case shell_rpc::ShellProbeOutcome::Kind::connection_refused: return "cold";
    default: return "unknown";
  }
}

// What runs in the foreground now is preferred to the label or title held in `cmd`.
string commandOf(const SurfaceRosterEntry& row) {
  if (row.foreground) return *row.foreground;
  if (row.cmd) return *row.cmd;
  return "(unknown)";
}

// An empty `ssh_host` or a local name means this machine, whose handles are written without a host
// in front.
bool qualified(const SurfaceRosterEntry& row) {
  return !row.ssh_host.empty() && !host_config::isLocalName(row.ssh_host);
}

string qualifier(const SurfaceRosterEntry& row) { return row.host.empty() ? row.slug : row.host; }

// A present but empty text is written as "" here and only an unset one as null;
// appendNonEmptyOrNull writes null for the empty text too.
void appendJsonOrNull(string& out, const std::optional<string>& text) {
  if (text) attention::appendJsonString(out, *text);
  else out += "null";
}

void appendNonEmptyOrNull(string& out, const string& text) {
  if (text.empty()) out += "null";
  else attention::appendJsonString(out, text);
}

// The rows of one reply already parsed as `doc` (the reply's text is kept
// for the attention records, which are read again from their own bytes).
Result<void> appendRowsOf(std::vector<SurfaceRosterEntry>& rows, const HostRoute& route, string_view reply,
                          const Doc& doc, const MemberIndex& probes) {
  (void)KEL_TRY(shell_rpc::parseShellProbeOutcome(doc, ""));
  auto names = KEL_TRY(shell_rpc::parseShellListNames(doc, ""));
  auto reservations = KEL_TRY(shell_rpc::parseShellListReservations(doc));
  std::vector<shell_rpc::ShellAdvertisedPrefix> prefixes;
  // Prefixes are an extra: if they cannot be parsed the rows are still built, just without a
  // prefix. Running out of memory is the one error passed on.
  if (auto parsed = shell_rpc::parseShellAdvertisedPrefixes(doc)) {
    prefixes = std::move(*parsed);
  } else if (parsed.error() == Error::OutOfMemory) {
    return fail(Error::OutOfMemory);
  }
  // A listing names every shell in each of these maps: one index per map
  // keeps the rows' lookups from growing with the square of the shells.
  const MemberIndex meta(objectMember(&doc, "shell_meta"));
  const MemberIndex attention(objectMember(&doc, "attention"));
  // The map holds views and pointers into `prefixes`, which must therefore not change from here
  // on.
  std::unordered_map<string_view, const std::optional<string>*> prefix_of;
  for (const auto& p : prefixes) prefix_of.try_emplace(p.durable_id, &p.shell_prefix);
  // This reply's rows are gathered apart from `rows`, which may already hold rows of other
  // daemons. The duplicate check for unowned sessions thus compares ids within one reply, and the
  // same id on two hosts gives two rows.
  std::vector<SurfaceRosterEntry> added;
  added.reserve(names.size() + reservations.size());
  for (const auto& name : names) {
    const Doc* m = meta.object(name);
    if (m != nullptr) {
      // Only an integer of 1 or more marks a shell as ended. With 0, null or no "ended_at_ms" it
      // stays listed.
      if (const Doc* ended = m->find("ended_at_ms"); ended && ended->isInteger() && ended->integer >= 1) continue;
    }
    const auto probe = probeOf(doc, probes, name);
    std::optional<string> prefix;
    if (auto p = prefix_of.find(name); p != prefix_of.end()) prefix = *p->second;
    SurfaceRosterEntry row = rosterRow(route, m, name, beliefWord(probe), false, std::nullopt, prefix);
    // Both flags are read from the text of an indeterminate probe. The belief is "unknown" either
    // way; the flags let surfaceRosterTextStatus say more.
    row.host_silent = probe && probe->kind == shell_rpc::ShellProbeOutcome::Kind::indeterminate &&
                      socket_witness::meansSilence(probe->text);
    row.host_crowded = probe && probe->kind == shell_rpc::ShellProbeOutcome::Kind::indeterminate &&
                       socket_witness::meansCrowded(probe->text);
    // Attention is joined to listed shells only; reserved and unowned rows are built without it.
    if (const Doc* a = attention.object(name)) addAttention(row, reply, *a);
    added.push_back(std::move(row));
  }
  for (const auto& r : reservations) {
    // A reserved slot is not probed, so its belief is "unknown"; surfaceRosterStatus turns that
    // into "cold" by way of the `reserved` flag.
    added.push_back(
        rosterRow(route, meta.object(r.backing_id), r.backing_id, "unknown", true, r.cwd, r.shell_prefix));
  }
  // Running hosts no slot of the daemon carries: listed after the slots'
  // shells, each described by what its host reported.
  if (const Doc* unowned = objectMember(&doc, "unowned_sessions")) {
    std::unordered_set<string_view> known;
    for (const auto& row : added) known.insert(row.durable_id);
    for (const auto& [name, info] : unowned->members) {
      // Unlike a listed name, an unowned one that does not split as a backing id is skipped, as is
      // one whose description is not an object.
      if (!info.isObject() || name.empty() || !shell_identity::parseSplitBackingId(name)) continue;
      if (known.contains(name)) continue;
      // The belief is "live" without a look at the probes, and the session's own description takes
      // the place of "shell_meta".
      added.push_back(rosterRow(route, &info, name, "live", false, std::nullopt, std::nullopt));
    }
  }
  // The order is kept: listed shells, then reserved slots, then unowned sessions, all after
  // whatever `rows` held before.
  for (auto& row : added) rows.push_back(std::move(row));
  return {};
}

}  // namespace

// If the reply does not parse or its names or reservations are refused, the error is returned and
// `rows` is left as it was.
Result<void> appendDaemonRosterRows(std::vector<SurfaceRosterEntry>& rows, const HostRoute& route,
                                    string_view reply) {
  auto doc = session_state::json::parse(reply);
  if (!doc) return fail(doc.error());
  return appendRowsOf(rows, route, reply, *doc, probeIndex(*doc));
}

Result<std::vector<SurfaceRosterEntry>> localRosterFromSnapshot(string_view reply) {
  auto doc = session_state::json::parse(reply);
  if (!doc) return fail(doc.error());
  return localRosterFromSnapshot(reply, *doc);
}

// `doc` must be the parse of this same `reply`, because the attention records are cut from the
// text by the document's offsets.
Result<std::vector<SurfaceRosterEntry>> localRosterFromSnapshot(string_view reply, const Doc& doc) {
  std::vector<SurfaceRosterEntry> rows;
  const MemberIndex probes = probeIndex(doc);
  KEL_TRY_VOID(appendRowsOf(rows, HostRoute{}, reply, doc, probes));
  // The short belief words are replaced by fuller ones: a refused shell goes from "cold" to
  // "no-reply:ConnectionRefused", and an indeterminate one to "no-reply:" and its text. Reserved
  // rows keep "unknown".
  for (auto& row : rows) {
    if (row.reserved) continue;
    // The same malformed probe that appendRowsOf turned into "unknown" fails the whole roster
    // here.
    auto probe = KEL_TRY(probeOf(doc, probes, row.durable_id));
    switch (probe.kind) {
      case shell_rpc::ShellProbeOutcome::Kind::present: row.belief = "live"; break;
      case shell_rpc::ShellProbeOutcome::Kind::absent: row.belief = "no-reply"; break;
      case shell_rpc::ShellProbeOutcome::Kind::connection_refused: row.belief = "no-reply:ConnectionRefused"; break;
      case shell_rpc::ShellProbeOutcome::Kind::indeterminate: row.belief = "no-reply:" + probe.text; break;
    }
  }
  // Sorting by id mixes listed, reserved and unowned rows; rows with equal ids keep the reply's
  // order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SurfaceRosterEntry& a, const SurfaceRosterEntry& b) { return a.durable_id < b.durable_id; });
  return rows;
}

// Host and handle are made terminal-safe one by one and joined with a plain slash, as in "box/dev"
// for handle "dev" on host "box".
string surfaceRosterHandle(const SurfaceRosterEntry& row) {
  if (!qualified(row)) return command::terminalSafe(row.handle);
  return command::terminalSafe(qualifier(row)) + "/" + command::terminalSafe(row.handle);
}

// Needs the full set of rows, since a row is retired by another one. With generations 2 and 3 of
// one handle on one host, the row of generation 2 is "retired" even if its belief is "live". The
// comparison is strict, so a row never retires itself.
string surfaceRosterStatus(std::span<const SurfaceRosterEntry> rows, const SurfaceRosterEntry& row) {
  if (auto generation = shell_identity::parseBackingGeneration(row.durable_id)) {
    for (const auto& other : rows) {
      if (other.ssh_host != row.ssh_host || other.handle != row.handle) continue;
      auto g = shell_identity::parseBackingGeneration(other.durable_id);
      if (g && *g > *generation) return "retired";
    }
  }
  // Comes after the generation check, so a reserved or cold row with a newer sibling still reads
  // "retired".
  if (row.reserved || row.belief == "cold") return "cold";
  return row.belief;
}

// Only "unknown" is refined, and silence is tested before crowding. These words are for text
// output: renderLsJsonAnswer calls surfaceRosterStatus directly and keeps "unknown".
string surfaceRosterTextStatus(std::span<const SurfaceRosterEntry> rows, const SurfaceRosterEntry& row) {
  string status = surfaceRosterStatus(rows, row);
  if (status == "unknown" && row.host_silent) return "busy";
  if (status == "unknown" && row.host_crowded) return "crowded";
  return status;
}

string surfaceRosterLine(const SurfaceRosterEntry& row, LsIdentity identity, string_view status) {
  using command::terminalSafe;
  string line = surfaceRosterHandle(row);
  if (identity == LsIdentity::handle_and_backing) line += "  " + terminalSafe(row.durable_id);
  line += "  " + terminalSafe(status);
  line += "  " + terminalSafe(commandOf(row));
  // Command and directory hold their place with "(unknown)" when missing, while the fields after
  // them are left out.
  line += "  " + (row.cwd ? terminalSafe(*row.cwd) : string("(unknown)"));
  if (row.unsaved) line += "  saving=failing";
  // Without a known state, a foreground command that is exactly one of the three names below gets
  // "attention=unknown"; any other command gets no attention field.
  if (row.attention) {
    line += "  attention=" + terminalSafe(*row.attention);
  } else if (row.foreground && (*row.foreground == "grok" || *row.foreground == "codex" || *row.foreground == "claude")) {
    line += "  attention=unknown";
  }
  if (row.native_session) line += "  native=" + terminalSafe(*row.native_session);
  if (row.program && !row.program->records.empty()) {
    line += "  ";
    // The app comes from the first record alone, while the task count is the daemon's and may be
    // higher than the number of records held.
    if (const auto& app = row.program->records.front().app) line += "program=" + terminalSafe(*app) + "  ";
    line += "tasks=" + std::to_string(row.program->count);
  }
  if (row.attention_reason) {
    string quoted;
    for (char c : *row.attention_reason) {
      // Quotes and backslashes are escaped so that the reason cannot close its own quotes early:
      // a"b is written as a\"b.
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    line += "  reason=\"" + terminalSafe(quoted) + "\"";
  }
  if (row.labels) line += "  " + terminalSafe(*row.labels);
  line += "\n";
  return line;
}

// The tab parts the candidate from its description, so the handle before it is the same text that
// `ls` prints.
string completionLine(const SurfaceRosterEntry& row) {
  using command::terminalSafe;
  return surfaceRosterHandle(row) + "\t" + terminalSafe(commandOf(row)) + " " +
         (row.cwd ? terminalSafe(*row.cwd) : string("(unknown)")) + "\n";
}

Result<string> renderLsJsonAnswer(const DaemonRoster& roster, std::optional<string_view> prefix) {
  string out;
  std::size_t shown = 0;
  for (const auto& row : roster.entries) {
    // The prefix filters what is printed, not what is compared: the status below is still worked
    // out over all entries, so an older shell reads "retired" even if the newer one is filtered
    // out.
    if (prefix && !string_view(row.durable_id).starts_with(*prefix)) continue;
    const string head = qualified(row) ? qualifier(row) + "/" : string();
    const string target = head + row.handle;
    const string send_target = head + row.durable_id;
    // 512 bytes still pass. One longer name fails the whole answer, and the lines built so far are
    // not returned.
    if (target.size() > 512 || send_target.size() > 512) return fail(Error::NameTooLong);
    out += "{\"kind\":\"shell\",\"backing_id\":";
    attention::appendJsonString(out, row.durable_id);
    out += ",\"handle\":";
    attention::appendJsonString(out, row.handle);
    out += ",\"target\":";
    attention::appendJsonString(out, target);
    out += ",\"send_target\":";
    attention::appendJsonString(out, send_target);
    out += ",\"slug\":";
    appendNonEmptyOrNull(out, row.slug);
    out += ",\"host\":";
    appendNonEmptyOrNull(out, row.host);
    out += ",\"status\":";
    attention::appendJsonString(out, surfaceRosterStatus(roster.entries, row));
    out += ",\"command\":";
    // JSON says null where the text line would say "(unknown)", so the two cannot be confused with
    // a real command.
    appendJsonOrNull(out, row.foreground ? row.foreground : row.cmd);
    out += ",\"cwd\":";
    appendJsonOrNull(out, row.cwd);
    out += ",\"attention\":";
    appendJsonOrNull(out, row.attention);
    out += ",\"program\":";
    out += row.program ? row.program->json() : string("null");
    // This member is left out when there is none; the optional members around it are written as
    // null instead.
    if (row.native_session) {
      out += ",\"native_session\":";
      attention::appendJsonString(out, *row.native_session);
    }
    out += ",\"labels\":";
    // Labels that labelsJsonAlloc cannot turn into JSON come out as null, the same as no labels.
    std::optional<string> labels = row.labels ? shell_labels::labelsJsonAlloc(*row.labels) : std::nullopt;
    out += labels ? *labels : string("null");
    out += ",\"last_exit_code\":null,\"ended_at_ms\":null,\"cached\":false}\n";
    ++shown;
  }
  // Hosts that did not answer are listed whatever the prefix, since nothing is known of their
  // shells.
  for (const auto& u : roster.unreached) {
    out += "{\"kind\":\"unreachable\",\"slug\":";
    appendNonEmptyOrNull(out, u.host);
    out += ",\"host\":";
    appendNonEmptyOrNull(out, u.host);
    out += ",\"reason\":";
    attention::appendJsonString(out, u.reason);
    out += ",\"ssh_error\":";
    if (u.ssh_error) {
      out += "{\"operation\":\"ensureMaster\",\"code\":";
      attention::appendJsonString(out, *u.ssh_error);
      out += "}";
    } else {
      out += "null";
    }
    out += ",\"complete\":false}\n";
  }
  // The sizes are unsigned, so a plain subtraction would wrap if more hosts were unreached than
  // selected. 5 selected and 1 unreached give 4; 1 selected and 2 unreached give 0.
  const std::size_t answered =
      roster.hosts_selected > roster.unreached.size() ? roster.hosts_selected - roster.unreached.size() : 0;
  out += "{\"kind\":\"summary\",\"complete\":";
  out += roster.unreached.empty() ? "true" : "false";
  out += ",\"hosts_queried\":" + std::to_string(roster.hosts_selected);
  out += ",\"hosts_answered\":" + std::to_string(answered);
  // Counts the shell lines written above, after the prefix filter, not the entries of the roster.
  out += ",\"shell_count\":" + std::to_string(shown);
  out += ",\"has_more\":false,\"daemons_started\":" + std::to_string(roster.daemons_started) + "}\n";
  return out;
}

// A refusal outranks `kind`, since a daemon that refused was reached. If the sentence does not
// fit, the refusal's text is dropped whole rather than cut: "Busy" makes a sentence of 32 bytes,
// so a capacity of 31 gives the short form.
string unreachedReasonSentence(UnreachedKind kind, std::optional<string_view> refusal, std::size_t capacity) {
  if (refusal) {
    string sentence = "daemon refused shell_list (" + string(*refusal) + ")";
    if (sentence.size() <= capacity) return sentence;
    return "daemon refused shell_list";
  }
  return kind == UnreachedKind::daemon ? "host reachable, session daemon RPC unreachable"
                                       : "ssh transport not established within the deadline";
}

}  // namespace kel::shell_inventory
