// Proof that a local listener belongs to a given process: before a secret
// goes through a local forward, capture finds the listening socket of the
// `ssh` process on a loopback TCP port, and captureUnix the one bound to a
// Unix socket path: the kernel's socket tables name the listeners' inodes
// (the TCP one through /proc, the Unix one asked over sock_diag, see
// unix_sock_diag), the process's descriptor links say which it holds; it
// records the process incarnation, the socket inode and the descriptor;
// stillOwned and descriptorMatches prove it again later. A caller with many
// processes to prove reads the Unix table once (UnixListenerTable) and looks
// at each process's descriptors (heldAmong). The text rows are read by
// tcpListenerInode and unixTableRow. Linux only. Runs on the caller's
// thread, keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include "base/error.h"
#include "state/process_birth.h"

namespace kel::rpc_listener {

struct Listener {
  process_birth::Identity birth;
  std::uint64_t object = 0;  // the socket's inode
  std::uint64_t pcb = 0;
  std::uint64_t generation = 0;
  std::int32_t fd = -1;

  // Whether the process's descriptor `fd` is still the socket `object`.
  Result<bool> descriptorMatches() const;
  // The same process incarnation, still holding the socket on `fd`.
  Result<bool> stillOwned() const;
};

// The listener of `pid` on 127.0.0.1:port or 0.0.0.0:port. Errors:
// RpcListenerUnverified (none found, or the process changed meanwhile; a
// warning is logged), RpcListenerConfirmationTimeout, RpcListenerInspectionFailed,
// RpcListenerInspectionTooLarge, and those of /proc and the identity capture.
Result<Listener> capture(std::int32_t pid, std::uint16_t port, std::uint32_t timeout_ms);
// The listening stream socket `pid` holds bound to the Unix socket `path`
// (several table rows may carry one path: an unlinked earlier socket keeps
// its name there; only the one the process holds counts). The same errors,
// logging "... path=<path> stage=discovery|identity".
Result<Listener> captureUnix(std::int32_t pid, std::string_view path, std::uint32_t timeout_ms);

// The listening stream sockets of this process's Unix socket table, read
// once: a census that must prove many listeners reads the table one time
// and then looks only at each process's own descriptors. The table is the
// kernel's word, as in captureUnix. Reading it stops at `timeout_ms`
// (RpcListenerConfirmationTimeout).
class UnixListenerTable {
 public:
  static Result<UnixListenerTable> read(std::uint32_t timeout_ms);
  // The inodes of the listening sockets bound at `path` (an unlinked
  // earlier socket may keep its name there too).
  std::vector<std::uint64_t> inodesAt(std::string_view path) const;

 private:
  std::vector<std::pair<std::string, std::uint64_t>> rows_;  // by path
};
// The listener among `inodes` that `pid` holds, found among its first
// `max_descriptors` descriptors within `timeout_ms`; none when it holds
// none of them or the process changed meanwhile. RpcListenerInspectionTooLarge
// past `max_descriptors`, RpcListenerConfirmationTimeout past the time.
// `examined` (when given) gains the number of descriptors looked at.
Result<std::optional<Listener>> heldAmong(std::int32_t pid, std::span<const std::uint64_t> inodes,
                                          std::size_t max_descriptors, std::uint32_t timeout_ms,
                                          std::size_t* examined = nullptr);

// One row of a /proc/<pid>/net/tcp table (no line end): the socket's inode
// when the row is a socket listening on `port` of 127.0.0.1 or 0.0.0.0, none
// for another row. A listening row whose address, port or inode does not
// read is InvalidCharacter, Overflow or RpcListenerInspectionFailed.
Result<std::optional<std::uint64_t>> tcpListenerInode(std::string_view row, std::uint16_t port);
// One row of a /proc/<pid>/net/unix table (no line end): its inode, and
// the path it is bound at when it is a listening stream socket; none for a
// line that does not read as a row (the header, or words a path's newline
// put on a line of their own).
struct UnixRow {
  std::uint64_t inode = 0;
  std::optional<std::string_view> listening_path;
};
std::optional<UnixRow> unixTableRow(std::string_view row);

}  // namespace kel::rpc_listener
