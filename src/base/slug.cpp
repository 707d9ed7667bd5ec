/*
 * Turns names and paths into short slugs and tidies project root paths. projectSlug joins the
 * sanitised last path component to four digits of a hash of the path, and workspaceSlug puts a
 * sanitised name in front of that. Both return views into the caller's buffer, which must outlive
 * them. Paths are hashed as given, so "/a/app" and "/a//app" get separate hashes unless the caller
 * canonicalizes them first.
 */
#include "base/slug.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/ascii.h"
#include "base/env_vars.h"
#include "base/sha256.h"

namespace kel::slug {

namespace {

// Appends the sanitised body of `text` at out[0..], at most `cap` characters.
std::size_t sanitize(std::string_view text, char* out, std::size_t cap) {
  // A run of other characters becomes one dash, and none is written at the start: " My  App!"
  // gives "my-app". The result may be empty.
  std::size_t n = 0;
  for (char raw : text) {
    const char c = ascii::lower(raw);
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      if (n == cap) break;
      out[n++] = c;
    } else if (n > 0 && out[n - 1] != '-') {
      if (n == cap) break;
      out[n++] = '-';
    }
  }
  // Drops a dash left by trailing punctuation or by a cut at cap.
  if (n > 0 && out[n - 1] == '-') --n;
  return n;
}

}  // namespace

std::string_view projectSlug(std::string_view path, ProjectBuffer& buf) {
  std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Five characters are kept free for the dash and the four digits.
  std::size_t n = sanitize(base, buf.data(), buf.size() - 5);
  // Hashing the whole path rather than its last component helps tell apart projects that share a
  // directory name.
  auto hex = sha256::hex(sha256::digest(path));
  buf[n++] = '-';
  for (int i = 0; i < 4; ++i) buf[n++] = hex[static_cast<std::size_t>(i)];
  return {buf.data(), n};
}

std::string_view workspaceSlug(std::string_view name, std::optional<std::string_view> project_path,
                               WorkspaceBuffer& buf) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!name.empty() && space(name.front())) name.remove_prefix(1);
  while (!name.empty() && space(name.back())) name.remove_suffix(1);
  ProjectBuffer pb{};
  std::string_view project = project_path ? projectSlug(*project_path, pb) : std::string_view{};
  // The name is what gets shortened, so the two dashes and the project slug always go in whole.
  std::size_t cap = project_path ? std::min(kBodyMax, buf.size() - 2 - project.size()) : kBodyMax;
  std::size_t n = sanitize(name, buf.data(), cap);
  if (project_path) {
    buf[n++] = '-';
    buf[n++] = '-';
    for (char c : project) buf[n++] = c;
  }
  return {buf.data(), n};
}

std::string canonicalizeProjectRootLocal(std::string_view path) {
  std::string expanded(path);
  if (auto home = env_vars::get(env_vars::Var::HOME); home && path.starts_with('~')) {
    if (path == "~") {
      expanded = std::string(*home);
    } else if (path.starts_with("~/")) {
      expanded = std::string(*home) + std::string(path.substr(1));
    }
  }
  bool absolute = expanded.starts_with('/');
  // These views point into expanded, which must stay unchanged until out is built.
  std::vector<std::string_view> kept;
  std::string_view rest = expanded;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view c = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (c.empty() || c == ".") continue;
    // Resolved on the text alone, without looking at symbolic links. At the root there is nothing
    // to remove, so "/a/../../b" becomes "/b".
    if (c == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out.append(kept[i]);
  }
  return out.empty() ? "/" : out;
}

}  // namespace kel::slug
