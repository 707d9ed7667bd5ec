// Shell labels: the text rules, the wire form, the merged file, filters,
// JSON rendering and the title test; then method 23 on a served home.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "daemon/shell_label.h"
#include "daemon/shell_labels.h"
#include "shell_home.h"
#include "support/temp_home.h"

namespace kel::shell_labels {
namespace shell_labels_test {

using test::readFile;
using test::ShellHome;
using test::TempHome;
using test::writeFile;

std::string err(Error e) { return std::string(errorName(e)); }
std::string outcome(const Result<Pair>& p) {
  return p ? std::string(p->key) + "|" + std::string(p->value) : err(p.error());
}

TEST(ShellLabelsText, AssignmentsAndTheirRules) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"a=b=c", "a|b=c"},
      {"=x", err(Error::EmptyKey)},
      {"k=", "k|"},
      {"k", err(Error::MalformedAssignment)},
      {"k=a b", err(Error::InvalidValue)},
      {"k=a,b", err(Error::InvalidValue)},
      {"k=\x7f", err(Error::InvalidValue)},
      {"team.name_1-x=1", "team.name_1-x|1"},
      {"Team=1", "Team|1"},
      {"a b=1", err(Error::InvalidKey)},
      {std::string(64, 'k') + "=v", std::string(64, 'k') + "|v"},
      {std::string(65, 'k') + "=v", err(Error::KeyTooLong)},
      {"k=" + std::string(256, 'v'), "k|" + std::string(256, 'v')},
      {"k=" + std::string(257, 'v'), err(Error::ValueTooLong)},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(parseAssignment(c.text)), c.want) << c.text;
}

TEST(ShellLabelsText, WireDecodingAndEncoding) {
  for (std::string bad : {"a=1,,b=2", "a=1,", ",a=1", "a=1,a=2"}) {
    auto d = decodeWire(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error(), Error::MalformedWire) << bad;
  }
  EXPECT_TRUE(decodeWire("")->empty());
  std::string many;
  for (int i = 0; i < 33; ++i) many += (i ? ",k" : "k") + std::to_string(i) + "=v";
  EXPECT_EQ(decodeWire(many).error(), Error::TooManyLabels);
  std::vector<Pair> sorted{{"a", "1"}, {"b", ""}};
  EXPECT_EQ(*encodeWire(sorted), "a=1,b=");
  std::vector<Pair> twice{{"a", "1"}, {"a", "2"}};
  EXPECT_EQ(encodeWire(twice).error(), Error::MalformedWire);
}

TEST(ShellLabelsText, FiltersAndJson) {
  EXPECT_TRUE(matches("a=1", "a=1,b=2"));
  EXPECT_FALSE(matches("a=", "a=1"));
  EXPECT_FALSE(matches("c=1", "a=1"));
  EXPECT_FALSE(matches("a=1", std::nullopt));
  EXPECT_FALSE(matches("bad filter", "a=1"));
  EXPECT_EQ(labelsJsonAlloc("b=2,a=1,b=3"), std::optional<std::string>("{\"b\":\"2\",\"a\":\"1\"}"));
  EXPECT_EQ(labelsJsonAlloc("nothing"), std::optional<std::string>("{}"));
  EXPECT_EQ(labelsJsonAlloc(""), std::nullopt);
  // A damaged file may hold more keys than a label set: each is still one member.
  std::string crowded;
  for (int i = 0; i < 40; ++i) crowded += "k" + std::to_string(i) + "=v,";
  crowded += "k39=again";
  const std::string json = *labelsJsonAlloc(crowded);
  EXPECT_EQ(json.find("\"k39\""), json.rfind("\"k39\"")) << json;
  EXPECT_EQ(json.find("again"), std::string::npos) << json;
  std::string out;
  appendJsonString(out, std::string("\x1b\"\\\t\x7f\xc3\xa9", 7));
  EXPECT_EQ(out, "\"\\u001b\\\"\\\\\\t\\u007f\xc3\xa9\"");
}

TEST(ShellLabelsFile, SetMergesSortsAndReplacesAtomically) {
  TempHome home;
  const std::string dir = home.path() + "/dod/state/s1.g1";
  // The directory and its parents do not exist yet.
  std::vector<Pair> none;
  ASSERT_TRUE(set(dir, std::vector<Pair>{{"c", "3"}, {"a", "1"}}));
  EXPECT_EQ(readFile(dir + "/kel-labels"), "a=1,c=3");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/kel-labels").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(set(dir, std::vector<Pair>{{"b", "2"}}));
  EXPECT_EQ(readFile(dir + "/kel-labels"), "a=1,b=2,c=3");
  ASSERT_TRUE(set(dir, std::vector<Pair>{{"a", "9"}, {"x", ""}}));
  EXPECT_EQ(readFile(dir + "/kel-labels"), "a=9,b=2,c=3,x=");

  // A refused set leaves the file as it was.
  std::vector<Pair> lots;
  std::vector<std::string> keys;
  for (int i = 0; i < 29; ++i) keys.push_back("k" + std::to_string(i));
  for (const auto& k : keys) lots.push_back({k, "v"});
  EXPECT_EQ(set(dir, lots).error(), Error::TooManyLabels);
  EXPECT_EQ(set(dir, std::vector<Pair>{{"bad key", "v"}}).error(), Error::InvalidKey);
  writeFile(dir + "/kel-labels", "a=1,,b");
  EXPECT_EQ(set(dir, std::vector<Pair>{{"z", "1"}}).error(), Error::MalformedWire);
  EXPECT_EQ(readFile(dir + "/kel-labels"), "a=1,,b");

  writeFile(dir + "/kel-labels", "a=1\n");
  EXPECT_EQ(*read(dir), std::optional<std::string>("a=1"));
  writeFile(dir + "/kel-labels", "\n\r\n");
  EXPECT_EQ(*read(dir), std::nullopt);
  EXPECT_EQ(*read(home.path() + "/nowhere"), std::nullopt);
  // No temporary is left behind.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) entries += e.path().filename() != "kel-labels";
  EXPECT_EQ(entries, 0u);
}

TEST(ShellLabelsFile, AParkedFileMovesWithinItsDirectoryAndBack) {
  TempHome home;
  const std::string dir = home.path() + "/d";
  EXPECT_TRUE(park(dir, "s1.g1"));  // no directory: nothing to do
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(park(dir, "s1.g1"));  // no file: nothing to do
  writeFile(dir + "/kel-labels", "a=1");
  ASSERT_TRUE(park(dir, "s1.g1"));
  EXPECT_EQ(readFile(dir + "/.kel-labels-parked-s1.g1"), "a=1");
  writeFile(dir + "/.kel-labels-parked-s0.g9", "old");
  discardParkedExcept(dir, ".kel-labels-parked-s1.g1");
  EXPECT_FALSE(std::filesystem::exists(dir + "/.kel-labels-parked-s0.g9"));
  ASSERT_TRUE(renameWithin(dir, ".kel-labels-parked-s1.g1", "kel-labels"));
  EXPECT_EQ(readFile(dir + "/kel-labels"), "a=1");
  EXPECT_EQ(parkedName(std::string(255, 'b'))->size(), 274u);
  EXPECT_EQ(parkedName(std::string(256, 'b')).error(), Error::NoSpaceLeft);
}

TEST(ShellLabelTitle, TitleThatOnlyShowsTheDirectory) {
  struct Case {
    std::string title;
    bool want;
  } cases[] = {
      {"", true},       {"src", true},         {"~/src", true},      {"box:~/src", true}, {"/home/u/src", true},
      {"vim src", false}, {"my box:~/src", false}, {"  src \n", true}, {"host:", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell_label::titleIsJustTheDirectory(c.title, "/home/u/src", "/home/u"), c.want) << c.title;
  EXPECT_TRUE(shell_label::titleIsJustTheDirectory("~", "/home/u", "/home/u"));
  EXPECT_FALSE(shell_label::titleIsJustTheDirectory("x", "/", std::nullopt));
  EXPECT_FALSE(shell_label::titleIsJustTheDirectory("x", "", std::nullopt));
}

// ---- method 23 ---------------------------------------------------------------------------

constexpr std::uint8_t kLabel = 23;

std::string reply(Error e) { return "{\"error\":\"" + err(e) + "\"}"; }

TEST(ShellLabelMethod, SetsReadsAndGuardsLabels) {
  ShellHome h({ShellHome::makeSlot("s1.g2")});
  const std::string file = h.dod() + "/state/s1.g2/kel-labels";
  EXPECT_EQ(h.call(kLabel, "{\"backing_id\":\"s1.g2\"}"), "{\"backing_id\":\"s1.g2\",\"labels\":null}");
  EXPECT_EQ(h.call(kLabel, "{\"backing_id\":\"s1.g2\",\"expect_backing\":null,\"assignments\":[{\"key\":\"b\","
                           "\"value\":\"2\"}],\"expect_label\":null}"),
            "{\"backing_id\":\"s1.g2\",\"labels\":\"b=2\"}");
  EXPECT_EQ(readFile(file), "b=2");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(h.call(kLabel, "{\"backing_id\":\"s1.g2\",\"expect_label\":\"b=2\",\"assignments\":[{\"key\":\"a\","
                           "\"value\":\"1\"}]}"),
            "{\"backing_id\":\"s1.g2\",\"labels\":\"a=1,b=2\"}");

  std::string many = "[";
  for (int i = 0; i < 33; ++i) many += std::string(i ? "," : "") + "{\"key\":\"k" + std::to_string(i) + "\",\"value\":\"v\"}";
  many += "]";
  struct Case {
    std::string payload;
    std::string reply;
  } cases[] = {
      {"{\"backing_id\":\"s1.g2\",\"expect_label\":\"b=3\",\"assignments\":[{\"key\":\"c\",\"value\":\"1\"}]}",
       reply(Error::LabelMismatch)},
      {"{\"backing_id\":\"s1.g2\",\"expect_label\":\"zz=1\"}", reply(Error::LabelMismatch)},
      {"{\"backing_id\":\"s1.g2\",\"expect_label\":\"nokey\"}", reply(Error::MalformedAssignment)},
      {"{\"backing_id\":\"s9.g9\"}", reply(Error::UnknownLabelBacking)},
      {"{\"backing_id\":\"s1\"}", reply(Error::InvalidLabelBacking)},
      {"{\"backing_id\":\"s1.g2\",\"expect_backing\":\"s1.g3\"}", reply(Error::LabelBackingMismatch)},
      {"{\"backing_id\":\"s1.g2\",\"assignments\":" + many + "}", reply(Error::TooManyLabels)},
      {"{\"backing_id\":\"s1.g2\",\"assignments\":[{\"key\":\"a b\",\"value\":\"1\"}]}", reply(Error::InvalidKey)},
      {"{\"backing_id\":\"s1.g2\",\"assignments\":[{\"key\":\"a\",\"value\":\"1,2\"}]}", reply(Error::InvalidValue)},
      {"{\"backing_id\":\"s1.g2\",\"labels\":\"a=1\"}", reply(Error::InvalidLabelRequest)},
      {"{\"backing_id\":\"s1.g2\",\"backing_id\":\"s1.g2\"}", reply(Error::InvalidLabelRequest)},
      {"{\"backing_id\":5}", reply(Error::InvalidLabelRequest)},
      {"{}", reply(Error::InvalidLabelRequest)},
      {"{", reply(Error::InvalidLabelRequest)},
  };
  for (const auto& c : cases) EXPECT_EQ(h.call(kLabel, c.payload), c.reply) << c.payload;
  // None of the refusals changed the file.
  EXPECT_EQ(readFile(file), "a=1,b=2");
}

}  // namespace
}  // namespace kel::shell_labels
