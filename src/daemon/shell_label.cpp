#include "daemon/shell_label.h"

namespace kel::shell_label {

namespace {

std::string_view trim(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

bool titleIsJustTheDirectory(std::string_view title, std::string_view cwd, std::optional<std::string_view> home) {
  title = trim(title, " \t\r\n");
  if (title.empty()) return true;
  if (cwd.empty()) return false;
  // "host:" prefixes as shells put them in front of the directory.
  if (auto colon = title.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view host = title.substr(0, colon);
    if (host.find_first_of(" \t/") == std::string_view::npos) {
      title = trim(title.substr(colon + 1), " \t");
      if (title.empty()) return false;
    }
  }
  if (title == cwd) return true;
  if (home && !home->empty() && cwd.starts_with(*home)) {
    if (cwd.size() == home->size() && title == "~") return true;
    if (cwd.size() > home->size() && cwd[home->size()] == '/' && title.size() >= 1 && title[0] == '~' &&
        title.substr(1) == cwd.substr(home->size()))
      return true;
  }
  auto slash = cwd.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? cwd : cwd.substr(slash + 1);
  if (last.empty()) return false;
  return title == last;
}

}  // namespace kel::shell_label
