/*
 * Builds a one-line message for a failed or finished attach and ends the process with a matching
 * exit status. The message methods compose their text and go through refuse(), where channel and
 * tag choose the status, or through endAfterAttach(), where only the kind of end does. Both print
 * first and then call endProcess(), so nothing after them runs.
 */
#include "app/attach_refusal.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "session_host/crowded_sentence.h"

namespace kel::attach_refusal {

namespace {

// _exit() skips atexit handlers and stdio flushing, so buffered output has to be flushed first or
// it would be lost.
[[noreturn]] void endProcess(std::uint8_t status) {
  std::fflush(nullptr);
  _exit(status);
}

// Adds no quote marks itself; they sit at the end of head and the start of tail. "shell ended: '",
// "web" and "' exited with status 3" give: shell ended: 'web' exited with status 3.
std::string quoted(std::string_view head, std::string_view name, std::string_view tail) {
  std::string s(head);
  s += name;
  s += tail;
  return s;
}

}  // namespace

// Exactly 1024 bytes still fit uncut; a line of 1025 keeps its first 1021 bytes and ends in three
// dots. The result points into buf, so it is valid only as long as buf is.
std::string_view formatLine(std::string_view line, std::span<char, kLineMax> buf) {
  if (line.size() <= kLineMax) {
    std::memcpy(buf.data(), line.data(), line.size());
    return std::string_view(buf.data(), line.size());
  }
  std::memcpy(buf.data(), line.data(), kLineMax);
  std::memcpy(buf.data() + kLineMax - 3, "...", 3);
  return std::string_view(buf.data(), kLineMax);
}

// On native_active each tag has its own status from 70 to 75; the other channels share a few, so
// gone, lineage_retired and generation_ended are all 42 there. The proof and absence fields do not
// affect the status.
std::uint8_t Report::refusalStatus(Channel channel, Refusal refusal) {
  const bool active = channel == Channel::native_active;
  switch (refusal.tag) {
    case Refusal::Tag::gone: return active ? 70 : 42;
    case Refusal::Tag::lineage_retired: return active ? 71 : 42;
    case Refusal::Tag::generation_ended: return active ? 72 : 42;
    case Refusal::Tag::unresolvable_identity: return active ? 73 : 1;
    case Refusal::Tag::absent: return active ? 74 : 43;
    case Refusal::Tag::shell_exited_clean: return active ? 75 : 0;
  }
  // Reached only by a tag value outside the enum.
  return 1;
}

void Report::printFormatted(std::string_view line) const {
  std::array<char, kLineMax> buf;
  // The text lives in this stack buffer, so the printer must be done with it when it returns.
  // Without a printer nothing is shown, but the callers still end the process.
  if (print_line) print_line(formatLine(line, buf));
}

void Report::refuse(std::string_view line, Refusal refusal) const {
  printFormatted(line);
  endProcess(refusalStatus(channel, refusal));
}

void Report::endAfterAttach(std::string_view line, AttachEnd end) const {
  printFormatted(line);
  // 42 and 43 are also what refusalStatus() gives for gone and absent outside native_active, so
  // there the status alone does not tell an ended attach from a refused one.
  endProcess(end == AttachEnd::shell_ended ? 42 : end == AttachEnd::fell_behind ? 49 : 43);
}

void Report::refuseShellExitedClean() const {
  // Status 75 on native_active and 0, plain success, on the other channels.
  endProcess(refusalStatus(channel, Refusal::of(Refusal::Tag::shell_exited_clean)));
}

void Report::shellExited(std::string_view name, int status) const {
  // The joined strings are temporaries that last until the call ends, which is long enough for the
  // views taken of them.
  endAfterAttach(quoted("shell ended: '", name, "' exited with status " + std::to_string(status)),
                 AttachEnd::shell_ended);
}
void Report::shellKilled(std::string_view name, int signal) const {
  endAfterAttach(quoted("shell ended: '", name, "' was killed by signal " + std::to_string(signal)),
                 AttachEnd::shell_ended);
}
// Counts as unconfirmed, status 43, although the line says the shell ended, because it may come
// back.
void Report::shellEndedByDaemonShutdown(std::string_view name) const {
  endAfterAttach(quoted("shell ended: '", name, "' by a daemon shutdown; it may be resurrected"),
                 AttachEnd::unconfirmed);
}
void Report::closedWithoutReason(std::string_view name) const {
  endAfterAttach(quoted("attach ended: '", name, "' closed without a reason and does not answer"),
                 AttachEnd::unconfirmed);
}
void Report::fellBehind(std::string_view name) const {
  endAfterAttach(quoted("attach ended: this terminal fell too far behind the output of '", name, "'"),
                 AttachEnd::fell_behind);
}
// Worded as a refusal but sent through endAfterAttach(), so the status is 43 even on
// native_active.
void Report::hostCrowded(std::string_view name) const {
  endAfterAttach(crowded_sentence::of("attach refused: ", name, "nothing was typed"), AttachEnd::unconfirmed);
}
// The shell's own status appears only in the text; the process exits with 70 on native_active and
// 42 elsewhere.
void Report::exitedBeforeConnect(std::string_view name, int status, GoneProof proof) const {
  refuse(quoted("shell ended: '", name,
                "' exited with status " + std::to_string(status) + " before the attach connected"),
         Refusal::gone(proof));
}
void Report::killedBeforeConnect(std::string_view name, int signal, GoneProof proof) const {
  refuse(quoted("shell ended: '", name,
                "' was killed by signal " + std::to_string(signal) + " before the attach connected"),
         Refusal::gone(proof));
}
void Report::endedBeforeConnectWithoutStatus(std::string_view name, GoneProof proof) const {
  refuse(quoted("shell ended: '", name, "' ended before the attach connected, with no recorded status"),
         Refusal::gone(proof));
}
// A journaled status under a reused name may belong to another shell, so this is reported as
// absent, not gone: 74 on native_active, 43 elsewhere.
void Report::nameReused(std::string_view name) const {
  refuse(quoted("backing absent: shell '", name,
                "' ended before the attach connected, and its name is reused, so its journaled status "
                "proves nothing"),
         Refusal::absentBy(Absence::name_reused));
}
void Report::noDeathProof(std::string_view name) const {
  refuse(quoted("backing absent: shell '", name, "' has no positive death proof"),
         Refusal::absentBy(Absence::connect_absent));
}
void Report::noSocketPath(std::string_view name) const {
  refuse(noSocketPathSentence(name), Refusal::absentBy(Absence::probe_absent));
}
void Report::noLongerAccepts(std::string_view name, GoneProof proof) const {
  refuse(quoted("backing gone: shell '", name, "' no longer accepts attaches"), Refusal::gone(proof));
}
void Report::noLongerAcceptsNoRow(std::string_view name) const {
  refuse(quoted("backing gone: shell '", name, "' no longer accepts attaches, and no row holds it to restart"),
         Refusal::gone(GoneProof::probe_refused));
}
// Takes two names, so it builds the line by hand instead of using quoted(). The named generation
// counts as gone, even though its handle leads to a live successor.
void Report::exactBackingChanged(std::string_view backing, std::string_view successor) const {
  std::string line = "exact backing changed: ";
  line += backing;
  line += " is no longer live; its handle now resolves to ";
  line += successor;
  line += ". --exact-backing attaches only the named generation";
  refuse(line, Refusal::gone(GoneProof::successor_generation));
}
// A reservation has never run, so this is an absence and not a death.
void Report::exactBackingNotLive(std::string_view backing) const {
  std::string line = "exact backing not live: ";
  line += backing;
  line += " is a reservation that has not started; --exact-backing never starts or resurrects a shell";
  refuse(line, Refusal::absentBy(Absence::unstarted_reservation));
}
void Report::unresolvableIdentity(std::string_view name) const {
  refuse(quoted("unresolvable identity: shell slot not found for '", name, "'"),
         Refusal::of(Refusal::Tag::unresolvable_identity));
}
void Report::lineageRetiredAtSpawn(std::string_view detail) const {
  refuse(quoted("lineage retired: ", detail, "; nothing was started"), Refusal::of(Refusal::Tag::lineage_retired));
}
// Passes the message on unchanged, with no prefix, so the caller must supply the whole sentence.
void Report::generationEnded(std::string_view message) const {
  refuse(message, Refusal::of(Refusal::Tag::generation_ended));
}

// The name appears twice: quoted in the explanation, then bare in the command, so that for "web"
// the line ends in kel kill web --prove-gone.
std::string noSocketPathSentence(std::string_view name) {
  std::string line = quoted("backing absent: shell '", name,
                            "' has no socket path. If its process was killed outside kel, reap the row "
                            "with: kel kill ");
  line += name;
  line += " --prove-gone";
  return line;
}

}  // namespace kel::attach_refusal
