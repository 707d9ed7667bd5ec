// shell_create: reads a create request, decides the new slot's birth, mints
// the slot in one daemon-state transaction and answers with the new shell's
// identity. A request id gives at most one shell: a repeat of the same
// request answers the same slot, the id reused for another request is
// refused by its origin digest. Runs on the RPC worker threads.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "base/env_vars.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/sha256.h"
#include "daemon/daemon_state.h"
#include "daemon/rpc_server.h"
#include "session_host/cfg.h"
#include "session_host/process_compat.h"
#include "session_host/util.h"
#include "state/birth_registry.h"
#include "state/epoch.h"
#include "state/session_state_json.h"

namespace kel::rpc_server {

namespace {

constexpr auto log = kel::log::scoped("open_latency");

using session_state::json::Value;

void hashU64(sha256::Hasher& h, std::uint64_t n) {
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(n >> (8 * i));
  h.update(le, sizeof le);
}

void hashOptional(sha256::Hasher& h, const std::optional<std::string>& v) {
  const std::uint8_t tag = v ? 1 : 0;
  h.update(&tag, 1);
  if (!v) return;
  hashU64(h, v->size());
  h.update(v->data(), v->size());
}

std::string refusal(std::string_view text) { return jsonError(text); }



// The request, or the refusal reply in `answer`.
std::optional<ShellCreateIntent> readIntent(std::string_view payload, std::string& answer) {
  session_state::json::ParseFailure failure;
  auto doc = session_state::json::parse(payload, {}, &failure);
  if (!doc) {
    Error e = doc.error();
    answer = (e == Error::SyntaxError || e == Error::InvalidNumber)
                 ? refusal("invalid JSON payload")
                 : refusal(errorName(e));
    return std::nullopt;
  }
  const Value& root = *doc;
  if (!root.isObject()) {
    answer = refusal("payload must be a JSON object");
    return std::nullopt;
  }
  ShellCreateIntent intent;
  auto policy = shell_birth::parsePolicy(root.find("birth_agent_policy"));
  if (!policy) {
    answer = refusal(errorName(Error::UnsupportedBirthPolicy));
    return std::nullopt;
  }
  intent.birth_agent_policy = *policy;
  for (std::string_view id : {"id", "durable_id", "durableId", "name", "handle", "backing_id", "backingId"}) {
    if (root.find(id)) {
      answer = refusal("shell_create intent must not include an id");
      return std::nullopt;
    }
  }
  auto request_id = jsonAlias(root, "create_request_id", "createRequestId");
  if (!request_id) {
    answer = refusal(errorName(request_id.error()));
    return std::nullopt;
  }
  if (!*request_id) {
    answer = refusal("missing 'create_request_id' field");
    return std::nullopt;
  }
  if (!(*request_id)->isString() || !session_state::isValidCreateRequestId((*request_id)->text)) {
    answer = refusal("'create_request_id' must be 32 lowercase hex characters");
    return std::nullopt;
  }
  intent.create_request_id = (*request_id)->text;
  auto prefix = jsonAlias(root, "shell_prefix", "shellPrefix");
  if (!prefix) {
    answer = refusal(errorName(prefix.error()));
    return std::nullopt;
  }
  const Value* texts[] = {root.find("project_root"), root.find("cwd"), *prefix};
  std::optional<std::string>* outs[] = {&intent.project_root, &intent.cwd, &intent.shell_prefix};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!texts[i] || texts[i]->isNull()) continue;
    if (!texts[i]->isString()) {
      answer = refusal("'project_root', 'cwd', and 'shell_prefix' must be strings or null");
      return std::nullopt;
    }
    *outs[i] = texts[i]->text;
  }
  const Value* cmd = root.find("cmd");
  if (!cmd) {
    answer = refusal("missing 'cmd' field");
    return std::nullopt;
  }
  if (!cmd->isArray()) {
    answer = refusal("'cmd' must be an array");
    return std::nullopt;
  }
  for (const auto& word : cmd->items) {
    if (!word.isString()) {
      answer = refusal("'cmd' entries must be strings");
      return std::nullopt;
    }
    // exec takes each word up to its first NUL: what ran would not be what
    // was asked.
    if (word.text.find('\0') != std::string::npos) {
      answer = refusal("'cmd' entries must not contain a NUL byte");
      return std::nullopt;
    }
    intent.cmd.push_back(word.text);
  }
  // A command its shell's exec would refuse never reserves a slot.
  if (auto fits = process_compat::checkExecArgv(intent.cmd); !fits) {
    answer = refusal(errorName(fits.error()));
    return std::nullopt;
  }
  return intent;
}

}  // namespace

std::string createOriginDigest(const ShellCreateIntent& intent, shell_birth::OriginVersion version) {
  sha256::Hasher h;
  std::string_view domain =
      version == shell_birth::OriginVersion::v1 ? "kel.shell_create.origin.v1" : "kel.shell_create.origin.v2";
  h.update(domain.data(), domain.size());
  const std::uint8_t zero = 0;
  h.update(&zero, 1);
  hashOptional(h, intent.project_root);
  hashOptional(h, intent.cwd);
  hashOptional(h, intent.shell_prefix);
  hashU64(h, intent.cmd.size());
  for (const auto& word : intent.cmd) {
    hashU64(h, word.size());
    h.update(word.data(), word.size());
  }
  if (version == shell_birth::OriginVersion::v2) {
    hashU64(h, intent.birth_agent_policy.version);
    hashOptional(h, std::string(shell_birth_protocol::kModeNames[static_cast<std::size_t>(
                        intent.birth_agent_policy.mode)]));
  }
  auto hex = sha256::hex(h.finish());
  return std::string(hex.data(), hex.size());
}

name_refusal::Refused<std::string> RpcServer::handleShellCreate(std::string_view payload) {
  std::string answer;
  auto intent = readIntent(payload, answer);
  if (!intent) return answer;
  const std::int64_t arrived_ms = io_ctx::systemClock().wallMs();
  const std::string digest_v2 = createOriginDigest(*intent, shell_birth::OriginVersion::v2);
  const std::string digest_v1 = createOriginDigest(*intent, shell_birth::OriginVersion::v1);
  auto birth = KEL_TRY(initialBirth(kel_home_, intent->birth_agent_policy));
  // What lies in place of one of the home's shell directories stops every
  // start: the answer is the sentence naming it and the remedy, which the
  // verb shows as it stands, on whichever host it runs.
  if (auto dirs = cfg::initCfg(kel_home_); !dirs) {
    if (std::string named = refusalReply(dirs.error()); !named.empty()) return named;
    return fail(dirs.error().error);
  }
  auto live = liveBackingIds(kel_home_);
  if (!live) {
    // Something other than a directory at the shell logs' name stops every
    // start; the verb names that directory and the way to mend it.
    struct stat st{};
    const std::string logs = home_dirs::kLogs.at(kel_home_);
    if (live.error() == Error::NotDir && ::lstat(logs.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return refusal(errorName(Error::ShellLogUnavailable));
    }
    return fail(live.error());
  }

  auto txn = KEL_TRY(daemon_state::begin(kel_home_));
  session_state::SessionState state = txn.read();
  for (const auto& slot : state.shell_slots) {
    if (slot.create_request_id != intent->create_request_id) continue;
    if (!slot.create_origin_digest) return refusal(errorName(Error::InvalidShellSlot));
    const bool v1 = slot.create_origin_version == shell_birth::OriginVersion::v1;
    const std::string& mine = v1 ? digest_v1 : digest_v2;
    if (slot.create_origin_digest->size() != 64 || !constantTimeEqual(*slot.create_origin_digest, mine))
      return refusal(errorName(Error::ShellCreateOriginConflict));
    if (v1 && intent->birth_agent_policy.mode == shell_birth_protocol::Mode::require_ready)
      return refusal(errorName(Error::ShellCreateOriginConflict));
    if (slot.resurrected_from) return refusal(errorName(Error::ShellCreateRequestRetired));
    std::string backing = slot.backing_id;
    KEL_TRY_VOID(daemon_state::commitTookEffect(txn.commit(state), "shell_create replay"));
    txn.deinit();
    return finishBirth(backing, std::nullopt);
  }
  for (const auto& id : state.retired_create_request_ids) {
    if (id == intent->create_request_id) return refusal(errorName(Error::ShellCreateRequestRetired));
  }
  std::optional<std::string> start_dir = intent->cwd ? intent->cwd : intent->project_root;
  if (start_dir) {
    std::string_view home = env_vars::get(env_vars::Var::HOME).value_or("");
    if (!spawn_cwd::available(*start_dir, home)) return refusal(errorName(Error::ShellCwdUnavailable));
  }
  std::optional<std::string> epoch;
  if (auto stamp = epoch::readStamp(kel_home_)) {
    epoch = *stamp;
  } else if (stamp.error() != Error::FileNotFound) {
    return fail(stamp.error());
  }
  session_state::ShellCreateReplayRecord replay;
  replay.birth = birth;
  replay.create_request_id = intent->create_request_id;
  replay.create_origin_digest = digest_v2;
  replay.cwd = start_dir;
  replay.origin_version = shell_birth::OriginVersion::v2;
  auto minted = KEL_TRY(session_state::mintShellSlotAtOpts(
      state, *live, io_ctx::systemClock().wallMs(),
      intent->shell_prefix ? std::optional<std::string_view>(*intent->shell_prefix) : std::nullopt,
      epoch ? std::optional<std::string_view>(*epoch) : std::nullopt, replay));
  const std::string backing = minted.identity.backing_id;
  auto it = std::find_if(minted.state.shell_slots.begin(), minted.state.shell_slots.end(),
                         [&](const session_state::ShellSlot& s) { return s.backing_id == backing; });
  if (it == minted.state.shell_slots.end() || !it->birth) return fail(Error::InvalidShellSlot);
  shell_birth::Tracker& tracker = txn.store()->births();
  if (std::holds_alternative<shell_birth::Pending>(it->birth->phase)) {
    KEL_TRY_VOID(birth_registry::registerBirth(tracker, *it, intent->birth_agent_policy));
  }
  // The minted slot is kept aside: the state itself goes to the commit.
  const session_state::ShellSlot born = *it;
  if (auto committed = txn.commit(std::move(minted.state)); !committed) {
    if (committed.error() != Error::StateDurabilityUnknown) {
      birth_registry::cancelUnpublished(tracker, born, committed.error().error);
      return fail(committed.error());
    }
    (void)daemon_state::commitTookEffect(committed, "shell_create");
  }
  log.info("phase=create_requested backing_id={} time_ms={}", backing, arrived_ms);
  txn.deinit();
  return finishBirth(backing, std::nullopt);
}

}  // namespace kel::rpc_server
