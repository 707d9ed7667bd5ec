// The home agent's SSH documents a daemon reads back: a transport record
// (kept in the source document) and a forward journal (left on disk by an
// earlier daemon). The first byte picks the reader. Invariants: what parses
// is written back into a text that parses to the same value and is written
// again byte for byte; a record that validates still validates after the
// round trip; other bytes become a named error, never a crash.
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "ssh/ssh_home_forward.h"
#include "ssh/ssh_home_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto j = kel::ssh::parseHomeForwardJournal(text);
    if (!j) return 0;
    const std::string once = kel::ssh::homeForwardJournalJson(*j);
    auto again = kel::ssh::parseHomeForwardJournal(once);
    fuzz_support::require(static_cast<bool>(again) && *again == *j, "a written journal does not read back");
    fuzz_support::require(kel::ssh::homeForwardJournalJson(*again) == once, "journal written twice differently");
    return 0;
  }
  auto r = kel::ssh::parseHomeTransportRecord(text);
  if (!r) return 0;
  const std::string once = kel::ssh::homeRecordJson(*r);
  auto again = kel::ssh::parseHomeTransportRecord(once);
  fuzz_support::require(static_cast<bool>(again) || once.size() > kel::ssh::kHomeRecordMax,
                        "a written record does not read back");
  if (!again) return 0;
  fuzz_support::require(*again == *r, "a record changed on its round trip");
  fuzz_support::require(kel::ssh::homeRecordJson(*again) == once, "record written twice differently");
  fuzz_support::require(static_cast<bool>(r->validate()) == static_cast<bool>(again->validate()),
                        "validation changed on the round trip");
  return 0;
}
