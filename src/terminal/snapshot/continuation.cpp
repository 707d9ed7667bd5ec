/*
 * Stores the pending parser input as one record and proves on reading that it can be replayed.
 * decode bounds the length, reads the payload and hands it to validate, which dry-runs it through
 * a private parser and UTF-8 decoder and so leaves the real terminal untouched. encode writes the
 * bytes as given and does not run that check.
 */
#include "terminal/snapshot/continuation.h"

#include "terminal/vt/parser.h"
#include "terminal/vt/stream.h"
#include "terminal/vt/stream_continuation.h"

namespace kel::terminal::snapshot::continuation {

// An incomplete UTF-8 sequence holds at most three bytes, so the backward search stops there. For
// 41 E2 82 it skips 82 and returns 1; for E2 82 it returns 0.
std::optional<std::size_t> findUtf8ReplayStart(std::span<const std::uint8_t> bytes) {
  const std::size_t from = bytes.size() > 3 ? bytes.size() - 3 : 0;
  for (std::size_t i = bytes.size(); i > from; --i) {
    if (bytes[i - 1] > 0xBF) return i - 1;
  }
  return std::nullopt;
}

namespace {

// The 8-bit forms of DCS, SOS, CSI, OSC, PM and APC.
bool isC1Introducer(std::uint8_t b) {
  return b == 0x90 || b == 0x98 || b == 0x9B || b == 0x9D || b == 0x9E || b == 0x9F;
}

// DCS and APC start and data actions only feed a string that is still open, so an unfinished one
// may contain them; every other action counts as an effect.
bool commits(const Parser::Action& a) {
  using T = Parser::Action::Tag;
  return a.tag != T::dcs_hook && a.tag != T::dcs_put && a.tag != T::apc_start && a.tag != T::apc_put;
}

}  // namespace

Result<bool> validate(std::span<const std::uint8_t> bytes) {
  Parser parser;
  stream::UTF8Decoder utf8;
  bool committed = false;
  bool c1_entered = false;
  for (const std::uint8_t b : bytes) {
    if (parser.state() == Parser::State::ground) {
      for (;;) {
        const auto step = utf8.next(b);
        if (step.kind == stream::UTF8Decoder::Step::Kind::pending) break;
        if (step.kind == stream::UTF8Decoder::Step::Kind::rejected) {
          committed = true;  // the replacement character is printed
          // The decoder can reject a broken sequence without consuming the byte that broke it;
          // that byte then goes round again as the start of new input.
          if (step.retry) continue;
          break;
        }
        if (step.code_point == 0x1B) {
          parser.next(0x1B);
          c1_entered = false;
        } else {
          committed = true;
        }
        break;
      }
      continue;
    }
    // One byte can yield several actions, such as the end of one state and the entry to the next,
    // so each slot is checked.
    for (const auto& a : parser.next(b)) {
      if (a && commits(*a)) committed = true;
    }
    if (b == 0x1B) c1_entered = false;
    else if (isC1Introducer(b) && parser.state() != Parser::State::ground) c1_entered = true;
  }
  if (parser.state() == Parser::State::ground) {
    if (utf8.idle()) return fail(Error::NoPendingState);
    // The lead byte must be the first byte; anything before it is not part of the pending
    // sequence. An empty result also differs from 0 and is refused.
    if (findUtf8ReplayStart(bytes) != std::optional<std::size_t>{0}) {
      return fail(Error::NonCanonicalContinuation);
    }
    return committed;
  }
  if (c1_entered) return fail(Error::NonCanonicalContinuation);
  if (stream_continuation::findVTReplayStart(bytes) != std::optional<std::size_t>{0}) {
    return fail(Error::NonCanonicalContinuation);
  }
  return committed;
}

Result<void> encode(record::Writer& writer, std::span<const std::uint8_t> bytes) {
  writer.begin(record::Tag::continuation);
  if (auto r = writer.writer().write(bytes); !r) {
    // A failed write leaves the record open, so it is cancelled here; finish() does its own
    // clearing.
    writer.cancel();
    return r;
  }
  return writer.finish();
}

Result<Value> decode(io::Source& source, const record::Header& header, std::size_t max_bytes) {
  if (header.tag != static_cast<std::uint16_t>(record::Tag::continuation)) {
    return fail(Error::UnexpectedRecordTag);
  }
  // Must precede the resize below, or a header could demand an allocation of any size it can
  // express.
  if (header.payload_len > max_bytes) return fail(Error::ContinuationLimitExceeded);
  auto r = record::Reader::initHeader(source, header);
  Value v;
  v.bytes.resize(header.payload_len);
  KEL_TRY_VOID(io::readExact(r, v.bytes));
  KEL_TRY_VOID(r.finish());
  // Empty means ground, which validate would report as NoPendingState.
  if (v.bytes.empty()) return v;
  if (KEL_TRY(validate(v.bytes))) return fail(Error::ReplayWouldCommit);
  return v;
}

}  // namespace kel::terminal::snapshot::continuation
