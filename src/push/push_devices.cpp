#include "push/push_devices.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/errno_error.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "base/fs_compat.h"
#include "base/log.h"
#include "base/posix_compat.h"

namespace kel::push_devices {

std::string Token::fingerprint() const {
  auto d = sha256::digest(push_token);
  std::string out(8, '0');
  for (int i = 0; i < 4; ++i) hex::writeByte(d[i], out.data() + 2 * i);
  return out;
}

namespace {

constexpr auto log = log::scoped("push_devices");
constexpr std::size_t kFileMax = 4u << 20;

}  // namespace

std::string_view platformName(Platform platform) { return platform == Platform::fcm ? "fcm" : "apns"; }

Store::Store(std::string home) : home_(std::move(home)), path_(home_ + "/push-devices.json") {}

void Store::load() {
  Result<std::string> text = fail(Error::FileNotFound);
  if (auto dir = fs_compat::openDirAbsolute(home_); dir) {
    text = dir->readFileAlloc("push-devices.json", kFileMax);
  } else {
    text = fail(dir.error());
  }
  if (!text) {
    if (text.error() != Error::FileNotFound) log.warn("push device store unreadable path={} err={}", path_, errorName(text.error()));
    return;
  }
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  std::vector<Device> devices;
  if (!doc.is_object() || !doc.contains("devices") || !doc["devices"].is_array()) {
    log.warn("push device store unreadable path={} err={}", path_, errorName(Error::InvalidDocument));
    return;
  }
  for (const auto& d : doc["devices"]) {
    if (!d.is_object() || !d.value("device_id", nlohmann::json()).is_string()) continue;
    Device dev;
    dev.device_id = d["device_id"];
    dev.platform = d.value("platform", "apns") == "fcm" ? Platform::fcm : Platform::apns;
    if (d.contains("capability") && d["capability"].is_string()) {
      Registration c;
      c.capability = d["capability"];
      c.gateway = d.value("gateway", "");
      c.expires_at_ms = d.value("expires_at_ms", std::int64_t{0});
      dev.credential = std::move(c);
    } else {
      dev.credential = Token{d.value("push_token", "")};
    }
    devices.push_back(std::move(dev));
  }
  std::lock_guard lock(mu_);
  devices_ = std::move(devices);
}

Result<void> Store::saveLocked() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : devices_) {
    nlohmann::json j = {{"device_id", d.device_id}, {"platform", platformName(d.platform)}};
    if (const auto* t = std::get_if<Token>(&d.credential)) {
      j["push_token"] = t->push_token;
    } else {
      const auto& c = std::get<Registration>(d.credential);
      j["capability"] = c.capability;
      j["gateway"] = c.gateway;
      j["expires_at_ms"] = c.expires_at_ms;
    }
    list.push_back(std::move(j));
  }
  std::string text = nlohmann::json{{"version", 1}, {"devices", list}}.dump() + "\n";
  std::string tmp = path_ + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  auto wrote = posix_compat::write(fd, text);
  auto synced = posix_compat::fsync(fd);
  posix_compat::close(fd);
  if (!wrote || *wrote != text.size() || !synced) {
    ::unlink(tmp.c_str());
    return fail(Error::InputOutput);
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    Error e = errno_error::fromErrno(errno_error::Family::open, errno);
    ::unlink(tmp.c_str());
    return fail(e);
  }
  int dfd = ::open(home_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    auto r = posix_compat::fsync(dfd);
    posix_compat::close(dfd);
    if (!r) return fail(r.error());
  }
  return {};
}

Result<void> Store::registerDevice(Device device) {
  std::lock_guard lock(mu_);
  bool replaced = false;
  for (auto& d : devices_) {
    if (d.device_id == device.device_id) {
      d = device;
      replaced = true;
      break;
    }
  }
  if (!replaced) devices_.push_back(std::move(device));
  return saveLocked();
}

bool Store::unregister(std::string_view device_id) {
  std::lock_guard lock(mu_);
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (it->device_id != device_id) continue;
    devices_.erase(it);
    if (auto saved = saveLocked(); !saved)
      log.warn("push device store save failed path={} err={}", path_, errorName(saved.error()));
    return true;
  }
  return false;
}

std::vector<Device> Store::snapshot() const {
  std::lock_guard lock(mu_);
  return devices_;
}

Counts Store::counts() const {
  std::lock_guard lock(mu_);
  Counts c;
  for (const auto& d : devices_) {
    if (std::holds_alternative<Registration>(d.credential)) {
      ++c.capability;
    } else {
      ++c.token_only;
    }
  }
  return c;
}

}  // namespace kel::push_devices
