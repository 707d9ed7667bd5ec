// Walks from a process to its parents through /proc/<pid>/stat, to find the
// shell (among candidate pids) a process runs under. Stateless, soft: a
// vanished or unreadable process ends the walk with no answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kel::process_ancestry {

// At most the pid and this many ancestors are compared.
inline constexpr std::size_t kMaxCompared = 64;

// Field 4 (the parent pid) of a stat text, after the last ")".
std::optional<std::int32_t> parseStatPpid(std::string_view stat_text);

// The parent of `pid`; none for a pid below 1, a parent below 1 or any
// failure.
std::optional<std::int32_t> parentOf(std::int32_t pid);

// The index in `shells` of `pid` itself or of its nearest ancestor there.
std::optional<std::size_t> enclosing(std::int32_t pid, std::span<const std::int32_t> shells);

}  // namespace kel::process_ancestry
