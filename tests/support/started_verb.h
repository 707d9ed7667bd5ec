// A verb of the real kel started in the background, for tests that act while
// it runs: its output goes to two files of a private directory, its standard
// input is either /dev/null or a pipe held open with nothing typed into it
// (as a terminal nobody types in) until the verb has ended. `finish` waits
// for the end within a deadline and kills the verb when the deadline passes,
// so a failing test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace kel::test {

enum class VerbStdin { dev_null, held_open };

class StartedVerb {
 public:
  // `extra_env` as for run(): "NAME=value" sets, "NAME" alone unsets.
  StartedVerb(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, VerbStdin in);
  ~StartedVerb();
  StartedVerb(const StartedVerb&) = delete;
  StartedVerb& operator=(const StartedVerb&) = delete;

  bool started() const { return pid_ > 0; }
  // What the verb has printed on standard output so far.
  std::string outSoFar() const;
  // The verb's status (128 + signal when killed) and what it printed; -1
  // when it had to be killed at the deadline.
  RunResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_writer_ = -1;
};

}  // namespace kel::test
