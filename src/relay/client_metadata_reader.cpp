/*
 * Resolves the storage selection of a home, derives the endpoint path of a backing from it and
 * starts a Unix stream connect to that path. dial takes these steps in order and stops at the
 * first that fails, while selectionFailure and connectFailure turn that step's error into a fixed
 * name. The names are string literals, so a returned view stays valid after the call.
 */
#include "relay/client_metadata_reader.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/errno_error.h"
#include "base/home_dirs.h"
#include "relay/client_metadata_storage.h"
#include "session_host/snapshot_storage.h"

namespace kel::client_metadata_reader {

namespace {

std::string_view selectionFailure(Error e) {
  switch (e) {
    case Error::SourceRedirected: return "source_redirected";
    case Error::NamespaceOverlap: return "namespace_overlap";
    case Error::OutOfMemory: return "allocation";
    case Error::FileNotFound: return "endpoint_absent";
    default: return "unavailable";
  }
}

// Serves both the socket and the connect call. Several causes share one name: EACCES and EPERM
// both end as "access", EMFILE and ENOBUFS as "allocation". EAGAIN from a Unix connect means the
// listener's queue is full, hence "backlog".
std::string_view connectFailure(int err) {
  const Error e = errno_error::fromErrno(err,
                                         {{ENOENT, Error::FileNotFound},
                                          {ECONNREFUSED, Error::ConnectionRefused},
                                          {EACCES, Error::AccessDenied},
                                          {EPERM, Error::AccessDenied},
                                          {EAGAIN, Error::WouldBlock},
                                          {ENOMEM, Error::SystemResources},
                                          {ENOBUFS, Error::SystemResources},
                                          {EMFILE, Error::SystemResources},
                                          {ENFILE, Error::SystemResources}},
                                         Error::Unexpected);
  switch (e) {
    case Error::FileNotFound: return "endpoint_absent";
    case Error::ConnectionRefused: return "refused";
    case Error::AccessDenied: return "access";
    case Error::WouldBlock: return "backlog";
    case Error::SystemResources: return "allocation";
    default: return "connect";
  }
}

}  // namespace

std::expected<int, std::string_view> dial(std::string_view home, std::string_view backing) {
  const std::string source = home_dirs::kDod.at(home);
  auto selection =
      client_metadata_storage::Selection::init(home, source, snapshot_storage::declaredNamespace());
  if (!selection) return std::unexpected(selectionFailure(selection.error()));
  auto path = client_metadata_storage::endpointPath(selection->home, backing);
  if (!path) {
    return std::unexpected(path.error() == Error::InvalidBacking ? std::string_view("invalid_backing")
                                                                 : std::string_view("path_too_long"));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path of exactly sizeof sun_path is refused too: the copy below brings no NUL, so at least
  // one byte of the zeroed array must stay free to end the string.
  if (path->size() >= sizeof addr.sun_path) return std::unexpected(std::string_view("path_too_long"));
  std::memcpy(addr.sun_path, path->data(), path->size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(connectFailure(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    // Kept before close, which may overwrite errno and so change the reported name.
    const int err = errno;
    ::close(fd);
    return std::unexpected(connectFailure(err));
  }
  return fd;
}

}  // namespace kel::client_metadata_reader
