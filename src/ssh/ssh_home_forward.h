// The home agent's socket forward: for one SSH target slot, a local stream
// forward that the transport's ControlMaster carries from a listener in the
// source home to the target home's broker socket on the target host, and the
// journal and lock that let it survive a restart of the daemon.
//
// Files under the claim's home <home>:
//   <home>/a/f<slot>-<base64url instance>.sock  the listener (made by ssh);
//                                  the instance is the receipt's master
//   <home>/a                        0700, at most 4,096 entries
//   <home>/local/home-agent-forward-<slot>.json        the journal (0600)
//   <home>/local/home-agent-forward-<slot>.json.lock   its lock (0600, empty,
//                                  flock'ed exclusively while the forward is
//                                  not closed)
//   <home>/local/.kel-tmp-<16 hex>  a journal being written
// Journal, one compact JSON object, members in this order: "version" (2),
// "source" (16 bytes), "target" {"kind":"ssh","account","home"}, "revision",
// "destination" (32 bytes), "master" (32 bytes: the receipt's instance when
// installed), "listener" {"inode","ctime_ns"}. Byte fields are strings when
// valid UTF-8, else arrays of byte values. Read strictly: at most 16,384
// bytes (StreamTooLong), and anything but exactly this shape is
// InvalidDocument.
//
// Phases: prepared (nothing known installed, no journal), adoptable (an
// earlier daemon's journal names a listener still there on the same
// master), uncertain (a forward request went out, its outcome unrecorded),
// live (installed and journalled), closed (lock released). prepare and the
// destructor run on the home agent's loop thread, install and close on one
// work thread, connect on the loop thread while live. Everything runs in the
// daemon that owns the home's state store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io_ctx.h"
#include "base/net_compat.h"
#include "ssh/ssh.h"
#include "ssh/ssh_command.h"
#include "ssh/ssh_home_transport.h"

namespace kel::ssh {

inline constexpr std::size_t kHomeForwardJournalMax = 16384;
inline constexpr std::size_t kHomeForwardEntriesMax = 4096;
inline constexpr std::size_t kHomeForwardOutputMax = 16384;
inline constexpr std::uint32_t kHomeForwardDialMs = 500;

struct HomeForwardJournal {
  std::uint64_t version = 2;
  home_agent_wire::SourceId source{};
  home_agent_wire::Target target;
  std::uint64_t revision = 0;
  Digest destination{};
  Digest master{};
  ControlSocket::Instance listener;
  bool operator==(const HomeForwardJournal&) const = default;
};
std::string homeForwardJournalJson(const HomeForwardJournal& journal);
// StreamTooLong past 16,384 bytes; InvalidDocument for everything else.
Result<HomeForwardJournal> parseHomeForwardJournal(std::string_view json);

class HomeForward {
 public:
  enum class Phase : std::uint8_t { prepared = 0, adoptable = 1, uncertain = 2, live = 3, closed = 4 };
  enum class Closure : std::uint8_t { not_installed = 0, cancelled = 1, listener_absent = 2, master_lost = 3 };
  struct PathState {
    enum class Kind : std::uint8_t { absent = 0, socket = 1, other = 2 };
    Kind kind = Kind::absent;
    ControlSocket::Instance instance;  // socket
  };

  // SourceHomeMismatch, EnrollmentRevoked, MasterUnhealthy,
  // EnrollmentSuspended, the registry's recovery check, SocketPathTooLong,
  // HomeForwardCapacity, HomeForwardBusy, EnrollmentAbsent, and adoption's
  // HomeForwardConflict, HomeForwardUnverified, StreamTooLong,
  // InvalidDocument and file errors.
  static Result<std::unique_ptr<HomeForward>> prepare(const HomeClaim& claim, const HomeRegistry& registry,
                                                      std::uint8_t slot, const HomeReceipt& receipt,
                                                      std::string_view holder);
  // The forward must be prepared or closed by now.
  ~HomeForward();
  HomeForward(const HomeForward&) = delete;
  HomeForward& operator=(const HomeForward&) = delete;

  static Result<PathState> readPath(std::string_view path);
  // None when absent; HomeForwardUnverified for a file that is no socket.
  static Result<std::optional<ControlSocket::Instance>> instance(std::string_view path);
  static std::uint32_t remaining(io_ctx::MonotonicMs deadline);

  // Writes the journal for the installed listener.
  Result<void> publish(const ControlSocket::Instance& listener);
  // Deletes the journal, then closes: the closure.
  Result<Closure> finishClosure(Closure closure);
  // Lets the lock go and leaves journal and listener for the next daemon.
  void abandon();

  // Installs (or adopts) the forward before the wall-clock deadline.
  Result<void> install(std::int64_t deadline_wall_ms);
  Result<Closure> close(std::int64_t deadline_wall_ms);
  // A stream connected to the live listener.
  Result<net_compat::Stream> connect();
  // `ssh -O forward|cancel` of the spec through the held master.
  Result<void> operate(const ControlSocket::Held& held, ssh_command::ForwardOperation operation,
                       io_ctx::MonotonicMs deadline);
  // Receipt verified, slot eligible, same revision, recovery accepted.
  Result<void> enrolled();
  bool sameMaster(const ControlSocket::Held& held) const;

  Phase phase() const { return phase_; }
  const std::string& path() const { return path_; }
  const std::string& spec() const { return spec_; }
  // Defined in test builds only, where tests read it.
  const std::string& journal() const;
  std::uint64_t revision() const { return revision_; }
  const HomeReceipt& receipt() const { return receipt_; }

 private:
  HomeForward(HomeReceipt receipt) : receipt_(std::move(receipt)) {}
  Result<void> adopt();
  void closeLock();
  void assertOwner() const;

  HomeClaim claim_;
  const HomeRegistry* registry_ = nullptr;
  std::uint64_t revision_ = 0;
  HomeReceipt receipt_;
  std::string holder_;
  std::string path_;
  std::string spec_;
  std::string journal_;
  int lock_ = -1;
  std::uint8_t slot_ = 0;
  Phase phase_ = Phase::prepared;
  std::optional<ControlSocket::Instance> instance_;
};

}  // namespace kel::ssh
