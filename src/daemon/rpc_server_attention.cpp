// The server's attention and presence services: building the attention
// store (loaded, with journaled deaths and exited agents pruned), the agent
// watch around serving, the presence lease host and the viewer cache, and
// the handlers of methods 14 (presence_submit) and 43 (presence).
//
// Built on the main thread while the server initialises; the handlers run on
// worker threads and lock the services they use.
#include <ctime>

#include "attention/attention_lifecycle.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "daemon/rpc_server.h"
#include "state/lifecycle_journal.h"

namespace kel::rpc_server {

namespace {
constexpr auto log = log::scoped("rpc");
constexpr std::int64_t kJournalLeaseMs = 2000;
}  // namespace

Result<void> RpcServer::initAttention() {
  attention_store_ = attention::Store::init(kel_home_);
  attention_store_->load();
  if (auto r = pruneJournaledAttention(); !r)
    log.warn("attention death GC failed home={} err={}", kel_home_, errorName(r.error()));
  if (auto r = attention_agent::pruneExitedOwners(*attention_store_); !r)
    log.warn("attention agent GC failed home={} err={}", kel_home_, errorName(r.error()));
  presence_lease_ = KEL_TRY(presence_lease::Host::create());
  presence_cache_ = std::make_unique<presence::Cache>();
  presence_cache_->ttl_sec = 30;
  return {};
}

Result<void> RpcServer::pruneJournaledAttention() {
  if (!attention_store_) return {};
  std::vector<std::string> dead;
  {
    auto deadline = io_ctx::MonotonicMs::now().plus(kJournalLeaseMs);
    auto lease = KEL_TRY(lifecycle_journal::acquire(kel_home_ + "/dod", deadline, lifecycle_journal::Access::shared));
    auto& cache = attention_store_->cache();
    std::lock_guard lock(cache.mu);
    for (const auto& [key, envelope] : cache.map) {
      if (lease.death(key)) dead.push_back(key);
    }
  }
  for (const auto& key : dead) KEL_TRY(attention_store_->remove(key));
  return {};
}

void RpcServer::startAttentionWatch() {
  if (attention_store_ && !attention_watch_) attention_watch_ = attention_agent::Watch::start(*attention_store_);
}

void RpcServer::stopAttentionWatch() { attention_watch_.reset(); }

Result<presence_lease::Outcome> RpcServer::handlePresence(std::string_view payload, std::optional<int> connection) {
  if (!presence_lease_) return presence_lease::Outcome{presence_lease::encodeError(Error::UnknownMethod)};
  return presence_lease_->handle(payload, connection);
}

std::string RpcServer::handlePresenceSubmit(std::string_view payload, std::optional<int> peer) {
  auto frame = operator_beacon::classify(payload);
  if (!frame) return jsonError(presence::requestErrorMessage(frame.error()));
  switch (*frame) {
    case operator_beacon::Frame::ambiguous: return jsonError(errorName(Error::AmbiguousPresenceFrame));
    case operator_beacon::Frame::operator_frame: return operator_store_->processFromPeer(payload, peer);
    case operator_beacon::Frame::viewer: break;
  }
  return presence::handleViewerPayload(*presence_cache_, payload, static_cast<std::int64_t>(::time(nullptr)));
}

}  // namespace kel::rpc_server
