// The wrapped exec form of a create argv and the pieces that turn it into a
// command a shell runs: finding the program on a search path, checking it
// may be executed, and joining an argument vector into one POSIX command
// line. The wrapped form is "bash" "-c" "exit 1" "kel-exec" <dir> <argv...>:
// run literally it only exits 1, so a launcher that does not know it never
// runs the command by accident.
//
// Pure apart from the file-status reads of the checks; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kel::exec_command {

inline constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/bin:/usr/bin";
inline constexpr std::size_t kPathMax = 4096;

struct Intent {
  std::string_view cwd;
  std::span<const std::string_view> argv;  // at least one word
};

// The wrapped form's directory and command; none for any other vector.
std::optional<Intent> decode(std::span<const std::string_view> argv);

// A regular file the real user may execute: FileNotFound, AccessDenied,
// NotDir, NameTooLong or Unexpected otherwise.
Result<void> requireExecutable(const std::string& path);

// The program a name denotes: a name with "/" is taken as it is (joined to
// `cwd` when relative); a bare name is looked for in each absolute entry of
// `search` (empty and relative entries are never searched, so nothing is run
// from a working directory by accident). FileNotFound, or AccessDenied when
// a candidate refused; NameTooLong past 4,096 bytes.
Result<std::string> resolvePath(std::string_view name, std::string_view search, std::string_view cwd);
// The same lookup into a caller's buffer of 4,097 bytes, NUL-terminated, for
// callers that must not allocate after it (about to exec); NameTooLong when
// the path does not fit.
Result<std::string_view> resolvePathInto(std::string_view name, std::string_view search, std::string_view cwd,
                                         std::span<char, 4097> out);

// Every word single-quoted (each embedded ' as '"'"'), joined by spaces.
// ExecEmptyArgv for no words; BufferTooSmall for a quoted word past 2,048
// bytes.
Result<std::string> joinArgv(std::span<const std::string_view> argv);
// One word quoted the same way.
std::string quoteWord(std::string_view word);

}  // namespace kel::exec_command
