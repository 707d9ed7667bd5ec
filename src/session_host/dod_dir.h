// The per-shell state directory "<home>/dod/state/<backing id>" under the
// session socket directory, the check that a session name is safe to build
// paths from, the resurrect marker ".kel-resurrect", the observed sidecar
// files the host keeps current ("kel-title", "kel-cwd", "kel-fg",
// "kel-title-restored"), the quarantine of a state directory that cannot be
// read, and the revert of a resurrect hand-over.
//
// Sidecars hold the value's bytes exactly, no terminator; they are written
// whole by create-and-truncate (0600) without a temporary, so a reader may
// see a short file. The state directory is created 0700. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs_compat.h"

namespace kel::dod_dir {

inline constexpr std::string_view kResurrectMarker = ".kel-resurrect";
inline constexpr std::string_view kParkedLabelsPrefix = ".kel-labels-parked-";
inline constexpr std::string_view kLabelsFile = "kel-labels";

// A session name fit for paths: not empty, not "." or "..", no "/" and no
// NUL. InvalidSessionName otherwise.
Result<void> checkSessionName(std::string_view name);

// "<socket dir>/state/<session>"; InvalidSessionName for an unsafe name,
// BadPathName for a socket directory that is not absolute.
Result<std::string> shellStateDirUnderSocketDir(std::string_view socket_dir, std::string_view session);
// "<home>/dod/state/<backing>".
Result<std::string> shellStateDirPath(std::string_view home, std::string_view backing);

// Whether the two directories a state directory lies in ("<socket dir>"
// and "<socket dir>/state") are still directories and not links: a running
// host writes, renames and deletes its shell's state by that path for as
// long as it runs, and a link another process put at either name meanwhile
// would take all of it to wherever the link points. NotDir when one is a
// link or anything else but a directory; an absent one is left to the
// maker. Every writer, mover and remover below asks it first.
Result<void> refuseReplacedParents(std::string_view state_dir);

// The same for one directory kel makes or opens by path below a home (the
// socket directory, for its watch directory and journals): NotDir when a
// link or anything but a directory lies at its name; an absent one is left
// to the maker.
Result<void> refuseReplacedDir(std::string_view dir);

// Deletes a state directory tree; a missing one is fine.
Result<void> deleteStateDir(std::string_view path);

// Creates the state directory and its missing parents, 0700.
Result<void> ensureStateDir(std::string_view path);

// False for a missing directory or marker; other failures are returned.
Result<bool> hasResurrectMarker(std::string_view state_dir);
// Deletes the marker and every parked labels file; failures are ignored.
void clearResurrectMarker(std::string_view state_dir);
// An empty marker (0600), creating the directory when missing.
Result<void> writeResurrectMarker(std::string_view state_dir);

enum class ObservedSidecar : std::uint8_t { title = 0, cwd = 1, restored_title = 2, foreground = 3 };
std::string_view fileName(ObservedSidecar which);

// A file of the shell's state directory written whole: a fresh file beside
// it renamed over the name (private_file::writeOwnedAt), never written
// through a pipe, a link or another name of some file left there.
Result<void> writeStateFile(std::string_view state_dir, std::string_view name, std::string_view data);

// A file of the shell's state directory read whole, at most `max_bytes`:
// FileNotFound when absent; a pipe, a link, a directory or another owner's
// file at the name is refused at once (never waited on or followed).
Result<std::string> readStateFile(const fs_compat::Dir& dir, std::string_view name, std::size_t max_bytes);
// Creates the directory when missing, then writes the file whole (0600).
Result<void> writeObservedSidecar(std::string_view state_dir, ObservedSidecar which, std::string_view data);
// Deletes the file; a missing directory or file is success.
Result<void> clearObservedSidecar(std::string_view state_dir, ObservedSidecar which);

// "<state dir>.corrupt" is removed and the state directory moved there. A
// missing state directory is success.
Result<void> quarantineCorruptStateDir(std::string_view state_dir);

// Moves the successor's state directory back to the predecessor's name,
// with the predecessor's parked labels restored and the marker cleared.
// Nothing to do when the successor has none;
// ResurrectRevertDestinationOccupied when the predecessor's directory holds
// anything.
Result<void> revertResurrectSnapshot(std::string_view home, std::string_view predecessor,
                                     std::string_view successor);

}  // namespace kel::dod_dir
