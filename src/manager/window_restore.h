// Window presentation records: how a desktop client showed one window (its
// frame, its tabs by the backing each was anchored to, the focused and
// selected backings, an optional tab group), kept in the arrangement file
// inside closed-window records and as seeds of live windows. The session
// manager validates them and keeps every backing name they mention
// reachable through a Reference, so a succeeded backing can be renamed in
// split trees and records alike. Client process, the caller's thread.
//
// JSON form (strict: only these members, each at most once; unknown ones
// are UnknownField, repeated ones DuplicateField, missing required ones
// MissingField):
//   {"frame": null | {"x","y","width","height"},         numbers
//    "selectedTabBackingID": null | string,
//    "tabs": [{"anchor": string, "focusedBackingID": null | string}],
//    "group": null | {"token": string, "slots": [{"anchor": string,
//                     "slot": u32}], "selectedSlot": u32}}
// A number also accepts a string holding it; an integer accepts 3.0. The
// whole text is at most 1 MiB; a frame is finite with width and height
// above zero; a token is 1 to 128 bytes; at most 4096 tabs and slots; slot
// numbers and slot anchors are unique. Every failed rule is InvalidJson.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kel::window_restore {

struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
};
struct Tab {
  std::string anchor;
  std::optional<std::string> focusedBackingID;
};
struct Slot {
  std::string anchor;
  std::uint32_t slot = 0;
};
struct Group {
  std::string token;
  std::vector<Slot> slots;
  std::uint32_t selectedSlot = 0;
};
struct Presentation {
  std::optional<Frame> frame;
  std::optional<std::string> selectedTabBackingID;
  std::vector<Tab> tabs;
  std::optional<Group> group;
};

class OwnedPresentation;

// Where a shell pane sits in the session tree.
struct TabLocation {
  std::size_t tab_index = 0;
  std::uint32_t window_id = 0;
  std::uint32_t tab_id = 0;
};

// One place that holds a backing name; replace() renames it in place.
struct Reference {
  std::string* value = nullptr;
  std::optional<TabLocation> location;          // split-tree leaves
  OwnedPresentation* presentation = nullptr;    // presentation strings
  void replace(std::string name) const { *value = std::move(name); }
};

class OwnedPresentation {
 public:
  static constexpr std::size_t kMaxText = 1'048'576;
  static constexpr std::size_t kMaxEntries = 4096;

  static Result<OwnedPresentation> parse(std::string_view text);
  // One reference per backing string, in record order: the selected tab,
  // each tab's anchor then its focused backing, each slot's anchor.
  void appendReferences(std::vector<Reference>& refs);

  Presentation parsed;
};

}  // namespace kel::window_restore
