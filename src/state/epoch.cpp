#include "state/epoch.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace kel::epoch {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> readBootIdFrom(std::string_view path) {
  std::string p(path);
  Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(Error::BootIdUnavailable);
  std::array<char, kBootIdMaxBytes> buf{};
  std::size_t len = 0;
  while (len < buf.size()) {
    ssize_t n = ::read(f.fd, buf.data() + len, buf.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::BootIdUnavailable);
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  if (len == buf.size()) {
    // A full buffer is accepted only when the file ends exactly there.
    char extra;
    ssize_t n;
    do {
      n = ::read(f.fd, &extra, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 0) return fail(Error::BootIdUnavailable);
  }
  auto id = trim(std::string_view(buf.data(), len));
  if (id.empty()) return fail(Error::BootIdUnavailable);
  return std::string(id);
}

Result<std::string> readBootId() { return readBootIdFrom(kBootIdPath); }

bool isBootSessionUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHex(text[i])) return false;
  }
  return true;
}

bool isLegacyBootTimeStamp(std::string_view text) {
  auto dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != dot && !isDigit(text[i])) return false;
  }
  return true;
}

std::string_view bootPart(std::string_view stamp) {
  auto t = stamp.find('~');
  return t == std::string_view::npos ? stamp : stamp.substr(0, t);
}

std::string_view homeInstancePart(std::string_view stamp) {
  auto t = stamp.find('~');
  return t == std::string_view::npos ? std::string_view{} : stamp.substr(t + 1);
}

bool sameEpoch(std::string_view a, std::string_view b) { return bootPart(a) == bootPart(b); }

}  // namespace kel::epoch
