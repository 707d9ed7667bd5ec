// doctor_shells (method 18): the shells join of this home for `kel doctor`.
// The daemon reads its slot table, the names in <home>/dod, the attention
// store and the client arrangements' close intents, joins them per backing
// and answers {"summary","details","mismatch_count","agent_note_count",
// "session_note_count","host_login_session","rows"}. It only reads.
//
// Each live shell's agent report and login session are asked of its
// session host, one shell after another, through the probes the daemon's
// assembly handed the server (doctor_shell_probes.h); without them no row
// carries them. A host that refused them as crowded, did not answer the
// walk in time (and so is not asked) or did not answer a question in time,
// is named in a note of its own, and the other shells are reported as ever.
#include <deque>
#include <string>

#include "agent_gate/agent_selection.h"
#include "app/app_mint.h"
#include "base/fs_compat.h"
#include "base/home_dirs.h"
#include "base/strict_json.h"
#include "daemon/doctor_shell_probes.h"
#include "daemon/rpc_server.h"
#include "daemon/shells_join.h"
#include "state/owned_files.h"
#include "state/session_liveness.h"
#include "state/session_state.h"
#include "state/socket_witness.h"

namespace kel::rpc_server {

namespace {

using Kind = strict_json::Value::Kind;
using std::string;
using std::string_view;

constexpr std::size_t kAttentionMax = 4u << 20;

struct Query {
  std::optional<string> name;
  bool opted_out = false;
};

// Unknown members are skipped; a repeated one, a name that is neither a
// string nor null, or an opted_out that is no boolean is refused.
std::optional<Query> parseQuery(string_view payload) {
  if (payload.empty()) payload = "{}";
  auto tree = strict_json::parseTree(payload);
  if (!tree || tree->root().kind != Kind::Object) return std::nullopt;
  Query q;
  if (const auto* n = tree->root().find("name")) {
    if (n->kind == Kind::String) {
      q.name = string(n->text);
    } else if (n->kind != Kind::Null) {
      return std::nullopt;
    }
  }
  if (const auto* o = tree->root().find("opted_out")) {
    if (o->kind != Kind::Bool) return std::nullopt;
    q.opted_out = o->boolean;
  }
  return q;
}

Result<std::vector<string>> listDodSocketNames(string_view home) {
  std::vector<string> names;
  fs_compat::OpenDirOptions opts;
  opts.iterate = true;
  auto dir = fs_compat::openDirAbsolute(home_dirs::kDod.at(home), opts);
  if (!dir) {
    if (dir.error() == Error::FileNotFound) return names;
    return fail(dir.error());
  }
  auto it = dir->iterate();
  while (true) {
    auto entry = KEL_TRY(it.next());
    if (!entry) break;
    if (entry->kind == fs_compat::Kind::directory) continue;
    const std::string_view name = entry->name;
    if (name == home_dirs::kLogs.leaf() || name == home_dirs::kState.leaf() || name == home_dirs::kWatch.leaf() ||
        name == "epoch") {
      continue;
    }
    names.emplace_back(entry->name);
  }
  return names;
}

name_refusal::Refused<std::vector<shells_join::AttentionHit>> loadAttentionHits(string_view home) {
  auto file = owned_files::openForReading(string(home) + "/attention.json");
  if (!file) {
    if (file.error() == Error::FileNotFound) return std::vector<shells_join::AttentionHit>{};
    return fail(file.error());
  }
  auto body = file->readToEndAlloc(kAttentionMax);
  file->close();
  if (!body) return fail(body.error());
  return shells_join::parseAttentionHits(*body);
}

void appendRefused(string& out, string_view member, const strict_json::Value* reason, const strict_json::Value* at) {
  out += ",\"";
  out += member;
  out += "\":{\"reason\":";
  strict_json::writeString(out, app_mint::refusalTag(reason->text), strict_json::string_policy::kUtf8Checked);
  out += ",\"at_ms\":";
  out += at && at->kind == Kind::Number ? string(at->text) : string("0");
  out += '}';
}

// The agent reports and login sessions of the home's shells, in socket-walk
// order: an agent report for each shell whose host runs a command line, a
// login session for each host that answers, the shells whose hosts say
// their persist ticks fail, those whose hosts refused the questions as
// crowded and those whose hosts did not answer the walk in time.
struct ShellProbes {
  std::deque<shells_join::AgentReport> reports;  // stable addresses for the join's inputs
  std::vector<shells_join::AgentInput> agents;
  std::vector<shells_join::SessionInput> sessions;
  std::vector<std::string> unsaved;
  std::vector<shells_join::Crowded> crowded;
  std::vector<shells_join::Silent> silent;
};

// A host that refused a question as crowded, or did not answer it within
// its budget, is named in the report (with what was seen of it) and the
// walk goes on to the next shell; any other failure ends the walk.
template <class T>
Result<std::optional<T>> unlessUnasked(Result<T> asked, string_view home, const string& name, string_view question,
                                       bool agent_read, ShellProbes& out) {
  if (asked) return std::optional<T>(std::move(*asked));
  if (asked.error() == Error::HostCrowded) {
    out.crowded.push_back({name, agent_read});
  } else if (asked.error() == Error::Timeout) {
    const auto silence = socket_witness::observeSessionHostAt(home, name, agent_selection::probeMsFromEnv());
    out.silent.push_back({name, socket_witness::seen(silence, false, question), socket_witness::remedy(silence),
                          agent_read});
  } else {
    return fail(asked.error());
  }
  return std::optional<T>{};
}

name_refusal::Refused<ShellProbes> probeShells(string_view home, bool opted_out,
                                              const doctor_shell_probes::Probes& probes) {
  ShellProbes out;
  auto walk = session_liveness::walkSockets(home, session_liveness::kProbeConfig);
  if (!walk) {
    if (walk.error() == Error::FileNotFound) return out;
    return fail(walk.error());
  }
  for (const auto& row : walk->sessions) {
    if (row.unsaved) out.unsaved.push_back(row.name);
    // A host that let the walk's probe pass its deadline is not asked
    // again: each question would wait out its own budget, and a few such
    // hosts would keep the whole report past the doctor's read.
    if (row.is_error && row.error_name && socket_witness::meansSilence(*row.error_name)) {
      const auto silence =
          socket_witness::observeSessionHostAt(home, row.name, session_liveness::kProbeConfig.roster_socket_probe_ms);
      out.silent.push_back({row.name, socket_witness::seen(silence), socket_witness::remedy(silence)});
      continue;
    }
    const string socket = home_dirs::kDod.at(home) + "/" + row.name;
    bool agent_read = false;
    if (probes.agent && row.cmd) {
      auto report = KEL_TRY(
          unlessUnasked(probes.agent(socket, *row.cmd, opted_out), home, row.name, "the agent question", false, out));
      if (!report) continue;
      out.reports.push_back(std::move(*report));
      out.agents.push_back({row.name, &out.reports.back()});
      agent_read = true;
    }
    if (probes.login) {
      auto session =
          KEL_TRY(unlessUnasked(probes.login(socket), home, row.name, "the login-session question", agent_read, out));
      if (session && *session) {
        (*session)->backing_id = row.name;
        out.sessions.push_back(std::move(**session));
      }
    }
  }
  return out;
}

}  // namespace

Result<string> RpcServer::doctorHostLine() {
  string route;
  app_broker::Broker* broker = nullptr;
  {
    std::lock_guard lock(app_broker_mu_);
    broker = app_broker_.get();
  }
  if (!broker) {
    route = "{\"state\":\"unavailable\",\"reason\":\"no_app\"}";
  } else {
    const string status = broker->mintStatus();
    auto tree = strict_json::parseTree(status);
    if (!tree || tree->root().kind != Kind::Object) return fail(Error::InvalidDocument);
    const auto& root = tree->root();
    auto count = [&](string_view name) -> std::uint64_t {
      const auto* v = root.find(name);
      std::uint64_t n = 0;
      if (v && v->kind == Kind::Number) (void)strict_json::detail::integerFrom(v->text, n);
      return n;
    };
    const auto* refusal = root.find("last_refusal");
    const auto* mint_refusal = root.find("last_mint_refusal");
    if (refusal && refusal->kind != Kind::String) refusal = nullptr;
    if (mint_refusal && mint_refusal->kind != Kind::String) mint_refusal = nullptr;
    const std::uint64_t apps = count("apps"), others = count("other_apps");
    std::optional<string_view> reason;
    if (apps >= 2) {
      reason = "ambiguous";
    } else if (apps == 0 && others != 0) {
      reason = "disabled";
    } else if (apps == 0) {
      reason = !refusal ? "no_app"
               : refusal->text == errorName(Error::AppControlVersionMismatch) ? "app_build_mismatch"
                                                                              : "registration_refused";
    }
    route = reason ? "{\"state\":\"unavailable\",\"reason\":\"" + string(*reason) + "\"" : "{\"state\":\"available\"";
    if (refusal) appendRefused(route, "registration_refused", refusal, root.find("last_refusal_at_ms"));
    if (mint_refusal) appendRefused(route, "mint_refused", mint_refusal, root.find("last_mint_refusal_at_ms"));
    route += '}';
  }
  return "{\"session\":{\"state\":\"unsupported\"},\"domain\":{\"state\":\"unavailable\",\"reason\":"
         "\"unsupported_platform\"},\"keychain\":\"unprobed\",\"mint_route\":" +
         route + "}";
}

namespace {

// The join's error for what kept it from a file of the home: the sentence
// naming that file, which the doctor shows as the join's note, else the
// error's name.
string refusedJoin(const name_refusal::Refusal& r) {
  string told = refusalReply(r);
  return told.empty() ? jsonError(name_refusal::errorName(r)) : told;
}

}  // namespace

Result<string> RpcServer::handleDoctorShells(string_view payload) {
  auto query = parseQuery(payload);
  if (!query) return jsonError("invalid doctor_shells payload");

  auto state = session_state::readDaemonState(kel_home_);
  if (!state) return refusedJoin(state.error());
  shells_join::Inputs inputs;
  inputs.state = &*state;
  auto sockets = listDodSocketNames(kel_home_);
  if (!sockets) return jsonError(errorName(sockets.error()));
  inputs.sockets = std::move(*sockets);
  auto hits = loadAttentionHits(kel_home_);
  if (!hits) return refusedJoin(hits.error());
  inputs.attention = std::move(*hits);
  auto intents = shells_join::loadCloseIntents(kel_home_);
  if (!intents) return jsonError(errorName(intents.error()));
  inputs.close_intents = std::move(*intents);
  // Without a socket there is no session host to ask (and the walk would
  // create the socket directory this handler only reads).
  auto probed = inputs.sockets.empty() ? name_refusal::Refused<ShellProbes>(ShellProbes{})
                                        : probeShells(kel_home_, query->opted_out, services_.shell_probes);
  if (!probed) return refusedJoin(probed.error());
  inputs.agents = probed->agents;
  inputs.sessions = std::move(probed->sessions);
  inputs.unsaved = std::move(probed->unsaved);
  inputs.crowded = std::move(probed->crowded);
  inputs.silent = std::move(probed->silent);
  std::optional<string_view> name;
  if (query->name) name = *query->name;
  auto report = shells_join::build(inputs, name);
  if (!report) return jsonError(errorName(report.error()));
  const string host = KEL_TRY(doctorHostLine());

  shells_join::SummaryCounts counts{report->rows.size(), report->mismatches.size(), report->agent_notes.size(),
                                    report->session_notes.size(), report->save_notes.size()};
  string out;
  out.reserve(136);
  out += "{\"summary\":";
  strict_json::writeString(out, shells_join::summaryCounts(counts), strict_json::string_policy::kUtf8Checked);
  out += ",\"details\":";
  strict_json::writeString(out, shells_join::formatDetails(*report), strict_json::string_policy::kUtf8Checked);
  out += ",\"mismatch_count\":" + std::to_string(counts.mismatches);
  out += ",\"agent_note_count\":" + std::to_string(counts.agent_notes);
  out += ",\"session_note_count\":" + std::to_string(counts.session_notes);
  out += ",\"save_note_count\":" + std::to_string(counts.save_notes);
  out += ",\"host_login_session\":" + host;
  out += ",\"rows\":" + shells_join::formatRowsJson(*report) + "}";
  return out;
}

}  // namespace kel::rpc_server
