// The account database (getpwuid_r) as the home code needs it: the real
// user's home directory and login name. HOME is never consulted here.
// alloc() is safe from any thread; username() shares one process-wide buffer
// and is called from one place at a time.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::account_home {

inline constexpr std::size_t kLookupBufferBytes = 16384;

// The real user's home directory. A failed lookup, a missing entry or a null
// directory field is NoHomeDirectory; an empty field gives "".
Result<std::string> alloc();

// The home directory of the account `uid`: NoHomeDirectory when the lookup
// fails, the account has no entry or its directory field is null.
Result<std::string> lookup(uid_t uid);
// The same as an optional: nothing for any failure.
std::optional<std::string> lookupUid(uid_t uid);

// The real user's login name, valid until the next call; none when the
// lookup fails.
std::optional<std::string_view> username();

}  // namespace kel::account_home
