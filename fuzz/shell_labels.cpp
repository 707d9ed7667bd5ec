// A shell's "kel-labels" file and its wire text, as a hand-edited or damaged
// file (or a peer's listing) hands them over. The first line of the input is a
// list of assignments, the rest the file. Invariants: a wire text that decodes
// encodes, sorted, to a text that decodes to the same pairs and encodes to
// itself; the JSON rendering of valid UTF-8 is a document the strict reader
// accepts (no member twice); reading the file never changes it and returns it
// trimmed of line ends; a merge that is refused leaves the file as it was, and
// one that succeeds leaves a file holding every assignment.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/strict_json.h"
#include "daemon/shell_labels.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::require;
namespace labels = kel::shell_labels;

bool samePairs(const std::vector<labels::Pair>& a, const std::vector<labels::Pair>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const labels::Pair& x, const labels::Pair& y) { return x.key == y.key && x.value == y.value; });
}

void checkWire(std::string_view wire) {
  if (auto json = labels::labelsJsonAlloc(wire); json && kel::strict_json::validUtf8(wire)) {
    require(kel::strict_json::parseTree(*json).has_value(), "labels JSON is a valid document");
  }
  auto pairs = labels::decodeWire(wire);
  if (!pairs) return;
  std::vector<labels::Pair> sorted = *pairs;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const labels::Pair& a, const labels::Pair& b) { return a.key < b.key; });
  auto encoded = labels::encodeWire(sorted);
  require(encoded.has_value(), "decoded pairs encode");
  auto again = labels::decodeWire(*encoded);
  require(again.has_value() && samePairs(*again, sorted), "encoded pairs decode to the same pairs");
  auto twice = labels::encodeWire(*again);
  require(twice.has_value() && *twice == *encoded, "encoding is stable");
  for (const auto& p : sorted) {
    const std::string filter = std::string(p.key) + "=" + std::string(p.value);
    require(labels::matches(filter, wire), "a decoded pair matches its own filter");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all = fuzz_support::text(data, size);
  const std::size_t nl = all.find('\n');
  const std::string_view line = all.substr(0, nl);
  const std::string_view file = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);

  checkWire(line);
  checkWire(file);

  std::vector<labels::Pair> assignments;
  bool all_valid = true;
  for (std::size_t start = 0; start <= line.size() && !line.empty();) {
    const std::size_t comma = line.find(',', start);
    const std::string_view seg = line.substr(start, comma == std::string_view::npos ? comma : comma - start);
    // Split as parseAssignment splits, but kept even when invalid, so set()
    // sees the invalid pair and must refuse it.
    const std::size_t eq = seg.find('=');
    const labels::Pair pair{seg.substr(0, eq), eq == std::string_view::npos ? std::string_view{} : seg.substr(eq + 1)};
    all_valid = all_valid && labels::validatePair(pair).has_value();
    assignments.push_back(pair);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }

  const auto& scratch = fuzz_support::Scratch::get();
  scratch.clear();
  const std::string path = scratch.file(labels::kFileName);
  fuzz_support::writeFile(path, file);

  auto read = labels::read(scratch.path());
  require(fuzz_support::readFile(path) == file, "reading left kel-labels as it was");
  if (read && *read) {
    require(!read->value().empty() && file.find(read->value()) != std::string_view::npos, "read text is the file's");
    const char first = read->value().front();
    const char last = read->value().back();
    require(first != '\n' && first != '\r' && last != '\n' && last != '\r', "read text is trimmed");
  }

  auto merged = labels::set(scratch.path(), assignments);
  if (!merged) {
    require(fuzz_support::readFile(path) == file, "a refused merge left kel-labels as it was");
    return 0;
  }
  require(all_valid, "a merge with an invalid pair is refused");
  auto after = labels::read(scratch.path());
  require(after.has_value(), "a merged file reads back");
  const std::string_view wire = *after ? std::string_view(**after) : std::string_view{};
  auto pairs = labels::decodeWire(wire);
  require(pairs.has_value() && pairs->size() <= labels::kMaxLabels, "a merged file decodes");
  for (const auto& a : assignments) {
    // The last assignment of a key wins.
    const auto later = std::find_if(assignments.rbegin(), assignments.rend(),
                                    [&](const labels::Pair& p) { return p.key == a.key; });
    if (later->value != a.value) continue;
    const std::string filter = std::string(a.key) + "=" + std::string(a.value);
    require(labels::matches(filter, wire), "a merged file holds every assignment");
  }
  return 0;
}
