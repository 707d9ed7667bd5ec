// What kel can see of a process that did not answer on its Unix socket
// before a deadline, and the one wording of it: which process, how long kel
// waited, how many connections hold its socket, and whether the process is
// stopped. Every verb that gives up on a socket's deadline (history, send,
// kill, attach) and the daemon's shells report for the doctor word their
// failure from these facts, so none names a cause it did not see:
// `kill -CONT` is offered only for a process whose /proc state says
// stopped. Client processes and the daemon, any thread; the looks are
// bounded reads of /proc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::socket_witness {

struct Silence {
  std::string process = "its session host";  // as the sentence names it
  std::optional<std::int32_t> pid;
  std::int64_t waited_ms = 0;
  // Connections that hold the socket (waiting to be accepted or accepted),
  // its listener not counted; none when /proc could not tell.
  std::optional<std::size_t> connections;
  bool stopped = false;  // its /proc/<pid>/stat state is T or t
  // It answered, each time only that every worker was taken: it runs, and
  // nothing it was asked was done.
  bool busy = false;
};

// The facts now: connections from /proc/net/unix, the stopped state from
// /proc/<pid>/stat.
Silence observe(std::string process, std::string_view socket_path, std::optional<std::int32_t> pid,
                std::int64_t waited_ms);
// A session host's, its pid from this boot's birth ledger.
Silence observeSessionHost(std::string_view home, std::string_view backing, std::string_view socket_path,
                           std::int64_t waited_ms);
// The same for the session host at `socket_path` under <home>/dod.
Silence observeSessionHostAt(std::string_view home, std::string_view backing, std::int64_t waited_ms);
// The home's daemon at <home>/kel.sock, its pid from kel.pid.
Silence observeHomeDaemon(std::string_view home, std::int64_t waited_ms);

// "its session host (pid 4242) did not answer within 3000 ms, and 301
// connections hold its socket"; a stopped one "is stopped, so it did not
// answer within 3000 ms", or "is stopped" when nothing was waited for; a
// busy one "answered only that every worker was busy, for 5000 ms".
// `capital` starts it with a capital letter.
// `asked`, when given, names what it did not answer ("did not answer
// shell_list within ...").
std::string seen(const Silence& s, bool capital = false, std::string_view asked = {});
// "resume it with `kill -CONT 4242`", only for a stopped process of a
// known pid. With `through` (the ssh words that reach the host the process
// runs on), the command is typed through it: "`ssh … lo kill -CONT 4242`".
std::optional<std::string> remedy(const Silence& s, std::string_view through = {});
// seen(), then "; " and the remedy when there is one.
std::string account(const Silence& s, bool capital = false, std::string_view through = {});

// Whether a probe's error word (as a shell listing carries it) says the
// host did not answer within the probe's budget.
bool meansSilence(std::string_view probe_error);
// Whether it says the host refused the probe's connection as crowded.
bool meansCrowded(std::string_view probe_error);

// The connections that hold the socket bound at `path` (its listener not
// counted), from at most kNetUnixMax bytes of /proc/net/unix; none when the
// table cannot be read or is longer.
inline constexpr std::size_t kNetUnixMax = 32u << 20;
std::optional<std::size_t> connectionsAt(std::string_view path);
// Counts as connectionsAt does, over a /proc/net/unix text.
std::size_t connectionsIn(std::string_view net_unix, std::string_view path);
// Whether /proc/<pid>/stat names a stopped (T) or traced-stopped (t) state.
bool isStopped(std::int32_t pid);

}  // namespace kel::socket_witness
