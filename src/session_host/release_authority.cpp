/*
 * Keeps a release token in a reference-counted holder and passes it to another process through a
 * one-use record file in a locked directory under the home. On the sending side prepare opens and
 * locks the store, sweeps it, then writes a JSON record holding the token under a random
 * reference. On the receiving side consume renames that record, deletes it, reads it through the
 * still open descriptor, checks it against the caller's binding and builds a new holder. The flock
 * from TransferStore::open lasts as long as the store object, so these steps exclude one another
 * across processes.
 */
#include "session_host/release_authority.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <limits>
#include <cstring>
#include <new>

#include "base/assert.h"
#include "base/errno_error.h"
#include "base/hex.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/observability.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/strict_json.h"
#include "base/utf8.h"

namespace kel::release_authority {
namespace {

constexpr auto log = log::scoped("release_authority");
constexpr std::string_view kDirName = home_dirs::kAttachTransfers.name;
constexpr std::string_view kLockName = ".lock";
constexpr std::size_t kPathMax = 4096;

// explicit_bzero, because a plain memset of storage about to be freed may be optimized away.
void wipe(void* p, std::size_t n) { ::explicit_bzero(p, n); }
// Clears size() bytes and leaves the length alone. prepare, which wants the spare capacity cleared
// too, calls the pointer form instead.
void wipe(std::string& s) {
  if (!s.empty()) wipe(s.data(), s.size());
}

bool tokenByte(unsigned char c) { return c == '\n' || (c >= 0x20 && c <= 0x7E); }

// Also maps the errno of realpath, mkdir, fstat, unlinkat, readdir and renameat, so callers can
// test for one FileNotFound whichever call met the missing name.
Error openError(int code) { return errno_error::fromErrno(errno_error::Family::open, code); }

// A descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Gives the descriptor to the caller; the destructor then sees -1 and closes nothing.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Reads at most kMaxRecord bytes into `buf`; TooLarge when one more byte is there.
enum class ReadOutcome { ok, too_large };
// The buffer is one byte longer than the limit, which tells a full record from an oversized one:
// 8192 bytes read is ok, 8193 is too_large. `len` is set even when the read fails, so callers wipe
// the whole buffer rather than `len` bytes.
Result<ReadOutcome> readBounded(int fd, std::array<char, kMaxRecord + 1>& buf, std::size_t& len) {
  const posix_compat::Filled got = posix_compat::readUpTo(fd, buf);
  len = got.count;
  if (got.error != 0) return fail(errno_error::fromErrno(errno_error::Family::read, got.error));
  return len > kMaxRecord ? ReadOutcome::too_large : ReadOutcome::ok;
}

// Resolves the name against the open directory, not a path, so it acts on the directory that was
// checked. A name already gone is reported as an error here; callers that accept that call
// unlinkat themselves.
Result<void> unlinkIn(int dir_fd, const std::string& name) {
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return fail(openError(errno));
  return {};
}

// ---- the record reader: a fixed six-key object, no heap beyond the result ----

class RecordReader {
 public:
  // Keeps only a view: the caller's buffer must stay unwiped until parsing ends. i_ never passes
  // the end of the text, which the substr calls rely on.
  explicit RecordReader(std::string_view text) : s_(text) {}

  bool ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    return true;
  }
  // On a mismatch only white space has been consumed, so the caller can still try another token at
  // the same place.
  bool lit(char c) {
    ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Does not look at what follows the word: "nullx" matches "null", and the stray "x" then fails
  // the caller's test for a comma or closing brace.
  bool word(std::string_view w) {
    ws();
    if (s_.substr(i_, w.size()) == w) {
      i_ += w.size();
      return true;
    }
    return false;
  }
  bool atEnd() {
    ws();
    return i_ == s_.size();
  }
  bool peek(char c) {
    ws();
    return i_ < s_.size() && s_[i_] == c;
  }

  // A JSON string into `out` (UTF-8 for \u escapes; raw control bytes refused).
  bool string(std::string& out) {
    ws();
    // Cleared first, so one string can be reused for each key. After a false return it may hold a
    // partial value.
    out.clear();
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo = 0;
            if (s_.substr(i_, 2) != "\\u") return false;
            i_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          utf8(cp, out);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  bool integer(std::int64_t& out) {
    ws();
    std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    std::size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    if (i_ == digits) return false;
    // JSON allows no leading zeros: "0" passes, "007" and "-01" do not. The minus sign lies before
    // `digits`, so it is not counted.
    if (s_[digits] == '0' && i_ - digits > 1) return false;
    // Without this, "1.5" or "1e3" would be read as 1 and the fault noticed only at the next
    // token.
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    // from_chars reports a value outside 64 bits, such as 9223372036854775808, as an error instead
    // of wrapping it.
    auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + i_, out);
    return ec == std::errc{} && end == s_.data() + i_;
  }

 private:
  bool hex4(std::uint32_t& out) {
    if (i_ + 4 > s_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      int d = hex::digitValue(s_[i_++]);
      if (d < 0) return false;
      out = (out << 4) | static_cast<std::uint32_t>(d);
    }
    return true;
  }
  static void utf8(std::uint32_t cp, std::string& out) { utf8::append(out, cp); }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The store lock: exclusive, polled every 10 ms for one second.
Result<void> lockTransfers(int fd) {
  // The monotonic clock keeps a wall-clock change from stretching or cutting the wait. A flock
  // belongs to the open file description, so a second open of the store in the same process waits
  // here too and ends with ReleaseTransferBusy while the first store is still alive.
  std::int64_t deadline = io_ctx::MonotonicMs::now().value() + 1000;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return fail(errno_error::fromErrno(e, {{EBADF, Error::BadFileDescriptor}, {EINVAL, Error::InvalidArgument}},
                                                                          Error::Unexpected));
    std::int64_t now = io_ctx::MonotonicMs::now().value();
    if (now >= deadline) return fail(Error::ReleaseTransferBusy);
    // The last sleep is cut to the time left, so one more attempt follows it: with 4 ms left it
    // sleeps 4 ms, tries again, and only then reports busy.
    io_ctx::sleepMs(static_cast<std::uint64_t>(std::min<std::int64_t>(10, deadline - now)));
  }
}

}  // namespace

// ---- holder -------------------------------------------------------------------

Result<void> checkToken(std::string_view token) {
  if (token.empty()) return fail(Error::ReleaseTokenEmpty);
  if (token.size() > kMaxToken) return fail(Error::ReleaseTokenTooLarge);
  for (char c : token) {
    if (!tokenByte(static_cast<unsigned char>(c))) return fail(Error::ReleaseTokenByteDomainInvalid);
  }
  return {};
}

Result<ReleaseAuthority*> ReleaseAuthority::acquire(std::string_view token) {
  KEL_TRY_VOID(checkToken(token));
  return create(token);
}

Result<ReleaseAuthority*> ReleaseAuthority::create(std::string_view token) {
  // This bound is what keeps the memcpy below inside token_. An empty token passes here, unlike in
  // acquire.
  if (token.size() > kMaxToken) return fail(Error::InvalidArgument);
  auto* a = new (std::nothrow) ReleaseAuthority();
  if (!a) return fail(Error::OutOfMemory);
  std::memcpy(a->token_.data(), token.data(), token.size());
  a->len_ = token.size();
  return a;
}

ReleaseAuthority* ReleaseAuthority::retain() {
  auto before = refs_.fetch_add(1, std::memory_order_seq_cst);
  // A previous count of zero means the holder was already being freed. Callers may retain only
  // through a reference they still hold.
  KEL_ASSERT(before != 0);
  return this;
}

void ReleaseAuthority::drop() {
  auto before = refs_.fetch_sub(1, std::memory_order_seq_cst);
  KEL_ASSERT(before != 0);
  // Only the thread that took the count from 1 to 0 goes on. With two holders dropping at once,
  // one sees 2 and returns, the other sees 1 and frees; after its own drop a caller must not touch
  // the object.
  if (before != 1) return;
  // Clears the full array, not just len_ bytes.
  wipe(token_.data(), token_.size());
  len_ = 0;
  delete this;
}

Result<int> ReleaseAuthority::bindPipe() const {
  auto pipe = KEL_TRY(posix_compat::pipeAboveStdio());
  Fd r(pipe.read), w(pipe.write);
  // Nobody reads the pipe yet, so a blocking write to a full pipe would hang here. Only the write
  // end is changed; the two ends carry separate status flags.
  KEL_TRY_VOID(posix_compat::setNonblocking(w.fd));
  ssize_t n = ::write(w.fd, token_.data(), len_);
  if (n < 0) return fail(errno_error::fromErrno(errno_error::Family::write, errno));
  if (static_cast<std::size_t>(n) != len_) return fail(Error::ReleaseTokenPreloadIncomplete);
  // The read end leaves the guard while `w` closes on return. That close is what gives the reader
  // its end of file after the token.
  return r.release();
}

Result<void> ReleaseAuthority::send(int fd) const {
  std::size_t done = 0;
  // A short write resumes where it stopped: if 200 of 512 bytes go out, the next call gets the
  // remaining 312. After an error, part of the token may already have been sent.
  while (done < len_) {
    auto n = KEL_TRY(posix_compat::write(fd, token().substr(done)));
    // Treated as a failure because `done` would not advance and the loop would never end.
    if (n == 0) return fail(Error::BrokenPipe);
    done += n;
  }
  return {};
}

void ReleaseAuthority::appendJsonString(std::string& out) const {
  // The alphabet (line feed and printable ASCII) makes every policy write the
  // same bytes; kBytes is the one the request writers use around it.
  strict_json::writeStringBody(out, token(), strict_json::string_policy::kBytes);
}

// ---- references ---------------------------------------------------------------

Result<Reference> Reference::parse(std::string_view text) {
  if (text.size() != 32) return fail(Error::ReleaseTransferReferenceInvalid);
  Reference r;
  for (std::size_t i = 0; i < 32; ++i) {
    char c = text[i];
    int d = hex::lowerDigitValue(c);
    if (d < 0) return fail(Error::ReleaseTransferReferenceInvalid);
    // Two digits fill one byte, high half first: for "a7" the byte becomes 0x0a, then 0xa7.
    r.bytes[i / 2] = static_cast<std::uint8_t>((r.bytes[i / 2] << 4) | d);
  }
  return r;
}

Reference Reference::generate() {
  Reference r;
  // No check for an existing record with this name is made here; prepare's commitNew refuses to
  // replace one.
  io_ctx::randomBytes(r.bytes.data(), r.bytes.size());
  return r;
}

std::array<char, 32> Reference::print() const {
  std::array<char, 32> out{};
  // Byte i fills positions 2i and 2i+1, so byte 15 ends at 31. The array has no terminating NUL
  // and must be used with its size.
  for (std::size_t i = 0; i < 16; ++i) hex::writeByte(bytes[i], out.data() + 2 * i);
  return out;
}

std::string transferName(const Reference& reference, std::string_view prefix) {
  auto digits = reference.print();
  std::string name(prefix);
  name.append(digits.data(), digits.size());
  return name;
}

bool isTransferName(std::string_view name) {
  // 38 is a six-character prefix plus 32 digits. A new prefix of another length would need this
  // test and both substr calls changed, or sweep would ignore its files.
  if (name.size() != 38) return false;
  auto prefix = name.substr(0, 6);
  if (prefix != "write-" && prefix != "ready-" && prefix != "claim-") return false;
  return Reference::parse(name.substr(6)).has_value();
}

Result<void> Binding::validate() const {
  if (target.empty() || target.size() > kMaxToken) return fail(Error::ReleaseTransferBindingInvalid);
  // An empty expectation is refused rather than taken as absent, so null and "" cannot be confused
  // when consume compares them.
  if (expect_backing && (expect_backing->empty() || expect_backing->size() > kMaxToken)) {
    return fail(Error::ReleaseTransferBindingInvalid);
  }
  return {};
}

// ---- the store ----------------------------------------------------------------

TransferStore::TransferStore(TransferStore&& other) noexcept
    : home_(std::move(other.home_)), dir_fd_(other.dir_fd_), lock_fd_(other.lock_fd_) {
  // Without these resets the source's destructor would close both descriptors and so drop the lock
  // under the new owner.
  other.dir_fd_ = -1;
  other.lock_fd_ = -1;
}

void TransferStore::close() {
  // Closing this descriptor releases the flock. Both members become -1 below, so the destructor
  // may follow an explicit close.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
  lock_fd_ = dir_fd_ = -1;
}

name_refusal::Refused<TransferStore> TransferStore::open(std::string_view home, OpenMode mode) {
  if (home.empty() || home.front() != '/') return fail(Error::ReleaseTransferHomeInvalid);
  std::string home_z(home);
  char resolved[PATH_MAX];
  // Resolves links and relative parts, so different spellings of one home give the same home_.
  // consume compares this form with the one in the record.
  if (::realpath(home_z.c_str(), resolved) == nullptr) return fail(openError(errno));
  TransferStore store;
  store.home_ = resolved;
  std::string dir_path = store.home_ + "/" + std::string(kDirName);
  if (dir_path.size() > kPathMax) return fail(Error::NoSpaceLeft);

  if (mode == OpenMode::prepare) {
    // An existing entry is accepted here and judged by the checks below, as in existing mode. The
    // umask can only remove bits from the requested mode.
    if (::mkdir(dir_path.c_str(), home_dirs::kAttachTransfers.mode) != 0 && errno != EEXIST) return fail(openError(errno));
  }
  // The directory itself must be real: a link planted in its place is refused.
  // What lies at its name is told with its path, in the words of the home's
  // directories: what to move aside and make again.
  auto refused = [&](Error e, Error cause) {
    name_refusal::Refusal r(e, dir_path, cause);
    r.directory = true;
    return r;
  };
  int dfd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    // Saved because the fstatat below may overwrite errno.
    int e = errno;
    // With O_DIRECTORY and O_NOFOLLOW together, a symbolic link can give either code depending on
    // the platform; a plain file gives ENOTDIR.
    if (e == ELOOP || e == ENOTDIR) return fail(refused(Error::ReleaseTransferDirectoryInsecure, Error::NotDir));
    if (e == EACCES) {
      // Another account's directory, or one of this account's closed to it.
      struct stat seen{};
      // Looking at the entry needs only search permission on its parent, so this can work where
      // opening was denied. If it fails too, the cause stays AccessDenied.
      const bool foreign = ::fstatat(AT_FDCWD, dir_path.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISDIR(seen.st_mode) && seen.st_uid != ::geteuid();
      return fail(refused(openError(e), foreign ? Error::PrivateFileNotPrivate : Error::AccessDenied));
    }
    return fail(openError(e));
  }
  Fd dir(dfd);
  struct stat st{};
  // Owner and mode come from the open descriptor, so the directory tested is the one used
  // afterwards, even if its name is changed meanwhile.
  if (::fstat(dir.fd, &st) != 0) return fail(openError(errno));
  if (!S_ISDIR(st.st_mode)) return fail(refused(Error::ReleaseTransferDirectoryInsecure, Error::NotDir));
  if (st.st_uid != ::geteuid()) {
    return fail(refused(Error::ReleaseTransferDirectoryInsecure, Error::PrivateFileNotPrivate));
  }
  // Any group or other bit refuses: 0750 & 077 is 050, 0700 & 077 is 0.
  if ((st.st_mode & 077) != 0) return fail(refused(Error::ReleaseTransferDirectoryInsecure, Error::InsecureDirectory));
  // Never waits on a pipe at the name, never follows a link.
  // What lies at the lock's name is told with its path, for the host's
  // user to move aside.
  const std::string lock_path = dir_path + "/" + std::string(kLockName);
  auto opened_lock = private_file::openOwnedAt(dir.fd, std::string(kLockName).c_str(), O_WRONLY | O_CREAT, 0600);
  if (!opened_lock) {
    if (private_file::refusedAsForeign(opened_lock.error())) {
      return fail(name_refusal::Refusal(Error::ReleaseTransferDirectoryInsecure, lock_path, opened_lock.error()));
    }
    return fail(opened_lock.error());
  }
  Fd lock(*opened_lock);
  struct stat lst{};
  if (::fstat(lock.fd, &lst) != 0) return fail(openError(errno));
  if (!S_ISREG(lst.st_mode) || lst.st_uid != ::geteuid()) {
    const Error what = S_ISREG(lst.st_mode) ? Error::PrivateFileNotPrivate : Error::PrivateFileNotRegular;
    return fail(name_refusal::Refusal(Error::ReleaseTransferDirectoryInsecure, lock_path, what));
  }
  KEL_TRY_VOID(lockTransfers(lock.fd));
  // Handed over only after the lock is held. Until then the two guards own the descriptors and the
  // store has -1 in both, so an early return closes each once.
  store.dir_fd_ = dir.release();
  store.lock_fd_ = lock.release();
  return store;
}

Result<std::string> TransferStore::path(std::string_view name) const {
  std::string p = home_ + "/" + std::string(kDirName) + "/" + std::string(name);
  // The limit counts the bytes of the text without a terminator. Nothing is looked up on disk.
  if (p.size() > kPathMax) return fail(Error::NoSpaceLeft);
  return p;
}

Result<std::size_t> TransferStore::sweep(std::int64_t now_ms) {
  // A new open of "." rather than a dup of dir_fd_: a dup would share its read position, and a
  // second sweep could start at the end. closedir also closes this descriptor, which must not be
  // the store's own.
  int fd = ::openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(openError(errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return fail(openError(errno));
  }
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{d};

  // `live` counts the records kept, which prepare tests against capacity. `seen` counts directory
  // entries, foreign names and removed ones included, and bounds the work of one sweep.
  std::size_t live = 0, seen = 0;
  std::array<char, kMaxRecord + 1> buf{};
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) return fail(openError(errno));
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    // Leaves room for 4096 records and the lock file. When 4097 entries have been counted and
    // another turns up, the sweep fails.
    if (seen == kMaxRecords + 1) return fail(Error::ReleaseTransferCapacity);
    ++seen;
    const bool temporary = private_file::isTemporaryName(name);
    if (name == kLockName || !(temporary || isTransferName(name))) continue;

    // Links, directories and other special files never count: a link is
    // removed without being followed, a directory left alone, so one stray
    // entry cannot stop every later prepare on the home.
    struct stat lst{};
    if (::fstatat(dir_fd_, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(openError(errno));
    }
    if (!S_ISREG(lst.st_mode)) {
      // The result is ignored, so a stray link that cannot be removed does not end the sweep. A
      // temporary or record that cannot be removed does.
      if (!S_ISDIR(lst.st_mode)) (void)::unlinkat(dir_fd_, name.c_str(), 0);
      continue;
    }
    // A temporary is only ever written under the lock this sweep holds, so
    // one found here was left by a writer that died: it goes at once.
    if (temporary) {
      KEL_TRY_VOID(unlinkIn(dir_fd_, name));
      continue;
    }
    auto opened = private_file::openOwnedAt(dir_fd_, name.c_str(), O_RDONLY);
    if (!opened) {
      // A file that vanished or is not ours is skipped, neither counted nor deleted.
      if (opened.error() == Error::FileNotFound || private_file::refusedAsForeign(opened.error())) continue;
      return fail(opened.error());
    }
    Fd file(*opened);
    struct stat st{};
    if (::fstat(file.fd, &st) != 0) return fail(openError(errno));
    // Tested again on the descriptor, since the entry may have been replaced after fstatat.
    if (!S_ISREG(st.st_mode)) continue;
    std::int64_t mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    // Age alone decides here, before the content is read, so even an unreadable record goes in
    // time. With now at 1,600,000 and a write at 1,000,000 the difference is 600,000 and the file
    // is removed.
    if (now_ms - mtime_ms >= transfer_retention_ms) {
      KEL_TRY_VOID(unlinkIn(dir_fd_, name));
      continue;
    }
    std::size_t len = 0;
    auto outcome = readBounded(file.fd, buf, len);
    if (!outcome) {
      wipe(buf.data(), buf.size());
      return fail(outcome.error());
    }
    if (*outcome == ReadOutcome::too_large) {
      wipe(buf.data(), buf.size());
      // Without a readable expiry the record is kept and takes up capacity until its file age
      // removes it. Malformed records below are treated the same way.
      ++live;
      continue;
    }
    auto record = parseRecord(std::string_view(buf.data(), len));
    // The parsed record has its own copies by now; its destructor wipes that token at the end of
    // each pass.
    wipe(buf.data(), buf.size());
    if (!record) {
      if (record.error() != Error::ReleaseTransferInvalid) return fail(record.error());
      ++live;
      continue;
    }
    // A record expiring exactly now is already expired, matching the <= test in consume.
    if (record->expires_ms > now_ms) {
      ++live;
      continue;
    }
    KEL_TRY_VOID(unlinkIn(dir_fd_, name));
  }
  return live;
}

// ---- records ------------------------------------------------------------------

TransferRecord::~TransferRecord() { wipe(release_token); }

Result<TransferRecord> parseRecord(std::string_view bytes) {
  // The position of a key here is its case number in the switch and its index in `have`; change
  // them together.
  static constexpr std::string_view kKeys[] = {"version", "home", "target", "expect_backing", "expires_ms",
                                               "release_token"};
  TransferRecord rec;
  RecordReader r(bytes);
  bool have[6] = {};
  std::int64_t version = 0;
  auto bad = [] { return fail(Error::ReleaseTransferInvalid); };
  if (!r.lit('{')) return bad();
  std::string key;
  bool first = true;
  // peek consumes nothing. At the end of the text it is false and the next required token fails,
  // so cut-off input cannot loop. A comma before the closing brace fails too, because a key must
  // follow it.
  while (!r.peek('}')) {
    if (!first && !r.lit(',')) return bad();
    first = false;
    if (!r.string(key) || !r.lit(':')) return bad();
    std::size_t k = 0;
    while (k < 6 && kKeys[k] != key) ++k;
    // k == 6 is an unknown key and is tested first, which keeps have[k] in range.
    if (k == 6 || have[k]) return bad();
    have[k] = true;
    bool ok = true;
    switch (k) {
      case 0: ok = r.integer(version); break;
      case 1: ok = r.string(rec.home); break;
      case 2: ok = r.string(rec.target); break;
      case 3:
        if (r.word("null")) {
          rec.expect_backing.reset();
        } else {
          rec.expect_backing.emplace();
          ok = r.string(*rec.expect_backing);
        }
        break;
      case 4: ok = r.integer(rec.expires_ms); break;
      case 5: ok = r.string(rec.release_token); break;
    }
    if (!ok) return bad();
  }
  if (!r.lit('}') || !r.atEnd()) return bad();
  for (bool h : have) {
    // A key left out is refused even for expect_backing, whose absence must be written as null.
    // This also catches "{}".
    if (!h) return bad();
  }
  if (version != 1) return bad();
  // A token outside the rule makes the whole record invalid, so sweep and consume see one kind of
  // fault.
  if (!checkToken(rec.release_token)) return bad();
  rec.version = 1;
  return rec;
}

// ---- transfers ----------------------------------------------------------------

PreparedTransfer::PreparedTransfer(PreparedTransfer&& other) noexcept
    : reference_(other.reference_), home_(std::move(other.home_)), exported_(other.exported_),
      dropped_(other.dropped_) {
  // Leaves the new object as the only one that may delete the record.
  other.dropped_ = true;
}

void PreparedTransfer::drop() {
  if (dropped_) return;
  // Set before any work, so a call followed by the destructor tries the deletion once.
  dropped_ = true;
  if (exported_) return;
  // Takes the store lock afresh and can wait up to a second. Called while this process still holds
  // the same store open, it would time out and leave the record for a sweep.
  auto store = TransferStore::open(home_, TransferStore::OpenMode::existing);
  if (!store) {
    if (store.error() != Error::FileNotFound) {
      log.warn("unexported release transfer cleanup deferred err={}", errorName(store.error()));
    }
    return;
  }
  std::string name = transferName(reference_, "ready-");
  if (::unlinkat(store->dirFd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    log.warn("unexported release transfer cleanup deferred err={}", errorName(openError(errno)));
  }
}

name_refusal::Refused<PreparedTransfer> prepare(const ReleaseAuthority& authority, const Binding& binding,
                                               std::int64_t now_ms) {
  KEL_TRY_VOID(binding.validate());
  auto store = KEL_TRY(TransferStore::open(binding.home, TransferStore::OpenMode::prepare));
  auto live = KEL_TRY(store.sweep(now_ms));
  // Room for one more is needed: 4095 kept records pass and make 4096, 4096 are refused.
  if (live > kMaxRecords - 1) return fail(Error::ReleaseTransferCapacity);
  Reference ref = Reference::generate();
  // Guards the addition that forms expires_ms below against overflow.
  KEL_ASSERT(now_ms <= std::numeric_limits<std::int64_t>::max() - transfer_retention_ms);

  std::string record;
  // Reserved up front so that a record within the limit never reallocates, which would leave a
  // copy of its text in freed memory.
  record.reserve(kMaxRecord);
  struct Wiper {
    std::string& s;
    ~Wiper() { wipe(s.data(), s.capacity()); }
  } wiper{record};
  record += "{\"version\":1,\"home\":\"";
  // The resolved home, not binding.home as given, because consume compares against its own
  // resolved form.
  strict_json::writeStringBody(record, store.canonicalHome(), strict_json::string_policy::kBytes);
  record += "\",\"target\":\"";
  strict_json::writeStringBody(record, binding.target, strict_json::string_policy::kBytes);
  record += "\",\"expect_backing\":";
  if (binding.expect_backing) {
    record += '"';
    strict_json::writeStringBody(record, *binding.expect_backing, strict_json::string_policy::kBytes);
    record += '"';
  } else {
    record += "null";
  }
  record += ",\"expires_ms\":";
  record += std::to_string(now_ms + transfer_retention_ms);
  record += ",\"release_token\":\"";
  authority.appendJsonString(record);
  record += "\"}";
  // Tested before any file is made, so a record that consume would refuse as too large never
  // reaches the disk.
  if (record.size() > kMaxRecord) return fail(Error::ReleaseTransferTooLarge);

  std::string ready_name = transferName(ref, "ready-");
  {
    // Complete before it has its name, and never over a record already
    // there.
    private_file::Replacement file = KEL_TRY(private_file::Replacement::begin(store.dirFd(), ready_name, 0600));
    // Sets the exact mode whatever the umask did, before any byte of the token is written.
    KEL_TRY_VOID(posix_compat::fchmod(file.fd(), 0600));
    KEL_TRY_VOID(file.writeAll(record));
    KEL_TRY_VOID(file.commitNew());
  }
  PreparedTransfer prepared;
  prepared.reference_ = ref;
  prepared.home_ = std::string(store.canonicalHome());
  prepared.exported_ = false;
  // A new PreparedTransfer starts as dropped; it takes charge of deletion only now that the record
  // exists.
  prepared.dropped_ = false;
  return prepared;
}

name_refusal::Refused<ReleaseAuthority*> consume(const Binding& binding, const Reference& reference,
                                                 std::int64_t now_ms) {
  KEL_TRY_VOID(binding.validate());
  auto opened = TransferStore::open(binding.home, TransferStore::OpenMode::existing);
  if (!opened) {
    // A home without a store holds no record, so the caller gets the same answer as for an unknown
    // reference.
    if (opened.error() == Error::FileNotFound) return fail(Error::ReleaseTransferMissing);
    return fail(opened.error());
  }
  TransferStore& store = *opened;
  std::string ready_name = transferName(reference, "ready-");
  std::string claim_name = transferName(reference, "claim-");
  // The rename is atomic, so of several consumers one wins and the rest get ENOENT. From here on
  // the record is used up: a later failure such as expiry or a binding mismatch does not put it
  // back.
  if (::renameat(store.dirFd(), ready_name.c_str(), store.dirFd(), claim_name.c_str()) != 0) {
    int e = errno;
    return fail(errno_error::fromErrno(e, {{ENOENT, Error::ReleaseTransferMissing}}, openError(e)));
  }
  auto opened_claim = private_file::openOwnedAt(store.dirFd(), claim_name.c_str(), O_RDONLY);
  if (!opened_claim) {
    Error e = opened_claim.error();
    if (private_file::refusedAsForeign(e)) e = Error::ReleaseTransferInvalid;
    // The claimed name goes even when the file cannot be opened. If this deletion fails, its error
    // is returned instead of `e`.
    KEL_TRY_VOID(unlinkIn(store.dirFd(), claim_name));
    return fail(e);
  }
  Fd file(*opened_claim);
  struct stat st{};
  bool stat_ok = ::fstat(file.fd, &st) == 0;
  if (!stat_ok || !S_ISREG(st.st_mode)) {
    Error e = stat_ok ? Error::ReleaseTransferInvalid : openError(errno);
    KEL_TRY_VOID(unlinkIn(store.dirFd(), claim_name));
    return fail(e);
  }
  // Deleted before it is read: the open descriptor still reads it, and no
  // second reader can ever find it.
  KEL_TRY_VOID(unlinkIn(store.dirFd(), claim_name));

  std::array<char, kMaxRecord + 1> buf{};
  std::size_t len = 0;
  auto outcome = readBounded(file.fd, buf, len);
  if (!outcome || *outcome == ReadOutcome::too_large) {
    wipe(buf.data(), buf.size());
    return fail(outcome ? Error::ReleaseTransferTooLarge : outcome.error());
  }
  auto record = parseRecord(std::string_view(buf.data(), len));
  wipe(buf.data(), buf.size());
  if (!record) return fail(Error::ReleaseTransferInvalid);
  if (record->expires_ms <= now_ms) return fail(Error::ReleaseTransferExpired);
  // prepare never sets an expiry further ahead than the retention time. With now at 1,000,000, an
  // expiry of 1,600,000 passes and 1,600,001 is refused, as can happen when the clock was set back
  // in between.
  if (record->expires_ms - now_ms > transfer_retention_ms) return fail(Error::ReleaseTransferInvalid);
  // The optionals are compared whole: an absent expectation matches only an absent one, never some
  // particular backing.
  if (record->home != store.canonicalHome() || record->target != binding.target ||
      record->expect_backing != binding.expect_backing) {
    return fail(Error::ReleaseTransferBindingMismatch);
  }
  // The token is already ours: a failing sweep must not lose it.
  if (auto swept = store.sweep(now_ms); !swept) {
    log.warn("release transfer sweep after claim deferred err={}", errorName(swept.error()));
  }
  KEL_TRY_VOID(checkToken(record->release_token));
  // acquire copies the token into the holder; the record's destructor then wipes its own copy, and
  // the store's releases the lock.
  return ReleaseAuthority::acquire(record->release_token);
}

void cleanup(std::string_view home, std::int64_t now_ms) {
  // Opened as existing, so the periodic call never creates a store. A home without one is passed
  // over silently.
  auto store = TransferStore::open(home, TransferStore::OpenMode::existing);
  if (!store) {
    if (store.error() != Error::FileNotFound) {
      log.warn("release transfer cleanup deferred err={}", errorName(store.error()));
    }
    return;
  }
  if (auto swept = store->sweep(now_ms); !swept) {
    log.warn("release transfer cleanup deferred err={}", errorName(swept.error()));
  }
}

}  // namespace kel::release_authority
