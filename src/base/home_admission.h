// Home admission: which directory a process acts on. Every kel process acts
// on exactly one home, admitted once at start by the entry point or a verb
// and released when the process is done with it.
//
// The home is KEL_HOME (unset or empty counts as not given); otherwise the
// default "$HOME/.kel"; with HOME unset or empty, the account database's
// home directory plus "/.kel"; and when the account has no home either, the
// private "/tmp/.kel-<uid>", created 0700 and refused when it exists as
// anything but a directory of ours with no group or other access (a shared
// location another local user could plant sockets and state in).
//
// - A value beginning with "~" (never expanded by a shell) is refused.
// - A relative value is resolved against the working directory through its
//   links and must exist.
// - An absolute value is used as written, without resolving links and
//   without checking existence; trailing slashes are removed ("///" is "/").
// - A home that exists must be private: owned by the real user and writable
//   by nobody else (KelHomeStateNotIsolated). Another account that owns it
//   or may write in it could plant the sockets its clients talk to.
//
// A --home option of a verb never selects a home: it only asserts that the
// admitted one is that path, compared through canonicalPath().
//
// Everything here is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs_compat.h"

namespace kel::home_policy {
// Only release homes are admitted; the others are named for the refusal
// texts and the doctor's report.
enum class Policy : std::uint8_t { release = 0, debug = 1, e2e = 2 };
}  // namespace kel::home_policy

namespace kel::home_admission {

class AdmittedHome {
 public:
  AdmittedHome(std::string path, std::uint32_t uid)
      : path_(std::move(path)), uid_(uid) {}
  AdmittedHome(AdmittedHome&&) = default;
  AdmittedHome& operator=(AdmittedHome&&) = default;
  AdmittedHome(const AdmittedHome&) = delete;
  AdmittedHome& operator=(const AdmittedHome&) = delete;

  // Absolute, without a trailing slash (except "/" itself).
  const std::string& path() const { return path_; }
  // Left empty by resolution.
  const std::string& account() const { return account_; }
  // The real user id at admission.
  std::uint32_t uid() const { return uid_; }
  // An open handle of the home, when someone attached one (closed with the
  // record).
  const std::optional<fs_compat::Dir>& directory() const { return directory_; }

 private:
  std::string path_;
  std::string account_;
  std::uint32_t uid_ = 0;
  std::optional<fs_compat::Dir> directory_;
};

// Admits the home for `value`, the caller's reading of KEL_HOME passed
// unchanged (absent and empty both mean "not given"). Errors:
// KelHomeNotAbsolute, KelHomeStateNotIsolated (an existing home, or the
// private fallback, is not ours alone), OutOfMemory, or the error creating
// the fallback.
Result<AdmittedHome> resolve(std::optional<std::string_view> value);

// The sentence for a home refused with KelHomeStateNotIsolated: its path
// (escaped for a terminal), who owns it or may write in it, and the fix
// ("chmod 700"). Empty when the home for `value` is private or absent.
std::string notPrivateSentence(std::optional<std::string_view> value);

// Makes the home directory, and the directories missing above it, private
// to this account (0700); an existing directory is left as it is. The
// file-system error otherwise.
Result<void> makeHome(std::string_view home_path);

// The private fallback for a user without any home: "/tmp/.kel-<uid>".
std::string privateFallbackPath(std::uint32_t uid);

// The canonical form used to decide whether two spellings name one home:
// existing prefixes are resolved through their links, a missing tail is kept
// lexically ("." and ".." folded). NameTooLong beyond 4,096 bytes,
// KelHomeNotAbsolute for a relative path, KelHomeUnresolved for a dangling
// link on the way, else the file-system error.
Result<std::string> canonicalPath(std::string_view path);

// Whether "<home>/app-binding" exists (a dangling link counts as present).
// NoSpaceLeft when the path does not fit 4,096 bytes.
Result<bool> appBindingPresent(const AdmittedHome& home);
Result<bool> appBindingPresent(std::string_view home_path);

}  // namespace kel::home_admission
