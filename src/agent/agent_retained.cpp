/*
 * Keeps the pinned agent endpoint of a shell in a small JSON record beside its socket, so that it
 * can be read and proved again later. encode() and parse() are the two sides of the format, and
 * write(), read(), withdraw() and discard() handle the files. Key pairs the record on disk with
 * its copy in memory and changes the disk first, so a failed file operation leaves the memory as
 * it was.
 */
#include "agent/agent_retained.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "agent/agent_path.h"
#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/log.h"
#include "base/private_file.h"
#include "state/epoch.h"

namespace kel::agent_retained {

namespace {
constexpr auto log = log::scoped("agent_retained");

using Json = nlohmann::json;

constexpr std::array<std::string_view, 10> kKeys = {"version", "backing", "boot_epoch", "source", "path",
                                                    "uid",     "dev",     "ino",        "origin", "anchor"};

// A scalar has depth 0, an empty object 1, and an object holding an array of numbers 2.
std::size_t depthOf(const Json& j) {
  if (!j.is_structured()) return 0;
  std::size_t d = 0;
  for (const auto& v : j) d = std::max(d, depthOf(v));
  return d + 1;
}

Error fileError(int e) { return errno_error::fromErrno(errno_error::Family::open, e); }
}  // namespace

Result<Record> parse(std::string_view text) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  // Exactly ten members here, together with the presence of all ten names below, rules out unknown
  // keys.
  if (j.is_discarded() || !j.is_object() || depthOf(j) > 4 || j.size() != kKeys.size())
    return fail(Error::InvalidDocument);
  for (auto key : kKeys)
    if (!j.contains(std::string(key))) return fail(Error::InvalidDocument);
  auto str = [&](const char* k) -> const std::string* {
    // Indexing would insert a null for a missing key, so the presence test has to come first. The
    // returned pointer refers into `j` and is valid only as long as `j` is.
    const auto& v = j[k];
    return v.is_string() ? v.get_ptr<const std::string*>() : nullptr;
  };
  auto uint = [&](const char* k, std::uint64_t max) -> std::optional<std::uint64_t> {
    const auto& v = j[k];
    // Negative numbers, fractions and numbers written as strings give nothing; so does a uid of
    // 4294967296, one above its limit.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return std::nullopt;
    const auto n = v.get<std::uint64_t>();
    return n <= max ? std::optional<std::uint64_t>(n) : std::nullopt;
  };
  const auto version = uint("version", std::numeric_limits<std::uint32_t>::max());
  const auto uid = uint("uid", std::numeric_limits<std::uint32_t>::max());
  const auto dev = uint("dev", std::numeric_limits<std::uint64_t>::max());
  const auto ino = uint("ino", std::numeric_limits<std::uint64_t>::max());
  const auto* backing = str("backing");
  const auto* epoch = str("boot_epoch");
  const auto* path = str("path");
  const auto* source = str("source");
  const auto* origin = str("origin");
  const auto* anchor = str("anchor");
  if (!version || !uid || !dev || !ino || !backing || !epoch || !path || !source || !origin || !anchor)
    return fail(Error::InvalidDocument);
  auto s = agent_grant::sourceNamed(*source);
  auto o = agent_grant::originNamed(*origin);
  auto a = agent_grant::anchorNamed(*anchor);
  if (!s || !o || !a) return fail(Error::InvalidDocument);
  Record r;
  // Any version number that fits is accepted here; writtenBy() is what insists on 1.
  r.version = static_cast<std::uint32_t>(*version);
  r.backing = *backing;
  r.boot_epoch = *epoch;
  r.pin.path = *path;
  r.pin.uid = static_cast<std::uint32_t>(*uid);
  r.pin.dev = *dev;
  r.pin.ino = *ino;
  r.pin.source = *s;
  r.pin.origin = *o;
  r.pin.anchor = *a;
  return r;
}

// The member names must stay the same as kKeys, or parse() rejects what this writes. Strings pass
// through the JSON library for escaping.
std::string encode(const Record& r) {
  auto quoted = [](std::string_view s) { return Json(std::string(s)).dump(); };
  std::string out = "{\"version\":" + std::to_string(r.version);
  out += ",\"backing\":" + quoted(r.backing);
  out += ",\"boot_epoch\":" + quoted(r.boot_epoch);
  out += ",\"source\":" + quoted(agent_grant::sourceName(r.pin.source));
  out += ",\"path\":" + quoted(r.pin.path);
  out += ",\"uid\":" + std::to_string(r.pin.uid);
  out += ",\"dev\":" + std::to_string(r.pin.dev);
  out += ",\"ino\":" + std::to_string(r.pin.ino);
  out += ",\"origin\":" + quoted(agent_grant::originName(r.pin.origin));
  out += ",\"anchor\":" + quoted(agent_grant::anchorName(r.pin.anchor));
  out += "}";
  return out;
}

// A record counts only for the same backing and the same boot epoch, since device and inode
// numbers need not mean the same file after a restart.
bool writtenBy(const Record& r, const Predecessor& p) {
  return r.version == 1 && r.backing == p.backing && epoch::sameEpoch(r.boot_epoch, p.boot_epoch);
}

Result<std::optional<std::string>> read(std::string_view home, std::string_view handle) {
  auto path = KEL_TRY(agent_path::recordPath(home, handle, ".key"));
  // One byte more than the limit, so an oversized file shows itself by filling it.
  std::string buf(kRecordMax + 1, '\0');
  // Inside the lambda KEL_TRY returns from the lambda, which brings open and read errors together
  // in `n`.
  auto n = [&]() -> Result<std::size_t> {
    fs_compat::File file(KEL_TRY(private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDONLY)));
    return fs_compat::readAllFd(file.handle(), buf);
  }();
  if (!n) {
    const Error e = n.error();
    // A missing or oversized record reads as no record; other errors are passed on, so that a
    // passing failure is not taken for absence.
    if (e == Error::FileNotFound || e == Error::FileTooBig || e == Error::StreamTooLong)
      return std::optional<std::string>();
    return fail(e);
  }
  if (*n > kRecordMax) return std::optional<std::string>();
  buf.resize(*n);
  return std::optional<std::string>(std::move(buf));
}

Result<void> withdraw(std::string_view home, std::string_view handle) {
  auto key = KEL_TRY(agent_path::recordPath(home, handle, ".key"));
  auto gone = KEL_TRY(agent_path::recordPath(home, handle, ".key.void"));
  // The rename takes the record away from its live name in one step. After that a failed unlink
  // leaves only a file that read() does not look at.
  if (::rename(key.c_str(), gone.c_str()) != 0) {
    // Nothing to withdraw counts as success, so the call can be repeated.
    if (errno == ENOENT) return {};
    return fail(fileError(errno));
  }
  (void)::unlink(gone.c_str());
  return {};
}

Result<void> write(std::string_view home, std::string_view handle, const Record& r) {
  const std::string text = encode(r);
  if (text.size() > kRecordMax) return fail(Error::RecordTooLarge);
  auto key = KEL_TRY(agent_path::recordPath(home, handle, ".key"));
  // A fresh file at a fresh name, renamed over the record: never one left
  // at a name, never truncated through a link.
  return private_file::writeOwnedAt(AT_FDCWD, key.c_str(), text, 0600);
}

// With nothing published, only "nothing wanted" matches, whatever `seq` is.
bool Key::holds(const std::optional<agent_grant::Endpoint>& wanted, std::optional<std::uint64_t> seq) const {
  if (!published) return !wanted;
  if (!wanted) return false;
  // The same endpoint declared under another sequence number does not match.
  if (declared_seq != seq) return false;
  const auto& p = *published;
  const auto& w = *wanted;
  return p.path == w.path && p.dev == w.dev && p.ino == w.ino && p.uid == w.uid && p.origin == w.origin &&
         p.anchor == w.anchor && p.source == w.source;
}

Result<void> Key::publish(std::string_view home, std::string_view handle, const Record& r,
                          std::optional<std::uint64_t> seq) {
  // A frozen key reports success without writing anything; holds() tells whether the wanted
  // endpoint is really the published one.
  if (frozen) return {};
  KEL_TRY_VOID(write(home, handle, r));
  // Set only after the write succeeded, so the memory does not claim a record that is not on disk.
  published = r.pin;
  declared_seq = seq;
  return {};
}

// True means that no record is published any more, false that the key is frozen and keeps its
// record. The order of the tests lets a frozen key with nothing published return true.
Result<bool> Key::release(std::string_view home, std::string_view handle) {
  if (!published) return true;
  if (frozen) return false;
  KEL_TRY_VOID(withdraw(home, handle));
  published.reset();
  declared_seq.reset();
  return true;
}

// Best effort: failures are logged and not returned, and files already absent are ignored.
void discard(std::string_view home, std::string_view handle) {
  for (std::string_view suffix : {".key", ".key.void", ".key.tmp"}) {
    auto path = agent_path::recordPath(home, handle, suffix);
    if (!path) {
      log.warn("agent key discard failed handle={} err={}", handle, errorName(path.error()));
      // The path fails because of the home or the handle, which are the same for the remaining
      // suffixes, so going on would only repeat the warning.
      return;
    }
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
      log.warn("agent key discard failed handle={} err={}", handle, errorName(fileError(errno)));
  }
}

}  // namespace kel::agent_retained
