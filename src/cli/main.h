// The process entry of the kel executable in every role. Before the command
// grammar sees the words it serves the hidden internal verbs and flags that
// the system itself or its peers put on a command line; everything else is
// parsed (every word: the grammar refuses a line it would have to cut) and
// handed to the verb dispatcher. The entry
// admits no home itself: the verb arms do.
//
// Main thread of every kel process.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kel::main {

// The first min(n, 64) argument words; the local attach road replays them.
extern std::array<std::string_view, 64> entry_args;
extern std::size_t entry_arg_count;

// Runs the process; returns its exit status when the verb returns.
int main(int argc, char** argv);

// "Kel.app backend for KEL_HOME '<home>': <error>." for a refused backend.
std::string appBackendFailureLine(std::string_view error_name);

// text + "\n" on standard output.
void printLine(std::string_view text);

}  // namespace kel::main
