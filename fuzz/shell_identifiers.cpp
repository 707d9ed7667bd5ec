// Shell identifiers from users, documents and peers: handles, backing ids,
// session-tree names and the gate every id passes before it becomes part of a
// path. The first byte splits the rest into two ids. Invariants: a backing id
// that parses renders back to itself and agrees with the other accessors; an
// id the path gate admits names one file in one directory; the order is
// irreflexive and asymmetric.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "state/shell_identity.h"

namespace {

namespace si = kel::shell_identity;
using fuzz_support::require;

void one(std::string_view id) {
  if (auto b = si::parseSplitBackingId(id)) {
    require(b->generation >= 1, "backing generation is at least 1");
    auto o = si::parseDurableShellOrdinal(b->handle);
    require(o && *o == b->handle_ordinal, "handle ordinal of a backing id");
    require(std::string(b->handle) + ".g" + std::to_string(b->generation) == id, "backing id renders back");
    auto h = si::handleForBackingId(id);
    require(h && *h == b->handle, "handle of a backing id");
    require(si::validateSemanticIdentity(b->handle, id).has_value(), "a backing id names its own handle");
    require(si::backingGenerationSortKey(id) == b->generation, "generation sort key");
    require(si::publicShellOrdinal(id) == b->handle_ordinal, "public ordinal of a backing id");
  }
  if (auto o = si::parseDurableShellOrdinal(id)) {
    require("s" + std::to_string(*o) == id, "handle renders back");
    require(si::publicShellOrdinal(id) == *o, "public ordinal of a handle");
  }
  if (auto h = si::handleForBackingId(id)) {
    require(h->size() <= id.size() && id.starts_with(*h), "handle is a prefix of its id");
  }
  if (auto c = si::pathComponent(id)) {
    require(*c == id && !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
                id.find('\0') == std::string_view::npos,
            "path gate admits only one file name");
  }
  const auto u = si::unscopedHandle(id);
  require(u.size() <= id.size() && id.ends_with(u), "unscoped text is a suffix");
  require(!si::shellIdentityLessThan("shell-", id, id), "order is irreflexive");
  (void)si::parseShellIndex("shell-", id);
  (void)si::isReconcilableShellId(id, "shell-");
  (void)si::parseBackingGeneration(id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz_support::text(data + 1, size - 1);
  const std::size_t cut = rest.empty() ? 0 : data[0] % (rest.size() + 1);
  const std::string_view a = rest.substr(0, cut);
  const std::string_view b = rest.substr(cut);
  one(a);
  one(b);
  require(!(si::shellIdentityLessThan("shell-", a, b) && si::shellIdentityLessThan("shell-", b, a)),
          "order is asymmetric");
  return 0;
}
