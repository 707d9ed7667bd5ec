// The help output of the command line, generated from the verb table: the
// usage page, each verb's help text (its "Options:" block printed from the
// verb's option table), the retired verbs and the help topics.
#include <unistd.h>

#include <vector>

#include "cli/command.h"
#include "cli/exit_codes.h"
#include "cli/help_topics.h"
#include "cli/io_bridge.h"

namespace kel::command {
namespace {

using std::string_view;

std::string padded(string_view text, std::size_t width) {
  std::string s(text);
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string exitCodeBlock() {
  std::string out = "Exit codes:\n";
  for (const auto& row : exit_codes::kTable) {
    if (row.usage.empty()) continue;
    string_view text = row.usage;
    bool first = true;
    while (true) {
      auto nl = text.find('\n');
      string_view line = text.substr(0, nl);
      if (first) {
        out += "  " + padded(std::to_string(row.code), 4);
      } else {
        out += "      ";
      }
      out.append(line).append("\n");
      first = false;
      if (nl == string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
  }
  return out;
}

// The "Options:" block printed from the verb's option table: one line per
// listed row, its left column padded to the verb's width (at least two
// spaces), the lines joined without a newline after the last.
std::string optionsBlock(const VerbRow& row) {
  if (row.options == nullptr) return {};
  std::string out;
  for (const OptionInfo& o : row.options()) {
    if (o.listing != Listing::own_line) continue;
    out += out.empty() ? "Options:\n" : "\n";
    out += "  ";
    out += o.column.size() + 2 <= row.option_column ? padded(o.column, row.option_column)
                                                     : std::string(o.column) + "  ";
    out += o.summary;
  }
  return out;
}

// Splits "a\nb" into its lines.
std::vector<string_view> lines(string_view text) {
  std::vector<string_view> out;
  while (true) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

bool hasHelpText(string_view verb) {
  const VerbRow* row = helpRow(verb);
  return row != nullptr && row->parse != nullptr;
}

std::optional<std::string> commandHelpText(string_view verb) {
  const VerbRow* row = helpRow(verb);
  if (row == nullptr) return std::nullopt;
  std::string text(row->help);
  text += optionsBlock(*row);
  text += row->help_after;
  if (row->exit_codes) text += "\n" + exitCodeBlock();
  return text;
}

std::optional<string_view> helpSubcommands(string_view verb) {
  const VerbRow* row = helpRow(verb);
  if (row == nullptr || row->subcommands.empty()) return std::nullopt;
  return row->subcommands;
}

std::optional<string_view> verbSubcommands(string_view verb) {
  const VerbRow* row = publicVerb(verb);
  if (row == nullptr || row->named_subcommands.empty()) return std::nullopt;
  return row->named_subcommands;
}

std::optional<string_view> retiredVerbReplacement(string_view word) {
  for (const auto& row : verbTable()) {
    if (!row.retired.empty() && row.word == word) return row.retired;
  }
  return std::nullopt;
}

std::string usageText() {
  std::string out = "Usage: kel <command> [options]\n\nCommands:\n";
  for (const auto& row : verbTable()) {
    if (row.usage.empty()) continue;
    auto usages = lines(row.usage), summaries = lines(row.summary);
    for (std::size_t k = 0; k < usages.size(); ++k) {
      out += "  " + padded(usages[k], 47) + "  ";
      if (k < summaries.size()) out.append(summaries[k]);
      out += "\n";
    }
  }
  out += "\nTopics:\n\n";
  for (const auto& t : help_topics::kTopics) {
    out += "  " + padded(t.name, 30) + " ";
    out.append(t.summary).append("\n");
  }
  out += "\nRun 'kel help <command>' for command-specific usage,\n"
         "or 'kel help <topic>' for the prose above.\n";
  out += exitCodeBlock();
  return out;
}

void printUsage() { io_bridge::writeAll(STDOUT_FILENO, usageText()); }

void printCommandHelp(string_view verb) {
  if (auto text = commandHelpText(verb)) io_bridge::writeAll(STDOUT_FILENO, *text);
}

std::string noHelpSentence(string_view name) {
  return "no help for '" + terminalSafe(name) + "'. Run 'kel help' for commands and topics.";
}

void printHelpTopic(string_view name) {
  const help_topics::Topic* topic = help_topics::find(name);
  if (topic == nullptr) {
    fatal(noHelpSentence(name));
  }
  io_bridge::writeAll(STDOUT_FILENO, help_topics::renderPlain(topic->source));
}

}  // namespace kel::command
