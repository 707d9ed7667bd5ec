// Fuzzes the glyph protocol: request parsing, execution against a glossary
// that persists across inputs, and reply formatting. Invariants:
//  - a reply is one APC string "\033_25a1;" ... "\033\\" with no other ESC;
//  - the glossary never holds more than 1,024 entries, and only private use
//    code points;
//  - every stored outline has strictly increasing contour ends and exactly
//    last end + 1 points.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <variant>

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
  // The code points a registration named that may still be held: the
  // glossary holds no others, so walking them walks the whole glossary.
  static std::set<std::uint32_t> named;
  glyph::request::CommandParser parser(1 << 20);
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (!parser.feedSlice(body)) return 0;
  auto req = parser.complete();
  if (!req) return 0;
  if (const auto* reg = std::get_if<glyph::request::Request::Register>(&req->v)) {
    if (auto cp = glyph::request::codePoint(reg->options()); cp && *cp) named.insert(**cp);
  }
  auto resp = glyph::execute::execute(glossary, *req);
  if (resp) {
    std::string out;
    resp->formatWire(out);
    check(out.starts_with("\033_25a1;") && out.ends_with("\033\\"));
    check(out.find('\033', 1) == out.size() - 2);
  }
  check(glossary.size() <= glyph::Glossary::kCapacity);
  std::size_t held = 0;
  for (auto it = named.begin(); it != named.end();) {
    const auto* e = glossary.find(*it);
    if (e == nullptr) {
      it = named.erase(it);
      continue;
    }
    ++held;
    check(glyph::inNamespace(*it));
    const auto& c = e->glyph.contours;
    for (std::size_t i = 1; i < c.size(); ++i) check(c[i] > c[i - 1]);
    check(c.empty() ? e->glyph.points.empty() : e->glyph.points.size() == std::size_t{c.back()} + 1);
    ++it;
  }
  check(held == glossary.size());
  return 0;
}
