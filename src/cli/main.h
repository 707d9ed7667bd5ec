// The process entry of the kel executable in every role: it sets the process
// up, serves a hidden row whose word the system itself or its peers put first
// on a command line, and otherwise parses every word (the grammar refuses a
// line it would have to cut) and runs the command through its verb row. The
// entry admits no home itself: the rows do.
//
// Main thread of every kel process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kel::main {

// The first min(n, 64) argument words; the local attach road replays them.
extern std::array<std::string_view, 64> entry_args;
extern std::size_t entry_arg_count;

// Runs the process; returns its exit status when the verb returns.
int main(int argc, char** argv);

// The serves of the hidden rows: each is handed the whole line, its word
// first, and returns only with the exit status of a verb it ran.
[[noreturn]] int serveProgramResume(std::span<const std::string_view> words, std::int64_t started_ms);
[[noreturn]] int serveDaemonContinue(std::span<const std::string_view> words, std::int64_t started_ms);
[[noreturn]] int serveAppBackend(std::span<const std::string_view> words, std::int64_t started_ms);
int serveNativeAttach(std::span<const std::string_view> words, std::int64_t started_ms);
[[noreturn]] int serveLaunchDiagnostics(std::span<const std::string_view> words, std::int64_t started_ms);
[[noreturn]] int serveHomeAgentTarget(std::span<const std::string_view> words, std::int64_t started_ms);
[[noreturn]] int servePairResolve(std::span<const std::string_view> words, std::int64_t started_ms);

}  // namespace kel::main
