// Arrangement documents and presentation records as a home's files hold
// them. Invariants: a read arrangement's tab ids rise in file order below
// next_tab_id (1, 2, 3, ... unless a recovered leaf that duplicates an
// arranged one was dropped with its tab), next_window_id stays above every
// window id, and its split nodes written back read again as the same text; a
// parsed presentation record keeps its limits.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "manager/session_manager.h"
#include "manager/window_restore.h"

namespace sm = kel::session_manager;
using fuzz_support::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::text(data, size);
  if (auto p = kel::window_restore::OwnedPresentation::parse(text)) {
    require(p->parsed.tabs.size() <= 4096, "at most 4096 tabs");
    if (p->parsed.frame) require(p->parsed.frame->width > 0 && p->parsed.frame->height > 0, "a frame has area");
  }
  if (auto tree = sm::SessionTree::parseFromJson(text)) {
    std::uint32_t previous = 0;
    for (const auto& w : tree->windows) {
      require(w.window_id < tree->next_window_id, "next window id above every window");
      for (const auto& t : w.tabs) {
        require(t.id > previous && t.id < tree->next_tab_id, "tab ids rise in order below the next one");
        previous = t.id;
        std::string once;
        t.tree->writeJson(once);
        auto again = sm::SessionTree::parseFromJson(
            R"({"shellPrefix":"","windows":[{"id":1,"tabs":[{"tree":)" + once + "}]}]}");
        require(again.has_value() && again->windows.size() == 1, "a written node reads back");
        std::string twice;
        again->windows[0].tabs[0].tree->writeJson(twice);
        require(once == twice, "a written node writes the same again");
      }
    }
  }
  return 0;
}
