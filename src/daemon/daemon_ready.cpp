// The wait until a launched daemon answers `version`, and the daemon log's
// fatal lines quoted when it does not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/io_ctx.h"
#include "base/log.h"
#include "base/name_refusal.h"
#include "base/net_compat.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/text_sanitize.h"
#include "daemon/daemon.h"
#include "rpc/rpc_client.h"

namespace kel::daemon {
namespace {

constexpr auto log = log::scoped("daemon");
constexpr std::string_view kFatalMark = "[kel-daemon] FATAL ";

bool isFatalLine(std::string_view line) {
  if (line.starts_with(kFatalMark)) return true;
  return line.size() >= 20 + 1 + kFatalMark.size() && line[20] == ' ' &&
         line.substr(21, kFatalMark.size()) == kFatalMark;
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

Error classify(std::string_view tail) {
  std::string_view first = tail.substr(0, tail.find('\n'));
  auto at = first.find("err=");
  if (at == std::string_view::npos) return Error::DaemonStartupFailed;
  std::string_view name = first.substr(at + 4);
  auto end = name.find_first_of(" \t\n\v\f\r");
  if (end != std::string_view::npos) name = name.substr(0, end);
  if (name == errorName(Error::DeployDowngradeRefused)) return Error::DeployDowngradeRefused;
  if (name == errorName(Error::ForeignWatchHubPresent) || name == errorName(Error::BuildOrderLockBusy)) {
    return Error::DaemonStartupContended;
  }
  return Error::DaemonStartupFailed;
}

}  // namespace

name_refusal::Refusal startupRefusal(std::string_view tail) {
  const Error error = classify(tail);
  const std::string_view first = tail.substr(0, tail.find('\n'));
  const auto at = first.find("err=");
  auto refusal = at == std::string_view::npos ? std::nullopt : name_refusal::closingFields(first.substr(at));
  if (refusal) {
    // The start failed with its own error for what lay at that name.
    refusal->error = error;
    return std::move(*refusal);
  }
  return error;
}

std::optional<std::string> fatalTail(std::string_view text) {
  std::optional<std::size_t> last;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (isFatalLine(line)) last = pos;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (!last) return std::nullopt;
  return std::string(trim(text.substr(*last)));
}

std::optional<std::string> readFatalTail(std::string_view path, std::uint64_t from) {
  auto opened = private_file::openOwnedAt(AT_FDCWD, std::string(path).c_str(), O_RDONLY);
  if (!opened) return std::nullopt;
  const int fd = *opened;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t newer_than = from <= size ? from : 0;
  if (size <= newer_than) {
    ::close(fd);
    return std::nullopt;
  }
  constexpr std::uint64_t kWindow = 65536;
  std::uint64_t start = std::max(size > kWindow ? size - kWindow : 0, newer_than);
  std::string bytes(size - start, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    auto n = posix_compat::pread(fd, std::span<char>(bytes.data() + got, bytes.size() - got),
                                 static_cast<std::int64_t>(start + got));
    if (!n) {
      ::close(fd);
      return std::nullopt;
    }
    if (*n == 0) break;
    got += *n;
  }
  ::close(fd);
  bytes.resize(got);
  std::string_view text = bytes;
  if (size > kWindow && size - kWindow > newer_than) {
    auto nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return fatalTail(text);
}

std::optional<std::uint64_t> daemonLogWatermark(std::string_view home) {
  std::string path = std::string(home) + "/daemon-stderr.log";
  if (path.size() + 1 > 4096) return std::nullopt;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

name_refusal::Refused<void> waitUntilReadyForChildUntil(std::string_view home, std::int64_t deadline_ms,
                                                        std::optional<std::uint64_t> log_watermark,
                                                        std::optional<std::int32_t> child, WaitMode mode,
                                                        std::string_view expected_build_hash) {
  std::string sock = std::string(home) + "/kel.sock";
  std::string log_path = std::string(home) + "/daemon-stderr.log";
  if (sock.size() + 1 > 4096) return fail(Error::DaemonReadyTimeout);
  // The caller's digest, or this image hashed once at the first connection.
  std::optional<std::string> own_hash;
  if (!expected_build_hash.empty()) own_hash = std::string(expected_build_hash);
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  for (;;) {
    std::int64_t remaining = deadline_ms - io_ctx::systemClock().wallMs();
    if (remaining <= 0) break;
    auto budget = static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, 2000));
    auto client = rpc_client::RpcClient::connectUnix(sock, rpc_client::ReadBudget::millis(budget));
    if (!client) {
      if (log_watermark) {
        if (auto tail = readFatalTail(log_path, *log_watermark)) {
          // A file of the home the daemon may not use is the start's one
          // sentence: it is carried up to the caller, which tells it.
          name_refusal::Refusal refused = startupRefusal(*tail);
          if (refused.path.empty()) log.err("daemon died at startup; its log at {} says: {}", text_sanitize::escapeControlsForLog(log_path), *tail);
          return std::unexpected(std::move(refused));
        }
      }
      pause();
      continue;
    }
    if (mode == WaitMode::absolute) {
      client->exchange_deadline_ms = posix_compat::monotonicMs() + std::max<std::int64_t>(0, remaining);
    }
    if (!client->setReadTimeout(budget)) {
      pause();
      continue;
    }
    client->expected_version = std::string(build_order_marker::ownBuild().versionText());
    if (!own_hash) {
      auto own = build_hash::CurrentImage::acquire(deadline_ms);
      own_hash = own ? std::string(build_hash::text(own->digest())) : std::string();
    }
    client->expected_build_hash = *own_hash;
    int fd = client->stream;
    std::optional<pid_t> peer;
    if (auto p = posix_compat::peerPid(fd)) peer = *p;
    auto reply = client->version();
    if (!reply) {
      pause();
      continue;
    }
    if (child && (!peer || *peer != *child)) return fail(Error::DaemonStartupFailed);
    return {};
  }
  // Only a fatal line this start wrote is quoted: one an earlier start left
  // would name a cause that may be long gone. Without a watermark no line
  // can be told to be this start's.
  if (log_watermark) {
    if (auto tail = readFatalTail(log_path, *log_watermark)) {
      log.err("daemon did not become ready; its log at {} ends in a startup failure: {}", text_sanitize::escapeControlsForLog(log_path), *tail);
    }
  }
  return fail(Error::DaemonReadyTimeout);
}

}  // namespace kel::daemon
