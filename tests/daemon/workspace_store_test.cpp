// The daemon's workspace roster store behind workspace_write: the stored
// bytes are exactly the accepted "json" string in a private file, bad slugs
// and bad payloads are refused with the previous roster kept, every slug of
// 1 to 250 characters stores, and a daemon killed in the middle of writes
// leaves the old roster or the new one whole.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/rpc_server.h"
#include "rpc_test_client.h"
#include "support/json.h"
#include "support/temp_home.h"

namespace kel {
namespace workspace_store_test {

using nlohmann::json;

std::string write(const test::ServedHome& served, const std::string& slug, const json& value) {
  return served.call(5, json{{"slug", slug}, {"json", value}}.dump());
}

TEST(WorkspaceStore, StoresExactlyTheAcceptedRoster) {
  test::TempHome home;
  test::ServedHome served(home.path());
  const std::string roster = R"({"version":1,"shellPrefix":"kel-","projectRoot":null,"shells":[{"cmd":"a\nb"}]})";
  EXPECT_EQ(write(served, "a-1", roster), R"({"ok":true})");
  const std::string path = home.path() + "/workspaces/a-1.json";
  EXPECT_EQ(test::readFile(path), roster);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home.path() + "/workspaces").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Every valid length stores, the longest file name being 255 bytes.
  for (std::size_t n : {1, 235, 236, 250}) {
    const std::string slug(n, 'b');
    EXPECT_EQ(write(served, slug, roster), R"({"ok":true})") << n;
    EXPECT_EQ(test::readFile(home.path() + "/workspaces/" + slug + ".json"), roster) << n;
  }
  for (const std::string& slug : {std::string(251, 'a'), std::string("A-1"), std::string("a_1")}) {
    EXPECT_EQ(write(served, slug, "{}"), R"({"error":"InvalidWorkspaceSlug"})") << slug;
  }
  EXPECT_EQ(write(served, "a-1", 5), R"({"error":"'json' must be a string"})");
  // Not JSON: refused, the stored roster stays.
  EXPECT_EQ(write(served, "a-1", "{\"version\":"), R"({"error":"InvalidJson"})");
  EXPECT_EQ(test::readFile(path), roster);
}

TEST(WorkspaceStore, AKilledDaemonLeavesOneWholeRoster) {
  test::TempHome home;
  const std::string path = home.path() + "/workspaces/w.json";
  const std::string a = json{{"version", 1}, {"pad", std::string(200000, 'a')}}.dump();
  const std::string b = json{{"version", 1}, {"pad", std::string(100000, 'b')}}.dump();
  const std::string dir = home.path() + "/workspaces/";
  auto temporaries = [&] {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (std::string_view(e->d_name).starts_with(".roster-")) names.emplace_back(e->d_name);
      }
      ::closedir(d);
    }
    return names;
  };
  std::vector<std::string> left_by_kill;
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    // The kill falls at a random instant of the writes, not of the start:
    // the child says when it serves.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      test::ServedHome served(home.path());
      (void)!::write(ready[1], "r", 1);
      for (int i = 0;; ++i) (void)write(served, "w", i % 2 == 0 ? a : b);
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30000), 1) << "round " << round;
    ::close(ready[0]);
    // What the last kill left was removed before this daemon served.
    for (const auto& name : left_by_kill) EXPECT_NE(::access((dir + name).c_str(), F_OK), 0) << name;
    ::usleep(std::uniform_int_distribution<int>(0, 20000)(rng));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    left_by_kill = temporaries();
    if (::access(path.c_str(), F_OK) != 0) continue;  // killed before the first write
    const std::string text = test::readFile(path);
    ASSERT_TRUE(text == a || text == b) << "round " << round << " size " << text.size();
  }
  // The temporaries of killed writers do not pile up: the next daemon
  // removes them before it serves, and only them.
  ::mkdir(dir.c_str(), 0700);
  for (const char* name : {".roster-123-456.tmp", ".roster-1-x.tmp", "w.json.tmp-123-456", "other.json.tmp-9-9",
                           "w.json.tmp-x-1", "notes.txt"}) {
    test::writeFile(dir + name, "left");
  }
  {
    test::ServedHome served(home.path());
    EXPECT_EQ(write(served, "w", a), R"({"ok":true})");
  }
  std::vector<std::string> left;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") left.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".roster-1-x.tmp", "notes.txt", "w.json", "w.json.tmp-x-1"}));
  EXPECT_EQ(test::readFile(path), a);
}

}  // namespace
}  // namespace kel
