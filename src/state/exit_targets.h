// The session manager's table of the shell names whose lifecycle it watches,
// with per-name pins and flags that decide how long a name stays. A name is
// unused, and dropped, when it has no pins and is neither presented nor has
// a presence; a retired name takes no flags from a successor.
//
// No lock of its own: the session manager serialises every access under its
// own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace kel::exit_targets {

inline constexpr std::size_t kMaxNames = 65536;

struct Entry {
  std::uint32_t pins = 0;
  bool presented = false;
  bool presence = false;
  bool retired = false;
};

class ExitTargets {
 public:
  // The entry for the name, or a new zeroed one; TooManyLifecycleTargets
  // when the name is new and the table is full.
  Result<Entry*> getOrAdd(std::string_view name);
  void exclude(std::string_view name);
  void retire(std::string_view name);
  // Moves old's presented/presence onto `next` (unless `next` is retired),
  // then retires old. An error leaves both as they were.
  Result<void> rekey(std::string_view old, std::string_view next);
  void removeUnused(std::string_view name);
  bool contains(std::string_view name) const;
  Entry* find(std::string_view name);
  std::vector<std::string_view> keys() const;
  std::size_t size() const { return entries_.size(); }
  // Empties the table; no name may be pinned.
  void clear();

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

}  // namespace kel::exit_targets
