#include "remote/deploy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <compare>
#include <span>
#include <variant>
#include <vector>

#include "base/assert.h"
#include "base/build_order.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/text_sanitize.h"
#include "base/version_verbose.h"
#include "remote/orchestrator.h"
#include "session_host/term_process.h"

namespace kel::deploy {
namespace {

using std::string;
using std::string_view;
using Kind = LauncherInstall::Outcome::Kind;
using Step = LauncherInstall::Step;

constexpr auto kLog = log::scoped("deploy");
constexpr std::int64_t kLockWaitMs = 7000;
constexpr std::int64_t kPayloadHashMs = 7000;
constexpr std::int64_t kVersionRunMs = 5000;
constexpr int kNameAttempts = 128;
constexpr std::size_t kMemberReadBytes = 8192;
constexpr std::size_t kMemberWriteBytes = std::size_t{1} << 20;

// One counter for every generation directory and member temporary file of
// this process: together with the pid it keeps names apart within a host.
std::atomic<std::uint64_t> local_launcher_seq{0};

constexpr std::array<string_view, 4> kPayloadNames = {"keld-linux-x86_64", "keld-linux-aarch64", "keld-macos-x86_64",
                                                      "keld-macos-aarch64"};

string dirOf(string_view path) {
  auto slash = path.rfind('/');
  if (slash == string_view::npos || slash == 0) return "/";
  return string(path.substr(0, slash));
}

string baseOf(string_view path) {
  auto slash = path.rfind('/');
  return string(slash == string_view::npos ? path : path.substr(slash + 1));
}

Result<void> syncDir(const string& path) {
  auto dir = KEL_TRY(fs_compat::openDirAbsolute(path));
  return posix_compat::fsync(dir.fd());
}

// Whether `a` should replace a marked installed build `b`: only a strictly
// newer build does (equal builds with other bytes keep what is installed).
bool replaces(const build_order::Build& a, const build_order::Build& b) {
  return build_order::Build::order(a, b) == std::strong_ordering::greater;
}

// The build an installed launcher without a record reports about itself,
// run with a fixed environment: replace or keep.
Kind decideByRunning(const LauncherInstall& install) {
  io_ctx::EnvMap env{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                     {"HOME", install.home},
                     {"KEL_HOME", install.home},
                     {"KEL_AGENT", "none"}};
  const string args[] = {install.launcher};
  auto ran = term_process::runWith("exec \"$1\" version --verbose", env, posix_compat::monotonicMs() + kVersionRunMs,
                                   args);
  Error failure = Error::InstalledBuildOrderUnreadable;
  if (!ran) failure = ran.error();
  if (!ran || !WIFEXITED(ran->status) || WEXITSTATUS(ran->status) != 0) {
    kLog.warn("launcher build order unreadable at {}: {}; left in place", install.launcher, errorName(failure));
    return Kind::kept_other;
  }
  auto seen = version_verbose::parse(ran->output());
  if (!seen) return Kind::kept_other;
  const auto& own = install.executable.build();
  if (auto* marked = std::get_if<build_order::Build>(&seen->order)) {
    return replaces(own, *marked) ? Kind::needs_lock : Kind::kept_other;
  }
  if (std::holds_alternative<build_order_marker::Unmarked>(seen->order)) {
    auto legacy = build_order::LegacyBuild::init(seen->version, "unknown");
    if (!legacy) return Kind::kept_other;
    return legacy->newerThan(own) ? Kind::kept_other : Kind::needs_lock;
  }
  return Kind::kept_other;
}

// Keeps the two newest generations besides `current` and removes the rest.
void pruneLauncherGenerations(const string& bin, const string& current) {
  struct Retained {
    std::int64_t mtime = 0;
    string path;
  };
  auto dir = fs_compat::openDirAbsolute(bin, {.iterate = true});
  if (!dir) {
    kLog.warn("launcher generation prune in {}: {}", bin, errorName(dir.error()));
    return;
  }
  std::vector<Retained> found;
  auto it = dir->iterate();
  for (;;) {
    auto entry = it.next();
    if (!entry) {
      kLog.warn("launcher generation prune in {}: {}", bin, errorName(entry.error()));
      return;
    }
    if (!*entry) break;
    if (!orchestrator::isLauncherGeneration((*entry)->name)) continue;
    string path = bin + "/" + (*entry)->name;
    if (path == current) continue;
    auto st = dir->statFile((*entry)->name);
    if (!st || st->kind != fs_compat::Kind::directory) continue;
    found.push_back({st->mtime, std::move(path)});
  }
  std::sort(found.begin(), found.end(), [](const Retained& a, const Retained& b) {
    return a.mtime != b.mtime ? a.mtime > b.mtime : a.path > b.path;
  });
  for (std::size_t i = 2; i < found.size(); ++i) {
    if (auto gone = fs_compat::deleteTreeAbsolute(found[i].path); !gone) {
      kLog.warn("launcher generation prune in {}: {}", bin, errorName(gone.error()));
    }
  }
}

// One payload member of a generation being built: a current member carried
// over, or a bundle payload kept open since it was hashed, so the bytes
// copied are the bytes checked.
struct Member {
  string_view name;
  std::optional<fs_compat::File> kept;
  std::optional<build_hash::Executable> bundled;
  const fs_compat::File& source() const { return kept ? *kept : bundled->file(); }
};

Result<std::optional<fs_compat::File>> openIfPresent(const string& path) {
  auto file = build_hash::openExecutable(path);
  if (file) return std::optional<fs_compat::File>(std::move(*file));
  if (file.error() == Error::FileNotFound) return std::optional<fs_compat::File>();
  return fail(file.error());
}

// Switches the launcher to the filled generation: a link built inside it is
// renamed over the launcher, with the directories synced around the rename.
// `switched` tells the caller the launcher already names the generation.
Result<void> switchLauncher(const string& generation, const string& bin, const string& launcher, bool& switched) {
  string name = baseOf(generation);
  string link = generation + "/launcher";
  auto gen_dir = KEL_TRY(fs_compat::openDirAbsolute(generation));
  KEL_TRY_VOID(gen_dir.symLink(name + "/keld", "launcher"));
  KEL_TRY_VOID(syncDir(generation));
  auto bin_dir = KEL_TRY(fs_compat::openDirAbsolute(bin));
  KEL_TRY_VOID(posix_compat::fsync(bin_dir.fd()));
  KEL_TRY_VOID(fs_compat::renameAbsolute(link, launcher));
  switched = true;
  KEL_TRY_VOID(posix_compat::fsync(bin_dir.fd()));
  bin_dir.close();
  if (auto left = fs_compat::deleteFileAbsolute(link); !left && left.error() != Error::FileNotFound) {
    return fail(left.error());
  }
  return {};
}

}  // namespace

std::optional<string> foreignLauncherEntry(string_view launcher) {
  KEL_ASSERT(launcher.starts_with("/"));
  const string named(launcher);
  struct stat st {};
  if (::lstat(named.c_str(), &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (!S_ISLNK(st.st_mode)) return named;
  auto target = fs_compat::readLinkAbsolute(launcher);
  if (!target || target->empty()) return std::nullopt;
  const string behind = target->front() == '/' ? *target : dirOf(launcher) + "/" + *target;
  if (::lstat(behind.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  return behind;
}

Result<std::optional<string>> selectedGeneration(string_view launcher) {
  KEL_ASSERT(launcher.starts_with("/"));
  auto target = fs_compat::readLinkAbsolute(launcher);
  if (!target) {
    // Missing, or a plain file (an older installation): nothing selected.
    if (target.error() == Error::FileNotFound || target.error() == Error::NotLink) {
      return std::optional<string>();
    }
    return fail(target.error());
  }
  auto slash = target->find('/');
  if (slash == string::npos || target->substr(slash + 1) != "keld") return std::optional<string>();
  string dir = target->substr(0, slash);
  if (!orchestrator::isLauncherGeneration(dir)) return std::optional<string>();
  string path = dirOf(launcher) + "/" + dir;
  auto st = fs_compat::Dir::cwd().statFile(path);
  if (!st) {
    if (st.error() == Error::FileNotFound) return std::optional<string>();
    return fail(st.error());
  }
  return std::optional<string>(path);
}

Result<std::optional<string>> findAppGeneration(const app_home::Receipt::Identity& expected, string_view home) {
  auto matching = [&](const string& dir) -> Result<bool> {
    auto receipt = KEL_TRY(app_home::Receipt::read(dir));
    return receipt && receipt->matches(expected);
  };
  const string bin = string(home) + "/bin";
  if (auto selected = KEL_TRY(selectedGeneration(bin + "/keld")); selected && KEL_TRY(matching(*selected))) {
    return selected;
  }
  auto dir = fs_compat::openDirAbsolute(bin, {.iterate = true});
  if (!dir) {
    if (dir.error() == Error::FileNotFound) return std::optional<string>();
    return fail(dir.error());
  }
  auto it = dir->iterate();
  for (;;) {
    auto entry = KEL_TRY(it.next());
    if (!entry) return std::optional<string>();
    if (!orchestrator::isLauncherGeneration(entry->name)) continue;
    string path = bin + "/" + entry->name;
    auto st = KEL_TRY(dir->statFile(entry->name));
    if (st.kind != fs_compat::Kind::directory) continue;
    if (KEL_TRY(matching(path))) return std::optional<string>(std::move(path));
  }
}

Result<std::optional<string>> appPayloadGeneration(const app_home::Backend& backend) {
  return findAppGeneration({backend.binding, backend.build, backend.digest}, backend.binding.home);
}

Result<string> createLauncherGeneration(const string& bin_dir, string_view nonce) {
  const string pid = std::to_string(::getpid());
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::uint64_t seq = local_launcher_seq.fetch_add(1);
    string path = bin_dir + "/.keld-set." + pid + "." + std::to_string(seq) + "." + string(nonce);
    // Made private, then opened to 0755 whatever the umask: a permissive
    // umask must not leave a world-writable directory of executables.
    auto made = fs_compat::makeDirAbsolute(path, 0700);
    if (made) {
      auto opened = fs_compat::openDirAbsolute(path, {.follow_symlinks = false});
      auto widened = opened ? opened->chmod(0755) : Result<void>(fail(opened.error()));
      if (!widened) {
        if (auto removed = fs_compat::deleteDirAbsolute(path); !removed) {
          kLog.warn("launcher generation cleanup {}: {}", text_sanitize::escapeControlsForLog(path), errorName(removed.error()));
        }
        return fail(widened.error());
      }
      return path;
    }
    if (made.error() != Error::PathAlreadyExists) return fail(made.error());
  }
  return fail(Error::LauncherGenerationNamesExhausted);
}

namespace {

// Asks the kernel to start writing a range of the file now. Only a hint
// that lets the disk work while the copy goes on; durability still comes
// from the fsync, so a failure here changes nothing.
void startWriteback(int fd, off_t offset, off_t length) {
#ifdef __linux__
  (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)length;
#endif
}

}  // namespace

Result<void> copyGenerationMember(const fs_compat::File& source, const string& generation, string_view member) {
  if (::lseek(source.handle(), 0, SEEK_SET) != 0) return fail(Error::Unseekable);
  private_file::Replacement file =
      KEL_TRY(private_file::Replacement::begin(AT_FDCWD, generation + "/" + string(member), 0755));
  fs_compat::File out(file.fd());
  auto copied = [&]() -> Result<void> {
    // Reads of 8192 bytes gathered into large writes, each handed to the
    // disk at once: the member's fsync then waits only for the tail of the
    // file instead of for all of it, and a 15 MB member costs one write per
    // mebibyte rather than nearly two thousand.
    std::vector<char> gathered(kMemberWriteBytes);
    std::size_t fill = 0;
    off_t written = 0;
    auto flush = [&]() -> Result<void> {
      if (fill == 0) return {};
      KEL_TRY_VOID(out.writeAll(string_view(gathered.data(), fill)));
      startWriteback(out.handle(), written, static_cast<off_t>(fill));
      written += static_cast<off_t>(fill);
      fill = 0;
      return {};
    };
    fs_compat::File borrowed(source.handle());
    for (;;) {
      auto n = borrowed.read(std::span<char>(gathered.data() + fill, kMemberReadBytes));
      if (!n) {
        borrowed.release();
        return fail(n.error());
      }
      if (*n == 0) break;
      fill += *n;
      if (gathered.size() - fill < kMemberReadBytes) {
        if (auto w = flush(); !w) {
          borrowed.release();
          return w;
        }
      }
    }
    borrowed.release();
    KEL_TRY_VOID(flush());
    KEL_TRY_VOID(out.chmod(0755));
    return out.sync();
  }();
  (void)out.release();
  KEL_TRY_VOID(copied);
  return file.commit();
}

Result<std::optional<string>> publishLauncherGeneration(const build_hash::Executable& executable,
                                                        const std::optional<string>& resources,
                                                        const string& launcher, bool same_launcher, Step step) {
  const string bin = dirOf(launcher);
  std::optional<string> current;
  if (auto real = fs_compat::Dir::cwd().realpath(launcher)) {
    current = dirOf(*real);
  } else if (real.error() != Error::FileNotFound) {
    return fail(real.error());
  }
  const bool current_is_generation = current && orchestrator::isLauncherGeneration(baseOf(*current));
  bool changed = !(same_launcher && current_is_generation);
  const string lookup = current.value_or(bin);

  std::vector<Member> members;
  for (string_view name : kPayloadNames) {
    std::optional<build_hash::Executable> bundled;
    if (resources) {
      if (auto file = KEL_TRY(openIfPresent(*resources + "/" + string(name)))) {
        bundled = KEL_TRY(build_hash::Executable::fromOwnedFile(std::move(*file), UINT64_C(1) << 32,
                                                                io_ctx::systemClock().wallMs() + kPayloadHashMs));
        if (!(bundled->build() == executable.build())) return fail(Error::DaemonBuildConflict);
      }
    }
    string member_path = lookup + "/" + string(name);
    std::optional<fs_compat::File> kept;
    bool had_member = false;
    if (auto file = KEL_TRY(openIfPresent(member_path))) {
      had_member = true;
      auto seen = KEL_TRY(build_order::inspectOpenFileUntil(file->handle(), INT64_MAX));
      if (std::holds_alternative<build_order_marker::Unreadable>(seen)) return fail(Error::DaemonBuildOrderUnreadable);
      auto* marked = std::get_if<build_order::Build>(&seen);
      if (marked && build_order::Build::order(*marked, executable.build()) != std::strong_ordering::less) {
        kept = std::move(*file);
      }
    }
    if (kept) {
      members.push_back({name, std::move(kept), std::nullopt});
      continue;
    }
    // An older or unmarked member, or none: the bundle's payload replaces it,
    // and without one it is left out. Either way the set changes when there
    // was a member or there is a payload.
    if (bundled || had_member) changed = true;
    if (bundled) members.push_back({name, std::nullopt, std::move(bundled)});
  }

  if (!changed && current) return std::optional<string>(*current);
  if (step == Step::check) return std::optional<string>();

  std::array<std::uint8_t, 16> nonce_bytes{};
  io_ctx::randomBytes(nonce_bytes.data(), nonce_bytes.size());
  std::array<char, 32> nonce{};
  for (std::size_t i = 0; i < nonce_bytes.size(); ++i) hex::writeByte(nonce_bytes[i], nonce.data() + 2 * i);
  const string generation = KEL_TRY(createLauncherGeneration(bin, string_view(nonce.data(), nonce.size())));

  bool switched = false;
  auto filled = [&]() -> Result<void> {
    KEL_TRY_VOID(copyGenerationMember(executable.file(), generation, "keld"));
    for (const auto& m : members) KEL_TRY_VOID(copyGenerationMember(m.source(), generation, m.name));
    return switchLauncher(generation, bin, launcher, switched);
  }();
  // Once the launcher names the generation it must stay, even when a sync
  // after the rename failed: removing it would leave the launcher dangling.
  if (!filled && !switched) {
    string link = generation + "/launcher";
    if (auto r = fs_compat::deleteFileAbsolute(link); !r && r.error() != Error::FileNotFound) {
      kLog.warn("launcher link cleanup {}: {}", link, errorName(r.error()));
    }
    if (auto r = fs_compat::deleteTreeAbsolute(generation); !r) {
      kLog.warn("launcher generation cleanup {}: {}", generation, errorName(r.error()));
    }
    return fail(filled.error());
  }
  if (!filled) return fail(filled.error());
  return std::optional<string>(generation);
}

name_refusal::Refused<LauncherInstall::Outcome> LauncherInstall::apply(Step step) const {
  if (KEL_TRY(home_admission::appBindingPresent(home))) {
    kLog.warn("Kel.app owns {}; open its assigned app", text_sanitize::escapeControlsForLog(home));
    return fail(Error::AppOwnedHome);
  }
  std::optional<string> selected;
  if (step == Step::check) selected = KEL_TRY(selectedGeneration(launcher));

  // Equal bytes are an equal digest: comparing the launcher with the hashed
  // executable's own file answers without hashing the launcher again, and a
  // launcher unchanged since it was last found equal is not read at all.
  bool same_launcher = false;
  const build_hash::DigestCache cache(home);
  auto installed = build_hash::sameBytes(launcher, executable, &cache);
  if (installed) {
    same_launcher = *installed;
  } else if (installed.error() != Error::FileNotFound) {
    return fail(installed.error());
  }
  // A launcher other accounts may write is no longer only this account's
  // program, whatever its bytes or build: a new generation replaces it.
  struct stat target{};
  const bool open_to_others = installed && ::stat(launcher.c_str(), &target) == 0 && (target.st_mode & 022) != 0;
  if (open_to_others) same_launcher = false;
  if (installed && !same_launcher && !open_to_others) {
    auto seen = build_order::inspectFile(launcher.c_str());
    auto* marked = seen ? std::get_if<build_order::Build>(&*seen) : nullptr;
    if (marked) {
      if (!replaces(executable.build(), *marked)) return Outcome{Kind::kept_other, {}};
    } else if (step == Step::check) {
      return Outcome{Kind::needs_lock, {}};
    } else if (decideByRunning(*this) == Kind::kept_other) {
      return Outcome{Kind::kept_other, {}};
    }
  }

  std::optional<string> resources;
  if (source_kind == LauncherSource::local_copy) {
    string dir = dirOf(source);
    constexpr string_view kBundleBin = "/Contents/Resources/bin";
    if (dir.ends_with(kBundleBin)) resources = dir.substr(0, dir.size() - 4);
  }
  auto generation = KEL_TRY(publishLauncherGeneration(executable, resources, launcher, same_launcher, step));
  if (step == Step::check) {
    if (generation && selected && *generation == *selected) return Outcome{Kind::verified, *generation};
    return Outcome{Kind::needs_lock, {}};
  }
  if (!generation) return Outcome{Kind::kept_other, {}};
  pruneLauncherGenerations(dirOf(launcher), *generation);
  return Outcome{Kind::verified, *generation};
}

string executableCopyFailure(string_view dir, string_view what_for, std::uint64_t size, Error error) {
  string text = fmt::format("Couldn't copy the kel executable into {} ({}). {}", dir, errorName(error), what_for);
  if (error == Error::NoSpaceLeft || error == Error::DiskQuota) {
    text += fmt::format("; the copy needs {:.1f} MB ({} bytes) free there", static_cast<double>(size) / 1e6, size);
  }
  return text + ".";
}

name_refusal::Refused<std::optional<string>> publishProvenLauncher(const home_admission::AdmittedHome& home,
                                                                   string_view source, LauncherSource source_kind,
                                                                   const build_hash::Executable& executable,
                                                                   const LockTaker& take_lock) {
  const string bin = home.path() + "/bin";
  const string launcher = bin + "/keld";
  if (source == launcher) {
    // Running as the launcher itself: proven only when it is the very file
    // the selected generation holds.
    auto selected = KEL_TRY(selectedGeneration(launcher));
    if (!selected) return std::optional<string>();
    auto file = KEL_TRY(build_hash::openExecutable(*selected + "/keld"));
    auto theirs = KEL_TRY(build_hash::fileIdentity(file.handle()));
    auto ours = KEL_TRY(build_hash::fileIdentity(executable.file().handle()));
    return theirs == ours ? selected : std::optional<string>();
  }
  KEL_TRY_VOID(fs_compat::createDirPathWithPermissions(fs_compat::Dir::cwd(), bin, fs_compat::kDefaultDirMode));
  LauncherInstall install{executable, string(source), home.path(), launcher, source_kind};
  auto decide = [&](Step step) -> name_refusal::Refused<std::optional<string>> {
    auto outcome = KEL_TRY(install.apply(step));
    switch (outcome.kind) {
      case Kind::kept_other: return std::optional<string>();
      case Kind::verified: return std::optional<string>(std::move(outcome.path));
      case Kind::needs_lock: return fail(Error::BuildOrderLockBusy);
    }
    return fail(Error::Unexpected);
  };
  auto checked = install.apply(Step::check);
  if (!checked) return fail(checked.error());
  if (checked->kind == Kind::kept_other) return std::optional<string>();
  if (checked->kind == Kind::verified) return std::optional<string>(std::move(checked->path));

  auto lock = take_lock(io_ctx::systemClock().wallMs() + kLockWaitMs);
  if (!lock) {
    if (lock.error() != Error::BuildOrderLockBusy) return fail(lock.error());
    // Someone else held the lock throughout; their publication may already
    // have done what this one wanted.
    return decide(Step::check);
  }
  auto published = decide(Step::publish);
  lock->reset();
  return published;
}

}  // namespace kel::deploy
