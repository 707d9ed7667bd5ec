/*
 * Keeps registered glyphs in a vector ordered by registration, oldest at the front, so that
 * eviction takes the first element and each lookup is a linear scan bounded by the capacity.
 */
#include "terminal/model/glyph/glossary.h"

#include <algorithm>
#include <new>
#include <string_view>

#include "base/out_of_memory.h"

namespace kel::terminal::apc::glyph {

bool inNamespace(std::uint32_t cp) {
  return (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xF0000 && cp <= 0xFFFFD) ||
         (cp >= 0x100000 && cp <= 0x10FFFD);
}

Result<void> Glossary::registerGlyph(std::uint32_t cp, Entry entry) {
  if (!inNamespace(cp)) return fail(Error::OutOfNamespace);
  if (!out_of_memory::attempt([&] {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == cp; });
    // Erasing before appending keeps each code point at most once and moves a registered one to
    // the newest place.
    if (it != entries_.end()) entries_.erase(it);
    entries_.emplace_back(cp, std::move(entry));
  })) {
    return fail(Error::OutOfMemory);
  }
  // A call adds at most one entry, so one eviction is enough: the 1,025th code point pushes out
  // the first.
  if (entries_.size() > kCapacity) entries_.erase(entries_.begin());
  return {};
}

Result<void> Glossary::remove(std::uint32_t cp) {
  if (!inNamespace(cp)) return fail(Error::OutOfNamespace);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == cp; });
  if (it != entries_.end()) entries_.erase(it);
  return {};
}

bool Glossary::contains(std::uint32_t cp) const { return find(cp) != nullptr; }

// The pointer goes into the vector, so any later registration, removal or clearing may invalidate
// it.
const Glossary::Entry* Glossary::find(std::uint32_t cp) const {
  for (const auto& e : entries_) {
    if (e.first == cp) return &e.second;
  }
  return nullptr;
}

void Glossary::clearAndFree() {
  entries_.clear();
  // Clearing alone would keep the vector's capacity.
  entries_.shrink_to_fit();
}

#if defined(KEL_TEST_SEAMS)
std::vector<std::uint32_t> Glossary::order() const {
  std::vector<std::uint32_t> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}
#endif

}  // namespace kel::terminal::apc::glyph
