// Tunnel records: which local Unix socket carries the RPC tunnel to a remote
// daemon over one SSH master, and which listening socket and master own that
// forward, durably and for every process of a home. One record per master
// identity: `<home>/run/tunnels/2/<64 lowercase hex>.json` (mode 0600), beside
// the records lock `.lock` (0600, never truncated or removed); the directories
// `run`, `run/tunnels` and `run/tunnels/2` are private (0700), and one that is
// a symbolic link or belongs to another uid is refused, never used.
//
// Record format: one compact JSON object of at most 4,096 bytes, members in
// this order:
//   "rpc_tunnel_socket"  string, required: `<home>/run/tunnels/s/<16 hex>.sock`
//   "rpc_tunnel_pid"     integer (i32) or null, required; always written null
//   "owner"              object or null, optional; always written an object:
//     "spec_bytes"          512 bytes as a string (valid UTF-8) or an array of
//                           512 integers; optional (absent: all zero); any
//                           other length is LengthMismatch
//     "spec_len"            integer 0..65535, required (valid 1..512)
//     "master_listener_pid" integer (i32), required (valid > 0)
//     "listener"            {"birth":{"pid","start","micros"?,"boot_id"(36
//                           bytes)},"fd","object","pcb"?,"generation"?}
// Reading is lenient at every level (unknown members skipped) with named
// errors: DuplicateField, MissingField, UnexpectedToken, Overflow,
// SyntaxError, UnexpectedEndOfInput, then InvalidTunnelRecord when a rule of
// validity fails (the spec must begin with the record's socket and ":" and
// hold no zero byte). A record of an older build, which named a TCP port
// ("rpc_tunnel_port"), reads as MissingField.
//
// Publication (tunnel::publishRecord, beside the forward it proves) writes
// a record only for a forward still proven on its master.
//
// Every writer and remover holds the records lock, always taken with one
// non-blocking attempt; readers take none and rely on the atomic rename.
// Any thread; no state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs_compat.h"
#include "rpc/rpc_listener.h"

namespace kel::tunnel_record {

inline constexpr std::string_view kDirectory = "run/tunnels/2";
inline constexpr std::string_view kSocketDirectory = "run/tunnels/s";
inline constexpr std::string_view kLockName = ".lock";
inline constexpr std::size_t kMaxRecordBytes = 4096;
inline constexpr std::size_t kSpecBytes = 512;
inline constexpr std::size_t kOwnershipEntriesMax = 32768;

struct MasterIdentity {
  std::array<std::uint8_t, 32> digest{};
  // SHA-256 over the scope (the host name), one zero byte and the master's
  // 32-byte instance receipt.
  static MasterIdentity forInstance(std::string_view scope, const std::array<std::uint8_t, 32>& instance);
  bool operator==(const MasterIdentity&) const = default;
};
// "<64 hex>.json"
std::string fileName(const MasterIdentity& identity);

struct ForwardOwner {
  std::array<std::uint8_t, kSpecBytes> spec_bytes{};
  std::uint16_t spec_len = 0;
  std::int32_t master_listener_pid = 0;
  rpc_listener::Listener listener;

  // The first spec_len bytes; spec_len must be 1 to 512.
  std::string_view spec() const;
  // Every field equal, all 512 spec bytes included.
  bool sameAs(const ForwardOwner& other) const;
  static ForwardOwner of(std::string_view spec, std::int32_t master_listener_pid, const rpc_listener::Listener& listener);
};

struct Record {
  std::string rpc_tunnel_socket;
  std::optional<std::int32_t> rpc_tunnel_pid;
  std::optional<ForwardOwner> owner;
};

// `<home>/run/tunnels/s/<16 lowercase hex>.sock`: the only local side a
// record or a forward may name.
bool isTunnelSocketPath(std::string_view home, std::string_view path);

Result<Record> parseRecord(std::string_view bytes, std::string_view home);
std::string encode(const Record& record);

// Create the private directories when missing and refuse unsafe ones:
// `run/tunnels/2` for the records, `run/tunnels/s` for the tunnel sockets.
Result<fs_compat::Dir> openRecordsDir(std::string_view home);
Result<std::string> socketDirectory(std::string_view home);
// The records lock with one non-blocking attempt (WouldBlock when held).
Result<fs_compat::File> lockRecords(std::string_view home);

// Never fails: absent, unopenable or unusable files read as none (the last
// two with the warning "tunnel record <path> unreadable|unparseable: <err>").
std::optional<Record> read(std::string_view home, const MasterIdentity& identity);
// Caller holds the lock; atomic replacement (0600).
Result<void> writeUnlocked(std::string_view home, const MasterIdentity& identity, const Record& record);
// Caller holds the lock; an absent record counts as removed.
Result<void> removeUnlocked(std::string_view home, const MasterIdentity& identity);
// Lock busy or unavailable: nothing done; a failed removal is logged.
void remove(std::string_view home, const MasterIdentity& identity);
// Every error returned (the owner service retires masters with it).
Result<void> removeConfirmed(std::string_view home, const MasterIdentity& identity);
// Removes the record only when it still names this socket and owner.
void removeIfOwner(std::string_view home, const MasterIdentity& identity, std::string_view socket,
                   const std::optional<ForwardOwner>& owner);

// What a publication did: wrote the record, or kept the one it found.
enum class Replacement : std::uint8_t { replaced = 0, kept_previous = 1 };

// The records lock held together with an open records directory, for the
// forward-cleanup settle step.
class Ownership {
 public:
  static Result<Ownership> inspect(std::string_view home);
  // Whether some record owns the forward of `spec` on the listener pid.
  Result<bool> retains(std::string_view socket, std::int32_t master_pid, std::string_view spec) const;

 private:
  std::string home_;
  fs_compat::Dir dir_;
  fs_compat::File guard_;
};

}  // namespace kel::tunnel_record
