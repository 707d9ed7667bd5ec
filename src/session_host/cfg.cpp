#include "session_host/cfg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs_compat.h"
#include "base/home_dirs.h"
#include "base/errno_error.h"

namespace kel::cfg {
namespace {

Result<void> makeOne(const std::string& p, std::uint32_t mode) {
  if (::mkdir(p.c_str(), mode) == 0) return {};
  if (errno == EEXIST) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(Error::NotDir);
    return fail(Error::PathAlreadyExists);
  }
  return fail(errno_error::fromErrno(errno_error::Family::open, errno));
}

// Opens `dir` without following a link, and narrows this account's
// directory to 0700 through that handle; anything else there is refused.
name_refusal::Refused<void> settle(const std::string& dir) {
  auto opened = fs_compat::privateDir(dir, {.not_dir = Error::NotDir, .foreign = Error::PrivateFileNotPrivate});
  if (!opened) return fail(name_refusal::atDirectory(dir, opened.error()));
  return {};
}

// `name` (relative to `home`) settled when something lies there.
name_refusal::Refused<void> settleIfPresent(const std::string& home, std::string_view name) {
  const std::string d = home + "/" + std::string(name);
  struct stat st{};
  if (::lstat(d.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
  return settle(d);
}

}  // namespace

Result<void> mkdirAll(std::string_view path, std::uint32_t mode) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p == "/") return fail(Error::BadPathName);
  // Step back until a prefix can be created or exists, then walk forward.
  std::size_t end = p.size();
  for (;;) {
    auto r = makeOne(p.substr(0, end), mode);
    if (r || r.error() == Error::PathAlreadyExists) break;
    if (r.error() != Error::FileNotFound) return r;
    std::size_t slash = p.rfind('/', end - 1);
    if (slash == std::string::npos || slash == 0) return fail(Error::FileNotFound);
    end = slash;
  }
  while (end < p.size()) {
    std::size_t next = p.find('/', end + 1);
    if (next == std::string::npos) next = p.size();
    auto r = makeOne(p.substr(0, next), mode);
    if (!r && r.error() != Error::PathAlreadyExists) return r;
    end = next;
  }
  return {};
}

name_refusal::Refused<Cfg> shellDirs(std::string_view home, std::span<const std::string_view> uses) {
  Cfg c;
  std::string h(home);
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  c.socket_dir = home_dirs::kDod.at(h);
  c.log_dir = home_dirs::kLogs.at(h);
  // Made, then opened without following a link and narrowed to 0700
  // through its handle, before anything is made inside it: a link at "dod"
  // would have the sockets made in its target.
  auto made = mkdirAll(c.socket_dir, c.dir_mode);
  if (!made && made.error() != Error::NotDir && made.error() != Error::AccessDenied) return fail(made.error());
  KEL_TRY_VOID(settle(c.socket_dir));
  // Beside the logs the socket directory holds the deaths and events
  // journals, the kill receipts and the shells' records, each written
  // through its name by every host and by the daemon: whatever lies there
  // is checked alike, though only the step that needs one makes it.
  for (const home_dirs::Dir& d : home_dirs::kDirs) {
    if (d.shell_verbs != home_dirs::every || d.at_start == home_dirs::made) continue;
    KEL_TRY_VOID(settleIfPresent(h, d.name));
  }
  for (std::string_view name : uses) KEL_TRY_VOID(settleIfPresent(h, name));
  return c;
}

name_refusal::Refused<Cfg> initCfg(std::string_view home) {
  Cfg c = KEL_TRY(shellDirs(home));
  std::string h(home);
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  // The logs are made the same way inside the checked socket directory.
  for (const home_dirs::Dir& d : home_dirs::kDirs) {
    if (d.at_start != home_dirs::made || d.name == home_dirs::kDod.name) continue;
    auto made = mkdirAll(d.at(h), d.mode);
    if (!made && made.error() != Error::NotDir && made.error() != Error::AccessDenied) return fail(made.error());
    KEL_TRY_VOID(settle(d.at(h)));
  }
  // The home's other private directories, each made by the step that first
  // needs it. Every start of a shell or of the daemon passes here before
  // any of them is used, so what lies at one of their names stops it naming
  // the directory, before anything is written through it. A parent comes
  // before its children.
  for (const home_dirs::Dir& d : home_dirs::kDirs) {
    if (d.at_start != home_dirs::checked || d.shell_verbs == home_dirs::every) continue;
    KEL_TRY_VOID(settleIfPresent(h, d.name));
  }
  return c;
}

}  // namespace kel::cfg
