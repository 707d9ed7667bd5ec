// The pure parts of the home agent's host selection: remote homes
// normalized into selectors, failure texts and the step lines `down`
// prints.
#include <gtest/gtest.h>

#include "cli/home_agent_host.h"

namespace kel::test {
namespace home_agent_host_test {

namespace host = home_agent_host;

// A table of paths goes through the selector first, then fixed inputs go through the failure and
// step-line builders, whose output is compared byte for byte because `down` prints it. The pieces
// build on each other: a Failure's text becomes the parenthesised part of a failed or unknown step
// line.
TEST(HomeAgentHost, SelectorsFailuresAndStepLines) {
  struct Row {
    std::string path;
    std::optional<std::string> selector;
  } rows[] = {
      {"/home//u/./x/", "/home/u/x"},
      {"~/", "~/"},
      {"~/.kel-t/", "~/.kel-t"},
      {"/", "/"},
      {"rel", std::nullopt},
      {"~user/x", std::nullopt},
      {"/a/../b", std::nullopt},
      {"/a\tb", std::nullopt},
      {"", std::nullopt},
      {"/" + std::string(2048, 'a'), std::nullopt},
  };
  // Accepted paths lose doubled slashes, "." parts and the trailing slash, so "/home//u/./x/"
  // becomes "/home/u/x", while "/" and "~/" keep theirs. A ".." part is refused rather than
  // resolved.
  for (const auto& row : rows) {
    auto s = host::HomeSelector::init(row.path);
    if (row.selector) {
      ASSERT_TRUE(s) << row.path;
      EXPECT_EQ(s->text, *row.selector) << row.path;
    } else {
      ASSERT_FALSE(s) << row.path;
      EXPECT_EQ(s.error(), Error::InvalidRemoteHome) << row.path;
    }
  }

  EXPECT_EQ(host::Failure::init("EnrollmentRevisionConflict").text, "EnrollmentRevisionConflict");
  EXPECT_EQ(host::Failure::init("HomeSelectorUnavailable").text,
            "HomeSelectorUnavailable: cannot resolve a unique enrolled home locally; use its recorded canonical path "
            "or enrollment selector");
  // A text of 257 characters is replaced by a fixed name instead of being cut.
  EXPECT_EQ(host::Failure::init(std::string(257, 'x')).text, "InvalidHomeSourceControl");

  using Kind = host::Step::Kind;
  EXPECT_EQ(host::stepLine("Home signer suspension", {Kind::complete, {}}), "Home signer suspension: complete.");
  EXPECT_EQ(host::stepLine("Home transport retirement", {Kind::not_attempted, {}}),
            "Home transport retirement: not attempted.");
  EXPECT_EQ(host::stepLine("Home signer suspension", {Kind::failed, host::Failure::init("EnrollmentRevisionConflict")}),
            "Home signer suspension: failed (EnrollmentRevisionConflict).");
  EXPECT_EQ(host::stepLine("Home signer suspension", {Kind::not_applicable, {}}), "Home signer suspension: not enrolled.");
  // The error of an unresolved home lands in the suspension step as unknown, and retirement stays
  // not attempted, so the whole cannot count as complete.
  const auto unresolved = host::Down::unresolved(Error::InvalidRemoteHome);
  EXPECT_EQ(host::stepLine("Home signer suspension", unresolved.suspension),
            "Home signer suspension: unknown (InvalidRemoteHome).");
  EXPECT_EQ(unresolved.retirement.kind, Kind::not_attempted);
  EXPECT_FALSE(unresolved.complete());
}

}  // namespace home_agent_host_test
}  // namespace kel::test
