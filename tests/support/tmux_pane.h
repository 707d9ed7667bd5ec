// A tmux server of the test's own with one pane: the real terminal an
// interactive verb is tested in. The test starts a command in the pane,
// reads what it shows and types into it; the server, and the attach in its
// pane, end with the object, so no pane outlives the test.
#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/env_guard.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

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

// True while the terminal of the pane of `server` is in an attach's raw mode:
// no line discipline, no signals, no output processing (a shell's line editor
// keeps the last two, so its prompt never reads as raw).
inline bool paneTerminalIsRaw(const std::string& server) {
  std::string tty = run({kTmuxProgram, "-L", server, "display-message", "-p", "#{pane_tty}"}).out;
  while (!tty.empty() && (tty.back() == '\n' || tty.back() == '\r')) tty.pop_back();
  if (tty.empty()) return false;
  const int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  termios modes{};
  const bool read = ::tcgetattr(fd, &modes) == 0;
  ::close(fd);
  return read && (modes.c_lflag & (ICANON | ISIG | ECHO)) == 0 && (modes.c_oflag & OPOST) == 0;
}

// True once an attach in the pane of `server` holds its terminal. A line meant
// for the attached shell is typed once, after this: typed earlier it reaches
// whatever reads the terminal then, and a test that typed it again would hide
// a keystroke the attach lost.
inline bool paneHeldByAttach(const std::string& server,
                             std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  return waitUntil([&] { return paneTerminalIsRaw(server); }, deadline);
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
  // True once the shell in the pane answers a line typed to it, once, after
  // the attach holds the pane's terminal.
  bool shellAnswers(std::chrono::milliseconds deadline = std::chrono::seconds(60)) const {
    if (!paneHeldByAttach(server_, deadline)) return false;
    type("echo R-$((40+2))");
    return shows("R-42", deadline);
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
