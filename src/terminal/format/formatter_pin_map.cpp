// The pin map: output byte offsets back to pins of the page list.
#include <limits>
#include <new>
#include <stdexcept>

#include "base/out_of_memory.h"
#include "terminal/format/formatter.h"


namespace kel::terminal::formatter {

// Opens a run at the current number of points, so it must be called before the node's points are
// added; repeating the last node adds nothing.
Result<void> PinMap::Map::setNode(PageList::Node* node) {
  if (!nodes.empty() && nodes.back().node == node) return {};
  if (!out_of_memory::attempt([&] {
    nodes.push_back({points.size(), node});
  })) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

Result<void> PinMap::Map::append(std::size_t count, const PageList::Pin& pin) {
  // Returning here keeps an empty append from opening a run.
  if (count == 0) return {};
  // Compared by subtraction, since adding count to the size could wrap.
  if (count > points.max_size() - points.size()) return fail(Error::OutOfMemory);
  KEL_TRY_VOID(setNode(pin.node));
  if (!out_of_memory::attempt([&] {
    points.insert(points.end(), count, point::Coordinate{pin.x, pin.y});
  })) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

// Binary search for the last run that starts at or before offset. With runs at 0, 80 and 80,
// offset 80 gives the third, so a node that got no points is passed over.
std::optional<PageList::Node*> PinMap::findNode(std::span<const NodeRun> nodes,
                                                std::size_t offset) {
  if (nodes.empty() || offset < nodes.front().offset) return std::nullopt;
  std::size_t lo = 0, hi = nodes.size();
  while (lo + 1 < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (nodes[mid].offset <= offset) lo = mid;
    else hi = mid;
  }
  return nodes[lo].node;
}

std::optional<PageList::Pin> PinMap::Map::get(std::size_t offset) const {
  if (offset >= points.size()) return std::nullopt;
  auto node = findNode(nodes, offset);
  if (!node) return std::nullopt;
  const auto& c = points[offset];
  return PageList::Pin{*node, static_cast<std::uint16_t>(c.y), c.x, false};
}

std::optional<PageList::Pin> PinMap::Map::getLastOrNull() const {
  if (points.empty()) return std::nullopt;
  return get(points.size() - 1);
}

}  // namespace kel::terminal::formatter
