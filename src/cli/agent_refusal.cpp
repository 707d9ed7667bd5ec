#include "cli/agent_refusal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/private_file.h"
#include "base/sha256.h"
#include "ssh/ssh_home_transport.h"

namespace kel::agent_refusal {

namespace {

constexpr std::size_t kKeyLen = 32;

std::string directory(std::string_view home) { return std::string(home) + "/agent-refusals"; }

std::string keyOf(std::string_view text) {
  const auto h = sha256::hex(sha256::digest(text));
  return std::string(h.data(), kKeyLen);
}

// The place's key. Host names are matched as DNS does, without regard to
// case; nothing else is rewritten.
std::string placeKey(const Place& place) {
  std::string hostname = place.hostname;
  for (char& c : hostname) c = ascii::lower(c);
  std::string text("kel-agent-refusal-2", 19);
  text.push_back('\0');
  text += ssh::endpointIdentity(ssh::HomeEndpoint{place.user, hostname, place.port});
  text.push_back('\0');
  text += place.remote_home;
  return keyOf(text);
}

bool digitsAfter(std::string_view s, char lead) {
  if (s.size() < 2 || s[0] != lead) return false;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return s.size() <= 24;
}

bool isHandle(std::string_view s) { return digitsAfter(s, 's'); }

bool isBacking(std::string_view s) {
  const auto dot = s.find('.');
  return dot != std::string_view::npos && isHandle(s.substr(0, dot)) && digitsAfter(s.substr(dot + 1), 'g');
}

bool isName(std::string_view s) { return isHandle(s) || isBacking(s); }

// One record of the directory that names the shell asked about.
struct Found {
  enum class Kind : std::uint8_t { place, alias, other } kind;
  std::string entry;
};

// The records of the directory that name `name` (a backing names itself, a
// handle every backing it begins); none when the directory could not be
// opened (absent included).
std::optional<std::vector<Found>> recordsNaming(std::string_view home, const Place& place, std::string_view name) {
  // Opened without following a link: the records found are removed by
  // forgetBut, and a link at the name must not have it remove the records
  // of the directory it points at.
  const int fd = ::open(directory(home).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string key = placeKey(place), alias = keyOf(place.alias);
  std::vector<Found> found;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view entry = e->d_name;
    if (entry.size() <= kKeyLen + 1 || entry[kKeyLen] != '.') continue;
    const std::string_view backing = entry.substr(kKeyLen + 1);
    if (!isBacking(backing)) continue;
    if (backing != name && !(isHandle(name) && backing.starts_with(name) && backing[name.size()] == '.')) continue;
    const std::string_view prefix = entry.substr(0, kKeyLen);
    const Found::Kind kind = prefix == key ? Found::Kind::place : prefix == alias ? Found::Kind::alias : Found::Kind::other;
    found.push_back(Found{kind, std::string(entry)});
  }
  ::closedir(d);
  return found;
}

// Writes one record file of `content` as a new file renamed over its name:
// a hard link to another file of the account at the name is replaced,
// never truncated, written or chmodded; a symbolic link, a pipe or another
// owner's file there is refused and left as it was.
Result<void> writeRecord(const std::string& path, std::string_view content) {
  return private_file::writeOwnedAt(AT_FDCWD, path.c_str(), content, 0600);
}

// The key a record file holds (the other record of its pair); none for an
// empty or unreadable one.
std::optional<std::string> heldKey(const std::string& path) {
  std::array<char, kKeyLen + 1> buf{};
  auto n = private_file::read(path, buf);
  if (!n || *n != kKeyLen) return std::nullopt;
  return std::string(buf.data(), kKeyLen);
}

}  // namespace

Result<Place> placeOf(orchestrator::SessionOrchestrator& o) {
  KEL_TRY_VOID(o.ensureSshTargetResolved(nullptr, nullptr));
  if (!o.resolved_ssh_target) return fail(Error::ResolveFailed);
  const ssh_target::ResolvedTarget& t = *o.resolved_ssh_target;
  return Place{o.host, t.user, t.hostname, t.port, o.remote_home};
}

Result<void> record(std::string_view home, const Place& place, std::string_view backing) {
  if (!isBacking(backing)) return fail(Error::InvalidArgument);
  const std::string dir = directory(home);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail(Error::PermissionDenied);
  supersede(home, place, backing);
  const std::string key = placeKey(place), alias = keyOf(place.alias);
  KEL_TRY_VOID(writeRecord(dir + "/" + key + "." + std::string(backing), alias));
  return writeRecord(dir + "/" + alias + "." + std::string(backing), key);
}

bool refused(std::string_view home, const Place& place, std::string_view name) {
  // A handle names whichever backing of it is live on the host, which only
  // the host knows: a record of an earlier backing that ended without a
  // kill must not keep a later one from the agent. The host refuses the
  // agent to a refused shell whatever this record says.
  if (!isBacking(name)) return false;
  auto found = recordsNaming(home, place, name);
  if (!found) {
    // A directory that exists but cannot be read may hold the refusal.
    struct stat st {};
    return ::lstat(directory(home).c_str(), &st) == 0;
  }
  return std::ranges::any_of(*found, [](const Found& f) { return f.kind != Found::Kind::other; });
}

bool refused(std::string_view home, orchestrator::SessionOrchestrator& o, std::string_view name) {
  if (!isBacking(name)) return false;
  auto place = placeOf(o);
  return !place || refused(home, *place, name);
}

namespace {

// Removes the records of `name` at `place` (and the pairs that name this
// place or its alias inside) but the records of `kept`.
void forgetBut(std::string_view home, const Place& place, std::string_view name, std::string_view kept) {
  auto found = recordsNaming(home, place, name);
  if (!found) return;
  const std::string dir = directory(home), key = placeKey(place), alias = keyOf(place.alias);
  for (const Found& f : *found) {
    if (!kept.empty() && std::string_view(f.entry).substr(kKeyLen + 1) == kept) continue;
    // The pair of a start under another alias or another spelling of the
    // place names this place or this alias inside.
    const std::string path = dir + "/" + f.entry;
    bool ours = f.kind != Found::Kind::other;
    if (!ours) {
      const auto held = heldKey(path);
      ours = held && (*held == key || *held == alias);
    }
    if (ours) (void)::unlink(path.c_str());
  }
}

}  // namespace

void forget(std::string_view home, const Place& place, std::string_view name) {
  if (!isName(name)) return;
  forgetBut(home, place, name, {});
}

void supersede(std::string_view home, const Place& place, std::string_view backing) {
  if (!isBacking(backing)) return;
  forgetBut(home, place, backing.substr(0, backing.find('.')), backing);
}

void forget(std::string_view home, orchestrator::SessionOrchestrator& o, std::string_view name) {
  if (!isName(name)) return;
  if (auto place = placeOf(o)) forget(home, *place, name);
}

}  // namespace kel::agent_refusal
