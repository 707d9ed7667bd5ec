#include "base/socket_name.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace kel::socket_name {

name_refusal::Refused<void> refuseForeign(std::string_view path) {
  const std::string named(path);
  struct stat st{};
  // A name that cannot be looked at is left to the bind, or to the check of
  // the directory it lies in, which name it as they always have.
  if (::lstat(named.c_str(), &st) != 0) return {};
  Error found = Error::Unexpected;
  if (S_ISLNK(st.st_mode)) found = Error::SymLinkLoop;
  else if (st.st_uid != ::geteuid()) found = Error::PrivateFileNotPrivate;
  else if (S_ISDIR(st.st_mode)) found = Error::IsDir;
  else if (!S_ISSOCK(st.st_mode)) found = Error::PrivateFileNotRegular;
  else return {};
  return std::unexpected(name_refusal::atSocket(path, found));
}

std::string_view whatLies(Error cause) {
  switch (cause) {
    case Error::IsDir: return "a directory";
    case Error::SymLinkLoop: return "a symbolic link";
    case Error::PrivateFileNotPrivate: return "another account's entry";
    default: return "something other than a socket";
  }
}

}  // namespace kel::socket_name
