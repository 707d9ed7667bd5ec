// What lies at the name a Unix socket of a home is about to be bound at.
// Every listener kel binds by a fixed name of a home (the daemon's, the
// watch hub's, a session host's, a shell's agent socket, the ssh owner's
// marker) asks here first, so that whatever another process left at the
// name stops the bind with a refusal naming it, what lies there and what
// to do, rather than a bare bind error. The caller keeps its own rule for
// a socket of this account at the name (a stale one replaced, a live one
// left). Any process, any thread; one lstat.
#pragma once

#include <string_view>

#include "base/name_refusal.h"

namespace kel::socket_name {

// Nothing at `path`, or a socket of this account: the caller's to judge.
// Anything else is refused as name_refusal::atSocket: a directory
// (IsDir), a link (SymLinkLoop), another account's entry
// (PrivateFileNotPrivate), any other kind of file (PrivateFileNotRegular).
// A name that cannot be looked at (missing, or below something that is not
// a directory) is left to the bind that follows.
name_refusal::Refused<void> refuseForeign(std::string_view path);

// What lies at the name, in words, for a refusal of refuseForeign with
// `cause`: "a directory", "a symbolic link", "another account's entry" or
// "something other than a socket".
std::string_view whatLies(Error cause);

}  // namespace kel::socket_name
