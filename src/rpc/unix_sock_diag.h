// The listening Unix stream sockets of this process's network namespace,
// asked of the kernel over NETLINK_SOCK_DIAG: each socket's inode and its
// bound name come back as a length-counted attribute, so no byte of a name
// (a newline included) can pass for another socket. The listener proof
// (rpc_listener) calls it on the caller's thread; it keeps no state.
//
// The kernel's answer is a run of datagrams, each holding netlink messages:
// a nlmsghdr (length, type, flags, sequence, port) then, for a socket, a
// unix_diag_msg (family, type, state, inode, cookie) followed by route
// attributes (length, type, value, padded to 4 bytes); UNIX_DIAG_NAME holds
// the sun_path bytes. NLMSG_DONE ends the dump, NLMSG_ERROR carries an
// errno. decodeReply checks every length against the bytes that came in
// before reading what it counts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace kel::unix_sock_diag {

struct Socket {
  std::uint64_t inode = 0;
  // As the kernel's text table shows it: a path without its final NUL; an
  // abstract name as '@' and its bytes, each NUL as '@'.
  std::string path;
  bool operator==(const Socket&) const = default;
};

enum class Step : std::uint8_t {
  more,         // the dump goes on in a later datagram
  done,         // NLMSG_DONE came
  unavailable,  // the kernel cannot answer this query here (no unix_diag, refused)
};

// The sockets bound to a name and listening, read until `deadline` on
// birth_registry's clock (RpcListenerConfirmationTimeout past it). None
// when sock_diag is not there to ask (no netlink family, no unix_diag
// module, refused in a container): the caller then needs another road.
// A reply that does not read is RpcListenerInspectionFailed; more than
// kMaxSockets sockets RpcListenerInspectionTooLarge.
inline constexpr std::size_t kMaxSockets = 1 << 20;
Result<std::optional<std::vector<Socket>>> listening(std::int64_t deadline);

// One datagram of the kernel's answer to the query numbered `seq`: the
// listening stream sockets it names bound to a name are appended to `out`.
Result<Step> decodeReply(std::span<const std::uint8_t> datagram, std::uint32_t seq, std::vector<Socket>& out);

}  // namespace kel::unix_sock_diag
