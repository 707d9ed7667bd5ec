// Handing the home daemon to another executable than the one running: the
// selected run target is opened and checked, compared with the running image,
// copied privately (the copy is verified against the bytes that were
// checked), and that copy is run as `daemon --ensure` for the same home, so a
// file replaced at the selected path after the check is never run instead.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

#include "base/ensure_lineage.h"
#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/keld_launcher.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/text_sanitize.h"
#include "daemon/daemon_internal.h"
#include "session_host/process_compat.h"
#include "state/exe_image.h"

namespace kel::daemon {
namespace {

constexpr auto log = log::scoped("daemon");
constexpr std::uint64_t kMaxImageBytes = 4294967296;

Error fileError(int e) { return errno_error::fromErrno(errno_error::Family::open, e); }

bool isMachO(std::span<const unsigned char> head) {
  if (head.size() < 4) return false;
  static constexpr unsigned char kMagics[][4] = {
      {0xFE, 0xED, 0xFA, 0xCE}, {0xFE, 0xED, 0xFA, 0xCF}, {0xCE, 0xFA, 0xED, 0xFE}, {0xCF, 0xFA, 0xED, 0xFE},
      {0xCA, 0xFE, 0xBA, 0xBE}, {0xCA, 0xFE, 0xBA, 0xBF}, {0xBE, 0xBA, 0xFE, 0xCA}, {0xBF, 0xBA, 0xFE, 0xCA}};
  for (const auto& m : kMagics) {
    if (std::memcmp(head.data(), m, 4) == 0) return true;
  }
  return false;
}

void removeLogged(const std::string& path, bool directory) {
  if (path.empty()) return;
  int rc = directory ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (rc != 0 && errno != ENOENT) log.warn("handoff cleanup {}: {}", text_sanitize::escapeControlsForLog(path), errorName(fileError(errno)));
}

constexpr std::string_view kHandoffPrefix = "ensure-";
constexpr std::string_view kCopyName = "keld";
constexpr std::string_view kOutcomeName = "outcome";
// A directory younger than this may be one that mkdtemp made an instant
// ago and its maker has not locked yet.
constexpr std::int64_t kDeadCopyAgeS = 60;

bool handoffName(std::string_view name) {
  return name.size() == kHandoffPrefix.size() + 6 && name.starts_with(kHandoffPrefix);
}

// The dead copy `name` below the open `tmp` directory removed: its copy and
// outcome file, then the directory, all while holding its lock.
void sweepOne(int tmp, const std::string& tmp_path, const std::string& name, std::int64_t now_s,
              std::int64_t min_age_s) {
  const int dir = ::openat(tmp, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  fs_compat::File held(dir);
  struct stat st {};
  if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if (now_s - static_cast<std::int64_t>(st.st_mtime) < min_age_s) return;
  // A live copy holds its directory's lock; a dead one's went with its maker.
  if (::flock(dir, LOCK_EX | LOCK_NB) != 0) return;
  const std::string path = tmp_path + "/" + name;
  for (std::string_view member : {kCopyName, kOutcomeName}) {
    if (::unlinkat(dir, std::string(member).c_str(), 0) != 0 && errno != ENOENT) {
      log.warn("handoff sweep {}/{}: {}", text_sanitize::escapeControlsForLog(path), member, errorName(fileError(errno)));
    }
  }
  if (::unlinkat(tmp, name.c_str(), AT_REMOVEDIR) != 0) {
    log.warn("handoff sweep {}: {}", text_sanitize::escapeControlsForLog(path), errorName(fileError(errno)));
    return;
  }
  log.info("removed the hand-off copy {} its maker left behind", text_sanitize::escapeControlsForLog(path));
}

}  // namespace

void sweepDeadHandoffCopies(std::string_view home, std::int64_t min_age_s) {
  const std::string tmp_path = home_dirs::kTmp.at(home);
  const int tmp = ::open(tmp_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (tmp < 0) return;
  fs_compat::File tmp_dir(tmp);
  const int listing = ::dup(tmp);
  if (listing < 0) return;
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(entries)) {
    if (handoffName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(entries);
  const std::int64_t now_s = io_ctx::systemClock().wallMs() / 1000;
  for (const std::string& name : names) sweepOne(tmp, tmp_path, name, now_s, min_age_s);
}

Result<SelectedImage> SelectedImage::openRetainedWithRefusal(std::string_view path, std::optional<int> file,
                                                             std::int64_t deadline_ms, build_order::Refusal* refusal,
                                                             const build_hash::DigestCache* cache) {
  fs_compat::File opened;
  if (file) {
    auto dup = posix_compat::dupCloexec(*file);
    if (!dup) return fail(Error::DescriptorDupFailed);
    opened = fs_compat::File(*dup);
  } else {
    auto raw = build_hash::openExecutable(path);
    if (!raw && (raw.error() == Error::IsDir || raw.error() == Error::PrivateFileNotRegular)) {
      return fail(Error::RunTargetUnreadable);
    }
    opened = KEL_TRY(std::move(raw));
  }
  auto exe = build_hash::Executable::fromOwnedFile(std::move(opened), kMaxImageBytes, deadline_ms, cache);
  if (!exe) {
    if (exe.error() == Error::InvalidExecutable) return fail(Error::RunTargetUnreadable);
    if (exe.error() == Error::DaemonBuildOrderUnreadable) {
      build_order::Refusal local;
      local.setLabels(errorName(Error::DaemonBuildOrderUnreadable), build_order::UnknownBuild{},
                      build_order::UnknownBuild{}, {"local", path},
                      "Executable metadata is missing or invalid. Use the updated bundled/sibling backend, or "
                      "rebuild this artifact.");
      if (refusal) *refusal = local;
      log.warn("{}", local.message());
    }
    return fail(exe.error());
  }
  int fd = exe->file().handle();
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(Error::Unseekable);
  unsigned char head[64];
  ssize_t n = ::read(fd, head, sizeof head);
  if (n < 0) return fail(fileError(errno));
  if (isMachO({head, static_cast<std::size_t>(n)})) {
    log.err("run target {} is a Mach-O (macOS) executable; repoint KEL_BINARY_PATH", text_sanitize::escapeControlsForLog(path));
    return fail(Error::RunTargetNotExecutableHere);
  }
  SelectedImage selected;
  selected.executable = std::move(*exe);
  return selected;
}

bool SelectedImage::matches(const build_hash::CurrentImage& image) const {
  return executable.build() == build_order_marker::ownBuild() && executable.digest() == image.digest();
}

HandoffCopy::HandoffCopy(HandoffCopy&& o) noexcept
    : directory_(std::move(o.directory_)), path_(std::move(o.path_)), lock_(std::move(o.lock_)) {
  // The copy left behind removes nothing when it goes.
  o.directory_.clear();
  o.path_.clear();
}

HandoffCopy::~HandoffCopy() {
  removeLogged(path_, false);
  removeLogged(directory_, true);
}

Result<HandoffCopy> HandoffCopy::prepare(const build_hash::Executable& selected, std::string_view home,
                                         std::int64_t deadline_ms) {
  // The scratch directory of the home is private like the home itself.
  std::string tmp = home_dirs::kTmp.at(home);
  KEL_TRY(fs_compat::privateDirAbsolute(tmp));
  sweepDeadHandoffCopies(home, kDeadCopyAgeS);
  std::string tmpl = tmp + "/" + std::string(kHandoffPrefix) + "XXXXXX";
  std::string dir = tmpl;
  if (!::mkdtemp(dir.data())) {
    log.warn("handoff directory {} failed errno={}", tmpl, errnoSymbol(errno));
    return fail(Error::HandoffDirectoryFailed);
  }
  HandoffCopy copy;
  copy.directory_ = dir;
  // Held from here until the copy goes: a sweep by another start leaves it.
  copy.lock_ = fs_compat::File(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!copy.lock_.isOpen()) return fail(fileError(errno));
  if (::flock(copy.lock_.handle(), LOCK_EX | LOCK_NB) != 0) return fail(Error::HandoffDirectoryFailed);
  std::string path = dir + "/" + std::string(kCopyName);
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return fail(fileError(errno));
  copy.path_ = path;
  {
    fs_compat::File writer(out);
    int in = selected.file().handle();
    // Chunks of 64 KiB: a copy of a 16 MB image in 8 KiB pieces spent more
    // in its two thousand calls than in the bytes, and much larger ones no
    // longer fit the processor's cache between the read and the write.
    std::vector<char> chunk(1 << 16);
    std::uint64_t total = 0;
    for (;;) {
      if (io_ctx::systemClock().wallMs() >= deadline_ms) return fail(Error::DaemonReadyTimeout);
      ssize_t got = ::pread(in, chunk.data(), chunk.size(), static_cast<off_t>(total));
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(fileError(errno));
      }
      if (got == 0) break;
      total += static_cast<std::uint64_t>(got);
      if (total > kMaxImageBytes) return fail(Error::RunTargetUnreadable);
      for (ssize_t done = 0; done < got;) {
        ssize_t w = ::write(out, chunk.data() + done, static_cast<std::size_t>(got - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(fileError(errno));
        }
        done += w;
      }
    }
    if (::fchmod(out, 0500) != 0) return fail(fileError(errno));
    if (::close(writer.release()) != 0) {
      log.warn("handoff close {} failed errno={}", text_sanitize::escapeControlsForLog(path), errnoSymbol(errno));
      return fail(Error::HandoffCloseFailed);
    }
  }
  int ro = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ro < 0) return fail(fileError(errno));
  fs_compat::File reopened(ro);
  struct stat st {};
  if (::fstat(ro, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes) {
    return fail(Error::InvalidExecutable);
  }
  // Equal bytes are an equal digest: the copy is compared with the selected
  // file it was made from, which still holds the bytes its digest was found
  // from, instead of being hashed; when that file has changed since, the copy
  // is hashed.
  auto compared = KEL_TRY(build_hash::sameBytesAsHashed(ro, selected, deadline_ms));
  if (compared == build_hash::Comparison::unproven) {
    auto digest = KEL_TRY(build_hash::hashRetained(ro, static_cast<std::uint64_t>(st.st_size), deadline_ms));
    compared = digest == selected.digest() ? build_hash::Comparison::same : build_hash::Comparison::different;
  }
  if (compared != build_hash::Comparison::same) return fail(Error::HandoffDigestMismatch);
  auto record = KEL_TRY(build_order::inspectOpenFileUntil(ro, deadline_ms));
  const auto* build = std::get_if<build_order::Build>(&record);
  if (!build || !(*build == selected.build())) return fail(Error::HandoffMarkerMismatch);
  return copy;
}

Error childOutcome(std::string_view text) {
  static constexpr Error kRecognised[] = {Error::DeployDowngradeRefused, Error::DaemonBuildConflict,
                                          Error::DaemonOldInstallConflict, Error::DaemonBuildOrderUnreadable};
  for (Error e : kRecognised) {
    std::string phrase = "kel: daemon ensure: " + std::string(errorName(e));
    if (text.find(phrase) != std::string_view::npos) return e;
  }
  return Error::DaemonStartupFailed;
}

std::vector<std::string> runTargetArguments(std::string_view target, std::string_view home, SchemaAuthority authority,
                                            std::int64_t remaining_ms) {
  std::vector<std::string> argv{std::string(target), std::string(keld_launcher::kDaemonVerb),
                                std::string(keld_launcher::kEnsure), std::string(keld_launcher::kHomeOption),
                                std::string(home)};
  if (authority == SchemaAuthority::deployed) argv.emplace_back(keld_launcher::kForeignHome);
  argv.push_back(keld_launcher::budgetWord(
      static_cast<std::uint32_t>(std::min<std::int64_t>(remaining_ms, keld_launcher::kBudgetMaxMs))));
  return argv;
}

Result<void> spawnRunTargetDaemon(std::string_view target, std::string_view home, SchemaAuthority authority,
                                  std::int64_t deadline_ms, std::optional<int> diagnostics_fd) {
  auto image = exe_image::read(target);
  if (!image) {
    log.err("run target {} cannot be read: {} (#377)", text_sanitize::escapeControlsForLog(target), errorName(image.error()));
    return fail(Error::RunTargetUnreadable);
  }
  if (image->format == exe_image::Format::macho) {
    log.err("run target {} is a Mach-O (macOS) executable - this platform cannot exec it, refusing the handoff. "
            "Point KEL_BINARY_PATH at a binary built for this platform, or remove it so the search finds one (#377)",
            text_sanitize::escapeControlsForLog(target));
    return fail(Error::RunTargetNotExecutableHere);
  }
  // An ensure that was itself handed the home on hands it no further.
  auto depth = ensure_lineage::childDepth(ensure_lineage::Child::handoff);
  if (!depth) {
    log.err("run target {} not started: this ensure was handed the home by another and hands it no further", text_sanitize::escapeControlsForLog(target));
    return fail(depth.error());
  }
  log.info("run target {} is not this binary - handing the daemon to it (#368)", text_sanitize::escapeControlsForLog(target));
  if (io_ctx::systemClock().wallMs() >= deadline_ms) return fail(Error::DaemonReadyTimeout);
  io_ctx::EnvMap overrides;
  overrides[std::string(env_vars::name(env_vars::Var::KEL_ENSURE_DEPTH))] = *depth;
  overrides[std::string(env_vars::name(env_vars::Var::KEL_HOME))] = std::string(home);
  overrides[std::string(env_vars::name(env_vars::Var::KEL_BINARY_PATH))] = std::string(target);
  if (!env_vars::get(env_vars::Var::PATH)) {
    overrides[std::string(env_vars::name(env_vars::Var::PATH))] = "/usr/bin:/bin:/usr/sbin:/sbin";
  }
  std::int64_t remaining = deadline_ms - io_ctx::systemClock().wallMs();
  if (remaining < 100) return fail(Error::DaemonReadyTimeout);
  process_compat::Child child(runTargetArguments(target, home, authority, remaining));
  child.env_map = &overrides;
  child.stdin_behavior = process_compat::StdIo::Ignore;
  child.stdout_behavior = process_compat::StdIo::Ignore;
  if (diagnostics_fd) child.stderr_file = *diagnostics_fd;
  child.ignore_scope = true;
  KEL_TRY_VOID(child.spawn());
  auto status = waitPidUntil(child.id, deadline_ms);
  child.forgetReaped();
  if (!status) return fail(status.error());
  if (!diagnostics_fd) {
    if (*status == 0) return {};
    return fail(Error::DaemonStartupFailed);
  }
  if (::lseek(*diagnostics_fd, 0, SEEK_SET) != 0) return fail(Error::Unseekable);
  std::string text(65536, '\0');
  const posix_compat::Filled got = posix_compat::readUpTo(*diagnostics_fd, text);
  if (got.error != 0) return fail(fileError(got.error));
  text.resize(got.count);
  for (std::size_t done = 0; done < text.size();) {
    ssize_t w = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  if (*status == 0) return {};
  return fail(childOutcome(text));
}

Result<void> ensureThroughCopy(const SelectedImage& selected, std::string_view selected_path, std::string_view home,
                               SchemaAuthority authority, std::int64_t deadline_ms) {
  auto copy = HandoffCopy::prepare(selected.executable, home, deadline_ms);
  if (!copy) {
    log.warn("handoff preparation selected={} home={} failed err={}", text_sanitize::escapeControlsForLog(selected_path), text_sanitize::escapeControlsForLog(home), errorName(copy.error()));
    return fail(copy.error());
  }
  log.info("selected target {}; executing bound copy {}", text_sanitize::escapeControlsForLog(selected_path), text_sanitize::escapeControlsForLog(copy->path()));
  std::string outcome_path = copy->directory() + "/" + std::string(kOutcomeName);
  int outcome = ::open(outcome_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (outcome < 0) return fail(fileError(errno));
  auto result = spawnRunTargetDaemon(copy->path(), home, authority, deadline_ms, outcome);
  ::close(outcome);
  removeLogged(outcome_path, false);
  return result;
}

}  // namespace kel::daemon
