#include "ssh/orchestrator.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/env_vars.h"
#include "base/log.h"
#include "ssh/ssh.h"
#include "ssh/ssh_command.h"
#include "state/exe_image.h"

namespace kel::orchestrator {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::atomic<bool> foreign_run_target_warned{false};

}  // namespace

BinaryResolver BinaryResolver::forRunningExecutable() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return BinaryResolver{std::nullopt, CurrentImage{}};
  std::string path(self, static_cast<std::size_t>(n));
  std::string dir = path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  return BinaryResolver{dir, PortableLinux{path}};
}

std::optional<std::string> explicitBinaryPath() {
  auto value = env_vars::get(env_vars::Var::KEL_BINARY_PATH);
  if (!value || value->empty()) return std::nullopt;
  std::string path(*value);
  if (!exists(path)) return std::nullopt;
  return path;
}

std::optional<std::string> runTargetCandidate(std::string_view path_in) {
  std::string path(path_in);
  if (!exists(path)) return std::nullopt;
  auto image = exe_image::read(path);
  if (image && image->format == exe_image::Format::macho) {
    if (!foreign_run_target_warned.exchange(true)) {
      log::scoped("orchestrator")
          .warn("run target candidate {} is a Mach-O (macOS) executable - skipping it, this platform cannot exec it "
                "(#377)",
                path);
    }
    return std::nullopt;
  }
  return path;
}

bool isLauncherGeneration(std::string_view name) { return name.size() >= 10 && name.starts_with(".keld-set."); }

std::optional<HostRunSelection> findHostRunSelection(const BinaryResolver& resolver, std::string_view home) {
  if (auto path = explicitBinaryPath()) return RunFile{*path};
  if (auto resources = env_vars::get(env_vars::Var::KEL_APP_RESOURCES)) {
    std::string candidate = std::string(*resources) + "/bin/keld";
    if (candidate.size() < 4096) {
      if (auto path = runTargetCandidate(candidate)) return RunFile{*path};
    }
  }
  if (resolver.exe_dir) {
    if (auto path = runTargetCandidate(*resolver.exe_dir + "/keld")) return RunFile{*path};
  }
  if (!std::holds_alternative<std::monostate>(resolver.standalone)) return RunCurrentImage{};
  if (auto path = runTargetCandidate(std::string(home) + "/bin/keld")) return RunFile{*path};
  return std::nullopt;
}

}  // namespace kel::orchestrator

namespace kel::orchestrator {

Result<void> ensureLocalDaemon(std::string_view home, std::int64_t deadline_ms) {
  const auto now = io_ctx::MonotonicMs::now();
  const std::int64_t left = now.msUntil(io_ctx::MonotonicMs(deadline_ms));
  if (left <= 0) return fail(Error::AdmissionDeadline);
  auto selection = findHostRunSelection(BinaryResolver::forRunningExecutable(), home);
  if (!selection) return fail(Error::SshExecutableNotFound);
  std::string exe = "/proc/self/exe";
  if (const auto* file = std::get_if<RunFile>(&*selection)) exe = file->path;
  const std::vector<std::string> argv = {exe, "daemon", "--ensure", "--home", std::string(home)};
  auto run = ssh::runBoundedInScope(argv, ssh_command::CallerEnv{}, static_cast<std::uint32_t>(std::min<std::int64_t>(left, INT32_MAX)),
                                    4096, ssh::ChildScope::child);
  if (!run) return fail(run.error());
  if (run->term != process_compat::Term{process_compat::Term::Kind::exited, 0}) return fail(Error::DaemonStartupFailed);
  return {};
}

}  // namespace kel::orchestrator
