#include "state/process_foreground.h"
#include "base/posix_compat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kel::process_foreground {
namespace {

bool printable(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c < 33 || c > 126) return false;
  return true;
}

std::optional<std::string_view> copyName(std::string_view name, std::span<char> out) {
  if (!printable(name) || name.size() > out.size()) return std::nullopt;
  std::memcpy(out.data(), name.data(), name.size());
  return std::string_view(out.data(), name.size());
}

// One read of a small /proc file; -1 on failure.
ssize_t readOnce(const char* path, char* buf, std::size_t len) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const auto n = posix_compat::read(fd, {buf, len});
  ::close(fd);
  return n ? static_cast<ssize_t>(*n) : -1;
}

}  // namespace

std::optional<std::string_view> programName(const Sample& sample, std::span<char> out) {
  if (sample.argv0) {
    std::string_view a = *sample.argv0;
    while (!a.empty() && a.back() == '/') a.remove_suffix(1);
    auto slash = a.rfind('/');
    if (slash != std::string_view::npos) a = a.substr(slash + 1);
    if (!a.empty() && a.front() == '-') a.remove_prefix(1);
    if (auto name = copyName(a, out)) return name;
  }
  return copyName(sample.comm, out);
}

std::optional<std::string_view> nameOfInto(std::int32_t pid, std::span<char> out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
  char comm_raw[64];
  ssize_t n = readOnce(path, comm_raw, sizeof comm_raw);
  if (n <= 0) return std::nullopt;
  std::string_view comm(comm_raw, static_cast<std::size_t>(n));
  while (!comm.empty() && comm.back() == '\n') comm.remove_suffix(1);
  if (!printable(comm)) return std::nullopt;
  char comm_buf[64];
  std::memcpy(comm_buf, comm.data(), comm.size());
  Sample sample{{comm_buf, comm.size()}, std::nullopt};

  std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
  char cmdline[4096];
  n = readOnce(path, cmdline, sizeof cmdline);
  if (n > 0) {
    std::string_view all(cmdline, static_cast<std::size_t>(n));
    auto nul = all.find('\0');
    auto argv0 = nul == std::string_view::npos ? all : all.substr(0, nul);
    if (!argv0.empty()) sample.argv0 = argv0;
  }
  return programName(sample, out);
}

}  // namespace kel::process_foreground
