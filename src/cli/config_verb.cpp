// The config verb: `kel config program-resume [on|off]` shows or sets the
// home's switch file. Client process, main thread.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "base/private_file.h"
#include "base/fs_compat.h"
#include "base/home_admission.h"
#include "base/io_ctx.h"
#include "base/name_refusal.h"
#include "cli/command.h"
#include "cli/config_verb.h"
#include "program/program_resume_switch.h"

namespace kel::config_verb {

using std::string;
using std::string_view;

namespace {

// A refusal of the write itself names the switch, an AccessDenied there
// being the home refusing the rename that replaces it.
name_refusal::Refused<void> writeSwitch(string_view home, program_resume_switch::Switch value) {
  KEL_TRY_VOID(home_admission::makeHome(home));
  string path = string(home) + "/" + string(program_resume_switch::kFilename);
  // A fresh file at a fresh name, synced and renamed over the switch.
  if (auto w = private_file::writeOwnedAt(AT_FDCWD, path.c_str(),
                                          value == program_resume_switch::Switch::on ? "on" : "off", 0644,
                                          /*sync=*/true);
      !w) {
    return fail(name_refusal::replacing(path, w.error()));
  }
  auto dir = KEL_TRY(fs_compat::openDirAbsolute(home));
  if (::fsync(dir.fd()) != 0) return fail(Error::InputOutput);
  return {};
}

string_view stateText(program_resume_switch::FileState s) {
  using S = program_resume_switch::FileState;
  switch (s) {
    case S::absent: return "on (default)";
    case S::on: return "on";
    case S::off: return "off";
    case S::invalid: return "invalid (treated as off)";
  }
  return "invalid (treated as off)";
}

}  // namespace

void runConfig(string_view home, const command::ConfigArgs& args) {
  const string path = string(home) + "/" + string(program_resume_switch::kFilename);
  if (args.value) {
    if (auto r = writeSwitch(home, *args.value); !r) {
      // What lies at the switch's name, or a home refusing to replace it,
      // is told with what to do about it.
      if (const string told = r.error().sentence(); !told.empty()) command::fatal(command::terminalSafe(told));
      command::fatalWithError("failed to write " + command::terminalSafe(path), r.error().error);
    }
  }
  auto read = program_resume_switch::read(home);
  if (!read) {
    // What lies at the switch's name is told as for a write.
    if (const string told = name_refusal::sentence(path, read.error()); !told.empty()) command::fatal(told);
  }
  const string_view state = stateText(read.value_or(program_resume_switch::FileState::invalid));
  fs_compat::File out(STDOUT_FILENO);
  auto r = out.writeAll("program-resume: " + string(state) + "\n");
  out.release();
  if (r) return;
  // The switch file and the report are two writes: say which one failed,
  // and that a switch that was set stays set.
  const string cause = string(errorName(r.error()));
  if (args.value) {
    command::fatal(path + " now holds " + string(state) + ", but writing that to standard output failed: " + cause);
  }
  command::fatal("failed to write the program-resume state to standard output: " + cause);
}

}  // namespace kel::config_verb
