/*
 * Runs kitty drag-and-drop commands against one terminal's drop state and turns each into reply
 * bytes, an event for the embedder, or nothing. kittyDnd wraps the run in an out-of-memory guard;
 * handleCommand parses the fields, lets the stored chunking state fill in a continued command and
 * dispatches on the event type. Registration creates the state, and the status and conclusion
 * paths work on it, while refusals and queries are answered even when it is null. Replies gather
 * in one string that is written before the event is announced.
 */
#include "terminal/protocols/kitty/dnd_drop.h"

#include <algorithm>
#include <new>

#include "base/out_of_memory.h"
#include "terminal/protocols/kitty/dnd_response.h"
#include "terminal/primitives/parser_log.h"

namespace kel::terminal::kitty::dnd_drop {
namespace {

using dnd_command::EventType;
using dnd_command::Metadata;
using dnd_response::Errno;
using dnd_response::ErrorKind;
using dnd_response::RequestKeys;

constexpr std::string_view kLogScope = "stream_terminal";

// The request keys stay empty, so client 5 is answered with "t=E:i=5:m=0;EPERM:..." and client 0
// gets no "i" key.
void refuseDragOut(std::string& out, std::uint32_t client_id, osc::Terminator t) {
  dnd_response::encodeError(out, ErrorKind::drag, {}, client_id, Errno::eperm,
                            "drag out is not supported by this terminal", t);
}

// Serves both meanings of a request: x=0 ends the drop, and a non-zero x asks for the item at that
// 1-based index. The Y and y checks come first, so a request with either key set is refused even
// when x is 0 and does not end the drop.
std::optional<Event> dataRequest(State* state, std::string& out, const Metadata& meta, osc::Terminator t) {
  const std::uint32_t client_id = state ? state->drop.client_id : 0;
  if (meta.pixel_y != 0) {
    dnd_response::encodeError(out, ErrorKind::drop, RequestKeys::of(meta.cell_x, 0, meta.pixel_y), client_id, Errno::einval,
                              "remote drop data is not supported", t);
    return std::nullopt;
  }
  if (meta.cell_y != 0) {
    dnd_response::encodeError(out, ErrorKind::drop, RequestKeys::of(meta.cell_x, meta.cell_y, 0), client_id, Errno::einval,
                              "remote drop data is not supported", t);
    return std::nullopt;
  }
  if (meta.cell_x == 0) {
    if (state == nullptr) return std::nullopt;
    // Must be read before resetDrop clears the flag; a conclusion without a drop still clears the
    // state but announces nothing.
    const bool had_drop = state->drop.dropped;
    state->resetDrop();
    if (!had_drop) return std::nullopt;
    switch (dnd_command::operationFromProtocol(meta.operation)) {
      case dnd_command::Operation::copy: return Event::concluded_copy;
      case dnd_command::Operation::move: return Event::concluded_move;
      case dnd_command::Operation::none: break;
    }
    return Event::concluded_none;
  }
  const RequestKeys keys = RequestKeys::of(meta.cell_x, 0, 0);
  if (state == nullptr || !state->drop.items) {
    dnd_response::encodeError(out, ErrorKind::drop, keys, client_id, Errno::enoent, "no drop data available", t);
    return std::nullopt;
  }
  const auto& items = *state->drop.items;
  // Zero was handled above, so the first test catches negative indexes before the cast would turn
  // them into huge sizes. With three items, 1 to 3 pass and 4 or -1 gets ENOENT.
  if (meta.cell_x < 1 || static_cast<std::size_t>(meta.cell_x) > items.size()) {
    dnd_response::encodeError(out, ErrorKind::drop, keys, client_id, Errno::enoent,
                              "drop data request index out of bounds", t);
    return std::nullopt;
  }
  const std::string k = dnd_response::keysText("r", keys);
  const auto& item = items[static_cast<std::size_t>(meta.cell_x) - 1];
  // Data goes out first and a sequence without payload ends the answer. An empty item skips the
  // data call, because encode would otherwise emit that end sequence twice.
  if (!item.data.empty()) dnd_response::encode(out, k, client_id, item.data, dnd_response::Encoding::base64, t);
  dnd_response::encode(out, k, client_id, {}, dnd_response::Encoding::base64, t);
  return std::nullopt;
}

}  // namespace

// Gathers the list over several chunks: a fresh command clears the old list, a continuation
// appends. The event comes with the last chunk only, and a chunk that would pass kMaxListBytes is
// not stored.
std::optional<Event> State::registerMimes(std::string_view payload, bool continuation, bool more) {
  if (!continuation) drop.registered_mimes.clear();
  if (drop.registered_mimes.size() + payload.size() > kMaxListBytes) return std::nullopt;
  drop.registered_mimes += payload;
  if (more) return std::nullopt;
  return Event::registration;
}

// The first chunk fixes the operation and empties the old list; accept_in_progress keeps later
// chunks from doing either again.
std::optional<Event> State::acceptStatus(const Metadata& meta, std::string_view payload) {
  if (!drop.accept_in_progress) {
    drop.accepted_mimes.clear();
    drop.accepted = dnd_command::operationFromProtocol(meta.operation);
    drop.accept_in_progress = true;
  }
  if (!payload.empty()) {
    if (drop.accepted_mimes.size() + payload.size() > kMaxListBytes) return std::nullopt;
    drop.accepted_mimes += payload;
  }
  if (meta.more) return std::nullopt;
  drop.accept_in_progress = false;
  // Separators are converted once the list is complete, so a name split across two chunks is
  // joined first. "text/plain text/html" becomes "text/plain\0text/html\0", while an empty list
  // stays empty with no terminator.
  std::replace(drop.accepted_mimes.begin(), drop.accepted_mimes.end(), ' ', '\0');
  if (!drop.accepted_mimes.empty()) drop.accepted_mimes += '\0';
  return Event::acceptance;
}

void State::freeDragData() {
  drop.offered.reset();
  drop.items.reset();
}

// Ends the current drop but keeps the registration: registered_mimes, client_id and the chunking
// state are untouched.
void State::resetDrop() {
  freeDragData();
  // Swapping with a temporary gives up the string's buffer, which clear() would usually keep
  // allocated.
  std::string().swap(drop.accepted_mimes);
  drop.hovered = false;
  drop.dropped = false;
  drop.accepted.reset();
  drop.accept_in_progress = false;
}

std::optional<Event> handleCommand(std::unique_ptr<State>& state, std::string& out,
                                   const osc::KittyDndProtocol& value) {
  auto parsed = Metadata::parse(value.metadata);
  if (!parsed) return std::nullopt;
  const std::string_view payload = value.payload.value_or(std::string_view());
  const osc::Terminator t = value.terminator;
  dnd_command::Chunking::Applied applied{*parsed, false};
  // With no state there is nothing to continue, so the command's own fields stand.
  if (state) applied = state->chunking.apply(*parsed);
  const Metadata& meta = applied.meta;
  if (!meta.type) return std::nullopt;
  switch (*meta.type) {
    case EventType::register_: {
      if (meta.cell_x == 1) return std::nullopt;
      if (!state) {
        state = std::make_unique<State>();
        // The new state must see this first chunk too, or later chunks would have no stored
        // metadata to continue from. It also refreshes the object that meta refers to.
        applied = state->chunking.apply(*parsed);
      }
      state->drop.client_id = applied.meta.client_id;
      return state->registerMimes(payload, applied.continuation, applied.meta.more);
    }
    case EventType::unregister:
      if (!state) return std::nullopt;
      state.reset();
      return Event::registration;
    case EventType::status:
      if (!state) return std::nullopt;
      return state->acceptStatus(meta, payload);
    case EventType::request:
      return dataRequest(state.get(), out, meta, t);
    case EventType::query:
      dnd_response::encode(out, "t=q", meta.client_id, {}, dnd_response::Encoding::plain, t);
      return std::nullopt;
    case EventType::offer:
      if (meta.cell_x == 0) refuseDragOut(out, meta.client_id, t);
      return std::nullopt;
    case EventType::start_drag:
    case EventType::present:
      refuseDragOut(out, meta.client_id, t);
      return std::nullopt;
    case EventType::drop:
    case EventType::request_error:
    case EventType::drag_event:
    case EventType::drag_error:
    case EventType::remote_data:
      return std::nullopt;
  }
  return std::nullopt;
}

void kittyDnd(std::unique_ptr<State>& state, const clipboard::Effects& effects, const osc::KittyDndProtocol& value) {
  // Lives outside the guarded lambda so that the callback runs after the reply is written and
  // outside the memory guard.
  std::optional<Event> event;
  if (!out_of_memory::attempt([&] {
    std::string out;
    out.reserve(512);
    event = handleCommand(state, out, value);
    if (!out.empty()) effects.writePty(out);
  })) {
    parser_log::warn(kLogScope, "error handling kitty dnd err=error.{}", errorName(Error::OutOfMemory));
    return;
  }
  if (event && effects.drag_and_drop) effects.drag_and_drop(*event);
}

}  // namespace kel::terminal::kitty::dnd_drop
