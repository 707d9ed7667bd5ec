#include "relay/mobile_file_read.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"

namespace kel::mobile_file_read {
namespace {

using Fail = std::unexpected<Reason>;

constexpr std::size_t kPathMax = 4095;
constexpr std::size_t kCandidateMax = 8192;
constexpr std::size_t kMetadataMax = 16384;

bool cleanText(std::string_view s) { return s.find('\0') == std::string_view::npos && strict_json::validUtf8(s); }

class Decoder {
 public:
  explicit Decoder(std::string_view b) : b_(b) {}
  bool u8(std::uint8_t& out) {
    if (b_.size() - at_ < 1) return false;
    out = static_cast<std::uint8_t>(b_[at_++]);
    return true;
  }
  bool u32(std::uint32_t& out) {
    if (b_.size() - at_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) out = out << 8 | static_cast<std::uint8_t>(b_[at_++]);
    return true;
  }
  bool u64(std::uint64_t& out) {
    if (b_.size() - at_ < 8) return false;
    out = 0;
    for (int i = 0; i < 8; ++i) out = out << 8 | static_cast<std::uint8_t>(b_[at_++]);
    return true;
  }
  // `raw` takes the bytes as they are: a candidate's own text is judged by
  // its classification, which refuses it as an invalid path.
  bool string(std::string& out, std::size_t min, std::size_t max, bool raw = false) {
    std::uint32_t n = 0;
    if (!u32(n) || n < min || n > max || b_.size() - at_ < n) return false;
    out.assign(b_.substr(at_, n));
    at_ += n;
    return raw || cleanText(out);
  }
  bool done() const { return at_ == b_.size(); }

 private:
  std::string_view b_;
  std::size_t at_ = 0;
};

void putU32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}
void putU64(std::string& out, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}

std::expected<std::string, Reason> join(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir.size() > kPathMax || dir.front() != '/' || !cleanText(dir)) return Fail(Reason::invalid_path);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  if (out.size() >= 4096) return Fail(Reason::invalid_path);
  return out;
}

// The screen text as a path: quotes and escaped spaces of a selection
// removed, a file URL's host checked and its path percent-decoded.
std::expected<std::string, Reason> decodeCandidate(const Probe& p, const Host& host) {
  std::string_view c = p.candidate;
  if (p.selection && c.size() >= 2 && (c.front() == '\'' || c.front() == '"') && c.back() == c.front())
    c = c.substr(1, c.size() - 2);
  std::string out;
  if (ascii::startsWithIgnoringCase(c, "file:")) {
    if (!ascii::startsWithIgnoringCase(c, "file://")) return Fail(Reason::invalid_path);
    std::string_view rest = c.substr(7);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return Fail(Reason::invalid_path);
    const std::string_view authority = rest.substr(0, slash);
    if (authority.size() > 255 || authority.find_first_of("#%:?@\\") != std::string_view::npos)
      return Fail(Reason::invalid_path);
    if (!authority.empty() && !attached(authority, p.endpoint, host)) return Fail(Reason::foreign_host);
    const std::string_view path = rest.substr(slash);
    if (path.find_first_of("#?") != std::string_view::npos) return Fail(Reason::invalid_path);
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i] != '%') {
        out += path[i];
        continue;
      }
      const int hi = i + 1 < path.size() ? hex::digitValue(path[i + 1]) : -1;
      const int lo = i + 2 < path.size() ? hex::digitValue(path[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Fail(Reason::invalid_path);
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    }
  } else {
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (p.selection && c[i] == '\\' && i + 1 < c.size() && c[i + 1] == ' ') continue;
      out += c[i];
    }
  }
  if (out.size() > kPathMax || !cleanText(out)) return Fail(Reason::invalid_path);
  return out;
}

// ---- the streams -------------------------------------------------------------

struct Stream {
  int fd;
  std::int64_t inactivity_ms;
  std::int64_t total_ms;
  std::int64_t started_ms = io_ctx::systemClock().monotonicMs();
  std::int64_t progress_ms = started_ms;

  std::expected<void, Reason> wait(short events) {
    for (;;) {
      const std::int64_t now = io_ctx::systemClock().monotonicMs();
      if (now >= started_ms + total_ms || now >= progress_ms + inactivity_ms) return Fail(Reason::io);
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, 250);
      if (n > 0) return {};
      if (n < 0 && errno != EINTR) return Fail(Reason::io);
    }
  }
  // Some bytes, or 0 at the end of input.
  std::expected<std::size_t, Reason> read(char* buf, std::size_t n) {
    for (;;) {
      const ssize_t got = ::read(fd, buf, n);
      if (got >= 0) {
        progress_ms = io_ctx::systemClock().monotonicMs();
        return static_cast<std::size_t>(got);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Reason::io);
      if (auto w = wait(POLLIN); !w) return Fail(w.error());
    }
  }
  std::expected<void, Reason> readExactly(char* buf, std::size_t n) {
    while (n > 0) {
      auto got = read(buf, n);
      if (!got) return Fail(got.error());
      if (*got == 0) return Fail(Reason::io);
      buf += *got;
      n -= *got;
    }
    return {};
  }
  std::expected<void, Reason> writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n >= 0) {
        progress_ms = io_ctx::systemClock().monotonicMs();
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Reason::io);
      if (auto w = wait(POLLOUT); !w) return Fail(w.error());
    }
    return {};
  }
  std::expected<void, Reason> frame(Kind kind, std::string_view payload) {
    std::string head(1, static_cast<char>(kind));
    putU32(head, static_cast<std::uint32_t>(payload.size()));
    if (auto w = writeAll(head); !w) return w;
    return writeAll(payload);
  }
};

Reason statError(int code) {
  if (code == EPERM || code == EACCES) return Reason::permission_denied;
  if (code == ENOENT || code == ENOTDIR) return Reason::not_found;
  return Reason::io;
}

Identity identityOf(const struct stat& st) {
  Identity id;
  id.device = static_cast<std::uint64_t>(major(st.st_dev)) << 32 | minor(st.st_dev);
  id.inode = st.st_ino;
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.modified_s = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  id.modified_ns = static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  id.changed_s = static_cast<std::uint64_t>(st.st_ctim.tv_sec);
  id.changed_ns = static_cast<std::uint64_t>(st.st_ctim.tv_nsec);
  return id;
}

std::expected<Host, Reason> thisHost() {
  std::array<char, 257> name{};
  if (::gethostname(name.data(), 256) != 0 || std::memchr(name.data(), '\0', 256) == nullptr || name[0] == '\0')
    return Fail(Reason::io);
  Host h;
  h.hostname = name.data();
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::array<char, 16384> buf{};
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir)
    return Fail(Reason::io);
  h.home = pw.pw_dir;
  if (h.home.empty() || h.home.size() >= 4096 || h.home.front() != '/') return Fail(Reason::invalid_path);
  return h;
}

struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, Reason> handle(Stream& out, const Request& req) {
  auto host = thisHost();
  if (!host) return Fail(host.error());
  std::string path;
  if (const auto* probe = std::get_if<Probe>(&req)) {
    auto resolved = resolveCandidate(*probe, *host);
    if (!resolved) return Fail(resolved.error());
    path = std::move(*resolved);
  } else {
    path = std::get<Fetch>(req).path;
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(statError(errno));
  if (!S_ISREG(st.st_mode)) return Fail(Reason::not_regular);
  if (static_cast<std::uint64_t>(st.st_size) > kFileMax) return Fail(Reason::too_large);
  const Identity id = identityOf(st);
  OpenFile file;
  const Fetch* fetch = std::get_if<Fetch>(&req);
  if (fetch) {
    if (id != fetch->identity) return Fail(Reason::changed);
    if (id.size > fetch->maximum) return Fail(Reason::too_large);
    file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file.fd < 0) return Fail(statError(errno));
    struct stat opened{};
    if (::fstat(file.fd, &opened) != 0) return Fail(Reason::io);
    if (identityOf(opened) != id) return Fail(Reason::changed);
  }
  auto meta = encodeMetadata(*host, path, id);
  if (!meta) return Fail(Reason::io);
  if (auto w = out.frame(Kind::metadata, *meta); !w) return w;
  if (!fetch) return out.frame(Kind::complete, {});

  std::string chunk(kChunkMax, '\0');
  std::uint64_t sent = 0;
  while (sent < id.size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkMax, id.size - sent));
    const ssize_t n = ::read(file.fd, chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Reason::io);
    }
    if (n == 0) return Fail(Reason::changed);
    if (auto w = out.frame(Kind::data, std::string_view(chunk.data(), static_cast<std::size_t>(n))); !w) return w;
    sent += static_cast<std::uint64_t>(n);
  }
  char extra = 0;
  const posix_compat::Filled more = posix_compat::readUpTo(file.fd, {&extra, 1});
  if (more.error != 0) return Fail(Reason::io);
  if (more.count > 0) return Fail(Reason::changed);
  struct stat after{};
  if (::fstat(file.fd, &after) != 0) return Fail(Reason::io);
  if (identityOf(after) != id) return Fail(Reason::changed);
  ::close(file.fd);
  file.fd = -1;
  return out.frame(Kind::complete, {});
}

bool setNonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

std::optional<Request> decodeRequest(std::string_view body) {
  Decoder d(body);
  std::uint8_t kind = 0;
  if (!d.u8(kind)) return std::nullopt;
  if (kind == 1) {
    Probe p;
    std::uint8_t sel = 0;
    if (!d.u8(sel) || sel > 1) return std::nullopt;
    p.selection = sel == 1;
    if (!d.string(p.candidate, 1, kCandidateMax, true) || !d.string(p.endpoint, 1, 255) || !d.string(p.cwd, 0, kPathMax) ||
        !d.string(p.authority, 0, 255) || !d.done())
      return std::nullopt;
    return Request{std::move(p)};
  }
  if (kind == 2) {
    Fetch f;
    Identity& i = f.identity;
    if (!d.string(f.path, 1, kPathMax) || f.path.front() != '/' || !d.u64(i.device) || !d.u64(i.inode) ||
        !d.u64(i.size) || !d.u64(i.modified_s) || !d.u64(i.modified_ns) || !d.u64(i.changed_s) ||
        !d.u64(i.changed_ns) || !d.u64(f.maximum) || !d.done())
      return std::nullopt;
    if (i.modified_ns >= 1000000000 || i.changed_ns >= 1000000000 || f.maximum > kFileMax || f.maximum < i.size)
      return std::nullopt;
    return Request{std::move(f)};
  }
  return std::nullopt;
}

bool attached(std::string_view authority, std::string_view endpoint, const Host& host) {
  return ascii::equalsIgnoringCase(authority, "localhost") || ascii::equalsIgnoringCase(authority, endpoint) ||
         ascii::equalsIgnoringCase(authority, host.hostname);
}

std::expected<std::string, Reason> resolveCandidate(const Probe& p, const Host& host) {
  const std::string_view c = p.candidate;
  if (c.empty() || c.size() > kCandidateMax || !cleanText(c)) return Fail(Reason::invalid_path);
  if (const auto colon = c.find(':'); colon != std::string_view::npos) {
    const std::string_view scheme = c.substr(0, colon);
    if (ascii::equalsIgnoringCase(scheme, "mailto") || ascii::equalsIgnoringCase(scheme, "https") ||
        ascii::equalsIgnoringCase(scheme, "http"))
      return Fail(Reason::invalid_path);
    if (!ascii::equalsIgnoringCase(scheme, "file") && !p.selection && scheme.find('/') == std::string_view::npos)
      return Fail(Reason::invalid_path);
  } else if (!p.selection && c.find('/') == std::string_view::npos) {
    return Fail(Reason::invalid_path);
  }
  auto text = decodeCandidate(p, host);
  if (!text) return text;
  const std::string& t = *text;
  if (t.starts_with("/")) {
    if (t.size() > kPathMax - 1) return Fail(Reason::invalid_path);
    return t;
  }
  if (t.starts_with("~/")) return join(host.home, std::string_view(t).substr(2));
  if (p.cwd.empty() || p.cwd.front() != '/' || p.cwd.size() > kPathMax - 1 || !cleanText(p.cwd) ||
      p.authority.empty())
    return Fail(Reason::unknown_cwd);
  if (!attached(p.authority, p.endpoint, host)) return Fail(Reason::foreign_host);
  return join(p.cwd, t);
}

std::optional<std::string> encodeMetadata(const Host& host, std::string_view path, const Identity& id) {
  std::string out;
  for (std::string_view s : {std::string_view(host.hostname), std::string_view(host.home), path}) {
    if (s.size() > 8192) return std::nullopt;
    putU32(out, static_cast<std::uint32_t>(s.size()));
    out += s;
  }
  for (std::uint64_t v : {id.device, id.inode, id.size, id.modified_s, id.modified_ns, id.changed_s, id.changed_ns})
    putU64(out, v);
  if (out.size() > kMetadataMax) return std::nullopt;
  return out;
}

int run() {
  io_ctx::ensureInit();
  if (!setNonblocking(STDIN_FILENO) || !setNonblocking(STDOUT_FILENO)) return 1;
  Stream in{STDIN_FILENO, 10000, 10000};
  char header[kHeaderSize];
  if (!in.readExactly(header, kHeaderSize)) return 1;
  if (std::string_view(header, kMagic.size()) != kMagic || header[7] != 1) return 1;
  std::uint32_t len = 0;
  for (int i = 24; i < 28; ++i) len = len << 8 | static_cast<std::uint8_t>(header[i]);
  if (len > kBodyMax) return 1;
  std::string body(len, '\0');
  if (!in.readExactly(body.data(), len)) return 1;
  char extra = 0;
  auto more = in.read(&extra, 1);
  if (!more || *more != 0) return 1;
  auto req = decodeRequest(body);
  if (!req) return 1;

  Stream out{STDOUT_FILENO, 30000, 600000};
  if (!out.writeAll(std::string_view(header, kEchoSize))) return 1;
  auto handled = handle(out, *req);
  if (handled) return 0;
  const char reason = static_cast<char>(handled.error());
  (void)out.frame(Kind::failure, std::string_view(&reason, 1));
  return 1;
}

}  // namespace kel::mobile_file_read
