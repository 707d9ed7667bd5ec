// Arrangement documents and presentation records as a home's files hold
// them. Invariants: a read arrangement's tab ids rise in file order below
// next_tab_id (1, 2, 3, ... unless a recovered leaf that duplicates an
// arranged one was dropped with its tab), next_window_id stays above every
// window id, and its split nodes written back read again as the same text; a
// parsed presentation record keeps its limits. The same text as a home's
// arrangement file: what reads keeps every open and closed window's id
// below next_window_id, and a presentation seed only for an open window. The
// same text as the workspace's writer claim another session wrote, read
// under the writer lock a saving session takes: a claim read is a token that,
// written back, reads as itself.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/log_sink.h"
#include "fuzz_support.h"
#include "manager/arrangement_store.h"
#include "manager/session_manager.h"
#include "manager/window_restore.h"

namespace sm = kel::session_manager;
using fuzz_support::require;

namespace {

void arrangementFile(std::string_view text) {
  const auto& s = fuzz_support::Scratch::get();
  (void)::mkdir((s.path() + "/arrangements").c_str(), 0700);
  fuzz_support::writeFile(s.path() + "/arrangements/w.json", text);
  auto read = sm::readLocalArrangement(s.path(), "w");
  if (!read || !*read) return;
  const sm::SessionTree& tree = (*read)->tree;
  for (const auto& w : tree.windows) require(w.window_id < tree.next_window_id, "next window id above every window");
  for (const auto& c : tree.closed_windows) {
    require(c.window.window_id < tree.next_window_id, "next window id above every closed window");
  }
  for (const auto& seed : tree.presentation_seeds) {
    bool open = false;
    for (const auto& w : tree.windows) open = open || w.window_id == seed.window_id;
    require(open, "a presentation seed is an open window's");
  }
}

void writerClaim(std::string_view text) {
  const auto& s = fuzz_support::Scratch::get();
  auto guard = kel::arrangement_store::acquireWriterGuard(s.path(), "w");
  require(guard.has_value(), "the workspace's writer lock");
  fuzz_support::writeFile(s.path() + "/workspace-writers/w.writer", text);
  auto claim = guard->readClaim();
  if (!claim || !*claim) return;
  require(guard->writeClaim(**claim).has_value(), "a claim written back");
  auto again = guard->readClaim();
  require(again && *again == *claim, "a claim written back reads as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto quiet = kel::log_sink::Silence::enter();
  const std::string_view text = fuzz_support::text(data, size);
  arrangementFile(text);
  writerClaim(text);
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
