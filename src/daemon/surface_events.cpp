/*
 * Hands escaped pieces to the writer in turn; after its first error the rest are skipped and that
 * error is returned.
 */
#include "daemon/surface_events.h"

#include "base/strict_json.h"

namespace kel::surface_events {

Result<void> writeJsonEscaped(const Writer& write, std::string_view bytes) {
  Result<void> wrote;
  strict_json::escapeString(bytes, strict_json::string_policy::kNoDel, [&](std::string_view piece) {
    if (wrote && !piece.empty()) wrote = write(piece);
  });
  return wrote;
}

}  // namespace kel::surface_events
