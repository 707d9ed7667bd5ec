// The shells step: one doctor_shells exchange becomes the shells row and the
// login_session row. The reply's shape is checked, the client rewrites the
// daemon's "no client" agent notes in its own words and adds the close
// intents of its own arrangement files.
#include <charconv>
#include <limits>

#include "agent_gate/agent_selection.h"
#include "base/env_vars.h"
#include "base/log_sink.h"
#include "doctor/doctor.h"
#include "daemon/shells_join.h"
#include "rpc/rpc_wire.h"

namespace kel::doctor {

namespace {

using std::string;
using std::string_view;
using Kind = strict_json::Value::Kind;
using Value = strict_json::Value;

// Milliseconds, used twice by collectShellsJoin: as the budget for the connect and as the read
// timeout for the exchange.
constexpr std::uint32_t kShellsReadMs = 2000;
// clientAgentNotes removes the daemon's detail lines that begin with this text. The match is on
// the exact bytes, trailing blank included, so a daemon line spelled differently stays in the
// details.
constexpr string_view kNoClientPrefix = "agent_no_client: ";

// Judges the number by its source text, so 1.0 and 1e3 are refused even though their values are
// whole. Sign and size are not checked here; countOf and integerOf settle those in different ways.
bool isInteger(const Value& v) {
  return v.kind == Kind::Number && v.text.find_first_of(".eE") == string_view::npos;
}

// A JSON integer's count: below 1 counts as 0; a huge one saturates.
std::uint64_t countOf(const Value& v) {
  // The sign alone decides, so -5 and -0 both give 0 and from_chars is not asked to read a minus
  // into an unsigned type.
  if (!v.text.empty() && v.text.front() == '-') return 0;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  // 18446744073709551616, one above the 64-bit maximum, becomes that maximum and not 0, so an
  // oversized count still reads as "some" wherever it is compared with 0.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  return ec == std::errc() ? n : 0;
}

// The strict counterpart of countOf: a value that does not fit T is refused, not clamped. For an
// unsigned T this also refuses -1.
template <class T>
std::optional<T> integerOf(const Value& v) {
  T n{};
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  // The second test demands that the whole text was used. For 2.5 from_chars succeeds with n = 2
  // but stops at the dot, and without the test that 2 would be accepted.
  if (ec != std::errc() || p != v.text.data() + v.text.size()) return std::nullopt;
  return n;
}

// ---- the host login-session object ----

struct HostLoginSession {
  // state decides which members the summary prints: "observed" uses asid and the six flags,
  // "unavailable" uses errno_value. They are optional because a missing one is accepted and
  // printed as 0 or "no".
  struct SessionWire {
    string state;
    std::optional<std::int64_t> asid;
    std::optional<std::uint32_t> errno_value;
    std::optional<bool> graphic, console, tty, remote, authenticated, initial;
  };
  // asid is printed when state is "available", otherwise reason is, with "unknown" standing in for
  // a missing reason.
  struct DomainWire {
    string state;
    std::optional<std::int64_t> asid;
    std::optional<string> reason;
  };
  // Unlike the optional members around it, a refusal object needs both of these; refusedOf fails
  // the whole parse if either is missing.
  struct RefusedWire {
    string reason;
    std::int64_t at_ms = 0;
  };
  struct MintRouteWire {
    string state;
    std::optional<string> reason;
    std::optional<RefusedWire> registration_refused;
    std::optional<RefusedWire> mint_refused;
  };
  SessionWire session;
  DomainWire domain;
  // Empty when the reply has no mint_route or a null one, which the summary reports as an older
  // daemon. A present route has at least its state.
  std::optional<MintRouteWire> mint_route;
};

// An optional member: absent or null is none; a value of the wrong kind fails.
const Value* optionalMember(const Value& obj, string_view name, Kind kind, bool& bad) {
  const Value* v = obj.find(name);
  if (!v || v->kind == Kind::Null) return nullptr;
  if (v->kind != kind) bad = true;
  // bad is sticky across calls: once one member has the wrong kind, later calls return nullptr
  // even for well-formed members. A nullptr therefore does not prove absence, and the caller must
  // test bad before it uses what it collected.
  return bad ? nullptr : v;
}

// The caller filters out a missing or null member first, so here anything other than a complete
// object is an error. The empty return alone would look like "no refusal"; setting bad is what
// makes the parse fail.
std::optional<HostLoginSession::RefusedWire> refusedOf(const Value& v, bool& bad) {
  if (v.kind != Kind::Object) {
    bad = true;
    return std::nullopt;
  }
  const Value* r = v.find("reason");
  const Value* at = v.find("at_ms");
  if (!r || r->kind != Kind::String || !at || !isInteger(*at)) {
    bad = true;
    return std::nullopt;
  }
  auto ms = integerOf<std::int64_t>(*at);
  if (!ms) {
    bad = true;
    return std::nullopt;
  }
  return HostLoginSession::RefusedWire{string(r->text), *ms};
}

// Failure takes two routes: a missing or mistyped required member returns at once, while a
// mistyped optional one sets bad and is caught at the end. State strings are not checked against a
// list, so a new state still parses and falls into the summary's else branches.
std::optional<HostLoginSession> parseHostLoginSession(string_view json) {
  auto tree = strict_json::parseTree(json);
  if (!tree || tree->root().kind != Kind::Object) return std::nullopt;
  const Value& root = tree->root();
  const Value* s = root.find("session");
  const Value* d = root.find("domain");
  if (!s || s->kind != Kind::Object || !d || d->kind != Kind::Object) return std::nullopt;
  HostLoginSession out;
  bool bad = false;
  const Value* st = s->find("state");
  if (!st || st->kind != Kind::String) return std::nullopt;
  out.session.state = string(st->text);
  if (const Value* a = optionalMember(*s, "asid", Kind::Number, bad)) {
    // Kind::Number also admits fractions, so the integer test happens here: an asid of 1.5 rejects
    // the object.
    auto n = integerOf<std::int64_t>(*a);
    if (!n) return std::nullopt;
    out.session.asid = *n;
  }
  if (const Value* e = optionalMember(*s, "errno", Kind::Number, bad)) {
    // The unsigned 32-bit type sets the range: -1 and 4294967296 both reject the object.
    auto n = integerOf<std::uint32_t>(*e);
    if (!n) return std::nullopt;
    out.session.errno_value = *n;
  }
  // Each pair ties a JSON name to the address of its field in out, so one loop fills all six. A
  // field whose member is absent or null keeps its empty optional.
  for (auto [name, slot] : {std::pair{"graphic", &out.session.graphic},
                            {"console", &out.session.console},
                            {"tty", &out.session.tty},
                            {"remote", &out.session.remote},
                            {"authenticated", &out.session.authenticated},
                            {"initial", &out.session.initial}}) {
    if (const Value* b = optionalMember(*s, name, Kind::Bool, bad)) *slot = b->boolean;
  }
  const Value* ds = d->find("state");
  if (!ds || ds->kind != Kind::String) return std::nullopt;
  out.domain.state = string(ds->text);
  if (const Value* a = optionalMember(*d, "asid", Kind::Number, bad)) {
    auto n = integerOf<std::int64_t>(*a);
    if (!n) return std::nullopt;
    out.domain.asid = *n;
  }
  if (const Value* r = optionalMember(*d, "reason", Kind::String, bad)) out.domain.reason = string(r->text);
  if (const Value* m = root.find("mint_route"); m && m->kind != Kind::Null) {
    if (m->kind != Kind::Object) return std::nullopt;
    HostLoginSession::MintRouteWire route;
    const Value* ms = m->find("state");
    if (!ms || ms->kind != Kind::String) return std::nullopt;
    route.state = string(ms->text);
    if (const Value* r = optionalMember(*m, "reason", Kind::String, bad)) route.reason = string(r->text);
    if (const Value* r = m->find("registration_refused"); r && r->kind != Kind::Null) route.registration_refused = refusedOf(*r, bad);
    if (const Value* r = m->find("mint_refused"); r && r->kind != Kind::Null) route.mint_refused = refusedOf(*r, bad);
    out.mint_route = std::move(route);
  }
  // This test must come after the last optionalMember and refusedOf call. Without it, an object
  // with a mistyped member would be returned with that member silently empty.
  if (bad) return std::nullopt;
  return out;
}

void appendFlag(string& out, string_view name, std::optional<bool> value) {
  out += ' ';
  out += name;
  // An absent flag prints the same as a false one. Code that must tell the two apart has to look
  // at the optional itself.
  out += value.value_or(false) ? "=yes" : "=no";
}

// Builds the line from left to right: session, gui domain, a fixed remark, mint route, then the
// count of notes. An "unavailable" session with errno 1, for example, gives "unavailable (errno
// 1)" after the heading.
string formatLoginSessionSummary(const HostLoginSession& h, std::uint64_t notes) {
  string out = "login session (control plane): ";
  if (h.session.state == "observed") {
    out += "asid=" + std::to_string(h.session.asid.value_or(0));
    appendFlag(out, "graphic", h.session.graphic);
    appendFlag(out, "console", h.session.console);
    appendFlag(out, "tty", h.session.tty);
    appendFlag(out, "remote", h.session.remote);
    appendFlag(out, "authenticated", h.session.authenticated);
    appendFlag(out, "initial", h.session.initial);
  } else if (h.session.state == "unavailable") {
    out += "unavailable (errno " + std::to_string(h.session.errno_value.value_or(0)) + ")";
  } else {
    // Any state other than the two tested above lands here, including one this client does not
    // know.
    out += "unsupported";
  }
  if (h.domain.state == "available") {
    out += "; gui domain asid=" + std::to_string(h.domain.asid.value_or(0));
  } else {
    out += "; gui domain unavailable (" + h.domain.reason.value_or("unknown") + ")";
  }
  out += "; not inherited by listed shells; keychain unprobed";
  if (h.mint_route) {
    out += "; mint_route=" + h.mint_route->state;
    if (h.mint_route->reason) out += " reason=" + *h.mint_route->reason;
    for (auto [name, r] : {std::pair{"registration_refused", &h.mint_route->registration_refused},
                           {"mint_refused", &h.mint_route->mint_refused}}) {
      // r points at an optional, so *r asks whether the refusal is present and (*r)->reason reads
      // inside it.
      if (!*r) continue;
      // The formatted time is copied into a string within the next statement, while buf is still
      // alive.
      log_sink::TimestampBuffer buf{};
      out += string(" ") + name + "=" + (*r)->reason + "@" + string(log_sink::formatUtcTimestamp((*r)->at_ms, buf));
    }
  } else {
    out += "; mint_route=unavailable reason=older_daemon";
  }
  // With 1 note this adds "; 1 shell without graphic access", with 2 it says "2 shells", and with
  // 0 it adds nothing.
  if (notes > 0) out += "; " + std::to_string(notes) + " shell" + (notes == 1 ? "" : "s") + " without graphic access";
  return out;
}

Result<ShellsJoinOwned> invalid() { return std::unexpected(Error::InvalidDoctorShellsResponse); }

}  // namespace

// The name is left out altogether when no shell was chosen, while opted_out is sent in both cases.
// Name a without the opt-out gives {"name":"a","opted_out":false}. The name goes through the JSON
// escaper so that a quote in it cannot end the string early.
std::string encodeDoctorShellsQuery(std::optional<string_view> name, bool opted_out) {
  string out = "{";
  if (name) {
    out += "\"name\":\"";
    rpc_client::appendJsonEscaped(out, *name);
    out += "\",";
  }
  out += opted_out ? "\"opted_out\":true}" : "\"opted_out\":false}";
  return out;
}

CheckResult loginSessionResult(std::optional<string> host_json, std::uint64_t session_notes, std::uint64_t elapsed_ms) {
  CheckResult row;
  row.step = Step::login_session;
  row.elapsed_ms = elapsed_ms;
  // The row starts as a complete "unknown" warning, so both early returns below hand back a valid
  // row. No JSON is attached on those paths.
  row.status = Status::warn;
  row.summary = string(kLoginSessionUnknown);
  if (!host_json) return row;
  auto parsed = parseHostLoginSession(*host_json);
  if (!parsed) return row;
  row.summary = formatLoginSessionSummary(*parsed, session_notes);
  row.status = session_notes > 0 ? Status::warn : Status::pass;
  // Moved last, after parsing and formatting have read the text. The parsed object holds its own
  // string copies, so the move does not disturb it.
  row.login_session_json = std::move(host_json);
  return row;
}

// Replaces the daemon's no-client lines with notes built from the rows, and keeps the count in
// step. With 3 reported, 2 lines dropped and 1 no_client row, the count is 3 - 2 + 1 = 2. Without
// a reported count, or without a rows array, there is nothing to rebuild from and the details pass
// through unchanged.
Result<ClientAgentNotes> clientAgentNotes(string_view details, const Value* rows, std::optional<std::uint64_t> reported,
                                          bool opted_out) {
  if (!reported) return ClientAgentNotes{string(details), 0};
  if (!rows || rows->kind != Kind::Array) return ClientAgentNotes{string(details), *reported};
  ClientAgentNotes out;
  std::uint64_t dropped = 0;
  string_view rest = details;
  while (true) {
    const std::size_t nl = rest.find('\n');
    // On the last line nl is npos, and substr then takes all that remains. The newline is put back
    // below only where the input had one, so kept text is not altered.
    string_view line = rest.substr(0, nl);
    const bool more = nl != string_view::npos;
    if (line.starts_with(kNoClientPrefix)) {
      ++dropped;
    } else {
      out.details += line;
      if (more) out.details += '\n';
    }
    if (!more) break;
    rest.remove_prefix(nl + 1);
  }
  // Checked before the unsigned subtraction: 1 reported with 2 dropped would wrap to a huge count.
  // Such a reply contradicts itself and is refused.
  if (*reported < dropped) return std::unexpected(Error::InvalidDoctorShellsResponse);
  out.count = *reported - dropped;
  // An opted-out user still has the daemon's no-client lines removed above, but gets no
  // replacements.
  if (rows->count == 0 || opted_out) return out;
  for (std::size_t i = 0; i < rows->count; ++i) {
    const Value& row = rows->items[i];
    if (row.kind != Kind::Object) continue;
    const Value* agent = row.find("agent");
    if (!agent || agent->kind != Kind::Object) continue;
    const Value* state = agent->find("state");
    // Up to this point an unexpected shape just skips the row. Once the state is "no_client", a
    // missing backing_id or owner, or an unknown owner name, fails the whole reply.
    if (!state || state->kind != Kind::String || state->text != "no_client") continue;
    const Value* id = row.find("backing_id");
    const Value* owner = agent->find("owner");
    if (!id || id->kind != Kind::String || !owner || owner->kind != Kind::String) {
      return std::unexpected(Error::InvalidDoctorShellsResponse);
    }
    auto o = shells_join::ownerFromName(owner->text);
    if (!o) return std::unexpected(Error::InvalidDoctorShellsResponse);
    // Keeps each note on its own line: the kept text may end without a newline, and so may the
    // note added before this one.
    if (!out.details.empty() && out.details.back() != '\n') out.details += '\n';
    out.details += shells_join::noClientNote(id->text, *o);
    ++out.count;
  }
  return out;
}

// Turns the raw reply into the owned join: check the shape, rewrite the agent notes, add the
// close-intent warnings, then choose a summary that matches the final counts. The last step must
// stay last, since the two before it can change the counts.
Result<ShellsJoinOwned> joinFromReply(string_view home, string_view reply, bool opted_out) {
  // The daemon writes its reply as UTF-8; its rows and login-session texts
  // are copied into the report as they came, so a reply that is not UTF-8
  // would make the report unreadable JSON.
  if (!strict_json::validUtf8(reply)) return invalid();
  auto tree = strict_json::parseTreeDetailed(reply);
  if (!tree) return std::unexpected(tree.error());
  const Value& root = tree->root();
  if (root.kind != Kind::Object) return invalid();
  ShellsJoinOwned out;
  // Tested before the required members, because an error reply need not carry them. It returns a
  // value with unavailable set, not an Error, so checkShellsJoin shows it as a warning with the
  // daemon's message.
  if (const Value* e = root.find("error")) {
    const string message = e->kind == Kind::String ? string(e->text) : string("doctor_shells error");
    out.unavailable = true;
    out.summary = "shells join unavailable (" + message + ")";
    out.details = message;
    return out;
  }
  const Value* summary = root.find("summary");
  const Value* details = root.find("details");
  const Value* mismatches = root.find("mismatch_count");
  if (!summary || summary->kind != Kind::String) return invalid();
  if (!details || (details->kind != Kind::String && details->kind != Kind::Null)) return invalid();
  if (!mismatches || !isInteger(*mismatches)) return invalid();
  // Empty and 0 differ: empty means the daemon sent no count, and clientAgentNotes then leaves the
  // details alone, while 0 still lets it add notes.
  std::optional<std::uint64_t> reported;
  if (const Value* a = root.find("agent_note_count")) {
    if (!isInteger(*a)) return invalid();
    reported = countOf(*a);
  }
  if (const Value* s = root.find("session_note_count")) {
    if (!isInteger(*s)) return invalid();
    out.session_note_count = countOf(*s);
  }
  if (const Value* s = root.find("save_note_count")) {
    if (!isInteger(*s)) return invalid();
    out.save_note_count = countOf(*s);
  }
  out.mismatch_count = countOf(*mismatches);
  // The raw texts keep the members' received order.
  std::optional<string_view> rows_raw, host_raw;
  for (const auto& m : shells_join::rawMembers(reply)) {
    // Keys are compared with their quotes because they are raw JSON text. If a key repeats, the
    // last value is kept.
    if (m.key == "\"rows\"") rows_raw = m.value;
    if (m.key == "\"host_login_session\"") host_raw = m.value;
  }
  const Value* host = root.find("host_login_session");
  // If the member is not an object, host_json stays empty and the login_session row reports the
  // session as unknown; the shells row is not affected.
  if (host && host->kind == Kind::Object && host_raw) out.host_json = shells_join::compactJson(*host_raw);
  const Value* rows = root.find("rows");
  if (rows && rows->kind == Kind::Array && rows_raw) {
    out.rows_json = KEL_TRY(shells_join::ensureRowsLoginSessionJson(*rows_raw));
  }
  const string_view received = details->kind == Kind::String ? details->text : string_view();
  auto notes = KEL_TRY(clientAgentNotes(received, rows, reported, opted_out));
  auto intents = KEL_TRY(shells_join::loadCloseIntents(home));
  string final_details = shells_join::appendClientCloseIntentWarnings(notes.details, intents);
  // Comparing the text before and after is how an added warning is noticed.
  const bool changed = final_details != notes.details;
  out.agent_note_count = notes.count;
  if (changed) {
    // However many warnings were added, they count as one mismatch: 0 becomes "1 mismatch" and 2
    // becomes "3 mismatches".
    const std::uint64_t n = out.mismatch_count + 1;
    out.summary = "shells join: " + std::to_string(n) + " mismatch" + (n == 1 ? "" : "es") +
                  " (including client close-intent)" + shells_join::agentNoteSuffix(notes.count) +
                  shells_join::saveNoteSuffix(out.save_note_count);
    out.mismatch_count = n;
  } else if (notes.count != reported.value_or(0)) {
    out.summary = shells_join::summaryCounts({rows ? rows->count : 0, out.mismatch_count, notes.count,
                                              out.session_note_count, out.save_note_count});
  } else {
    out.summary = string(summary->text);
  }
  if (!final_details.empty()) out.details = std::move(final_details);
  return out;
}

Result<ShellsJoinOwned> collectShellsJoin(string_view home, std::optional<string_view> shell,
                                          const DiagnosticEndpoint& endpoint) {
  // Read once and used twice, in the query and in joinFromReply, so the daemon and this client
  // apply the same choice to one exchange.
  const bool opted_out = agent_selection::postureFromAgentVar(env_vars::get(env_vars::Var::KEL_AGENT)) ==
                         agent_selection::Posture::opted_out;
  auto client = KEL_TRY(endpoint.connect(rpc_client::ReadBudget::millis(kShellsReadMs)));
  KEL_TRY_VOID(client.setReadTimeout(kShellsReadMs));
  // Set before the request, since the flag read after it tells whether the daemon refused this
  // method.
  client.inspect_method_refusal = true;
  auto reply = client.sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::doctor_shells),
                                  encodeDoctorShellsQuery(shell, opted_out));
  const bool refused = client.method_unavailable_for_last_call;
  client.close();
  if (!reply) {
    // Both conditions are needed: a MethodMismatch without the refusal flag is returned as an
    // ordinary error, and only the refusal becomes the advice to upgrade.
    if (reply.error() == Error::MethodMismatch && refused) {
      ShellsJoinOwned out;
      out.unavailable = true;
      out.summary = "shells join unavailable (MethodMismatch)";
      out.details = "remote kel daemon does not serve doctor_shells; upgrade the daemon";
      return out;
    }
    return std::unexpected(reply.error());
  }
  return joinFromReply(home, *reply, opted_out);
}

// Fills both rows from a single exchange, whatever its outcome, so both carry the same elapsed
// time. No error leaves this function; each one ends up as a row.
ShellsChecks checkShellsJoin(string_view home, std::optional<string_view> shell, const DiagnosticEndpoint& endpoint) {
  const std::int64_t start = nowMs();
  auto outcome = collectShellsJoin(home, shell, endpoint);
  const std::uint64_t elapsed = elapsedSince(start);
  ShellsChecks out;
  if (!outcome) {
    // A lost connection is reported through the shared rpc failure row. Any other error, such as a
    // malformed reply, becomes a plain warning that names it.
    if (isTransportLoss(outcome.error())) {
      out.shells = rpcStepFailure(Step::shells, outcome.error(), elapsed);
    } else {
      out.shells.step = Step::shells;
      out.shells.status = Status::warn;
      out.shells.summary = "shells join unavailable (" + string(errorName(outcome.error())) + ")";
      out.shells.elapsed_ms = elapsed;
    }
    out.login_session = loginSessionResult(std::nullopt, 0, elapsed);
    return out;
  }
  CheckResult& row = out.shells;
  row.step = Step::shells;
  row.summary = std::move(outcome->summary);
  if (outcome->details && !outcome->details->empty()) row.details = std::move(outcome->details);
  row.rows_json = std::move(outcome->rows_json);
  row.elapsed_ms = elapsed;
  // One nonzero count of any kind is enough for a warning. unavailable is tested separately
  // because an error reply returns before its counts are filled.
  const bool warn = outcome->unavailable || outcome->mismatch_count != 0 || outcome->agent_note_count != 0 ||
                    outcome->session_note_count != 0 || outcome->save_note_count != 0;
  row.status = warn ? Status::warn : Status::pass;
  out.login_session = loginSessionResult(std::move(outcome->host_json), outcome->session_note_count, elapsed);
  return out;
}

}  // namespace kel::doctor
