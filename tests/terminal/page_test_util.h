// A page over its own zeroed buffer, for tests of the page and its tables.
#pragma once

#include <cstdlib>
#include <cstring>

#include "terminal/model/page.h"

namespace kel::terminal::test {

struct OwnedPage {
  explicit OwnedPage(const page::Capacity& cap = page::kStdCapacity) {
    auto l = page::Page::layout(cap);
    buf = static_cast<std::uint8_t*>(std::aligned_alloc(4096, l.total_size));
    std::memset(buf, 0, l.total_size);
    p = page::Page::initBuf(buf, l);
  }
  ~OwnedPage() { std::free(buf); }
  OwnedPage(const OwnedPage&) = delete;
  OwnedPage& operator=(const OwnedPage&) = delete;

  page::Page* operator->() { return &p; }
  page::Page& operator*() { return p; }

  std::uint8_t* buf;
  page::Page p;
};

}  // namespace kel::terminal::test
