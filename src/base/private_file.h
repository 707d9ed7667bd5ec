// Owner-only secret files (the push gateway's key and service-account
// files): opened for reading only when the path is absolute, the final
// component is no symbolic link, the entry is a regular file owned by the
// effective user and its mode is exactly 0600 (no set-id or sticky bits).
// Anything else is refused before a byte is read. Callable from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs_compat.h"

namespace kel::private_file {

// Errors besides the platform's: PrivateFilePathNotAbsolute,
// PrivateFileNotRegular, PrivateFileNotPrivate (wrong mode or another owner).
Result<fs_compat::File> open(std::string_view path);

// open(), then the whole file, at most max_bytes (StreamTooLong beyond).
Result<std::string> readAlloc(std::string_view path, std::size_t max_bytes);

// open(), then the whole file into the caller's buffer; a file larger than
// the buffer is StreamTooLong. Returns the count.
Result<std::size_t> read(std::string_view path, std::span<char> buffer);

}  // namespace kel::private_file
