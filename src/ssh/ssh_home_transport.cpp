#include "ssh/ssh_home_transport.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/assert.h"
#include "base/observability.h"
#include "base/sha256.h"
#include "ssh/ssh_owner_wire.h"
#include "ssh/ssh_pool.h"
#include "ssh/ssh_target.h"
#include "ssh/transport_config.h"

namespace kel::ssh {
namespace {

using strict_json::Value;

std::string_view bytesOf(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

bool cleanText(std::string_view text) { return home_agent_wire::validText(text, kHomeTextMax); }

Result<std::string> stringFrom(const Value* v) {
  if (!v || v->kind != Value::Kind::String) return fail(Error::InvalidDocument);
  return std::string(v->text);
}

io_ctx::MonotonicMs monotonicFromWall(std::int64_t wall_ms) {
  return io_ctx::MonotonicMs(ssh_owner_wire::fromWall(wall_ms));
}

}  // namespace

// ---- the record -----------------------------------------------------------------

std::string endpointIdentity(const HomeEndpoint& e) {
  std::string out = "[";
  log::writeJsonString(out, e.user);
  out += ',';
  log::writeJsonString(out, e.hostname);
  out += fmt::format(",{}]", e.port);
  return out;
}

Result<void> HomeTransportRecord::validate() const {
  const bool home_ok = target.home == "/" || home_agent_wire::validPath(target.home);
  if (!home_ok || !home_agent_wire::validText(target.account, home_agent_wire::kAccountMax)) {
    return fail(Error::InvalidMessage);
  }
  if (version != 1 && version != 2) return fail(Error::UnsupportedEnrollmentSchema);
  if (target.kind != static_cast<std::uint8_t>(home_agent_wire::TargetKind::ssh)) return fail(Error::InvalidEnrollment);
  if (host.empty() || host.size() > kHomeTextMax || (!creator && version != 1)) return fail(Error::InvalidEnrollment);
  for (std::string_view t : {std::string_view(host), std::string_view(provider_reference),
                             std::string_view(endpoint.user), std::string_view(endpoint.hostname)}) {
    if (!cleanText(t)) return fail(Error::InvalidEnrollment);
  }
  // These words reach `ssh -G` and the riding commands as destination
  // words: a leading "-" would be read as an option.
  for (std::string_view t : {std::string_view(host), std::string_view(endpoint.user),
                             std::string_view(endpoint.hostname)}) {
    if (transport_config::destinationFault(t)) return fail(Error::InvalidEnrollment);
  }
  if (endpoint.port == 0) return fail(Error::InvalidEnrollment);
  if (target.account != endpointIdentity(endpoint)) return fail(Error::TargetIdentityConflict);
  return {};
}

std::string homeRecordJson(const HomeTransportRecord& r) {
  std::string out = fmt::format("{{\"version\":{},\"creator\":", r.version);
  if (r.creator) {
    ssh_executable::appendImageJson(out, *r.creator);
  } else {
    out += "null";
  }
  out += ",\"source\":";
  ssh_executable::appendJsonBytes(out, bytesOf(r.source));
  out += r.target.kind == static_cast<std::uint8_t>(home_agent_wire::TargetKind::ssh)
             ? ",\"target\":{\"kind\":\"ssh\",\"account\":"
             : ",\"target\":{\"kind\":\"local\",\"account\":";
  log::writeJsonString(out, r.target.account);
  out += ",\"home\":";
  log::writeJsonString(out, r.target.home);
  out += "},\"host\":";
  log::writeJsonString(out, r.host);
  out += ",\"provider_reference\":";
  log::writeJsonString(out, r.provider_reference);
  out += ",\"endpoint\":{\"user\":";
  log::writeJsonString(out, r.endpoint.user);
  out += ",\"hostname\":";
  log::writeJsonString(out, r.endpoint.hostname);
  out += fmt::format(",\"port\":{}}},\"destination\":", r.endpoint.port);
  ssh_executable::appendJsonBytes(out, bytesOf(r.destination));
  out += "}";
  return out;
}

Result<HomeTransportRecord> homeRecordFrom(const Value& v) {
  KEL_TRY_VOID(ssh_owner_wire::exactMembers(
      v, {"version", "creator", "source", "target", "host", "provider_reference", "endpoint", "destination"}));
  HomeTransportRecord r;
  auto version = KEL_TRY(ssh_owner_wire::u64From(v.find("version")));
  if (version > UINT32_MAX) return fail(Error::InvalidDocument);
  r.version = static_cast<std::uint32_t>(version);
  const Value* creator = v.find("creator");
  if (creator->kind != Value::Kind::Null) r.creator = KEL_TRY(ssh_owner_wire::imageFrom(*creator));
  r.source = KEL_TRY(ssh_owner_wire::bytesFrom<16>(v.find("source")));
  const Value& t = *v.find("target");
  KEL_TRY_VOID(ssh_owner_wire::exactMembers(t, {"kind", "account", "home"}));
  auto kind = KEL_TRY(stringFrom(t.find("kind")));
  if (kind == "ssh") {
    r.target.kind = static_cast<std::uint8_t>(home_agent_wire::TargetKind::ssh);
  } else if (kind == "local") {
    r.target.kind = static_cast<std::uint8_t>(home_agent_wire::TargetKind::local);
  } else {
    return fail(Error::InvalidDocument);
  }
  r.target.account = KEL_TRY(stringFrom(t.find("account")));
  r.target.home = KEL_TRY(stringFrom(t.find("home")));
  r.host = KEL_TRY(stringFrom(v.find("host")));
  r.provider_reference = KEL_TRY(stringFrom(v.find("provider_reference")));
  const Value& e = *v.find("endpoint");
  KEL_TRY_VOID(ssh_owner_wire::exactMembers(e, {"user", "hostname", "port"}));
  r.endpoint.user = KEL_TRY(stringFrom(e.find("user")));
  r.endpoint.hostname = KEL_TRY(stringFrom(e.find("hostname")));
  auto port = KEL_TRY(ssh_owner_wire::u64From(e.find("port")));
  if (port > UINT16_MAX) return fail(Error::InvalidDocument);
  r.endpoint.port = static_cast<std::uint16_t>(port);
  r.destination = KEL_TRY(ssh_owner_wire::bytesFrom<32>(v.find("destination")));
  return r;
}

Result<HomeTransportRecord> parseHomeTransportRecord(std::string_view json) {
  if (json.size() > kHomeRecordMax) return fail(Error::StreamTooLong);
  if (!strict_json::bounded(json, 8)) return fail(Error::InvalidDocument);
  auto tree = KEL_TRY(strict_json::parseTreeNamed(json));
  return homeRecordFrom(tree.root());
}

// ---- contexts -------------------------------------------------------------------

struct HomeContext::Private {};

Result<HomeContextRef> HomeContext::capture(const HomeTransportRecord& record, const ssh_budgets::SshBudgets& budgets,
                                            bool active) {
  KEL_TRY_VOID(record.validate());
  // The context keeps a copy that reads back from the stored form, so what
  // it holds is exactly what a later daemon would recover.
  auto copy = KEL_TRY(parseHomeTransportRecord(homeRecordJson(record)));
  return std::make_shared<HomeContext>(Private{}, std::move(copy), budgets, active);
}

Result<void> HomeContext::check() const {
  if (!active()) return fail(Error::EnrollmentRevoked);
  return {};
}

ssh_owner_wire::Context HomeContext::context(std::int64_t deadline_wall_ms) const {
  ssh_owner_wire::Context c;
  if (record_.creator) {
    ssh_executable::Binding b;
    b.image = *record_.creator;
    b.token.intent = record_.destination;
    c.creator = std::move(b);
  }
  c.identity_schema = std::string(ssh_owner_wire::kIdentitySchema);
  c.host = record_.host;
  c.agent_socket = record_.provider_reference;
  c.deadline_ms = deadline_wall_ms;
  c.budgets = budgets_;
  c.destination = record_.destination;
  c.agent_without_socket_inherit = false;
  return c;
}

Result<HomeContextRef> HomeContext::resolve(const HomeClaim& claim, std::string_view host, std::string_view home,
                                            const home_agent_wire::SourceId& source, std::string_view holder,
                                            std::int64_t deadline_wall_ms) {
  auto image = KEL_TRY(ssh_executable::select());
  return resolveBound(claim, host, home, source, holder, monotonicFromWall(deadline_wall_ms), image);
}

Result<HomeContextRef> HomeContext::resolveBound(const HomeClaim& claim, std::string_view host, std::string_view home,
                                                 const home_agent_wire::SourceId& source, std::string_view holder,
                                                 io_ctx::MonotonicMs deadline, const ssh_executable::Image& creator) {
  KEL_ASSERT(claim.owner_pid == ::getpid());
  Pool pool(PoolRole::owner, claim.home);
  pool.budgets = ssh_budgets::loadFromEnv();
  // The transport never follows the caller's configuration override: a
  // daemon's environment is not the user's shell.
  pool.ssh_config.reset();
  auto now_image = KEL_TRY(ssh_executable::Image::capture(creator.path));
  if (!now_image.sameFile(creator)) return fail(Error::SshExecutableChanged);

  ssh_executable::Binding binding;
  binding.image = creator;
  sha256::Hasher intent;
  intent.update(host.data(), host.size());
  binding.token.intent = intent.finish();
  KEL_TRY_VOID(pool.installCreator(host, binding));

  SelectedAgent agent;
  agent.socket = std::string(holder);
  agent.reason = "override";
  agent.env = ssh_command::AgentEnv::Kind::set;
  agent.probed = true;
  pool.setSelectedAgent(agent);

  ssh_target::ConfigQuery query;
  query.executable = creator;
  query.alias = std::string(host);
  query.agent_env = ssh_command::AgentEnv::setTo(std::string(holder));
  query.caller_env.ssh_config_env.kind = ssh_command::EnvOverride::Kind::remove;
  auto command = KEL_TRY(ssh_target::resolveCommandAlloc(query));

  const auto now = io_ctx::MonotonicMs::now();
  if (now.reached(deadline)) return fail(Error::ExecTimeout);
  const auto remaining = static_cast<std::uint32_t>(std::min<std::int64_t>(now.msUntil(deadline), UINT32_MAX));
  auto run = KEL_TRY(runBoundedInScope(command.argv, command.caller_env, remaining, kHomeResolveOutputMax,
                                       ChildScope::group));
  if (run.term.kind != Term::Kind::exited || run.term.value != 0) return fail(Error::ResolveFailed);
  auto resolved = KEL_TRY(ssh_target::parseSshG(run.stdout_bytes));

  HomeTransportRecord record;
  record.creator = creator;
  record.endpoint = {resolved.user, resolved.hostname, resolved.port};
  record.target.account = endpointIdentity(record.endpoint);
  record.target.home = std::string(home);
  record.target.kind = static_cast<std::uint8_t>(home_agent_wire::TargetKind::ssh);
  if (!home_agent_wire::Target::validate(record.target)) return fail(Error::InvalidMessage);
  pool.home_target = record.target;
  pool.home_endpoint = ssh_command::MuxOnlyTarget{resolved.hostname, resolved.user, resolved.port};

  auto identity = KEL_TRY(pool.lookupConnectionIdentity(host));
  (void)KEL_TRY(pool.controlSocketPathForDigest(identity.digest));
  record.host = std::string(host);
  record.provider_reference = std::string(holder);
  record.version = 2;
  record.source = source;
  record.destination = identity.digest;
  return capture(record, pool.budgets, true);
}

Result<HomeContextRef> HomeContext::recover(const HomeClaim& claim, const HomeTransportRecord& recorded,
                                            std::string_view holder, std::int64_t deadline_wall_ms) {
  return recoverUntil(claim, recorded, holder, monotonicFromWall(deadline_wall_ms));
}

Result<HomeContextRef> HomeContext::recoverUntil(const HomeClaim& claim, const HomeTransportRecord& recorded,
                                                 std::string_view holder, io_ctx::MonotonicMs deadline) {
  KEL_TRY_VOID(recorded.validate());
  if (recorded.provider_reference != holder) return fail(Error::HomeConfigurationConflict);
  if (recorded.version != 2) return fail(Error::HomeTransportUpgradeRequired);
  if (!recorded.creator) return fail(Error::InvalidEnrollment);
  auto now_image = KEL_TRY(ssh_executable::Image::capture(recorded.creator->path));
  if (!now_image.sameFile(*recorded.creator)) return fail(Error::SshExecutableChanged);
  auto fresh = KEL_TRY(
      resolveBound(claim, recorded.host, recorded.target.home, recorded.source, holder, deadline, *recorded.creator));
  const auto& r = fresh->record();
  if (r.target.kind != recorded.target.kind || r.target.account != recorded.target.account ||
      r.target.home != recorded.target.home || r.destination != recorded.destination) {
    return fail(Error::HomeConfigurationConflict);
  }
  return fresh;
}

// ---- receipts and commands -----------------------------------------------------------

Result<HomeReceipt> HomeReceipt::create(HomeContextRef context, const ControlSocket& socket) {
  KEL_TRY_VOID(context->check());
  auto observed = socket.check();
  if (observed.kind != control_receipt::Outcome::Kind::verified) return fail(Error::MasterUnhealthy);
  return HomeReceipt(std::move(context), socket.dupe(), observed.instance);
}

Result<HomeTransportRecord> HomeReceipt::verify() const {
  KEL_TRY_VOID(context_->check());
  auto observed = socket_.check();
  if (observed.kind != control_receipt::Outcome::Kind::verified || observed.instance != instance_) {
    return fail(Error::MasterUnhealthy);
  }
  return context_->record();
}

Result<HomeReceipt> HomeReceipt::dupe() const {
  KEL_TRY_VOID(verify());
  return HomeReceipt(context_, socket_.dupe(), instance_);
}

Result<HomeCommand> HomeReceipt::command(std::string_view remote_command) const {
  auto copy = KEL_TRY(dupe());
  auto record = KEL_TRY(copy.verify());
  ssh_command::SshCommandBuilder b;
  b.mux_target = ssh_command::MuxOnlyTarget{record.endpoint.hostname, record.endpoint.user, record.endpoint.port};
  b.agent_env = ssh_command::AgentEnv::removed();
  b.host = record.host;
  b.remote_command = std::string(remote_command);
  b.purpose = ssh_command::Purpose::home_service;
  auto riding = KEL_TRY(b.buildRiding({&copy.socket(), ssh_command::Role::mux_only}));
  return HomeCommand(std::move(copy), std::move(riding));
}

#if defined(KEL_TEST_SEAMS)
const std::optional<Digest>& HomeRetirement::expected() const { return expected_; }
#endif

}  // namespace kel::ssh
