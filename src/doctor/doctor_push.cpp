// The push_config and machine_name rows: the local push setting of this
// process's home, the remote daemon's push_status reply, and the recorded
// machine name against the operating system's.
#include <charconv>

#include "base/env_vars.h"
#include "base/keld_launcher.h"
#include "base/name_refusal.h"
#include "doctor/doctor.h"
#include "push/push_config.h"
#include "rpc/rpc_wire.h"

namespace kel::doctor {

namespace {

using std::string;
using std::string_view;
using Kind = strict_json::Value::Kind;

// The wire names of the remote daemon's token and configuration errors.
constexpr string_view kTokenErrors[] = {"PushKeychainLocked",
                                        "PushKeychainReadFailed",
                                        errorName(Error::PushKeychainTokenInvalid),
                                        "PushKeychainUnavailable",
                                        "PushGatewayTokenHostMismatch",
                                        "PushStatusUnavailable"};
// A string passes as config_error or pending_config_error only if it is listed here. Any other
// text makes parsePushStatus refuse the whole reply, so a new configuration error the daemon may
// send has to be added.
constexpr string_view kConfigErrors[] = {errorName(Error::UnsupportedScheme), errorName(Error::MalformedUrl),
                                         errorName(Error::PushGatewayUrlTooLong),
                                         errorName(Error::PushGatewayConfigNotRegular),
                                         errorName(Error::PushGatewayConfigUnreadable)};

Result<PushObserved> invalid() { return std::unexpected(Error::InvalidPushStatusResponse); }

// N is deduced from the array, so the two error lists may differ in length. The match is exact,
// case included.
template <std::size_t N>
bool oneOf(string_view text, const string_view (&names)[N]) {
  for (auto n : names) {
    if (n == text) return true;
  }
  return false;
}

// A missing member and a malformed one give the same nullopt. The number must be consumed to its
// last character: "12" gives 12, while "1.5" and "1e3" stop early, "-1" is no unsigned number and
// a value past 64 bits is out of range.
std::optional<std::uint64_t> count(const strict_json::Value* v) {
  if (!v || v->kind != Kind::Number) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v->text.data(), v->text.data() + v->text.size(), n);
  if (ec != std::errc() || p != v->text.data() + v->text.size()) return std::nullopt;
  return n;
}

// Accepts visible ASCII except the characters that set a host apart from the rest of a URL. The
// host is later printed as one word after "gateway=", so a space or control byte would break up
// the summary line.
bool hostByteOk(unsigned char c) {
  if (c < 0x21 || c > 0x7e) return false;
  for (char bad : string_view("#/:?@[]")) {
    if (c == static_cast<unsigned char>(bad)) return false;
  }
  return true;
}

// Both "on" and an unreported switch print nothing, so only a state worth noticing lengthens the
// summary.
string_view terminalSuffix(std::optional<PushObserved::Terminal> t) {
  if (!t) return "";
  switch (*t) {
    case PushObserved::Terminal::on: return "";
    case PushObserved::Terminal::off: return " terminal=off";
    case PushObserved::Terminal::invalid: return " terminal=invalid";
  }
  return "";
}

string_view sourceWord(std::optional<PushObserved::Source> s) {
  if (!s) return "unknown";
  switch (*s) {
    case PushObserved::Source::env: return "env";
    case PushObserved::Source::home: return "home";
    case PushObserved::Source::unset: return "unset";
  }
  return "unknown";
}

constexpr string_view kRemote = " (remote home)";

}  // namespace

// Leaves elapsed_ms to the caller, which knows when the check began.
CheckResult failedPushCheck(Error error) {
  CheckResult row;
  row.step = Step::push_config;
  row.status = Status::fail;
  row.summary = "push: configuration unavailable (" + string(errorName(error)) + ")";
  return row;
}

// An unreadable setting or a bad token becomes a fail row, but a stored URL that does not parse
// ends the check with an error and no row. The switch for terminal notifications is read last and
// can only lower the row to a warning.
Result<CheckResult> localPushCheck(string_view home) {
  const std::int64_t start = nowMs();
  auto setting = push_config::load(home);
  if (!setting) {
    CheckResult row = failedPushCheck(setting.error());
    row.elapsed_ms = elapsedSince(start);
    return row;
  }
  string gateway = "unset";
  if (setting->url) {
    auto url = push_gateway::parseUrl(*setting->url);
    if (!url) return std::unexpected(url.error());
    // Called for its error alone: a URL that parses but yields no credential endpoint ends the
    // check here.
    KEL_TRY(push_config::credentialEndpoint(*setting->url));
    // Only the host goes into the row; the rest of the URL is not printed.
    gateway = string(url->host);
  }
  bool token = false;
  // A variable that is set but empty counts as no token. The value is validated and then reported
  // only as present or absent, never printed.
  if (auto v = env_vars::get(env_vars::Var::KEL_PUSH_GATEWAY_TOKEN); v && !v->empty()) {
    if (auto ok = push_config::validateToken(*v); !ok) {
      CheckResult row = failedPushCheck(ok.error());
      row.elapsed_ms = elapsedSince(start);
      return row;
    }
    token = true;
  }
  const auto terminal_read = push_config::readTerminalNotifications(home);
  // A switch that cannot be read is shown like one with invalid content. The read result itself is
  // kept, because the details below differ between the two cases.
  const auto terminal = terminal_read.value_or(push_config::TerminalNotifications::invalid);
  string_view suffix = terminal == push_config::TerminalNotifications::off       ? " terminal=off"
                       : terminal == push_config::TerminalNotifications::invalid ? " terminal=invalid"
                                                                                 : "";
  CheckResult row;
  row.step = Step::push_config;
  row.summary = "push: " + string(setting->url && token ? "configured" : "unconfigured") + " gateway=" + gateway +
                " source=" + string(push_config::sourceName(setting->source)) +
                " token=" + (token ? "present" : "absent") + string(suffix) + " (local home)";
  const bool invalid_switch = terminal == push_config::TerminalNotifications::invalid;
  // A URL without a token warns, since the setting is half made. A token without a URL prints
  // "unconfigured" and "gateway=unset" but does not warn by itself.
  if (invalid_switch || (setting->url && !token)) row.status = Status::warn;
  // A switch kel may not read is named, since the command that rewrites it
  // is refused while it lies there.
  if (invalid_switch)
    row.details = terminal_read ? string(kTerminalInvalidText)
                                : name_refusal::sentence(string(home) + "/" + string(push_config::kNotificationsFile),
                                                         terminal_read.error());
  row.elapsed_ms = elapsedSince(start);
  return row;
}

// Each field is optional: an absent one leaves its slot unset, which remotePushResult prints as
// unknown or leaves out. A present field of the wrong type or with an unlisted word rejects the
// whole reply, so no half-understood status is shown. Members not looked up here are ignored.
Result<PushObserved> parsePushStatus(string_view reply) {
  auto tree = strict_json::parseTree(reply);
  if (!tree || tree->root().kind != Kind::Object) return invalid();
  const auto& root = tree->root();
  // Checked before the other fields, and whatever its value: a reply that carries "error" is a
  // refusal, not a status.
  if (root.find("error")) return std::unexpected(Error::PushStatusRefused);
  PushObserved o;
  // Has three outcomes: an empty optional for a wrong type, a null pointer inside it for an absent
  // field, and the value for a string. Callers must therefore test the optional first and the
  // pointer second.
  auto str = [&](string_view name) -> std::optional<const strict_json::Value*> {
    const auto* v = root.find(name);
    if (!v) return std::optional<const strict_json::Value*>(nullptr);
    if (v->kind != Kind::String) return std::nullopt;
    return v;
  };
  // The daemon writes null for a token or configuration error it does not
  // have (and for a token it could not judge): the same as absent.
  auto nullable = [&](string_view name) -> std::optional<const strict_json::Value*> {
    const auto* v = root.find(name);
    if (v && v->kind == Kind::Null) return std::optional<const strict_json::Value*>(nullptr);
    return str(name);
  };
  if (auto v = str("source"); !v) {
    return invalid();
  } else if (*v) {
    const string_view t = (*v)->text;
    if (t == "env") o.source = PushObserved::Source::env;
    else if (t == "home") o.source = PushObserved::Source::home;
    else if (t == "unset") o.source = PushObserved::Source::unset;
    else return invalid();
  }
  // Three states are kept apart: an absent host leaves the field at its default, null means the
  // daemon has no gateway host, and a string must be 1 to 253 acceptable bytes.
  if (const auto* h = root.find("host")) {
    if (h->kind == Kind::Null) {
      o.host = PushObserved::HostField::unset;
    } else if (h->kind == Kind::String && !h->text.empty() && h->text.size() <= 253) {
      for (char c : h->text) {
        if (!hostByteOk(static_cast<unsigned char>(c))) return invalid();
      }
      o.host = PushObserved::HostField::name;
      o.host_name = string(h->text);
    } else {
      return invalid();
    }
  }
  // The slots point into `o`, so each accepted boolean is stored directly.
  for (auto [name, slot] : {std::pair{"token_present", &o.token_present}, {"restart_required", &o.restart_required}}) {
    if (const auto* b = root.find(name)) {
      // Only token_present may be null, which leaves it unset and later prints "token=unknown". A
      // null restart_required falls through to the type check and is refused.
      if (b->kind == Kind::Null && string_view(name) == "token_present") continue;
      if (b->kind != Kind::Bool) return invalid();
      *slot = b->boolean;
    }
  }
  if (auto v = nullable("token_error"); !v) {
    return invalid();
  } else if (*v) {
    if (!oneOf((*v)->text, kTokenErrors)) return invalid();
    o.token_error = string((*v)->text);
  }
  for (auto [name, slot] : {std::pair{"config_error", &o.config_error}, {"pending_config_error", &o.pending_config_error}}) {
    if (auto v = nullable(name); !v) {
      return invalid();
    } else if (*v) {
      if (!oneOf((*v)->text, kConfigErrors)) return invalid();
      *slot = string((*v)->text);
    }
  }
  if (auto v = str("terminal_notifications"); !v) {
    return invalid();
  } else if (*v) {
    const string_view t = (*v)->text;
    if (t == "on") o.terminal_notifications = PushObserved::Terminal::on;
    else if (t == "off") o.terminal_notifications = PushObserved::Terminal::off;
    else if (t == "invalid") o.terminal_notifications = PushObserved::Terminal::invalid;
    else return invalid();
  }
  if (auto v = str("wake"); !v) {
    return invalid();
  } else if (*v) {
    // Only this one word is accepted. Without the field `wake` stays false and the summary says
    // "wake=legacy".
    if ((*v)->text != "capability-v1") return invalid();
    o.wake = true;
  }
  // The object is all or nothing: if one of the four counts is missing or malformed, the reply is
  // refused, as is a null in place of the object.
  if (const auto* d = root.find("devices")) {
    if (d->kind != Kind::Object) return invalid();
    auto c = count(d->find("capability"));
    auto t = count(d->find("token_only"));
    auto u = count(d->find("needs_app_update"));
    auto f = count(d->find("address_forbidden"));
    if (!c || !t || !u || !f) return invalid();
    o.devices = PushObserved::Devices{*c, *t, *u, *f};
  }
  return o;
}

// Returns nullopt rather than an empty string when both counts are zero, because remotePushResult
// takes any value here as a reason to warn. With 2 and 1 the two sentences are joined by "; ".
std::optional<string> pushDeviceDetails(const PushObserved::Devices& d) {
  if (d.needs_app_update == 0 && d.address_forbidden == 0) return std::nullopt;
  string out;
  if (d.needs_app_update != 0) out += std::to_string(d.needs_app_update) + " device(s) need a Kel app update to receive push";
  if (d.needs_app_update != 0 && d.address_forbidden != 0) out += "; ";
  if (d.address_forbidden != 0) {
    out += std::to_string(d.address_forbidden) +
           " device(s) registered a gateway that resolves to a forbidden address (PushGatewayAddressForbidden)";
  }
  return out;
}

// Turns the parsed reply into a row in order of weight: a configuration error, then a token error,
// each a fail that returns at once, and otherwise a state word with its warnings.
CheckResult remotePushResult(const PushObserved& o) {
  CheckResult row;
  row.step = Step::push_config;
  std::optional<string> note;
  // An unset optional does not equal true, so an unreported restart state makes no note. A
  // pending_config_error is shown only inside this note, hence only when a restart is required.
  if (o.restart_required == true) {
    note = o.pending_config_error
               ? "remote setting changed since the daemon started; next start will reject it (" + *o.pending_config_error + ")"
               : string("remote setting changed since the daemon started; restart the remote daemon to adopt it");
  }
  // Wins over a token error when both are present. The restart note still goes along as details,
  // since the changed setting may matter to the repair.
  if (o.config_error) {
    row.status = Status::fail;
    row.summary = "push: disabled (invalid configuration " + *o.config_error + ")" + string(kRemote);
    row.details = note;
    return row;
  }
  if (o.token_error) {
    row.status = Status::fail;
    row.summary = "push: configuration unavailable (" + *o.token_error + ")" + string(kRemote);
    row.details = note;
    return row;
  }
  using S = PushObserved::Source;
  // Selects which words the summary holds: without_gateway leaves out "gateway=", and off leaves
  // out both "gateway=" and "token=".
  enum class Form { with_gateway, without_gateway, off };
  string state;
  Form form = Form::with_gateway;
  bool off = false;
  // The order of these branches matters. Both tests for a missing source come first, so the later
  // ones may dereference it, and the two wake cases come before the plain unset and token cases
  // that would otherwise claim them. For example, source "home" with a named host and
  // token_present false reaches the last branch and reads "unconfigured".
  if (!o.source && o.token_present == false) {
    state = "unconfigured";
  } else if (!o.source) {
    state = "unknown";
  } else if (o.wake && *o.source == S::unset) {
    // With wake and no gateway setting, the row reports gateways per device instead of
    // "unconfigured".
    state = "per-device gateways";
    form = Form::without_gateway;
  } else if (o.wake && o.host == PushObserved::HostField::unset) {
    // The source is env or home here, yet the daemon reports a null host. That counts as switched
    // off, and `off` keeps a missing or unknown token from raising a warning below.
    form = Form::off;
    off = true;
  } else if (*o.source == S::unset) {
    state = "unconfigured";
  } else if (!o.token_present) {
    state = "unknown";
  } else if (*o.token_present) {
    state = "configured";
  } else {
    state = "unconfigured";
  }
  const string_view token_word = !o.token_present ? "unknown" : *o.token_present ? "present" : "absent";
  const string gateway_word = o.host == PushObserved::HostField::name    ? o.host_name
                              : o.host == PushObserved::HostField::unset ? string("unset")
                                                                          : string("unknown");
  // The two device numbers are capability first, then token_only: 3 and 1 print "devices=3/1".
  string wake_suffix;
  if (!o.wake) wake_suffix = " wake=legacy";
  else if (!o.devices) wake_suffix = " wake=capability-v1";
  else wake_suffix = " wake=capability-v1 devices=" + std::to_string(o.devices->capability) + "/" +
                     std::to_string(o.devices->token_only);
  const string terminal(terminalSuffix(o.terminal_notifications));
  switch (form) {
    case Form::off:
      row.summary = "push: off source=" + string(sourceWord(o.source)) + terminal + wake_suffix + string(kRemote);
      break;
    case Form::without_gateway:
      row.summary = "push: " + state + " source=" + string(sourceWord(o.source)) + " token=" + string(token_word) +
                    terminal + wake_suffix + string(kRemote);
      break;
    case Form::with_gateway:
      row.summary = "push: " + state + " gateway=" + gateway_word + " source=" + string(sourceWord(o.source)) +
                    " token=" + string(token_word) + terminal + wake_suffix + string(kRemote);
      break;
  }
  const std::optional<string> devices = o.devices ? pushDeviceDetails(*o.devices) : std::nullopt;
  const bool invalid_switch = o.terminal_notifications == PushObserved::Terminal::invalid;
  // The first operand guards the dereferences of the source after it. An absent token warns only
  // when env or home supplies a setting; with source unset it does not warn by itself.
  const bool warn = !o.source || (!o.token_present && !off) ||
                    (o.token_present == false && (*o.source == S::env || *o.source == S::home) && !off) ||
                    invalid_switch || note || devices;
  if (warn) row.status = Status::warn;
  // Details hold a single reason, so the restart note hides the device text, and both hide the
  // switch text. An invalid switch still shows in the summary as "terminal=invalid".
  if (note) row.details = note;
  else if (devices) row.details = devices;
  else if (invalid_switch) row.details = string(kTerminalInvalidText);
  return row;
}

// A lost transport gets the row shared by the RPC steps. Other failures only warn, since they
// leave the push state unknown rather than broken.
CheckResult remotePushFailure(Error error, bool refused, std::uint64_t elapsed_ms) {
  if (isTransportLoss(error)) return rpcStepFailure(Step::push_config, error, elapsed_ms);
  CheckResult row;
  row.step = Step::push_config;
  row.status = Status::warn;
  row.elapsed_ms = elapsed_ms;
  // Both conditions are needed: the mismatch error alone does not show that the daemon refused the
  // method, so without `refused` the row names the error instead of advising an upgrade.
  if (error == Error::MethodMismatch && refused) {
    row.summary = "push: unknown (remote kel daemon does not serve push_status; upgrade the daemon)" + string(kRemote);
  } else {
    row.summary = "push: unknown (" + string(errorName(error)) + ")" + string(kRemote);
  }
  return row;
}

// Opens its own connection for the one request and closes it before judging the reply. Every
// failure goes through remotePushFailure, so the caller always gets a row.
CheckResult checkRemotePush(const DiagnosticEndpoint& endpoint) {
  const std::int64_t start = nowMs();
  auto client = endpoint.connect(rpc_client::ReadBudget::millis(2000));
  if (!client) return remotePushFailure(client.error(), false, elapsedSince(start));
  // Set before the request, because the refusal flag read after sendRequest is what separates an
  // older daemon from other mismatches.
  client->inspect_method_refusal = true;
  if (auto t = client->setReadTimeout(2000); !t) return remotePushFailure(t.error(), false, elapsedSince(start));
  auto reply = client->sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::push_status), "{}");
  const bool refused = client->method_unavailable_for_last_call;
  client->close();
  if (!reply) return remotePushFailure(reply.error(), refused, elapsedSince(start));
  auto observed = parsePushStatus(*reply);
  // Covers a malformed reply as well as one carrying "error"; neither counts as an unserved
  // method.
  if (!observed) return remotePushFailure(observed.error(), false, elapsedSince(start));
  CheckResult row = remotePushResult(*observed);
  row.elapsed_ms = elapsedSince(start);
  return row;
}

// Compares the recorded name with the system's. Only a renamed machine or an invalid record warns
// and gets the remedy; a name not yet recorded is normal before the daemon's first start.
CheckResult machineNameCheck(const machine_name::Observed& observed, string_view path, MachineNameHome home) {
  const string_view suffix = home == MachineNameHome::local ? "" : kRemote;
  const string_view daemon =
      home == MachineNameHome::local ? "this home's daemon" : "the remote home's daemon on that host";
  const string os = observed.os ? *observed.os : string("unavailable");
  // The remote home's daemon is stopped on its host: `kel daemon --stop`
  // typed here would stop this machine's daemon instead.
  string stop = "kel daemon --stop";
  if (home != MachineNameHome::local) {
    // The home is the directory part of the record's path: "/srv/kel/name" gives "/srv/kel", and a
    // path without a slash gives an empty home.
    const string_view remote_home = path.substr(0, path.rfind('/') == string_view::npos ? 0 : path.rfind('/'));
    // When no command can be composed for that home, the remedy describes the stop in words
    // instead.
    const auto typed = keld_launcher::hostStopCommand(remote_home);
    stop = typed ? "there: " + *typed : "there, its bin/keld daemon --stop with KEL_HOME set to that home";
  }
  // The order is part of the advice: the daemon records the name when it starts, so the file has
  // to be gone before that.
  const string remedy = "stop " + string(daemon) + " (" + stop + "), remove " + string(path) +
                        ", and start it again to take the OS name";
  CheckResult row;
  row.step = Step::machine_name;
  using State = machine_name::Recorded::State;
  switch (observed.recorded.state) {
    case State::absent:
      row.summary = "machine name: not recorded yet; the daemon records " + os + " when it starts" + string(suffix);
      break;
    case State::valid:
      if (observed.renamed()) {
        row.status = Status::warn;
        row.summary = "machine name: " + observed.recorded.name + " (the OS now reports " + os +
                      "; Kel keeps the recorded name)" + string(suffix);
        row.details = remedy;
      } else {
        row.summary = "machine name: " + observed.recorded.name + string(suffix);
      }
      break;
    case State::invalid:
      row.status = Status::warn;
      row.summary = "machine name: none (" + string(path) + " is invalid: " +
                    string(machine_name::reasonName(observed.recorded.reason)) + ")" + string(suffix);
      row.details = remedy;
      break;
  }
  return row;
}

}  // namespace kel::doctor
