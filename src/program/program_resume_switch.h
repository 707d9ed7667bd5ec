// The per-device program-resume switch: whether shells restarted on this
// machine relaunch the programs they ran. `kel config program-resume` writes
// it to "<home>/program-resume"; an attach reads it when its caller did not
// decide through KEL_PROGRAM_RESUME. Pure reads; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::program_resume_switch {

enum class Switch : std::uint8_t { on = 0, off = 1 };
enum class FileState : std::uint8_t { absent = 0, on = 1, off = 2, invalid = 3 };

inline constexpr std::string_view kFilename = "program-resume";

// "on" or "off" exactly; nothing for any other word.
std::optional<Switch> parseExact(std::string_view word);

// The switch file of `home`. A file that cannot be opened, read or parsed as
// "on" or "off" is invalid; never fails.
FileState readFile(std::string_view home);

// absent and on count as on; off and invalid as off.
Switch fromFile(FileState state);

}  // namespace kel::program_resume_switch
