// Recording mode's provider transport: what would have been sent, kept for
// the printer.
#include <algorithm>

#include "push/push_server.h"

namespace kel::push_server {
namespace {
constexpr std::size_t kHeldCalls = 64;
}

// Numbers the call and stores it under the lock, holding at most kHeldCalls entries: the 65th call
// pushes out the first. The sequence number, unlike an index into calls_, stays valid when the
// front is erased.
void Recorder::append(push_devices::Platform platform, std::string headers, std::string body) {
  std::lock_guard lock(mu_);
  calls_.push_back({std::move(headers), std::move(body), platform, next_seq_++});
  if (calls_.size() > kHeldCalls) calls_.erase(calls_.begin());
}

// Collapse id and apns-id lines appear only when set, while expiration is written even when it is
// 0. The result is the preset apns_reply_, whatever the request holds.
Result<Reply> Recorder::recordApns(const push_provider::ApnsRequest& req) {
  std::string h = ":method: POST\n:path: " + req.path + "\napns-push-type: " + std::string(req.push_type) +
                  "\napns-priority: " + std::string(req.priority) + "\napns-topic: " + req.topic + "\n";
  if (!req.collapse_id.empty()) h += "apns-collapse-id: " + req.collapse_id + "\n";
  h += "apns-expiration: " + std::to_string(req.expiration) + "\n";
  if (!req.id.empty()) h += "apns-id: " + req.id + "\n";
  append(push_devices::Platform::apns, std::move(h), req.body);
  return apns_reply_;
}

Result<Reply> Recorder::recordFcm(const push_provider::FcmRequest& req) {
  std::string h = ":method: POST\n:path: " + req.path + "\ncontent-type: application/json\n";
  append(push_devices::Platform::fcm, std::move(h), req.body);
  return fcm_reply_;
}

Transport Recorder::transport() {
  Transport t;
  t.sendApns = [this](const push_provider::ApnsRequest& r) { return recordApns(r); };
  t.sendFcm = [this](const push_provider::FcmRequest& r) { return recordFcm(r); };
  return t;
}

// Runs `out` with the lock held, so recording from other threads waits until printing is done.
void Recorder::printNew(std::optional<std::size_t> intent_targets,
                        const std::function<void(std::string_view)>& out) {
  std::lock_guard lock(mu_);
  for (const Call& c : calls_) {
    // printed_ is one past the last number shown; after printing call 4 it is 5, and the next run
    // starts there.
    if (c.seq < printed_) continue;
    out(c.platform == push_devices::Platform::fcm ? "--- fcm ---\n" : "--- apns ---\n");
    out(c.headers + c.body + "\n");
    printed_ = c.seq + 1;
  }
  if (intent_targets && *intent_targets == 0) out("--- 0 targets ---\n");
}

}  // namespace kel::push_server
