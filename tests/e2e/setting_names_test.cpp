// The names of a home that the setting verbs write: the program-resume
// switch, the push gateway and terminal-notification settings, a shell's
// labels, the attention store a shell's agent submits to. Whatever another program of the account (or another account)
// left at one of them — a pipe, a link to a file outside the home, a
// directory, another account's file — the verb that sets or reads it stops
// within its deadline, says which file is in the way and what to do, leaves
// a link's target as it was, and works once the file is moved aside as the
// sentence says.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/account_home.h"
#include "support/temp_home.h"

namespace kel::setting_names_test {

enum class Kind { fifo, symlink, directory, foreign };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::fifo: return "a pipe";
    case Kind::symlink: return "a link";
    case Kind::directory: return "a directory";
    case Kind::foreign: return "another account's file";
  }
  return "?";
}

class SettingNames : public test::AccountHomeTest {
 protected:
  // Puts `kind` at `path`; false when it could not be made.
  bool plant(const std::string& path, Kind kind) {
    switch (kind) {
      case Kind::fifo: return ::mkfifo(path.c_str(), 0600) == 0;
      case Kind::symlink: return ::symlink(target_.c_str(), path.c_str()) == 0;
      case Kind::directory: return ::mkdir(path.c_str(), 0700) == 0;
      case Kind::foreign:
        test::writeFile(path, "on");
        return ::chown(path.c_str(), other_->pw_uid, other_->pw_gid) == 0 && ::chmod(path.c_str(), 0600) == 0;
    }
    return false;
  }

  test::TempDir outside_;
  std::string target_ = outside_.path() + "/link-target";
  const passwd* other_ = ::geteuid() == 0 ? ::getpwnam("kel-test") : nullptr;
};

TEST_F(SettingNames, WhatLiesAtASettingsNameIsToldWithARemedyThatWorks) {
  auto made = within({"new", "--no-attach", "--exec", "--", "/bin/sh"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string backing = made.out.substr(0, made.out.find('\n'));
  ASSERT_EQ(within({"label", backing, "role=kept"}).status, 0);

  struct Row {
    std::string name;
    std::vector<std::string> verb;
    // Run from within the shell (its session in the environment).
    bool in_shell = false;
  };
  const std::vector<Row> rows = {
      {"program-resume", {"config", "program-resume", "off"}},
      {"program-resume", {"config", "program-resume"}},
      {"push-terminal-notifications", {"push", "config", "--terminal-notifications", "off"}},
      {"push-terminal-notifications", {"push", "config"}},
      {"push-gateway-url", {"push", "config", "--gateway", "off"}},
      {"push-gateway-url", {"push", "config"}},
      {"dod/state/" + backing + "/kel-labels", {"label", backing, "role=set"}},
      {"dod/state/" + backing + "/kel-labels", {"label", backing}},
      {"attention.json", {"attention", "--state", "working"}, true},
  };
  auto verb = [&](const Row& row) {
    if (!row.in_shell) return within(row.verb);
    std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "30", KEL_BINARY};
    argv.insert(argv.end(), row.verb.begin(), row.verb.end());
    return test::run(argv, {"KEL_HOME=" + home_.path(), "KEL_ATTENTION_HOME", "DOD_SESSION=" + backing});
  };
  std::vector<Kind> kinds = {Kind::fifo, Kind::symlink, Kind::directory};
  if (other_ != nullptr) kinds.push_back(Kind::foreign);
  int n = 0;
  for (const Row& row : rows) {
    for (Kind kind : kinds) {
      const std::string path = home_.path() + "/" + row.name;
      std::string words;
      for (const auto& w : row.verb) words += " " + w;
      SCOPED_TRACE(std::string(kindName(kind)) + " at " + row.name + ", kel" + words);
      test::writeFile(target_, "untouched\n");
      ASSERT_EQ(::chmod(target_.c_str(), 0644), 0);
      const std::string original = outside_.path() + "/original." + std::to_string(n++);
      std::error_code ec;
      std::filesystem::rename(path, original, ec);
      const bool had = !ec;
      ASSERT_TRUE(plant(path, kind)) << path;

      auto refused = verb(row);
      EXPECT_NE(refused.status, 137) << "the verb did not answer within its deadline";
      EXPECT_NE(refused.status, 0) << refused.out;
      EXPECT_NE(refused.err.find(path + " is not a regular file of this account that kel may use ("),
                std::string::npos)
          << refused.err;
      EXPECT_NE(refused.err.find("move it aside, then retry"), std::string::npos) << refused.err;
      EXPECT_EQ(test::readFile(target_), "untouched\n") << "written through the name";
      struct stat st{};
      ASSERT_EQ(::stat(target_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u) << "the mode changed through the name";

      // The remedy as the sentence gives it: the thing moved aside, the verb
      // typed again.
      std::filesystem::rename(path, outside_.path() + "/aside." + std::to_string(n));
      if (had) std::filesystem::rename(original, path);
      auto typed = verb(row);
      EXPECT_EQ(typed.status, 0) << "after moving it aside: " << typed.err;
    }
  }
  auto labels = within({"label", backing});
  EXPECT_EQ(labels.out, "role=set\n") << labels.err;
}

}  // namespace kel::setting_names_test
