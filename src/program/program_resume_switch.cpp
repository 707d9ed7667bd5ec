#include "program/program_resume_switch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kel::program_resume_switch {

std::optional<Switch> parseExact(std::string_view word) {
  if (word == "on") return Switch::on;
  if (word == "off") return Switch::off;
  return std::nullopt;
}

FileState readFile(std::string_view home) {
  const std::string path = std::string(home) + "/" + std::string(kFilename);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? FileState::absent : FileState::invalid;
  // The writer stores "on" or "off"; a longer file is not the switch.
  char buf[8];
  std::size_t len = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf + len, sizeof buf - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return FileState::invalid;
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
    if (len == sizeof buf) break;
  }
  ::close(fd);
  std::string_view text(buf, len);
  if (text.ends_with('\n')) text.remove_suffix(1);
  auto s = parseExact(text);
  if (!s) return FileState::invalid;
  return *s == Switch::on ? FileState::on : FileState::off;
}

Switch fromFile(FileState state) {
  return state == FileState::absent || state == FileState::on ? Switch::on : Switch::off;
}

}  // namespace kel::program_resume_switch
