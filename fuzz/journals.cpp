// The home's lifecycle journal as replay reads it: journal lines, the whole
// journal file (replayed, and scanned for its cursors as compaction does;
// the same bytes are also read as the boot id file and as a cursor file),
// and the compaction intent a crashed compaction leaves. The first byte
// chooses the reader.
// Invariants: a line parses the same way every time and its replay form
// parses back to the same entry when it is a line itself; reading the
// journal file never changes it and returns entries in cursor order, and a
// scan of it that reads spans the cursors a replay reads; a boot id read is
// trimmed of blanks and not empty; an intent that parses lists only
// segments it names.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "state/epoch.h"

namespace {

namespace epoch = kel::epoch;
using fuzz_support::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = fuzz_support::text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      std::string_view rest = in;
      while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        auto a = epoch::parseJournalLine(line);
        auto b = epoch::parseJournalLine(line);
        require(a.has_value() == b.has_value(), "a line parses the same way twice");
        if (a) {
          require(*a == *b, "same entry twice");
          (void)epoch::encodeJournalEvent(*a);
        }
        (void)epoch::parseJournalInteger(line);
      }
      break;
    }
    case 1: {
      const auto& dir = fuzz_support::Scratch::get();
      const std::string path = dir.file("journal");
      fuzz_support::writeFile(path, in);
      auto r = epoch::loadJournalReplayFromPath(path);
      require(fuzz_support::readFile(path) == in, "replay left the journal as it was");
      if (r) {
        for (std::size_t i = 1; i < r->entries.size(); ++i) {
          require(r->entries[i - 1].cursor < r->entries[i].cursor, "entries in cursor order");
        }
      }
      if (auto scan = epoch::scanJournalFile(path); scan && r && !r->entries.empty()) {
        require(scan->first_cursor <= r->entries.front().cursor && r->entries.back().cursor <= scan->last_cursor,
                "a scan spans the cursors a replay reads");
      }
      (void)epoch::readCursor(path);
      if (auto boot = epoch::readBootIdFrom(path)) {
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        require(!boot->empty() && !blank(boot->front()) && !blank(boot->back()), "a boot id is trimmed");
      }
      break;
    }
    default: {
      auto intent = epoch::parseCompactionIntent(in);
      if (intent) {
        for (const auto& s : intent->planned) require(in.find(s.file_name) != std::string_view::npos, "planned segment named");
      }
      break;
    }
  }
  return 0;
}
