/*
 * Settles whether programs are relaunched from two sources, with the process variable ahead of the
 * file under the home. The file is read into a FileState, and fromFile folds its four values into
 * on or off. For an attach, takeFromProcess runs first and removes the variable; the file is
 * opened only when the variable was unset. An unknown word in either source ends as off, while a
 * missing file ends as on.
 */
#include "program/program_resume_switch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/env_vars.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/text_sanitize.h"

namespace kel::program_resume_switch {
namespace {
constexpr auto log = kel::log::scoped("program_resume_switch");
}  // namespace

std::optional<Switch> parseExact(std::string_view word) {
  if (word == "on") return Switch::on;
  if (word == "off") return Switch::off;
  return std::nullopt;
}

Result<FileState> read(std::string_view home) {
  const std::string path = std::string(home) + "/" + std::string(kFilename);
  if (path.size() >= 4096) return FileState::invalid;
  // Non-blocking, so a FIFO planted under the name cannot stall an attach.
  auto opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!opened) {
    if (opened.error() == Error::FileNotFound) return FileState::absent;
    // Only this group of open errors reaches the caller as an error; readFile folds it back into
    // invalid, so it counts as off.
    if (private_file::refusedAsForeign(opened.error())) return fail(opened.error());
    return FileState::invalid;
  }
  const int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return FileState::invalid;
  }
  // The writer stores "on" or "off" and at most a newline follows: five
  // bytes are not the switch.
  char buf[5];
  const posix_compat::Filled got = posix_compat::readUpTo(fd, buf);
  ::close(fd);
  // The longest accepted content is "off" and a newline, four bytes, so a full buffer already
  // means too much.
  if (got.error != 0 || got.count == sizeof buf) return FileState::invalid;
  std::string_view text(buf, got.count);
  // One newline goes, no more: "on" with two newlines keeps one and parseExact refuses it.
  if (text.ends_with('\n')) text.remove_suffix(1);
  auto s = parseExact(text);
  if (!s) return FileState::invalid;
  return *s == Switch::on ? FileState::on : FileState::off;
}

FileState readFile(std::string_view home) { return read(home).value_or(FileState::invalid); }

Switch fromFile(FileState state) {
  return state == FileState::absent || state == FileState::on ? Switch::on : Switch::off;
}

std::string_view assignment(Switch s) {
  return s == Switch::on ? "KEL_PROGRAM_RESUME=on " : "KEL_PROGRAM_RESUME=off ";
}

std::string_view assignmentForHome(std::string_view home) { return assignment(fromFile(readFile(home))); }

std::optional<Switch> takeFromProcess() {
  const auto var = env_vars::name(env_vars::Var::KEL_PROGRAM_RESUME);
  const auto value = env_vars::get(env_vars::Var::KEL_PROGRAM_RESUME);
  if (!value) return std::nullopt;
  auto word = parseExact(*value);
  if (!word) {
    // The value comes from outside, so its control characters are escaped before they reach the
    // log.
    log.warn("invalid KEL_PROGRAM_RESUME value={}; treating as off", text_sanitize::escapeControlsForLog(*value));
    word = Switch::off;
  }
  // The value above is read before the variable goes.
  const std::string_view names[] = {var};
  (void)io_ctx::dropEnvironNames(names);
  return word;
}

Switch resolveForDaemonAttach(std::string_view home) {
  if (auto s = takeFromProcess()) return *s;
  return fromFile(readFile(home));
}

}  // namespace kel::program_resume_switch
