// Native colour commands: a batch of colour operations (OSC 4, 5, 10-19,
// 104, 105, 110-119, OSC 21 and the colour-scheme query) converted for an
// embedding application that answers colour queries itself. The stream
// handler builds one into the host's own operation storage and hands it to
// the host's colour callback; batches without a query are not handed over.
// Pure conversion; used on the thread that owns the terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "terminal/primitives/color.h"
#include "terminal/vt/osc.h"
#include "terminal/vt/stream.h"

namespace kel::terminal::native_color {

enum class Family : std::uint8_t { palette = 1, dynamic = 2, kitty = 3, scheme = 4 };
enum class Terminator : std::uint8_t { bel = 1, st = 2, csi = 3 };
enum class OperationKind : std::uint8_t { query = 0, set = 1, reset = 2 };
enum class TargetKind : std::uint8_t {
  palette = 0, special = 1, dynamic = 2, kitty_special = 3, scheme = 4, all_palette = 5, all_special = 6,
};

struct Target {
  TargetKind kind = TargetKind::palette;
  std::uint8_t value = 0;  // palette index, color::Special, color::Dynamic or kitty::color::Special
  friend bool operator==(const Target&, const Target&) = default;
};

struct Operation {
  OperationKind kind = OperationKind::query;
  Target target;
  color::RGB rgb;  // set only
  friend bool operator==(const Operation&, const Operation&) = default;
};

inline constexpr std::size_t kMaxOperations = 1024;

struct Command {
  stream::Span span;
  std::span<const Operation> operations;
  Family family = Family::palette;
  Terminator terminator = Terminator::st;
};

// None when the batch holds no query; TooManyOperations beyond the storage.
Result<std::optional<Command>> fromColorOperation(stream::Span span, const osc::ColorOperation& op,
                                                  std::span<Operation, kMaxOperations> storage);
Result<std::optional<Command>> fromKittyColor(stream::Span span, const kitty::color::OSC& osc,
                                              std::span<Operation, kMaxOperations> storage);
Command fromColorSchemeQuery(stream::Span span, std::span<Operation, kMaxOperations> storage);

}  // namespace kel::terminal::native_color
