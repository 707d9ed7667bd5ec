#include "state/birth_ledger.h"
#include "base/fs_compat.h"
#include "base/ascii.h"
#include "base/errno_error.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mbedtls/md5.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "base/account_home.h"
#include "base/env_vars.h"
#include "base/test_seams.h"
#include "base/io_ctx.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "simd/crc32c.h"
#include "state/epoch.h"

namespace kel::birth_ledger {
namespace {

constexpr std::size_t kTableSlots = 32768;

// One slot of the append's open-addressed table of roots: where the root's
// frame starts (0 = empty; frames start after the header) and the root's
// identity. Frames do not change under the lock, so a probe compares the
// identity in memory and only a true duplicate reads its frame back.
struct RootSlot {
  std::uint32_t offset;
  std::int32_t pid;
  std::uint64_t birth;
};

// What the append knows of a slot's root besides its frame and identity.
enum SlotFlag : std::uint8_t { kSlotRpc = 1, kSlotLive = 2 };

struct AppendWorkspace {
  RecordStorage storage;
  RootSlot roots[kTableSlots];
  std::uint8_t flags[kTableSlots];  // SlotFlag bits, per slot of `roots`
  std::uint8_t encoded[kMaxFrame];
  std::uint8_t current[kMaxFrame];
  std::uint8_t previous[kMaxFrame];
};
static_assert(sizeof(RootSlot) == 16);
static_assert(sizeof(AppendWorkspace) == 663552);
static_assert(sizeof(RecordStorage) == 8192);

// What a reader needs to stream the file: one frame's window and the storage
// each frame's lists decode into.
struct ReaderWorkspace {
  RecordStorage storage;
  std::uint8_t window[kMaxFrame];
};

std::uint32_t crc(std::span<const std::uint8_t> b) { return crc32c::compute(b); }

std::uint32_t readU32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

bool isUuid(const std::array<char, 36>& boot) { return epoch::isBootSessionUuid({boot.data(), 36}); }

// A descriptor closed on every path.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The workspace mapping, unmapped on every path.
struct Mapping {
  void* p = MAP_FAILED;
  ~Mapping() {
    if (p != MAP_FAILED) ::munmap(p, sizeof(AppendWorkspace));
  }
};

// An open refused because the name held no regular file of this account
// is a damaged ledger, like a file of the wrong mode or owner.
Error ledgerError(Error e) { return private_file::refusedAsForeign(e) ? Error::BirthLedgerDamaged : e; }

Error errnoError(int e) {
  // A lock wait cut short by a signal is retried by the caller, so it keeps its own name.
  static constexpr errno_error::Override kOverrides[] = {{EINTR, Error::Interrupted}};
  return errno_error::fromErrno(errno_error::Family::open, e, kOverrides);
}

// Reads exactly buf.size() bytes at `offset` unless the file ends first.
Result<std::size_t> preadFull(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// statx of an open descriptor: kind, mode without the special bits, owner and
// size must all be reported.
struct Status {
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint64_t size = 0;
};
std::optional<Status> statusOf(int fd) {
  struct statx sx{};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_UID | STATX_SIZE, &sx) != 0) {
    return std::nullopt;
  }
  unsigned need = STATX_TYPE | STATX_MODE | STATX_UID;
  if ((sx.stx_mask & need) != need) return std::nullopt;
  return Status{sx.stx_mode & ~static_cast<std::uint32_t>(S_ISUID | S_ISGID | S_ISVTX), sx.stx_uid,
                sx.stx_size};
}

// Opens `name` in `dir` read-write, creating it 0600 when it is absent.
// Another process of the account may have put anything at the name: a
// pipe, a link or a file of someone else is refused at once as damage,
// never waited on or followed.
// Opens or makes a file of the ledger's directory; a refusal names what
// lies at the name when this account may not open it (Fault::shut_out) or
// it is no file of this account (`foreign`).
std::expected<int, Refusal> openOrCreate(const ForkStore& store, int dir, std::string_view name, Fault foreign) {
  auto refused = [&](Error e) -> Refusal {
    // The owned open names another account's file it could not open as
    // that account's; this account is shut out of it all the same.
    const bool shut = e == Error::AccessDenied ||
                      (e == Error::PrivateFileNotPrivate && ::faccessat(dir, name.data(), R_OK | W_OK, AT_EACCESS) != 0 &&
                       errno == EACCES);
    if (shut) return Refusal(Error::AccessDenied, Fault::shut_out, Error::AccessDenied, store.directoryPath(), name);
    if (private_file::refusedAsForeign(e)) return Refusal(ledgerError(e), foreign, e, store.directoryPath(), name);
    return Refusal(e);
  };
  for (;;) {
    auto made = private_file::openOwnedAt(dir, name.data(), O_RDWR | O_CREAT | O_EXCL);
    if (made) return *made;
    if (made.error() != Error::PathAlreadyExists) return fail(refused(made.error()));
    auto opened = private_file::openOwnedAt(dir, name.data(), O_RDWR);
    if (opened) return *opened;
    if (opened.error() == Error::FileNotFound) continue;
    return fail(refused(opened.error()));
  }
}

Result<void> sleep10ms() {
  timespec ts{0, 10'000'000};
  while (::nanosleep(&ts, &ts) != 0) {
    if (errno != EINTR) return fail(Error::BirthLedgerClockUnavailable);
  }
  return {};
}

Result<void> lockExclusive(int fd) {
  auto start = forkMonotonicMs();
  if (!start) return fail(Error::BirthLedgerClockUnavailable);
  std::int64_t deadline = *start + kLockWaitMs;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(errnoError(errno));
    auto now = forkMonotonicMs();
    if (!now) return fail(Error::BirthLedgerClockUnavailable);
    if (*now >= deadline) return fail(Error::BirthLedgerLockBusy);
    KEL_TRY_VOID(sleep10ms());
  }
}

std::size_t slotOf(const Identity& id) {
  // FNV-1a over the 12 identity bytes.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 1099511628211ull;
    }
  };
  mix(id.birth, 8);
  mix(static_cast<std::uint32_t>(id.pid), 4);
  return static_cast<std::size_t>(h ^ (h >> 29)) & (kTableSlots - 1);
}

// Decoder::identity into `out`, field by field: building the identity and
// copying it whole stalls on the two halves just written, once per ancestor
// of every frame.
Result<void> identityInto(Decoder& d, Identity& out) {
  const auto pid = KEL_TRY(d.integer<std::int32_t>());
  const auto birth = KEL_TRY(d.integer<std::uint64_t>());
  if (pid < 1 || birth == 0) return fail(Error::BirthLedgerDamaged);
  out.pid = pid;
  out.birth = birth;
  return {};
}

// Decodes a frame's body into `out`; EndOfStream when the bytes end first.
// Readers and the append decode every frame of the ledger: the record is
// built in place and the field reads are inlined (flatten), so no field's
// result goes through memory on its way back.
[[gnu::flatten]]
Result<void> decodeBody(std::span<const std::uint8_t> body, Platform platform, RecordStorage& storage,
                        Record& out, std::size_t& used) {
  Decoder d(body);
  std::uint8_t kind = KEL_TRY(d.integer<std::uint8_t>());
  if (kind == 2) {
    if (platform != Platform::linux) return fail(Error::BirthLedgerDamaged);
    Identity id = KEL_TRY(d.identity());
    used = d.offset();
    out.emplace<Complete>(Complete{id});
    return {};
  }
  if (kind != 1) return fail(Error::BirthLedgerDamaged);
  // decodeFrame hands a record already built as a root: it is filled as it
  // is (every field is set below) rather than built a second time.
  Root& root = std::holds_alternative<Root>(out) ? std::get<Root>(out) : out.emplace<Root>();
  std::uint8_t role = KEL_TRY(d.integer<std::uint8_t>());
  if (role != 1 && role != 2) return fail(Error::BirthLedgerDamaged);
  root.role = static_cast<Role>(role);
  KEL_TRY_VOID(identityInto(d, root.identity));
  auto home = KEL_TRY(d.take(16));
  std::memcpy(root.home.data(), home.data(), 16);
  std::uint8_t b = KEL_TRY(d.integer<std::uint8_t>());
  if (b > kMaxBacking || (root.role == Role::rpc_daemon && b != 0)) return fail(Error::BirthLedgerDamaged);
  auto backing = KEL_TRY(d.take(b));
  root.backing = {reinterpret_cast<const char*>(backing.data()), backing.size()};
  if (platform == Platform::linux) {
    std::uint8_t complete = KEL_TRY(d.integer<std::uint8_t>());
    if (complete > 1) return fail(Error::BirthLedgerDamaged);
    std::uint16_t a = KEL_TRY(d.integer<std::uint16_t>());
    if (a > kMaxList) return fail(Error::BirthLedgerDamaged);
    for (std::uint16_t i = 0; i < a; ++i) KEL_TRY_VOID(identityInto(d, storage.ancestors[i]));
    root.facts = LinuxFacts{{storage.ancestors, a}, complete == 1};
  } else {
    std::uint16_t e = KEL_TRY(d.integer<std::uint16_t>());
    if (e > kMaxList) return fail(Error::BirthLedgerDamaged);
    for (std::uint16_t i = 0; i < e; ++i) {
      Edge edge;
      edge.child = KEL_TRY(d.integer<std::uint64_t>());
      edge.parent = KEL_TRY(d.integer<std::uint64_t>());
      if (edge.child == 0 || edge.parent >= edge.child) return fail(Error::BirthLedgerDamaged);
      storage.edges[i] = edge;
    }
    root.facts = DarwinFacts{{storage.edges, e}};
  }
  used = d.offset();
  return {};
}

// decodeFrame into a record the caller holds: true with `out` set, false for
// no frame (a torn tail or too few bytes), or the frame's error.
Result<bool> decodeFrameInto(std::span<const std::uint8_t> bytes, std::size_t remaining, Platform platform,
                             RecordStorage& storage, DecodedRecord& out) {
  if (bytes.size() < 4 || remaining < 4) return false;
  std::uint32_t n = readU32(bytes.data());
  if (n < 1 || n > kMaxBody) return fail(Error::BirthLedgerDamaged);
  std::size_t whole = std::size_t{n} + 8;
  bool complete = remaining >= whole;
  if (complete) {
    if (bytes.size() < whole) return fail(Error::BirthLedgerDamaged);
    if (crc(bytes.first(n + 4)) != readU32(bytes.data() + n + 4)) {
      if (remaining == whole) return false;  // torn tail
      return fail(Error::BirthLedgerDamaged);
    }
  }
  std::size_t present = std::min<std::size_t>(n, std::min(bytes.size(), remaining) - 4);
  std::size_t used = 0;
  auto body = decodeBody(bytes.subspan(4, present), platform, storage, out.record, used);
  if (!body) {
    if (body.error() == Error::EndOfStream) {
      if (!complete) return false;
      return fail(Error::BirthLedgerDamaged);
    }
    return fail(body.error());
  }
  if (!complete) return false;
  if (used != n) return fail(Error::BirthLedgerDamaged);
  out.size = whole;
  return true;
}

// A read-ahead window over the file for the frame walk: one pread of a whole
// frame's worth of bytes serves every frame that lies inside it.
struct FileWindow {
  // What a read that ends before the bytes asked for means: damage for the
  // appender, which holds the lock and was told the size; the end of the
  // file for a reader, as an append may cut a torn tail while it reads.
  enum class ShortRead { damage, end };

  int fd = -1;
  std::span<std::uint8_t, kMaxFrame> buffer;
  ShortRead short_read = ShortRead::damage;
  std::uint64_t at = 0;
  std::size_t len = 0;

  Result<std::span<const std::uint8_t>> operator()(std::uint64_t offset, std::size_t want) {
    if (offset < at || offset + want > at + len) {
      at = offset;
      len = KEL_TRY(preadFull(fd, buffer, offset));
      if (len < want && short_read == ShortRead::damage) return fail(Error::BirthLedgerDamaged);
    }
    const std::size_t from = static_cast<std::size_t>(offset - at);
    return std::span<const std::uint8_t>(buffer.data() + from, std::min(want, len - from));
  }
};

// The one walk over a ledger's frames, from the end of the header while at
// least 4 bytes remain, for the appender and for every reader.
// `fetch(offset, want)` gives the file's bytes from `offset`: `want` of
// them, or fewer where the file ends before `size` (then it ends there).
// `visit(decoded, frame bytes, offset)` sees every record in ledger order.
// The first error, of either or of a frame, ends the walk with that error; a
// torn tail ends it quietly. Returns where the valid frames end. Allocates
// nothing, so the append can run it right after fork.
template <class Fetch, class Visit>
Result<std::uint64_t> walkFrames(std::uint64_t size, Platform platform, RecordStorage& storage, Fetch& fetch,
                                 Visit& visit) {
  std::uint64_t offset = kHeaderBytes;
  while (size - offset >= 4) {
    const auto head = KEL_TRY(fetch(offset, 4));
    if (head.size() < 4) break;
    const std::uint32_t n = readU32(head.data());
    if (n < 1 || n > kMaxBody) return fail(Error::BirthLedgerDamaged);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n + 8u, size - offset));
    const auto bytes = KEL_TRY(fetch(offset, want));
    if (bytes.size() < want) size = offset + bytes.size();
    // Kept where decodeFrame builds it and visited in place, never copied.
    const auto result = decodeFrame(bytes, static_cast<std::size_t>(size - offset), platform, storage);
    if (!result) return fail(result.error());
    if (!*result) break;  // the torn tail
    const DecodedRecord& decoded = **result;
    KEL_TRY_VOID(visit(decoded, bytes.first(decoded.size), offset));
    offset += decoded.size;
  }
  return offset;
}

// The damage only the append's table of roots finds, told apart for a
// refused start's diagnosis.
enum class ScanFault : std::uint8_t { none, doubled_root, too_many_roots };

Result<AppendScan> scanForAppend(int log, std::uint64_t size, const Identity& offered,
                                 std::span<const std::uint8_t> encoded, AppendWorkspace& ws,
                                 FileWindow::ShortRead short_read = FileWindow::ShortRead::damage,
                                 ScanFault* fault = nullptr) {
  AppendScan scan;
  auto found = [&](ScanFault f) {
    if (fault != nullptr) *fault = f;
    return fail(Error::BirthLedgerDamaged);
  };
  FileWindow window{log, std::span<std::uint8_t, kMaxFrame>(ws.current), short_read};
  auto visit = [&](const DecodedRecord& decoded, std::span<const std::uint8_t> frame,
                   std::uint64_t offset) -> Result<void> {
    const auto* root = std::get_if<Root>(&decoded.record);
    if (!root) return {};
    std::size_t slot = slotOf(root->identity);
    bool duplicate = false;
    for (; ws.roots[slot].offset != 0; slot = (slot + 1) & (kTableSlots - 1)) {
      const RootSlot& held = ws.roots[slot];
      if (held.pid != root->identity.pid || held.birth != root->identity.birth) continue;
      // The same identity twice: the frames must be identical.
      if (KEL_TRY(preadFull(log, {ws.previous, frame.size()}, held.offset)) != frame.size() ||
          std::memcmp(ws.previous, frame.data(), frame.size()) != 0) {
        return found(ScanFault::doubled_root);
      }
      duplicate = true;
      break;
    }
    if (!duplicate) {
      if (scan.roots == kMaxRoots) return found(ScanFault::too_many_roots);
      ws.roots[slot] = RootSlot{static_cast<std::uint32_t>(offset), root->identity.pid, root->identity.birth};
      ++scan.roots;
      if (root->role == Role::rpc_daemon) {
        ws.flags[slot] = kSlotRpc;
        if (scan.rpc_roots == kMaxRpcRoots) return found(ScanFault::too_many_roots);
        ++scan.rpc_roots;
      }
    }
    if (root->identity == offered) {
      if (frame.size() != encoded.size() || std::memcmp(frame.data(), encoded.data(), encoded.size()) != 0) {
        return fail(Error::BirthLedgerDamaged);
      }
      scan.present = true;
    }
    return {};
  };
  scan.end = static_cast<std::size_t>(KEL_TRY(walkFrames(size, Platform::linux, ws.storage, window, visit)));
  return scan;
}

// The slot of the table that holds `id`, or none.
std::optional<std::size_t> slotHolding(const AppendWorkspace& ws, const Identity& id) {
  for (std::size_t slot = slotOf(id); ws.roots[slot].offset != 0; slot = (slot + 1) & (kTableSlots - 1)) {
    if (ws.roots[slot].pid == id.pid && ws.roots[slot].birth == id.birth) return slot;
  }
  return std::nullopt;
}

// Whether the process `id` names may still run: its pid is in use and the
// process holding it started at the recorded time. A later process with the
// same pid has another start time, so a root found gone can never speak for
// a live process again. Anything that cannot be read or parsed counts as
// alive: a root is dropped only when it is certainly gone. Stack buffers and
// system calls only, for the forked appender.
bool identityMayLive(const Identity& id) {
  char path[32] = "/proc/";
  std::size_t at = 6;
  char digits[12];
  std::size_t n = 0;
  for (auto v = static_cast<std::uint32_t>(id.pid); v != 0 || n == 0; v /= 10) {
    digits[n++] = static_cast<char>('0' + v % 10);
  }
  while (n > 0) path[at++] = digits[--n];
  std::memcpy(path + at, "/stat", 6);
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno != ENOENT && errno != ESRCH;
  Fd stat(fd);
  std::uint8_t text[1024];
  // A read that fails (the process may have ended just now) keeps the root;
  // a later rewrite drops it.
  const auto got = preadFull(stat.fd, text, 0);
  if (!got) return true;
  const auto start = posix_compat::procStartTime({reinterpret_cast<const char*>(text), *got});
  return !start || *start == id.birth;
}

constexpr char kCompactName[] = "ledger.compact";

// Kept frames gathered into one buffer and written a buffer at a time.
struct FrameSink {
  int fd = -1;
  std::span<std::uint8_t, kMaxFrame> buffer;
  std::size_t held = 0;
  std::uint64_t written = 0;

  Result<void> flush() {
    std::size_t done = 0;
    while (done < held) {
      ssize_t w = ::write(fd, buffer.data() + done, held - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail(Error::BirthLedgerWriteIncomplete);
      done += static_cast<std::size_t>(w);
    }
    written += held;
    held = 0;
    return {};
  }
  Result<void> add(std::span<const std::uint8_t> frame) {
    if (buffer.size() - held < frame.size()) KEL_TRY_VOID(flush());
    std::memcpy(buffer.data() + held, frame.data(), frame.size());
    held += frame.size();
    return {};
  }
};

// The ledger rewritten with only what can still speak for a live process,
// when the root table is full: the header, every root whose process still
// runs with its recorded identity and the complete records of those roots,
// in ledger order. `scan` is the append's scan of the first `scan.end` bytes
// of `log` (its table of roots in `ws`); on success `scan` describes the new
// file and the result is its descriptor, open for writing. None when
// dropping the roots that are gone would not make room for a root of `role`:
// then nothing is written. The new file is complete and synced before it
// replaces ledger.log in one rename, so a reader, which opens the file by
// name and reads one descriptor, sees the old ledger or the new, never a mix.
// Any failure before the rename leaves ledger.log as it was. Runs under the
// append's lock, after fork: system calls and the workspace only.
Result<std::optional<int>> compactLocked(int dir, int log, const Epoch& epoch,
                                         std::span<const std::uint8_t, kHeaderBytes> header, Role role,
                                         AppendScan& scan, AppendWorkspace& ws) {
  std::size_t kept_roots = 0;
  std::size_t kept_rpc = 0;
  for (std::size_t slot = 0; slot < kTableSlots; ++slot) {
    if (ws.roots[slot].offset == 0) continue;
    if (!identityMayLive({ws.roots[slot].birth, ws.roots[slot].pid})) continue;
    ws.flags[slot] |= kSlotLive;
    ++kept_roots;
    if (ws.flags[slot] & kSlotRpc) ++kept_rpc;
  }
  if (kept_roots == scan.roots || kept_roots >= kMaxRoots ||
      (role == Role::rpc_daemon && kept_rpc >= kMaxRpcRoots)) {
    return std::optional<int>{};
  }

  // A leftover of older kels' one compaction name: nobody else writes it,
  // as the lock is ours. The compaction itself is written at a fresh name.
  (void)::unlinkat(dir, kCompactName, 0);
  auto replacement = KEL_TRY(private_file::Replacement::begin(dir, kLogName));
  Fd out(replacement.fd());
  auto written = [&]() -> Result<std::uint64_t> {
    // The umask may have taken bits away; the ledger wants exactly 0600.
    if (::fchmod(out.fd, 0600) != 0) return fail(errnoError(errno));
    auto st = statusOf(out.fd);
    if (!st || st->uid != epoch.uid || st->mode != (S_IFREG | 0600)) return fail(Error::BirthLedgerDamaged);
    FrameSink sink{out.fd, std::span<std::uint8_t, kMaxFrame>(ws.previous)};
    KEL_TRY_VOID(sink.add(header));
    FileWindow window{log, std::span<std::uint8_t, kMaxFrame>(ws.current), FileWindow::ShortRead::damage};
    auto keep = [&](const DecodedRecord& decoded, std::span<const std::uint8_t> frame,
                    std::uint64_t offset) -> Result<void> {
      const Identity id = std::holds_alternative<Root>(decoded.record)
                              ? std::get<Root>(decoded.record).identity
                              : std::get<Complete>(decoded.record).identity;
      const auto slot = slotHolding(ws, id);
      if (!slot) {
        // Every root is in the table; a complete record may name none.
        if (std::holds_alternative<Root>(decoded.record)) return fail(Error::BirthLedgerDamaged);
        return {};
      }
      if (!(ws.flags[*slot] & kSlotLive)) return {};
      // An identical repeat of a root is kept once, at its first frame.
      if (std::holds_alternative<Root>(decoded.record) && ws.roots[*slot].offset != offset) return {};
      return sink.add(frame);
    };
    const auto end = KEL_TRY(walkFrames(scan.end, Platform::linux, ws.storage, window, keep));
    if (end != scan.end) return fail(Error::BirthLedgerDamaged);  // the file changed under the lock
    KEL_TRY_VOID(sink.flush());
    if (::fsync(out.fd) != 0) return fail(errnoError(errno));
    return sink.written;
  }();
  out.fd = -1;  // the replacement's own until it is committed
  if (!written) return fail(written.error());
  out.fd = KEL_TRY(replacement.commitOpen());
  // The rename is done: the new ledger stands whether or not the directory
  // reaches the disk now.
  if (::fsync(dir) != 0) return fail(errnoError(errno));
  scan.end = static_cast<std::size_t>(*written);
  scan.roots = kept_roots;
  scan.rpc_roots = kept_rpc;
  return std::optional<int>(std::exchange(out.fd, -1));
}

// ledger.log opened for a reader, with its size; none when it is absent.
struct OpenedLog {
  Fd log;
  std::uint64_t size = 0;
};
Result<std::optional<OpenedLog>> openForReading(const std::string& directory, const Epoch& epoch) {
  std::string path = directory + "/" + std::string(kLogName);
  auto opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!opened) {
    if (opened.error() == Error::FileNotFound) return std::optional<OpenedLog>{};
    return fail(ledgerError(opened.error()));
  }
  Fd log(*opened);
  auto st = statusOf(log.fd);
  if (!st || st->uid != epoch.uid || st->mode != (S_IFREG | 0600) || st->size > kMaxFileBytes) {
    return fail(Error::BirthLedgerDamaged);
  }
  return std::optional<OpenedLog>(OpenedLog{std::move(log), st->size});
}

// A reader's check of the file's first bytes (at most the header's length):
// false for an empty file, which holds no records; BirthLedgerDamaged for a
// header that is short or not this user's and boot's.
Result<bool> readerHeaderMatches(const Epoch& epoch, std::span<const std::uint8_t> first) {
  if (first.empty()) return false;
  std::uint8_t header[kHeaderBytes];
  KEL_TRY_VOID(encodeHeader(epoch, header));
  if (first.size() < kHeaderBytes || std::memcmp(first.data(), header, kHeaderBytes) != 0) {
    return fail(Error::BirthLedgerDamaged);
  }
  return true;
}

// Removes `name` in `dir` and everything below it, never following a
// symbolic link: a link is removed as a name, its target is left alone.
Result<void> removeTreeAt(int dir, const char* name, int depth) {
  if (depth > 64) return fail(Error::NameTooLong);
  struct stat st{};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Result<void>{} : fail(errnoError(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(errnoError(errno));
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return fail(errnoError(errno));
    }
    Result<void> r;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      r = removeTreeAt(::dirfd(d), e->d_name, depth + 1);
      if (!r) break;
    }
    ::closedir(d);
    if (!r) return r;
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(errnoError(errno));
    return {};
  }
  if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return fail(errnoError(errno));
  return {};
}

// mkdir -p with mode 0700 for every directory it creates.
Result<void> createDirPathStatus(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    // Exactly 0700 whatever the umask, set on the new directory's handle.
    if (auto made = fs_compat::makePrivateDir(part); !made && made.error() != Error::PathAlreadyExists) return made;
  }
  return {};
}

}  // namespace

Result<void> Encoder::put(std::span<const std::uint8_t> b) {
  if (bytes_.size() - offset_ < b.size()) return fail(Error::NoSpaceLeft);
  if (!b.empty()) std::memcpy(bytes_.data() + offset_, b.data(), b.size());
  offset_ += b.size();
  return {};
}

Result<void> Encoder::identity(const Identity& id) {
  KEL_TRY_VOID(integer<std::int32_t>(id.pid));
  return integer<std::uint64_t>(id.birth);
}

Result<std::span<const std::uint8_t>> Decoder::take(std::size_t n) {
  if (bytes_.size() - offset_ < n) return fail(Error::EndOfStream);
  auto s = bytes_.subspan(offset_, n);
  offset_ += n;
  return s;
}

Result<void> encodeHeader(const Epoch& epoch, std::span<std::uint8_t, kHeaderBytes> out) {
  if (!isUuid(epoch.boot)) return fail(Error::BirthLedgerDamaged);
  Encoder e(out);
  KEL_TRY_VOID(e.put({reinterpret_cast<const std::uint8_t*>(kMagic.data()), kMagic.size()}));
  KEL_TRY_VOID(e.integer<std::uint16_t>(kVersion));
  KEL_TRY_VOID(e.integer<std::uint8_t>(static_cast<std::uint8_t>(epoch.platform)));
  KEL_TRY_VOID(e.put({reinterpret_cast<const std::uint8_t*>(epoch.boot.data()), 36}));
  KEL_TRY_VOID(e.integer<std::uint32_t>(epoch.uid));
  return e.integer<std::uint32_t>(crc(std::span<const std::uint8_t>(out.data(), 51)));
}

Result<std::size_t> encodeRootFrame(Platform platform, const Root& root, std::span<std::uint8_t> out) {
  if (platform != Platform::linux) return fail(Error::BirthLedgerDamaged);
  if (root.role == Role::rpc_daemon && !root.backing.empty()) return fail(Error::BirthLedgerDamaged);
  if (root.role != Role::shell && root.role != Role::rpc_daemon) return fail(Error::BirthLedgerDamaged);
  if (root.backing.size() > kMaxBacking) return fail(Error::BirthLedgerDamaged);
  const auto* facts = std::get_if<LinuxFacts>(&root.facts);
  if (!facts) return fail(Error::BirthLedgerDamaged);
  if (root.identity.pid < 1 || root.identity.birth == 0) return fail(Error::BirthLedgerDamaged);
  for (const auto& a : facts->ancestors)
    if (a.pid < 1 || a.birth == 0) return fail(Error::BirthLedgerDamaged);
  std::size_t body = 1 + 1 + 12 + 16 + 1 + root.backing.size() + 1 + 2 + 12 * facts->ancestors.size();
  if (facts->ancestors.size() > kMaxList || body > kMaxBody) return fail(Error::BirthLedgerFull);
  if (out.size() < body + 8) return fail(Error::NoSpaceLeft);
  Encoder e(out);
  KEL_TRY_VOID(e.integer<std::uint32_t>(static_cast<std::uint32_t>(body)));
  KEL_TRY_VOID(e.integer<std::uint8_t>(1));
  KEL_TRY_VOID(e.integer<std::uint8_t>(static_cast<std::uint8_t>(root.role)));
  KEL_TRY_VOID(e.identity(root.identity));
  KEL_TRY_VOID(e.put(root.home));
  KEL_TRY_VOID(e.integer<std::uint8_t>(static_cast<std::uint8_t>(root.backing.size())));
  KEL_TRY_VOID(e.put({reinterpret_cast<const std::uint8_t*>(root.backing.data()), root.backing.size()}));
  KEL_TRY_VOID(e.integer<std::uint8_t>(facts->complete ? 1 : 0));
  KEL_TRY_VOID(e.integer<std::uint16_t>(static_cast<std::uint16_t>(facts->ancestors.size())));
  for (const auto& a : facts->ancestors) KEL_TRY_VOID(e.identity(a));
  KEL_TRY_VOID(e.integer<std::uint32_t>(crc(out.first(body + 4))));
  return e.offset();
}

Result<std::optional<DecodedRecord>> decodeFrame(std::span<const std::uint8_t> bytes,
                                                 std::size_t remaining, Platform platform,
                                                 RecordStorage& storage) {
  // One result object on every path, so that it is built where the caller
  // wants it rather than copied there.
  Result<std::optional<DecodedRecord>> out(std::in_place, std::in_place);
  auto decoded = decodeFrameInto(bytes, remaining, platform, storage, **out);
  if (!decoded) {
    out = fail(decoded.error());
  } else if (!*decoded) {
    out->reset();
  }
  return out;
}

Result<std::int64_t> forkMonotonicMs() {
  const std::optional<std::int64_t> ns = io_ctx::readClockNs(CLOCK_MONOTONIC);
  if (!ns) return fail(Error::BirthLedgerClockUnavailable);
  return *ns / 1'000'000;
}

std::expected<void, Refusal> ForkStore::append(const Record& record) const {
  const auto* root = std::get_if<Root>(&record);
  if (!root) return fail(Error::BirthLedgerDamaged);
  Mapping map;
  // Populated at once: a long ledger's roots touch every page of the table,
  // and one population costs less than a fault for each page.
  map.p = ::mmap(nullptr, sizeof(AppendWorkspace), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (map.p == MAP_FAILED) return fail(Error::SystemResources);
  // The anonymous mapping is zero-filled: the root table starts empty.
  auto& ws = *static_cast<AppendWorkspace*>(map.p);
  std::size_t frame_len = KEL_TRY(encodeRootFrame(epoch.platform, *root, ws.encoded));
  std::span<const std::uint8_t> encoded(ws.encoded, frame_len);

  Fd dir(::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return fail(directoryRefusal(directory, Error::BirthLedgerDamaged));
  auto ds = statusOf(dir.fd);
  if (!ds || ds->uid != epoch.uid || ds->mode != (S_IFDIR | 0700)) {
    return fail(directoryRefusal(directory, Error::BirthLedgerDamaged));
  }

  Fd lock(KEL_TRY(openOrCreate(*this, dir.fd, kLockName, Fault::lock_not_file)));
  KEL_TRY_VOID(lockExclusive(lock.fd));

  Fd log(KEL_TRY(openOrCreate(*this, dir.fd, kLogName, Fault::damaged)));
  const Refusal damaged(Error::BirthLedgerDamaged, Fault::damaged, Error::BirthLedgerDamaged, directoryPath(), kLogName);
  auto ls = statusOf(log.fd);
  if (!ls || ls->uid != epoch.uid || ls->mode != (S_IFREG | 0600) || ls->size > kMaxFileBytes) {
    return fail(damaged);
  }
  std::uint8_t header[kHeaderBytes];
  KEL_TRY_VOID(encodeHeader(epoch, header));
  std::uint64_t size = ls->size;
  if (size == 0) {
    ssize_t w = ::write(log.fd, header, sizeof header);
    if (w != static_cast<ssize_t>(sizeof header)) return fail(Error::BirthLedgerWriteIncomplete);
    size = kHeaderBytes;
  } else {
    std::uint8_t found[kHeaderBytes];
    auto got = preadFull(log.fd, found, 0);
    if (!got || *got != kHeaderBytes || std::memcmp(found, header, kHeaderBytes) != 0) {
      return fail(damaged);
    }
  }
  ScanFault fault = ScanFault::none;
  auto scanned = scanForAppend(log.fd, size, root->identity, encoded, ws, FileWindow::ShortRead::damage, &fault);
  if (!scanned) {
    if (scanned.error() != Error::BirthLedgerDamaged) return fail(scanned.error());
    switch (fault) {
      case ScanFault::doubled_root:
        return fail(Refusal(Error::BirthLedgerDamaged, Fault::doubled_root, Error::BirthLedgerDamaged, directoryPath(),
                            kLogName));
      case ScanFault::too_many_roots:
        return fail(Refusal(Error::BirthLedgerDamaged, Fault::too_many_roots, Error::BirthLedgerDamaged,
                            directoryPath(), kLogName));
      case ScanFault::none: break;
    }
    return fail(damaged);
  }
  AppendScan scan = *scanned;
  if (scan.present) return {};
  if (scan.end + frame_len > kMaxFileBytes) return fail(Error::BirthLedgerFull);
  if (scan.roots >= kMaxRoots || (root->role == Role::rpc_daemon && scan.rpc_roots >= kMaxRpcRoots)) {
    // Every birth of the boot leaves a root; a busy boot fills the table
    // with processes long gone. Make room by dropping those, or refuse.
    auto compacted = KEL_TRY(compactLocked(dir.fd, log.fd, epoch, header, root->role, scan, ws));
    if (!compacted) return fail(Error::BirthLedgerFull);
    log = Fd(*compacted);
  }
  if (::ftruncate(log.fd, static_cast<off_t>(scan.end)) != 0) return fail(Error::BirthLedgerTruncateFailed);
  if (::lseek(log.fd, static_cast<off_t>(scan.end), SEEK_SET) < 0) return fail(Error::Unseekable);
  ssize_t w;
  do {
    w = ::write(log.fd, encoded.data(), encoded.size());
  } while (w < 0 && errno == EINTR);
  if (w != static_cast<ssize_t>(encoded.size())) return fail(Error::BirthLedgerWriteIncomplete);
  return {};
}

Refusal::Refusal(Error e, Fault f, Error why, std::string_view directory, std::string_view name)
    : error(e), named(true), fault(f), cause(why) {
  const std::size_t want = directory.size() + (name.empty() ? 0 : 1 + name.size());
  if (want >= sizeof path) {
    named = false;
    return;
  }
  std::memcpy(path, directory.data(), directory.size());
  if (!name.empty()) {
    path[directory.size()] = '/';
    std::memcpy(path + directory.size() + 1, name.data(), name.size());
  }
  path_len = static_cast<std::uint16_t>(want);
}

#if defined(KEL_TEST_SEAMS)
std::optional<Diagnosis> Refusal::diagnosis() const {
  if (!named) return std::nullopt;
  return Diagnosis{fault, std::string(path, path_len), cause};
}
#endif

Refusal directoryRefusal(const char* directory, Error e) {
  // A directory this account may not enter or write keeps every file of
  // it shut, and no move of a file out of it can succeed: the directory is
  // the one at fault.
  if (::access(directory, W_OK | X_OK) != 0 && errno == EACCES) {
    return Refusal(e, Fault::dir_shut_out, Error::AccessDenied, directory);
  }
  return Refusal(e);
}

namespace {
constexpr std::size_t kToldHead = 1 + 2 + 2;
constexpr std::uint8_t kLastFault = static_cast<std::uint8_t>(Fault::dir_shut_out);
}  // namespace

std::size_t encodeRefusal(const Refusal& refusal, std::span<char> out) {
  if (!refusal.named || out.size() < kToldHead + refusal.path_len) return 0;
  const auto cause = static_cast<std::uint16_t>(refusal.cause);
  const auto error = static_cast<std::uint16_t>(refusal.error);
  out[0] = static_cast<char>(refusal.fault);
  out[1] = static_cast<char>(cause & 0xff);
  out[2] = static_cast<char>(cause >> 8);
  out[3] = static_cast<char>(error & 0xff);
  out[4] = static_cast<char>(error >> 8);
  std::memcpy(out.data() + kToldHead, refusal.path, refusal.path_len);
  return kToldHead + refusal.path_len;
}

std::optional<Diagnosis> decodeRefusal(std::string_view bytes) {
  if (bytes.size() <= kToldHead || bytes.size() > kToldHead + sizeof(Refusal::path) - 1) return std::nullopt;
  const auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  if (u(0) > kLastFault) return std::nullopt;
  const auto cause = static_cast<std::uint16_t>(u(1) | (u(2) << 8));
  const auto error = static_cast<std::uint16_t>(u(3) | (u(4) << 8));
  if (cause >= kErrorCount || error >= kErrorCount) return std::nullopt;
  const std::string_view path = bytes.substr(kToldHead);
  if (path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
  return Diagnosis{static_cast<Fault>(u(0)), std::string(path), static_cast<Error>(cause)};
}

Result<Store> Store::init() {
#if defined(KEL_TEST_SEAMS)
  // The ledger is one per account and boot, shared by every daemon of the
  // account; a test tree points it at a directory of its own so that the
  // suites of other trees on the machine cannot fill it. Only a directory
  // this account owns is taken, so a test's shell run as another user keeps
  // that user's own ledger.
  if (auto dir = env_vars::getTestSeam(env_vars::TestSeam::birth_ledger_home); dir && dir->starts_with('/')) {
    struct stat st {};
    if (::stat(std::string(*dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
      return initIn(*dir);
  }
#endif
  auto home = KEL_TRY(account_home::alloc());
  return initIn(home);
}

Result<Store> Store::initIn(std::string_view account_home) {
  auto boot = KEL_TRY(epoch::readBootId());
  if (!epoch::isBootSessionUuid(boot)) return fail(Error::BootIdUnavailable);
  Store s;
  s.directory.append(account_home).append("/").append(kRelativeParent).append("/").append(boot);
  s.epoch.uid = static_cast<std::uint32_t>(::geteuid());
  s.epoch.platform = Platform::linux;
  std::memcpy(s.epoch.boot.data(), boot.data(), 36);
  return s;
}

std::string Store::parentDirectory() const { return directory.substr(0, directory.rfind('/')); }

Result<void> Store::validateDirectory() const {
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return fail(Error::BirthLedgerDamaged);
  struct statx sx{};
  if (::statx(dir.fd, "", AT_EMPTY_PATH, STATX_UID, &sx) != 0 || !(sx.stx_mask & STATX_UID) ||
      sx.stx_uid != epoch.uid) {
    return fail(Error::BirthLedgerDamaged);
  }
  struct stat st{};
  if (::fstat(dir.fd, &st) != 0) return fail(errnoError(errno));
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700) return fail(Error::BirthLedgerDamaged);
  return {};
}

Result<ForkStore> Store::prepareFork() const {
  KEL_TRY_VOID(createDirPathStatus(directory));
  KEL_TRY_VOID(validateDirectory());
  // Retire the directories of earlier boots.
  {
    std::string parent = parentDirectory();
    int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pfd < 0) return fail(errnoError(errno));
    DIR* d = ::fdopendir(pfd);
    if (!d) {
      ::close(pfd);
      return fail(errnoError(errno));
    }
    std::vector<std::string> old;
    std::size_t entries = 0;
    std::string_view boot(epoch.boot.data(), 36);
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++entries > kMaxParentEntries) {
        ::closedir(d);
        return fail(Error::BirthLedgerFull);
      }
      if (!epoch::isBootSessionUuid(name) || ascii::equalsIgnoringCase(name, boot)) continue;
      struct stat st{};
      // A link named like a boot id is not a boot directory: lstat only.
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      old.emplace_back(name);
    }
    Result<void> r;
    for (const auto& name : old) {
      r = removeTreeAt(::dirfd(d), name.c_str(), 0);
      if (!r) break;
    }
    ::closedir(d);
    KEL_TRY_VOID(r);
  }
  if (directory.size() >= 4096) return fail(Error::NameTooLong);
  ForkStore fs;
  fs.epoch = epoch;
  fs.directory_len = static_cast<std::uint16_t>(directory.size());
  std::memcpy(fs.directory, directory.data(), directory.size());
  fs.directory[directory.size()] = '\0';
  return fs;
}

Result<Snapshot> Store::snapshot() const {
  Snapshot snap;
  auto opened = KEL_TRY(openForReading(directory, epoch));
  if (!opened) return snap;
  snap.bytes.resize(opened->size);
  auto got = KEL_TRY(preadFull(opened->log.fd, snap.bytes, 0));
  snap.bytes.resize(got);
  if (!KEL_TRY(readerHeaderMatches(epoch, std::span(snap.bytes).first(std::min(got, kHeaderBytes))))) return snap;
  auto in_memory = [&](std::uint64_t offset, std::size_t want) -> Result<std::span<const std::uint8_t>> {
    const auto from = static_cast<std::size_t>(offset);
    return std::span<const std::uint8_t>(snap.bytes.data() + from, std::min(want, snap.bytes.size() - from));
  };
  // Frames decode into one scratch storage; a record's list is then copied
  // out at its own length and the record pointed at the copy. Its backing
  // already points into `bytes`, which the snapshot keeps.
  auto scratch = std::make_unique<RecordStorage>();
  auto keep = [&](const DecodedRecord& decoded, std::span<const std::uint8_t>, std::uint64_t) -> Result<void> {
    Record record = decoded.record;
    if (auto* root = std::get_if<Root>(&record)) {
      if (auto* on_linux = std::get_if<LinuxFacts>(&root->facts)) {
        const auto& kept = snap.ancestors.emplace_back(on_linux->ancestors.begin(), on_linux->ancestors.end());
        on_linux->ancestors = kept;
      } else if (auto* on_darwin = std::get_if<DarwinFacts>(&root->facts)) {
        const auto& kept = snap.edges.emplace_back(on_darwin->edges.begin(), on_darwin->edges.end());
        on_darwin->edges = kept;
      }
    }
    snap.records.push_back(record);
    return {};
  };
  snap.valid_bytes = static_cast<std::size_t>(KEL_TRY(walkFrames(got, epoch.platform, *scratch, in_memory, keep)));
  return snap;
}

Result<void> Store::visitRecords(const std::function<void(const Record&)>& visit) const {
  auto opened = KEL_TRY(openForReading(directory, epoch));
  if (!opened) return {};
  auto ws = std::make_unique_for_overwrite<ReaderWorkspace>();
  FileWindow window{opened->log.fd, std::span<std::uint8_t, kMaxFrame>(ws->window), FileWindow::ShortRead::end};
  const auto first = KEL_TRY(window(0, static_cast<std::size_t>(std::min<std::uint64_t>(opened->size, kHeaderBytes))));
  if (!KEL_TRY(readerHeaderMatches(epoch, first))) return {};
  auto each = [&](const DecodedRecord& decoded, std::span<const std::uint8_t>, std::uint64_t) -> Result<void> {
    visit(decoded.record);
    return {};
  };
  KEL_TRY_VOID(walkFrames(opened->size, epoch.platform, ws->storage, window, each));
  return {};
}

HomeDigest homeDigest(std::string_view home_path) {
  HomeDigest out{};
  mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(home_path.data()), home_path.size(), out.data());
  return out;
}

}  // namespace kel::birth_ledger

