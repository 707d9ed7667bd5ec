/*
 * Keeps the list of registered devices in memory, mirrors it to a JSON file, and holds the rules
 * for device ids and credentials. load fills the list; registering, unregistering and removing
 * then change it under mu_ and rewrite the whole file before the lock is released. Memory leads: a
 * failed save is logged and the change stands. A caller can work from a snapshot without the lock
 * and report back through noteSend or removeIfCurrent with a Sent, whose match test keeps a late
 * answer from touching a credential registered in the meantime.
 */
#include "push/push_devices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <cerrno>

#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/sha256.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"
#include "push/push_capability.h"
#include "push/push_config.h"

namespace kel::push_devices {

namespace {

constexpr auto log = log::scoped("push_devices");

// Handed to the file replacement in saveUnlocked as its cleanup callback. It just logs, so it
// cannot change the outcome of a save.
void storeLeftBehind(std::string_view temporary, Error e) {
  log.warn("push device store temp cleanup failed path={} err={}", text_sanitize::escapeControlsForLog(temporary), errorName(e));
}
constexpr std::size_t kFileMax = 1u << 20;
constexpr std::size_t kIdMax = 128;
constexpr std::size_t kCredentialMax = 1024;
// Every integer below 2^53 is exact in a double, so an accepted expiry survives JSON readers that
// hold numbers as doubles.
constexpr std::int64_t kExpiryLimit = std::int64_t{1} << 53;

using Kind = strict_json::Value::Kind;

// The "cap:" prefix tells the two kinds apart in the eviction log; Sent compares fingerprints
// without it.
std::string fingerprintOf(const Credential& c) {
  if (const auto* t = std::get_if<Token>(&c)) return t->fingerprint();
  return "cap:" + capabilityFingerprint(std::get<Registration>(c).capability);
}

// The whole value must be digits: "32" gives 32, while "32x" stops early and gives 16, as does a
// number too large for 64 bits.
std::size_t devicesMaxFromEnv() {
  auto v = env_vars::get(env_vars::Var::KEL_PUSH_DEVICES_MAX);
  if (!v) return 16;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (v->empty() || ec != std::errc() || end != v->data() + v->size()) {
    log.warn("KEL_PUSH_DEVICES_MAX is not a number; using 16");
    return 16;
  }
  // registerDevice relies on a limit of at least 1. With 0 and an empty list it would find no
  // oldest device and erase end(), which is undefined.
  if (n == 0) {
    log.warn("KEL_PUSH_DEVICES_MAX=0 would silence every phone; using 16");
    return 16;
  }
  return static_cast<std::size_t>(n);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) posix_compat::close(fd);
  }
};

// A regular file whose permission bits are exactly 0600.
// The store's file through the owned open; anything but a regular file is
// the store's own refusal.
Result<int> openStore(const std::string& path) {
  auto fd = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!fd && fd.error() == Error::PrivateFileNotRegular) return fail(Error::PushDeviceStoreNotRegular);
  return fd;
}

Result<void> requirePrivate(int fd) {
  auto st = KEL_TRY(posix_compat::fstat(fd));
  if (!S_ISREG(st.st_mode)) return fail(Error::PushDeviceStoreNotRegular);
  // The mask includes the set-id and sticky bits, so 04600 is refused just as 0644 is.
  if ((st.st_mode & 07777) != 0600) return fail(Error::PushDeviceStoreNotPrivate);
  return {};
}

Result<std::string> readAllCapped(int fd, std::size_t max) {
  // One byte over the limit, so that a longer file ends as StreamTooLong instead of as JSON cut
  // short.
  std::string out(max + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = posix_compat::read(fd, std::span<char>(out.data() + got, out.size() - got));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (got > max) return fail(Error::StreamTooLong);
  out.resize(got);
  return out;
}

// On success out borrows from the parsed value, so copy it before the tree goes away, as
// deviceFrom does. On failure out is left untouched.
bool stringOf(const strict_json::Value* v, std::string_view& out) {
  if (!v || v->kind != Kind::String) return false;
  out = v->text;
  return true;
}

// One file entry as a device, or nothing when it breaks a rule.
std::optional<Device> deviceFrom(const strict_json::Value& e) {
  if (e.kind != Kind::Object) return std::nullopt;
  std::string_view id, platform;
  if (!stringOf(e.find("device_id"), id) || !validateDeviceId(id)) return std::nullopt;
  if (!stringOf(e.find("platform"), platform)) return std::nullopt;
  auto p = parsePlatform(platform);
  if (!p) return std::nullopt;
  Device d;
  d.device_id = std::string(id);
  d.platform = *p;
  // The presence of "capability" alone picks the kind. An entry that also has a token becomes a
  // Registration, and a broken capability drops the entry instead of falling back to the token.
  if (e.find("capability")) {
    std::string_view cap, gateway;
    const auto* expires = e.find("capability_expires_at_ms");
    std::int64_t ms = 0;
    if (!stringOf(e.find("capability"), cap) || !stringOf(e.find("gateway"), gateway) || !expires ||
        expires->kind != Kind::Number || !strict_json::detail::integerFrom(expires->text, ms))
      return std::nullopt;
    d.credential = Registration{std::string(cap), std::string(gateway), ms};
  } else {
    std::string_view token;
    if (!stringOf(e.find("token"), token)) return std::nullopt;
    d.credential = Token{std::string(token)};
  }
  // Also rewrites the gateway to its canonical origin, which Sent::matches later compares byte for
  // byte.
  if (!validateCredential(d.credential)) return std::nullopt;
  // The time is optional: if missing or not an integer, the device is kept with the default of its
  // type. The value matters for eviction, which removes the lowest.
  if (const auto* at = e.find("registered_at_ms"); at && at->kind == Kind::Number) {
    std::int64_t ms = 0;
    if (strict_json::detail::integerFrom(at->text, ms)) d.registered_at_ms = ms;
  }
  return d;
}

// The keys must stay in step with those deviceFrom looks up. send_note is not written, so notes
// last only as long as the process.
std::string encode(const std::vector<Device>& devices) {
  using strict_json::writeString;
  constexpr auto& kPolicy = strict_json::string_policy::kBytes;
  std::string out = "{\"version\":2,\"devices\":[";
  bool first = true;
  for (const auto& d : devices) {
    if (!first) out += ',';
    first = false;
    out += "{\"device_id\":";
    writeString(out, d.device_id, kPolicy);
    out += ",\"platform\":";
    writeString(out, platformName(d.platform), kPolicy);
    if (const auto* t = std::get_if<Token>(&d.credential)) {
      out += ",\"token\":";
      writeString(out, t->push_token, kPolicy);
    } else {
      const auto& r = std::get<Registration>(d.credential);
      out += ",\"capability\":";
      writeString(out, r.capability, kPolicy);
      out += ",\"gateway\":";
      writeString(out, r.gateway, kPolicy);
      out += ",\"capability_expires_at_ms\":" + std::to_string(r.expires_at_ms);
    }
    out += ",\"registered_at_ms\":" + std::to_string(d.registered_at_ms) + "}";
  }
  out += "]}";
  return out;
}

// The constructor appends "/push-devices.json", so a slash is always found. A slash at index 0
// needs its own case, or the parent would be an empty string.
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

std::string Token::fingerprint() const {
  // Four digest bytes give 8 hex digits, the length of token_fp in a gateway's answer.
  auto d = sha256::digest(push_token);
  return hex::lower(d.data(), 4);
}

std::string capabilityFingerprint(std::string_view capability) {
  return push_capability::Capability{std::string(capability)}.fingerprint();
}

std::string_view platformName(Platform platform) { return platform == Platform::fcm ? "fcm" : "apns"; }

// Exact lower-case words only; "APNS" gives nothing, and deviceFrom then drops the entry.
std::optional<Platform> parsePlatform(std::string_view word) {
  if (word == "apns") return Platform::apns;
  if (word == "fcm") return Platform::fcm;
  return std::nullopt;
}

std::string_view outcomeName(RegisterOutcome outcome) {
  switch (outcome) {
    case RegisterOutcome::added: return "added";
    case RegisterOutcome::refreshed: return "refreshed";
    case RegisterOutcome::evicted: return "evicted";
  }
  return "added";
}

// Build this from the device as it was posted, not from the store afterwards, or the comparison in
// matches proves nothing. It carries a fingerprint in place of the credential.
Sent Sent::of(const Credential& credential) {
  if (const auto* t = std::get_if<Token>(&credential)) return Sent{false, t->fingerprint(), {}};
  const auto& r = std::get<Registration>(credential);
  return Sent{true, capabilityFingerprint(r.capability), r.gateway};
}

// The kind is compared first, so a token never matches a capability. The same capability at
// another gateway counts as a different credential; expiry and platform are not compared.
bool Sent::matches(const Credential& credential) const {
  if (const auto* t = std::get_if<Token>(&credential)) return !capability && t->fingerprint() == fingerprint;
  const auto& r = std::get<Registration>(credential);
  return capability && r.gateway == gateway && capabilityFingerprint(r.capability) == fingerprint;
}

Result<void> validateDeviceId(std::string_view device_id) {
  if (device_id.empty()) return fail(Error::MissingDeviceId);
  // Counts bytes, not characters: 128 pass and 129 are refused.
  if (device_id.size() > kIdMax) return fail(Error::DeviceIdTooLong);
  return {};
}

// Takes a mutable reference because a Registration's gateway is replaced by its canonical form.
// The expiry is checked last, so a credential refused for it already has its gateway rewritten.
Result<void> validateCredential(Credential& credential) {
  if (const auto* t = std::get_if<Token>(&credential)) {
    if (t->push_token.empty()) return fail(Error::MissingToken);
    if (t->push_token.size() > kCredentialMax) return fail(Error::TokenTooLong);
    return {};
  }
  auto& r = std::get<Registration>(credential);
  if (r.capability.empty()) return fail(Error::MissingCapability);
  if (r.capability.size() > kCredentialMax) return fail(Error::CapabilityTooLong);
  for (char c : r.capability) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return fail(Error::CapabilityMalformed);
  }
  r.gateway = KEL_TRY(push_config::normalizeRegisteredOrigin(r.gateway));
  // Zero passes and 2^53 itself does not. The current time plays no part, so a capability that has
  // already expired is still accepted here.
  if (r.expires_at_ms < 0 || r.expires_at_ms >= kExpiryLimit) return fail(Error::CapabilityExpiryInvalid);
  return {};
}

// The texts speak of 'push_token', while the store file calls the same value "token". Errors
// without a text of their own fall back to their name.
std::string_view refusalText(Error error) {
  switch (error) {
    case Error::MissingDeviceId: return "'device_id' must not be empty";
    case Error::DeviceIdTooLong: return "'device_id' is too long";
    case Error::MissingToken: return "'push_token' must not be empty";
    case Error::TokenTooLong: return "'push_token' is too long";
    case Error::MissingCapability: return "'capability' must not be empty";
    case Error::CapabilityTooLong: return "'capability' is too long";
    case Error::CapabilityMalformed: return "'capability' must contain only A-Z, a-z, 0-9, '.', '_', and '-'";
    case Error::CapabilityExpiryInvalid:
      return "'capability_expires_at_ms' must be a non-negative integer below 2^53";
    case Error::OriginTooLong: return "'gateway' is too long";
    case Error::OriginNotHttps: return "'gateway' must be an https origin";
    case Error::OriginHasPath: return "'gateway' must be an origin, with no path, query, or fragment";
    case Error::OriginHasUserinfo: return "'gateway' must not carry userinfo";
    case Error::OriginIpLiteral: return "'gateway' must name a DNS host, not an IP address";
    case Error::OriginMalformed: return "'gateway' is not a valid origin";
    default: return errorName(error);
  }
}

// The limit is read once here, so a later change of the environment does not affect this Store.
// The file is not read until load.
Store::Store(std::string home) : path_(std::move(home) + "/push-devices.json"), devices_max_(devicesMaxFromEnv()) {}

Store::~Store() = default;

// A missing file is silent; every other failure is logged and adds no devices. Entries are
// appended without clearing the list, so call this once on a fresh Store: a second call would
// double them.
void Store::load() {
  std::lock_guard lock(mu_);
  auto opened = openStore(path_);
  if (!opened) {
    if (opened.error() != Error::FileNotFound)
      log.warn("push device store open failed path={} err={}; starting empty", text_sanitize::escapeControlsForLog(path_), errorName(opened.error()));
    return;
  }
  Fd fd{*opened};
  // The lambda gives KEL_TRY a Result to return into, since load itself returns void. The type is
  // tested before fchmod, so the mode of something that is no regular file is left alone.
  auto opened_ok = [&]() -> Result<void> {
    auto st = KEL_TRY(posix_compat::fstat(fd.fd));
    if (!S_ISREG(st.st_mode)) return fail(Error::PushDeviceStoreNotRegular);
    // A store with a wider mode such as 0644 is tightened instead of refused; requirePrivate then
    // reads the mode back to confirm it.
    KEL_TRY_VOID(posix_compat::fchmod(fd.fd, 0600));
    return requirePrivate(fd.fd);
  }();
  if (!opened_ok) {
    log.warn("push device store open failed path={} err={}; starting empty", text_sanitize::escapeControlsForLog(path_), errorName(opened_ok.error()));
    return;
  }
  auto text = readAllCapped(fd.fd, kFileMax);
  if (!text) {
    log.warn("push device store read failed path={} err={}; starting empty", text_sanitize::escapeControlsForLog(path_), errorName(text.error()));
    return;
  }
  auto tree = strict_json::parseTree(*text);
  // Stands when the JSON parses but the root is no object, or "devices" is missing or no array; a
  // parse error replaces it.
  Error parse_error = Error::InvalidSchema;
  const strict_json::Value* list = nullptr;
  if (!tree) {
    parse_error = tree.error();
  } else if (tree->root().kind == Kind::Object) {
    list = tree->root().find("devices");
    if (list && list->kind != Kind::Array) list = nullptr;
  }
  if (!list) {
    log.warn("push device store parse failed path={} err={}; starting empty", text_sanitize::escapeControlsForLog(path_), errorName(parse_error));
    return;
  }
  for (std::size_t i = 0; i < list->count; ++i) {
    // A bad entry is skipped and the rest still load. The next save writes only devices_, so the
    // skipped entry then disappears from the file. Neither duplicates nor the device limit are
    // checked here.
    if (auto d = deviceFrom(list->items[i])) devices_.push_back(std::move(*d));
  }
}

// The caller must hold mu_. It is not taken here because the callers already have it and
// std::mutex is not recursive.
Result<void> Store::saveUnlocked() const {
  std::string text = encode(devices_);
  std::string dir = parentOf(path_);
  if (auto made = fs_compat::makeDirAbsolute(dir); !made && made.error() != Error::PathAlreadyExists)
    return fail(made.error());
  // A fresh file at a fresh name, renamed over the store (a link at the
  // store's name is refused, SymLinkLoop).
  auto replacement = KEL_TRY(private_file::Replacement::begin(AT_FDCWD, path_, 0600, storeLeftBehind));
  // A mode given at creation is subject to the umask, while fchmod sets exactly 0600. This and the
  // check below come before the first write, so no credential lands in a file with other bits.
  KEL_TRY_VOID(posix_compat::fchmod(replacement.fd(), 0600));
  KEL_TRY_VOID(requirePrivate(replacement.fd()));
  std::string_view rest = text;
  while (!rest.empty()) rest.remove_prefix(KEL_TRY(posix_compat::write(replacement.fd(), rest)));
  KEL_TRY_VOID(replacement.commit());
  // Opens the store again by name to check what now lies there. A failure at this point is
  // reported although the new file is already in place.
  Fd check{KEL_TRY(openStore(path_))};
  return requirePrivate(check.fd);
}

// The change in memory stands even when the save fails. Each save writes the full list, so the
// next one that succeeds brings the file up to date.
void Store::saveLogged() const {
  if (auto saved = saveUnlocked(); !saved)
    log.warn("push device store save failed path={} err={}", text_sanitize::escapeControlsForLog(path_), errorName(saved.error()));
}

// The id is the key: a known one is replaced in place, a new one appended. Arguments are stored as
// given, so validate them first; an id or credential that breaks the rules would be written out
// and then dropped by the next load.
Result<RegisterOutcome> Store::registerDevice(std::string_view device_id, Credential credential, Platform platform,
                                              std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  RegisterOutcome outcome = RegisterOutcome::added;
  auto found = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.device_id == device_id; });
  if (found != devices_.end()) {
    found->credential = std::move(credential);
    found->platform = platform;
    found->registered_at_ms = now_ms;
    // The old note described a send with the previous credential.
    found->send_note = SendNote::none;
    outcome = RegisterOutcome::refreshed;
  } else {
    if (devices_.size() >= devices_max_) {
      // With a limit of 2 and times 100 and 50, a third id evicts the device from 50. Refreshing a
      // device renews its time, and on a tie the earlier one in the list goes.
      auto oldest = std::min_element(devices_.begin(), devices_.end(), [](const Device& a, const Device& b) {
        return a.registered_at_ms < b.registered_at_ms;
      });
      // One device goes per new id, so a list left above a lowered limit
      // keeps its size rather than shrinking to the limit.
      log.info("push device evicted to stay within {}: {} {}:{}", devices_max_,
               text_sanitize::escapeLogWord(oldest->device_id),
               platformName(oldest->platform), fingerprintOf(oldest->credential));
      // Must follow the log line, which still reads through this iterator; erase invalidates it.
      devices_.erase(oldest);
      outcome = RegisterOutcome::evicted;
    }
    devices_.push_back(Device{std::string(device_id), std::move(credential), now_ms, platform, SendNote::none});
  }
  saveLogged();
  return outcome;
}

// Removes the device whatever its credential, unlike removeIfCurrent. An unknown id returns false
// without a write.
bool Store::unregister(std::string_view device_id) {
  std::lock_guard lock(mu_);
  auto found = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.device_id == device_id; });
  if (found == devices_.end()) return false;
  devices_.erase(found);
  saveLogged();
  return true;
}

// Any other result maps to none, so a later ordinary send clears an earlier note. Nothing is
// saved, because notes are not part of the file.
void Store::noteSend(std::string_view device_id, const Sent& sent, DeviceResult result) {
  SendNote note = SendNote::none;
  if (result == DeviceResult::needs_app_update) note = SendNote::needs_app_update;
  if (result == DeviceResult::address_forbidden) note = SendNote::address_forbidden;
  std::lock_guard lock(mu_);
  auto found = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.device_id == device_id; });
  if (found != devices_.end() && sent.matches(found->credential)) found->send_note = note;
}

// Meant for a credential the gateway called dead. If the phone registered a new token during the
// POST, the fingerprints differ, the result is false and the new one stays. Comparing and erasing
// under one lock leaves no gap for a registration to slip into.
bool Store::removeIfCurrent(std::string_view device_id, const Sent& sent) {
  std::lock_guard lock(mu_);
  auto found = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.device_id == device_id; });
  if (found == devices_.end() || !sent.matches(found->credential)) return false;
  devices_.erase(found);
  saveLogged();
  return true;
}

std::vector<Device> Store::snapshot() const {
  std::lock_guard lock(mu_);
  // Returns a copy, which may be out of date as soon as the lock is released; that is why results
  // come back with a Sent.
  return devices_;
}

Counts Store::counts() const {
  std::lock_guard lock(mu_);
  Counts c;
  for (const auto& d : devices_) {
    // The conditional yields a reference to one counter, so ++ changes the chosen one. Each device
    // counts once by kind, and at most once more by note.
    ++(std::holds_alternative<Registration>(d.credential) ? c.capability : c.token_only);
    if (d.send_note == SendNote::needs_app_update) ++c.needs_app_update;
    if (d.send_note == SendNote::address_forbidden) ++c.address_forbidden;
  }
  return c;
}

}  // namespace kel::push_devices

#if defined(KEL_TEST_SEAMS)
namespace kel::push_devices {
// Gives the limit after the fallbacks, so a setting of 0 shows as 16.
auto Store::devicesMax() const -> std::size_t { return devices_max_; }
}  // namespace kel::push_devices
#endif
