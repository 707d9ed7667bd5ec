#include "daemon/daemon_exec.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "base/env_vars.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/posix_compat.h"

extern char** environ;

namespace kel::daemon_exec {
namespace {

using std::string_view;

bool allDigits(string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> parseU64(string_view s) {
  if (!allDigits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool isLowerHex64(string_view s) { return s.size() == 64 && hex::isLowerHex(s); }

bool isRotationName(string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

constexpr string_view kFlags[] = {"home",     "image",       "schema",      "start",
                                  "lock-fd",  "birth-fd",    "lifeline-fd", "log-rotation-failed"};
constexpr std::size_t kFlagCount = std::size(kFlags);

// ---- little-endian fields of the wire ----
template <class T>
void put(char* at, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff);
}
template <class T>
T get(const char* at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(at[i])) << (8 * i);
  return static_cast<T>(v);
}

constexpr std::size_t kOffVersion = 8, kOffKind = 10, kOffFailedLen = 11, kOffSize = 12, kOffFailed = 16,
                      kOffRole = 80, kOffBackingLen = 81, kOffPlatform = 82, kOffComplete = 83,
                      kOffKelImage = 84, kOffHome = 88, kOffBacking = 104, kOffDirLen = 232,
                      kOffChainLen = 234, kOffUid = 236, kOffBoot = 240, kOffDir = 276, kOffPid = 4372,
                      kOffBirth = 4376, kOffParent = 4384, kOffAncestors = 4392;

}  // namespace

Result<int> parseFd(string_view text) {
  if (!allDigits(text)) return fail(Error::DaemonContinuationInvalid);
  auto v = parseU64(text);
  if (!v || *v > 0x7fffffffULL || *v < 3) return fail(Error::DaemonContinuationInvalid);
  return static_cast<int>(*v);
}

Result<Image> parseImage(string_view text) {
  auto c1 = text.find(':');
  if (c1 == string_view::npos) return fail(Error::DaemonContinuationInvalid);
  auto c2 = text.find(':', c1 + 1);
  if (c2 == string_view::npos || text.find(':', c2 + 1) != string_view::npos) {
    return fail(Error::DaemonContinuationInvalid);
  }
  auto dev = parseU64(text.substr(0, c1));
  auto ino = parseU64(text.substr(c1 + 1, c2 - c1 - 1));
  string_view digest = text.substr(c2 + 1);
  if (!dev || !ino || !isLowerHex64(digest)) return fail(Error::DaemonContinuationInvalid);
  Image image;
  image.identity = {*dev, *ino};
  std::memcpy(image.digest.data(), digest.data(), 64);
  return image;
}

std::string imageWord(const Image& image) {
  return std::to_string(image.identity.device) + ":" + std::to_string(image.identity.inode) + ":" +
         std::string(build_hash::text(image.digest));
}

Result<Continuation> parseContinuation(std::span<const string_view> words) {
  constexpr auto bad = Error::DaemonContinuationInvalid;
  if (words.empty() || words.size() % 2 == 0) return fail(bad);
  std::array<std::optional<string_view>, kFlagCount> value{};
  for (std::size_t i = 1; i < words.size(); i += 2) {
    string_view w = words[i];
    if (!w.starts_with("--")) return fail(bad);
    string_view name = w.substr(2);
    std::size_t k = 0;
    while (k < kFlagCount && kFlags[k] != name) ++k;
    if (k == kFlagCount || value[k]) return fail(bad);
    value[k] = words[i + 1];
  }
  auto& [home, image, schema, start, lock_fd, birth_fd, lifeline_fd, rotation] = value;
  if (!home || home->empty() || home->size() > 4095 || (*home)[0] != '/' ||
      home->find('\0') != string_view::npos) {
    return fail(bad);
  }
  if (!image) return fail(bad);
  auto parsed_image = parseImage(*image);
  if (!parsed_image) return fail(bad);

  string_view role = words[0];
  if (role == "daemon") {
    if (lifeline_fd || !schema || !start || !birth_fd) return fail(bad);
    Daemon d;
    d.home = std::string(*home);
    d.image = *parsed_image;
    if (*schema == "owner") d.schema = Schema::owner;
    else if (*schema == "deployed") d.schema = Schema::deployed;
    else return fail(bad);
    if (*start == "replace") {
      if (lock_fd) return fail(bad);
      d.start = Start::replace();
    } else if (*start == "absent-only") {
      if (!lock_fd) return fail(bad);
      d.start = Start::absentOnly(KEL_TRY(parseFd(*lock_fd)));
    } else {
      return fail(bad);
    }
    d.birth_fd = KEL_TRY(parseFd(*birth_fd));
    if (rotation) {
      if (!isRotationName(*rotation)) return fail(bad);
      d.log_rotation_failed = std::string(*rotation);
    }
    return Continuation{std::move(d)};
  }
  if (role == "watch-hub") {
    if (schema || start || lock_fd || birth_fd || rotation || !lifeline_fd) return fail(bad);
    WatchHub h;
    h.home = std::string(*home);
    h.image = *parsed_image;
    h.lifeline_fd = KEL_TRY(parseFd(*lifeline_fd));
    return Continuation{std::move(h)};
  }
  return fail(bad);
}

std::vector<std::string> argvWords(string_view argv0, const Continuation& continuation) {
  std::vector<std::string> w{std::string(argv0), std::string(kContinueWord)};
  if (const auto* d = std::get_if<Daemon>(&continuation)) {
    w.insert(w.end(), {"daemon", "--home", d->home, "--image", imageWord(d->image), "--schema",
                       d->schema == Schema::owner ? "owner" : "deployed", "--start"});
    if (d->start.kind == Start::Kind::absent_only) {
      w.insert(w.end(), {"absent-only", "--lock-fd", std::to_string(d->start.lock_fd)});
    } else {
      w.emplace_back("replace");
    }
    w.insert(w.end(), {"--birth-fd", std::to_string(d->birth_fd)});
    if (d->log_rotation_failed) w.insert(w.end(), {"--log-rotation-failed", *d->log_rotation_failed});
  } else {
    const auto& h = std::get<WatchHub>(continuation);
    w.insert(w.end(), {"watch-hub", "--home", h.home, "--image", imageWord(h.image), "--lifeline-fd",
                       std::to_string(h.lifeline_fd)});
  }
  return w;
}

// ---- the birth wire -----------------------------------------------------------

BirthWire encodeBirthWire(const birth_writer::LinuxPrepared& prepared) {
  BirthWire w{};
  std::memcpy(w.data(), "KELBWIRE", 8);
  put<std::uint16_t>(w.data() + kOffVersion, 1);
  put<std::uint32_t>(w.data() + kOffSize, kBirthWireSize);
  if (const Error* e = std::get_if<Error>(&prepared.state)) {
    string_view name = errorName(*e).substr(0, 64);
    w[kOffKind] = 2;
    w[kOffFailedLen] = static_cast<char>(name.size());
    std::memcpy(w.data() + kOffFailed, name.data(), name.size());
    return w;
  }
  const auto& r = std::get<birth_writer::Ready>(prepared.state);
  w[kOffKind] = 1;
  w[kOffRole] = static_cast<char>(r.role);
  w[kOffBackingLen] = static_cast<char>(r.backing_len);
  w[kOffPlatform] = static_cast<char>(r.store.epoch.platform);
  w[kOffComplete] = r.chain.complete ? 1 : 0;
  w[kOffKelImage] = r.chain.kel_image ? 1 : 0;
  std::memcpy(w.data() + kOffHome, r.home.data(), 16);
  std::memcpy(w.data() + kOffBacking, r.backing.data(), r.backing_len);
  put<std::uint16_t>(w.data() + kOffDirLen, r.store.directory_len);
  put<std::uint16_t>(w.data() + kOffChainLen, r.chain.len);
  put<std::uint32_t>(w.data() + kOffUid, r.store.epoch.uid);
  std::memcpy(w.data() + kOffBoot, r.store.epoch.boot.data(), 36);
  std::memcpy(w.data() + kOffDir, r.store.directory, std::min<std::size_t>(r.store.directory_len, 4095));
  put<std::int32_t>(w.data() + kOffPid, r.chain.process.identity.pid);
  put<std::uint64_t>(w.data() + kOffBirth, r.chain.process.identity.birth);
  put<std::int32_t>(w.data() + kOffParent, r.chain.process.parent);
  for (std::size_t i = 0; i < r.chain.len && i < 256; ++i) {
    char* at = w.data() + kOffAncestors + 16 * i;
    put<std::int32_t>(at, r.chain.ancestors[i].pid);
    put<std::uint64_t>(at + 8, r.chain.ancestors[i].birth);
  }
  return w;
}

Result<DecodedBirth> decodeBirthWire(std::span<const char> b) {
  if (b.size() < kBirthWireSize) return fail(Error::BirthWireShort);
  if (std::memcmp(b.data(), "KELBWIRE", 8) != 0) return fail(Error::BirthWireMagic);
  if (get<std::uint16_t>(b.data() + kOffVersion) != 1) return fail(Error::BirthWireVersion);
  if (get<std::uint32_t>(b.data() + kOffSize) != kBirthWireSize) return fail(Error::BirthWireSize);
  auto kind = static_cast<std::uint8_t>(b[kOffKind]);
  if (kind == 2) {
    auto len = static_cast<std::uint8_t>(b[kOffFailedLen]);
    if (len < 1 || len > 64) return fail(Error::BirthWireField);
    DecodedBirth d{birth_writer::LinuxPrepared{Error::BirthPreparedBeforeExec},
                   std::string(b.data() + kOffFailed, len)};
    return d;
  }
  if (kind != 1) return fail(Error::BirthWireKind);
  auto role = static_cast<std::uint8_t>(b[kOffRole]);
  auto platform = static_cast<std::uint8_t>(b[kOffPlatform]);
  auto backing_len = static_cast<std::uint8_t>(b[kOffBackingLen]);
  auto complete = static_cast<std::uint8_t>(b[kOffComplete]);
  auto kel_image = static_cast<std::uint8_t>(b[kOffKelImage]);
  auto dir_len = get<std::uint16_t>(b.data() + kOffDirLen);
  auto chain_len = get<std::uint16_t>(b.data() + kOffChainLen);
  if ((role != 1 && role != 2) || (platform != 1 && platform != 2) || dir_len >= 4096 || backing_len > 128 ||
      chain_len > 256 || complete > 1 || kel_image > 1) {
    return fail(Error::BirthWireField);
  }
  birth_writer::Ready r;
  r.role = static_cast<birth_ledger::Role>(role);
  r.backing_len = backing_len;
  std::memcpy(r.backing.data(), b.data() + kOffBacking, backing_len);
  std::memcpy(r.home.data(), b.data() + kOffHome, 16);
  r.store.epoch.platform = static_cast<birth_ledger::Platform>(platform);
  r.store.epoch.uid = get<std::uint32_t>(b.data() + kOffUid);
  std::memcpy(r.store.epoch.boot.data(), b.data() + kOffBoot, 36);
  r.store.directory_len = dir_len;
  std::memcpy(r.store.directory, b.data() + kOffDir, dir_len);
  r.store.directory[dir_len] = '\0';
  r.chain.complete = complete != 0;
  r.chain.kel_image = kel_image != 0;
  r.chain.len = chain_len;
  r.chain.process.identity.pid = get<std::int32_t>(b.data() + kOffPid);
  r.chain.process.identity.birth = get<std::uint64_t>(b.data() + kOffBirth);
  r.chain.process.parent = get<std::int32_t>(b.data() + kOffParent);
  for (std::size_t i = 0; i < chain_len; ++i) {
    const char* at = b.data() + kOffAncestors + 16 * i;
    r.chain.ancestors[i].pid = get<std::int32_t>(at);
    r.chain.ancestors[i].birth = get<std::uint64_t>(at + 8);
  }
  return DecodedBirth{birth_writer::LinuxPrepared{std::move(r)}, std::nullopt};
}

Result<DecodedBirth> readBirthWire(int fd) {
  std::vector<char> buf(kBirthWireSize);
  std::size_t got = 0;
  while (got < kBirthWireSize) {
    auto n = posix_compat::pread(fd, std::span<char>(buf.data() + got, kBirthWireSize - got),
                                 static_cast<std::int64_t>(got));
    if (!n) return fail(Error::BirthRecordUnreadable);
    if (*n == 0) return fail(Error::BirthWireShort);
    got += *n;
  }
  return decodeBirthWire(buf);
}

void descendBirthWire(int fd, BirthWire& scratch) {
  std::size_t got = 0;
  while (got < kBirthWireSize) {
    ssize_t n = ::pread(fd, scratch.data() + got, kBirthWireSize - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
  }
  if (std::memcmp(scratch.data(), "KELBWIRE", 8) != 0 || scratch[kOffKind] != 1) return;
  // The session leader becomes the chain's current process; the creator it
  // descends from moves to the front of the ancestors.
  char stat[4096];
  int sfd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (sfd < 0) return;
  ssize_t len = ::read(sfd, stat, sizeof stat - 1);
  ::close(sfd);
  if (len <= 0) return;
  auto start = posix_compat::procStartTime(string_view(stat, static_cast<std::size_t>(len)));
  if (!start) return;
  auto chain_len = get<std::uint16_t>(scratch.data() + kOffChainLen);
  if (chain_len < 256) {
    std::memmove(scratch.data() + kOffAncestors + 16, scratch.data() + kOffAncestors, 16 * chain_len);
    std::memset(scratch.data() + kOffAncestors, 0, 16);
    put<std::int32_t>(scratch.data() + kOffAncestors, get<std::int32_t>(scratch.data() + kOffPid));
    put<std::uint64_t>(scratch.data() + kOffAncestors + 8, get<std::uint64_t>(scratch.data() + kOffBirth));
    put<std::uint16_t>(scratch.data() + kOffChainLen, static_cast<std::uint16_t>(chain_len + 1));
  }
  put<std::int32_t>(scratch.data() + kOffParent, get<std::int32_t>(scratch.data() + kOffPid));
  put<std::int32_t>(scratch.data() + kOffPid, static_cast<std::int32_t>(::getpid()));
  put<std::uint64_t>(scratch.data() + kOffBirth, *start);
  std::size_t put_at = 0;
  while (put_at < kBirthWireSize) {
    ssize_t n = ::pwrite(fd, scratch.data() + put_at, kBirthWireSize - put_at, static_cast<off_t>(put_at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    put_at += static_cast<std::size_t>(n);
  }
}

// ---- the prepared exec ----------------------------------------------------------

Result<void> Launch::init(int image_fd, std::vector<std::string> argv, std::array<int, 3> stdio) {
  image_fd_ = image_fd;
  words_ = std::move(argv);
  argv_.clear();
  for (auto& w : words_) argv_.push_back(w.data());
  argv_.push_back(nullptr);
  // A snapshot of the pointers: later changes to the environment do not reach the child.
  // The daemon begins no chain of ensures: the depth its ensure was started
  // at stays behind, so the shells it serves start homes afresh.
  const std::string depth = std::string(env_vars::name(env_vars::Var::KEL_ENSURE_DEPTH)) + "=";
  envp_.clear();
  for (char** e = environ; e && *e; ++e) {
    if (std::string_view(*e).starts_with(depth)) continue;
    envp_.push_back(*e);
  }
  envp_.push_back(nullptr);
  stdio_ = stdio;
  auto pipe = KEL_TRY(posix_compat::pipeAboveStdio());
  err_read_ = pipe.read;
  err_write_ = pipe.write;
  return {};
}

void Launch::handOn(int fd) {
  if (keep_len_ < keep_.size() && fd >= 3) keep_[keep_len_++] = fd;
}

void Launch::closeWriter() {
  if (err_write_ >= 0) ::close(err_write_);
  err_write_ = -1;
}

void Launch::fail(int errno_value) {
  char bytes[4];
  put<std::uint32_t>(bytes, static_cast<std::uint32_t>(errno_value));
  std::size_t done = 0;
  while (done < 4 && err_write_ >= 0) {
    ssize_t n = ::write(err_write_, bytes + done, 4 - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::_exit(127);
}

void Launch::enterChildAndExec() {
  for (int i = 0; i < 3; ++i) {
    if (stdio_[i] != i && ::dup2(stdio_[i], i) < 0) fail(errno);
  }
  int keep[6];
  std::size_t n = 0;
  for (std::size_t i = 0; i < keep_len_; ++i) keep[n++] = keep_[i];
  keep[n++] = err_write_;
  if (image_fd_ >= 0) keep[n++] = image_fd_;
  posix_compat::closeInheritedFdsExcept(std::span<const int>(keep, n));
  for (std::size_t i = 0; i < keep_len_; ++i) {
    int flags = ::fcntl(keep_[i], F_GETFD);
    if (flags < 0 || ::fcntl(keep_[i], F_SETFD, flags & ~FD_CLOEXEC) < 0) fail(errno);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::syscall(SYS_execveat, image_fd_, "", argv_.data(), envp_.data(), AT_EMPTY_PATH);
  fail(errno);
}

Launch::ExecResult Launch::awaitExec(std::int64_t deadline_ms, int& errno_out) {
  char bytes[4];
  std::size_t got = 0;
  for (;;) {
    std::int64_t left = deadline_ms - io_ctx::systemClock().wallMs();
    if (left <= 0) return ExecResult::undecided;
    pollfd p{err_read_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 100)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return ExecResult::undecided;
    }
    if (rc == 0) continue;
    ssize_t n = ::read(err_read_, bytes + got, 4 - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ExecResult::undecided;
    }
    if (n == 0) return got == 0 ? ExecResult::entered : ExecResult::undecided;
    got += static_cast<std::size_t>(n);
    if (got == 4) {
      errno_out = static_cast<int>(get<std::uint32_t>(bytes));
      return ExecResult::failed;
    }
  }
}

void Launch::deinit() {
  if (err_read_ >= 0) ::close(err_read_);
  if (err_write_ >= 0) ::close(err_write_);
  err_read_ = err_write_ = -1;
}

}  // namespace kel::daemon_exec
