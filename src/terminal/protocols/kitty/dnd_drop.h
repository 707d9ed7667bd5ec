// The terminal as a drop target of the kitty drag-and-drop protocol
// (OSC 72): a program registers the MIME types it accepts, tells which
// offered types it takes and with which operation, and asks for the data of
// a drop. Dragging out of the terminal is refused.
//
// The State hangs off the terminal (null until the first accepted
// registration, freed by unregistering or with the terminal). Nothing in
// this system offers drop data or marks a hover or a drop, so data requests
// are answered with errors and conclusions announce nothing. Answers go to
// write_pty (wire format in kitty/dnd_response.h), changes to the
// embedder's drag_and_drop callback. The stream handler calls kittyDnd for
// each OSC 72 command, on the thread that feeds the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "terminal/protocols/kitty/clipboard.h"
#include "terminal/protocols/kitty/dnd_command.h"
#include "terminal/vt/osc.h"

namespace kel::terminal::kitty::dnd_drop {

enum class Event : std::uint8_t {
  registration = 0,
  acceptance = 1,
  concluded_none = 2,
  concluded_copy = 3,
  concluded_move = 4,
};

inline constexpr std::size_t kMaxListBytes = 1'048'576;

struct State {
  struct Offered {
    std::vector<std::string> mimes;
    std::string payload;
  };
  struct Item {
    std::string mime, data;
  };
  struct DropTarget {
    std::string registered_mimes;  // exactly as received, chunks concatenated
    std::string accepted_mimes;    // NUL-separated and NUL-terminated once complete
    std::optional<Offered> offered;
    std::optional<std::vector<Item>> items;
    std::uint32_t client_id = 0;
    bool hovered = false;
    bool dropped = false;
    std::optional<dnd_command::Operation> accepted;
    bool accept_in_progress = false;
  };
  DropTarget drop;
  dnd_command::Chunking chunking;

  std::optional<Event> registerMimes(std::string_view payload, bool continuation, bool more);
  std::optional<Event> acceptStatus(const dnd_command::Metadata& meta, std::string_view payload);
  void freeDragData();
  void resetDrop();
};

// Runs one command against the terminal's state, appending any answer to
// `out`. Throws std::bad_alloc only.
std::optional<Event> handleCommand(std::unique_ptr<State>& state, std::string& out,
                                   const osc::KittyDndProtocol& value);

// Applies one command: writes its answer with one write_pty call, then
// announces the event. A lack of memory is logged ("error handling kitty dnd
// err=error.OutOfMemory") and nothing is written or announced.
void kittyDnd(std::unique_ptr<State>& state, const clipboard::Effects& effects, const osc::KittyDndProtocol& value);

}  // namespace kel::terminal::kitty::dnd_drop
