// The relay store's records as the session hosts of a home write them, fed
// to the store's readers. Each input is one record file's bytes, placed in
// a fresh store of a scratch home under the name of the delivery id its
// text names (when it names one in 32 hex digits; a fixed id otherwise).
// The store is opened, locked, read by that id and swept as a delivery
// sweeps it.
//
// Invariants: a record read encodes to text that decodes to the same
// record; written back through the store it reads back the same; the read
// and the sweep fail only as errors, never an abort.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "relay/relay_provenance.h"
#include "relay/relay_store.h"

namespace {

using fuzz_support::require;
namespace rs = kel::relay_store;
namespace rp = kel::relay_provenance;

std::optional<rp::DeliveryId> namedId(std::string_view text) {
  constexpr std::string_view kKey = "\"delivery_id\":\"";
  const auto at = text.find(kKey);
  if (at == std::string_view::npos || text.size() - at - kKey.size() < 32) return std::nullopt;
  const std::string_view hex = text.substr(at + kKey.size(), 32);
  rp::DeliveryId id{};
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = hex[i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return std::nullopt;
    id[i / 2] = static_cast<std::uint8_t>(id[i / 2] << 4 | v);
  }
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 16)) return 0;
  const auto& s = fuzz_support::Scratch::get();
  std::error_code ec;
  std::filesystem::remove_all(s.file("relay-v1"), ec);
  static const rs::BootId boot = *rs::BootId::init("fuzz-boot");
  auto opened = rs::Store::open(rs::Access::create, s.path(), boot);
  require(opened.has_value() && opened->has_value(), "a store is made");
  rs::Store& store = **opened;

  const std::string_view text = fuzz_support::text(data, size);
  rp::DeliveryId id{};
  id.fill(0x5a);
  if (auto named = namedId(text)) id = *named;
  fuzz_support::writeFile(s.file("relay-v1/records/") + rs::finalName(id), text);

  auto locked = store.lock(rs::kLockWaitMs);
  require(locked.has_value(), "the store locks");
  auto read = locked->read(id);
  if (read && *read) {
    const rp::Record& r = **read;
    auto decoded = rp::Record::decode(r.encode());
    require(decoded.has_value() && *decoded == r, "a record read encodes to text that decodes the same");
    if (locked->replace(r)) {
      auto again = locked->read(id);
      require(again && *again && **again == r, "a record written back reads back the same");
    }
  }
  (void)locked->sweepAndReserve("s1.g1", 1700000000000);
  return 0;
}
