// Text as one POSIX shell word, for command lines built for /bin/sh or a
// remote shell (SSH commands, launchers, resume commands, diagnostics).
// Each function writes into the caller's buffer and returns the written
// slice, or BufferTooSmall; none allocates. Pure; any thread.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"

namespace kel::shell_escape {

// Always quoted: '…' with every ' written as '"'"'.
Result<std::string_view> shellEscape(std::string_view text, std::span<char> buffer);
// Unchanged (the input itself) when non-empty and made of letters, digits
// and _@%+:,./- only; quoted as shellEscape otherwise.
Result<std::string_view> shellWord(std::string_view text, std::span<char> buffer);
// A path the remote shell should expand against its home: a leading "~/"
// stays outside the quotes.
Result<std::string_view> remoteHomeWord(std::string_view path, std::span<char> buffer);

// Whether a home path may be written unquoted into a shell command: 1 to
// 2048 bytes of letters, digits and - . / _ ~ (with `literal`, spaces as
// well), no trailing "/" and no ".." component.
bool isSafeHome(std::string_view home, bool literal);

}  // namespace kel::shell_escape
