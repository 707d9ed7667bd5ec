// A tmux server of the test's own with one pane: the real terminal an
// interactive verb is tested in. The test starts a command in the pane,
// reads what it shows and types into it; the server, and the attach in its
// pane, end with the object, so no pane outlives the test.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/env_guard.h"
#include "support/temp_home.h"

namespace kel::test {

inline constexpr const char* kTmuxProgram = "/usr/bin/tmux";

// What the pane of tmux server `server` shows now. `flags` are capture-pane's
// own: "-J" joins the lines the pane wrapped, "-S" "-N" adds the N lines
// above the screen, "-t" names a window of the server.
inline std::string paneScreen(const std::string& server, const std::vector<std::string>& flags = {}) {
  std::vector<std::string> argv{kTmuxProgram, "-L", server, "capture-pane", "-p"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return run(argv).out;
}

// True once the pane of `server`, read with `flags`, shows `text`.
inline bool paneShows(const std::string& server, const std::string& text,
                      std::chrono::milliseconds deadline = std::chrono::seconds(30),
                      const std::vector<std::string>& flags = {}) {
  return waitUntil([&] { return paneScreen(server, flags).find(text) != std::string::npos; }, deadline);
}

class TmuxPane {
 public:
  explicit TmuxPane(std::string server) : server_(std::move(server)) {}
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;
  ~TmuxPane() { end(); }

  // Runs `command` in a new detached pane of `cols` by `rows` cells whose
  // terminal is TERM=tmux-256color; the status is tmux's.
  int start(const std::string& command, int cols = 120, int rows = 40) const {
    return run({kTmux, "-L", server_, "-f", "/dev/null", "new-session", "-d", "-x", std::to_string(cols), "-y",
                std::to_string(rows), "-e", "TERM=tmux-256color", command})
        .status;
  }
  // The pane's screen and the 50 lines above it.
  std::string screen() const { return paneScreen(server_, {"-S", "-50"}); }
  bool shows(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(30)) const {
    return paneShows(server_, text, deadline, {"-S", "-50"});
  }
  // Types `line` and Enter.
  void type(const std::string& line) const { (void)run({kTmux, "-L", server_, "send-keys", line, "Enter"}); }
  // True once the shell in the pane answers a line typed to it. A line typed
  // before the attach holds the terminal may be lost, so it is typed again
  // every ten seconds, six times at most.
  bool shellAnswers() const {
    for (int attempt = 0; attempt < 6; ++attempt) {
      type("echo R-$((40+2))");
      if (shows("R-42", std::chrono::seconds(10))) return true;
    }
    return false;
  }
  // Kills the server now (the pane's client hangs up).
  void end() const { (void)run({kTmux, "-L", server_, "kill-server"}); }

 private:
  static constexpr const char* kTmux = kTmuxProgram;
  std::string server_;
};

// The environment a kel shell started from a pane by this test runs in: a
// plain /bin/sh whose prompt is "P> " in the account `account`, persisting
// at once, with none of the caller's agent, session or resume variables.
inline void paneShellEnvironment(EnvGuard& env, const std::string& account) {
  env.set("PS1", "P> ");
  env.set("HOME", account);
  env.set("SHELL", "/bin/sh");
  env.set("KEL_PERSIST_INTERVAL_MS", "0");
  for (const char* v : {"ENV", "DOD_SESSION", "DOD_SESSION_PREFIX", "SSH_AUTH_SOCK", "KEL_AGENT", "KEL_PROGRAM_RESUME"})
    env.unset(v);
}

}  // namespace kel::test
