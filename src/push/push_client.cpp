/*
 * Delivers one push intent to the gateways of a set of devices and works out a result for each
 * device. send groups the devices by Route and cuts the groups into batches; postGroup builds a
 * batch's body, sends it through the caller's Post and has bindResponse match the answer to the
 * targets. Matching goes by position, so devices, targets and results must keep the same order
 * throughout. The store changes in two places: a drop can remove a device at once, and send notes
 * the results after the last batch. Cancel lets another thread interrupt a request in progress.
 */
#include "push/push_client.h"

#include <sys/socket.h>

#include "base/log.h"
#include "base/strict_json.h"

namespace kel::push_client {

namespace {

constexpr auto log = log::scoped("push_client");
constexpr std::size_t kBatch = 32;
constexpr std::size_t kUrlMax = 2048;

using Kind = strict_json::Value::Kind;

std::optional<std::string_view> stringField(const strict_json::Value& object, std::string_view name) {
  const auto* v = object.find(name);
  if (!v || v->kind != Kind::String) return std::nullopt;
  return v->text;
}

std::string dropFingerprint(const push_devices::Credential& c) {
  if (const auto* t = std::get_if<push_devices::Token>(&c)) return t->fingerprint();
  return "cap:" + push_devices::capabilityFingerprint(std::get<push_devices::Registration>(c).capability);
}

// The devices must share the given route, and results must be as long as devices. Both may be
// empty, which sends an intent without targets.
void postGroup(push_devices::Store& store, std::string_view home, const Route& route,
               const push_intent::Intent& base, std::span<const push_devices::Device* const> devices,
               std::span<DeviceResult> results, const Post& post, Report& report, Cancel* cancel) {
  // The early returns below rely on this: a URL that is too long, a failed post or an unusable
  // answer leaves the whole batch at retry.
  for (auto& r : results) r = DeviceResult::retry;
  push_intent::Intent intent = base;
  if (route.version == push_intent::Version::capability) {
    std::vector<push_capability::Capability> caps;
    // std::get throws on the wrong alternative. Route::of picks the capability version only for a
    // device that holds a Registration, so devices grouped by route fit.
    for (const auto* d : devices) caps.push_back({std::get<push_devices::Registration>(d->credential).capability});
    intent.targets = std::move(caps);
  } else {
    std::vector<push_intent::Target> tokens;
    for (const auto* d : devices) tokens.push_back({std::get<push_devices::Token>(d->credential), d->platform});
    intent.targets = std::move(tokens);
  }
  std::string body;
  push_intent::build(intent, body);
  ++report.posts;
  std::string url = route.url();
  if (url.size() > kUrlMax) {
    ++report.failed_posts;
    report.failure = std::string(errorName(Error::PushGatewayUrlTooLong));
    return;
  }
  Request request{url, body,
                  route.version == push_intent::Version::token ? Auth::bearer : Auth::none, route.destination,
                  cancel};
  auto answer = post(home, request);
  if (!answer) {
    // These two errors are counted per device in their own report fields and do not add to
    // failed_posts or set failure.
    if (answer.error() == Error::PushGatewayAddressForbidden) {
      for (auto& r : results) r = DeviceResult::address_forbidden;
      report.address_forbidden += devices.size();
    } else if (answer.error() == Error::PushGatewayTokenMissing) {
      for (auto& r : results) r = DeviceResult::needs_app_update;
      report.needs_app_update += devices.size();
    } else {
      ++report.failed_posts;
      report.failure = std::string(errorName(answer.error()));
    }
    log.info("push intent not delivered to {} device(s), envelope still recorded err={}", devices.size(),
             errorName(answer.error()));
    return;
  }
  // An answer is applied whole or not at all, so one mismatched entry keeps the others from
  // removing a device.
  auto statuses = bindResponse(*answer, intent.targets);
  if (!statuses) {
    log.warn("push gateway answer not applied; every device in it is retry err={}", errorName(statuses.error()));
    ++report.failed_posts;
    report.failure = std::string(errorName(statuses.error()));
    return;
  }
  for (std::size_t i = 0; i < devices.size(); ++i) {
    switch ((*statuses)[i]) {
      case push_intent::Status::delivered: results[i] = DeviceResult::delivered; break;
      case push_intent::Status::retry: results[i] = DeviceResult::retry; break;
      case push_intent::Status::throttled: results[i] = DeviceResult::throttled; break;
      case push_intent::Status::drop: {
        results[i] = DeviceResult::drop;
        const auto& d = *devices[i];
        // The result is drop whether or not the store removes the device; dropped counts only
        // removals that took place. The credential that was sent goes along, so the store can tell
        // it from a newer one.
        if (store.removeIfCurrent(d.device_id, push_devices::Sent::of(d.credential))) {
          ++report.dropped;
          log.info("push credential reported dead, device unregistered {}", dropFingerprint(d.credential));
        }
        break;
      }
    }
  }
}

}  // namespace

// The flag is never reset, so a cancel that comes before arm still stops the request. shutdown
// wakes a thread blocked on the socket but leaves the descriptor open for its owner to close.
void Cancel::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool Cancel::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

// Testing the flag and storing the descriptor under one lock leaves no gap: either cancel sees the
// descriptor or arm sees the flag.
Result<void> Cancel::arm(int fd) {
  std::lock_guard lock(mu_);
  if (cancelled_) return fail(Error::Cancelled);
  fd_ = fd;
  return {};
}

// Must run before the descriptor is closed; otherwise a late cancel could shut down an unrelated
// socket that was given the same number.
void Cancel::disarm() {
  std::lock_guard lock(mu_);
  fd_ = -1;
}

Route Route::of(const Gateway& gateway, const push_devices::Device& device) {
  const auto* cap = std::get_if<push_devices::Registration>(&device.credential);
  // The version follows the credential even under an override, so one override address can receive
  // separate posts for tokens and for capabilities.
  auto version = cap ? push_intent::Version::capability : push_intent::Version::token;
  if (const auto* o = std::get_if<Override>(&gateway)) return Route{o->url, true, version, Destination::override_gateway};
  if (cap) return Route{cap->gateway, false, push_intent::Version::capability, Destination::registered};
  return Route{std::string(kDefaultGatewayOrigin), false, push_intent::Version::token, Destination::override_gateway};
}

// An override address is used exactly as configured; other addresses are origins and get the path
// appended.
std::string Route::url() const { return is_url ? address : address + "/v1/intent"; }

Result<std::vector<push_intent::Status>> bindResponse(std::string_view body, const push_intent::Targets& targets) {
  auto tree = strict_json::parseTree(body);
  // Running out of memory keeps its own error, so it is not mistaken for bad JSON from the
  // gateway.
  if (!tree) return fail(tree.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidJson);
  const auto& root = tree->root();
  const auto* results = root.find("results");
  if (root.kind != Kind::Object || !results || results->kind != Kind::Array) return fail(Error::InvalidSchema);
  const auto* tokens = std::get_if<std::vector<push_intent::Target>>(&targets);
  const auto* caps = std::get_if<std::vector<push_capability::Capability>>(&targets);
  std::size_t n = tokens ? tokens->size() : caps->size();
  if (results->count != n) return fail(Error::ResultCountMismatch);
  std::vector<push_intent::Status> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = results->items[i];
    if (e.kind != Kind::Object) return fail(Error::InvalidSchema);
    if (caps) {
      auto fp = stringField(e, "cap_fp");
      if (!fp) return fail(Error::InvalidSchema);
      // Entry i must carry the fingerprint of target i. Two correct entries in swapped order
      // therefore fail instead of being matched up by search.
      if (*fp != push_devices::capabilityFingerprint((*caps)[i].text)) return fail(Error::ResultTargetMismatch);
    } else {
      auto platform = stringField(e, "platform");
      auto fp = stringField(e, "token_fp");
      if (!platform || !fp) return fail(Error::InvalidSchema);
      const auto& t = (*tokens)[i];
      if (*platform != push_devices::platformName(t.platform) || *fp != t.token.fingerprint())
        return fail(Error::ResultTargetMismatch);
    }
    auto status = stringField(e, "status");
    if (!status) return fail(Error::InvalidSchema);
    if (*status == "delivered") {
      out.push_back(push_intent::Status::delivered);
    } else if (*status == "retry") {
      out.push_back(push_intent::Status::retry);
    } else if (*status == "drop") {
      out.push_back(push_intent::Status::drop);
    } else if (*status == "throttled") {
      out.push_back(push_intent::Status::throttled);
    } else {
      // A status outside the four names fails the whole answer, including entries already read.
      return fail(Error::UnknownStatus);
    }
  }
  return out;
}

// results is indexed by position in devices and must be at least as long. With the gateway off, or
// with no devices, neither results nor the store is touched.
Report send(push_devices::Store& store, const Gateway& gateway, std::string_view home,
            const push_intent::Intent& intent, std::span<const push_devices::Device> devices, const Post& post,
            std::span<DeviceResult> results, Cancel* cancel) {
  Report report;
  if (std::holds_alternative<Off>(gateway)) return report;
  if (devices.empty()) {
    // Without devices, only an override is posted to, with an empty token list; bindResponse then
    // expects zero results.
    if (const auto* o = std::get_if<Override>(&gateway)) {
      Route route{o->url, true, push_intent::Version::token, Destination::override_gateway};
      postGroup(store, home, route, intent, {}, {}, post, report, cancel);
    }
    return report;
  }
  std::vector<Route> routes;
  routes.reserve(devices.size());
  for (const auto& d : devices) routes.push_back(Route::of(gateway, d));
  std::vector<bool> done(devices.size(), false);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (done[i]) continue;
    std::vector<std::size_t> group;
    // Collects the later devices with the same route, in their original order: routes A, B, A give
    // the groups {0, 2} and {1}.
    for (std::size_t j = i; j < devices.size(); ++j) {
      if (!done[j] && routes[j] == routes[i]) {
        group.push_back(j);
        done[j] = true;
      }
    }
    // A group of 70 devices goes out as batches of 32, 32 and 6.
    for (std::size_t at = 0; at < group.size(); at += kBatch) {
      std::size_t len = std::min(kBatch, group.size() - at);
      std::vector<const push_devices::Device*> batch;
      std::vector<DeviceResult> batch_results(len, DeviceResult::retry);
      for (std::size_t k = 0; k < len; ++k) batch.push_back(&devices[group[at + k]]);
      postGroup(store, home, routes[i], intent, batch, batch_results, post, report, cancel);
      // A group's devices need not be neighbours, so the batch works on its own result array and
      // each entry is copied back to its device's position.
      for (std::size_t k = 0; k < len; ++k) results[group[at + k]] = batch_results[k];
    }
  }
  // Runs once all batches are finished and covers devices of failed posts too, which are noted as
  // retry unless the error set another result.
  for (std::size_t i = 0; i < devices.size(); ++i) {
    store.noteSend(devices[i].device_id, push_devices::Sent::of(devices[i].credential), results[i]);
  }
  return report;
}

}  // namespace kel::push_client
