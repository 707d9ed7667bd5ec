// Helpers around the admitted home: the default home, where the attention
// home lives, whether a path is the account's default home, and the
// sentences printed when admission refuses a home (the command line prints
// them after "kel: " and exits 1; OutOfMemory is handled before asking for a
// text). Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::kel_home {

enum class HomeSource : std::uint8_t { kel_home_env = 0, default_home = 1 };
enum class AttentionHomeSource : std::uint8_t { attention_home = 0, kel_home = 1, default_home = 2 };

// The default home (KEL_HOME not consulted).
Result<std::string> defaultHome();

// kel_home_env when KEL_HOME is set and non-empty.
HomeSource homeSource();
// attention_home when KEL_ATTENTION_HOME is set and non-empty, else
// kel_home when KEL_HOME is, else default_home.
AttentionHomeSource attentionHomeSource();

// The attention store's home: KEL_ATTENTION_HOME resolved exactly as a
// KEL_HOME value would be when set and non-empty, else KEL_HOME's home.
Result<std::string> resolveAttentionHome();

// Both resolved with realpath when both resolve (compared then), else the
// two texts as given are compared.
bool isDefaultHomePath(std::string_view path, std::string_view default_home);

// The home `kel pair` publishes: the explicit one as given, else the
// resolved home when it is this login's default. PairHomeNotLoginDefault,
// or defaultHome's errors.
Result<std::string> pairEmbeddedHome(std::optional<std::string_view> explicit_home, std::string_view resolved);

inline constexpr std::string_view kNotAbsoluteSentence =
    "KEL_HOME must be an absolute path or an existing directory (a leading '~' means the shell "
    "that set it never expanded it)";
inline constexpr std::string_view kNonReleaseSentence =
    "non-release Kel refuses this home: use an absolute isolated KEL_HOME outside the account's "
    ".kel, or use the release app";

// A home another account owns or may write in (KelHomeStateNotIsolated):
// the fallback when the sentence naming its path does not fit.
inline constexpr std::string_view kNotPrivateSentence =
    "this home is not private to this account: make it so with 'chmod 700' on it";

using RefusalBuffer = std::array<char, 4608>;
using NotAbsoluteBuffer = std::array<char, 4352>;

// The refusal for an admission error, with the selected KEL_HOME value
// (none: not given). When the composed text does not fit, the first
// sentence alone. A home that is not private is named with its owner or
// mode and the fix (home_admission::notPrivateSentence).
std::string_view refusalMessageFor(RefusalBuffer& buffer, std::optional<std::string_view> selected,
                                   Error error);

// The not-absolute sentence with a given value, or with the current KEL_HOME
// (empty when unset).
std::string_view notAbsoluteMessageFor(NotAbsoluteBuffer& buffer, std::string_view value);
std::string_view notAbsoluteMessageWithValue(NotAbsoluteBuffer& buffer);

}  // namespace kel::kel_home
