/*
 * Words a Refusal as the sentence a user reads, and packs the same refusal into JSON so that a
 * reader of the line can word it again from its own side. line() writes the sentence and, when
 * relayed, the mark and the fields after it; closingAt() finds them again and fromFieldsText()
 * rebuilds the Refusal. sentence() then takes the host the refusal came from, and its subject,
 * process and remedy are worded for that host. The field reader is strict: one bad member and
 * there is no Refusal at all.
 */
#include "cli/silent_refusal.h"

#include <charconv>

#include "base/name_refusal.h"
#include "base/strict_json.h"
#include "cli/command.h"
#include "cli/history_verb.h"
#include "cli/owning_daemon.h"
#include "cli/send_verb.h"

namespace kel::silent_refusal {

using std::string;
using std::string_view;

namespace {

struct FormName {
  Form form;
  string_view word;
};
// The words are what "form" carries between processes, so writer and reader must agree on them. A
// new form needs a row here, or wordOf writes the first row's word and the reader takes it for
// that form.
constexpr FormName kForms[] = {
    {Form::history_reply, "history_reply"},   {Form::history_page, "history_page"},
    {Form::screen, "screen"},                 {Form::send, "send"},
    {Form::send_foreground, "send_foreground"}, {Form::send_unacknowledged, "send_unacknowledged"},
    {Form::send_no_pid, "send_no_pid"},       {Form::foreground_unsampled, "foreground_unsampled"},
    {Form::daemon_timeout, "daemon_timeout"}, {Form::daemon_silent, "daemon_silent"},
    {Form::daemon_unreachable, "daemon_unreachable"}, {Form::daemon_build_skew, "daemon_build_skew"},
    {Form::relay_store_open, "relay_store_open"},
    {Form::relay_store_unusable, "relay_store_unusable"},
    {Form::screen_socket, "screen_socket"},   {Form::screen_evidence, "screen_evidence"},
    {Form::daemon_unanswered, "daemon_unanswered"},
};

string_view wordOf(Form f) {
  for (const auto& row : kForms) {
    if (row.form == f) return row.word;
  }
  return kForms[0].word;
}

// For these forms the subject is an operation, not a shell, so sentence() hands them over before
// it puts a host in front of the subject. A form added here needs its case in daemonSentence too,
// which otherwise returns an empty string.
bool daemonForm(Form f) {
  return f == Form::daemon_timeout || f == Form::daemon_silent || f == Form::daemon_unreachable ||
         f == Form::daemon_build_skew || f == Form::daemon_unanswered;
}

// Remedies are worded to follow on within a sentence; this fits one to stand after a full stop.
// Only ASCII a to z is changed.
string capitalized(string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// "Check <home>/daemon-stderr.log and run 'kel daemon --ensure' from this
// binary", or for another host's daemon the start from here that ensures it.
string ensureRemedy(string_view home, string_view host) {
  const string log = command::terminalSafe(string(home) + "/daemon-stderr.log");
  // An empty host means this home's own daemon. For another host the log lies over there, but the
  // command given is one to type here.
  if (host.empty()) return "Check " + log + " and run 'kel daemon --ensure' from this binary";
  const string h = command::terminalSafe(host);
  return "Check " + log + " on " + h + " and start that host's daemon from here: `kel up " + h + " --no-attach`";
}

string daemonSentence(const Refusal& r, string_view host, string_view through) {
  const string o(r.subject);
  const string there = host.empty() ? "this home's daemon" : "the kel daemon on " + command::terminalSafe(host);
  // A copy, so that the process can be renamed for the reader: for another host it becomes "the
  // kel daemon on" that host, whatever name the refusal carried.
  socket_witness::Silence s = r.silence;
  if (!host.empty()) s.process = there;
  switch (r.form) {
    case Form::daemon_unanswered: return socket_witness::account(s, true, through);
    case Form::daemon_timeout: return owning_daemon::daemonTimeoutSentence(o, s, through);
    case Form::daemon_silent:
      // A remedy drawn from the silence itself comes first; the general advice to read the log and
      // ensure the daemon is given only when there is none.
      if (auto resume = socket_witness::remedy(s, through)) {
        return "DaemonUnreachable: could not ensure or connect to " + there + " for " + o + ": " +
               socket_witness::seen(s) + ". " + capitalized(*resume) + "; no shell was started or input delivered";
      }
      return "DaemonUnreachable: could not ensure or connect to " + there + " for " + o + ": " +
             socket_witness::seen(s) + ". " + ensureRemedy(r.home, host) + "; no shell was started or input delivered";
    case Form::daemon_unreachable:
      return "DaemonUnreachable: could not ensure or connect to " + there + " for " + o + ": " +
             command::terminalSafe(r.detail) + ". " + ensureRemedy(r.home, host) +
             "; no shell was started or input delivered";
    case Form::daemon_build_skew: {
      const string at = command::terminalSafe(r.home) + "/kel.sock " +
                        owning_daemon::peerBuildClause(command::terminalSafe(r.detail)) + ", but does not support " + o;
      if (host.empty()) {
        return "DaemonBuildSkew: this home's daemon answered at " + at +
               ". Run 'kel daemon --ensure' from this binary; existing shells survive the daemon restart";
      }
      // `kel daemon --ensure` typed here would replace this machine's
      // daemon and leave that host's as it is.
      return "DaemonBuildSkew: " + there + " answered at " + at + ". " +
             capitalized(owning_daemon::replaceDaemonThere(r.home, host, through)) +
             "; existing shells survive the daemon restart";
    }
    default: break;
  }
  return {};
}

// The whole text must be consumed, so "12" passes while "1.5" and "1e3" do not. A number too large
// for 64 bits fails as well.
bool number(const strict_json::Value* v, std::int64_t& out) {
  if (v == nullptr || v->kind != strict_json::Value::Kind::Number) return false;
  auto [p, ec] = std::from_chars(v->text.data(), v->text.data() + v->text.size(), out);
  return ec == std::errc{} && p == v->text.data() + v->text.size();
}

const strict_json::Value* stringMember(const strict_json::Value& object, string_view name) {
  const strict_json::Value* v = object.find(name);
  return v != nullptr && v->kind == strict_json::Value::Kind::String ? v : nullptr;
}

}  // namespace

string sentence(const Refusal& r, string_view host, string_view through) {
  if (daemonForm(r.form)) return daemonSentence(r, host, through);
  // A shell of that host is named as a verb here takes it.
  const string subject = host.empty() ? r.subject : string(host) + "/" + r.subject;
  switch (r.form) {
    case Form::history_reply: return history_verb::noHistoryReplySentence(subject, r.silence, through);
    case Form::history_page: return history_verb::noHistoryPageSentence(subject, r.silence, through);
    case Form::screen: return history_verb::screenUnansweredSentence(subject, r.silence, through);
    case Form::send: return send_verb::unansweredSendSentence(command::terminalSafe(subject), r.silence, through);
    case Form::send_foreground:
      return send_verb::silentHostRefusal(command::terminalSafe(subject), r.silence, through);
    case Form::send_unacknowledged: return send_verb::unacknowledgedSendSentence(r.silence, through);
    case Form::send_no_pid: {
      const string words = send_verb::unknownAttentionSentence(command::terminalSafe(subject),
                                                               command::terminalSafe(r.detail),
                                                               command::terminalSafe(r.reason));
      // Here the ready sentence about a missing PID fits; for another host the advice has to be
      // about replacing that host's daemon, not the one on this machine.
      if (host.empty()) return words + string(send_verb::kNoPidSentence);
      return words + " The owning daemon on " + command::terminalSafe(host) +
             " supplied no shell PID for a live foreground sample. Older daemons may omit PID facts; " +
             owning_daemon::replaceDaemonThere(r.home, host, through) + ".";
    }
    case Form::relay_store_open:
      return send_verb::relayStoreOpenSentence(command::terminalSafe(subject), r.detail, through);
    case Form::relay_store_unusable:
      return send_verb::relayStoreUnusableSentence(command::terminalSafe(subject), r.home, r.detail, r.reason,
                                                   through);
    case Form::screen_socket:
      return history_verb::screenSocketSentence(subject, r.detail, r.reason, through);
    case Form::screen_evidence:
      return history_verb::screenEvidenceSentence(subject, r.home, r.detail, r.reason, through);
    case Form::foreground_unsampled:
      if (host.empty()) {
        // The refusal carries no more on why there is no sample, so the cause is set here as a
        // daemon that predates the facts, not as a silent host.
        return send_verb::foregroundUnsampledSentence(r.detail, command::terminalSafe(subject),
                                                      send_verb::NoPid{.daemon_predates = true, .host_silent = {}});
      }
      return "send refused: --expect-fg " + command::terminalSafe(r.detail) + ", but " +
             command::terminalSafe(subject) + "'s foreground command could not be sampled by the owning daemon on " +
             command::terminalSafe(host) + ". Older daemons may omit foreground facts; " +
             owning_daemon::replaceDaemonThere(r.home, host, through) + ". No input was delivered";
    default: break;
  }
  return {};
}

// The members fromFieldsText insists on are written every time, empty or not. "pid", "connections"
// and "reason" appear only when there is a value, and the reader takes their absence for none.
string fieldsJson(const Refusal& r) {
  constexpr auto kText = strict_json::string_policy::kBytes;
  string out = "{\"form\":";
  strict_json::writeString(out, wordOf(r.form), kText);
  out += ",\"subject\":";
  strict_json::writeString(out, r.subject, kText);
  out += ",\"process\":";
  strict_json::writeString(out, r.silence.process, kText);
  if (r.silence.pid) out += ",\"pid\":" + std::to_string(*r.silence.pid);
  out += ",\"waited_ms\":" + std::to_string(r.silence.waited_ms);
  if (r.silence.connections) out += ",\"connections\":" + std::to_string(*r.silence.connections);
  // Written for false as well, because the reader refuses fields without a boolean "stopped".
  out += r.silence.stopped ? ",\"stopped\":true" : ",\"stopped\":false";
  out += ",\"home\":";
  strict_json::writeString(out, r.home, kText);
  out += ",\"detail\":";
  strict_json::writeString(out, r.detail, kText);
  if (!r.reason.empty()) {
    out += ",\"reason\":";
    strict_json::writeString(out, r.reason, kText);
  }
  out += "}";
  return out;
}

// Takes text that came from elsewhere, so types, lengths and ranges are checked before a value is
// used. Members it does not know are ignored.
std::optional<Refusal> fromFieldsText(string_view text) {
  auto tree = strict_json::parseTree(text);
  if (!tree) return std::nullopt;
  const strict_json::Value& o = tree->root();
  if (o.kind != strict_json::Value::Kind::Object) return std::nullopt;
  const auto* form = stringMember(o, "form");
  const auto* subject = stringMember(o, "subject");
  const auto* process = stringMember(o, "process");
  const auto* home = stringMember(o, "home");
  const auto* detail = stringMember(o, "detail");
  const auto* stopped = o.find("stopped");
  if (!form || !subject || !process || !home || !detail || !stopped ||
      stopped->kind != strict_json::Value::Kind::Bool) {
    return std::nullopt;
  }
  Refusal r;
  bool known = false;
  for (const auto& row : kForms) {
    if (row.word == form->text) {
      r.form = row.form;
      // A word outside the table leaves `known` false and the fields are refused, rather than read
      // as the default form.
      known = true;
    }
  }
  // A shell is named by one word a verb takes; the daemon forms name the
  // operation.
  if (!known || subject->text.empty() || subject->text.size() > 128 || subject->text.front() == '-' ||
      subject->text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") !=
          string_view::npos) {
    // A subject has 1 to 128 characters, all letters, digits, '.', '_' or '-', and does not start
    // with '-', which would read as an option. "dev-2" passes; "box/dev" fails on its slash, as
    // the host is not part of the fields.
    return std::nullopt;
  }
  std::int64_t waited = 0;
  if (!number(o.find("waited_ms"), waited) || waited < 0) return std::nullopt;
  r.subject = string(subject->text);
  r.silence.process = string(process->text);
  r.silence.waited_ms = waited;
  r.silence.stopped = stopped->boolean;
  // An optional member may be missing, but one that is present must be right: a null or zero "pid"
  // refuses the whole text.
  if (o.find("pid") != nullptr) {
    std::int64_t pid = 0;
    // The upper bound makes the cast to 32 bits below exact.
    if (!number(o.find("pid"), pid) || pid <= 0 || pid > INT32_MAX) return std::nullopt;
    r.silence.pid = static_cast<std::int32_t>(pid);
  }
  if (o.find("connections") != nullptr) {
    std::int64_t n = 0;
    // Negative counts are refused before the cast, which would turn -1 into a huge unsigned
    // number. Zero is a valid count.
    if (!number(o.find("connections"), n) || n < 0) return std::nullopt;
    r.silence.connections = static_cast<std::size_t>(n);
  }
  r.home = string(home->text);
  r.detail = string(detail->text);
  if (o.find("reason") != nullptr) {
    const auto* reason = stringMember(o, "reason");
    if (!reason) return std::nullopt;
    r.reason = string(reason->text);
  }
  return r;
}

// The callback tells closingWith whether the text after a mark is a refusal; nullopt says it is
// not. The Closing keeps the position along with the Refusal, so a caller can part the words
// before it from the fields.
std::optional<Closing> closingAt(string_view line) {
  return name_refusal::closingWith(line, kFieldsMark, [](std::size_t at, string_view fields) -> std::optional<Closing> {
    auto r = fromFieldsText(fields);
    if (!r) return std::nullopt;
    return Closing{at, std::move(*r)};
  });
}

// The sentence comes first and is complete in itself, so a reader that knows nothing of the fields
// still has the full text. Without `relayed` no mark or JSON is added.
string line(const Refusal& r, bool relayed) {
  string said = sentence(r);
  if (relayed) said += string(kFieldsMark) + fieldsJson(r);
  return said;
}

void fatal(const Refusal& r, bool relayed) { command::fatal(line(r, relayed)); }

}  // namespace kel::silent_refusal
