// Hyperlinks (OSC 8): the cursor's current link outside any page, and the
// entry a page stores for it, whose strings live in the page's own string
// storage. The hash context of the page-local hyperlink set compares entries
// by content, reading each entry's strings from the page that holds them, so
// entries copied between pages are found again. Used on the owning thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "terminal/primitives/size.h"

namespace kel::terminal::page {
struct Page;
}

namespace kel::terminal::hyperlink {

using StringSlice = size::Offset<std::uint8_t>::Slice;

// A link outside a page: an explicit id (the "id=" of OSC 8) or a number the
// terminal assigned, and the URI.
struct Hyperlink {
  std::variant<std::string, std::uint32_t> id;
  std::string uri;
};

// A link inside a page. Neither string is ever empty when stored.
struct PageEntry {
  enum class IdTag : std::uint8_t { explicit_ = 0, implicit = 1 };
  IdTag id_tag = IdTag::explicit_;
  std::uint32_t implicit_id = 0;
  StringSlice explicit_id;
  StringSlice uri;

  // The same entry with its strings in `dst` (no copy when src is dst).
  Result<PageEntry> dupe(const page::Page& src, page::Page& dst) const;
  // Returns the strings to the page's string storage.
  void free(page::Page& page) const;

  std::string_view uriIn(const page::Page& p) const;
  std::string_view explicitIdIn(const page::Page& p) const;
};
static_assert(sizeof(PageEntry) == 40);

// Hash context of the hyperlink set: strings of the value being added or
// looked up come from `src_page` when set, else from `page`; strings of
// stored items from `page`.
struct Set {
  page::Page* page = nullptr;
  const page::Page* src_page = nullptr;

  std::uint64_t hash(const PageEntry& e) const;
  bool eql(const PageEntry& added, const PageEntry& stored) const;
  void deleted(const PageEntry& e) const;
};

}  // namespace kel::terminal::hyperlink
