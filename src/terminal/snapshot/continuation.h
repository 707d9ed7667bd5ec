// The continuation record (tag 7) of a ready stream: the bytes of one
// unfinished escape sequence or one incomplete UTF-8 sequence that the VT
// parser held when the snapshot was taken, to be fed to the restored
// terminal before new output. An empty payload means the parser was between
// sequences (ground).
//
// A payload is accepted only when it is exactly one unfinished piece of
// input that replays without effect: it starts at its own ESC (never an
// 8-bit C1 introducer) or at the lead byte of its UTF-8 sequence, and
// feeding it makes the parser neither print, execute nor dispatch.
//
// Written by the ready-stream freezer, read by the stream decoder; pure
// functions, one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "terminal/snapshot/io.h"
#include "terminal/snapshot/record.h"

namespace kel::terminal::snapshot::continuation {

// Ground (empty) or the owned unfinished bytes.
struct Value {
  std::vector<std::uint8_t> bytes;
  bool ground() const { return bytes.empty(); }
};

// Index of the lead byte (above 0xBF) of an incomplete UTF-8 sequence among
// the last three bytes.
std::optional<std::size_t> findUtf8ReplayStart(std::span<const std::uint8_t> bytes);

// Runs a fresh parser over the bytes. Ok(true) when something was committed
// (printed, executed, dispatched), Ok(false) when nothing was; the bytes must
// leave an unfinished sequence: NoPendingState, NonCanonicalContinuation.
Result<bool> validate(std::span<const std::uint8_t> bytes);

Result<void> encode(record::Writer& writer, std::span<const std::uint8_t> bytes);

// The record whose header was just read. UnexpectedRecordTag,
// ContinuationLimitExceeded (before any payload byte is read), the
// validator's refusals, ReplayWouldCommit, the reader's errors.
Result<Value> decode(io::Source& source, const record::Header& header, std::size_t max_bytes);

}  // namespace kel::terminal::snapshot::continuation
