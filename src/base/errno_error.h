// errno to Error: one table per family of system calls, the only place an
// error number becomes a named error.
//
// Every wrapper of a failing call picks the family its call belongs to and
// asks fromErrno(); a number its family does not list is Unexpected. A
// caller whose contract names a different error for one number (a missing
// session socket is SessionAbsent, not FileNotFound) passes that as a named
// override, looked at before the family's rows. Numbers that only a wrong
// argument of our own can cause stay with the caller, which stops on them.
//
// One rule runs through the tables: EPERM means what EACCES means
// (AccessDenied) for everything done to a path, a descriptor or a socket;
// the process family, where EPERM is about another process's owner, says
// PermissionDenied, and accept, where it means a firewall rule refused the
// connection, BlockedByFirewall. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/error.h"

namespace kel::errno_error {

enum class Family : std::uint8_t {
  open,     // open, openat, stat, mkdir, unlink, rename and the other path calls
  read,     // read, pread, recv
  write,    // write, pwrite, send
  connect,  // connect and bind of Unix and TCP sockets
  socket,   // socket, socketpair
  accept,   // accept, accept4
  exec,     // execve and its PATH search
  process,  // kill, setsid, setpgid, waitpid and other calls about processes
  poll,     // poll, ppoll
  memory,   // mmap, mprotect, munmap
};

struct Override {
  int code;
  Error error;
};

// The family's error for `code`; Unexpected when the family does not list it.
Error fromErrno(Family family, int code);

// `overrides` first, then the family's table.
Error fromErrno(Family family, int code, std::span<const Override> overrides);

// A call whose contract names its own few errors: the row for `code`, else
// `otherwise`. The form for a mapping that no family's table gives (a
// ternary on errno is written as these rows instead).
constexpr Error fromErrno(int code, std::initializer_list<Override> rows, Error otherwise) {
  for (const Override& row : rows) {
    if (row.code == code) return row.error;
  }
  return otherwise;
}

}  // namespace kel::errno_error
