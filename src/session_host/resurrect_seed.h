// What the host keeps about its terminal for resurrecting the shell later.
// For now only the reflow count: every terminal resize that changes the
// column count reflows the primary screen's history, and the history pages
// and replays a client was sent compare this count to notice it. Freezing
// and publishing the terminal state are not done here yet. Loop thread only.
#pragma once

#include <cstdint>

namespace kel::resurrect_seed {

struct CaptureState {
  std::uint64_t reflows = 0;
  bool history_reflowed = false;

  void markHistoryReflowed() {
    history_reflowed = true;
    ++reflows;
  }
};

}  // namespace kel::resurrect_seed
