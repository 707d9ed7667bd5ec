/*
 * Turns a client's spelling of a root into a path by string work alone, never looking at the
 * filesystem.
 */
#include "daemon/project_root.h"

namespace kel::project_root {

Result<std::string> resolveAgainstHome(std::string_view raw, std::string_view home) {
  if (raw.empty()) return fail(Error::EmptyPath);
  if (raw.front() == '/') return std::string(raw);
  if (raw.front() != '~') return fail(Error::NotAbsolute);
  if (raw.size() == 1) {
    if (home.empty()) return fail(Error::HomeEmpty);
    return std::string(home);
  }
  if (raw[1] != '/') return fail(Error::UnsupportedTildeForm);
  if (home.empty()) return fail(Error::HomeEmpty);
  std::string_view rest = raw.substr(2);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // The size check keeps a home of "/" from shrinking to nothing: "~//src" gives "/src" there, and
  // "/home/u/src" when the home is "/home/u/".
  std::string_view trimmed = home;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string out(trimmed);
  if (rest.empty()) return out;
  if (!out.ends_with('/')) out.push_back('/');
  out.append(rest);
  return out;
}

}  // namespace kel::project_root
