#include "cli/agent_refusal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_error.h"
#include "base/sha256.h"

namespace kel::agent_refusal {

namespace {

std::string directory(std::string_view home) { return std::string(home) + "/agent-refusals"; }

std::string hostPrefix(std::string_view destination) {
  const auto h = sha256::hex(sha256::digest(destination));
  std::string prefix(h.data(), 32);
  prefix.push_back('.');
  return prefix;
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

// Whether a directory entry names a refusal of `name` under `prefix`.
bool names(std::string_view entry, std::string_view prefix, std::string_view name) {
  if (!entry.starts_with(prefix)) return false;
  const std::string_view backing = entry.substr(prefix.size());
  if (!isBacking(backing)) return false;
  if (backing == name) return true;
  return isHandle(name) && backing.starts_with(name) && backing[name.size()] == '.';
}

// Calls `each` with every entry of the directory that names `name`; false
// when the directory could not be opened (absent included).
template <class F>
bool eachNaming(std::string_view home, std::string_view destination, std::string_view name, F each) {
  const std::string dir = directory(home);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  const std::string prefix = hostPrefix(destination);
  while (const dirent* e = ::readdir(d)) {
    if (names(e->d_name, prefix, name)) each(dir + "/" + e->d_name);
  }
  ::closedir(d);
  return true;
}

}  // namespace

Result<void> record(std::string_view home, std::string_view destination, std::string_view backing) {
  if (!isBacking(backing)) return fail(Error::InvalidArgument);
  const std::string dir = directory(home);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail(Error::PermissionDenied);
  const std::string path = dir + "/" + hostPrefix(destination) + std::string(backing);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  ::close(fd);
  return {};
}

bool refused(std::string_view home, std::string_view destination, std::string_view name) {
  if (!isHandle(name) && !isBacking(name)) return false;
  bool found = false;
  const bool opened = eachNaming(home, destination, name, [&](const std::string&) { found = true; });
  if (opened) return found;
  // A directory that exists but cannot be read may hold the refusal.
  struct stat st {};
  return ::lstat(directory(home).c_str(), &st) == 0;
}

void forget(std::string_view home, std::string_view destination, std::string_view name) {
  if (!isHandle(name) && !isBacking(name)) return;
  (void)eachNaming(home, destination, name, [](const std::string& path) { (void)::unlink(path.c_str()); });
}

}  // namespace kel::agent_refusal
