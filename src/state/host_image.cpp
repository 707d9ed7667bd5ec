/*
 * Maps a path to one of four known names by its last component.
 */
#include "state/host_image.h"

#include <cstdint>

namespace kel::host_image {

std::string_view text(Name name) {
  switch (name) {
    case Name::keld: return "keld";
    case Name::kel_cli: return "kel-cli";
    case Name::kel: return "kel";
    case Name::Kel: return "Kel";
  }
  return "kel";
}

std::optional<Name> fromPath(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux appends this to the link target of an unlinked executable; with it cut first, "/opt/keld
  // (deleted)" ends as "keld".
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  for (Name n : {Name::keld, Name::kel_cli, Name::kel, Name::Kel}) {
    if (path == text(n)) return n;
  }
  return std::nullopt;
}

}  // namespace kel::host_image
