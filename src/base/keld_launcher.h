// The launcher of a home and the words one kel says to the kel it starts
// through it: the launcher's path below the home (<home>/bin/keld, also the
// member path of an app bundle's resources), the daemon verb's ensure words
// and the readiness budget range both sides hold a budget to. The remote
// road builds its command lines from these constants (ensureCommand,
// checkHomeCommand, backingIdsCommand); the command line of the kel that receives them parses
// its options with the same constants and refuses a budget outside
// [kBudgetMinMs, kBudgetMaxMs] with budgetRangeText. Neither side types them
// again. Any process and thread; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::keld_launcher {

// Below a home: <home>/bin/keld.
inline constexpr std::string_view kPath = "/bin/keld";
// The same as a member of a directory that holds a bin/ ("bin/keld").
inline constexpr std::string_view kMember = kPath.substr(1);
// What a link in a sibling directory of bin/ holds to name the launcher.
inline constexpr std::string_view kFromSibling = "../bin/keld";
static_assert(kFromSibling.substr(3) == kMember);

// The launcher below `home`, which may be a shell-quoted word: the path is
// appended as it is.
std::string of(std::string_view home);

// The daemon verb and the words of its ensure.
inline constexpr std::string_view kDaemonVerb = "daemon";
inline constexpr std::string_view kEnsure = "--ensure";
inline constexpr std::string_view kStartIfAbsent = "--start-if-absent";
inline constexpr std::string_view kCheckHome = "--check-home";
inline constexpr std::string_view kForeignHome = "--foreign-home";
inline constexpr std::string_view kHomeOption = "--home";
inline constexpr std::string_view kBudgetOption = "--budget-ms=";
// The inventory verb and its flag that lists only backing ids, one a line.
inline constexpr std::string_view kListVerb = "ls";
inline constexpr std::string_view kBackingIds = "--backing-ids";
// The hidden verb that stages a release token handed over on standard input.
inline constexpr std::string_view kReleaseTransferStage = "_release-transfer-stage-v1";

// A readiness budget in milliseconds, inclusive.
inline constexpr std::uint32_t kBudgetMinMs = 100;
inline constexpr std::uint32_t kBudgetMaxMs = 600000;
// "[100, 600000]", as a refusal of an out-of-range budget names the range.
std::string budgetRangeText();
// The range as a help line spells it; checked against the bounds below.
inline constexpr std::string_view kBudgetRangeWords = "100 to 600000";
// "--budget-ms=<ms>" as it is written (the caller keeps it in range).
std::string budgetWord(std::uint32_t ms);

// "<env>KEL_HOME=<home> <home>/bin/keld daemon --ensure --foreign-home
// --budget-ms=<budget>", the budget clamped to the range; `env` is empty or
// ends in a space, `home` is a word the remote shell reads as the home.
std::string ensureCommand(std::string_view env, std::string_view home, std::uint32_t budget_ms);
// What a user types on a host to stop the daemon of its home `home`:
// "KEL_HOME=<home> <home>/bin/keld daemon --stop". None when the home is not
// one plain word (letters, digits, ~ and _@%+:,./-, no leading "-"), which a
// remedy could not hand over to be typed as it reads.
std::optional<std::string> hostStopCommand(std::string_view home);
// "KEL_HOME=<home> <home>/bin/keld daemon --check-home --foreign-home".
std::string checkHomeCommand(std::string_view home);
// "KEL_HOME=<home> <home>/bin/keld ls --backing-ids".
std::string backingIdsCommand(std::string_view home);

// What this machine says when it has no executable to run as its daemon.
inline constexpr std::string_view kNoInstalledDaemon = "NoInstalledDaemon: run kel up --no-attach for this host";
// What a host whose home has no launcher to run says, for every verb that
// would run one there: the start that installs it, on the host the user
// named (`host_word`, written as a shell reads it back).
std::string noInstalledDaemonSentence(std::string_view host_word);
// `command` run by the remote shell when something lies at the launcher's
// name `keld` (a word that shell reads as its path); with nothing there,
// `refusal_word` (a word that shell reads as the sentence of
// noInstalledDaemonSentence) on standard error and exit 1, in place of the
// shell's own "not found".
std::string whenInstalled(std::string_view keld, std::string_view command, std::string_view refusal_word);

namespace detail {
constexpr std::uint32_t decimal(std::string_view digits) {
  std::uint32_t v = 0;
  for (char c : digits) v = v * 10 + static_cast<std::uint32_t>(c - '0');
  return v;
}
}  // namespace detail
static_assert(detail::decimal(kBudgetRangeWords.substr(0, kBudgetRangeWords.find(' '))) == kBudgetMinMs);
static_assert(detail::decimal(kBudgetRangeWords.substr(kBudgetRangeWords.rfind(' ') + 1)) == kBudgetMaxMs);

}  // namespace kel::keld_launcher
