// Where the snapshot storage lives and how it is created the first time.
//
// Under the canonical home H:
//   H/.peek-provision.lock   empty, 0600, never removed; serialises provisioning
//   H/peek                   the storage root (0700), what provisioning returns
//   H/peek/view              0700, endpoint sockets
//   H/peek/budget            0700, lease files "0".."3" (0600)
//   H/peek/claims            0700, ".gate" (0600) and the claim files
//   H/peek/owner             0600, "dod-snapshot-storage-v2\n" + canonical H/dod
// A fresh tree is published step by step, every entry synced, verified by
// reopening it as every later user does, and rolled back (by inode) when any
// step fails, so a half-built tree is never left behind.
//
// The declared namespace is the per-account directory named by DOD_DIR (an
// empty value counts as unset), else XDG_RUNTIME_DIR + "/dod", else TMPDIR
// (or /tmp) + "/dod-<uid>"; provisioning only checks that the storage stays
// clear of it. Called by the attach client before it starts a session host;
// reentrant, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs_compat.h"

namespace kel::snapshot_storage {

inline constexpr std::uint8_t kMaxLinks = 40;

std::string declaredNamespace();

// The canonical absolute form of a path whose tail may not exist yet,
// following dangling symbolic links up to `links_left` times (SymLinkLoop).
Result<std::string> canonicalWithLinks(std::string_view path, std::uint8_t links_left);

// Creates (or verifies) the storage and returns its root: SourceRedirected,
// NamespaceOverlap, StorageConflict, ProvisionTimeout, or a file error.
Result<std::string> provision(std::string_view home, std::string_view socket_dir, std::string_view ns);

// Creates or opens the provisioning lock `name` in the home `home_fd` (a
// private regular file, the one the name gives) and takes its exclusive
// lock, retrying for 500 ms (ProvisionTimeout). Closing the file drops it.
Result<fs_compat::File> takeProvisionLock(int home_fd, const char* name);
// The open lock `lock_fd` is a private regular file and the entry `name` in
// `home_fd` is that same file: FileNotFound or StorageConflict otherwise.
Result<void> verifyLock(int home_fd, int lock_fd, std::string_view name);

// A whole-path lexical containment test: B equals A or lies below it.
bool contains(std::string_view a, std::string_view b);

}  // namespace kel::snapshot_storage
