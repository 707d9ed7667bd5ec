/*
 * Finds a help topic by name and turns its Markdown source into terminal text. renderPlain has
 * body cut the front matter, then walks the rest line by line and picks one form per line.
 * Headings, quotes, prose and table cells pass through writeInline, which appends to the caller's
 * string, while fenced lines are copied without it. What carries over from line to line is whether
 * a fence is open and whether the output already ends in a blank line.
 */
#include "cli/help_topics.h"

#include <vector>

#include "help_topics_data.inc"  // generated: kTopicSource_* from topics/*.md

namespace kel::help_topics {

const Topic kTopics[6] = {
    {"getting-started", "Install, first session, updates, and what persists",
     kTopicSource_getting_started},
    {"command-center", "The attention roster: states, tiers, and sort order",
     kTopicSource_command_center},
    {"agents", "Wire Claude Code, Codex, Grok, or pi into the Command Center",
     kTopicSource_agents},
    {"sessions", "Where shells live, restore, and recovery", kTopicSource_sessions},
    {"ssh-agent", "Which SSH agent a shell signs with, and how to check", kTopicSource_ssh_agent},
    {"keys", "Phone keys, pages, modifiers, and agent recipes", kTopicSource_keys},
};

// The result points into kTopics, so it stays valid for the whole run and is not the caller's to
// free.
const Topic* find(std::string_view name) {
  for (const auto& t : kTopics) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

void writeInline(std::string& out, std::string_view text, Context context) {
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '[') {
      auto close = text.find(']', i + 1);
      if (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == '(') {
        auto paren = text.find(')', close + 2);
        if (paren != std::string_view::npos) {
          // The label is rendered again so markup inside it is dropped too, while the target is
          // copied verbatim: "[**a**](b)" gives "a (b)". The recursion ends because the label is
          // shorter than the text.
          writeInline(out, text.substr(i + 1, close - i - 1), context);
          out += " (";
          out.append(text.substr(close + 2, paren - close - 2));
          out += ")";
          i = paren + 1;
          continue;
        }
      }
      // Without a complete "](...)" the bracket is plain text; only it is consumed, so what
      // follows is still scanned for markup.
      out += c;
      ++i;
    } else if (c == '`') {
      ++i;
    } else if (c == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      i += 2;
    } else if (context == Context::table && c == '\\' && i + 1 < text.size() &&
               text[i + 1] == '|') {
      out += '|';
      i += 2;
    } else {
      out += c;
      ++i;
    }
  }
}

namespace {

std::string_view body(std::string_view source) {
  if (source.starts_with("---\n")) {
    // Starting at 3, the newline of the opening "---", lets an empty block "---\n---\n" match as
    // well.
    auto end = source.find("\n---\n", 3);
    if (end != std::string_view::npos) {
      source = source.substr(end + 5);
    } else if (source.ends_with("\n---")) {
      source = {};
    }
  }
  // Otherwise renderPlain would see an empty last line and print a blank one.
  if (source.ends_with('\n')) source.remove_suffix(1);
  return source;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool isHeading(std::string_view line, std::string_view& text) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  // "#tag" is no heading; "## Keys" yields "Keys".
  if (n == 0 || n >= line.size() || line[n] != ' ') return false;
  text = trimSpaces(line.substr(n));
  return !text.empty();
}

void tableRow(std::string& out, std::string_view line) {
  if (line.find_first_not_of("|-: ") == std::string_view::npos) return;  // separator
  // Relies on the caller having checked for a leading and a trailing '|' in at least two
  // characters.
  std::string_view inner = line.substr(1, line.size() - 2);
  std::vector<std::string_view> cells;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= inner.size(); ++i) {
    // The end of the row closes the last cell. An escaped pipe stays inside its cell for
    // writeInline to unescape: "|a|b\|c|" prints "a  b|c".
    if (i == inner.size() || (inner[i] == '|' && (i == 0 || inner[i - 1] != '\\'))) {
      cells.push_back(trimSpaces(inner.substr(start, i - start)));
      start = i + 1;
    }
  }
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += "  ";
    writeInline(out, cells[i], Context::table);
  }
  out += '\n';
}

}  // namespace

std::string renderPlain(std::string_view source) {
  std::string out;
  // last_blank starts true so the output never opens with a blank line.
  bool in_fence = false, last_blank = true;
  std::string_view text = body(source);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // One past the end stops the loop, whose "<=" still admits a final empty line.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::string_view heading;
    if (line.starts_with("```")) {
      in_fence = !in_fence;
    } else if (in_fence) {
      // Blank lines in a fence are all kept, whereas runs of them outside collapse to one.
      if (line.empty()) out += '\n';
      else out.append("    ").append(line).append("\n");
      last_blank = false;
    } else if (line.empty()) {
      if (!last_blank) out += '\n';
      last_blank = true;
    } else if (isHeading(line, heading)) {
      if (!last_blank) out += '\n';
      writeInline(out, heading, Context::prose);
      out += "\n\n";
      // Swallows the source's own blank line after the heading: "a\n# B\n\nc" gives
      // "a\n\nB\n\nc\n".
      last_blank = true;
    } else if (line.starts_with("> ")) {
      out += "  ";
      writeInline(out, line.substr(2), Context::prose);
      out += '\n';
      last_blank = false;
    } else if (line.size() >= 2 && line.front() == '|' && line.back() == '|') {
      tableRow(out, line);
      last_blank = false;
    } else {
      writeInline(out, line, Context::prose);
      out += '\n';
      last_blank = false;
    }
  }
  return out;
}

}  // namespace kel::help_topics
