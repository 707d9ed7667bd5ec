// The home's deaths journal (<dod>/watch/deaths.jsonl), which every session
// host appends to and the daemon, the hub and clients read back. The first
// byte chooses the reader: 0 one line at a time (the bytes also as the
// journal's cursor file), 1 the whole file through the cached reader, 2 the
// daemon-start repair. Invariants: a cursor file that reads holds digits
// between blanks; a line that parses
// encodes to a line that parses back to the same entry; the reader returns
// entries in cursor order without touching the file; after the repair a
// strict read succeeds, and a repaired journal left a copy holding exactly
// the bytes it found. The log is muted: the readers' warnings are expected.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/io_ctx.h"
#include "base/log_sink.h"
#include "fuzz_support.h"
#include "state/lifecycle_journal.h"
#include "state/watch.h"

namespace {

namespace watch = kel::watch;
namespace lifecycle_journal = kel::lifecycle_journal;
using fuzz_support::require;

void cursorFile(std::string_view in) {
  const std::string path = fuzz_support::Scratch::get().file("deaths.cursor");
  fuzz_support::writeFile(path, in);
  if (!watch::readDeathCursorFile(path)) return;
  std::string_view text = in;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  require(!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos,
          "a cursor file holds digits between blanks");
}

void lines(std::string_view in) {
  cursorFile(in);
  while (!in.empty()) {
    const std::size_t nl = in.find('\n');
    const std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    (void)watch::lifecycleJournalLineCursor(line);
    auto entry = watch::parseLifecycleJournalLine(line);
    if (!entry) continue;
    auto encoded = watch::encodeLifecycleJournalLine(*entry);
    if (!encoded) continue;  // an entry can name text the writer refuses to write
    std::string_view again = *encoded;
    if (!again.empty() && again.back() == '\n') again.remove_suffix(1);
    auto back = watch::parseLifecycleJournalLine(again);
    require(back.has_value() && *back == *entry, "an encoded line parses back to its entry");
  }
}

// One directory for the whole run, emptied before each input. The reader
// cached for it is emptied too once the input is done (see `settle`), so
// the input leaves the heap as it found it: a cached reader per input
// (fresh directories) keeps its entries past the input, and libFuzzer then
// runs every input again under a leak scan, most of the run's time.
const std::string& socketDir() {
  static const std::string dir = [] {
    const std::string d = fuzz_support::Scratch::get().file("dod");
    require(::mkdir(d.c_str(), 0700) == 0 && ::mkdir((d + "/watch").c_str(), 0700) == 0, "socket dir");
    return d;
  }();
  return dir;
}

void emptyWatchDir(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/watch", ec)) std::filesystem::remove(e.path(), ec);
}

const std::string& freshSocketDir() {
  const std::string& dir = socketDir();
  emptyWatchDir(dir);
  return dir;
}

// With the journal gone, a lease's refresh drops everything the reader
// held, and a new input's journal is read whole whatever its size and time.
void settle() {
  const std::string& dir = socketDir();
  emptyWatchDir(dir);
  auto lease = lifecycle_journal::acquire(dir, kel::io_ctx::MonotonicMs::now().plus(2000),
                                          lifecycle_journal::Access::shared);
  require(lease.has_value(), "an absent journal can be leased");
  auto all = lease->since(std::nullopt);
  require(all.has_value() && all->empty(), "an absent journal reads as empty");
}

void wholeFile(std::string_view in) {
  const std::string& dir = freshSocketDir();
  const std::string path = watch::getDeathJournalPath(dir);
  fuzz_support::writeFile(path, in);
  auto entries = lifecycle_journal::readSince(dir, std::nullopt);
  require(fuzz_support::readFile(path) == in, "reading left the journal as it was");
  if (entries) {
    for (std::size_t i = 1; i < entries->size(); ++i) {
      require((*entries)[i - 1].cursor < (*entries)[i].cursor, "entries in cursor order");
    }
  }
  settle();
}

void repair(std::string_view in) {
  const std::string& dir = freshSocketDir();
  const std::string path = watch::getDeathJournalPath(dir);
  fuzz_support::writeFile(path, in);
  auto repaired = watch::quarantineMalformedDeathsJournal(dir);
  if (repaired) {
    {
      auto lease = lifecycle_journal::acquire(dir, kel::io_ctx::MonotonicMs::now().plus(2000),
                                              lifecycle_journal::Access::shared);
      require(lease.has_value(), "a lease after the repair");
      require(lease->requireStrict(std::nullopt).has_value(), "a strict read after the repair");
    }
    if (*repaired) {
      bool copied = false;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir + "/watch", ec)) {
        if (e.path().filename().string().starts_with("deaths.jsonl.corrupt-")) {
          copied = fuzz_support::readFile(e.path().string()) == in;
        }
      }
      require(copied, "the repair kept the journal it found");
    }
  }
  settle();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader warns about every malformed line it skips; a fuzzer feeds it
  // little else, and the lines would be most of the run's time and output.
  static const auto quiet = kel::log_sink::Silence::enter();
  if (size == 0) return 0;
  const std::string_view in = fuzz_support::text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: lines(in); break;
    case 1: wholeFile(in); break;
    default: repair(in); break;
  }
  return 0;
}
