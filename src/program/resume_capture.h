// The session host's program resume capture: OSC 7577 bodies whose MAC
// verifies against the shell's token are queued while the stream runs (at
// most eight per read, 4096 bytes each), then settled once per read into the
// shell's record table, with the reporting process checked through /proc
// (program_resume_owner.h). Every change of the table is staged to the
// store writer, which keeps "program-resume" in the shell's state directory
// (opened 0700, no symbolic link followed); the owner watcher notes exited
// owners so that their records expire.
//
// The token arrives in the shell's child-environment entry
// "OSC7577_TOKEN=<token>"; without one, or without a known terminal device,
// reports are consumed and ignored. The token is a secret: it and the MACs
// are never logged, and the copy here is wiped when the host ends.
//
// Installed by whoever assembles a session host; loop thread only.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "program/program_resume.h"
#include "session_host/host_loop_resume.h"
#include "session_host/host_loop_services.h"

namespace kel::resume_capture {

// The owner check; program_resume_owner::inspect unless a test replaces it.
using Inspect = std::function<Result<program_resume::OwnerFacts>(std::int32_t pid, std::uint64_t pty_device,
                                                                 std::uint32_t uid, std::span<char, 4096> cwd_buf)>;

// OutOfMemory only; a writer that cannot start is logged and left out.
Result<std::unique_ptr<host_loop::ResumeHost>> make(const host_loop::ResumeStart& start,
                                                      Inspect inspect = nullptr);

// Sets services.makeResume.
void install(host_loop::Services& services);

}  // namespace kel::resume_capture
