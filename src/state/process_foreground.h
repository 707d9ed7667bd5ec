// The short program name of a process as users are shown it ("what runs in
// this shell"): the last component of argv[0] without a login shell's "-",
// else the kernel's command name. Stateless, soft: none on any failure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kel::process_foreground {

struct Sample {
  std::string_view comm;
  std::optional<std::string_view> argv0;
};

// The name from a sample, copied into `out`; none when neither candidate is
// non-empty, printable without spaces and fits.
std::optional<std::string_view> programName(const Sample& sample, std::span<char> out);

// Reads /proc/<pid>/comm and /proc/<pid>/cmdline and names the process.
std::optional<std::string_view> nameOfInto(std::int32_t pid, std::span<char> out);

}  // namespace kel::process_foreground
