/*
 * Exercises the loading of the user's configuration and the TOML layer under it. The ConfigFile
 * tests write text to a temporary file and load it from there, varying the content, the mode or
 * the owner. Some wrongly typed values are dropped and others refuse the whole file, and the tests
 * pin which is which. The Toml tests work on strings directly: the detail left by a failed parse,
 * and line lookups that take the raw text instead of a parsed document.
 */
#include "base/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/toml.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace kel::config {
namespace config_test {

class ConfigFile : public testing::Test {
 protected:
  // Rewrites the same file on each call, so one test can load many texts in turn. The explicit
  // 0600 keeps the umask from deciding whether the file is refused as writable by others.
  Result<KelConfig> load(const std::string& text) {
    test::writeFile(path_, text);
    ::chmod(path_.c_str(), 0600);
    return loadConfigFrom(path_);
  }
  // Must stay declared before path_, whose initialiser uses it; members are built in declaration
  // order.
  test::TempDir dir_;
  std::string path_ = dir_.file("config.toml");
};

TEST_F(ConfigFile, HostsAreRead) {
  auto c = load(R"(
title = "ignored"
[hosts.dev]
ssh = "me@dev.example"
project_root = "~/src"
term = "xterm-256color"
forward_agent = true
[hosts.odd]
ssh = 5
forward_agent = "yes"
term = ""
[hosts]
plain = 3
inline = { ssh = "i" }
)");
  ASSERT_TRUE(c) << errorName(c.error());
  // dev, odd and inline are tables and count; plain is an integer and is skipped without failing
  // the load.
  ASSERT_EQ(c->hosts.size(), 3u);
  const auto& dev = c->hosts.at("dev");
  EXPECT_EQ(dev.ssh, "me@dev.example");
  EXPECT_EQ(dev.project_root, "~/src");
  EXPECT_EQ(dev.term, "xterm-256color");
  EXPECT_TRUE(dev.forward_agent);
  // A wrongly typed ssh or forward_agent and an empty term fall back to unset or false. An integer
  // term is stricter: it refuses the file, as the next test shows.
  const auto& odd = c->hosts.at("odd");
  EXPECT_FALSE(odd.ssh);
  EXPECT_FALSE(odd.term);
  EXPECT_FALSE(odd.forward_agent);
  EXPECT_EQ(c->hosts.at("inline").ssh, "i");
  EXPECT_FALSE(c->hosts.contains("plain"));
}

TEST_F(ConfigFile, Refusals) {
  const std::string refused[] = {
      "[hosts.a]\nterm = \"" + std::string(33, 'x') + "\"\n",
      "[hosts.a]\nterm = \"xterm 256\"\n",
      "[hosts.a]\nterm = 5\n",
      "when = 1979-05-27T07:32:00Z\n",
      "[hosts.a\n",
      "a = \"\xff\"\n",
  };
  for (const auto& text : refused) EXPECT_EQ(load(text).error(), Error::InvalidConfig) << text;
  // The comment line is 17 bytes with its newline, so this text is exactly 1048576 bytes and is
  // accepted; one byte more is refused.
  EXPECT_TRUE(load("# just a comment\n" + std::string(1048576 - 17, ' ')));
  EXPECT_EQ(load(std::string(1048577, ' ')).error(), Error::InvalidConfig);

  // Missing: an empty configuration.
  auto none = loadConfigFrom(dir_.file("absent.toml"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->hosts.empty());

  // Writable by group or others: refused.
  test::writeFile(path_, "[hosts.a]\nssh = \"x\"\n");
  // 0620 adds only group write, 0602 only write for others. The accepted 0644 below shows that
  // being readable by others is no reason to refuse.
  for (mode_t mode : {0620, 0602, 0666}) {
    ::chmod(path_.c_str(), mode);
    EXPECT_EQ(loadConfigFrom(path_).error(), Error::InvalidConfig) << std::oct << mode;
  }
  ::chmod(path_.c_str(), 0644);
  EXPECT_TRUE(loadConfigFrom(path_));
  // A directory in its place.
  EXPECT_EQ(loadConfigFrom(dir_.path()).error(), Error::InvalidConfig);
}

TEST_F(ConfigFile, NotOwnedByTheUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  test::writeFile(path_, "[hosts.a]\nssh = \"x\"\n");
  ::chmod(path_.c_str(), 0644);
  // Root can still read the file and 0644 is an accepted mode, so the refusal comes from the owner
  // alone.
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(loadConfigFrom(path_).error(), Error::InvalidConfig);
}

TEST(ConfigPath, DefaultPath) {
  test::EnvGuard env;
  env.set("HOME", "/home/u");
  EXPECT_EQ(defaultConfigPath(), "/home/u/.config/kel/config.toml");
  // An empty HOME is used as it stands, which gives a path at the root; only an unset HOME takes
  // the fallback.
  env.set("HOME", "");
  EXPECT_EQ(defaultConfigPath(), "/.config/kel/config.toml");
  env.unset("HOME");
  std::string unset = defaultConfigPath();
  EXPECT_NE(unset, "/tmp/kel-config.toml");  // the account database's home
  EXPECT_TRUE(unset.ends_with("/.config/kel/config.toml")) << unset;
}

TEST(Toml, ParseDetails) {
  // One detail object serves all the parses, so fields left over from an earlier kind of failure
  // would show up.
  toml::ParseDetail d;
  auto bad = toml::parseWithErrMsg("a = 1\nb = 2\nc = = 3\n", &d);
  EXPECT_EQ(bad.error(), Error::InvalidSyntax);
  EXPECT_EQ(d.line, 3u);
  EXPECT_TRUE(d.column.has_value());
  EXPECT_TRUE(d.message.starts_with("at 3:")) << d.message;
  EXPECT_FALSE(d.byte_pos);

  EXPECT_FALSE(toml::parseWithErrMsg("ok = \"x\"\nbad = \"\xc0\xaf\"\n", &d));
  // Counted from 0: the first line takes bytes 0 to 8 and `bad = "` takes 9 to 15, so the bad byte
  // is at 16.
  EXPECT_EQ(d.byte_pos, 16u);
  EXPECT_EQ(d.message, "invalid UTF-8 at byte pos 16");
  EXPECT_FALSE(d.line);

  auto doc = toml::parseWithErrMsg("s = \"x\"\ni = -3\nf = 1.5\nb = false\narr = [1, 2]\n[t.u]\nk = 1\n", &d);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(d.message.empty());  // a new parse clears the old detail
  EXPECT_EQ(*doc->root.at("s").string(), "x");
  EXPECT_EQ(*doc->root.at("i").integer(), -3);
  EXPECT_EQ(*doc->root.at("f").floating(), 1.5);
  EXPECT_EQ(*doc->root.at("b").boolean(), false);
  EXPECT_TRUE(doc->root.at("arr").isArray());
  EXPECT_EQ(*doc->root.at("t").table()->at("u").table()->at("k").integer(), 1);
}

TEST(Toml, LineLocators) {
  const std::string text =
      "# comment\n"
      "top = 1\n"
      "hosts.web.ssh = \"w\"\n"
      "\n"
      "[hosts.db]\n"
      "  ssh = \"d\"\n"
      "\"quoted.key\" = 2\n"
      "[other]\n"
      "sub.key = 3\n";
  // A key matches a line whose dotted key starts with it, compared in that direction only, and the
  // line needs an equals sign.
  EXPECT_TRUE(toml::lineHasKey("a.b.c = 1", "a.b"));
  EXPECT_FALSE(toml::lineHasKey("a.b = 1", "a.b.c"));
  EXPECT_FALSE(toml::lineHasKey("a.b", "a.b"));
  EXPECT_EQ(toml::lineOfTopLevelKey(text, "top"), 2u);
  EXPECT_EQ(toml::lineOfTopLevelKey(text, "hosts"), 3u);
  EXPECT_EQ(toml::lineOfTopLevelKey(text, "hosts.db"), 5u);
  EXPECT_EQ(toml::lineOfTableKeyExact(text, "hosts.db", "ssh"), 6u);
  EXPECT_EQ(toml::lineOfTableKeyExact(text, "hosts.db", "\"quoted.key\""), 7u);
  EXPECT_EQ(toml::lineOfTableKeyExact(text, "", "top"), 2u);
  EXPECT_FALSE(toml::lineOfTableKeyExact(text, "", "ssh"));
  EXPECT_EQ(toml::lineOfTableKey(text, "other.sub", "key"), 9u);   // dotted key in the parent table
  EXPECT_EQ(toml::lineOfTableKey(text, "hosts.web", "ssh"), 3u);   // top-level dotted key
  EXPECT_FALSE(toml::lineOfTableKey(text, "hosts.none", "ssh"));
}

}  // namespace
}  // namespace kel::config
