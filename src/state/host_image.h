// Which of this system's executables a path names, from the target of a
// process's executable link: the one rule by which the birth chain
// (birth_writer) and the doctor's shell workload census recognise this
// system's own processes. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::host_image {

enum class Name : std::uint8_t { keld = 0, kel_cli = 1, kel = 2, Kel = 3 };
std::string_view text(Name name);  // the executable's file name

// A trailing " (deleted)" removed, the last component compared exactly with
// "keld", "kel-cli", "kel" and "Kel".
std::optional<Name> fromPath(std::string_view path);

}  // namespace kel::host_image
