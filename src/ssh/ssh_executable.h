// The OpenSSH client this system runs: found once on PATH and pinned by its
// identity (path, device, inode, change time), re-checked at every later
// use, so a master spawned by one `ssh` file is only ridden by commands
// built from that same file. The owner service keeps a registry of the
// images it pinned for its clients, each under a token.
//
// A captured file must be a regular file the real user may execute, owned
// by us or root, and writable by neither its group nor others: a file that
// anyone else could rewrite would later be run by the daemon as pinned.
//
// No locks; the registry belongs to the owner service's dispatching thread.
// Images are plain values, checked from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::ssh_executable {

inline constexpr std::size_t kPathMax = 4095;
inline constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/bin:/usr/bin";

struct Image {
  __int128 ctime_ns = 0;
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  // SshExecutableUnavailable for every reason the file cannot be used.
  static Result<Image> capture(std::string_view path);
  // Re-captures the path: its capture error, or SshExecutableChanged when
  // device, inode or change time moved.
  Result<void> check() const;
  bool sameFile(const Image& o) const { return device == o.device && inode == o.inode && ctime_ns == o.ctime_ns; }
  bool operator==(const Image&) const = default;
};

// The first usable `ssh` on PATH ("/usr/local/bin:/bin:/usr/bin" when PATH
// is unset; empty and relative entries name the working directory's real
// path). SshExecutableNotFound, OutOfMemory.
Result<Image> select();
// The same over an explicit search value (none: PATH unset).
Result<Image> selectFrom(std::optional<std::string_view> path_value);

using Intent = std::array<std::uint8_t, 32>;

struct Token {
  std::uint64_t epoch = 0;       // 0: pinned by a pool without the owner service
  std::uint64_t generation = 0;  // 0: likewise
  Intent intent{};
  bool operator==(const Token&) const = default;
};

struct Binding {
  Image image;
  Token token;
  bool operator==(const Binding&) const = default;
};

// A byte string as JSON: a string when valid UTF-8, else an array of its
// byte values (the owner wire's and the launch record's rule).
void appendJsonBytes(std::string& out, std::string_view bytes);
// {"token":{"epoch","generation","intent"},"image":{"path","device","inode","ctime_ns"}}
void appendBindingJson(std::string& out, const Binding& binding);
// {"path","device","inode","ctime_ns"}
void appendImageJson(std::string& out, const Image& image);

class Registry {
 public:
  static constexpr std::size_t kSlots = 64;
  static constexpr std::int64_t kCeilingMs = 1260000;

  struct Hold {
    enum class Kind : std::uint8_t { reserved, committed };
    Kind kind = Kind::reserved;
    std::int64_t expires_ms = 0;
    std::int64_t ceiling_ms = 0;
  };
  struct Entry {
    Binding binding;
    Hold hold;
  };

  explicit Registry(std::uint64_t epoch) : epoch_(epoch) {}

  // Drops every reserved entry whose expiry is at or before `now_ms`.
  void expire(std::int64_t now_ms);
  // Confirms `binding` was issued here and its file is unchanged:
  // OwnerGenerationChanged, SshExecutableUnavailable, SshExecutableChanged.
  Result<void> verify(const Binding& binding, std::int64_t now_ms);
  // Drops the entry reserved for `intent` unless it is committed.
  void retireReservation(const Intent& intent);
  // Drops the entry of `token` whatever its hold (its last destination went).
  void retire(const Token& token);
  // The binding of `intent`: an existing entry re-checked against its file
  // and extended to `deadline_ms`; else `proposed_path` captured into a new
  // reservation (expiring at the deadline, at most 21 minutes from now).
  // AdmissionDeadline, SshExecutableNotFound (no entry and no usable path),
  // SshExecutableChanged, OwnerCapacity.
  Result<Binding> lookup(const Intent& intent, std::optional<std::string_view> proposed_path,
                         std::int64_t deadline_ms, std::int64_t now_ms);
  // Extends an uncommitted entry's expiry to `deadline_ms` (never past its
  // ceiling).
  void hold(const Intent& intent, std::int64_t deadline_ms);
  // Verifies `binding` and marks its entry held by a destination.
  Result<void> commit(const Binding& binding, std::int64_t now_ms);
  // Entries no destination holds yet.
  std::size_t reserved() const;
  bool isReserved(const Intent& intent) const;

  // Defined in test builds only, where tests read it.
  std::uint64_t epoch() const;
  std::uint64_t generation() const { return generation_; }
  // The owner service's own bookkeeping (creation and commitment) writes
  // the slots directly.
  std::array<std::optional<Entry>, kSlots>& entries() { return entries_; }
  std::uint64_t nextGeneration() { return ++generation_; }

 private:
  std::array<std::optional<Entry>, kSlots> entries_{};
  std::uint64_t epoch_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace kel::ssh_executable
