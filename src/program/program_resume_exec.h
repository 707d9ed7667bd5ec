// The two hidden verbs of program resume, both short-lived single-threaded
// processes in the shell's terminal that end by executing another program:
//
// - the supervisor, "_program-resume-v1 <launch path>", which a restarted
//   shell's command line runs in place of the login shell: it waits until a
//   client looks at the shell (the seen cue), shows a three-second cancel
//   window, then runs the user's login shell as a child whose only command
//   is the exec helper; when that child ends, or anything fails or is
//   cancelled, it becomes the user's plain login shell;
// - the exec helper, "_program-resume-exec-v1 <launch dir> <name>", which
//   consumes the launch file, changes into the program's directory,
//   re-reports the program with the shell's new token and becomes it.
//
// Every failure is a notice on the terminal (ESC "[2m[" text "]" ESC "[0m"
// CR LF) and never leaves the terminal without a shell. The entry point calls
// maybeDispatchEarly before anything else, while OSC7577_TOKEN is still in
// the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kel::program_resume_exec {

// The hidden words, spelled here once (the command table names them too).
inline constexpr std::string_view kSupervisorVerb = "_program-resume-v1";
inline constexpr std::string_view kExecHelperVerb = "_program-resume-exec-v1";

inline constexpr std::int64_t kCancelWindowNs = 3'000'000'000;
inline constexpr std::int64_t kSeenPollNs = 50'000'000;
inline constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/bin:/usr/bin";

// Runs a hidden verb named by argv[1] and never returns then; returns for
// any other command line.
void maybeDispatchEarly(int argc, char** argv);

[[noreturn]] void runSupervisor(std::optional<std::string_view> launch_path, std::optional<std::string_view> extra);
[[noreturn]] void runExecHelper(std::optional<std::string_view> dir, std::optional<std::string_view> name,
                                std::optional<std::string_view> extra);

// ESC "[2m[" text "]" ESC "[0m" CR LF into `out`; none when it does not fit.
std::optional<std::string_view> formatNotice(std::string_view text, std::span<char> out);

}  // namespace kel::program_resume_exec
