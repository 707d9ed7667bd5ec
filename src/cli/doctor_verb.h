// `kel doctor [target]`: a read-only diagnosis of this home or a host. The
// supervisor (the process the user started) resolves the target, installs
// its SIGINT and SIGTERM handler and forks one worker into a process group
// of its own; the worker runs the pipeline and prints the report, and the
// supervisor ends the worker's group once the worker is done or the run is
// cancelled.
//
// Client process, main thread; the worker is a forked copy of it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/name_refusal.h"
#include "cli/command.h"
#include "cli/command_options.h"

namespace kel::doctor_verb {

// The verb's row of the command table: its word, texts, options and parser.
inline constexpr command::VerbRow kRow = {
    .tag = command::Tag::doctor,
    .word = "doctor",
    .usage = "doctor [target]",
    .summary = "Run a read-only session diagnostics pipeline",
    .help = "Usage: kel doctor [target] [options]\n"
            "\n"
            "Run a read-only diagnostics pipeline for this home or a host and report\n"
            "what it finds. Nothing is changed.\n"
            "\n"
            "Arguments:\n"
            "  target              host, host:project_root, or . for this machine\n"
            "\n",
    .help_after = "\n"
                  "\n"
                  "Exit status:\n"
                  "  0 healthy, 2 warnings, 1 failures or the diagnosis itself failed,\n"
                  "  70 the worker could not confirm its release, 128+n the worker died of\n"
                  "  signal n, 130 interrupted\n",
    .options = command::doctorOptions,
    .option_column = 20,
    .parse = command::parseAs<command::DoctorArgs, command::parseDoctorArgs>,
    .help_form = command::HelpForm::help_text,
    .home = command::HomeForm::none,
};

// The verb row's run and the supervised diagnosis: the diagnosis's exit
// code (the worker's 0, 1 or 2, 70, 128 + signal, 130) or the supervisor's
// error, naming what lay at a name of the home it read. runDoctor ends the
// process with it.
name_refusal::Refused<std::uint8_t> runDoctorSupervised(const command::DoctorArgs& args);
[[noreturn]] void runDoctor(const command::DoctorArgs& args);
bool doctorCancelled();

// The doctor's supervising process: while its forked worker runs, SIGINT
// and SIGTERM set doctor_cancelled and write the byte 0x01 to the wake pipe
// whose write end doctor_wake_fd holds (-1 while no supervisor is
// installed). deinit detaches the handler (doctor_wake_fd first, so a late
// signal writes nowhere), restores the previous actions and closes the pipe.
extern std::atomic<bool> doctor_cancelled;
extern std::atomic<int> doctor_wake_fd;
class DoctorSupervisor {
 public:
  enum class State : std::uint8_t { idle, running, reaped };
  struct Worker {
    pid_t pid = 0;
    int completion_fd = -1;
  };

  DoctorSupervisor() = default;
  DoctorSupervisor(const DoctorSupervisor&) = delete;
  DoctorSupervisor& operator=(const DoctorSupervisor&) = delete;
  ~DoctorSupervisor() { deinit(); }

  // Creates the wake pipe, clears doctor_cancelled and installs the
  // handlers for SIGINT, then SIGTERM.
  Result<void> init();
  void deinit();
  // The worker gets std::nullopt back; the supervisor its worker.
  Result<std::optional<Worker>> start();
  // The exit code of the run, or the supervisor's error.
  Result<std::uint8_t> wait(Worker w);
  State state() const { return state_; }
  // Defined in test builds only, where tests read it.
  int wakeReadFd() const;
  // waitpid with WNOHANG every 10 ms for at most two seconds.
  static Result<int> reap(pid_t pid);

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  int wake_[2] = {-1, -1};
  State state_ = State::idle;
  pid_t pid_ = 0;
  bool installed_ = false;
};

}  // namespace kel::doctor_verb
