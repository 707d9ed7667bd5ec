// Fuzzes the glyph protocol: request parsing, execution against a glossary
// that persists across inputs, and reply formatting. Invariants:
//  - a reply is one APC string "\033_25a1;" ... "\033\\" with no other ESC;
//  - the glossary never holds more than 1,024 entries, and only private use
//    code points;
//  - every stored outline has strictly increasing contour ends and exactly
//    last end + 1 points.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "terminal/protocols/apc/glyph/execute.h"
#include "terminal/model/glyph/glossary.h"
#include "terminal/protocols/apc/glyph/request.h"

namespace {

namespace glyph = kel::terminal::apc::glyph;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static glyph::Glossary glossary;
  glyph::request::CommandParser parser(1 << 20);
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (!parser.feedSlice(body)) return 0;
  auto req = parser.complete();
  if (!req) return 0;
  auto resp = glyph::execute::execute(glossary, *req);
  if (resp) {
    std::string out;
    resp->formatWire(out);
    check(out.starts_with("\033_25a1;") && out.ends_with("\033\\"));
    check(out.find('\033', 1) == out.size() - 2);
  }
  check(glossary.size() <= glyph::Glossary::kCapacity);
  for (std::uint32_t cp : glossary.order()) {
    check(glyph::inNamespace(cp));
    const auto* e = glossary.find(cp);
    check(e != nullptr);
    const auto& c = e->glyph.contours;
    for (std::size_t i = 1; i < c.size(); ++i) check(c[i] > c[i - 1]);
    check(c.empty() ? e->glyph.points.empty() : e->glyph.points.size() == std::size_t{c.back()} + 1);
  }
  return 0;
}
