// The home epoch: which boot of the machine a home's shells belong to.
//
// The boot part of a stamp is the kernel's boot id; two stamps with the same
// boot part belong to one boot, so a recorded process may still run. This
// module so far holds the boot-id read and the pure stamp predicates that
// pid files and process identities need; the stamp file itself (minting,
// reading, writing, reconciling at daemon start) grows here with the events
// journal. Pure functions plus one read of /proc; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::epoch {

inline constexpr std::string_view kBootIdPath = "/proc/sys/kernel/random/boot_id";
inline constexpr std::size_t kBootIdMaxBytes = 256;

// The machine's boot id, trimmed; BootIdUnavailable when the file cannot be
// read, holds more than 256 bytes or is blank. No format check.
Result<std::string> readBootId();
// Same, from another file (tests).
Result<std::string> readBootIdFrom(std::string_view path);

// 36 bytes, "-" at 8, 13, 18 and 23, hex digits of either case elsewhere.
bool isBootSessionUuid(std::string_view text);

// Digits, one ".", digits (the boot-time stamps older homes carry).
bool isLegacyBootTimeStamp(std::string_view text);

// The bytes before the first "~", or the whole stamp.
std::string_view bootPart(std::string_view stamp);
// The bytes after the first "~"; empty when there is none or nothing follows.
std::string_view homeInstancePart(std::string_view stamp);

// Boot parts equal byte for byte.
bool sameEpoch(std::string_view a, std::string_view b);

}  // namespace kel::epoch
