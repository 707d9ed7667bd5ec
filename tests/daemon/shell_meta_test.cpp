// The listing's "shell_meta", "attention" and "viewers": the metadata of
// rows written here, the workload test, and the viewers of a served home.
#include <filesystem>

#include <gtest/gtest.h>

#include "attention/presence.h"
#include "daemon/rpc_server.h"
#include "shell_home.h"
#include "support/env_guard.h"
#include "support/json.h"
#include "support/temp_home.h"

namespace kel::rpc_server {
namespace shell_meta_test {

using nlohmann::json;
using session_liveness::SessionEntry;
using test::ShellHome;

// With no command line, the foreground name alone decides: vim is a workload and zsh is not. A
// recorded command takes over when there is one, so zsh running "zsh -lc 'make test'" counts as
// work while "exec zsh -l" does not. Shell names match in any letter case and after a directory
// path, but "-zsh" with its leading dash is not taken for a shell.
TEST(ShellMeta, ForegroundWorkloadAndShellNames) {
  struct Case {
    std::string fg;
    std::optional<std::string> cmd;
    bool workload;
  } cases[] = {
      {"zsh", "zsh -lc 'make test'", true}, {"zsh", "exec zsh -l", false},
      {"zsh", "exec $SHELL -l", false},     {"bash", "/bin/bash --command ls", true},
      {"zsh", "zsh", false},                {"vim", std::nullopt, true},
      {"zsh", std::nullopt, false},         {"-zsh", std::nullopt, true},
      {"ZSH", std::nullopt, false},         {"/usr/bin/Fish", std::nullopt, false},
      {"  ", std::nullopt, false},          {"bash", "exec bash -c 'top'", true},
  };
  for (const auto& c : cases) EXPECT_EQ(foregroundNamesWorkload(c.fg, c.cmd), c.workload) << c.fg << " / " << c.cmd.value_or("-");
  // Quotes, parentheses and semicolons around the name are stripped before it is compared.
  EXPECT_TRUE(isInteractiveShellName("'(zsh);'"));
  EXPECT_FALSE(isInteractiveShellName(""));
}

// Returns the fragment just as it is spliced into a listing, leading comma included, or "" when no
// slot has anything to report. The walked names are views into rows, so rows must stay unchanged
// until the append is done.
std::string meta(const std::string& home, const std::vector<session_state::ShellSlot>& slots,
                 const std::vector<SessionEntry>& rows) {
  std::vector<std::string_view> walked;
  for (const auto& r : rows) walked.push_back(r.name);
  std::string out;
  appendShellMetaJsonIfAny(out, home, slots, rows, walked);
  return out;
}

TEST(ShellMeta, EntriesLabelsAndColdDirectories) {
  test::EnvGuard env{"HOME"};
  // With this HOME, the directory /home/u/src shortens to "~/src", which is the title the restored
  // row carries below.
  env.set("HOME", "/home/u");
  test::TempHome home;
  auto slot = [](const std::string& id) { return ShellHome::makeSlot(id); };
  SessionEntry clients;
  clients.name = "s1.g1";
  clients.clients_len = 3;
  EXPECT_EQ(meta(home.path(), {slot("s1.g1")}, {clients}), ",\"shell_meta\":{\"s1.g1\":{\"clients\":3}}");
  SessionEntry bare;
  bare.name = "s1.g1";
  EXPECT_EQ(meta(home.path(), {slot("s1.g1")}, {bare}), "");
  // A reservation's row adds nothing.
  EXPECT_EQ(meta(home.path(), {ShellHome::makeSlot("s1.g1", false)}, {clients}), "");

  SessionEntry restored;
  restored.name = "s2.g1";
  restored.title = "~/src";
  restored.restored_title = "vim notes.txt";
  restored.cwd = "/home/u/src";
  restored.foreground = "zsh";
  restored.labels = "";
  // The 14 characters cut off are the comma, the quoted key and the colon, which leaves a bare
  // object that parses by itself.
  auto j = json::parse(meta(home.path(), {slot("s2.g1")}, {restored}).substr(14));
  EXPECT_EQ(j["s2.g1"]["label"], "vim notes.txt");
  // Labels set to an empty string are still written, unlike labels that were never set.
  EXPECT_EQ(j["s2.g1"]["labels"], "");
  EXPECT_EQ(j["s2.g1"]["foreground_workload"], false);
  EXPECT_EQ(j["s2.g1"]["title"], "~/src");

  SessionEntry titled = restored;
  titled.title = "make";
  j = json::parse(meta(home.path(), {slot("s2.g1")}, {titled}).substr(14));
  EXPECT_FALSE(j["s2.g1"].contains("label"));  // the title wins and equals itself

  SessionEntry blanks;
  blanks.name = "s3.g1";
  blanks.title = "   ";
  // A title of blanks is passed through unchanged but is not good enough to serve as a label.
  j = json::parse(meta(home.path(), {slot("s3.g1")}, {blanks}).substr(14));
  EXPECT_EQ(j["s3.g1"]["title"], "   ");
  EXPECT_FALSE(j["s3.g1"].contains("label"));

  // A refusing socket and a socketless shell take the last directory on file.
  std::filesystem::create_directories(home.path() + "/dod/state/s4.g1");
  std::filesystem::create_directories(home.path() + "/dod/state/s5.g1");
  test::writeFile(home.path() + "/dod/state/s4.g1/kel-cwd", "/cold4");
  test::writeFile(home.path() + "/dod/state/s5.g1/kel-cwd", "/cold5");
  SessionEntry refused;
  refused.name = "s4.g1";
  refused.is_error = true;
  refused.error_name = errorName(Error::ConnectionRefused);
  // This row answered, with an empty directory, and s6.g1 has no kel-cwd file either.
  SessionEntry live;
  live.name = "s6.g1";
  live.observed_cwd = "";
  j = json::parse(meta(home.path(), {slot("s4.g1"), slot("s5.g1"), slot("s6.g1"), slot("s7.g1")}, {refused, live})
                      .substr(14));
  EXPECT_EQ(j["s4.g1"]["observed_cwd"], "/cold4");
  // s5.g1 has a slot but no row, so its entry is built from the file alone and reports zero
  // clients.
  EXPECT_EQ(j["s5.g1"], json({{"observed_cwd", "/cold5"}, {"clients", 0}}));
  EXPECT_FALSE(j.contains("s6.g1"));
  EXPECT_FALSE(j.contains("s7.g1"));
}

// An assertion made at 100 with a 30 second lifetime still counts at 130 and is gone at 131. The
// one made at 99 is already 31 seconds old at 130, and its shell disappears from the map instead
// of keeping an empty list. Clients come out sorted, although c2 was asserted before c1.
TEST(ShellMeta, ViewersExpireAfterTheirTtl) {
  presence::Cache cache;
  cache.ttl_sec = 30;
  ASSERT_TRUE(cache.apply({presence::AssertUpdate{"c2", "s1.g1", 100}, presence::AssertUpdate{"c1", "s1.g1", 100},
                           presence::AssertUpdate{"c3", "s0.g1", 99}}));
  std::string out;
  cache.appendViewersJsonMap(out, 130);
  EXPECT_EQ(out, "{\"s1.g1\":[\"c1\",\"c2\"]}");
  // The map is appended to the string, so the earlier text has to go first.
  out.clear();
  cache.appendViewersJsonMap(out, 131);
  EXPECT_EQ(out, "{}");
}

TEST(ShellMeta, ListingCarriesViewersAndTheAttentionMap) {
  ShellHome h({ShellHome::makeSlot("s1.g2")});
  EXPECT_EQ(h.call(14, "{\"client_id\":\"c1\",\"durable_id\":\"s1.g2\"}"), "{\"ok\":true}");
  auto listed = json::parse(h.call(1, ""));
  EXPECT_EQ(listed["viewers"], json({{"s1.g2", {"c1"}}}));
  // With nothing to report the member is an empty object, not a missing one.
  EXPECT_EQ(listed["attention"], json::object());
}

}  // namespace
}  // namespace kel::rpc_server
