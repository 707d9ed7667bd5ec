// The file primitives of the persisted-scrollback store: capped reads,
// atomic replace, directory sync, modes and the sweep of temporaries.
#include <fcntl.h>

#include <algorithm>

#include "base/io_ctx.h"
#include "base/log.h"
#include "base/out_of_memory.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/text_sanitize.h"
#include "termio/persisted_scrollback.h"

namespace kel::termio::persisted_scrollback {
namespace {

// Works on an opened directory handle and a file name, so that loading and publishing stay inside
// one directory. Reads meet in readSized, which settles the length from stat and the caller's
// bound before it allocates, and a file that ends early gives an error instead of short bytes.
// Writes replace a whole file at once, and a caller that needs the new name to survive a crash
// must follow with syncDirectory. Deletion failures are logged and not returned, while failures to
// read, write or set a mode reach the caller.
constexpr auto log = kel::log::scoped("persisted_scrollback");
constexpr std::size_t kReadChunk = 4096;

Result<fs_compat::File> openReadOnly(const fs_compat::Dir& dir, std::string_view name) {
  // The open call takes a C string and a view need not end in a zero byte, so the name is copied
  // first.
  const std::string named(name);
  return fs_compat::File(KEL_TRY(private_file::openOwnedAt(dir.fd(), named.c_str(), O_RDONLY)));
}

// Reads exactly out.size() bytes in 4 KiB steps; EndOfStream when the file
// ends first.
Result<void> readInto(fs_compat::File& f, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const std::size_t want = std::min(kReadChunk, out.size() - got);
    auto n = KEL_TRY(f.read(std::span<char>(reinterpret_cast<char*>(out.data() + got), want)));
    // A read of zero means the file ended after its size was taken. Without this return the loop
    // would spin, since got would stop growing.
    if (n == 0) return fail(Error::EndOfStream);
    got += n;
  }
  return {};
}

// With a prefix the cap is ignored and the file may be longer, which keeps bytes past a committed
// size out of the result. Without one the whole file must fit: at cap 100, a file of 100 bytes is
// read and one of 101 gives FileTooLarge, not cut bytes.
Result<Bytes> readSized(const fs_compat::Dir& dir, std::string_view name, std::uint64_t cap,
                        std::optional<std::uint64_t> prefix) {
  auto f = KEL_TRY(openReadOnly(dir, name));
  const auto meta = KEL_TRY(f.stat());
  std::uint64_t len = meta.size;
  if (prefix) {
    if (meta.size < *prefix) return fail(Error::EndOfStream);
    len = *prefix;
  } else if (meta.size > cap) {
    return fail(Error::FileTooLarge);
  }
  Bytes out;
  if (!out_of_memory::attempt([&] {
    out.resize(len);
  })) {
    return fail(Error::OutOfMemory);
  }
  KEL_TRY_VOID(readInto(f, out));
  return out;
}

Result<void> securePermissions(int fd, mode_t want) {
  const auto st = KEL_TRY(posix_compat::fstat(fd));
  // The mode is written only when it differs. With want 0600, both 0644 and 04600 lead to a chmod,
  // the second for its set-user-ID bit, while a plain 0600 is left as it is.
  if ((st.st_mode & 0777) != want || (st.st_mode & 07000) != 0) {
    KEL_TRY_VOID(posix_compat::fchmod(fd, want));
  }
  return {};
}

}  // namespace

Result<Bytes> readFileCapped(const fs_compat::Dir& dir, std::string_view name, std::uint64_t cap) {
  return readSized(dir, name, cap, std::nullopt);
}

Result<Bytes> readFilePrefix(const fs_compat::Dir& dir, std::string_view name, std::uint64_t len) {
  return readSized(dir, name, 0, len);
}

Result<Manifest> readManifest(const fs_compat::Dir& dir) {
  const auto bytes = KEL_TRY(readFileCapped(dir, kManifestFile, kManifestLen));
  return Manifest::decode(bytes);
}

// A ready size of zero gives EndOfStream without opening a file, so the caller sees a failure and
// not empty bytes. Failures are logged here, before they are passed on.
Result<Bytes> readCommittedReady(const fs_compat::Dir& dir, const Manifest& committed) {
  auto got = committed.ready_size == 0
                 ? Result<Bytes>(fail(Error::EndOfStream))
                 : readFilePrefix(dir, readyFile(committed.ready_slot), committed.ready_size);
  if (!got) {
    log.warn("persisted scrollback finish classification failed phase=committed_ready err={}",
             got.error());
  }
  return got;
}

Result<std::size_t> writeFileAtomic(const fs_compat::Dir& dir, std::string_view name,
                                    std::span<const std::uint8_t> bytes) {
  private_file::Replacement file = KEL_TRY(private_file::Replacement::begin(dir.fd(), name, 0600));
  // The file is new, so writing from its start is writing at offset 0.
  KEL_TRY_VOID(file.writeAll(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  KEL_TRY_VOID(file.commit(true));
  return bytes.size();
}

Result<void> syncDirectory(const fs_compat::Dir& dir) { return posix_compat::fsync(dir.fd()); }

// Runs after the new manifest is in place, so a file that cannot be removed costs disk space and
// does not fail the publish. A missing file is already the wanted state.
void deleteSupersededFile(const fs_compat::Dir& dir, std::string_view name) {
  auto r = dir.deleteFile(name);
  if (!r && r.error() != Error::FileNotFound) {
    log.warn("persisted scrollback: failed to remove superseded file name={} err={}", text_sanitize::escapeControlsForLog(name),
             r.error());
  }
}

// Never through a link at the name: its mode is set and its files written
// and removed through this handle, which must be the session's own
// directory, not the one a link points at.
Result<fs_compat::Dir> openSessionDir(std::string_view path) {
  return fs_compat::Dir::cwd().openDir(path, fs_compat::OpenDirOptions{.iterate = true, .follow_symlinks = false});
}

Result<void> ensureSessionDir(std::string_view path) {
  KEL_TRY_VOID(fs_compat::createDirPathWithPermissions(fs_compat::Dir::cwd(), path, 0700));
  auto dir = KEL_TRY(openSessionDir(path));
  return secureDirectory(dir);
}

Result<void> secureDirectory(const fs_compat::Dir& dir) { return securePermissions(dir.fd(), 0700); }

Result<void> secureFile(const fs_compat::Dir& dir, std::string_view name) {
  const std::string named(name);
  fs_compat::File f(KEL_TRY(private_file::openOwnedAt(dir.fd(), named.c_str(), O_RDWR)));
  return securePermissions(f.handle(), 0600);
}

Result<void> secureRecognizedLayout(const fs_compat::Dir& dir, const Manifest& manifest) {
  KEL_TRY_VOID(secureDirectory(dir));
  KEL_TRY_VOID(secureFile(dir, kManifestFile));
  // Both slots are covered, not just the named ones, since an interrupted publish can leave a file
  // in the other slot. Absence is accepted at this stage.
  for (std::string_view name : {readyFile(Slot::zero), readyFile(Slot::one),
                                historyFile(Slot::zero), historyFile(Slot::one)}) {
    auto r = secureFile(dir, name);
    if (!r && r.error() != Error::FileNotFound) return r;
  }
  // The files the manifest relies on are visited again, now with FileNotFound as an error. An
  // empty history needs no file, so it is required only when its size is not zero.
  KEL_TRY_VOID(secureFile(dir, readyFile(manifest.ready_slot)));
  if (manifest.history_size != 0) KEL_TRY_VOID(secureFile(dir, historyFile(manifest.history_slot)));
  return {};
}

// Best effort: no failure is returned, so a load goes on even when temporaries stay behind. The
// bound counts entries of any kind, matching or not.
void removeAbandonedTempFiles(const fs_compat::Dir& dir) {
  // A fresh handle: iteration reads from the descriptor's offset.
  auto listing = dir.openDir(".", fs_compat::OpenDirOptions{.iterate = true});
  if (!listing) {
    log.warn("persisted scrollback: temporary sweep stopped err={}", listing.error());
    return;
  }
  auto it = listing->iterate();
  std::size_t examined = 0;
  for (;;) {
    if (examined == kTempSweepBound) {
      log.warn("persisted scrollback: temporary sweep bound reached max={}", kTempSweepBound);
      return;
    }
    auto entry = it.next();
    if (!entry) {
      log.warn("persisted scrollback: temporary sweep stopped err={}", entry.error());
      return;
    }
    if (!*entry) return;
    ++examined;
    const auto& e = **entry;
    // Older kels named their temporaries with their own prefix.
    if (e.kind != fs_compat::Kind::file || !(TempFileName::matches(e.name) || private_file::isTemporaryName(e.name)))
      continue;
    auto r = dir.deleteFile(e.name);
    if (r) {
      log.info("persisted scrollback: removed abandoned temporary name={}", text_sanitize::escapeControlsForLog(e.name));
    } else if (r.error() != Error::FileNotFound) {
      log.warn("persisted scrollback: failed to remove abandoned temporary name={} err={}", text_sanitize::escapeControlsForLog(e.name),
               r.error());
    }
  }
}

}  // namespace kel::termio::persisted_scrollback
