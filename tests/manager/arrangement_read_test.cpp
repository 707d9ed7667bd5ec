// Reading the arrangement file and its presentation records: a table of
// documents with the value or refusal each gives, the warnings of dropped
// parts, tab ids handed out afresh, split nodes written back, and the
// backing references of a record in their order.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "manager/session_manager.h"
#include "manager/window_restore.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::test {
namespace arrangement_read_test {

using session_manager::readLocalArrangement;
using window_restore::OwnedPresentation;

// Wraps the varying parts in the members common to these documents. The arguments are pasted as
// raw JSON: `version` can therefore be quoted text, and `extra` has to bring its own leading
// comma.
std::string doc(std::string_view version, std::string_view windows, std::string_view extra = "",
                std::string_view intents = "[]") {
  return "{\"version\":" + std::string(version) + ",\"tree\":{\"shellPrefix\":\"kel-\",\"windows\":[" +
         std::string(windows) + "]},\"closeIntents\":" + std::string(intents) + std::string(extra) + "}";
}

// A tab holding a single leaf. It has no tab id, since the reader assigns those itself.
std::string leafTab(std::string_view name) {
  return "{\"tree\":{\"type\":\"leaf\",\"shell\":\"" + std::string(name) + "\"}}";
}

// A closed window record. The anchors in `presentation` have to agree with the shells in `tabs`;
// the table below gets TabLayoutMismatch when they do not.
std::string closed(int id, std::string_view tabs, std::string_view presentation) {
  return "{\"id\":" + std::to_string(id) + ",\"closedAt\":\"t\",\"presentation\":" + std::string(presentation) +
         ",\"tabs\":[" + std::string(tabs) + "]}";
}

// A member without its braces, for pasting into a larger object. A closed record is refused
// without a frame, so the closed cases that test something else include it.
constexpr std::string_view kFrame = R"("frame":{"x":0,"y":0,"width":10,"height":10})";

// A private home directory holding one arrangement, written and read under the slug w-1.
struct Fixture {
  TempDir dir;
  Result<std::optional<session_manager::LocalArrangement>> read(const std::string& text) {
    std::filesystem::create_directories(dir.path() + "/arrangements");
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the next line reads it.
    std::ofstream(dir.path() + "/arrangements/w-1.json", std::ios::binary) << text;
    return readLocalArrangement(dir.path(), "w-1");
  }
};

// Each row gives a document and either acceptance or one refusal. Version 2 requires
// borrowedShells where version 1 does not. A version above 2 is reported as a future schema even
// though the tree is missing, so the version is judged before the remaining members.
TEST(ArrangementRead, DocumentTable) {
  std::string many_closed;
  for (int i = 0; i < 17; ++i) {
    if (i > 0) many_closed += ',';
    // The ids run from 100 to 116 without a repeat, which keeps the duplicate-id rule out of the
    // case about having 17 records.
    many_closed += closed(100 + i, leafTab("a"), std::string("{") + std::string(kFrame) +
                                                     R"(,"tabs":[{"anchor":"a"}]})");
  }
  struct Row {
    const char* name;
    std::string text;
    std::optional<Error> refusal;  // none: accepted
    // Text that must appear on stderr. Null means that the warning is not looked at, not that
    // there must be none.
    const char* warning = nullptr;
  } rows[] = {
      {"v1 empty", doc("1", ""), std::nullopt},
      {"v2 without borrowed shells", doc("2", ""), Error::ArrangementCorrupt},
      {"v2 with borrowed shells", doc("2", "", ",\"borrowedShells\":[]"), std::nullopt},
      {"v2 borrowed non-string", doc("2", "", ",\"borrowedShells\":[1]"), Error::ArrangementCorrupt},
      {"v3 unknown members", R"({"version":3,"whatever":{"new":true}})", Error::ArrangementFutureSchema,
       "schema is newer than this build"},
      {"version as text", doc("\"2\"", "", ",\"borrowedShells\":[]"), Error::ArrangementCorrupt},
      {"version 0", doc("0", ""), Error::ArrangementCorrupt},
      {"two trees", R"({"version":1,"tree":{"shellPrefix":"","windows":[]},"tree":{},"closeIntents":[]})",
       Error::ArrangementCorrupt, "err=DuplicateField"},
      {"not json", "{\"version\":1,", Error::ArrangementCorrupt, "decode failed"},
      {"window id too large", doc("1", "{\"id\":4294967295,\"tabs\":[" + leafTab("a") + "]}"),
       Error::ArrangementCorrupt},
      {"window id negative", doc("1", "{\"id\":-1,\"tabs\":[" + leafTab("a") + "]}"), Error::ArrangementCorrupt},
      {"unknown kind", doc("1", "{\"id\":1,\"kind\":\"odd\",\"tabs\":[" + leafTab("a") + "]}"),
       Error::ArrangementCorrupt},
      {"shell not a string", doc("1", R"({"id":1,"tabs":[{"tree":{"type":"leaf","shell":5,"dod":"a"}}]})"),
       Error::ArrangementCorrupt},
      {"ratio as text",
       doc("1", R"({"id":1,"tabs":[{"tree":{"type":"split","direction":"vertical","ratio":"0.5",)"
                R"("left":{"type":"leaf","shell":"a"},"right":{"type":"leaf","shell":"b"}}}]})"),
       Error::ArrangementCorrupt},
      {"17 closed records", doc("1", "", ",\"closedWindows\":[" + many_closed + "]"), Error::ArrangementCorrupt},
      {"closed id of a live window",
       doc("1", "{\"id\":1,\"tabs\":[" + leafTab("a") + "]}",
           ",\"closedWindows\":[" + closed(1, leafTab("b"), std::string("{") + std::string(kFrame) +
                                                          R"(,"tabs":[{"anchor":"b"}]})") + "]"),
       Error::ArrangementCorrupt},
      {"closed anchor twice",
       doc("1", "",
           ",\"closedWindows\":[" +
               closed(3, leafTab("a") + "," + leafTab("b"),
                      std::string("{") + std::string(kFrame) + R"(,"tabs":[{"anchor":"a"},{"anchor":"a"}]})") +
               "]"),
       Error::ArrangementCorrupt, "err=TabLayoutMismatch"},
      {"closed without frame",
       doc("1", "", ",\"closedWindows\":[" + closed(3, leafTab("a"), R"({"tabs":[{"anchor":"a"}]})") + "]"),
       Error::ArrangementCorrupt, "err=TabLayoutMismatch"},
      {"seed for no window", doc("1", "", R"(,"presentationSeeds":[{"windowId":4,"presentation":{}}])"),
       Error::ArrangementCorrupt},
  };
  for (auto& row : rows) {
    // A new directory and a new capture per row, so neither a file nor a warning carries over from
    // the row before.
    Fixture f;
    FdCapture err(2);
    auto read = f.read(row.text);
    const std::string text = err.finish();
    if (!row.refusal) {
      ASSERT_TRUE(read) << row.name << ": " << errorName(read.error()) << "\n" << text;
      // Two layers are unwrapped: the result says whether reading worked, the optional whether
      // there was an arrangement at all.
      ASSERT_TRUE(*read) << row.name;
    } else {
      ASSERT_FALSE(read) << row.name;
      EXPECT_EQ(read.error(), *row.refusal) << row.name;
    }
    if (row.warning) {
      EXPECT_NE(text.find(row.warning), std::string::npos) << row.name << "\n" << text;
    }
  }
}

// Damage that can be dropped does not refuse the file. The input has two normal windows, window 7
// without tabs, a recovered window 3 that repeats s2.g1, and four close intents of which one is a
// repeat and two are malformed.
TEST(ArrangementRead, DroppedPartsAndFreshTabIds) {
  Fixture f;
  FdCapture err(2);
  auto read = f.read(doc("1",
                         "{\"id\":1,\"tabs\":[" + leafTab("s1.g1") + "]},{\"id\":2,\"tabs\":[" + leafTab("s2.g1") +
                             "," + leafTab("s3.g1") + "]},{\"id\":7,\"tabs\":[]}," +
                             R"({"id":3,"kind":"recovered","tabs":[{"tree":{"type":"leaf","dod":"s2.g1"}},)" +
                             leafTab("s9.g1") + "]}",
                         "", R"(["s4.g2","s4.g2","s05.g1","bogus"])"));
  const std::string text = err.finish();
  ASSERT_TRUE(read && *read) << (read ? "absent" : errorName(read.error())) << "\n" << text;
  const auto& tree = (*read)->tree;
  ASSERT_EQ(tree.windows.size(), 3u);
  EXPECT_EQ(tree.windows[0].window_id, 1u);
  EXPECT_EQ(tree.windows[1].window_id, 2u);
  // Window 7 is pruned but its id still counts: the next id is 7 + 1 = 8, so a number seen in the
  // file is not handed out again.
  EXPECT_EQ(tree.next_window_id, 8u);
  EXPECT_NE(text.find("1 window(s) with no tabs; pruned ids=7 (corrupt persisted state)"), std::string::npos) << text;
  // The recovered window's copy of s2.g1 goes; its own shell stays.
  ASSERT_EQ(tree.windows[2].tabs.size(), 1u);
  EXPECT_TRUE(tree.windows[2].tabs[0].tree->referencesShell("s9.g1"));
  EXPECT_NE(text.find("held 1 recovered leaf/leaves duplicating an arranged backing"), std::string::npos) << text;
  // The repeated s4.g2 collapses in the set without a warning. s05.g1 has a leading zero and bogus
  // has no such form, and those two make up the count of 2 in the message.
  EXPECT_EQ((*read)->close_intents, (std::set<std::string>{"s4.g2"}));
  EXPECT_NE(text.find("close intents dropped source="), std::string::npos) << text;
  EXPECT_NE(text.find("count=2 ids=s05.g1,bogus;"), std::string::npos) << text;
  // Tab ids are unique over the whole tree, not per window. Window 1 gets 1 and window 2 gets 2
  // and 3; the recovered window takes 4 and 5 before its duplicate tab is dropped, which leaves
  // the gap at 4.
  std::vector<std::uint32_t> ids;
  for (const auto& w : tree.windows) {
    for (const auto& t : w.tabs) ids.push_back(t.id);
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 5}));
}

// Reading and writing are not textually symmetrical: a leaf may come in with shell_name but goes
// out with shell, and ratios are printed with six decimals, so 1 becomes 1.000000.
TEST(ArrangementRead, SplitNodesWriteBackCompact) {
  Fixture f;
  auto read = f.read(doc("1", R"({"id":1,"tabs":[{"tree":{"type":"split","direction":"horizontal","ratio":1,)"
                              R"("left":{"type":"leaf","shell":"a\"b"},"right":{"type":"split","direction":)"
                              R"("vertical","ratio":0.5,"left":{"type":"leaf","shell_name":"c"},)"
                              R"("right":{"type":"leaf","shell":"d"}}}}]})"));
  ASSERT_TRUE(read && *read);
  std::string out;
  (*read)->tree.windows[0].tabs[0].tree->writeJson(out);
  EXPECT_EQ(out,
            R"({"type":"split","direction":"horizontal","ratio":1.000000,"left":{"type":"leaf","shell":"a\"b"},)"
            R"("right":{"type":"split","direction":"vertical","ratio":0.500000,"left":{"type":"leaf","shell":"c"},)"
            R"("right":{"type":"leaf","shell":"d"}}})");
  // References follow the leaves from left to right. Their values are reached through pointers, so
  // `read` has to stay alive while they are used.
  auto refs = (*read)->tree.backingReferences();
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(*refs[0].value, "a\"b");
  EXPECT_EQ(*refs[2].value, "d");
}

// A missing file is a normal first state: the read succeeds with an empty optional. An empty slug,
// by contrast, is an error, since it names no workspace.
TEST(ArrangementRead, MissingFileIsNoArrangement) {
  TempDir dir;
  auto read = readLocalArrangement(dir.path(), "w-1");
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  EXPECT_EQ(readLocalArrangement(dir.path(), "").error(), Error::EmptyWorkspaceSlug);
}

// Members may be absent or null, but what is present is checked closely: sizes must be positive,
// repeated and unknown members have their own errors, and a token of 0 or 129 characters is
// refused. Within a group neither a slot number nor an anchor may occur twice. Whole numbers may
// be written as 3.0 or as the text "7", and a selectedSlot that matches no listed slot is still
// accepted.
TEST(PresentationRecord, ParseTable) {
  struct Row {
    std::string text;
    std::optional<Error> error;
  } rows[] = {
      {"{}", std::nullopt},
      {R"({"frame":null,"selectedTabBackingID":null,"tabs":[],"group":null})", std::nullopt},
      {R"({"frame":{"x":0,"y":0,"width":0,"height":1}})", Error::InvalidJson},
      {R"({"frame":{"x":"nan","y":0,"width":1,"height":1}})", Error::InvalidJson},
      {R"({"frame":{"x":0,"y":0,"width":1}})", Error::MissingField},
      {R"({"version":1})", Error::UnknownField},
      {R"({"tabs":[],"tabs":[]})", Error::DuplicateField},
      {R"({"group":{"token":"","slots":[],"selectedSlot":0}})", Error::InvalidJson},
      {R"({"group":{"token":")" + std::string(129, 't') + R"(","slots":[],"selectedSlot":0}})", Error::InvalidJson},
      {R"({"group":{"token":"t","slots":[{"anchor":"a","slot":0},{"anchor":"b","slot":0}],"selectedSlot":0}})",
       Error::InvalidJson},
      {R"({"group":{"token":"t","slots":[{"anchor":"a","slot":0},{"anchor":"a","slot":1}],"selectedSlot":0}})",
       Error::InvalidJson},
      {R"({"group":{"token":"t","slots":[{"anchor":"a","slot":3.0}],"selectedSlot":"7"}})", std::nullopt},
      {std::string(OwnedPresentation::kMaxText + 1, ' '), Error::InvalidJson},
  };
  for (const auto& row : rows) {
    auto parsed = OwnedPresentation::parse(row.text);
    if (!row.error) {
      EXPECT_TRUE(parsed) << row.text.substr(0, 80) << ": " << errorName(parsed.error());
    } else {
      ASSERT_FALSE(parsed) << row.text.substr(0, 80);
      EXPECT_EQ(parsed.error(), *row.error) << row.text.substr(0, 80);
    }
  }
  // Numbers may also arrive as text, and in exponent form: "12.5" reads as 12.5 and 1e2 as 100.
  auto half = OwnedPresentation::parse(R"({"frame":{"x":"12.5","y":-3,"width":1e2,"height":2}})");
  ASSERT_TRUE(half);
  EXPECT_EQ(half->parsed.frame->x, 12.5);
  EXPECT_EQ(half->parsed.frame->width, 100.0);

  // One tab more than the 4,096 allowed. The anchors repeat on purpose: parsing a record alone
  // does not compare them, while reading a closed window does.
  std::string tabs = "[";
  for (int i = 0; i < 4097; ++i) tabs += std::string(i ? "," : "") + R"({"anchor":"a"})";
  EXPECT_EQ(OwnedPresentation::parse(R"({"tabs":)" + tabs + "]}").error(), Error::InvalidJson);
  // Cutting at the last comma removes exactly the last entry, because the entries contain no comma
  // themselves. The remaining 4,096 tabs are accepted.
  tabs = tabs.substr(0, tabs.rfind(','));
  EXPECT_TRUE(OwnedPresentation::parse(R"({"tabs":)" + tabs + "]}"));
}

// The order is the selected tab, then each tab's anchor followed by its focused backing if it has
// one, then the group's slots. Repeats are kept, so t1 and t3 appear twice, once for the tab and
// once for the slot.
TEST(PresentationRecord, ReferencesInRecordOrder) {
  auto parsed = OwnedPresentation::parse(
      R"({"selectedTabBackingID":"sel","tabs":[{"anchor":"t1"},{"anchor":"t2","focusedBackingID":"f2"},)"
      R"({"anchor":"t3"}],"group":{"token":"g","slots":[{"anchor":"t1","slot":0},{"anchor":"t3","slot":1}],)"
      R"("selectedSlot":1}})");
  ASSERT_TRUE(parsed) << errorName(parsed.error());
  std::vector<window_restore::Reference> refs;
  parsed->appendReferences(refs);
  std::vector<std::string> names;
  for (const auto& r : refs) names.push_back(*r.value);
  EXPECT_EQ(names, (std::vector<std::string>{"sel", "t1", "t2", "f2", "t3", "t1", "t3"}));
  // Entry 3 is f2, the focused backing of the second tab. Replacing through the reference changes
  // the record itself, so code that renames a backing has to go through every reference, repeats
  // included.
  refs[3].replace("s8.g2");
  EXPECT_EQ(parsed->parsed.tabs[1].focusedBackingID, "s8.g2");
  // A reference points back to the record it came from, which therefore must not be moved or
  // destroyed while the list is in use.
  EXPECT_EQ(refs[0].presentation, &*parsed);
}

}  // namespace
}  // namespace kel::test
