// The per-user, per-boot birth ledger: an append-only binary file in which
// every session host and home daemon records once who it is (pid and start
// time), for which home and backing it was born, and which of the system's
// own processes it descends from. Liveness code reads it when it examines a
// session host's process.
//
// Location: <account home>/.local/state/kel/birth-ledger/<boot id>/ with
//   ledger.log   the ledger, regular, mode 0600, at most 64 MiB
//   ledger.lock  empty, mode 0600; its exclusive flock serialises appends
//   ledger.compact  the next ledger while a rewrite (below) writes it
// The directory is mode 0700, owned by the writer; a preparation in a later
// boot removes the directories of earlier boots. The files are opened
// without following a final link and without waiting on a pipe: whatever
// is not a regular file of the writer at those names is BirthLedgerDamaged
// at once.
//
// ledger.log (all integers little-endian):
//   header, 55 bytes:
//     0  8  magic "KELBIRTH"
//     8  2  version, u16 = 1
//    10  1  platform (2 linux, 1 darwin)
//    11 36  boot id, ASCII UUID form
//    47  4  uid, u32 (effective uid of the writers)
//    51  4  CRC-32C of bytes 0..50
//   frames, back to back:
//     0  4  n, u32, body length 1..32,760
//     4  n  body
//   4+n  4  CRC-32C of the length field and the body
//   root body (kind 1): kind u8 = 1, role u8 (1 shell, 2 rpc_daemon), pid i32
//     (>= 1), birth u64 (!= 0), home digest [16] (MD5 of the home path),
//     backing length u8 (<= 128; 0 for rpc_daemon), backing bytes, then
//     linux:  complete u8 (0/1), ancestor count u16 (<= 256), per ancestor
//             pid i32 (>= 1) and birth u64 (!= 0)
//     darwin: edge count u16 (<= 256), per edge child u64 (!= 0) and parent
//             u64 (< child)
//   complete body (kind 2, linux only): kind u8 = 2, pid i32, birth u64.
// A body ends exactly at n; anything else is damage. Recovery: a last frame
// that is incomplete or fails its CRC is a torn tail, which readers treat as
// the end and the next append cuts off under the lock; any other damage is
// never repaired: appends fail and leave the file as it is.
//
// Room: the ledger keeps every birth of the boot, and its table of roots is
// bounded (16,384 roots, 1,024 of them rpc_daemon). An append that finds the
// table full for its root rewrites the ledger under the lock first: the
// header, every root whose process still runs with the recorded pid and start
// time (a start time never returns for a pid, so a root found gone can never
// speak for a live process again), and the complete records of those roots,
// in ledger order; identical repeats of a root are kept once. The new file is
// written to ledger.compact, synced, renamed over ledger.log and the
// directory synced; readers open ledger.log by name and read one descriptor,
// so they see the old ledger or the new one whole. When the roots gone would
// not make room for the offered root nothing is rewritten and the append is
// refused as full; a damaged ledger is never rewritten.
//
// The append (ForkStore::append) runs in the process being born, possibly
// right after fork: no allocator and no I/O context, only system calls,
// stack buffers and one anonymous mapping for its workspace. A ForkStore is a
// flat value without pointers so it crosses fork (and exec, inside the
// daemon's birth wire) byte for byte. Store::init and prepareFork allocate
// and run before the fork.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kel::birth_ledger {

inline constexpr std::size_t kHeaderBytes = 55;
inline constexpr std::uint32_t kMaxBody = 32760;
inline constexpr std::size_t kMaxFrame = 32768;
inline constexpr std::uint64_t kMaxFileBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kMaxRoots = 16384;
inline constexpr std::size_t kMaxRpcRoots = 1024;
inline constexpr std::size_t kMaxList = 256;
inline constexpr std::size_t kMaxBacking = 128;
inline constexpr std::size_t kMaxParentEntries = 4096;
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::string_view kMagic = "KELBIRTH";
inline constexpr std::string_view kRelativeParent = ".local/state/kel/birth-ledger";
inline constexpr std::string_view kLogName = "ledger.log";
inline constexpr std::string_view kLockName = "ledger.lock";
inline constexpr std::int64_t kLockWaitMs = 5000;

struct Identity {
  std::uint64_t birth = 0;  // start time, clock ticks since boot; never 0
  std::int32_t pid = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Edge {
  std::uint64_t child = 0;
  std::uint64_t parent = 0;
  friend bool operator==(const Edge&, const Edge&) = default;
};

enum class Platform : std::uint8_t { darwin = 1, linux = 2 };
enum class Role : std::uint8_t { shell = 1, rpc_daemon = 2 };

struct DarwinFacts {
  std::span<const Edge> edges;
};
struct LinuxFacts {
  std::span<const Identity> ancestors;
  bool complete = false;
};
using Facts = std::variant<DarwinFacts, LinuxFacts>;

using HomeDigest = std::array<std::uint8_t, 16>;

struct Root {
  Identity identity;
  std::string_view backing;  // empty for rpc_daemon
  Facts facts;
  Role role = Role::shell;
  HomeDigest home{};
};

struct Complete {
  Identity identity;
};

using Record = std::variant<Root, Complete>;

struct Epoch {
  std::uint32_t uid = 0;
  Platform platform = Platform::linux;
  std::array<char, 36> boot{};
};

// Caller storage that decoding copies a record's lists into.
struct RecordStorage {
  Edge edges[kMaxList];
  Identity ancestors[kMaxList];
};

struct DecodedRecord {
  Record record;
  std::size_t size = 0;  // of the whole frame
};

// Little-endian field codecs over a fixed buffer.
class Encoder {
 public:
  explicit Encoder(std::span<std::uint8_t> bytes) : bytes_(bytes) {}
  template <class T>
  Result<void> integer(T v) {
    if (bytes_.size() - offset_ < sizeof(T)) return fail(Error::NoSpaceLeft);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      bytes_[offset_++] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
    }
    return {};
  }
  Result<void> put(std::span<const std::uint8_t> b);
  Result<void> identity(const Identity& id);
  std::size_t offset() const { return offset_; }

 private:
  std::span<std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  template <class T>
  Result<T> integer() {
    if (bytes_.size() - offset_ < sizeof(T)) return fail(Error::EndOfStream);
    // Gathered from a local pointer and stored once: readers decode every
    // field of every frame, and a store to offset_ inside the loop would
    // keep the compiler from joining the bytes into one load.
    const std::uint8_t* p = bytes_.data() + offset_;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t{p[i]} << (8 * i);
    offset_ += sizeof(T);
    return static_cast<T>(v);
  }
  Result<std::span<const std::uint8_t>> take(std::size_t n);
  // A pid of at least 1 and a birth that is not 0, else BirthLedgerDamaged.
  // Inline: readers decode one per ancestor of every frame.
  Result<Identity> identity() {
    Identity id;
    id.pid = KEL_TRY(integer<std::int32_t>());
    id.birth = KEL_TRY(integer<std::uint64_t>());
    if (id.pid < 1 || id.birth == 0) return fail(Error::BirthLedgerDamaged);
    return id;
  }
  std::size_t offset() const { return offset_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

// The 55 header bytes of `epoch`; BirthLedgerDamaged for a boot id not in
// UUID form.
Result<void> encodeHeader(const Epoch& epoch, std::span<std::uint8_t, kHeaderBytes> out);

// Encodes a root as one whole frame into `out` (at least kMaxFrame bytes);
// returns the frame size. BirthLedgerDamaged for a record that breaks the
// format, BirthLedgerFull for a frame over 32,768 bytes.
Result<std::size_t> encodeRootFrame(Platform platform, const Root& root,
                                    std::span<std::uint8_t> out);

// One frame from its start. `bytes` holds at least min(n + 8, remaining)
// bytes; `remaining` is what the file holds from the frame's start. None for
// a torn tail (too short, or a last frame failing its CRC).
Result<std::optional<DecodedRecord>> decodeFrame(std::span<const std::uint8_t> bytes,
                                                 std::size_t remaining, Platform platform,
                                                 RecordStorage& storage);

// A reader's view of a whole ledger: the records in ledger order. Each
// record's list is kept at its own length (a ledger holds every birth of the
// boot, most with a few ancestors, and a RecordStorage is 8 KiB).
struct Snapshot {
  std::vector<std::uint8_t> bytes;
  std::deque<std::vector<Identity>> ancestors;
  std::deque<std::vector<Edge>> edges;
  std::vector<Record> records;
  std::size_t valid_bytes = 0;
};

// Monotonic milliseconds without the I/O context, for code after fork.
Result<std::int64_t> forkMonotonicMs();

struct AppendScan {
  std::size_t end = 0;
  std::size_t roots = 0;
  std::size_t rpc_roots = 0;
  bool present = false;
};

// Why appends to a ledger fail for every birth, as the start they refused
// tells its user.
enum class Fault : std::uint8_t {
  damaged,         // ledger.log holds what no kel writes, or is no private regular file
  doubled_root,    // two different root frames for one process
  too_many_roots,  // more roots than the table holds (or rpc_daemon roots than their share)
  lock_not_file,   // ledger.lock is a pipe, a link, a directory, a file with another name or another owner's
  shut_out,        // a file of the ledger whose mode or owner this account may not open
  dir_shut_out,    // the ledger's directory, whose mode or owner keeps this account out
};
struct Diagnosis {
  Fault fault = Fault::damaged;
  std::string path;  // the file at fault
  Error error = Error::BirthLedgerDamaged;
};

// Why an append failed: its error and, when what lies at a name of the
// ledger makes every append fail, the fault, the file and what its open met
// there (the Diagnosis's error). Flat, as a ForkStore is, so that the forked
// appender makes it without an allocator and a session host hands it to its
// creator as bytes. It converts from an Error, so that a failing system's
// error passes through KEL_TRY as a refusal that names no file. It is not a
// name_refusal::Refusal, whose path is a string: the forked appender that
// makes it has no allocator.
struct Refusal {
  Error error = Error::Unexpected;
  bool named = false;
  Fault fault = Fault::damaged;
  Error cause = Error::Unexpected;
  std::uint16_t path_len = 0;
  char path[4096 + 32] = {};

  Refusal(Error e) : error(e), cause(e) {}  // NOLINT: a plain failure passes through as one
  // A refusal naming `directory` joined with `name` (none: the directory).
  Refusal(Error e, Fault f, Error why, std::string_view directory, std::string_view name = {});
  operator Error() const { return error; }  // NOLINT: read as its error where the name is not told

  // What the refused start tells its user, or none for a refusal that
  // names no file. Defined in test builds only: the program tells it through
  // encodeRefusal.
  std::optional<Diagnosis> diagnosis() const;
};
// A named refusal as bytes for the creator of the process that met it: the
// fault, the two errors (two bytes each, low first) and the path. Writes
// nothing and returns 0 for a refusal that names no file, or when `out` is
// too small. No allocator.
std::size_t encodeRefusal(const Refusal& refusal, std::span<char> out);
// What those bytes tell; none for bytes no encodeRefusal wrote.
std::optional<Diagnosis> decodeRefusal(std::string_view bytes);

// The refusal of a ledger directory that could not be taken with error `e`:
// the directory named when this account may not enter or write it, else `e`
// alone. No allocator.
Refusal directoryRefusal(const char* directory, Error e);

// A prepared store, flat (no pointer), carried into a forked child or across
// exec byte for byte.
struct ForkStore {
  Epoch epoch;
  std::uint16_t directory_len = 0;
  char directory[4096 + 1] = {};

  std::string_view directoryPath() const { return {directory, directory_len}; }
  // Appends a root once (an identical root already there is success),
  // first making room in a full ledger as described above. A refusal names
  // the file whenever what lies at a name of the ledger (its directory, the
  // lock, the log's kind, owner, header, frames or table of roots) would
  // refuse every append alike.
  std::expected<void, Refusal> append(const Record& record) const;
};


struct Store {
  std::string directory;  // <account home>/.local/state/kel/birth-ledger/<boot>
  Epoch epoch;

  // The store of the real user's account home and the current boot.
  static Result<Store> init();
  // The same under another account home directory.
  static Result<Store> initIn(std::string_view account_home);

  std::string parentDirectory() const;
  // The directory is a directory owned by the epoch's uid with mode 0700.
  Result<void> validateDirectory() const;
  // Creates and checks the directory, removes earlier boots' directories and
  // copies the result into a ForkStore.
  Result<ForkStore> prepareFork() const;
  // Reads ledger.log: a missing file is an empty snapshot; a file that is
  // not a private regular file of this user, too large, or whose header is
  // not this user's and boot's is BirthLedgerDamaged.
  Result<Snapshot> snapshot() const;
  // Reads ledger.log as snapshot() does, with the same checks and errors,
  // but hands each record to `visit` in ledger order as it is decoded and
  // keeps nothing: a record, its backing and its lists are valid only during
  // the call. For readers that look for a few roots and need no copy of the
  // whole ledger. Every record is visited before the walk reports success,
  // so damage anywhere in the file is still the walk's error; a caller acts
  // on what it noted only once the walk has succeeded.
  Result<void> visitRecords(const std::function<void(const Record&)>& visit) const;
};

// The MD5 digest of a home path, as root records carry it.
HomeDigest homeDigest(std::string_view home_path);

}  // namespace kel::birth_ledger
