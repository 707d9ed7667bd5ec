// The attention files of a home, which hooks and other processes write, fed
// to their readers. The first byte picks the file, the rest is its bytes,
// written into a scratch home emptied before each input:
//
//   even  attention.json: the store's load (every envelope, its lifecycle
//         slot with its base and waits), the stored lifecycle and owner of
//         two surfaces read straight from the file
//   odd   attention-hook-failures.log, read as the doctor reads it
//
// Invariants: the roster view of a loaded store is JSON; a loaded store
// saved and loaded again shows the same view (with one fixed clock); every
// hook failure record lies within the log's bytes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "attention/attention.h"
#include "attention/attention_doctor.h"
#include "base/strict_json.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::require;

constexpr std::int64_t kFixedNow = 1700000000;

std::string rosterView(const std::string& home) {
  auto store = kel::attention::Store::init(home);
  require(store != nullptr, "store opens");
  store->load();
  std::string out;
  store->appendJsonMap(out, kFixedNow);
  return out;
}

void store(const fuzz_support::Scratch& s, std::string_view bytes) {
  fuzz_support::writeFile(s.file("attention.json"), bytes);
  for (const std::string_view key : {"s1.g1", "k"}) {
    (void)kel::attention::readStoredLifecycle(s.path(), key);
    (void)kel::attention::readStoredOwner(s.path(), key);
  }
  const std::string view = rosterView(s.path());
  require(kel::strict_json::parseTree(view).has_value(), "the roster view is JSON");
  {
    auto again = kel::attention::Store::init(s.path());
    require(again != nullptr, "store opens");
    again->load();
    auto lock = again->lock();
    if (!again->saveUnlocked()) return;
  }
  require(rosterView(s.path()) == view, "a loaded store saved and loaded again shows the same view");
}

void hookFailures(const fuzz_support::Scratch& s, std::string_view bytes) {
  fuzz_support::writeFile(s.file("attention-hook-failures.log"), bytes);
  auto log = kel::attention_doctor::readHookFailures(s.path());
  if (log.records.empty()) return;
  require(log.content != nullptr, "records come with the log's bytes");
  const char* begin = log.content->data();
  const char* end = begin + log.content->size();
  for (const auto& r : log.records) {
    for (const std::string_view field : {r.surface_key, r.operation, r.kind}) {
      require(field.empty() || (field.data() >= begin && field.data() + field.size() <= end),
              "a record's fields lie within the log");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  const auto& s = fuzz_support::Scratch::get();
  s.clear();
  const std::string_view rest = fuzz_support::text(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    store(s, rest);
  } else {
    hookFailures(s, rest);
  }
  return 0;
}
