// The verb help texts against the parsers' option tables: each "Options:"
// block names exactly the table's listed options, every option of a table
// reaches its parser (none is refused as unknown), and a word outside the
// table is refused as an unknown option.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli/command.h"

namespace option_table_test {

using namespace kel;
using namespace kel::command;

// The option words named by the left column of a help text's Options block
// ("-h, --help" names two; "--budget-ms=N" names the prefix "--budget-ms=").
std::set<std::string> optionsNamedByHelp(const std::string& text) {
  std::set<std::string> out;
  auto at = text.find("\nOptions:\n");
  if (at == std::string::npos) return out;
  std::size_t pos = at + 10;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.empty()) break;
    EXPECT_EQ(line.rfind("  ", 0), 0u) << line;
    std::string column = line.substr(2, line.find("  ", 2) - 2);
    std::size_t k = 0;
    while (k < column.size()) {
      auto end = column.find_first_of(" ,", k);
      std::string word = column.substr(k, end == std::string::npos ? std::string::npos : end - k);
      k = end == std::string::npos ? column.size() : end + 1;
      if (word.size() < 2 || word[0] != '-' || word == "--") continue;
      if (auto eq = word.find('='); eq != std::string::npos) word.resize(eq + 1);
      out.insert(word);
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// The subcommand words a verb's options follow.
std::vector<std::string> leadFor(std::string_view verb) {
  if (verb == "provenance") return {"match"};
  if (verb == "push") return {"config"};
  if (verb == "app") return {"split"};
  return {};
}

Result<Command> parseLine(const std::vector<std::string>& words, ParseDiagnostics& diag) {
  std::vector<std::string_view> views(words.begin(), words.end());
  return parseCommand(Words(views), diag);
}

// The help table: the verbs that parse their own words and have a help text
// (version and help have texts too, and read their words in the frame).
std::vector<const VerbRow*> verbsWithHelp() {
  std::vector<const VerbRow*> out;
  for (const auto& row : verbTable()) {
    if (!row.help.empty() && row.parse != nullptr) out.push_back(&row);
  }
  return out;
}

TEST(OptionTables, HelpBlockNamesExactlyTheListedOptions) {
  auto verbs = verbsWithHelp();
  ASSERT_EQ(verbs.size(), 24u);
  for (const VerbRow* row : verbs) {
    SCOPED_TRACE(std::string(row->word));
    ASSERT_NE(row->options, nullptr);
    std::set<std::string> listed, names;
    bool previous_listed = false;
    for (const OptionInfo& o : row->options()) {
      EXPECT_TRUE(names.insert(std::string(o.name)).second) << "twice: " << o.name;
      if (o.listing == Listing::with_previous) {
        EXPECT_TRUE(previous_listed) << o.name;
      }
      if (o.listing == Listing::own_line) {
        EXPECT_FALSE(o.summary.empty()) << o.name;
      }
      if (o.listing != Listing::unlisted) listed.insert(std::string(o.name));
      previous_listed = o.listing != Listing::unlisted;
    }
    auto text = commandHelpText(row->word);
    ASSERT_TRUE(text);
    EXPECT_EQ(optionsNamedByHelp(*text), listed);
  }
}

TEST(OptionTables, EveryOptionReachesItsParserAndNoOtherDoes) {
  for (const VerbRow* row : verbsWithHelp()) {
    std::string verb(row->word);
    for (const OptionInfo& o : row->options()) {
      std::vector<std::string> words{verb};
      for (auto& w : leadFor(verb)) words.push_back(w);
      std::string word(o.name);
      if (word.ends_with('=')) word += "1";
      words.push_back(word);
      if (o.takes_value) words.push_back("1");
      SCOPED_TRACE(verb + " " + word);
      ParseDiagnostics diag;
      auto r = parseLine(words, diag);
      if (!r) {
        EXPECT_NE(r.error(), Error::UnknownFlag) << errorName(r.error());
      }
    }
    std::vector<std::string> words{verb};
    for (auto& w : leadFor(verb)) words.push_back(w);
    words.push_back("--not-an-option");
    SCOPED_TRACE(verb + " --not-an-option");
    ParseDiagnostics diag;
    auto r = parseLine(words, diag);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::UnknownFlag);
  }
}

}  // namespace
