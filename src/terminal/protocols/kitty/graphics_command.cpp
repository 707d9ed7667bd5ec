/*
 * Parses one kitty graphics command byte by byte and builds a typed Command from it. Parser
 * collects key=value pairs into a KV table and the text after ";" into a buffer; complete then
 * picks the action from key "a" and hands the table to that action's parse function. The same
 * letter means different things to different actions, so values stay raw 32-bit numbers until
 * then. The payload is decoded last and moves into the Command, so a Parser serves one command.
 */
#include "terminal/protocols/kitty/graphics_command.h"

#include "base/ascii.h"
#include "base/out_of_memory.h"
#include "simd/base64.h"
#include "terminal/model/kitty/graphics_types.h"
#include "terminal/primitives/int_text.h"
#include "terminal/primitives/parser_log.h"

namespace kel::terminal::kitty::graphics_command {
namespace {

constexpr std::string_view kLogScope = "kitty_gfx";

std::uint32_t getOr0(const KV& kv, char key) {
  return kv.get(static_cast<std::uint8_t>(key)).value_or(0);
}
// Undoes the cast made in finishValue: z=-1 is stored as 4294967295 and comes back as -1.
std::int32_t getI32(const KV& kv, char key) {
  return static_cast<std::int32_t>(getOr0(kv, key));
}
// Keys whose values are read as signed 32-bit numbers.
bool isSignedKey(std::uint8_t key) { return key == 'H' || key == 'V' || key == 'z'; }

}  // namespace

std::optional<std::size_t> KV::index(std::uint8_t key) {
  if (key >= 'a' && key <= 'z') return key - 'a';
  if (key >= 'A' && key <= 'Z') return 26 + (key - 'A');
  return std::nullopt;
}

// Bytes that are not letters are dropped silently, and a repeated key keeps its last value.
void KV::put(std::uint8_t key, std::uint32_t value) {
  auto i = index(key);
  if (!i) return;
  values[*i] = value;
  present |= std::uint64_t{1} << *i;
}

// The present bit tells an absent key from one given as 0, which matters to callers whose default
// is not 0.
std::optional<std::uint32_t> KV::get(std::uint8_t key) const {
  auto i = index(key);
  if (!i || (present & (std::uint64_t{1} << *i)) == 0) return std::nullopt;
  return values[*i];
}

Result<Transmission> Transmission::parse(const KV& kv) {
  Transmission t;
  t.format = Format::rgba;
  if (auto f = kv.get('f')) {
    switch (*f) {
      case 24: t.format = Format::rgb; break;
      case 0:
      case 32: t.format = Format::rgba; break;
      case 100: t.format = Format::png; break;
      default: t.format = Format::rgba; t.format_unknown = true; break;
    }
  }
  if (auto m = kv.get('t')) {
    switch (*m) {
      case 'd': t.medium = Medium::direct; break;
      case 'f': t.medium = Medium::file; break;
      case 't': t.medium = Medium::temporary_file; break;
      case 's': t.medium = Medium::shared_memory; break;
      default: return fail(Error::InvalidFormat);
    }
  }
  if (auto o = kv.get('o')) {
    if (*o != 'z') return fail(Error::InvalidFormat);
    t.compression = Compression::zlib_deflate;
  }
  t.width = getOr0(kv, 's');
  t.height = getOr0(kv, 'v');
  t.size = getOr0(kv, 'S');
  t.offset = getOr0(kv, 'O');
  t.image_id = getOr0(kv, 'i');
  t.image_number = getOr0(kv, 'I');
  t.placement_id = getOr0(kv, 'p');
  t.usage = getOr0(kv, 'N');
  // Chunking applies to data sent in the command itself; for the file and shared-memory media "m"
  // is ignored.
  t.more_chunks = t.medium == Medium::direct && getOr0(kv, 'm') != 0;
  return t;
}

Display Display::parse(const KV& kv) {
  Display d;
  d.image_id = getOr0(kv, 'i');
  d.image_number = getOr0(kv, 'I');
  d.placement_id = getOr0(kv, 'p');
  d.x = getOr0(kv, 'x');
  d.y = getOr0(kv, 'y');
  d.width = getOr0(kv, 'w');
  d.height = getOr0(kv, 'h');
  d.x_offset = getOr0(kv, 'X');
  d.y_offset = getOr0(kv, 'Y');
  d.columns = getOr0(kv, 'c');
  d.rows = getOr0(kv, 'r');
  d.parent_id = getOr0(kv, 'P');
  d.parent_placement_id = getOr0(kv, 'Q');
  d.horizontal_offset = getI32(kv, 'H');
  d.vertical_offset = getI32(kv, 'V');
  d.z = getI32(kv, 'z');
  // Only an explicit C=1 stops the cursor from moving; an absent key or another number means
  // "after".
  d.cursor_movement = kv.get('C') == 1u ? CursorMovement::none : CursorMovement::after;
  d.virtual_placement = getOr0(kv, 'U') != 0;
  return d;
}

// The letter of "d" picks what to delete, and its case sets the del flag: "d=i" and "d=I" both
// select by id, the second with del true. Without the key the action is "a" with del false.
Result<Delete> Delete::parse(const KV& kv) {
  Delete d;
  d.image_id = getOr0(kv, 'i');
  d.image_number = getOr0(kv, 'I');
  d.placement_id = getOr0(kv, 'p');
  std::uint32_t sel = kv.get('d').value_or('a');
  // Must precede the cast to char, which would cut larger numbers down to one byte: 353 would
  // become 97 and pass for "a".
  if (sel > 255) return fail(Error::InvalidFormat);
  const bool del = sel >= 'A' && sel <= 'Z';
  switch (ascii::lower(static_cast<char>(sel))) {
    case 'a': d.action = All{del}; break;
    case 'i': d.action = Id{getOr0(kv, 'i'), getOr0(kv, 'p'), del}; break;
    case 'n': d.action = Newest{getOr0(kv, 'I'), getOr0(kv, 'p'), del}; break;
    case 'c': d.action = IntersectCursor{del}; break;
    case 'f': d.action = AnimationFrames{getOr0(kv, 'i'), getOr0(kv, 'I'), getOr0(kv, 'r'), del}; break;
    case 'p': d.action = IntersectCell{getOr0(kv, 'x'), getOr0(kv, 'y'), del}; break;
    case 'q': d.action = IntersectCellZ{getOr0(kv, 'x'), getOr0(kv, 'y'), getI32(kv, 'z'), del}; break;
    case 'r': d.action = Range{getOr0(kv, 'x'), getOr0(kv, 'y'), del}; break;
    case 'x': d.action = Column{getOr0(kv, 'x'), del}; break;
    case 'y': d.action = Row{getOr0(kv, 'y'), del}; break;
    case 'z': d.action = Z{getI32(kv, 'z'), del}; break;
    default: return fail(Error::InvalidFormat);
  }
  return d;
}

// The transmission and the frame fields read the same table, so a bad medium or compression fails
// the frame load as well.
Result<AnimationFrameLoading> AnimationFrameLoading::parse(const KV& kv) {
  AnimationFrameLoading f;
  f.transmission = KEL_TRY(Transmission::parse(kv));
  f.x = getOr0(kv, 'x');
  f.y = getOr0(kv, 'y');
  f.create_frame = getOr0(kv, 'c');
  f.edit_frame = getOr0(kv, 'r');
  f.gap_ms = getI32(kv, 'z');
  f.background = getOr0(kv, 'Y');
  f.composition_mode = kv.get('X') == 1u ? CompositionMode::overwrite : CompositionMode::alpha_blend;
  return f;
}

// Here "s" is the animation action and "v" the loop count, where Transmission reads them as width
// and height. An absent or unknown "s" gives the invalid action rather than an error.
AnimationControl AnimationControl::parse(const KV& kv) {
  AnimationControl a;
  a.image_id = getOr0(kv, 'i');
  a.image_number = getOr0(kv, 'I');
  a.placement_id = getOr0(kv, 'p');
  a.frame = getOr0(kv, 'r');
  a.gap_ms = getI32(kv, 'z');
  a.current_frame = getOr0(kv, 'c');
  a.loops = getOr0(kv, 'v');
  switch (getOr0(kv, 's')) {
    case 1: a.action = AnimationAction::stop; break;
    case 2: a.action = AnimationAction::run_wait; break;
    case 3: a.action = AnimationAction::run; break;
    default: a.action = AnimationAction::invalid; break;
  }
  return a;
}

AnimationFrameComposition AnimationFrameComposition::parse(const KV& kv) {
  AnimationFrameComposition c;
  c.image_id = getOr0(kv, 'i');
  c.image_number = getOr0(kv, 'I');
  c.placement_id = getOr0(kv, 'p');
  c.dest_frame = getOr0(kv, 'c');
  c.source_frame = getOr0(kv, 'r');
  c.x = getOr0(kv, 'x');
  c.y = getOr0(kv, 'y');
  c.width = getOr0(kv, 'w');
  c.height = getOr0(kv, 'h');
  c.left_edge = getOr0(kv, 'X');
  c.top_edge = getOr0(kv, 'Y');
  // Any non-zero "C" selects overwrite here, unlike "X" in a frame load, which must be exactly 1.
  c.composition_mode = getOr0(kv, 'C') != 0 ? CompositionMode::overwrite : CompositionMode::alpha_blend;
  return c;
}

// Commands that carry a transmission are answered from it first; the visitor covers those that
// hold the ids directly.
Identifiers Command::identifiers() const {
  if (const Transmission* t = transmission()) return {t->image_id, t->image_number, t->placement_id};
  return std::visit(
      [](const auto& c) -> Identifiers {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Display> || std::is_same_v<T, Delete> ||
                      std::is_same_v<T, AnimationControl> ||
                      std::is_same_v<T, AnimationFrameComposition>) {
          return {c.image_id, c.image_number, c.placement_id};
        } else {
          // Taken at compile time for the alternatives without id members of their own. The
          // visitor must compile for them although the early return above handles them.
          return {};
        }
      },
      control);
}

const Transmission* Command::transmission() const {
  // The overload called here only looks up the variant, so casting const away changes nothing, and
  // the result becomes a const pointer again.
  return const_cast<Command*>(this)->transmission();
}

Transmission* Command::transmission() {
  if (auto* q = std::get_if<Query>(&control)) return &q->transmission;
  if (auto* t = std::get_if<Transmit>(&control)) return &t->transmission;
  if (auto* td = std::get_if<TransmitAndDisplay>(&control)) return &td->transmission;
  if (auto* f = std::get_if<AnimationFrameLoading>(&control)) return &f->transmission;
  return nullptr;
}

// Null for any action that has no placement request.
const Display* Command::display() const {
  if (auto* td = std::get_if<TransmitAndDisplay>(&control)) return &td->display;
  return std::get_if<Display>(&control);
}

// Called in the two collecting states only. The buffer's 11 bytes just fit "-2147483648", the
// longest signed 32-bit number; a twelfth byte discards the text and switches to the matching
// ignore state.
void Parser::accumulate(std::uint8_t c) {
  if (kv_temp_len_ >= kv_temp_.size()) {
    state_ = state_ == State::control_key ? State::control_key_ignore : State::control_value_ignore;
    kv_temp_len_ = 0;
    return;
  }
  kv_temp_[kv_temp_len_++] = c;
}

// Converts the collected text and stores it under kv_current_. The state moves on before the
// conversion, so a number that fails to parse still leaves the parser in the next state.
Result<void> Parser::finishValue(State next) {
  state_ = next;
  std::string_view text(reinterpret_cast<const char*>(kv_temp_.data()), kv_temp_len_);
  // Resetting the length keeps the bytes in place, so the view above stays valid until the next
  // byte is accumulated.
  kv_temp_len_ = 0;
  std::uint32_t value;
  // A lone non-digit byte stands for its own code, so "t" is stored as 116; this holds for signed
  // keys too, where "z=-" gives 45.
  if (text.size() == 1 && !(text[0] >= '0' && text[0] <= '9')) {
    value = static_cast<std::uint8_t>(text[0]);
  } else if (isSignedKey(kv_current_)) {
    value = static_cast<std::uint32_t>(KEL_TRY(apc::int_text::parseI32(text)));
  } else {
    value = static_cast<std::uint32_t>(KEL_TRY(apc::int_text::parseUnsigned(text, UINT32_MAX)));
  }
  kv_.put(kv_current_, value);
  return {};
}

Result<void> Parser::feed(std::uint8_t c) {
  switch (state_) {
    case State::control_key:
      if (c == '=') {
        // A key is exactly one byte; an empty or longer one sends its value to the ignore state.
        if (kv_temp_len_ == 1) {
          kv_current_ = kv_temp_[0];
          kv_temp_len_ = 0;
          state_ = State::control_value;
        } else {
          kv_temp_len_ = 0;
          state_ = State::control_value_ignore;
        }
      } else if (c == ';') {
        // A ";" in place of a key starts the payload, so a command may have no keys at all; key
        // text still pending is dropped.
        kv_temp_len_ = 0;
        state_ = State::data;
      } else {
        accumulate(c);
      }
      return {};
    case State::control_key_ignore:
      if (c == '=') state_ = State::control_value_ignore;
      return {};
    case State::control_value:
      if (c == ',') return finishValue(State::control_key);
      if (c == ';') return finishValue(State::data);
      accumulate(c);
      return {};
    case State::control_value_ignore:
      if (c == ',') state_ = State::control_key_ignore;
      else if (c == ';') state_ = State::data;
      return {};
    case State::data:
      if (data_.size() >= max_bytes_) return fail(Error::OutOfMemory);
      if (!out_of_memory::attempt([&] {
        data_.push_back(c);
      })) {
        return fail(Error::OutOfMemory);
      }
      return {};
  }
  return {};
}

// Steps through the control part one byte at a time, since any byte may change the state, then
// appends the remaining payload in one go.
Result<void> Parser::feedSlice(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && state_ != State::data) {
    KEL_TRY_VOID(feed(static_cast<std::uint8_t>(bytes[i++])));
  }
  if (i == bytes.size()) return {};
  const std::size_t rest = bytes.size() - i;
  // Both append paths keep data_ within max_bytes_, so the subtraction cannot wrap. Adding the two
  // sizes instead could overflow.
  if (rest > max_bytes_ - data_.size()) return fail(Error::OutOfMemory);
  if (!out_of_memory::attempt([&] {
    data_.insert(data_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end());
  })) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

// Base64 yields at most three bytes for four characters, so the result fits in the buffer and
// resize only trims it.
Result<void> Parser::decodeData() {
  if (data_.empty()) return {};
  // Decoding never writes ahead of what it has read, so it runs in place.
  std::string_view text(reinterpret_cast<const char*>(data_.data()), data_.size());
  std::size_t n = simd::base64::decode(text, std::span<std::uint8_t>(data_.data(), data_.size()));
  if (n == simd::base64::kDecodeError) {
    parser_log::warn(kLogScope, "failed to decode base64 payload data: error.Base64Invalid");
    return fail(Error::InvalidData);
  }
  data_.resize(n);
  return {};
}

// Call once, after the last byte. It fails if the input stopped while a key was expected, which
// includes empty input and a trailing ",".
Result<Command> Parser::complete() {
  switch (state_) {
    case State::control_key:
    case State::control_key_ignore: return fail(Error::InvalidFormat);
    // A command without a payload ends inside its last value, as in "a=d,d=i,i=5", so that value
    // is still waiting to be stored.
    case State::control_value: KEL_TRY_VOID(finishValue(State::control_value)); break;
    case State::control_value_ignore:
    case State::data: break;
  }

  Command cmd;
  // Without an "a" key the command is a plain transmit.
  const std::uint32_t action = kv_.get('a').value_or('t');
  switch (action) {
    case 't': cmd.control = Transmit{KEL_TRY(Transmission::parse(kv_))}; break;
    case 'T':
      cmd.control = TransmitAndDisplay{KEL_TRY(Transmission::parse(kv_)), Display::parse(kv_)};
      break;
    case 'q': cmd.control = Query{KEL_TRY(Transmission::parse(kv_))}; break;
    case 'p': cmd.control = Display::parse(kv_); break;
    case 'd': cmd.control = KEL_TRY(Delete::parse(kv_)); break;
    case 'f': cmd.control = KEL_TRY(AnimationFrameLoading::parse(kv_)); break;
    case 'a': cmd.control = AnimationControl::parse(kv_); break;
    case 'c': cmd.control = AnimationFrameComposition::parse(kv_); break;
    default: return fail(Error::InvalidFormat);
  }
  // Numbers above 1 count as 2, so replies are then held to the quietest level.
  switch (kv_.get('q').value_or(0)) {
    case 0: cmd.quiet = Quiet::no; break;
    case 1: cmd.quiet = Quiet::ok; break;
    default: cmd.quiet = Quiet::failures; break;
  }
  // Runs after the control keys are accepted, so their errors are reported ahead of a bad payload.
  KEL_TRY_VOID(decodeData());
  cmd.data = std::move(data_);
  // A moved-from vector has an unspecified content; clearing makes it definitely empty.
  data_.clear();
  return cmd;
}

}  // namespace kel::terminal::kitty::graphics_command
