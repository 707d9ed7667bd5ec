// Replies of the daemon that the session manager's lifecycle code decodes:
// lifecycle_resolve replies (against two fixed targets) and the backing
// authority of a shell_list reply. Invariants: an accepted reply answers
// exactly the asked targets in order, every exit cursor lies in
// 1..high_water and every bounded text is at most 256 bytes; an accepted
// authority lists each backing's epoch once. The same bytes as a live
// shell's recorded command: its first word lies inside it and decodes to at
// most the buffer's size.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "manager/session_manager.h"

namespace sm = kel::session_manager;
using fuzz_support::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::text(data, size);
  const std::vector<std::string> targets = {"s1.g1", "s2.g1"};
  if (auto reply = sm::parseLifecycleResolveReply(text, targets)) {
    require(reply->answers.size() == targets.size(), "one answer per target");
    require(reply->live_epoch.size() <= sm::kLifecycleTargetMax, "bounded live epoch");
    for (std::size_t i = 0; i < reply->answers.size(); ++i) {
      const auto& a = reply->answers[i];
      require(a.id == targets[i], "answers in request order");
      if (a.exit) require(a.exit->cursor >= 1 && a.exit->cursor <= reply->high_water, "cursor within the journal");
      for (const auto* t : {&a.backing_id, &a.occupant, &a.creation_epoch, &a.prefix}) {
        if (*t) require((*t)->size() <= sm::kLifecycleTargetMax, "bounded text");
      }
    }
  }
  if (auto authority = sm::SessionManager::parseBackingAuthority(text)) {
    for (std::size_t i = 0; i < authority->epochs.size(); ++i) {
      for (std::size_t j = i + 1; j < authority->epochs.size(); ++j) {
        require(authority->epochs[i].first != authority->epochs[j].first, "one epoch per backing");
      }
    }
  }
  if (auto word = sm::firstShellWord(text)) {
    require(word->data() >= text.data() && word->data() + word->size() <= text.data() + text.size(), "word inside");
    require(!word->empty(), "a word has bytes");
  }
  if (auto decoded = sm::decodeFirstShellWord(text, 64)) require(decoded->size() <= 64, "decoded within the buffer");
  (void)sm::commandChangesToProjectRootDirect(text, "/p/root");
  return 0;
}
