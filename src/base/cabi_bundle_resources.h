// The resources root of the desktop app's bundle, located once at process
// start and published for the whole process. The root holds the executables
// kel deploys and starts (the host executable, the launcher member of
// base/keld_launcher.h). It comes from
// KEL_APP_RESOURCES when that is set and non-empty, else from the running
// executable's place inside a bundle ("<bundle>/Contents/Resources/bin/<exe>").
// A process outside any bundle publishes nothing, which is not an error.
//
// The process entry calls ensureForThisProcess before any verb runs; the root
// then stays published for the life of the process. The published path is read
// and written under a mutex; the last missing member is written and read by
// the starting thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/keld_launcher.h"

namespace kel::cabi_bundle_resources {

inline constexpr std::string_view kMemberHostKeld = keld_launcher::kMember;

// Locates and publishes the root from the running executable's directory.
Result<void> ensureForThisProcess();
// At most once per process: a published root returns at once. Errors:
// AppResourcesNotADirectory, MissingMember, PathTooLong, OutOfMemory.
Result<void> ensureFromExeDir(std::string_view exe_dir);
// The root when the directory ends with "/Contents/Resources/bin".
std::optional<std::string> bundleResourcesFromExeDir(std::string_view exe_dir);
// The launcher member when it is absent below the root or not executable.
std::optional<std::string_view> firstMissingMember(std::string_view root);
// Checks the members and publishes the root.
Result<void> publishRoot(std::string_view root);
void setBundleResourcesPath(std::string_view root);
// The published root, or BundleResourcesUnset.
Result<std::string> bundleResourcesPath();
// The member the last failed check found missing, for the entry's message.
std::optional<std::string_view> lastMissingMember();
// Tests only: forgets the published root and the last missing member, so one
// test process can go through the once-per-process start more than once.
void resetForTest();

}  // namespace kel::cabi_bundle_resources
