// The socket home and the home's two identity records (source-uuid,
// host-name), settled on the daemon's main thread while the server is built.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "daemon/rpc_server.h"

namespace kel::rpc_server {

namespace {

constexpr auto rpc_log = log::scoped("rpc");
constexpr auto beacon_log = log::scoped("operator_beacon");
constexpr auto machine_log = log::scoped("machine_name");

Error pathErrno() { return errno_error::fromErrno(errno_error::Family::open, errno); }

Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return fail(pathErrno());
  return std::string(buf);
}

// Lexical join with "." and ".." applied.
std::string joinLexical(const std::string& base, std::string_view component) {
  if (component == ".") return base;
  if (component == "..") {
    auto slash = base.find_last_of('/');
    if (slash == 0 || slash == std::string::npos) return "/";
    return base.substr(0, slash);
  }
  return base == "/" ? "/" + std::string(component) : base + "/" + std::string(component);
}

Result<void> mkdirParents(const std::string& path) {
  // Parents with the default mode; the home itself private.
  std::size_t pos = 1;
  while (true) {
    auto slash = path.find('/', pos);
    std::string part = path.substr(0, slash);
    bool last = slash == std::string::npos;
    if (::mkdir(part.c_str(), last ? 0700 : 0777) != 0 && errno != EEXIST) return fail(pathErrno());
    if (last) return {};
    pos = slash + 1;
  }
}

std::string hex64(std::uint64_t v, bool pad) {
  std::string out;
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(hex::kLowerDigits[(v >> shift) & 0xF]);
  if (!pad) {
    auto first = out.find_first_not_of('0');
    out = first == std::string::npos ? "0" : out.substr(first);
  }
  return out;
}

std::string base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = b(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    std::uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

bool acceptableUuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (t[14] != '4') return false;
  return t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b';
}

std::string_view trimCrLf(std::string_view t) {
  while (!t.empty() && (t.front() == '\r' || t.front() == '\n')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
  return t;
}

std::string newUuid() {
  std::array<std::uint8_t, 16> b{};
  io_ctx::randomBytes(b.data(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex::kLowerDigits[b[i] >> 4]);
    out.push_back(hex::kLowerDigits[b[i] & 0xF]);
  }
  return out;
}

Result<void> fsyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(pathErrno());
  auto r = posix_compat::fsync(fd);
  posix_compat::close(fd);
  return r;
}

enum class Publish { published, exists };

// Exclusive temporary sibling, flush, hard link (never replacing), flush of
// the directory; the temporary file is deleted on every path.
Result<Publish> publishOnce(const std::string& home, std::string_view name, std::string_view content,
                            mode_t mode) {
  std::string tmp = home + "/." + std::string(name) + "-" + std::to_string(::getpid()) + "-" +
                    hex64(io_ctx::randomInt<std::uint64_t>(), false);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(pathErrno());
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  if (::fchmod(fd, mode) != 0 || !posix_compat::write(fd, content) || !posix_compat::fsync(fd)) {
    posix_compat::close(fd);
    cleanup();
    return fail(Error::InputOutput);
  }
  posix_compat::close(fd);
  std::string final_path = home + "/" + std::string(name);
  if (::link(tmp.c_str(), final_path.c_str()) != 0) {
    Error e = errno_error::fromErrno(errno, {{EEXIST, Error::PathAlreadyExists}}, pathErrno());
    cleanup();
    if (e == Error::PathAlreadyExists) return Publish::exists;
    return fail(e);
  }
  auto synced = fsyncDir(home);
  cleanup();
  if (!synced) return fail(synced.error());
  return Publish::published;
}

Result<void> quarantine(const std::string& home, const std::string& path, std::string_view reason) {
  for (int i = 0; i < 4; ++i) {
    std::string target = home + "/source-uuid.corrupt-" + hex64(io_ctx::randomInt<std::uint64_t>(), true);
    auto moved = posix_compat::renameNoReplace(path, target);
    if (moved) {
      beacon_log.warn("operator source-uuid unusable path={} reason={} quarantined={}; minting a new source identity",
                      path, reason, target);
      return {};
    }
    if (moved.error() != Error::PathAlreadyExists) return fail(moved.error());
  }
  return fail(Error::SourceUuidQuarantineCollision);
}

}  // namespace

Result<std::string> prospectiveHome(std::string_view home) {
  if (home.size() > 4096) return fail(Error::NameTooLong);
  std::string current;
  if (home.starts_with('/')) {
    current = "/";
  } else {
    current = KEL_TRY(realPath("."));
  }
  std::size_t pos = 0;
  while (pos <= home.size()) {
    auto slash = home.find('/', pos);
    std::string_view comp = home.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    pos = slash == std::string_view::npos ? home.size() + 1 : slash + 1;
    if (comp.empty()) continue;
    std::string candidate = joinLexical(current, comp);
    auto real = realPath(candidate);
    if (real) {
      current = *real;
      continue;
    }
    if (real.error() != Error::FileNotFound) return fail(real.error());
    char buf[4096];
    ssize_t n = ::readlink(candidate.c_str(), buf, sizeof buf);
    if (n >= 0) return fail(Error::FileNotFound);  // a dangling link
    if (errno != ENOENT && errno != EINVAL) return fail(pathErrno());
    current = candidate;
  }
  return current;
}

Result<void> validateSocketHome(std::string_view socket_home) {
  std::string hub = std::string(socket_home) + "/dod" + "/watch/hub.sock";
  if (hub.size() >= 108) {
    rpc_log.warn(
        "Unix socket path is {} bytes; maximum is 107 bytes (sun_path includes a NUL): {}; set KEL_HOME to a "
        "shorter resolved path",
        hub.size(), hub);
    return fail(Error::SocketPathTooLong);
  }
  return {};
}

Result<std::string> resolveSocketHome(std::string_view home) {
  std::string h(home);
  auto real = realPath(h);
  if (real) {
    KEL_TRY_VOID(validateSocketHome(*real));
    return *real;
  }
  if (real.error() != Error::FileNotFound) return fail(real.error());
  auto p = KEL_TRY(prospectiveHome(home));
  KEL_TRY_VOID(validateSocketHome(p));
  KEL_TRY_VOID(mkdirParents(p));
  auto again = KEL_TRY(realPath(h));
  KEL_TRY_VOID(validateSocketHome(again));
  return again;
}

Result<std::string> sourceIdentity(std::string_view home_view) {
  std::string home(home_view);
  std::string path = home + "/source-uuid";
  std::optional<std::string> uuid;
  for (int attempt = 0; attempt < 3 && !uuid; ++attempt) {
    std::array<char, 65> buf{};
    auto n = fs_compat::readFileUnsizedAbsolute(path, buf);
    bool mint = false;
    if (n) {
      auto text = trimCrLf({buf.data(), *n});
      if (acceptableUuid(text)) {
        uuid = std::string(text);
        break;
      }
      auto entry = KEL_TRY(posix_compat::lstatEntry(path));
      bool kind_ok = entry.kind == posix_compat::EntryKind::regular ||
                     entry.kind == posix_compat::EntryKind::directory;
      if (!kind_ok || entry.uid != posix_compat::geteuid()) return fail(Error::InvalidSourceUuid);
      KEL_TRY_VOID(quarantine(home, path, errorName(Error::InvalidSourceUuid)));
      mint = true;
    } else {
      Error e = n.error();
      if (e == Error::PermissionDenied || e == Error::AccessDenied || e == Error::IsDir ||
          e == Error::StreamTooLong) {
        auto owned = operator_beacon::isOwnedHomeEntry(path);
        if (!owned || !*owned) return fail(e);
        KEL_TRY_VOID(quarantine(home, path, errorName(e)));
        mint = true;
      } else if (e == Error::FileNotFound) {
        KEL_TRY_VOID(operator_beacon::missingOrDangling(path));
        mint = true;
      } else {
        return fail(e);
      }
    }
    if (mint) (void)KEL_TRY(publishOnce(home, "source-uuid", newUuid() + "\n", 0600));
  }
  if (!uuid) return fail(Error::SourceUuidUnstable);
  std::string id = *uuid + "@" + base64Url(home);
  if (id.size() > 256) return fail(Error::SourceIdTooLong);
  return id;
}

Result<machine_name::Observed> recordMachineName(std::string_view home_view) {
  std::string home(home_view);
  std::string path = home + "/host-name";
  machine_name::Observed observed;
  observed.recorded = KEL_TRY(machine_name::readRecordedAt(path));
  observed.os = KEL_TRY(machine_name::fromOs());
  using State = machine_name::Recorded::State;
  switch (observed.recorded.state) {
    case State::absent: {
      if (!observed.os) break;
      auto published = publishOnce(home, "host-name", *observed.os + "\n", 0644);
      if (!published) {
        if (published.error() == Error::OutOfMemory) return fail(published.error());
        machine_log.warn("could not record {} err={}; reporting no machine name", path,
                         errorName(published.error()));
        break;
      }
      if (*published == Publish::exists) {
        observed.recorded = KEL_TRY(machine_name::readRecordedAt(path));
      } else {
        observed.recorded.state = State::valid;
        observed.recorded.name = *observed.os;
      }
      break;
    }
    case State::valid:
      if (observed.renamed()) {
        machine_log.info(
            "recorded machine name '{}' differs from the OS name '{}'; keeping it (remove {} while the daemon is "
            "stopped to take the OS name)",
            observed.recorded.name, *observed.os, path);
      }
      break;
    case State::invalid:
      machine_log.warn("ignoring {} reason={}; reporting no machine name", path,
                       machine_name::reasonName(observed.recorded.reason));
      break;
  }
  return observed;
}

}  // namespace kel::rpc_server
