// The snapshot stream decoder: turns a ready stream back into a live
// terminal and then continues with the history stream that may follow it in
// the same source.
//
// Ready stream, in order: the envelope; the terminal record; per screen of
// the terminal (1 or 2, any key order) a screen record with its page
// records, optionally followed by that screen's kitty image storage record;
// the continuation record; the ready checkpoint. The history stream after
// it: one history sequence per screen (a history record and its pages,
// newest first; a page may be followed by its kitty page placements, image
// payloads may stand between any two records), then the finish checkpoint.
// Unknown tags are skipped anywhere (record.h).
//
// Decoder::ready builds the terminal and hands it to the caller in Decoded;
// Decoder::next then applies one history page at a time to the terminal the
// caller keeps (the decoder holds a pointer to it, so the Decoded must
// outlive the decoder's history steps). A failure releases everything the
// step built; the decoder is then not used again.
//
// Callers: persisted-scrollback restore and the ready encoder's own check,
// on one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/fs_compat.h"
#include "terminal/snapshot/continuation.h"
#include "terminal/snapshot/io.h"
#include "terminal/snapshot/kitty.h"
#include "terminal/snapshot/record.h"
#include "terminal/model/terminal.h"

namespace kel::terminal::snapshot::snapshot {

using Term = ::kel::terminal::Terminal;

struct DecodeOptions {
  const fs_compat::Dir* page_spool = nullptr;
  std::size_t max_continuation_bytes = 0;
  // Each screen's image byte limit; none is 10,000,000.
  std::optional<std::size_t> kitty_image_storage_limit;
  // Compress the history pages decoded later (all but the viewport's top).
  bool compress_history = false;
  bool reflow_on_next_resize = false;
};

struct Decoded {
  std::unique_ptr<Term> terminal;
  continuation::Value continuation;
  // Per screen key, the history_rows its screen record carried.
  std::array<std::optional<std::uint64_t>, 2> history_rows;
  std::array<kitty::Counts, 2> kitty{};

  // Moves the terminal out (it must be there).
  std::unique_ptr<Term> toOwned();
};

class Decoder {
 public:
  enum class State : std::uint8_t { start, history, finished, failed };

  explicit Decoder(io::Source& source) : source_(&source) {}

  // Precondition: state start. History state on success, failed on error.
  Result<Decoded> ready(const DecodeOptions& options);
  // One history step: a page decoded or consumed with the records around
  // it, or the finish checkpoint. DecoderNotReady before ready,
  // DecoderFailed after a failure.
  Result<void> next();
  State state() const { return state_; }

 private:
  struct Sequence {
    std::uint16_t key = 0;
    std::uint32_t remaining = 0;
    bool decoding = true;
  };
  Result<Decoded> readyImpl(const DecodeOptions& options);
  Result<void> nextImpl();
  Result<record::Header> takeHeader();
  Result<void> nextPage(Sequence& seq);
  Screen* restoredScreen(std::uint16_t key) const;

  io::Source* source_;
  State state_ = State::start;
  Term* terminal_ = nullptr;
  std::array<std::size_t, 2> generations_{};
  std::array<std::uint64_t, 2> kitty_generations_{};
  std::array<bool, 2> seen_{};
  std::size_t pending_ = 0;
  const fs_compat::Dir* spool_ = nullptr;
  bool compress_ = false;
  std::optional<Sequence> sequence_;
  std::optional<record::Header> pending_header_;
  std::optional<Error> pending_error_;
  std::uint16_t cols_ = 0;
};

// The whole stream: ready, then history steps until finished.
Result<Decoded> decode(io::Source& source, const DecodeOptions& options);
// decode, then the source must be at its end (TrailingData otherwise).
Result<Decoded> decodeExact(io::Source& source, const DecodeOptions& options);

}  // namespace kel::terminal::snapshot::snapshot
