/*
 * Decodes a snapshot stream in two phases that share one Decoder. ready reads the opening records
 * in a fixed order, builds the terminal, hands it to the caller and keeps a raw pointer to it with
 * the generations and width it had. Each next call then takes a piece of the history stream
 * through nextImpl and nextPage. Optional records are recognised by reading one header too far, so
 * that header, or the error met while reading it, is parked for takeHeader to return later.
 */
#include "terminal/snapshot/snapshot.h"

#include "base/assert.h"
#include "terminal/snapshot/checkpoint.h"
#include "terminal/snapshot/envelope.h"
#include "terminal/snapshot/history.h"
#include "terminal/snapshot/page.h"
#include "terminal/snapshot/screen.h"
#include "terminal/snapshot/terminal.h"

namespace kel::terminal::snapshot::snapshot {

namespace {

constexpr std::uint16_t tagValue(record::Tag t) { return static_cast<std::uint16_t>(t); }

std::optional<std::size_t> presentLimit(std::size_t v) {
  if (v == PageList::kMaxUsize) return std::nullopt;
  return v;
}

}  // namespace

std::unique_ptr<Term> Decoded::toOwned() {
  KEL_ASSERT(terminal != nullptr);
  return std::move(terminal);
}

Result<Decoded> Decoder::ready(const DecodeOptions& options) {
  KEL_ASSERT(state_ == State::start);
  auto r = readyImpl(options);
  state_ = r ? State::history : State::failed;
  if (!r) terminal_ = nullptr;
  return r;
}

Result<Decoded> Decoder::readyImpl(const DecodeOptions& options) {
  KEL_TRY_VOID(envelope::decode(*source_));
  const record::Header th = KEL_TRY(record::nextHeader(*source_));
  terminal::DecodeOptions to{options.reflow_on_next_resize};
  Decoded d;
  d.terminal = KEL_TRY(terminal::decode(*source_, th, to));
  Term& t = *d.terminal;
  // terminal::decode creates the alternate screen only for a screen_count of 2, so its presence
  // tells how many screen records follow.
  const std::size_t screen_count = t.screens.get(ScreenSet::Key::alternate) ? 2 : 1;

  screen::DecodeOptions so;
  const auto& limits = t.screens.get(ScreenSet::Key::primary)->pages.limits();
  so.screen.cols = t.cols;
  so.screen.rows = t.rows;
  // Copied out before the loop replaces the primary screen they are read from; the same limits go
  // to both screens.
  so.screen.max_scrollback_bytes = presentLimit(limits.bytes.explicit_);
  so.screen.max_scrollback_lines = presentLimit(limits.lines.explicit_);
  so.screen.kitty_image_storage_limit =
      options.kitty_image_storage_limit.value_or(terminal::kKittyImageLimit);
  so.screen.reflow_on_next_resize = options.reflow_on_next_resize;
  so.spool = options.page_spool;

  std::array<bool, 2> decoded{};
  record::Header h = KEL_TRY(record::nextHeader(*source_));
  for (std::size_t i = 0; i < screen_count; ++i) {
    if (h.tag != tagValue(record::Tag::screen)) return fail(Error::UnexpectedRecordTag);
    screen::Decoded s = KEL_TRY(screen::decode(*source_, h, so));
    if (!t.screens.all[s.key]) return fail(Error::UnexpectedScreenKey);
    // Each of the screen_count rounds must name an existing screen not seen before, so after the
    // loop no empty screen from terminal::decode is left in place.
    if (decoded[s.key]) return fail(Error::DuplicateScreen);
    decoded[s.key] = true;
    d.history_rows[s.key] = s.history_rows;
    Screen& placed = *s.screen;
    t.screens.all[s.key] = std::move(s.screen);
    // The Screen under the active key may just have been replaced, so the active screen is
    // selected again by its key.
    t.screens.switchTo(t.screens.active_key);
    h = KEL_TRY(record::nextHeader(*source_));
    if (h.tag == tagValue(record::Tag::kitty_image_storage)) {
      KEL_TRY_VOID(kitty::decodeStorage(*source_, h, placed, s.key));
      h = KEL_TRY(record::nextHeader(*source_));
    }
  }
  d.continuation = KEL_TRY(continuation::decode(*source_, h, options.max_continuation_bytes));
  const record::Header rh = KEL_TRY(record::nextHeader(*source_));
  KEL_TRY_VOID(checkpoint::decode(*source_, rh, checkpoint::Kind::ready));

  for (std::size_t k = 0; k < 2; ++k) {
    if (Screen* s = t.screens.all[k].get()) {
      const kitty::ImageStorage* st = kitty::storageOf(*s);
      d.kitty[k] = kitty::Counts::init(st);
      kitty_generations_[k] = st ? st->generation : 0;
    }
  }
  // Set after the last step that can fail. Returning d moves the unique_ptr, not the Term, so the
  // address stays good for next.
  terminal_ = &t;
  generations_ = t.screens.generations;
  seen_ = {};
  pending_ = screen_count;
  spool_ = options.page_spool;
  compress_ = options.compress_history;
  sequence_.reset();
  pending_header_.reset();
  pending_error_.reset();
  cols_ = t.cols;
  return d;
}

// Null once the terminal is released or the screen's generation differs from the one noted by
// ready; nextPage then discards the page.
Screen* Decoder::restoredScreen(std::uint16_t key) const {
  if (key > 1 || terminal_ == nullptr) return nullptr;
  if (terminal_->screens.generations[key] != generations_[key]) return nullptr;
  return terminal_->screens.all[key].get();
}

Result<record::Header> Decoder::takeHeader() {
  if (pending_error_) return fail(*pending_error_);
  if (pending_header_) {
    const record::Header h = *pending_header_;
    pending_header_.reset();
    return h;
  }
  return record::nextHeader(*source_);
}

Result<void> Decoder::next() {
  if (state_ == State::start) return fail(Error::DecoderNotReady);
  if (state_ == State::failed) return fail(Error::DecoderFailed);
  if (state_ == State::finished) return {};
  auto r = nextImpl();
  if (!r) {
    state_ = State::failed;
    terminal_ = nullptr;
  }
  return r;
}

Result<void> Decoder::nextPage(Sequence& seq) {
  --seq.remaining;
  const record::Header ph = KEL_TRY(takeHeader());
  if (ph.tag != tagValue(record::Tag::page)) return fail(Error::UnexpectedRecordTag);
  Screen* screen = restoredScreen(seq.key);
  bool decoded = false;
  bool consumed = false;
  // Pages are decoded only while the terminal has the width it had at ready; after the caller
  // resizes it from 80 to 100 columns, they are read and dropped.
  if (seq.decoding && screen != nullptr && terminal_->cols == cols_) {
    history::DecodeOptions ho{spool_, compress_};
    auto got = history::decodePage(*source_, ph, screen->pages, ho);
    if (got) {
      decoded = consumed = true;
      if (got->semantic_prompt) screen->semantic_prompt.seen = true;
    } else if (got.error() == Error::MaxSizeExceeded || got.error() == Error::MaxLinesExceeded) {
      // The page was read and refused by the list: the screen keeps the
      // newest pages that fit, the rest of the sequence is consumed.
      seq.decoding = false;
      consumed = true;
    } else {
      return fail(got.error());
    }
  }
  // Whatever was not decoded must still be read past, or the next header would be taken from the
  // middle of this page.
  if (!consumed) KEL_TRY_VOID(page::discard(*source_, ph));
  auto after = record::nextHeader(*source_);
  if (!after) {
    // This page is already dealt with, so the step succeeds and the next one reports the error.
    pending_error_ = after.error();
    return {};
  }
  if (after->tag == tagValue(record::Tag::kitty_image_page_placements)) {
    // History arrives newest first, so the page just decoded is the list's first; null stands for
    // a page that was dropped.
    return kitty::decodePagePlacements(*source_, *after, seq.key, screen,
                                       decoded ? screen->pages.first() : nullptr,
                                       kitty_generations_[seq.key]);
  }
  pending_header_ = *after;
  return {};
}

Result<void> Decoder::nextImpl() {
  // Image payloads and empty history sequences do not end a step. With two screens of 3 and 0
  // pages, three calls take a page each and the fourth passes the empty sequence and reads the
  // finish checkpoint.
  for (;;) {
    const record::Header h = KEL_TRY(takeHeader());
    if (h.tag == tagValue(record::Tag::kitty_image_payload)) {
      kitty::RestoredScreens rs{{restoredScreen(0), restoredScreen(1)},
                                {kitty_generations_[0], kitty_generations_[1]}};
      KEL_TRY_VOID(kitty::decodePayload(*source_, h, rs));
      continue;
    }
    if (sequence_ && sequence_->remaining > 0) {
      // Put back because nextPage fetches its own header; takeHeader has just left the slot empty.
      pending_header_ = h;
      return nextPage(*sequence_);
    }
    sequence_.reset();
    if (pending_ == 0) {
      KEL_TRY_VOID(checkpoint::decode(*source_, h, checkpoint::Kind::finish));
      state_ = State::finished;
      return {};
    }
    --pending_;
    history::Decoder hd;
    KEL_TRY_VOID(hd.init(*source_, h));
    const std::uint16_t key = hd.header().key;
    if (!terminal_->screens.all[key]) return fail(Error::UnexpectedHistoryKey);
    if (seen_[key]) return fail(Error::DuplicateHistory);
    seen_[key] = true;
    sequence_ = Sequence{key, hd.header().page_count, true};
    if (sequence_->remaining > 0) return nextPage(*sequence_);
  }
}

Result<Decoded> decode(io::Source& source, const DecodeOptions& options) {
  Decoder dec(source);
  Decoded d = KEL_TRY(dec.ready(options));
  while (dec.state() != Decoder::State::finished) KEL_TRY_VOID(dec.next());
  return d;
}

Result<Decoded> decodeExact(io::Source& source, const DecodeOptions& options) {
  Decoded d = KEL_TRY(decode(source, options));
  std::uint8_t b;
  // End of input shows as a successful read of 0 bytes.
  const std::size_t n = KEL_TRY(source.read(std::span(&b, 1)));
  if (n != 0) return fail(Error::TrailingData);
  return d;
}

}  // namespace kel::terminal::snapshot::snapshot
