// Fuzzes the kitty graphics command parser and the parts of execution that
// run without image storage. Invariants after each input (the bytes after
// "G" of one APC string):
//  - feeding the bytes one at a time and in one run gives the same command
//    or the same error;
//  - a parsed command's reply encodes to nothing or to one well-formed APC
//    string, and the identifier check refuses exactly id-and-number pairs;
//  - a load that completes holds exactly width x height x bpp bytes, within
//    the dimension limit.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log_sink.h"
#include "terminal/protocols/kitty/graphics_command.h"
#include "terminal/protocols/kitty/graphics_exec.h"
#include "terminal/protocols/kitty/graphics_image.h"

namespace {

namespace gc = kel::terminal::kitty::graphics_command;
namespace gi = kel::terminal::kitty::graphics_image;
namespace gx = kel::terminal::kitty::graphics_exec;

void check(bool ok) {
  if (!ok) std::abort();
}

kel::Result<gc::Command> parse(std::string_view body, bool bytewise) {
  gc::Parser p(1 << 16);
  if (bytewise) {
    for (char c : body) KEL_TRY_VOID(p.feed(static_cast<std::uint8_t>(c)));
  } else {
    KEL_TRY_VOID(p.feedSlice(body));
  }
  return p.complete();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto quiet = kel::log_sink::Silence::enter();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto a = parse(body, false);
  auto b = parse(body, true);
  check(a.has_value() == b.has_value());
  if (!a) {
    check(a.error() == b.error());
    return 0;
  }
  check(a->control.index() == b->control.index() && a->quiet == b->quiet && a->data == b->data);
  const auto ids = a->identifiers();
  const auto idb = b->identifiers();
  check(ids.image_id == idb.image_id && ids.image_number == idb.image_number &&
        ids.placement_id == idb.placement_id);

  auto refusal = gx::checkIdentifiers(*a);
  check(refusal.has_value() == (ids.image_id != 0 && ids.image_number != 0));

  gc::Response r{"OK", ids.image_id, ids.image_number, ids.placement_id, 0};
  if (a->transmission() != nullptr) {
    auto li = gi::LoadingImage::init(*a, gi::Limits::directOnly());
    if (li) {
      auto img = li->complete();
      if (img) {
        check(img->width >= 1 && img->width <= gi::kMaxDimension);
        check(img->height >= 1 && img->height <= gi::kMaxDimension);
        const auto& px = std::get<std::vector<std::uint8_t>>(img->data);
        check(px.size() == std::size_t{img->width} * img->height *
                               gc::Transmission::formatBpp(img->format));
      } else {
        gx::encodeError(r, img.error());
      }
    } else {
      gx::encodeError(r, li.error());
    }
  }
  for (auto q : {gc::Quiet::no, gc::Quiet::ok, gc::Quiet::failures}) {
    auto sent = gx::filterResponse(r, q);
    if (!sent) continue;
    std::string out;
    sent->encode(out);
    check(out.size() >= 5 && out.starts_with("\033_G") && out.ends_with("\033\\"));
    check(out.find('\033', 1) == out.size() - 2);
  }
  return 0;
}
