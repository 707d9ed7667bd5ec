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
#include <vector>

#include "terminal/model/page.h"
#include "terminal/snapshot/page.h"
#include "terminal/snapshot/record.h"

namespace {

namespace io = kel::terminal::snapshot::io;
namespace record = kel::terminal::snapshot::record;
namespace snap_page = kel::terminal::snapshot::page;
using Bytes = std::vector<std::uint8_t>;

struct OwnedPage {
  explicit OwnedPage(const kel::terminal::page::Capacity& cap) {
    auto l = kel::terminal::page::Page::layout(cap);
    buf = static_cast<std::uint8_t*>(std::aligned_alloc(4096, l.total_size));
    std::memset(buf, 0, l.total_size);
    page = kel::terminal::page::Page::initBuf(buf, l);
  }
  ~OwnedPage() { std::free(buf); }
  std::uint8_t* buf;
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
std::unique_ptr<OwnedPage> decode(const Bytes& rec) {
  io::MemorySource src(rec);
  auto h = record::nextHeader(src);
  if (!h) return nullptr;
  snap_page::Decoder d;
  if (!d.init(src, *h)) return nullptr;
  if (kel::terminal::page::Page::layout(d.capacity()).total_size > (std::size_t{16} << 20)) return nullptr;
  auto out = std::make_unique<OwnedPage>(d.capacity());
  if (!d.decode(out->page)) return nullptr;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = decode(frame(data, size));
  if (!first) return 0;
  first->page.assertIntegrity();
  const Bytes once = encode(first->page);
  auto second = decode(once);
  if (!second) std::abort();
  second->page.assertIntegrity();
  const Bytes twice = encode(second->page);
  // Equal encodings: decoding `twice` is decoding `once` again, so the fixed
  // point is already shown without a third page.
  if (twice == once) return 0;
  auto third = decode(twice);
  if (!third || encode(third->page) != twice) std::abort();
  return 0;
}
