#include "support/remedy_words.h"

#include <algorithm>
#include <utility>

namespace kel::test {

using std::string;
using std::string_view;

namespace {

// What the user puts in place of a placeholder a remedy leaves open.
const std::pair<string_view, string_view> kPlaceholders[] = {
    {"<host>", "box1"},
    {"<configured-host>", "box1"},
    {"<handle>", "s1"},
    {"<shell>", "s1"},
    {"<name>", "s1"},
    {"<target>", "s1.g2"},
    {"<new-target>", "s1.g2"},
    {"<backing-id>", "s1.g2"},
    {"<backing>", "s1.g2"},
    {"<path>", "/tmp/kel-home-1"},
    {"<home>", "/tmp/kel-home-1"},
    {"<argv>", "true"},
    {"<command>", "attach"},
    {"<topic>", "ssh-agent"},
    {"<N>", "2"},
    {"<n>", "2"},
    {"<hash>", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
};
// The values a usage line leaves as a capital letter.
constexpr std::pair<string_view, string_view> kValueWords[] = {{"N", "5"}, {"S", "5"}, {"B", "4096"}};

// Verbs whose next word is a subcommand, a topic or a host, not prose (a
// host's name may be a plain word: `kel down lo`).
constexpr string_view kWordAfterVerb[] = {"help",     "host",       "push", "config", "app", "attention",
                                          "presence", "provenance", "up",   "down"};

bool plainWord(string_view w) {
  if (w.empty()) return false;
  for (char c : w) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// The words of one command as the user would type it: optional groups
// dropped, the first of alternatives taken, placeholders filled in. A
// placeholder this table does not know is kept, so the parse names it.
std::vector<string> typedWords(string_view text, Fills own) {
  string flat;
  int depth = 0;
  for (char c : text) {
    if (c == '[')
      ++depth;
    else if (c == ']' && depth > 0)
      --depth;
    else if (depth == 0)
      flat += c;
  }
  // Split as a shell does: a quoted run is one word, its quotes removed.
  std::vector<string> split;
  string word;
  bool in_word = false;
  for (std::size_t i = 0; i < flat.size(); ++i) {
    const char c = flat[i];
    if (c == '\'' || c == '"') {
      const std::size_t close = flat.find(c, i + 1);
      if (close != string::npos) {
        word += flat.substr(i + 1, close - i - 1);
        in_word = true;
        i = close;
        continue;
      }
    }
    if (c == ' ') {
      if (in_word) split.push_back(std::exchange(word, {}));
      in_word = false;
      continue;
    }
    word += c;
    in_word = true;
  }
  if (in_word) split.push_back(word);
  std::vector<string> words;
  for (string w : split) {
    if (w == "...") continue;
    if (auto bar = w.find('|'); bar != string::npos && w.find('<') == string::npos) w.resize(bar);
    for (const auto& [from, to] : kValueWords) {
      if (w == from) w = to;
    }
    for (Fills fills : {own, Fills(kPlaceholders)}) {
      for (const auto& [from, to] : fills) {
        for (std::size_t at; (at = w.find(from)) != string::npos;) w.replace(at, from.size(), to);
      }
    }
    words.push_back(std::move(w));
  }
  return words;
}

// An unquoted command runs to the end of its clause: a line break, a
// sentence or clause mark, a closing parenthesis, a redirection, or the
// first prose word after its verb (a plain lowercase word that is neither a
// subcommand nor an option's value).
string unquotedCommand(string_view rest) {
  std::size_t end = rest.size();
  for (string_view stop : {"\n", "; ", ", ", ". ", ")", " > ", " ...", "`"}) {
    if (auto at = rest.find(stop); at != string_view::npos && at < end) end = at;
  }
  rest = rest.substr(0, end);
  if (rest.ends_with('.')) rest.remove_suffix(1);
  std::vector<string_view> kept;
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t j = rest.find(' ', i);
    if (j == string_view::npos) j = rest.size();
    const string_view w = rest.substr(i, j - i);
    i = j + 1;
    if (w.empty()) continue;
    const std::size_t n = kept.size();  // kept[0] is "kel"
    const bool verb = n == 1;
    bool subcommand = false;
    for (string_view v : kWordAfterVerb) subcommand |= n == 2 && kept[1] == v;
    if (n > 0 && plainWord(w) && !verb && !subcommand) break;
    kept.push_back(w);
  }
  string out;
  for (auto w : kept) out += (out.empty() ? "" : " ") + string(w);
  return out;
}

// Every command a message names, each as the words after "kel".
}  // namespace

std::vector<std::vector<string>> remediesIn(string_view message, Fills own) {
  std::vector<string> commands;
  for (std::size_t at = message.find("kel "); at != string_view::npos; at = message.find("kel ", at + 1)) {
    const char before = at == 0 ? '\n' : message[at - 1];
    if (before == '`' || before == '\'') {
      const std::size_t close = message.find(before, at);
      if (close == string_view::npos) continue;
      // One quoted span may offer alternatives: 'kel ls / kel doctor'.
      string_view span = message.substr(at, close - at);
      while (!span.empty()) {
        std::size_t next = span.find(" kel ", 1);
        string_view one = span.substr(0, next);
        for (string_view joiner : {" /", " or"}) {
          if (one.ends_with(joiner)) one.remove_suffix(joiner.size());
        }
        commands.emplace_back(one);
        span = next == string_view::npos ? string_view() : span.substr(next + 1);
      }
      at = close;
      continue;
    }
    // Unquoted: only where the message hands the user a command.
    // An environment the command needs may stand before it (`env -u X Y=z kel …`).
    string_view prefix = message.substr(0, at);
    while (!prefix.empty()) {
      const std::size_t space = prefix.substr(0, prefix.size() - 1).rfind(' ');
      const string_view w = prefix.substr(space + 1, prefix.size() - space - 2);
      const bool upper = !w.empty() && w.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == string_view::npos;
      if (!prefix.ends_with(' ') || !(w == "env" || w == "-u" || upper || w.find('=') != string_view::npos)) break;
      prefix = prefix.substr(0, space + 1);
    }
    const std::size_t line = prefix.rfind('\n');
    const string_view on_line = line == string_view::npos ? prefix : prefix.substr(line + 1);
    // A message is printed after "kel: " or a heading, so only a later line
    // of it starts at the left edge.
    bool lead = line != string_view::npos && on_line.find_first_not_of(' ') == string_view::npos;
    // A quoted command may open with its environment: `KEL_HOME=/h kel …`.
    for (string_view in : {": ", "run ", "Run ", "with ", "(", "from ", "`", "e.g. "}) lead |= prefix.ends_with(in);
    if (lead) commands.push_back(unquotedCommand(message.substr(at)));
  }
  // A usage line's alternatives share the words before its first option:
  // "kel history <target> --tail N | --all" is two commands.
  std::vector<string> alternatives;
  for (const auto& c : commands) {
    std::size_t bar = c.find(" | ");
    if (bar == string::npos) {
      alternatives.push_back(c);
      continue;
    }
    const std::size_t options = c.find(" -");
    const string shared = c.substr(0, std::min(options, bar));
    alternatives.push_back(c.substr(0, bar));
    for (std::size_t from = bar + 3;;) {
      const std::size_t end = c.find(" | ", from);
      alternatives.push_back(shared + " " + c.substr(from, end == string::npos ? string::npos : end - from));
      if (end == string::npos) break;
      from = end + 3;
    }
  }
  std::vector<std::vector<string>> out;
  for (const auto& c : alternatives) {
    auto words = typedWords(c, own);
    if (!words.empty() && words.front() == "kel") words.erase(words.begin());
    out.push_back(std::move(words));
  }
  return out;
}

string joinedCommand(const std::vector<string>& words) {
  string out = "kel";
  for (const auto& w : words) out += " " + w;
  return out;
}

std::string quotedAfter(std::string_view message, std::string_view after, char open, char close) {
  const std::size_t at = message.find(after);
  if (at == string_view::npos) return {};
  const std::size_t from = message.find(open, at + after.size());
  if (from == string_view::npos) return {};
  const std::size_t to = message.find(close, from + 1);
  return to == string_view::npos ? string() : string(message.substr(from + 1, to - from - 1));
}

}  // namespace kel::test
