/*
 * Builds records of a responsible process, reads command names from /proc and keeps one optional
 * birth record in process memory, which a forked child therefore starts with as its own copy.
 */
#include "agent/responsible.h"
#include "base/posix_compat.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace kel::responsible {

namespace {

// Written before the creator forks, read in the host after it: no thread
// of either process races on it.
std::optional<Responsible>& birthRecord() {
  static std::optional<Responsible> record;
  return record;
}

}  // namespace

Responsible recorded(std::int32_t pid, std::string_view name) {
  Responsible r;
  if (pid < 1) return r;
  r.pid = pid;
  r.state = State::known;
  r.name = std::string(name.substr(0, kNameMax));
  return r;
}

std::string commandName(pid_t pid) {
  if (pid < 1) return {};
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::array<char, 128> buf{};
  const auto n = posix_compat::read(fd, buf);
  ::close(fd);
  // A failed read and an empty one look the same to the caller: an empty name.
  if (!n || *n == 0) return {};
  std::string name(buf.data(), *n);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  return name;
}

void recordBirth(const Responsible& r) {
  Responsible kept = r;
  // The struct can be filled without recorded(), so the cut is repeated here: a 70-byte name keeps
  // its first 64.
  if (kept.name.size() > kNameMax) kept.name.resize(kNameMax);
  birthRecord() = std::move(kept);
}

std::optional<Responsible> recordedBirth() { return birthRecord(); }

}  // namespace kel::responsible
