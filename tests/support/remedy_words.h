// The commands a message tells the user to run, as the user types them:
// every `kel …` it names (quoted in backticks or single quotes, or after
// "run", "with", "retry:" and the like), optional groups dropped, the first
// of alternatives taken, each placeholder filled in. The remedy tables read
// their sentences with it: the parse table (tests/cli) hands the words to
// the command-line parser, the run table (tests/e2e) types them into the
// real kel.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kel::test {

// What a caller puts in place of placeholders ("<argv>" → "true"); a
// placeholder it leaves out gets a sample value, and one nobody knows is
// kept, so the parse names it.
using Fills = std::span<const std::pair<std::string_view, std::string_view>>;

// Every command `message` names, each as the words after "kel".
std::vector<std::vector<std::string>> remediesIn(std::string_view message, Fills own = {});
// "kel" and the words, joined by spaces.
std::string joinedCommand(const std::vector<std::string>& words);
// The text `message` quotes between `open` and the next `close`, after the
// first `after`; empty when absent.
std::string quotedAfter(std::string_view message, std::string_view after, char open, char close);

}  // namespace kel::test
