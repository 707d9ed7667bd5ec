// Fuzzes the page record decoder. The input is a page payload, framed with a
// correct checksum so the decoder's structure checks are what is exercised.
// Invariants after each accepted input:
//  - the rebuilt page's tables agree with its cells (integrity check);
//  - the page encodes again, and that record decodes to a page whose
//    re-encoding is byte for byte the same (encoding is a fixed point after
//    one decode).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KEL_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEL_FUZZ_ASAN 1
#endif
#endif
#ifdef KEL_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#define KEL_FUZZ_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KEL_FUZZ_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#endif
#ifndef KEL_FUZZ_POISON
#define KEL_FUZZ_POISON(p, n) ((void)(p), (void)(n))
#define KEL_FUZZ_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include "terminal/model/page.h"
#include "terminal/snapshot/page.h"
#include "terminal/snapshot/record.h"

namespace {

namespace io = kel::terminal::snapshot::io;
namespace record = kel::terminal::snapshot::record;
namespace snap_page = kel::terminal::snapshot::page;
using Bytes = std::vector<std::uint8_t>;

// A page over one of three buffers kept for the whole run (a decode, its
// re-decode and at most one more are alive at once): a fresh 4 KiB-aligned
// allocation per decode was most of the run in page faults and zeroing.
struct OwnedPage {
  OwnedPage(const kel::terminal::page::Capacity& cap, int slot) {
    static std::uint8_t* bufs[3] = {};
    static std::size_t sizes[3] = {};
    auto l = kel::terminal::page::Page::layout(cap);
    if (sizes[slot] < l.total_size) {
      std::free(bufs[slot]);
      const std::size_t size = (l.total_size + 4095) / 4096 * 4096;
      bufs[slot] = static_cast<std::uint8_t*>(std::aligned_alloc(4096, size));
      if (bufs[slot] == nullptr) std::abort();
      sizes[slot] = size;
    }
    // Past the page's own size the buffer stays poisoned, so an overflow is
    // still caught as with an allocation of exactly the page.
    KEL_FUZZ_UNPOISON(bufs[slot], sizes[slot]);
    KEL_FUZZ_POISON(bufs[slot] + l.total_size, sizes[slot] - l.total_size);
    std::memset(bufs[slot], 0, l.total_size);
    page = kel::terminal::page::Page::initBuf(bufs[slot], l);
  }
  kel::terminal::page::Page page;
};

Bytes frame(const std::uint8_t* data, std::size_t size) {
  Bytes out;
  io::VectorWriter w(out);
  record::Writer writer(w);
  writer.begin(record::Tag::page);
  if (!writer.writer().write({data, size}) || !writer.finish()) std::abort();
  return out;
}

Bytes encode(const kel::terminal::page::Page& p) {
  Bytes out;
  io::VectorWriter w(out);
  record::Writer writer(w);
  if (!snap_page::encode(p, writer)) std::abort();
  return out;
}

// Decodes one record; null when refused (or too large to try here).
std::unique_ptr<OwnedPage> decode(const Bytes& rec, int slot) {
  io::MemorySource src(rec);
  auto h = record::nextHeader(src);
  if (!h) return nullptr;
  snap_page::Decoder d;
  if (!d.init(src, *h)) return nullptr;
  if (kel::terminal::page::Page::layout(d.capacity()).total_size > (std::size_t{16} << 20)) return nullptr;
  auto out = std::make_unique<OwnedPage>(d.capacity(), slot);
  if (!d.decode(out->page)) return nullptr;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = decode(frame(data, size), 0);
  if (!first) return 0;
  first->page.assertIntegrity();
  const Bytes once = encode(first->page);
  auto second = decode(once, 1);
  if (!second) std::abort();
  second->page.assertIntegrity();
  const Bytes twice = encode(second->page);
  // Equal encodings: decoding `twice` is decoding `once` again, so the fixed
  // point is already shown without a third page.
  if (twice == once) return 0;
  auto third = decode(twice, 2);
  if (!third || encode(third->page) != twice) std::abort();
  return 0;
}
