/*
 * Keeps a map from names to pins and flags and erases an entry once nothing holds it. exclude,
 * retire and rekey clear flags and then have removeUnused look at the name again, so a pointer
 * from find or getOrAdd may dangle after them. The code here tests pins but never changes them.
 */
#include "state/exit_targets.h"

#include "base/assert.h"

namespace kel::exit_targets {

Result<Entry*> ExitTargets::getOrAdd(std::string_view name) {
  if (auto it = entries_.find(name); it != entries_.end()) return &it->second;
  if (entries_.size() >= kMaxNames) return fail(Error::TooManyLifecycleTargets);
  return &entries_.emplace(std::string(name), Entry{}).first->second;
}

Entry* ExitTargets::find(std::string_view name) {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

void ExitTargets::exclude(std::string_view name) {
  Entry* e = find(name);
  if (!e) return;
  e->presented = false;
  e->presence = false;
  removeUnused(name);
}

void ExitTargets::retire(std::string_view name) {
  Entry* e = find(name);
  if (!e) return;
  e->retired = true;
  e->presented = false;
  e->presence = false;
  removeUnused(name);
}

// Pins stay with old: if it has one pin it remains, retired and without flags, until a
// removeUnused finds pins at 0.
Result<void> ExitTargets::rekey(std::string_view old, std::string_view next) {
  Entry* o = find(old);
  if (!o) return {};
  if (o->presented || o->presence) {
    bool presented = o->presented, presence = o->presence;
    // This can fail on a full table, so it runs before either entry changes.
    Entry* n = KEL_TRY(getOrAdd(next));
    if (!n->retired) {
      n->presented = n->presented || presented;
      n->presence = n->presence || presence;
    }
  }
  retire(old);
  return {};
}

void ExitTargets::removeUnused(std::string_view name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return;
  const Entry& e = it->second;
  if (e.pins == 0 && !e.presented && !e.presence) entries_.erase(it);
}

bool ExitTargets::contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }

// The views point into the map's own keys and die with their entries.
std::vector<std::string_view> ExitTargets::keys() const {
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (const auto& [k, v] : entries_) out.push_back(k);
  return out;
}

void ExitTargets::clear() {
  for (const auto& [k, v] : entries_) KEL_ASSERT(v.pins == 0);
  entries_.clear();
}

}  // namespace kel::exit_targets
