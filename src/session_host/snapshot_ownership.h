// The snapshot storage tree and the ownership claims of snapshot endpoints.
//
// The storage is one private tree per account and machine, shared by every
// session host (which publish their endpoint sockets in it) and the daemon
// (which reaps abandoned ones). Opening refuses anything not exactly as
// provisioned: no symbolic links, owner the current uid, directories exactly
// 040700 and files exactly 0100600 (type bits included).
//
//   <root>/owner    "dod-snapshot-storage-v2\n" + expected owner text (1..4,096
//                   bytes, first byte '/'); size exactly 24 + N
//   <root>/view     endpoint sockets, one per backing id
//   <root>/budget   lease files "0".."3"
//   <root>/claims   ".gate" and the claim files of each backing:
//                   <backing>.lock    flock'd by the owner for the claim's life
//                   <backing>.pin     hard link to the endpoint socket
//                   <backing>.record  "dod-snapshot-claim-v1\n" + lock device,
//                                     lock inode, socket device, socket inode,
//                                     run (decimal, single spaces) + "\n";
//                                     23..160 bytes, run never 0
//
// Lock order: the gate (claims/.gate) first, a claim lock second, never
// waiting for a claim lock. Every deletion checks identities (device, inode)
// against the record first. Callers: the snapshot server (install, close),
// the daemon's maintenance sweep (reap), provisioning (open to verify).
// No in-process state; any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/name_refusal.h"
#include "base/fs_compat.h"
#include "session_host/ipc.h"

namespace kel::snapshot_ownership {

inline constexpr std::string_view kOwnerMagic = "dod-snapshot-storage-v2\n";
inline constexpr std::string_view kRecordMagic = "dod-snapshot-claim-v1\n";
inline constexpr std::uint32_t kDirMode = 040700;
inline constexpr std::uint32_t kFileMode = 0100600;
inline constexpr std::size_t kMaxOwnerText = 4096;
inline constexpr std::size_t kMaxBacking = 248;

struct Identity {
  std::uint64_t device = 0;  // major << 32 | minor, as statx reports them
  std::uint64_t inode = 0;
  bool eql(const Identity& o) const { return device == o.device && inode == o.inode; }
  bool operator==(const Identity&) const = default;
};

struct Metadata {
  Identity id;
  std::uint32_t uid = 0;
  std::uint32_t mode = 0;  // full 16-bit mode, type bits included
};

// Status of a name without following links: FileNotFound, else
// StorageConflict for any other failure or an incomplete reply.
Result<Metadata> at(int dir, std::string_view name);
Result<Metadata> ofFd(int fd);
Result<bool> exists(int dir, std::string_view name);
// StorageConflict unless the open object has our uid and exactly this mode.
Result<void> verifyPrivate(int fd, std::uint32_t expected_mode);
Result<fs_compat::File> regular(int dir, std::string_view name);
Result<fs_compat::Dir> child(int dir, std::string_view name);
Result<void> readExact(int fd, std::span<char> buf);
// The "owner" file in `dir`: a private regular file (the one its name
// names) holding exactly `magic` + `owner`; StorageConflict otherwise.
Result<void> checkOwnerFile(int dir, std::string_view magic, std::string_view owner);

class Storage {
 public:
  Storage() = default;
  Storage(Storage&&) noexcept = default;
  Storage& operator=(Storage&&) noexcept = default;
  ~Storage() { close(); }

  // Opens and verifies the whole tree: InvalidStorage, StorageConflict,
  // FileNotFound or the open call's error; nothing stays open on failure.
  // A refusal for what lies at one of the storage's names carries that
  // name (the owner file, a directory, the gate or a lease file).
  static name_refusal::Refused<Storage> open(std::string_view root_path, std::string_view owner_text);
  // The first of the storage's fixed entries under `root_path` that is not
  // what the storage keeps there (a private directory or a one-named
  // private file of this account), for a reader whose host refused the
  // screen without saying why; none when each is such. Reads only.
  static std::optional<name_refusal::Refusal> diagnose(std::string_view root_path);
  // The same for the two names one shell's host binds there at its start
  // (its screen socket under view/ and that socket's pin under claims/):
  // the first that holds anything but a socket of this account, for a
  // reader whose connect or read the host refused. Reads only.
  static std::optional<name_refusal::Refusal> diagnoseShell(std::string_view root_path, std::string_view backing);
  void close();
  // One attempt at the gate: WouldBlock when held elsewhere.
  Result<fs_compat::File> gate() const;
  // The gate within 1,000 ms (polling every 5 ms), else Timeout.
  Result<fs_compat::File> installGate() const;

  fs_compat::Dir dir, view, budget, claims;
};

struct Names {
  std::string lock, record, pin;
  // InvalidBacking for an empty id, one with '/' or NUL, "." or "..";
  // NoSpaceLeft for an id over 248 bytes.
  static Result<Names> init(std::string_view backing);
};

struct Record {
  Identity lock;
  Identity socket;
  std::uint64_t run = 0;
  bool eql(const Record& o) const { return lock.eql(o.lock) && socket.eql(o.socket) && run == o.run; }
  std::string encode() const;
  // Reads and checks a record file; StorageConflict for any deviation.
  static Result<Record> read(int claims_dir, std::string_view name);
  // The check of the record's bytes alone.
  static Result<Record> parse(std::string_view bytes);
};

// True when the name is a socket carrying `id`.
Result<bool> socketMatches(int dir, std::string_view name, const Identity& id);

class EndpointClaim {
 public:
  EndpointClaim() = default;
  EndpointClaim(EndpointClaim&&) noexcept = default;
  EndpointClaim& operator=(EndpointClaim&&) noexcept = default;
  ~EndpointClaim() { close(); }

  struct Installed;
  // Installs the claim for `backing` and creates its listening endpoint at
  // `endpoint_path` (<root>/view/<backing>). On success the claim owns the
  // storage; on failure the caller still does.
  static Result<Installed> install(Storage& storage, std::string_view endpoint_path,
                                   std::string_view backing, std::uint64_t run);
  // Retires the claim when the gate is free, then releases everything.
  void close();
  bool active() const { return lock_.isOpen(); }
  const Record& record() const { return record_; }

 private:
  Record record_;
  Names names_;
  std::string backing_;
  Storage storage_;
  fs_compat::File lock_;
};

struct EndpointClaim::Installed {
  EndpointClaim claim;
  int listener = -1;  // owned by the caller
};

// Removes the claim the record describes after checking every file against
// it. The caller holds the gate.
Result<void> retireMatched(const Storage& s, std::string_view backing, const Names& names, const Record& r,
                           bool view_present);
// The staleness test and, when the claim is abandoned, its retirement; true
// when reaped. The caller holds the gate.
Result<bool> reapLocked(const Storage& s, std::string_view root_path, std::string_view backing,
                        const Names& names, const ipc::Deadline& deadline);
// The sweeper's entry: takes the gate once and ignores every outcome.
void reap(const Storage& s, std::string_view root_path, std::string_view backing, const ipc::Deadline& deadline);

}  // namespace kel::snapshot_ownership
