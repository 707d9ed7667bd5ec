#include "state/process_ancestry.h"
#include "base/posix_compat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

namespace kel::process_ancestry {

std::optional<std::int32_t> parseStatPpid(std::string_view text) {
  auto paren = text.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(paren + 1);
  std::string_view fields[2];
  int count = 0;
  std::size_t i = 0;
  while (i < rest.size() && count < 2) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    if (i == rest.size()) break;
    std::size_t s = i;
    while (i < rest.size() && rest[i] != ' ') ++i;
    fields[count++] = rest.substr(s, i - s);
  }
  if (count < 2) return std::nullopt;
  auto f = fields[1];
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (!f.empty() && blank(f.front())) f.remove_prefix(1);
  while (!f.empty() && blank(f.back())) f.remove_suffix(1);
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (f.empty() || ec != std::errc() || p != f.data() + f.size()) return std::nullopt;
  return v;
}

std::optional<std::int32_t> parentOf(std::int32_t pid) {
  if (pid < 1) return std::nullopt;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  const auto n = posix_compat::read(fd, buf);
  ::close(fd);
  if (!n || *n == 0) return std::nullopt;
  auto ppid = parseStatPpid({buf, *n});
  if (!ppid || *ppid < 1) return std::nullopt;
  return ppid;
}

std::optional<std::size_t> enclosing(std::int32_t pid, std::span<const std::int32_t> shells) {
  if (shells.empty()) return std::nullopt;
  std::int32_t current = pid;
  for (std::size_t compared = 0; compared < kMaxCompared; ++compared) {
    for (std::size_t i = 0; i < shells.size(); ++i)
      if (shells[i] > 0 && shells[i] == current) return i;
    if (current == 1) return std::nullopt;
    auto parent = parentOf(current);
    if (!parent) return std::nullopt;
    current = *parent;
  }
  return std::nullopt;
}

}  // namespace kel::process_ancestry
