/*
 * Checks how paths and names become slugs and how a project root is tidied as text. A project slug
 * joins the cleaned last path component to four hex digits of the SHA-256 of the whole path, which
 * keeps equal names in different directories apart.
 */
#include "base/slug.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/sha256.h"
#include "support/env_guard.h"

namespace kel::slug {
namespace slug_test {

std::string hash4(std::string_view path) {
  auto h = sha256::hex(sha256::digest(path));
  return std::string(h.data(), 4);
}

TEST(Slug, ProjectAndWorkspaceSlugs) {
  ProjectBuffer p{};
  EXPECT_EQ(projectSlug("/srv/My_App", p), "my-app-" + hash4("/srv/My_App"));
  // Nothing follows the last slash, so the name part is empty, and the hash covers that slash too.
  EXPECT_EQ(projectSlug("/srv/My_App/", p), "-" + hash4("/srv/My_App/"));
  EXPECT_EQ(projectSlug("plain", p), "plain-" + hash4("plain"));
  // Both results are copied into strings because the calls share one buffer.
  std::string a(projectSlug("/a/proj", p)), b(projectSlug("/b/proj", p));
  EXPECT_EQ(a.substr(0, a.size() - 4), b.substr(0, b.size() - 4));
  EXPECT_NE(a, b);

  WorkspaceBuffer w{};
  EXPECT_EQ(workspaceSlug("  My Project!! ", std::nullopt, w), "my-project");
  EXPECT_EQ(workspaceSlug("----", std::nullopt, w), "");
  // The two bytes of the accented letter, the spaces and the dashes form one run and become a
  // single dash.
  EXPECT_EQ(workspaceSlug("caf\xc3\xa9 -- bar", std::nullopt, w), "caf-bar");
  EXPECT_EQ(workspaceSlug("\tWork\r\n", std::string_view("/srv/My_App"), w),
            "work--my-app-" + hash4("/srv/My_App"));

  // Out-of-range lengths are cut to fit their buffers, never overflow them.
  std::string long_name(600, 'x');
  EXPECT_EQ(projectSlug("/" + long_name, p).size(), 256u);
  auto ws = workspaceSlug(long_name, std::string_view("/" + long_name), w);
  EXPECT_EQ(ws.size(), 512u);
  for (char c : ws) EXPECT_TRUE(isSlugCharacter(c));
}

TEST(Slug, CanonicalProjectRoot) {
  test::EnvGuard env;
  env.set("HOME", "/home/u");
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"~/src/../work/./x", "/home/u/work/x"}, {"~", "/home/u"},       {"~other/x", "~other/x"},
      {".", "/"},                              {"a/./b/", "a/b"},      {"/../..", "/"},
      {"//srv///p", "/srv/p"},                 {"../a", "a"},
  };
  // A ".." with nothing left to remove is dropped, so "../a" gives "a".
  for (const auto& c : cases) EXPECT_EQ(canonicalizeProjectRootLocal(c.in), c.out) << c.in;
  env.unset("HOME");
  EXPECT_EQ(canonicalizeProjectRootLocal("~/x"), "~/x");
}

}  // namespace
}  // namespace kel::slug
