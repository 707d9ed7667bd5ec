#include "base/account_home.h"

#include <pwd.h>
#include <unistd.h>

#include <new>

#include "base/io_ctx.h"
#include "base/out_of_memory.h"

namespace kel::account_home {

Result<std::string> alloc() { return lookup(::getuid()); }

std::optional<std::string> lookupUid(uid_t uid) {
  auto home = lookup(uid);
  if (!home) return std::nullopt;
  return std::move(*home);
}

Result<std::string> lookup(uid_t uid) {
  io_ctx::ensureInit();
  auto* buf = new (std::nothrow) char[kLookupBufferBytes];
  if (!buf) return fail(Error::OutOfMemory);
  passwd pw{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(uid, &pw, buf, kLookupBufferBytes, &found);
  Result<std::string> out = fail(Error::NoHomeDirectory);
  if (rc == 0 && found && found->pw_dir) {
    if (!out_of_memory::attempt([&] {
      out = std::string(found->pw_dir);
    })) {
      out = fail(Error::OutOfMemory);
    }
  }
  delete[] buf;
  return out;
}

std::optional<std::string_view> username() {
  io_ctx::ensureInit();
  static char buf[kLookupBufferBytes];
  static passwd pw;
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) != 0 || !found || !found->pw_name) {
    return std::nullopt;
  }
  return std::string_view(found->pw_name);
}

}  // namespace kel::account_home
