// The command of the kitty drag-and-drop protocol (OSC 72): single-letter
// "key=value" fields separated by ":".
//
//   i client id   o operation (1 copy, 2 move)   m more chunks follow
//   x y X Y       signed cell and pixel values (indexes in data requests)
//   t             the event type, one letter (see EventType)
//
// Numbers are 1 to 10 decimal digits that fit in 32 bits; a "-" on a signed
// key negates in two's complement. Any malformed field makes the whole
// command void. Pure parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::terminal::kitty::dnd_command {

enum class EventType : std::uint8_t {
  register_ = 'a',
  unregister = 'A',
  status = 'm',
  drop = 'M',
  request = 'r',
  request_error = 'R',
  offer = 'o',
  present = 'p',
  start_drag = 'P',
  drag_event = 'e',
  drag_error = 'E',
  remote_data = 'k',
  query = 'q',
};

enum class Operation : std::uint8_t { none = 0, copy = 1, move = 2 };
constexpr Operation operationFromProtocol(std::uint32_t n) {
  return n == 1 ? Operation::copy : n == 2 ? Operation::move : Operation::none;
}

struct Metadata {
  std::uint32_t client_id = 0;
  std::uint32_t operation = 0;
  std::int32_t cell_x = 0, cell_y = 0, pixel_x = 0, pixel_y = 0;
  bool more = false;
  std::optional<EventType> type;

  // None: the command is void.
  static std::optional<Metadata> parse(std::string_view text);
};

struct Chunking {
  Metadata metadata;  // of the first chunk
  bool active = false;

  struct Applied {
    Metadata meta;       // the effective metadata
    bool continuation;   // this command continues a chunked one
  };
  // While a chunked command is active every key but "m" comes from its
  // first chunk.
  Applied apply(const Metadata& meta);
};

}  // namespace kel::terminal::kitty::dnd_command
