
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "state/owned_files.h"

namespace kel::owned_files {

namespace {

thread_local std::string last_refusal;
thread_local bool caller_tells = false;

// Passes the result on, noting a refusal for what lay at the name. A
// refusal read again at once (a record read twice by one step) is logged
// once.
template <class T>
Result<T> noted(std::string_view path, Result<T> r) {
  if (!r) {
    std::string note = foreignNote(std::string(path), r.error());
    if (!note.empty()) {
      if (!caller_tells && note != last_refusal) log::default_log.warn("{}", note);
      last_refusal = std::move(note);
    }
  }
  return r;
}

}  // namespace

Result<int> openRead(std::string_view path) {
  const std::string named(path);
  return noted(path, private_file::openOwnedAt(AT_FDCWD, named.c_str(), O_RDONLY));
}

Result<fs_compat::File> openForReading(std::string_view path) { return fs_compat::File(KEL_TRY(openRead(path))); }

Result<std::optional<std::string>> readIfPresent(std::string_view path, std::size_t max_bytes) {
  const std::string named(path);
  return noted(path, private_file::readOwnedAt(AT_FDCWD, named.c_str(), max_bytes));
}

Result<std::optional<std::string>> readWholeIfPresent(std::string_view path) {
  return readIfPresent(path, std::numeric_limits<std::size_t>::max());
}

Result<std::string> readAlloc(std::string_view path, std::size_t max_bytes) {
  fs_compat::File file(KEL_TRY(openRead(path)));
  return file.readToEndAlloc(max_bytes);
}

Result<std::size_t> readInto(std::string_view path, std::span<char> buffer) {
  fs_compat::File file(KEL_TRY(openRead(path)));
  return fs_compat::readAllFd(file.handle(), buffer);
}

Result<private_file::Replacement> beginReplacing(std::string_view path, mode_t mode) {
  return noted(path, private_file::Replacement::begin(AT_FDCWD, path, mode));
}

Result<void> commitReplacing(std::string_view path, private_file::Replacement& replacement, bool durable) {
  return noted(path, replacement.commit(durable));
}

Result<void> linkReplacing(std::string_view other, private_file::Replacement& replacement) {
  return noted(other, replacement.linkOver(other));
}

Result<int> openOrCreate(std::string_view path, int flags, mode_t mode) {
  const std::string named(path);
  return noted(path, private_file::openOwnedAt(AT_FDCWD, named.c_str(), (flags & ~O_TRUNC) | O_CREAT, mode));
}

Result<void> writeReplacing(std::string_view path, std::string_view bytes, bool durable, mode_t mode) {
  const std::string named(path);
  return noted(path, private_file::writeOwnedAt(AT_FDCWD, named.c_str(), bytes, mode, durable));
}

const std::string& lastRefusal() { return last_refusal; }

void clearLastRefusal() { last_refusal.clear(); }

namespace {
constexpr std::string_view kNoteMiddle = " is not a regular file of this account that kel may use (";
constexpr std::string_view kNoteEnd = "): move it aside, then retry";
}  // namespace

bool isForeignNote(std::string_view text) {
  return text.find(kNoteMiddle) != std::string_view::npos && text.ends_with(kNoteEnd) &&
         text.find('\n') == std::string_view::npos;
}

bool keepRefusal(std::string_view note) {
  last_refusal = std::string(note);
  return caller_tells;
}

TellingRefusals::TellingRefusals() : was_telling_(caller_tells) { caller_tells = true; }
TellingRefusals::~TellingRefusals() { caller_tells = was_telling_; }

std::string foreignNote(std::string_view path, Error e) {
  if (!private_file::refusedAsForeign(e)) return {};
  return std::string(path) + std::string(kNoteMiddle) + std::string(errorName(e)) + std::string(kNoteEnd);
}

}  // namespace kel::owned_files
