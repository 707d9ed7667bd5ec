/*
 * Keeps one belief per shell handle in a JSON document and appends a log line when a stored belief
 * flips between live and cold or a live handle is adopted. A recording opens the directory, takes
 * the flock, loads the document into a BeliefStore and compares the stored belief with the new
 * one; on a difference it writes the whole document anew. The lock spans load to commit, since two
 * processes that loaded the same document would otherwise overwrite each other's change. Helpers
 * ending in In work on a directory handle that is already open and take no lock themselves.
 */
#include "state/lifecycle_transition.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/env_vars.h"
#include "base/fs_compat.h"
#include "base/observability.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/strict_json.h"
#include "state/session_state_json.h"
#include "state/shell_identity.h"

namespace kel::lifecycle_transition {

namespace {

// A write may take fewer bytes than offered, so the loop drops what went out and offers the rest:
// of 100 bytes with 60 taken, 40 remain for the next call. Empty input succeeds without a write.
Result<void> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = KEL_TRY(posix_compat::write(fd, bytes));
    // A write that takes nothing counts as a failure, as retrying it could loop forever.
    if (n == 0) return fail(Error::Unexpected);
    bytes.remove_prefix(n);
  }
  return {};
}

// The directory the records are kept in (a home), opened once and written
// below only through the handle: a home that is a link is followed, as
// every verb follows it, and the directory it names is then opened without
// following a link, made when missing, refused when it is anything but a
// directory of this account (NotDir, PrivateFileNotPrivate) and made 0700
// on the handle.
Result<fs_compat::Dir> openDirectory(std::string_view directory) {
  std::string at(directory);
  // realpath allocates its result, hence the free. When it fails, as for a home that does not
  // exist yet, the given path is kept so that privateDir can make the directory.
  if (char* resolved = ::realpath(at.c_str(), nullptr)) {
    at = resolved;
    std::free(resolved);
  }
  return fs_compat::privateDir(at, {.not_dir = Error::NotDir, .foreign = Error::PrivateFileNotPrivate});
}

// Any other value, the word "unknown" included, gives none and is left out by bucketOf, so a
// loaded store holds no Belief::unknown.
std::optional<Belief> storedBelief(const session_state::json::Value& v) {
  if (!v.isString()) return std::nullopt;
  if (v.text == "live") return Belief::live;
  if (v.text == "cold") return Belief::cold;
  if (v.text == "exited") return Belief::exited;
  return std::nullopt;
}

std::map<std::string, Belief> bucketOf(const session_state::json::Value& v) {
  std::map<std::string, Belief> bucket;
  if (!v.isObject()) return bucket;
  for (const auto& m : v.members) {
    // emplace keeps an entry that is already there: if a name comes up twice, the first one with a
    // usable belief wins.
    if (auto b = storedBelief(m.value)) bucket.emplace(m.name, *b);
  }
  return bucket;
}

void writeKey(std::string& out, std::string_view key) {
  out.push_back('"');
  writeJsonString(out, key);
  out += "\":";
}

void writeBucket(std::string& out, const std::map<std::string, Belief>& bucket) {
  out.push_back('{');
  bool first = true;
  for (const auto& [handle, belief] : bucket) {
    if (!first) out.push_back(',');
    first = false;
    writeKey(out, handle);
    out.push_back('"');
    out += beliefName(belief);
    out.push_back('"');
  }
  out.push_back('}');
}

// Guards the remote keys: writeJsonString passes non-ASCII bytes through raw, so a broken sequence
// in a key would leave the document no longer valid UTF-8. Empty text passes.
bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : session_state::json::utf8SequenceAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Out of memory is the one failure passed on. Read as empty, it would let a recording replace a
// good document with one that holds a single belief.
Result<BeliefStore> loadIn(const fs_compat::Dir& dir) {
  BeliefStore store;
  auto bytes = private_file::readOwnedAt(dir.fd(), std::string(kBeliefsName).c_str(), kBeliefsMax);
  if (!bytes) {
    if (bytes.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
    return store;  // oversized or unreadable: empty
  }
  if (!*bytes) return store;  // missing: empty
  auto root = session_state::json::parse(**bytes, {.refuse_duplicates = false});
  if (!root) {
    if (root.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
    return store;
  }
  if (!root->isObject()) return store;
  if (const auto* local = root->find("local")) store.local = bucketOf(*local);
  if (const auto* remote = root->find("remote"); remote && remote->isObject()) {
    for (const auto& daemon : remote->members) {
      if (!daemon.value.isObject()) continue;
      for (const auto& home : daemon.value.members) {
        auto bucket = bucketOf(home.value);
        // Indexing creates the daemon and home entries, so it waits for a bucket with something in
        // it; a home without a usable belief leaves no empty object in the next document.
        if (!bucket.empty()) store.remote[daemon.name][home.name] = std::move(bucket);
      }
    }
  }
  return store;
}

// The sequence is the number of non-empty lines already in the log, so the first record gets 0 and
// "a\n\nb" gives 2, an unterminated last line counting too. Counting and appending are separate
// steps, so without the lock two writers could use the same number.
Result<void> emitIn(const fs_compat::Dir& dir, std::string_view handle, std::string_view backing_id, Belief from,
                    Belief to, Outcome outcome) {
  const std::string name(kLogName);
  std::uint64_t sequence = 0;
  auto existing = private_file::readOwnedAt(dir.fd(), name.c_str(), kLogMax - 1);
  // A log that cannot be read back, one over the size limit included, ends the append here, since
  // its lines cannot be counted.
  if (!existing) return fail(existing.error());
  if (*existing) {
    std::string_view rest = **existing;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty()) ++sequence;
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  std::string line = "{\"schema\":\"kel.transition.v1\",\"sequence\":" + std::to_string(sequence) + ",\"handle\":\"";
  writeJsonString(line, handle);
  line += "\",\"backing_id\":\"";
  writeJsonString(line, backing_id);
  line += "\",\"from_belief\":\"";
  line += beliefName(from);
  line += "\",\"to_belief\":\"";
  line += to == Belief::live ? "live" : to == Belief::exited ? "exited" : "cold";
  line += "\",\"outcome\":\"";
  line += outcome == Outcome::committed ? "committed" : "adopted";
  line += "\"}\n";

  auto appending = private_file::appendOwnedAt(dir.fd(), name.c_str());
  if (!appending) return fail(Error::AccessDenied);
  int fd = *appending;
  // The result is held until the descriptor is closed, so a failed write does not leak it; the
  // echo below then happens only for a line that reached the log.
  auto written = writeAll(fd, line);
  ::close(fd);
  KEL_TRY_VOID(written);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return {};
}

// Replaces the document through its temporary sibling, logging the flip
// first; any failure leaves the previous document in place.
void writeDocument(const fs_compat::Dir& dir, const std::string& bytes, std::optional<std::pair<Belief, Belief>> flip,
                   std::string_view handle, std::string_view backing_id) {
  // The new bytes go to the temporary before the flip is logged, so a failed write there logs
  // nothing. A failed append returns before the commit, so the old belief stays stored and the
  // next recording of the same change tries the flip again.
  auto replacement = private_file::Replacement::begin(dir.fd(), kBeliefsName);
  if (!replacement) return;
  if (!replacement->writeAll(bytes)) return;
  if (flip && !emitIn(dir, handle, backing_id, flip->first, flip->second, Outcome::committed)) return;
  (void)replacement->commit();
}

// The lock taken by lockIn, released with its descriptor.
struct Held {
  int fd;
  ~Held() {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
};

// Waits without a time limit and hands the locked descriptor to the caller, who must close it. A
// flock belongs to the open file, so a thread that already holds this lock through another
// descriptor would block on itself here.
Result<int> lockIn(const fs_compat::Dir& dir) {
  auto opened = private_file::openOwnedAt(dir.fd(), std::string(kLockName).c_str(), O_RDWR | O_CREAT);
  if (!opened) return fail(Error::AccessDenied);
  int fd = *opened;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return fail(Error::Unexpected);
    }
  }
  return fd;
}

}  // namespace

std::string_view beliefName(Belief b) {
  // Indexed by the enum's numeric value, so the names must stay in the order of Belief, and a new
  // enumerator needs its name at the same position.
  static constexpr std::string_view kNames[] = {"unknown", "live", "cold", "exited"};
  return kNames[static_cast<std::size_t>(b)];
}

bool recordingEnabled() {
  auto value = env_vars::get(env_vars::Var::KEL_LOG_FORMAT);
  return value && *value == "json";
}

void writeJsonString(std::string& out, std::string_view bytes) {
  strict_json::writeStringBody(out, bytes, strict_json::string_policy::kBytes);
}

Result<LockGuard> LockGuard::acquire(std::string_view directory) {
  const fs_compat::Dir dir = KEL_TRY(openDirectory(directory));
  // The directory handle is not needed after this: the lock lives on the lock file's own
  // descriptor, which the guard now owns.
  return LockGuard(KEL_TRY(lockIn(dir)));
}

LockGuard::~LockGuard() {
  // A guard that was moved from holds -1 and must not release the lock its successor now owns.
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

// Takes no lock, so a caller that means to write back what it loaded must hold a LockGuard from
// before the load.
Result<BeliefStore> BeliefStore::load(std::string_view directory) {
  auto dir = openDirectory(directory);
  if (!dir) return BeliefStore{};  // unreadable: empty
  return loadIn(*dir);
}

std::optional<Belief> BeliefStore::get(const Source& source, std::string_view handle) const {
  const std::map<std::string, Belief>* bucket = nullptr;
  if (std::holds_alternative<Local>(source)) {
    bucket = &local;
  } else {
    const auto& r = std::get<Remote>(source);
    auto d = remote.find(r.daemon_key);
    if (d == remote.end()) return std::nullopt;
    auto h = d->second.find(r.home);
    if (h == d->second.end()) return std::nullopt;
    bucket = &h->second;
  }
  auto it = bucket->find(std::string(handle));
  if (it == bucket->end()) return std::nullopt;
  return it->second;
}

// Creates missing daemon and home levels and overwrites an earlier belief.
void BeliefStore::put(const Source& source, std::string_view handle, Belief belief) {
  if (std::holds_alternative<Local>(source)) {
    local[std::string(handle)] = belief;
  } else {
    const auto& r = std::get<Remote>(source);
    remote[r.daemon_key][r.home][std::string(handle)] = belief;
  }
}

// Empty sections are left out: a store with only local a=live gives {"local":{"a":"live"}}, an
// empty one {}.
std::optional<std::string> BeliefStore::serialize() const {
  // std::map orders keys bytewise, which is the document's order.
  std::string out = "{";
  bool first = true;
  if (!local.empty()) {
    writeKey(out, "local");
    writeBucket(out, local);
    first = false;
  }
  if (!remote.empty()) {
    if (!first) out.push_back(',');
    writeKey(out, "remote");
    out.push_back('{');
    bool first_daemon = true;
    for (const auto& [daemon, homes] : remote) {
      if (!first_daemon) out.push_back(',');
      first_daemon = false;
      writeKey(out, daemon);
      out.push_back('{');
      bool first_home = true;
      for (const auto& [home, bucket] : homes) {
        if (!first_home) out.push_back(',');
        first_home = false;
        writeKey(out, home);
        writeBucket(out, bucket);
      }
      out.push_back('}');
    }
    out.push_back('}');
  }
  out.push_back('}');
  // The same limit as the read in loadIn; a longer document would read back as empty and lose
  // every belief.
  if (out.size() > kBeliefsMax) return std::nullopt;
  return out;
}

BeliefStore BeliefStore::onlyBucket(const Source& source) const {
  BeliefStore only;
  if (std::holds_alternative<Local>(source)) {
    only.local = local;
  } else {
    const auto& r = std::get<Remote>(source);
    if (auto d = remote.find(r.daemon_key); d != remote.end()) {
      if (auto h = d->second.find(r.home); h != d->second.end()) only.remote[r.daemon_key][r.home] = h->second;
    }
  }
  return only;
}

// Opens the directory afresh but takes no lock, because the caller's LockGuard already holds it
// and a second flock would wait on the first.
Result<void> emitLocked(std::string_view directory, std::string_view handle, std::string_view backing_id, Belief from,
                        Belief to, Outcome outcome) {
  const fs_compat::Dir dir = KEL_TRY(openDirectory(directory));
  return emitIn(dir, handle, backing_id, from, to, outcome);
}

void recordBackingBelief(std::string_view directory, const Source& source, std::string_view backing_id,
                         Belief belief) {
  // Checked before the directory is opened, so with recording off no home is made and no lock file
  // appears.
  if (!recordingEnabled()) return;
  auto dir = openDirectory(directory);
  if (!dir) return;
  auto lock = lockIn(*dir);
  if (!lock) return;
  const Held held{*lock};
  auto split = shell_identity::parseSplitBackingId(backing_id);
  if (!split || belief == Belief::unknown) return;
  if (const auto* r = std::get_if<Remote>(&source); r && (!validUtf8(r->daemon_key) || !validUtf8(r->home))) return;
  auto store = loadIn(*dir);
  if (!store) return;
  Belief stored = store->get(source, split->handle).value_or(Belief::unknown);
  // An unchanged belief ends here, so repeated reports neither rewrite the document nor add log
  // lines.
  if (stored == belief) return;
  store->put(source, split->handle, belief);
  auto bytes = store->serialize();
  // When the whole document is too long, the beliefs of all other sources are given up so that
  // this one can still be stored. If its bucket alone is too long, nothing is written.
  if (!bytes) bytes = store->onlyBucket(source).serialize();
  if (!bytes) return;
  std::optional<std::pair<Belief, Belief>> flip;
  // Other changes are stored but not logged: a first sighting (unknown to live) or live to exited
  // rewrites the document and leaves the log as it is.
  if ((stored == Belief::live && belief == Belief::cold) || (stored == Belief::cold && belief == Belief::live)) {
    flip = std::pair{stored, belief};
  }
  writeDocument(*dir, *bytes, flip, split->handle, backing_id);
}

void recordAdoption(std::string_view directory, const Source& source, std::string_view backing_id) {
  if (!recordingEnabled()) return;
  auto dir = openDirectory(directory);
  if (!dir) return;
  auto lock = lockIn(*dir);
  if (!lock) return;
  const Held held{*lock};
  auto split = shell_identity::parseSplitBackingId(backing_id);
  if (!split) return;
  if (const auto* r = std::get_if<Remote>(&source); r && (!validUtf8(r->daemon_key) || !validUtf8(r->home))) return;
  auto store = loadIn(*dir);
  // A handle with no stored belief compares unequal to live and is skipped too. The document stays
  // untouched, as the belief is live before and after.
  if (!store || store->get(source, split->handle) != Belief::live) return;
  (void)emitIn(*dir, split->handle, backing_id, Belief::live, Belief::live, Outcome::adopted);
}

}  // namespace kel::lifecycle_transition
