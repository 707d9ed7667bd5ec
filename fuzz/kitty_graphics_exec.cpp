// Fuzzes kitty graphics execution against a real image storage and page
// list: the input is a list of command bodies (the bytes after "G")
// separated by NUL bytes, run in order on a 20 x 10 screen with a small
// storage limit. Invariants after every command:
//  - the storage's byte count equals the sum of its images' sizes and never
//    passes the limit;
//  - every placement's image is stored and each image's placement count
//    equals the placements that name it;
//  - every reply encodes to nothing or to one APC string;
//  - the page list keeps its own invariants.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "base/log_sink.h"
#include "terminal/protocols/kitty/graphics_exec.h"
#include "terminal/model/kitty/graphics_storage.h"

namespace {

namespace gc = kel::terminal::kitty::graphics_command;
namespace gs = kel::terminal::kitty::graphics_storage;
namespace gx = kel::terminal::kitty::graphics_exec;
using kel::terminal::PageList;

void check(bool ok) {
  if (!ok) std::abort();
}

PageList::Options options() {
  PageList::Options o;
  o.cols = 20;
  o.rows = 10;
  return o;
}

class Host : public gs::Environment {
 public:
  Host() : pages(std::move(*PageList::init(options()))) {
    geo.cols = 20;
    geo.rows = 10;
    geo.width_px = 200;
    geo.height_px = 200;
    geo.bottom = 9;
    geo.right = 19;
    storage.setLimit(pages, 1 << 16);
  }
  ~Host() override { storage.deinit(pages); }
  gs::ImageStorage& activeStorage() override { return storage; }
  PageList& activePages() override { return pages; }
  gs::Geometry geometry() const override { return geo; }
  std::uint16_t cursorX() const override { return x; }
  std::uint16_t cursorY() const override { return y; }
  kel::Result<void> index() override {
    if (y + 1 < geo.rows) ++y;
    else KEL_TRY(pages.grow());
    return {};
  }
  void cursorHorizontalAbsolute(std::uint16_t nx) override { x = nx; }

  PageList pages;
  gs::ImageStorage storage;
  gs::Geometry geo;
  std::uint16_t x = 0, y = 0;
};

void checkStorage(Host& h) {
  const auto& s = h.storage;
  std::size_t bytes = 0;
  for (const auto& [id, img] : s.images) {
    check(id == img.id && id != 0);
    bytes += gs::ImageStorage::storageSize(img);
  }
  check(bytes == s.total_bytes && bytes <= s.total_limit);
  std::map<std::uint32_t, std::uint32_t> counts;
  for (const auto& [k, p] : s.placements) {
    check(s.images.contains(k.image_id));
    ++counts[k.image_id];
  }
  for (const auto& [id, img] : s.images) check(gs::ImageStorage::placementCount(img) == counts[id]);
  h.pages.assertIntegrity(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto quiet = kel::log_sink::Silence::enter();
  Host h;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t cut = rest.find('\0');
    const std::string_view body = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    gc::Parser p(1 << 16);
    if (!p.feedSlice(body)) continue;
    auto cmd = p.complete();
    if (!cmd) continue;
    if (auto r = gx::execute(h, *cmd)) {
      std::string out;
      r->encode(out);
      check(out.empty() || (out.starts_with("\033_G") && out.ends_with("\033\\")));
    }
    h.x = static_cast<std::uint16_t>(body.size() % 20);
    checkStorage(h);
  }
  return 0;
}
