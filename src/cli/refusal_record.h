// The record a detached start's attach child hands its parent when it has
// said the whole failure itself: which refusal it printed, its error and the
// name it concerns. The child's standard error goes on to the user
// unchanged, so the parent decides from this record, never from those
// words. Written by the attach child (the CLI process `kel attach` the start
// runs) on the descriptor KEL_START_REFUSAL_FD names; read by the start
// (src/cli/new_verb_start.cpp) once the child has ended. A child on another
// host writes it on its standard output as ssh carries it back (the launch
// words name that descriptor), so the same record crosses the connection.
// Single-threaded use on both sides.
//
// Record layout (ASCII, no terminator, at most kRecordMax bytes):
//   "v1 " <what> " " <error name> " " <path length> ":" <path bytes>
// <what> is one of "ledger", "name", "shell_log", "busy_before_start",
// "mint_refused"; <error name> is a name of the error table; <path length>
// is decimal without leading zeros, at most kPathMax, and exactly that many
// bytes follow (any bytes: a path may hold spaces). The path is the file or
// directory the refusal names, or for busy_before_start and mint_refused the
// shell the child named. A record that is absent, malformed, too long or of
// an unknown kind counts as "not said": the parent then prints its own
// sentence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io_ctx.h"
#include "base/thread_start.h"

namespace kel::refusal_record {

enum class Kind : std::uint8_t {
  ledger = 0,             // the birth ledger refused every birth
  name = 1,               // what lay at a name of the home stopped the start
  shell_log = 2,          // the shell logs directory could not be set up
  busy_before_start = 3,  // the daemon stayed busy before anything started
  mint_refused = 4,       // the daemon refused the mint; the reservation went
};

struct Record {
  Kind what = Kind::name;
  Error error = Error::Unexpected;
  std::string path;
};

// A whole record fits one pipe write the kernel makes whole (PIPE_BUF):
// a path longer than kPathMax is not recorded, and the start says its own
// sentence.
inline constexpr std::size_t kPathMax = 4000;
inline constexpr std::size_t kRecordMax = 4096;

std::string encode(const Record& r);
// The record `bytes` hold whole, or none.
std::optional<Record> decodeRecord(std::string_view bytes);

// ---- the attach child ----

// Takes the descriptor KEL_START_REFUSAL_FD names for this process: marks it
// close-on-exec and removes the variable, so no process this one starts
// inherits either. Call once, before any child is started.
void adopt();
// Writes `r` on the adopted descriptor, once; nothing without one. Never
// blocks: a record fits the pipe's buffer whole.
void tell(const Record& r);

// ---- the start ----

// A pipe for one child: `read` is close-on-exec and non-blocking, `write`
// close-on-exec (the spawner hands it to the one child that inherits it).
struct Channel {
  int read = -1;
  int write = -1;
};
Result<Channel> openChannel();
// What the ended child left on `fd` (non-blocking): at most kRecordMax + 1
// bytes are read; more, fewer or other bytes than one record give none.
// With `end_within_ms`, a writer still open is waited for until it closes
// or that many milliseconds pass: a child on another host writes through
// ssh's connection, which may still hold its bytes when ssh has ended.
std::optional<Record> readRecord(int fd, std::int64_t end_within_ms = 0);

// A child's stream (non-blocking) read as it comes, on a thread of its own,
// while the start waits for the child: a child on another host writes
// through ssh's standard output, where the host's login may write first,
// and a pipe nobody read while ssh waited to write would hold ssh, and the
// start with it, forever. Keeps one byte past what a record may hold (a
// longer stream is no record) and reads until the stream ends or the drain
// is let go. Without a thread it reads as readRecord does.
class Drain {
 public:
  explicit Drain(int fd);
  ~Drain();
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  // The record the stream held once it ended, or once `end_within_ms` more
  // passed; the drain is let go.
  std::optional<Record> record(std::int64_t end_within_ms);

 private:
  void run();
  void letGo();

  int fd_;
  int stop_[2] = {-1, -1};
  std::string got_;
  io_ctx::ResetEvent ended_;
  thread_start::Thread thread_;
};

}  // namespace kel::refusal_record
