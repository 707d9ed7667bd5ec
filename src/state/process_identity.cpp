#include "state/process_identity.h"
#include "base/errno_error.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/env_vars.h"
#include "base/log_sink.h"
#include "base/posix_compat.h"

namespace kel::process_identity {
namespace {

constexpr std::string_view kScope = "process_identity";

bool rewritesLinuxArguments(Role role) { return role == Role::session_shell; }

std::optional<std::uint64_t> parseU64(std::string_view f) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (f.empty() || ec != std::errc() || p != f.data() + f.size()) return std::nullopt;
  return v;
}

std::optional<ArgumentBounds> linuxArgumentBlock() {
  char buf[1024];
  int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const std::size_t len = posix_compat::readUpTo(fd, buf).count;
  ::close(fd);
  return parseArgumentBounds({buf, len});
}

// Whether HOME abbreviates kel_home, and the rest after it.
std::optional<std::string_view> abbreviated(std::string_view kel_home,
                                            std::optional<std::string_view> home_env) {
  if (!home_env || home_env->empty() || home_env->size() > kel_home.size()) return std::nullopt;
  if (kel_home.substr(0, home_env->size()) != *home_env) return std::nullopt;
  if (kel_home.size() != home_env->size() && kel_home[home_env->size()] != '/') return std::nullopt;
  return kel_home.substr(home_env->size());
}

void rewriteArgumentsLinux(const Title& title) {
  auto block = linuxArgumentBlock();
  if (!block) {
    log_sink::logFn(log_sink::Level::warn, kScope,
                    "process identity argv rewrite unavailable role=session_shell");
    return;
  }
  std::span<char> slot(reinterpret_cast<char*>(block->start), block->end - block->start);
  writeTitleIntoSlot(slot, title, env_vars::get(env_vars::Var::HOME));
}

void setCurrentTaskName(Role role) {
  char name[16] = {};
  auto l = label(role);
  std::memcpy(name, l.data(), std::min<std::size_t>(l.size(), 15));
  if (::prctl(PR_SET_NAME, name, 0, 0, 0) != 0) {
    std::string_view err = errorName(errno_error::fromErrno(errno, {{EINVAL, Error::InvalidArgument}, {EPERM, Error::PermissionDenied}},
                                                              Error::Unexpected));
    log_sink::logFn(log_sink::Level::warn, kScope,
                    "process identity task-name failed role={} title={} err={}", roleName(role), l, err);
  }
}

}  // namespace

std::string_view label(Role role) {
  switch (role) {
    case Role::control_plane_daemon: return "kel daemon";
    case Role::watch_hub: return "kel watch-hub";
    case Role::session_shell: return "kel shell";
  }
  return "kel shell";
}

std::string_view roleName(Role role) {
  switch (role) {
    case Role::control_plane_daemon: return "control_plane_daemon";
    case Role::watch_hub: return "watch_hub";
    case Role::session_shell: return "session_shell";
  }
  return "session_shell";
}

std::optional<ArgumentBounds> parseArgumentBounds(std::string_view text) {
  auto paren = text.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(paren + 1);
  std::string_view fields[2];
  int field = 2;
  std::size_t i = 0;
  while (i < rest.size() && field < 49) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    if (i == rest.size()) break;
    std::size_t s = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    ++field;
    if (field >= 48) fields[field - 48] = rest.substr(s, i - s);
  }
  if (field < 49) return std::nullopt;
  auto start = parseU64(fields[0]);
  auto end = parseU64(fields[1]);
  if (!start || !end || *start == 0 || *end <= *start) return std::nullopt;
  return ArgumentBounds{static_cast<std::size_t>(*start), static_cast<std::size_t>(*end)};
}

std::size_t writeTitleIntoSlot(std::span<char> slot, const Title& title,
                               std::optional<std::string_view> home_env) {
  if (slot.empty()) return 0;
  std::size_t len = slot.size();
  std::size_t cap = std::min(len - 1, kTitleMax);
  char out[kTitleMax];
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    std::memcpy(out + n, s.data(), s.size());
    n += s.size();
  };
  if (len < 10) {
    put(label(Role::session_shell).substr(0, len - 1));
  } else {
    put(std::string_view("kel\0shell", 9));
    auto subject = title.subject.value_or("");
    if (!subject.empty() && 10 + subject.size() <= cap) {
      put(std::string_view("\0", 1));
      put(subject);
      auto home = title.kel_home.value_or("");
      if (!home.empty()) {
        auto rest = abbreviated(home, home_env);
        std::string_view path = rest ? *rest : home;
        std::size_t decoration = rest ? 4 : 3;  // NUL, "[", optional "~", "]"
        if (cap >= n + decoration + 1) {
          std::size_t budget = cap - n - decoration;
          put(std::string_view("\0[", 2));
          if (rest) put("~");
          if (path.size() <= budget) {
            put(path);
          } else {
            put(".");
            put(path.substr(path.size() - (budget - 1)));
          }
          put("]");
        }
      }
    }
  }
  std::memcpy(slot.data(), out, n);
  std::memset(slot.data() + n, 0, len - n);
  return n;
}

void applyIdentity(Role role, std::optional<std::string_view> subject,
                   std::optional<std::string_view> kel_home) {
  if (rewritesLinuxArguments(role)) rewriteArgumentsLinux(Title{subject, kel_home, role});
  setCurrentTaskName(role);
}

Result<std::string_view> executablePathForQualification(std::int32_t pid,
                                                        std::span<char, kPathBufferBytes> buffer) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/exe", pid);
  ssize_t n = ::readlink(path, buffer.data(), buffer.size());
  if (n < 0) {
    // readlink says EINVAL for a name that is not a link.
    static constexpr errno_error::Override kOverrides[] = {{EINVAL, Error::NotLink}};
    return fail(errno_error::fromErrno(errno_error::Family::open, errno, kOverrides));
  }
  return std::string_view(buffer.data(), static_cast<std::size_t>(n));
}

std::optional<std::string_view> executablePathOf(std::int32_t pid,
                                                 std::span<char, kPathBufferBytes> buffer) {
  auto r = executablePathForQualification(pid, buffer);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace kel::process_identity
