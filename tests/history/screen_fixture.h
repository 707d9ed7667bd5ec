// Screens for the history tests: bytes printed into a real terminal, served
// as a viewport the way a session host serves it (its own VT renderer and
// screen hash), so the decode sees exactly what the client would receive.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "session_host/snapshot.h"
#include "session_host/snapshot_server.h"
#include "terminal/model/terminal.h"
#include "terminal/protocols/stream_terminal.h"

namespace kel::history_test {

struct Shot {
  std::string backing = "s1.g1";
  std::string vt;
  std::uint64_t run = 7;
  std::uint64_t revision = 42;
  std::uint16_t cols = 0, rows = 0, cursor_x = 0, cursor_y = 0;
  bool cursor_visible = true;
  bool alternate = false;
  bool stamped = true;

  // The viewport as the snapshot endpoint would hand it over, with the hash
  // recomputed over the current fields.
  snapshot::Viewport viewport() const {
    snapshot::Viewport v;
    v.run = run;
    v.revision = revision;
    v.vt = vt;
    v.cols = cols;
    v.rows = rows;
    v.cursor_x = cursor_x;
    v.cursor_y = cursor_y;
    v.cursor_visible = cursor_visible;
    v.alternate = alternate;
    if (stamped) v.screen_hash = snapshot::ScreenHash::of(backing, v);
    return v;
  }
};

// `bytes` printed into a cols x rows terminal, then served.
inline Shot shoot(std::string_view bytes, std::uint16_t cols = 80, std::uint16_t rows = 24) {
  terminal::Terminal::Options o;
  o.cols = cols;
  o.rows = rows;
  auto term = terminal::Terminal::init(o);
  if (!term) std::abort();
  terminal::stream::Options so;
  so.allocator = &datastruct::heapAllocator();
  terminal::stream_terminal::TerminalStream stream(so, **term);
  stream.nextSlice(bytes);
  Shot s;
  s.vt.resize(snapshot::kMaxPayload);
  auto n = snapshot_server::renderViewport(**term, s.vt);
  if (!n) std::abort();
  s.vt.resize(*n);
  const terminal::Screen& screen = (*term)->screen();
  s.cols = cols;
  s.rows = rows;
  s.cursor_x = std::min<std::uint16_t>(screen.cursor.x, cols - 1);
  s.cursor_y = std::min<std::uint16_t>(screen.cursor.y, rows - 1);
  s.cursor_visible = (*term)->modes.get(terminal::modes::Mode::cursor_visible);
  s.alternate = (*term)->screens.active_key == terminal::ScreenSet::Key::alternate;
  return s;
}

// A raw viewport: `vt` as given (no renderer), blank screen metadata.
inline Shot raw(std::string vt, std::uint16_t cols = 80, std::uint16_t rows = 24) {
  Shot s;
  s.vt = std::move(vt);
  s.cols = cols;
  s.rows = rows;
  return s;
}

}  // namespace kel::history_test
