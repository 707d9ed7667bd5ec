// The prose help topics printed by `kel help <topic>`: six Markdown documents
// embedded in the executable at build time (sources in src/cli/topics/), each
// opening with a front matter block ("---", "key: value" lines, "---"), and
// the renderer that prints them as plain text for a terminal.
//
// Client process, main thread; no state.
#pragma once

#include <string>
#include <string_view>

namespace kel::help_topics {

struct Topic {
  std::string_view name;
  std::string_view summary;  // the usage page's line
  std::string_view source;   // Markdown with front matter
};

// In the order of their `order` key, which is the usage page's order.
extern const Topic kTopics[6];

// Exact, case-sensitive lookup; null when there is no such topic.
const Topic* find(std::string_view name);

enum class Context { prose = 0, table = 1 };

// One line's inline Markdown as plain text: links become "label (target)",
// backticks and "**" are dropped, "\|" in a table cell is "|".
void writeInline(std::string& out, std::string_view text, Context context);

// The whole topic as plain text (front matter removed).
std::string renderPlain(std::string_view source);

}  // namespace kel::help_topics
