// The session host's payload decoders for frames a client or host sends:
// resize (8- and 4-byte forms, and the geometry the host takes from them),
// info (552 bytes, or 808 with a title) and goodbye (1 or 3 bytes). The
// first byte chooses the decoder. Invariants:
// decode then encode gives the same bytes (the info title and padding are not
// kept, so the info check re-decodes the encoding instead), and the lengths a
// decoder accepts are the ones its frame allows.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_support.h"
#include "session_host/host_loop.h"
#include "session_host/ipc.h"
#include "terminal/model/grid_limits.h"

namespace {

namespace ipc = kel::ipc;
using fuzz_support::require;

bool sameInfo(const ipc::Info& a, const ipc::Info& b) {
  return a.clients_len == b.clients_len && a.pid == b.pid && a.cmd == b.cmd && a.cwd == b.cwd &&
         a.created_at == b.created_at && a.task_ended_at == b.task_ended_at && a.task_exit_code == b.task_exit_code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view p = fuzz_support::text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto r = ipc::decodeResize(p);
      if (!r) break;
      require(p.size() == ipc::kResizeSize || p.size() == ipc::kResizeShortSize, "resize length");
      // The geometry the host takes from it is empty-refused or fits the
      // terminal, keeps the width and never grows the window.
      if (auto g = kel::host_loop::proposeGeometry(*r, {8, 16})) {
        require(g->winsize.cols == r->cols && g->winsize.rows >= 1 && g->winsize.rows <= r->rows, "geometry bounds");
        require(kel::terminal::gridFits(g->winsize.cols, g->winsize.rows), "geometry fits the terminal");
        require(g->winsize.xpixel <= r->xpixel && g->winsize.ypixel <= r->ypixel, "geometry pixels");
      } else {
        require(r->cols == 0 || r->rows == 0, "only an empty grid is refused");
      }
      if (p.size() == ipc::kResizeSize) {
        const auto e = ipc::encodeResize(*r);
        require(std::string_view(e.data(), e.size()) == p, "resize round trip");
      } else {
        const auto e = ipc::encodeResizeShort(*r);
        require(std::string_view(e.data(), e.size()) == p, "short resize round trip");
      }
      break;
    }
    case 1: {
      auto r = ipc::decodeInfo(p);
      if (!r) break;
      require(p.size() == ipc::kInfoSize || p.size() == ipc::kInfoWithTitleSize, "info length");
      require(r->cmd.size() <= ipc::kInfoFieldMax && r->cwd.size() <= ipc::kInfoFieldMax, "info field bound");
      const auto e = ipc::encodeInfo(*r);
      auto again = ipc::decodeInfo(std::string_view(e.data(), e.size()));
      require(again && sameInfo(*again, *r), "info round trip");
      const auto e2 = ipc::encodeInfo(*again);
      require(e == e2, "info encoding is a fixed point");
      break;
    }
    default: {
      auto g = ipc::decodeGoodbye(p);
      if (!g) break;
      std::array<char, ipc::kGoodbyeMax> buf{};
      require(ipc::encodeGoodbye(*g, buf) == p, "goodbye round trip");
      break;
    }
  }
  return 0;
}
