// The session host's program status capture: the shell's OSC 7501 reports
// kept in the shell's program status table, the terminal's answer to an
// OSC 7501 query, the retiring of records on a new prompt, a full reset or
// later input, and the host's side of the daemon's probe and dismissal
// exchange (program_status_control.h for the dismissal's frames).
//
// The probe record, little-endian: u32 size (56, or 57 extended), u16
// version 1, u16 kind 23, 16-byte nonce, 32 hexadecimal digits of the
// broker's instance, and in the extended form a byte 1. The answer: u32
// size (60 + name length, plus 8 extended), u16 version 1, u16 kind 24, u16
// answer version 8, the nonce, the table's instance, u16 name length, the
// session name and, extended, the i64 time of the shell's last output in
// wall-clock ms (all ones before any).
//
// Every change of the table goes to the program-status publisher
// (program_status_publisher.h), which the capture starts for a shell with a
// backing id, and the programs' desktop notifications, the last of each
// read, to the forwarder (terminal_notify.h) of the attention home's daemon,
// started beside it; a dismissal that would change the table is refused only when
// no publisher runs (nobody would hear of the change). Reports are stamped
// with the foreground group the drain saw around them, and the group's
// running records end when it hands the terminal back to the shell.
//
// Installed by whoever assembles a session host; loop thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "session_host/host_loop_program.h"
#include "session_host/host_loop_services.h"

namespace kel::program_capture {

inline constexpr std::size_t kRepliesMax = 262144;

// `socket_dir` is the session socket directory "<home>/dod".
std::unique_ptr<host_loop::ProgramHost> make(std::string_view session, std::string_view socket_dir,
                                                std::string& replies);

// Sets services.makeProgram.
void install(host_loop::Services& services);

}  // namespace kel::program_capture
