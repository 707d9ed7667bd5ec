// Slugs: short, lower-case, file-name-safe names of workspaces and projects
// on disk and in identifiers, built from "-", "0"-"9" and "a"-"z". A project
// slug ends with four hex digits of the SHA-256 of the whole project path, so
// projects with the same directory name in different places differ. Used by
// the session manager and the doctor. Pure functions; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kel::slug {

// Whether a character may appear in a slug: "-", "0"-"9", "a"-"z".
constexpr bool isSlugCharacter(char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

inline constexpr std::size_t kBodyMax = 256;
using ProjectBuffer = std::array<char, 256>;
using WorkspaceBuffer = std::array<char, 512>;

// Base name body "-" four hex digits. A base name whose body exceeds 251
// characters is cut there (the supported range ends at Linux's 255-byte names).
std::string_view projectSlug(std::string_view project_path, ProjectBuffer& buf);
// Body of the trimmed name, then "--" and the project slug when a project is
// given; the body is cut so the whole slug fits 512 bytes.
std::string_view workspaceSlug(std::string_view name, std::optional<std::string_view> project_path,
                               WorkspaceBuffer& buf);
// "~" expanded from HOME, "." and ".." folded, empty components dropped; links
// are not resolved and a relative path stays relative.
std::string canonicalizeProjectRootLocal(std::string_view path);

}  // namespace kel::slug
