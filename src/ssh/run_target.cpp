#include "ssh/run_target.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "base/build_order.h"
#include "base/ensure_lineage.h"
#include "base/env_vars.h"
#include "base/io_ctx.h"
#include "base/keld_launcher.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "session_host/process_compat.h"
#include "ssh/ssh.h"
#include "ssh/ssh_command.h"
#include "state/exe_image.h"

namespace kel::run_target {
namespace {

constexpr auto kLog = log::scoped("orchestrator");

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string dirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::atomic<bool> foreign_run_target_warned{false};
std::atomic<bool> missing_binary_path_warned{false};

// An absolute path from the environment; empty or relative counts as unset.
std::optional<std::string> absoluteEnv(env_vars::Var var) {
  auto value = env_vars::get(var);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::string(*value);
}

build_order::Label labelOf(const std::string& path) {
  auto inspection = build_order::inspectFile(path.c_str());
  if (!inspection) return build_order::UnknownBuild{};
  if (const auto* build = std::get_if<build_order_marker::Build>(&*inspection)) return *build;
  return build_order::UnknownBuild{};
}

}  // namespace

BinaryResolver BinaryResolver::forRunningExecutable() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // A program that links the libraries without being the kel command (a
  // test, a benchmark, a tool) is never itself a run target or a payload:
  // run as `daemon --ensure` it would do whatever it does again, ensures
  // included. Its searches end at the files they find.
  const bool kel = ensure_lineage::isKelCommand();
  if (n <= 0) return BinaryResolver{std::nullopt, kel ? Standalone{CurrentImage{}} : Standalone{}};
  std::string path(self, static_cast<std::size_t>(n));
  if (!kel) return BinaryResolver{dirName(path), std::monostate{}};
  return BinaryResolver{dirName(path), PortableLinux{path}};
}

std::optional<std::string> BinaryResolver::deploySelf(RemoteOs os, RemoteArch arch) const {
  const auto* self = std::get_if<PortableLinux>(&standalone);
  if (self == nullptr || os != RemoteOs::linux || arch != RemoteArch::x86_64) return std::nullopt;
  return self->path;
}

std::string BinaryResolver::preferDeploySelf(const std::string& candidate, RemoteOs os, RemoteArch arch) const {
  auto self = deploySelf(os, arch);
  if (!self) return candidate;
  auto self_label = labelOf(*self);
  const auto* self_build = std::get_if<build_order_marker::Build>(&self_label);
  if (self_build == nullptr) return candidate;
  auto candidate_label = labelOf(candidate);
  const auto* candidate_build = std::get_if<build_order_marker::Build>(&candidate_label);
  if (candidate_build == nullptr) return *self;
  return build_order_marker::Build::order(*self_build, *candidate_build) == std::strong_ordering::greater ? *self
                                                                                                         : candidate;
}

std::optional<std::string> explicitBinaryPath() {
  auto path = absoluteEnv(env_vars::Var::KEL_BINARY_PATH);
  if (!path) return std::nullopt;
  if (!exists(*path)) {
    if (!missing_binary_path_warned.exchange(true)) {
      kLog.warn("KEL_BINARY_PATH {} names no file - skipping it", text_sanitize::escapeControlsForLog(*path));
    }
    return std::nullopt;
  }
  return path;
}

std::optional<std::string> appResourcesDirectory() { return absoluteEnv(env_vars::Var::KEL_APP_RESOURCES); }

std::optional<std::string> runTargetCandidate(std::string_view path_in) {
  std::string path(path_in);
  if (!exists(path)) return std::nullopt;
  auto image = exe_image::read(path);
  if (image && image->format == exe_image::Format::macho) {
    if (!foreign_run_target_warned.exchange(true)) {
      kLog.warn("run target candidate {} is a Mach-O (macOS) executable - skipping it, this platform cannot exec it "
                "(#377)",
                text_sanitize::escapeControlsForLog(path));
    }
    return std::nullopt;
  }
  return path;
}

std::optional<HostRunSelection> findHostRunSelection(const BinaryResolver& resolver, std::string_view home) {
  if (auto path = explicitBinaryPath()) return RunFile{*path};
  if (auto resources = appResourcesDirectory()) {
    std::string candidate = keld_launcher::of(*resources);
    if (candidate.size() < 4096) {
      if (auto path = runTargetCandidate(candidate)) return RunFile{*path};
    }
  }
  if (resolver.exe_dir) {
    if (auto path = runTargetCandidate(*resolver.exe_dir + "/keld")) return RunFile{*path};
  }
  if (!std::holds_alternative<std::monostate>(resolver.standalone)) return RunCurrentImage{};
  if (auto path = runTargetCandidate(keld_launcher::of(home))) return RunFile{*path};
  return std::nullopt;
}

std::optional<std::string> findHostRunTarget(std::string_view home) {
  const auto resolver = BinaryResolver::forRunningExecutable();
  auto selection = findHostRunSelection(resolver, home);
  if (!selection) return std::nullopt;
  if (const auto* file = std::get_if<RunFile>(&*selection)) return file->path;
  if (const auto* self = std::get_if<PortableLinux>(&resolver.standalone)) return self->path;
  return std::nullopt;
}

Result<void> ensureLocalDaemon(std::string_view home, std::int64_t deadline_ms) {
  const auto now = io_ctx::MonotonicMs::now();
  const std::int64_t left = now.msUntil(io_ctx::MonotonicMs(deadline_ms));
  if (left <= 0) return fail(Error::AdmissionDeadline);
  auto selection = findHostRunSelection(BinaryResolver::forRunningExecutable(), home);
  if (!selection) return fail(Error::SshExecutableNotFound);
  const std::string depth = KEL_TRY(ensure_lineage::childDepth(ensure_lineage::Child::start));
  std::string exe = "/proc/self/exe";
  if (const auto* file = std::get_if<RunFile>(&*selection)) exe = file->path;
  process_compat::Child child({exe, std::string(keld_launcher::kDaemonVerb), std::string(keld_launcher::kEnsure),
                               std::string(keld_launcher::kHomeOption), std::string(home)});
  io_ctx::EnvMap overrides;
  overrides[std::string(env_vars::name(env_vars::Var::KEL_ENSURE_DEPTH))] = depth;
  child.env_map = &overrides;
  child.stdin_behavior = process_compat::StdIo::Ignore;
  child.stdout_behavior = process_compat::StdIo::Pipe;
  child.stderr_behavior = process_compat::StdIo::Pipe;
  KEL_TRY_VOID(child.spawn());
  auto run = ssh::runSpawnedChildWithInput(
      child, ssh::ChildBound::afterSetupMs(static_cast<std::uint32_t>(std::min<std::int64_t>(left, INT32_MAX))), 4096,
      std::nullopt);
  if (!run) return fail(run.error());
  // Not the remote daemon's start failure: the host was never asked.
  if (run->term != process_compat::Term{process_compat::Term::Kind::exited, 0}) return fail(Error::LocalDaemonNotStarted);
  return {};
}


}  // namespace kel::run_target
