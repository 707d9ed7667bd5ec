#include "rpc/rpc_listener.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errno_error.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "rpc/unix_sock_diag.h"
#include "state/birth_registry.h"

namespace kel::rpc_listener {

namespace {

constexpr auto log = kel::log::scoped("rpc_listener");
constexpr std::size_t kMaxDescriptors = 16384;
constexpr std::uint32_t kLoopback = 0x0100007F;

Error openError() { return errno_error::fromErrno(errno_error::Family::open, errno); }

template <class T>
Result<T> parseNumber(std::string_view text, int base) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec == std::errc::result_out_of_range) return fail(Error::Overflow);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return fail(Error::InvalidCharacter);
  return value;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The link target, or FileNotFound and the other readlink errors.
Result<std::string> readLink(const std::string& path, std::size_t max) {
  std::string buf(max, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return fail(openError());
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

struct DirCloser {
  DIR* d;
  ~DirCloser() {
    if (d) ::closedir(d);
  }
};
struct FileCloser {
  FILE* f;
  ~FileCloser() {
    if (f) std::fclose(f);
  }
};

}  // namespace

Result<std::optional<std::uint64_t>> tcpListenerInode(std::string_view row, std::uint16_t port) {
  auto f = fields(row);
  if (f.size() < 4 || f[3] != "0A") return std::optional<std::uint64_t>{};
  auto colon = f[1].find(':');
  if (colon == std::string_view::npos) return fail(Error::RpcListenerInspectionFailed);
  auto line_port = KEL_TRY(parseNumber<std::uint16_t>(f[1].substr(colon + 1), 16));
  auto address = KEL_TRY(parseNumber<std::uint32_t>(f[1].substr(0, colon), 16));
  if (line_port != port || (address != kLoopback && address != 0)) return std::optional<std::uint64_t>{};
  if (f.size() < 10) return fail(Error::RpcListenerInspectionFailed);
  return std::optional<std::uint64_t>{KEL_TRY(parseNumber<std::uint64_t>(f[9], 10))};
}

// Rows: "<num>: <refcount> <protocol> <flags> <type> <state> <inode> <path>";
// a listening stream socket has the accept flag 0x10000 and type 1.
std::optional<UnixRow> unixTableRow(std::string_view row) {
  auto f = fields(row);
  if (f.size() < 7 || !f[0].ends_with(':')) return std::nullopt;
  auto flags = parseNumber<std::uint32_t>(f[3], 16);
  auto inode = parseNumber<std::uint64_t>(f[6], 10);
  if (!flags || !inode) return std::nullopt;
  UnixRow out{*inode, std::nullopt};
  if (f.size() < 8 || (*flags & 0x10000u) == 0 || f[4] != "0001") return out;
  // The path is the rest of the row after the inode's separator.
  const std::size_t at = static_cast<std::size_t>(f[6].data() + f[6].size() - row.data()) + 1;
  if (at < row.size()) out.listening_path = row.substr(at);
  return out;
}

Result<bool> Listener::descriptorMatches() const {
  std::string path = "/proc/" + std::to_string(birth.pid) + "/fd/" + std::to_string(fd);
  if (path.size() >= 96) return fail(Error::NoSpaceLeft);
  auto link = readLink(path, 64);
  if (!link) {
    if (link.error() == Error::FileNotFound) return false;
    return fail(link.error());
  }
  if (link->size() >= 64) return fail(Error::RpcListenerInspectionFailed);
  std::string_view text = *link;
  if (!text.starts_with("socket:")) return false;
  if (!text.starts_with("socket:[") || !text.ends_with("]")) return fail(Error::RpcListenerInspectionFailed);
  auto inode = parseNumber<std::uint64_t>(text.substr(8, text.size() - 9), 10);
  if (!inode) return fail(Error::RpcListenerInspectionFailed);
  return *inode == object;
}

Result<bool> Listener::stillOwned() const {
  auto now = process_birth::Identity::capture(birth.pid);
  if (!now) {
    if (now.error() == Error::ProcessNotFound) return false;
    return fail(now.error());
  }
  if (!(*now == birth)) return false;
  return descriptorMatches();
}

namespace {

// `timeout_ms` from now on the registry's clock, held at the clock's end.
std::int64_t deadlineAfter(std::uint32_t timeout_ms) {
  const std::int64_t start = birth_registry::nowMs();
  return start > std::numeric_limits<std::int64_t>::max() - timeout_ms ? std::numeric_limits<std::int64_t>::max()
                                                                        : start + timeout_ms;
}

// Hands `row` each row of the /proc socket table at `table` after its
// header, without its line end. A row longer than the buffer is passed over
// whole: a row of a socket of ours is never that long. An error of `row`
// ends the read with it; RpcListenerConfirmationTimeout at `deadline`.
template <class RowFn>
Result<void> forEachTableRow(const std::string& table, std::int64_t deadline, RowFn&& row) {
  FileCloser file{std::fopen(table.c_str(), "re")};
  if (!file.f) return fail(openError());
  char line_buf[8192];
  bool header = true;
  bool inside_long_row = false;
  while (true) {
    if (birth_registry::nowMs() >= deadline) return fail(Error::RpcListenerConfirmationTimeout);
    if (!std::fgets(line_buf, sizeof line_buf, file.f)) break;
    std::string_view line(line_buf);
    const bool ended = line.ends_with('\n');
    const bool skip = inside_long_row || !ended;
    inside_long_row = !ended;
    if (skip) continue;
    line.remove_suffix(1);
    if (header) {
      header = false;
      continue;
    }
    KEL_TRY_VOID(row(line));
  }
  return {};
}

struct HeldSocket {
  std::int32_t fd = -1;
  std::uint64_t inode = 0;
};

// The first descriptor of `pid` that is a socket among `inodes`, found
// among its first `max_descriptors` descriptors before `deadline`; none
// when it holds none of them. `examined` (when given) gains the number of
// descriptors looked at.
Result<std::optional<HeldSocket>> heldSocket(std::int32_t pid, std::span<const std::uint64_t> inodes,
                                             std::size_t max_descriptors, std::int64_t deadline,
                                             std::size_t* examined) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DirCloser dir{::opendir(fd_dir.c_str())};
  if (!dir.d) return fail(openError());
  std::size_t seen = 0;
  while (true) {
    if (birth_registry::nowMs() >= deadline) return fail(Error::RpcListenerConfirmationTimeout);
    errno = 0;
    dirent* e = ::readdir(dir.d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++seen > max_descriptors) return fail(Error::RpcListenerInspectionTooLarge);
    if (examined) ++*examined;
    auto link = readLink(fd_dir + "/" + std::string(name), 256);
    if (!link) {
      if (link.error() == Error::FileNotFound) continue;
      return fail(link.error());
    }
    std::string_view text = *link;
    if (!text.starts_with("socket:[") || !text.ends_with("]")) continue;
    auto inode = parseNumber<std::uint64_t>(text.substr(8, text.size() - 9), 10);
    if (!inode || std::find(inodes.begin(), inodes.end(), *inode) == inodes.end()) continue;
    auto fd = parseNumber<std::int32_t>(name, 10);
    if (!fd) continue;
    return std::optional<HeldSocket>{HeldSocket{*fd, *inode}};
  }
  return std::optional<HeldSocket>{};
}

// The listener among `inodes` (the table's rows that fit) that `pid`, born
// as `first`, still holds. `what` names the listener in the warnings
// ("port=<n>" or "path=<path>", controls escaped).
Result<Listener> confirmHeld(std::int32_t pid, const process_birth::Identity& first,
                             std::span<const std::uint64_t> inodes, std::int64_t deadline, std::string_view what) {
  if (!inodes.empty()) {
    if (auto held = KEL_TRY(heldSocket(pid, inodes, kMaxDescriptors, deadline, nullptr))) {
      const auto second = KEL_TRY(process_birth::Identity::capture(pid));
      if (first == second) {
        Listener listener{second, held->inode, 0, 0, held->fd};
        auto owned = listener.stillOwned();
        if (!owned && owned.error() != Error::ProcessNotFound) return fail(owned.error());
        if (owned && *owned) return listener;
      }
      log.warn("RPC listener confirmation failed pid={} {} stage=identity", pid, what);
      return fail(Error::RpcListenerUnverified);
    }
  }
  log.warn("RPC listener confirmation failed pid={} {} stage=discovery", pid, what);
  return fail(Error::RpcListenerUnverified);
}

// Whether `pid` lives in this process's network namespace, whose sockets
// the kernel's sock_diag answer names; false when that cannot be read.
bool sharesNetworkNamespace(std::int32_t pid) {
  struct stat ours {}, theirs {};
  const std::string link = "/proc/" + std::to_string(pid) + "/ns/net";
  return ::stat("/proc/self/ns/net", &ours) == 0 && ::stat(link.c_str(), &theirs) == 0 &&
         ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

// The listening Unix stream sockets of `pid`'s network namespace, bound to
// a name. The kernel answers over sock_diag for this process's namespace.
// For another one, or where sock_diag cannot be asked, the text table of
// `pid` is read instead; there a name holding a newline shows the binder's
// words as rows of their own, and every socket's true row is there too, so
// a row is taken only when no other row carries its inode (a forged row
// can then only hide a socket, never name one where it is not).
Result<std::vector<unix_sock_diag::Socket>> listeningUnix(std::int32_t pid, std::int64_t deadline) {
  if (sharesNetworkNamespace(pid)) {
    if (auto asked = KEL_TRY(unix_sock_diag::listening(deadline))) return std::move(*asked);
  }
  const std::string table = "/proc/" + std::to_string(pid) + "/net/unix";
  if (table.size() >= 128) return fail(Error::NoSpaceLeft);
  std::vector<std::uint64_t> all;
  std::vector<unix_sock_diag::Socket> named;
  KEL_TRY_VOID(forEachTableRow(table, deadline, [&](std::string_view line) -> Result<void> {
    const auto row = unixTableRow(line);
    if (!row) return {};
    all.push_back(row->inode);
    if (row->listening_path && !row->listening_path->empty())
      named.push_back({row->inode, std::string(*row->listening_path)});
    return {};
  }));
  std::sort(all.begin(), all.end());
  std::erase_if(named, [&](const unix_sock_diag::Socket& s) {
    auto [lo, hi] = std::equal_range(all.begin(), all.end(), s.inode);
    return hi - lo != 1;
  });
  return named;
}

}  // namespace

Result<Listener> capture(std::int32_t pid, std::uint16_t port, std::uint32_t timeout_ms) {
  const auto first = KEL_TRY(process_birth::Identity::capture(pid));
  const std::string table = "/proc/" + std::to_string(pid) + "/net/tcp";
  if (table.size() >= 128) return fail(Error::NoSpaceLeft);
  const std::int64_t deadline = deadlineAfter(timeout_ms);
  std::vector<std::uint64_t> inodes;
  KEL_TRY_VOID(forEachTableRow(table, deadline, [&](std::string_view row) -> Result<void> {
    if (auto inode = KEL_TRY(tcpListenerInode(row, port))) inodes.push_back(*inode);
    return {};
  }));
  return confirmHeld(pid, first, inodes, deadline, "port=" + std::to_string(port));
}

Result<Listener> captureUnix(std::int32_t pid, std::string_view path, std::uint32_t timeout_ms) {
  const auto first = KEL_TRY(process_birth::Identity::capture(pid));
  const std::int64_t deadline = deadlineAfter(timeout_ms);
  const std::string shown = "path=" + text_sanitize::escapeControlsForLog(path);
  std::vector<std::uint64_t> inodes;
  for (const auto& socket : KEL_TRY(listeningUnix(pid, deadline))) {
    if (socket.path == path) inodes.push_back(socket.inode);
  }
  return confirmHeld(pid, first, inodes, deadline, shown);
}

Result<UnixListenerTable> UnixListenerTable::read(std::uint32_t timeout_ms) {
  UnixListenerTable table;
  for (auto& socket : KEL_TRY(listeningUnix(::getpid(), deadlineAfter(timeout_ms))))
    table.rows_.emplace_back(std::move(socket.path), socket.inode);
  std::sort(table.rows_.begin(), table.rows_.end());
  return table;
}

std::vector<std::uint64_t> UnixListenerTable::inodesAt(std::string_view path) const {
  std::vector<std::uint64_t> out;
  auto it = std::lower_bound(rows_.begin(), rows_.end(), path,
                             [](const auto& row, std::string_view p) { return std::string_view(row.first) < p; });
  for (; it != rows_.end() && it->first == path; ++it) out.push_back(it->second);
  return out;
}

Result<std::optional<Listener>> heldAmong(std::int32_t pid, std::span<const std::uint64_t> inodes,
                                          std::size_t max_descriptors, std::uint32_t timeout_ms,
                                          std::size_t* examined) {
  if (inodes.empty()) return std::optional<Listener>{};
  const auto first = KEL_TRY(process_birth::Identity::capture(pid));
  const auto held = KEL_TRY(heldSocket(pid, inodes, max_descriptors, deadlineAfter(timeout_ms), examined));
  if (!held) return std::optional<Listener>{};
  Listener listener{first, held->inode, 0, 0, held->fd};
  auto owned = listener.stillOwned();
  if (!owned && owned.error() != Error::ProcessNotFound) return fail(owned.error());
  if (owned && *owned) return std::optional<Listener>{listener};
  return std::optional<Listener>{};
}

}  // namespace kel::rpc_listener
