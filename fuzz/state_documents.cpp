// The session-state documents (the daemon's and the clients' registry) and
// the JSON reader under them. The first byte chooses the reader. Invariants:
// a value tree writes back compactly to text that reads to the same compact
// text; a document that is accepted serialises, and its serialisation reads
// back and serialises to the same bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "state/session_state.h"
#include "state/session_state_json.h"

namespace {

namespace ss = kel::session_state;
using fuzz_support::require;

void checkDaemonDoc(const ss::SessionState& state) {
  auto once = ss::serializeDaemonDoc(state);
  if (!once) return;
  auto again = ss::parseStateForPurpose(*once, ss::ParseDiagnostics::quiet, ss::StateReadPurpose::projection);
  require(again.has_value(), "a serialised daemon document reads back");
  auto twice = ss::serializeDaemonDoc(*again);
  require(twice && *twice == *once, "daemon document serialisation is a fixed point");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = fuzz_support::text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto v = ss::json::parse(in);
      if (!v) break;
      std::string once;
      ss::json::writeCompact(once, *v);
      auto w = ss::json::parse(once);
      require(w.has_value(), "compact text reads back");
      std::string twice;
      ss::json::writeCompact(twice, *w);
      require(twice == once, "compact writing is a fixed point");
      break;
    }
    case 1: {
      const auto purpose = (data[0] & 0x80) ? ss::StateReadPurpose::forward_cleanup : ss::StateReadPurpose::projection;
      auto s = ss::parseStateForPurpose(in, ss::ParseDiagnostics::quiet, purpose);
      (void)ss::peekSchemaVersion(in);
      (void)ss::docHoldsUnsplitDaemonSections(in);
      if (s) checkDaemonDoc(*s);
      break;
    }
    default: {
      auto r = ss::parseClientRegistryRead(in, ss::ParseDiagnostics::quiet, ss::ParseDiagnostics::quiet);
      if (r) {
        const std::string once = ss::serializeClientDoc(r->state);
        auto again = ss::parseClientRegistryRead(once, ss::ParseDiagnostics::quiet, std::nullopt);
        require(again.has_value(), "a serialised client registry reads back");
        require(ss::serializeClientDoc(again->state) == once, "client registry serialisation is a fixed point");
      }
      break;
    }
  }
  return 0;
}
