// A shell slot's release token in memory, and its hand-over between processes
// of one user through the home's transfer store.
//
// ReleaseAuthority holds one token of 1..512 bytes (each a line feed or
// printable ASCII 0x20..0x7E, never trimmed) behind an atomic reference count;
// the last reference overwrites the storage with zeros before freeing it.
// Request writers put the token into JSON only through appendJsonString. Any
// thread may retain and drop.
//
// The transfer store is <canonical home>/attach-transfers (0700, refused when
// it grants any group or other bit, is not a real directory, or is owned by
// another user; but for the bits, the refusal names the directory in the
// words of the home's directories). All work in it happens under an exclusive flock on its
// ".lock" (0600), polled every 10 ms for at most one second. A record moves
// through names only:
//
//   .kel-tmp-<16 hex>  being written by prepare (0600, exclusive create;
//                 older kels wrote write-<ref>)
//   ready-<ref>   complete, waiting for its one consumer
//   claim-<ref>   renamed by the consumer that won, deleted before it is read
//
// <ref> is a 128-bit Reference as 32 lowercase hex digits. A record is one
// minified JSON object of at most 8192 bytes, keys in this order:
//
//   {"version":1,"home":"<canonical home>","target":"<handle>",
//    "expect_backing":null|"<backing>","expires_ms":<wall ms>,
//    "release_token":"<token>"}
//
// Records live ten minutes (expires_ms = writer's clock + 600,000); every
// prepare and consume sweeps expired records and any record file ten minutes
// old, and the daemon sweeps its home once a second (cleanup). A reader
// refuses a repeated or unknown key, a version other than 1 and anything but
// white space after the object. Record buffers are wiped after use.
//
// The attach path, the session manager, the launchers and the shell request
// writers use it, in the command-line process or the daemon.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/name_refusal.h"

namespace kel::release_authority {

inline constexpr std::size_t kMaxToken = 512;
inline constexpr std::int64_t transfer_retention_ms = 600'000;
inline constexpr std::size_t kMaxRecord = 8192;
inline constexpr std::size_t kMaxRecords = 4096;

// The token rule: ReleaseTokenEmpty, ReleaseTokenTooLarge (over 512), then
// ReleaseTokenByteDomainInvalid for a byte other than LF or 0x20..0x7E.
Result<void> checkToken(std::string_view token);

class ReleaseAuthority {
 public:
  // One reference, held by the caller; the token must pass checkToken. The
  // caller still owns and wipes its input.
  static Result<ReleaseAuthority*> acquire(std::string_view token);
  // A holder for a token whose form was checked where it came from; only the
  // 512-byte bound is tested (InvalidArgument).
  static Result<ReleaseAuthority*> create(std::string_view token);

  ReleaseAuthority* retain();
  // Drops one reference; the last wipes the token and frees the holder.
  void drop();
  void release() { drop(); }

  std::string_view token() const { return std::string_view(token_.data(), len_); }
  std::size_t size() const { return len_; }

  // A pipe whose read end (returned, above fd 2, close-on-exec) yields the
  // token and then end of file; ReleaseTokenPreloadIncomplete when the pipe
  // took less than the whole token in one write.
  Result<int> bindPipe() const;
  // Writes the whole token to `fd`.
  Result<void> send(int fd) const;
  // Appends the token as the inside of a JSON string: LF as \n, '"' as \",
  // '\' as \\, everything else as itself.
  void appendJsonString(std::string& out) const;

 private:
  ReleaseAuthority() = default;
  std::atomic<std::uint32_t> refs_{1};
  std::size_t len_ = 0;
  std::array<char, kMaxToken> token_{};
};

// A transfer record's 128-bit name.
struct Reference {
  std::array<std::uint8_t, 16> bytes{};  // most significant first

  // Exactly 32 of 0-9a-f; anything else ReleaseTransferReferenceInvalid.
  static Result<Reference> parse(std::string_view text);
  static Reference generate();
  std::array<char, 32> print() const;
  bool operator==(const Reference&) const = default;
};

// prefix ("write-", "ready-", "claim-") + the 32 digits.
std::string transferName(const Reference& reference, std::string_view prefix);
bool isTransferName(std::string_view name);

// What a transfer is for.
struct Binding {
  std::string home;                           // absolute; tested when the store opens
  std::string target;                         // the shell handle, 1..512 bytes
  std::optional<std::string> expect_backing;  // absent, or 1..512 bytes

  // ReleaseTransferBindingInvalid unless target and expectation are in range.
  Result<void> validate() const;
};

// One open, locked store; the lock is held until the store is destroyed.
class TransferStore {
 public:
  enum class OpenMode : std::uint8_t { prepare = 0, existing = 1 };

  static name_refusal::Refused<TransferStore> open(std::string_view home, OpenMode mode);
  TransferStore(TransferStore&& other) noexcept;
  TransferStore& operator=(TransferStore&&) = delete;
  TransferStore(const TransferStore&) = delete;
  ~TransferStore() { close(); }
  void close();

  std::string_view canonicalHome() const { return home_; }
  int dirFd() const { return dir_fd_; }
  // canonical home + "/attach-transfers/" + name; NoSpaceLeft past 4096 bytes.
  Result<std::string> path(std::string_view name) const;
  // Deletes expired and stale records; returns the records it kept.
  Result<std::size_t> sweep(std::int64_t now_ms);

 private:
  TransferStore() = default;
  std::string home_;
  int dir_fd_ = -1;
  int lock_fd_ = -1;
};

// A parsed record; the token is wiped when the record is destroyed.
struct TransferRecord {
  std::string home;
  std::string target;
  std::optional<std::string> expect_backing;
  std::int64_t expires_ms = 0;
  std::string release_token;
  std::uint8_t version = 1;

  TransferRecord() = default;
  TransferRecord(TransferRecord&&) = default;
  TransferRecord& operator=(TransferRecord&&) = default;
  ~TransferRecord();
};

// The record reader: ReleaseTransferInvalid for any fault of shape, version
// or token.
Result<TransferRecord> parseRecord(std::string_view bytes);

// A record left by prepare. Destroying it without exportReference deletes the
// ready- record; after exportReference the record stays for its consumer.
class PreparedTransfer {
 public:
  PreparedTransfer(PreparedTransfer&& other) noexcept;
  PreparedTransfer& operator=(PreparedTransfer&&) = delete;
  PreparedTransfer(const PreparedTransfer&) = delete;
  ~PreparedTransfer() { drop(); }

  const Reference& reference() const { return reference_; }
  const Reference& exportReference() {
    exported_ = true;
    return reference_;
  }
  std::string_view canonicalHome() const { return home_; }
  // Never fails; a record it cannot delete expires and is swept later.
  void drop();

 private:
  friend name_refusal::Refused<PreparedTransfer> prepare(const ReleaseAuthority& authority, const Binding& binding,
                                          std::int64_t now_ms);
  PreparedTransfer() = default;
  Reference reference_;
  std::string home_;
  bool exported_ = false;
  bool dropped_ = true;
};

// Leaves a ready- record holding a copy of the token. now_ms is wall-clock.
name_refusal::Refused<PreparedTransfer> prepare(const ReleaseAuthority& authority, const Binding& binding,
                                               std::int64_t now_ms);

// Claims the record of `reference` and returns a new authority (one reference).
name_refusal::Refused<ReleaseAuthority*> consume(const Binding& binding, const Reference& reference,
                                                 std::int64_t now_ms);

// The daemon's periodic sweep of its home's store; logs, never fails.
void cleanup(std::string_view home, std::int64_t now_ms);

}  // namespace kel::release_authority
