// Publishing a generation on the persist worker thread: new data goes into
// the slots the committed manifest does not name (or after the committed
// end of the history file), the manifest is replaced between two directory
// syncs, and only then are superseded files deleted.
#include <fcntl.h>

#include "base/log.h"
#include "base/private_file.h"
#include "termio/persisted_scrollback.h"

namespace kel::termio::persisted_scrollback {
namespace {

// Moves a state directory from one committed generation to the next so that a crash at any step
// leaves a manifest whose files are intact. publishImpl prepares the directory and reads the
// committed manifest, and publishGeneration writes the data, commits and cleans up. The next
// manifest is built up along the way, with whatever the capture does not bring carried over from
// the committed one. Progress is filled in as steps finish, so after an error the caller can still
// tell what was written.
constexpr auto log = kel::log::scoped("persisted_scrollback");
constexpr std::uint16_t kFinishTag = 6;

// Only a missing or malformed manifest means "nothing committed"; any other
// failure (a newer store version among them) must leave the files alone.
bool manifestAbsent(Error e) {
  // FileTooLarge belongs here because readManifest caps its read at kManifestLen, so an overlong
  // manifest fails with it before it can be decoded.
  return e == Error::FileNotFound || e == Error::InvalidManifest || e == Error::FileTooLarge;
}

// The committed generation keeps its history only inside a finish-form
// ready file, which the new generation would drop without a history file.
Result<void> finishSuccessorGuard(const fs_compat::Dir& dir, const Capture& capture,
                                  const Manifest& committed) {
  if (readySlotIsFinishSnapshot(*capture.ready)) return {};
  if (committed.ready_size == 0) return {};
  const Bytes old = KEL_TRY(readCommittedReady(dir, committed));
  auto last = snapshotLastRecordTag(old);
  if (!last) {
    log.warn("persisted scrollback finish classification failed phase=committed_ready err={}",
             last.error());
    return fail(last.error());
  }
  if (*last != kFinishTag) return {};
  auto pages = snapshotHistoryPageCount(old);
  if (!pages) {
    log.warn("persisted scrollback finish classification failed phase=committed_history err={}",
             pages.error());
    return fail(pages.error());
  }
  // A finish-form file without history pages loses nothing when it is replaced.
  if (*pages == 0) return {};
  log.warn("persisted scrollback publish refused phase=finish_successor reason=history_drop");
  return fail(Error::FinishHistoryDropped);
}

}  // namespace

Result<void> appendFileCommitted(const fs_compat::Dir& dir, std::string_view name,
                                 std::uint64_t committed_size, std::span<const std::uint8_t> bytes) {
  const std::string named(name);
  auto opened = private_file::openOwnedAt(dir.fd(), named.c_str(), O_RDWR);
  // Creation is allowed only when no bytes are committed. If the manifest counts on earlier bytes,
  // a missing file stays an error, since a new one could not supply them.
  if (!opened && opened.error() == Error::FileNotFound && committed_size == 0) {
    opened = private_file::openOwnedAt(dir.fd(), named.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  }
  fs_compat::File f(KEL_TRY(std::move(opened)));
  KEL_TRY_VOID(f.chmod(0600));
  const auto meta = KEL_TRY(f.stat());
  if (meta.size < committed_size) return fail(Error::CommittedHistoryTruncated);
  // Leftovers of an interrupted append are cut off first.
  if (meta.size > committed_size) KEL_TRY_VOID(f.setEndPos(committed_size));
  // With 1000 bytes committed and 1300 in the file, the file is cut to 1000 and the new bytes
  // start there. Committed bytes are not rewritten, so the old manifest still describes a valid
  // prefix.
  KEL_TRY_VOID(f.seekTo(committed_size));
  KEL_TRY_VOID(f.writeAll(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  // The data must be on disk before a manifest that names the longer size is written.
  KEL_TRY_VOID(f.sync());
  return {};
}

Result<void> publishGeneration(const fs_compat::Dir& dir, const Capture& capture,
                               const std::optional<Manifest>& committed, PublishProgress& progress) {
  Manifest next;
  next.generation = capture.manifest.generation;
  next.timestamp = capture.manifest.timestamp;
  next.cols = capture.manifest.cols;
  next.rows = capture.manifest.rows;
  next.history_pages_primary = capture.manifest.history_pages_primary;

  if (capture.ready) {
    next.ready_slot = committed ? other(committed->ready_slot) : Slot::zero;
    KEL_TRY_VOID(writeFileAtomic(dir, readyFile(next.ready_slot), *capture.ready));
    progress.ready_written = true;
    next.ready_size = capture.ready->size();
    next.ready_digest = digestBytes(*capture.ready);
  } else {
    // A capture without a ready snapshot can only build on a committed one.
    if (!committed) return fail(Error::MissingReadyCheckpoint);
    next.ready_slot = committed->ready_slot;
    next.ready_size = committed->ready_size;
    next.ready_digest = committed->ready_digest;
  }

  const HistoryWrite& hw = capture.history_primary;
  switch (hw.kind) {
    case HistoryWrite::Kind::none:
      if (committed) {
        next.history_slot = committed->history_slot;
        next.history_size = committed->history_size;
        next.history_digest = committed->history_digest;
        progress.history_primary_size_after = committed->history_size;
      } else {
        next.history_slot = Slot::zero;
        next.history_size = 0;
        // Loading compares the digest even for an empty history, so the manifest needs the digest
        // of no bytes here.
        next.history_digest = emptyFingerprint().digest;
      }
      break;
    case HistoryWrite::Kind::replace:
      next.history_slot = committed ? other(committed->history_slot) : Slot::zero;
      KEL_TRY_VOID(writeFileAtomic(dir, historyFile(next.history_slot), hw.bytes));
      next.history_digest = digestBytes(hw.bytes);
      next.history_size = hw.bytes.size();
      progress.history_primary_written = true;
      progress.history_primary_size_after = hw.bytes.size();
      break;
    case HistoryWrite::Kind::append: {
      if (!committed) return fail(Error::AppendWithoutCommittedHistory);
      if (!capture.history_fingerprint) return fail(Error::MissingHistoryFingerprint);
      const FileFingerprint& fp = *capture.history_fingerprint;
      // The fingerprint covers the whole file after the append, not just the new bytes. With 1000
      // committed and 200 new, its size must be 1200; another value means it was computed against
      // a different base.
      if (committed->history_size + hw.bytes.size() != fp.size) {
        return fail(Error::InvalidHistoryFingerprint);
      }
      KEL_TRY_VOID(appendFileCommitted(dir, historyFile(committed->history_slot),
                                       committed->history_size, hw.bytes));
      next.history_slot = committed->history_slot;
      next.history_size = fp.size;
      next.history_digest = fp.digest;
      // An empty append still opens the file and cuts leftovers, but is not reported as written.
      progress.history_primary_written = !hw.bytes.empty();
      progress.history_primary_size_after = fp.size;
      break;
    }
  }

  // Checked here because the new history size is known only after the switch, and the manifest is
  // still the old one. On refusal the committed generation stays in force, and files already
  // written to other slots are named by no manifest.
  if (committed && capture.ready && next.history_size == 0) {
    KEL_TRY_VOID(finishSuccessorGuard(dir, capture, *committed));
  }

  // The names of the new files must be durable before a manifest refers to them.
  KEL_TRY_VOID(syncDirectory(dir));
  KEL_TRY_VOID(writeFileAtomic(dir, kManifestFile, next.encode()));
  progress.manifest_committed = true;
  // If this fails, the old files are kept, because a crash could still bring back the old
  // manifest. manifest_committed is already true by then.
  KEL_TRY_VOID(syncDirectory(dir));

  if (committed) {
    // Equal slots mean the file was carried over or appended to, and deleting it would remove live
    // data.
    if (committed->ready_slot != next.ready_slot) deleteSupersededFile(dir, readyFile(committed->ready_slot));
    if (committed->history_slot != next.history_slot) {
      deleteSupersededFile(dir, historyFile(committed->history_slot));
    }
  }
  return {};
}

Result<void> publishImpl(std::string_view path, const Capture& capture, PublishProgress& progress) {
  // Loading caps its read at the same size, so a larger file could be written but not restored. It
  // is refused before the directory is touched.
  if (capture.ready && capture.ready->size() > kDataCap) {
    log.warn("persisted scrollback: rejecting oversized ready file size={} cap={}",
             capture.ready->size(), kDataCap);
    return fail(Error::ReadyTooLarge);
  }
  KEL_TRY_VOID(ensureSessionDir(path));
  fs_compat::Dir dir = KEL_TRY(openSessionDir(path));
  KEL_TRY_VOID(secureDirectory(dir));
  std::optional<Manifest> committed;
  if (auto m = readManifest(dir)) {
    committed = *m;
  } else if (!manifestAbsent(m.error())) {
    // An unreadable manifest is not taken as an empty store, since publishing would then start at
    // slot zero and could overwrite committed files.
    return fail(m.error());
  } else if (capture.requires_committed_manifest) {
    return fail(Error::CommittedManifestUnavailable);
  }
  return publishGeneration(dir, capture, committed, progress);
}

}  // namespace kel::termio::persisted_scrollback
