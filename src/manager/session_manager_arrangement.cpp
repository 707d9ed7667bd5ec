// Writing the arrangement file: the version-2 document rendered by hand in
// its fixed member order, the pruning and the size bound applied before
// every write, the atomic replacement and the write that only the
// workspace's writer may make.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/errno_error.h"
#include "base/log.h"
#include "base/observability.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/text_sanitize.h"
#include "manager/session_manager.h"
#include "state/owned_files.h"
#include "state/shell_identity.h"

namespace kel::session_manager {
namespace {

// Turns the window tree, close intents, closed windows and presentation seeds into one JSON
// document and replaces the arrangement file with it. The claimed write takes the writer guard,
// then arrangement_write_mutex, then the state mutex; it renders or checks a snapshot, releases
// the state mutex for the disk work, and retakes it to settle the dirty flag. The serializers
// expect the state mutex to be held by their caller. The bounded serializer also changes the tree,
// because what it prunes leaves memory as well as the document.
constexpr auto kLog = log::scoped("session_manager");
// Byte limits of 1 MiB for the closed windows and 3 MiB for the whole document. Exceeding either
// one evicts closed windows and nothing else, so a document without closed windows is returned
// whatever its size.
constexpr std::size_t kClosedSectionMax = 1'048'576;
constexpr std::size_t kDocumentMax = 3'145'728;

// An unset title is written as null, while an unset userTitle leaves its key out. A tab must have
// a tree, which is dereferenced without a test.
void writeTabsJson(std::string& out, const std::vector<TabState>& tabs) {
  out += '[';
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    const TabState& t = tabs[i];
    if (i > 0) out += ',';
    out += "{\"title\":";
    if (t.title) log::writeJsonString(out, *t.title);
    else out += "null";
    if (t.user_title) {
      out += ",\"userTitle\":";
      log::writeJsonString(out, *t.user_title);
    }
    out += ",\"tree\":";
    t.tree->writeJson(out);
    out += '}';
  }
  out += ']';
}

void writeOptionalString(std::string& out, const std::optional<std::string>& s) {
  if (s) log::writeJsonString(out, *s);
  else out += "null";
}

// A 64-bit float as a JSON number that reads back as the same value.
void writeNumber(std::string& out, double d) { out += fmt::format("{}", d); }

// The strings of a record counted as they would be quoted: its leaves and
// the backing names of its presentation.
std::size_t recordStringBytes(const ClosedWindow& record) {
  // This is a floor for the rendered size: two quotes are added to each string and escapes are not
  // counted, so a 36-byte name adds 38. It lets the caller rule out a huge record without
  // rendering it.
  std::size_t total = 0;
  for (const auto& t : record.window.tabs) {
    std::vector<std::string_view> names;
    t.tree->collectShellNames(names);
    for (auto n : names) total += n.size() + 2;
  }
  const auto& p = record.presentation.parsed;
  if (p.selectedTabBackingID) total += p.selectedTabBackingID->size() + 2;
  for (const auto& tab : p.tabs) {
    total += tab.anchor.size() + 2;
    if (tab.focusedBackingID) total += tab.focusedBackingID->size() + 2;
  }
  if (p.group) {
    for (const auto& slot : p.group->slots) total += slot.anchor.size() + 2;
  }
  return total;
}

// The home itself, made private when absent; one that exists is the
// user's (its path is resolved on purpose) and keeps its mode.
bool makeHome(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

}  // namespace

// An absent frame, selected id or group is written as null and an empty tab list as [], so the
// four top-level keys are present for every presentation.
void writePresentationJson(std::string& out, const window_restore::Presentation& p) {
  out += "{\"frame\":";
  if (p.frame) {
    out += "{\"x\":";
    writeNumber(out, p.frame->x);
    out += ",\"y\":";
    writeNumber(out, p.frame->y);
    out += ",\"width\":";
    writeNumber(out, p.frame->width);
    out += ",\"height\":";
    writeNumber(out, p.frame->height);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"selectedTabBackingID\":";
  writeOptionalString(out, p.selectedTabBackingID);
  out += ",\"tabs\":[";
  for (std::size_t i = 0; i < p.tabs.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"anchor\":";
    log::writeJsonString(out, p.tabs[i].anchor);
    out += ",\"focusedBackingID\":";
    writeOptionalString(out, p.tabs[i].focusedBackingID);
    out += '}';
  }
  out += "],\"group\":";
  if (p.group) {
    out += "{\"token\":";
    log::writeJsonString(out, p.group->token);
    out += ",\"selectedSlot\":";
    out += std::to_string(p.group->selectedSlot);
    out += ",\"slots\":[";
    for (std::size_t i = 0; i < p.group->slots.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"anchor\":";
      log::writeJsonString(out, p.group->slots[i].anchor);
      out += ",\"slot\":";
      out += std::to_string(p.group->slots[i].slot);
      out += '}';
    }
    out += "]}";
  } else {
    out += "null";
  }
  out += '}';
}

void writeClosedWindowJson(std::string& out, const ClosedWindow& record) {
  out += "{\"id\":";
  out += std::to_string(record.window.window_id);
  out += ",\"closedAt\":";
  log::writeJsonString(out, record.closed_at);
  out += ",\"presentation\":";
  writePresentationJson(out, record.presentation.parsed);
  out += ",\"tabs\":";
  writeTabsJson(out, record.window.tabs);
  out += '}';
}

std::string SessionManager::serializeLocalArrangementUnboundedLocked() {
  std::string out;
  out.reserve(256);
  out += "{\"version\":2,\"tree\":{\"shellPrefix\":";
  log::writeJsonString(out, tree.shell_prefix);
  out += ",\"projectRoot\":";
  writeOptionalString(out, tree.project_root);
  out += ",\"windows\":[";
  // Windows without tabs are left out, so the comma follows the first flag and not the index. With
  // an empty window ahead of a full one, an index test would put a comma right after the bracket.
  std::size_t skipped = 0;
  std::string skipped_ids;
  bool first = true;
  for (const auto& w : tree.windows) {
    if (w.tabs.empty()) {
      ++skipped;
      appendWindowIdForLog(skipped_ids, w.window_id);
      continue;
    }
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    out += std::to_string(w.window_id);
    // Whatever value kind holds, it is written as recovered; an unset kind leaves the key out.
    if (w.kind) out += ",\"kind\":\"recovered\"";
    out += ",\"tabs\":";
    writeTabsJson(out, w.tabs);
    out += '}';
  }
  out += "]}";
  if (skipped > 0) {
    kLog.warn("workspace tree serialization found {} window(s) with no tabs; omitted ids={} (corrupt in-memory state)",
              skipped, skipped_ids);
  }

  // Intents that do not parse as split backing ids stay in memory and are not written. The views
  // point into close_intents, which must not change until they are written. Sorting makes the text
  // independent of the order in which the container yields them.
  std::vector<std::string_view> intents;
  for (const auto& id : close_intents) {
    if (shell_identity::parseSplitBackingId(id)) intents.push_back(id);
  }
  std::stable_sort(intents.begin(), intents.end());
  out += ",\"closeIntents\":[";
  for (std::size_t i = 0; i < intents.size(); ++i) {
    if (i > 0) out += ',';
    log::writeJsonString(out, intents[i]);
  }
  out += "],\"borrowedShells\":[]";
  // Unlike closeIntents, the closedWindows and presentationSeeds keys are dropped when there is
  // nothing to list.
  if (!tree.closed_windows.empty()) {
    out += ",\"closedWindows\":[";
    for (std::size_t i = 0; i < tree.closed_windows.size(); ++i) {
      if (i > 0) out += ',';
      writeClosedWindowJson(out, tree.closed_windows[i]);
    }
    out += ']';
  }
  if (!tree.presentation_seeds.empty()) {
    out += ",\"presentationSeeds\":[";
    for (std::size_t i = 0; i < tree.presentation_seeds.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"windowId\":";
      out += std::to_string(tree.presentation_seeds[i].window_id);
      out += ",\"presentation\":";
      writePresentationJson(out, tree.presentation_seeds[i].presentation.parsed);
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::string SessionManager::serializeLocalArrangementLocked() {
  // A closed window is remembered only while one of its shells waits for
  // its close to be confirmed.
  for (std::size_t i = 0; i < tree.closed_windows.size();) {
    // With no close intents at all, keep stays false and the record is evicted without walking its
    // tabs.
    bool keep = false;
    if (!close_intents.empty()) {
      for (const auto& t : tree.closed_windows[i].window.tabs) {
        std::vector<std::string_view> names;
        t.tree->collectShellNames(names);
        for (auto n : names) keep = keep || close_intents.contains(std::string(n));
      }
    }
    if (keep) ++i;
    else tree.evictOldRecord(i);
  }

  // A seed lives only as long as its window. Its group first loses the slots whose anchor no tab
  // of that window references, and a group left without slots is reset.
  for (std::size_t i = 0; i < tree.presentation_seeds.size();) {
    auto& seed = tree.presentation_seeds[i];
    const WindowState* window = nullptr;
    for (const auto& w : tree.windows) {
      if (w.window_id == seed.window_id) {
        window = &w;
        break;
      }
    }
    if (window == nullptr) {
      tree.presentation_seeds.erase(tree.presentation_seeds.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    auto& group = seed.presentation.parsed.group;
    if (group) {
      if (window->tabs.empty() || group->slots.empty()) {
        group.reset();
      } else {
        std::erase_if(group->slots, [&](const window_restore::Slot& slot) {
          for (const auto& t : window->tabs) {
            if (t.tree->referencesShell(slot.anchor)) return false;
          }
          return true;
        });
        if (group->slots.empty()) group.reset();
      }
    }
    // The selected tab and the tab list do not keep a seed alive; it needs a frame or a group.
    if (!seed.presentation.parsed.frame && !seed.presentation.parsed.group) {
      tree.presentation_seeds.erase(tree.presentation_seeds.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }

  // The document is rendered again after each eviction, since the text has changed. The loop ends
  // because each round gives up one record, and with none left the size is no longer tested.
  for (;;) {
    std::string doc = serializeLocalArrangementUnboundedLocked();
    if (tree.closed_windows.empty()) return doc;
    // Two bytes stand for the brackets and one more for a comma after each record. Two 100-byte
    // records count as 204 though they render as 203, so the estimate errs on the high side.
    std::size_t closed = 2;
    for (const auto& record : tree.closed_windows) {
      const std::size_t strings = recordStringBytes(record);
      // The strings alone already exceed the limit, so the record is not rendered and the test
      // below is bound to fail.
      if (strings > kClosedSectionMax) {
        closed += strings;
        continue;
      }
      std::string one;
      writeClosedWindowJson(one, record);
      closed += one.size() + 1;
    }
    if (closed <= kClosedSectionMax && doc.size() <= kDocumentMax) return doc;
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < tree.closed_windows.size(); ++i) {
      // The strict comparison means that, among equal closed_at values, the lowest index is
      // evicted.
      if (tree.closed_windows[i].closed_at < tree.closed_windows[oldest].closed_at) oldest = i;
    }
    tree.evictOldRecord(oldest);
  }
}

Result<void> SessionManager::writeLocalArrangementJson(std::string_view bytes) {
  // Private from the start: the arrangement names the user's shells and
  // project directories.
  if (!makeHome(home)) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  const std::string dir_path = home + "/arrangements";
  // The path must be dir_path, a slash and the file name, because the name is cut out by length
  // below. With /h/arrangements, 15 bytes long, the name starts at offset 16.
  const std::string path = KEL_TRY(arrangementFilePath(home, workspace_slug));
  // The document is written through the directory's handle: a link at its
  // name is refused (and named here, since no verb tells it), never written
  // through.
  auto dir = owned_files::openPrivateDir(dir_path);
  if (!dir) {
    if (const std::string told = dir.error().sentence(); !told.empty())
      kLog.warn("local arrangement not written: {}", text_sanitize::escapeControlsForLog(told));
    return fail(dir.error().error);
  }
  // Synced before the rename and the directory after it, so a crash leaves
  // the old document or the new one, never an empty file.
  KEL_TRY_VOID(private_file::writeOwnedAt(dir->fd(), path.substr(dir_path.size() + 1).c_str(), bytes, 0600, true));
  return posix_compat::fsync(dir->fd());
}

// Without a source the current state is rendered here; with one, its ready-made JSON is written if
// it is still current. A busy guard is an error, but a lost claim, a teardown, a clean state or an
// outdated source returns success with nothing written.
Result<void> SessionManager::writeClaimedLocalArrangementJson(const LocalArrangementSource& source) {
  auto attempt = KEL_TRY(arrangement_store::tryAcquireWriterGuard(home, workspace_slug));
  if (!attempt) return fail(Error::WorkspaceWriterBusy);
  // Held until return, so the guard covers the disk write as well as the claim check.
  arrangement_store::WriterGuard guard = std::move(*attempt);
  if (!workspace_writer_claimed) return {};
  if (!KEL_TRY(guard.ownsClaim(workspace_writer_token))) return {};

  // Taken before the state mutex and kept through the write, so an older snapshot cannot land on
  // disk after a newer one.
  std::lock_guard write_lock(arrangement_write_mutex);
  std::unique_lock lock(mutex);
  if (teardown_in_progress) return {};
  std::string rendered;
  std::uint64_t generation = 0;
  std::uint64_t revision = 0;
  std::string_view bytes;
  if (!source) {
    if (!local_arrangement_dirty) return {};
    rendered = serializeLocalArrangementLocked();
    // Read after rendering, so that tree changes made by pruning belong to the snapshot being
    // tracked.
    generation = arrangement_flush_generation;
    revision = tree.revision;
    bytes = rendered;
  } else {
    if (source->generation != arrangement_flush_generation || source->revision != tree.revision) return {};
    generation = source->generation;
    revision = source->revision;
    bytes = source->json;
  }
  // The disk work and its syncs run without the state mutex. The bytes stay valid because they
  // belong to the local string or to the caller's source.
  lock.unlock();
  KEL_TRY_VOID(writeLocalArrangementJson(bytes));
  lock.lock();
  // A change made during the write keeps the flag set for a later write: if revision 7 was written
  // and the tree is now at 8, the state is still dirty.
  if (arrangement_flush_generation == generation && tree.revision == revision) local_arrangement_dirty = false;
  return {};
}

}  // namespace kel::session_manager
