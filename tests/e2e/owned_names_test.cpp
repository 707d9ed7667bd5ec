// A used home in which another program of the account put a named pipe, a
// symbolic link or a directory at a name that the daemon's start reads or
// locks beside the session state: the home agent's registry locks, the
// recorded host name, the home's source record. With the daemon stopped,
// `kel ls` must start it again and list the running shell within a
// deadline, and `kel new --no-attach` must still start one; a link's target
// is left as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/account_home.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/listed_shells.h"
#include "support/temp_home.h"

namespace kel::owned_names_test {

using OwnedNames = test::AccountHomeTest;

TEST_F(OwnedNames, APipeALinkOrADirectoryAtANameStallsNoVerbAndHidesNoShell) {
  auto made = within({"new", "--no-attach", "--exec", "--", "/bin/sh"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string backing = made.out.substr(0, made.out.find('\n'));
  const std::string names[] = {"local/home-agent-enrollment.json.lock", "local/home-agent-source.json.lock",
                               "host-name", "source-uuid"};
  for (const std::string& name : names) ASSERT_TRUE(std::filesystem::exists(home_.file(name))) << name;
  struct Kind {
    const char* what;
    std::function<void(const std::string& at, const std::string& copy)> plant;
  } kinds[] = {
      {"a named pipe", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a link to a copy", [](const std::string& at, const std::string& copy) {
         ASSERT_EQ(::symlink(copy.c_str(), at.c_str()), 0);
       }},
      {"a directory", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); }},
  };
  int started = 0;
  for (const std::string& name : names) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(name + ": " + kind.what);
      const std::string at = home_.file(name);
      const std::string aside = account_.file("aside");
      const std::string copy = account_.file("copy");
      ASSERT_EQ(::rename(at.c_str(), aside.c_str()), 0);
      const std::string sound = test::readFile(aside);
      test::writeFile(copy, sound);
      ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
      kind.plant(at, copy);

      ASSERT_EQ(within({"daemon", "--stop"}).status, 0);
      auto listed = within({"ls"});
      EXPECT_EQ(listed.status, 0) << listed.err;
      EXPECT_TRUE(test::listedByBacking(listed.out, backing)) << listed.out << listed.err;
      EXPECT_EQ(listed.out.find("No shells found"), std::string::npos) << listed.out;
      auto next = within({"new", "--no-attach", "--exec", "--", "/bin/sh"});
      EXPECT_EQ(next.status, 0) << next.err;
      if (next.status == 0) ++started;
      EXPECT_EQ(test::readFile(copy), sound);

      std::filesystem::remove_all(at);
      ASSERT_EQ(::rename(aside.c_str(), at.c_str()), 0);
      ::unlink(copy.c_str());
    }
  }
  EXPECT_EQ(started, 12);
}

// The host registry is read before any verb reaches a daemon: whatever is
// no file of this account at its name is refused at once, naming the file
// and what to do, and doing that lets the verbs answer again.
TEST_F(OwnedNames, AnythingButAFileAtTheHostRegistryIsRefusedAtOnceNamingIt) {
  auto made = within({"new", "--no-attach", "--exec", "--", "/bin/sh"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string at = home_.file("config.json");
  const std::string copy = account_.file("copy");
  // A link is refused whatever it leads to.
  test::writeFile(copy, std::filesystem::exists(at) ? test::readFile(at) : "{}");
  ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
  ::unlink(at.c_str());
  struct Kind {
    const char* what;
    const char* error;
    std::function<void()> plant;
  } kinds[] = {
      {"a named pipe", "PrivateFileNotRegular", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a link to a copy", "SymLinkLoop", [&] { ASSERT_EQ(::symlink(copy.c_str(), at.c_str()), 0); }},
      {"a directory", "PrivateFileNotRegular", [&] { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    // The daemon writes the registry again once the verbs answer.
    std::filesystem::remove_all(at);
    kind.plant();
    const std::string said = "kel: " + at + " is not a regular file of this account that kel may use (" +
                             kind.error + "): move it aside, then retry\n";
    for (std::vector<std::string> verb : {std::vector<std::string>{"ls"}, {"new", "--no-attach"}}) {
      auto refused = within(verb);
      EXPECT_EQ(refused.status, 1) << refused.err;
      EXPECT_TRUE(refused.err.ends_with(said)) << refused.err;
    }
    ASSERT_EQ(::rename(at.c_str(), account_.file("aside").c_str()), 0);
    auto listed = within({"ls"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(test::listedByBacking(listed.out, made.out.substr(0, made.out.find('\n')))) << listed.out;
    std::filesystem::remove_all(account_.file("aside"));
  }
}

}  // namespace kel::owned_names_test
