/*
 * Finds the bundle's resources root, checks that the launcher member in it is executable, and
 * keeps the root in a global under a mutex. A non-empty KEL_APP_RESOURCES wins over the
 * executable's directory; either root passes through publishRoot, which sets the global only after
 * the check.
 */
#include "base/cabi_bundle_resources.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "base/env_vars.h"
#include "base/fs_compat.h"
#include "base/io_ctx.h"
#include "base/out_of_memory.h"

namespace kel::cabi_bundle_resources {

namespace {

constexpr std::size_t kPathMax = 4096;
constexpr std::string_view kBundleBin = "/Contents/Resources/bin";

io_ctx::Mutex g_mutex;
std::optional<std::string> g_path;               // guarded by g_mutex
std::optional<std::string_view> g_last_missing;  // written and read by the starting thread

}  // namespace

Result<void> ensureForThisProcess() {
  auto dir = fs_compat::selfExeDirPath();
  // An empty directory matches no bundle, but KEL_APP_RESOURCES still counts.
  if (!dir || dir->size() >= kPathMax) return ensureFromExeDir("");
  return ensureFromExeDir(*dir);
}

Result<void> ensureFromExeDir(std::string_view exe_dir) {
  if (bundleResourcesPath()) return {};
  auto env = env_vars::get(env_vars::Var::KEL_APP_RESOURCES);
  if (env && !env->empty()) {
    // Opened only to prove that it is a directory this process can open for reading; nothing is
    // read from it.
    int fd = ::open(std::string(*env).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(Error::AppResourcesNotADirectory);
    ::close(fd);
    return publishRoot(*env);
  }
  auto root = bundleResourcesFromExeDir(exe_dir);
  if (!root) return {};
  return publishRoot(*root);
}

std::optional<std::string> bundleResourcesFromExeDir(std::string_view exe_dir) {
  if (!exe_dir.ends_with(kBundleBin)) return std::nullopt;
  // Drops the four characters of "/bin": "/A.app/Contents/Resources/bin" gives
  // "/A.app/Contents/Resources".
  return std::string(exe_dir.substr(0, exe_dir.size() - 4));
}

std::optional<std::string_view> firstMissingMember(std::string_view root) {
  std::string member = std::string(root) + "/" + std::string(kMemberHostKeld);
  if (::access(member.c_str(), X_OK) != 0) return kMemberHostKeld;
  return std::nullopt;
}

Result<void> publishRoot(std::string_view root) {
  // The 1 is for the slash, and >= leaves a byte for the terminator, so the member's path has at
  // most 4095 characters.
  if (root.size() + 1 + kMemberHostKeld.size() >= kPathMax) return fail(Error::PathTooLong);
  g_last_missing = firstMissingMember(root);
  if (g_last_missing) return fail(Error::MissingMember);
  root = root.substr(0, root.find('\0'));
  if (!out_of_memory::attempt([&] {
    setBundleResourcesPath(root);
  })) {
    return fail(Error::OutOfMemory);
  }
  if (!bundleResourcesPath()) return fail(Error::OutOfMemory);
  return {};
}

void setBundleResourcesPath(std::string_view root) {
  // Copied before locking, so a failed allocation leaves the published path untouched.
  std::string copy(root);
  std::lock_guard lock(g_mutex);
  g_path = std::move(copy);
}

Result<std::string> bundleResourcesPath() {
  std::lock_guard lock(g_mutex);
  if (!g_path) return fail(Error::BundleResourcesUnset);
  return *g_path;
}

std::optional<std::string_view> lastMissingMember() { return g_last_missing; }

void resetForTest() {
  std::lock_guard lock(g_mutex);
  g_path.reset();
  g_last_missing.reset();
}

}  // namespace kel::cabi_bundle_resources
