// Folding of refusal lines: every process that refuses what a peer sends
// (the daemon's RPC server, the watch hub, the SSH owner service, a session
// host) writes its refusal lines through a Fold, so a peer that repeats a
// refused request costs the log one line per cause and interval, not one
// line per refusal. The first refusal of a cause in an interval is written
// at once; later ones are only counted, and the count goes out with the
// next line of that cause once the interval is over, from `flush` (a loop's
// periodic turn), or from the next refusal of any cause. Any thread; one
// mutex per fold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kel::refusal_fold {

inline constexpr std::int64_t kIntervalMs = 1000;
// Causes remembered at most; past it the oldest is forgotten (its count
// written first when it has one).
inline constexpr std::size_t kCausesMax = 64;

// Writes one line for `cause`: `repeated` is 0 for the first refusal of an
// interval, otherwise the number of refusals the line stands for (within
// kIntervalMs). Called with the fold's mutex held.
using Writer = void (*)(std::string_view cause, std::uint64_t repeated);

// A Writer for the process's default log, at warning level, with the count
// worded as every folded line words it.
void warnDefaultLog(std::string_view cause, std::uint64_t repeated);

class Fold {
 public:
  explicit Fold(Writer writer) : writer_(writer) {}
  Fold(const Fold&) = delete;
  Fold& operator=(const Fold&) = delete;

  // One refusal of `cause` at `now_ms` (monotonic). `detail`, when given,
  // is a changing fact of the refusal that is not part of its cause (how
  // many clients remain, say): each line carries the latest one after the
  // cause, so a count that changes with every refusal still folds.
  void note(std::string_view cause, std::int64_t now_ms, std::string_view detail = {});
  // As `note`, for a line whose changing facts sit among the words of its
  // cause (a descriptor number mid-line, say): `line` is what is written,
  // the latest of the interval, and `cause` only tells the lines apart.
  void noteLine(std::string_view cause, std::string_view line, std::int64_t now_ms);
  // Writes the counts whose interval is over.
  void flush(std::int64_t now_ms);

 private:
  struct Entry {
    std::string cause;
    std::string detail;  // the latest, written after the cause
    std::string line;    // the latest, written in place of the cause
    std::int64_t logged_ms = 0;
    std::uint64_t suppressed = 0;
  };
  void flushLocked(std::int64_t now_ms);
  void noteLocked(std::string_view cause, std::int64_t now_ms, std::string_view detail, std::string_view line);
  void write(const Entry& e, std::uint64_t repeated);

  Writer writer_;
  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace kel::refusal_fold
