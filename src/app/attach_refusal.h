// The attach client's outcome lines and exit statuses: why an attach could not
// proceed or how an attached shell ended. The status depends on the channel
// the attach came through, so that the desktop app can tell an outcome of a
// native-active attach from its exit code alone.
//
// Every reporting call prints one line through print_line (the attach client
// passes a printer that writes "kel: ", the line and a newline on standard
// error) and then ends the process; none returns. Client process, main thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kel::attach_refusal {

enum class Channel : std::uint8_t { pty = 0, native_v1 = 1, native_active = 2 };

enum class GoneProof : std::uint8_t {
  probe_refused = 0, connect_refused = 1, journaled_death_at_check = 2, journaled_death_at_connect = 3,
  successor_generation = 4,
};
enum class Absence : std::uint8_t { probe_absent = 0, connect_absent = 1, name_reused = 2, unstarted_reservation = 3 };
// How an attach ended: the shell ended (42), its end is not confirmed (43),
// or the host closed this terminal, which fell behind, while the shell runs
// on (49).
enum class AttachEnd : std::uint8_t { shell_ended = 0, unconfirmed = 1, fell_behind = 2 };

struct Refusal {
  enum class Tag : std::uint8_t {
    gone = 0, lineage_retired = 1, generation_ended = 2, unresolvable_identity = 3, absent = 4,
    shell_exited_clean = 5,
  };
  Tag tag = Tag::gone;
  GoneProof proof = GoneProof::probe_refused;  // gone
  Absence absence = Absence::probe_absent;     // absent

  static Refusal gone(GoneProof p) { return {Tag::gone, p, {}}; }
  static Refusal absentBy(Absence a) { return {Tag::absent, {}, a}; }
  static Refusal of(Tag t) { return {t, {}, {}}; }
};

inline constexpr std::size_t kLineMax = 1024;

struct Report {
  void (*print_line)(std::string_view line) = nullptr;
  Channel channel = Channel::pty;

  static std::uint8_t refusalStatus(Channel channel, Refusal refusal);

  // Whether a refused connection is checked against journaled deaths first.
  bool journalsAtConnect() const { return channel != Channel::native_v1; }
  // Whether a refused connect and an unresolved backing have typed statuses.
  bool typesRefusedConnect() const { return channel == Channel::native_active; }
  bool typesUnresolvedBacking() const { return channel == Channel::native_active; }

  // The line cut to 1024 bytes (ending in "..." when cut), handed to print_line.
  void printFormatted(std::string_view line) const;
  [[noreturn]] void refuse(std::string_view line, Refusal refusal) const;
  // 42 for shell_ended, 43 for unconfirmed, whatever the channel.
  [[noreturn]] void endAfterAttach(std::string_view line, AttachEnd end) const;
  // Prints nothing.
  [[noreturn]] void refuseShellExitedClean() const;

  // ---- the lines, one call per message ----
  [[noreturn]] void shellExited(std::string_view name, int status) const;
  [[noreturn]] void shellKilled(std::string_view name, int signal) const;
  [[noreturn]] void shellEndedByDaemonShutdown(std::string_view name) const;
  [[noreturn]] void closedWithoutReason(std::string_view name) const;
  // The host dropped this terminal's output queue when it fell too far behind.
  [[noreturn]] void fellBehind(std::string_view name) const;
  // The host refused the connection at once: every place it keeps for
  // connections that have not attached is held by one that speaks.
  [[noreturn]] void hostCrowded(std::string_view name) const;
  [[noreturn]] void exitedBeforeConnect(std::string_view name, int status, GoneProof proof) const;
  [[noreturn]] void killedBeforeConnect(std::string_view name, int signal, GoneProof proof) const;
  [[noreturn]] void endedBeforeConnectWithoutStatus(std::string_view name, GoneProof proof) const;
  [[noreturn]] void nameReused(std::string_view name) const;
  [[noreturn]] void noDeathProof(std::string_view name) const;
  [[noreturn]] void noSocketPath(std::string_view name) const;
  [[noreturn]] void noLongerAccepts(std::string_view name, GoneProof proof) const;
  [[noreturn]] void noLongerAcceptsNoRow(std::string_view name) const;
  [[noreturn]] void exactBackingChanged(std::string_view backing, std::string_view successor) const;
  [[noreturn]] void exactBackingNotLive(std::string_view backing) const;
  [[noreturn]] void unresolvableIdentity(std::string_view name) const;
  [[noreturn]] void lineageRetiredAtSpawn(std::string_view detail) const;
  [[noreturn]] void generationEnded(std::string_view message) const;
};

// The refusal of an attach to a shell that has no socket path.
std::string noSocketPathSentence(std::string_view name);

// The line as printFormatted cuts it, into a caller's buffer.
std::string_view formatLine(std::string_view line, std::span<char, kLineMax> buf);

}  // namespace kel::attach_refusal
