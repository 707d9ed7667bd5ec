// A fake embedder for the clipboard and drag-and-drop protocols: it records
// every reply written, every request and every event, and answers clipboard
// requests from scripted results. Commands are fed through the real OSC
// parser.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "terminal/protocols/kitty/clipboard.h"
#include "terminal/vt/osc.h"

namespace kel::test {

struct RecordedRead {
  std::vector<std::string> mimes;
  std::string name;
  terminal::clipboard::Location location{};
  bool list = false, granted = false, can_remember = false;
};

struct RecordedWrite {
  std::vector<std::pair<std::string, std::string>> contents;
  std::string name;
  terminal::clipboard::Location location{};
  bool granted = false, can_remember = false;
};

class FakeEmbedder {
 public:
  std::vector<std::string> writes;  // one entry per write_pty call
  std::vector<RecordedRead> reads;
  std::vector<RecordedWrite> clip_writes;
  std::vector<int> events;
  // Answers a read; nothing installed: the read is left unanswered.
  std::function<void(const terminal::clipboard::Read&)> on_read;
  std::function<void(const terminal::clipboard::Write&)> on_write;

  // The table with the named callbacks installed ("pty", "read", "write", "dnd").
  terminal::clipboard::Effects effects(bool pty = true, bool read = true, bool write = true, bool dnd = true) {
    terminal::clipboard::Effects e;
    if (pty) e.write_pty = [this](std::string_view b) { writes.emplace_back(b); };
    if (read) {
      e.clipboard_read = [this](const terminal::clipboard::Read& r) {
        RecordedRead rec;
        for (auto m : r.mimes) rec.mimes.emplace_back(m);
        rec.name = r.name;
        rec.location = r.location;
        rec.list = r.list;
        rec.granted = r.granted;
        rec.can_remember = r.can_remember;
        reads.push_back(rec);
        if (on_read) on_read(r);
      };
    }
    if (write) {
      e.clipboard_write = [this](const terminal::clipboard::Write& w) {
        RecordedWrite rec;
        for (const auto& c : w.contents) rec.contents.emplace_back(c.mime, c.data);
        rec.name = w.name;
        rec.location = w.location;
        rec.granted = w.granted;
        rec.can_remember = w.can_remember;
        clip_writes.push_back(rec);
        if (on_write) on_write(w);
      };
    }
    if (dnd) e.drag_and_drop = [this](terminal::kitty::dnd_drop::Event ev) { events.push_back(static_cast<int>(ev)); };
    return e;
  }

  std::string all() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
};

// Runs one OSC body (the text between "ESC ]" and the terminator) through
// the OSC parser; `bel` picks the terminator.
inline terminal::osc::Command* parseOsc(terminal::osc::Parser& p, std::string_view body, bool bel = true) {
  p.reset();
  p.nextSlice({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  return p.end(bel ? std::optional<std::uint8_t>(0x07) : std::optional<std::uint8_t>(0x1b));
}

}  // namespace kel::test
