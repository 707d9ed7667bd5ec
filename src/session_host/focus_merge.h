// Focus reports and bracketed-paste markers in the input of a shell with
// several clients: each client's input is scanned for ESC [ I / ESC [ O and
// ESC [ 200~ / ESC [ 201~ (a sequence may be split across frames), and the
// wire over the host's pending shell input remembers what the program was
// last told, so the host can inject one merged focus report. Session host
// loop thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::focus_merge {

enum class Sequence : std::uint8_t { focus_in = 0, focus_out = 1, paste_start = 2, paste_end = 3 };

struct Match {
  enum class Kind : std::uint8_t { none = 0, partial = 1, full = 2 };
  Kind kind = Kind::none;
  Sequence sequence = Sequence::focus_in;  // full only
  std::size_t len = 0;                     // full only: the sequence's length
};

// Full when `bytes` begin with one of the four sequences; partial when all of
// `bytes` (fewer than that sequence needs) are a prefix of one; none else.
Match matchAt(std::string_view bytes);

inline constexpr std::size_t kPartialMax = 5;

struct Scanner {
  std::array<char, kPartialMax> partial{};
  std::uint8_t partial_len = 0;
  bool in_paste = false;

  std::string_view tail() const { return {partial.data(), partial_len}; }
  void keep(std::string_view bytes);  // at most kPartialMax bytes
  void clear() { *this = Scanner{}; }
};

enum class Told : std::uint8_t { nothing = 0, focused = 1, unfocused = 2, unknown = 3 };

// The host's view of its pending shell input.
struct Wire {
  std::size_t scanned = 0;
  Told told = Told::nothing;
  Scanner scanner;

  // Examines the queue's bytes from `scanned` to its end: paste markers move
  // `in_paste` (a start only with bracketed paste on), a focus report outside
  // a paste makes `told` unknown; a sequence cut at the end is held.
  void catchUp(std::string_view queue, bool bracketed_paste);
  // Bytes left the queue for the shell.
  void consume(std::size_t n) { scanned = n > scanned ? 0 : scanned - n; }
  // The queue was lost: forget everything so the next merge says it again.
  void discard() {
    scanned = 0;
    scanner.clear();
    told = Told::unknown;
  }
};

enum class Report : std::uint8_t { unreported = 0, focused = 1, unfocused = 2 };

// The report to inject for the clients' combined state, or nothing: focused
// when any is focused, unfocused when some report and none is focused; with
// no report, unfocused only after a focused or unknown state.
std::optional<Told> target(Told told, bool any_focused, bool any_unfocused);

}  // namespace kel::focus_merge
