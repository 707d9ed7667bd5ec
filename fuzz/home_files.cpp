// Readers of files in the home that other processes write, fed the files:
// the first byte picks the reader, the rest is split at each "\n@@\n" into
// the files it reads (in the order below), written into a scratch directory
// emptied before each input.
//
//   0  a pid registration: <name>, <name>.boot (pid_registration::read and
//      readRecord)
//   1  the events journal: events.jsonl, events.segments.index (the
//      journal's metadata load, which scans the active file's records and
//      the segment index, and the index alone)
//   2  the lifecycle transitions' belief document
//   3  a session host's stored resume decision (bytes, no file)
//   4  one journal file scanned alone
//
// Invariants: where a reader has a writer, what it read is written again
// and reads back the same (the segment index, the belief document, the
// resume decision); the pid registration and its record agree on the pid.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "session_host/spawn_hooks.h"
#include "state/epoch.h"
#include "state/lifecycle_transition.h"
#include "state/pid_registration.h"

namespace {

using fuzz_support::require;

std::vector<std::string_view> parts(std::string_view rest) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = rest.find("\n@@\n");
    if (at == std::string_view::npos) {
      out.push_back(rest);
      return out;
    }
    out.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 4);
  }
}

void writeParts(const fuzz_support::Scratch& s, std::string_view rest, std::initializer_list<std::string_view> names) {
  const auto p = parts(rest);
  std::size_t i = 0;
  for (const auto name : names) {
    if (i == p.size()) return;
    fuzz_support::writeFile(s.file(name), p[i++]);
  }
}

void pidRegistration(const fuzz_support::Scratch& s, std::string_view rest) {
  writeParts(s, rest, {"reg", "reg.boot"});
  auto reg = kel::pid_registration::read(s.path(), "reg");
  auto rec = kel::pid_registration::readRecord(s.path(), "reg");
  if (reg && *reg && rec && *rec) require((*reg)->pid == (*rec)->pid, "registration and record agree on the pid");
  if (reg && *reg) require((*reg)->pid >= 1, "a registered pid is positive");
}

void journal(const fuzz_support::Scratch& s, std::string_view rest) {
  writeParts(s, rest, {"events.jsonl", kel::epoch::kSegmentIndex});
  (void)kel::epoch::loadJournalMetadata(s.file("events.jsonl"));
  auto index = kel::epoch::loadSegmentIndex(s.file(kel::epoch::kSegmentIndex));
  if (!index) return;
  const std::string again = s.file("again.index");
  if (!kel::epoch::writeSegmentIndexAtomic(again, *index)) return;
  auto back = kel::epoch::loadSegmentIndex(again);
  require(back.has_value() && *back == *index, "a segment index written again reads back the same");
}

void beliefs(const fuzz_support::Scratch& s, std::string_view rest) {
  fuzz_support::writeFile(s.file(kel::lifecycle_transition::kBeliefsName), rest);
  auto store = kel::lifecycle_transition::BeliefStore::load(s.path());
  if (!store) return;
  auto doc = store->serialize();
  if (!doc) return;
  fuzz_support::writeFile(s.file(kel::lifecycle_transition::kBeliefsName), *doc);
  auto back = kel::lifecycle_transition::BeliefStore::load(s.path());
  require(back.has_value(), "a belief document written again loads");
  auto again = back->serialize();
  require(again.has_value() && *again == *doc, "a belief document written again reads back the same");
}

void resume(std::string_view rest) {
  auto r = kel::spawn_hooks::unpackResume(rest);
  if (!r) return;
  auto back = kel::spawn_hooks::unpackResume(kel::spawn_hooks::packResume(*r));
  require(back.has_value() && back->kind == r->kind && back->clause == r->clause && back->launch == r->launch,
          "a resume decision packed again unpacks the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  const auto& s = fuzz_support::Scratch::get();
  s.clear();
  const std::string_view rest = fuzz_support::text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: pidRegistration(s, rest); break;
    case 1: journal(s, rest); break;
    case 2: beliefs(s, rest); break;
    case 3: resume(rest); break;
    default:
      fuzz_support::writeFile(s.file("journal.jsonl"), rest);
      (void)kel::epoch::scanJournalFile(s.file("journal.jsonl"));
      break;
  }
  return 0;
}
