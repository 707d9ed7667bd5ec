// The check of the process a set report names as its owner: through
// /proc it must exist, belong to the host's user, be alive and have the
// shell's own pseudo-terminal as its controlling terminal, since anybody who
// knows the token could name any pid. It also yields what the record keeps
// to recognise the process later (start time, boot id), its working
// directory and its chain of ancestors.
//
// Linux only; other systems answer OwnerCheckUnsupported. Session host loop
// thread; reads only, holds no descriptor after it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "program/program_resume.h"

namespace kel::program_resume_owner {

struct ProcStat {
  std::int64_t tty_nr = 0;
  std::int32_t ppid = 0;
  char state = 0;
};

// The fields after the last ")" of a /proc/<pid>/stat text.
std::optional<ProcStat> parseProcStat(std::string_view text);

// `pty_device` is the shell terminal's device (major << 32 | minor);
// `cwd_buf` receives the working directory the facts point at.
// OwnerCheckUnsupported, OwnerGone, OwnerUnknown, OwnerWrongTerminal,
// OwnerWrongUser or OwnerZombie.
Result<program_resume::OwnerFacts> inspect(std::int32_t pid, std::uint64_t pty_device, std::uint32_t uid,
                                           std::span<char, 4096> cwd_buf);

}  // namespace kel::program_resume_owner
