// The per-device program-resume switch: whether shells restarted on this
// machine relaunch the programs they ran. `kel config program-resume` writes
// it to "<home>/program-resume"; an attach reads it when its caller did not
// decide through KEL_PROGRAM_RESUME. Reads; takeFromProcess also changes
// the environment (main thread, before any other thread starts).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace kel::program_resume_switch {

enum class Switch : std::uint8_t { on = 0, off = 1 };
enum class FileState : std::uint8_t { absent = 0, on = 1, off = 2, invalid = 3 };

inline constexpr std::string_view kFilename = "program-resume";

// "on" or "off" exactly; nothing for any other word.
std::optional<Switch> parseExact(std::string_view word);

// The switch file of `home`. A file that cannot be opened, read or parsed as
// "on" or "off" is invalid; never fails.
FileState readFile(std::string_view home);

// readFile, but what lies at the name when it is no regular file of this
// account that kel may use (a link, a pipe, a directory, another account's
// file, a second name) is the owned open's refusal, so a verb can name it.
Result<FileState> read(std::string_view home);

// absent and on count as on; off and invalid as off.
Switch fromFile(FileState state);

// "KEL_PROGRAM_RESUME=on " or "KEL_PROGRAM_RESUME=off ", to put before a
// remote command.
std::string_view assignment(Switch s);
// The assignment of the effective setting of `home`'s switch file, which a
// launch puts before the attach it runs on another host.
std::string_view assignmentForHome(std::string_view home);

// The setting KEL_PROGRAM_RESUME carries: none when unset; "on" or "off";
// any other value (the empty one included) is logged as a warning and
// counts as off. A set variable is removed from the process environment,
// so a session host and its shell do not inherit it.
std::optional<Switch> takeFromProcess();

// What a session host an attach is about to start uses: the variable's
// word when it was set, else the effective setting of the home's file.
Switch resolveForDaemonAttach(std::string_view home);

}  // namespace kel::program_resume_switch
