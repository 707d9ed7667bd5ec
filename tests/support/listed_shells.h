// `kel ls` text read as the listing prints it: a line per shell, columns
// joined by two spaces (name, backing id, state, program, working
// directory, then the row's extras). The tests ask it whether a shell is
// listed by its whole name or backing id: a search of the whole text also
// finds the word inside a working directory or the KEL_HOME line (a
// mkdtemp path holds random letters) or inside a longer word ("s1" in
// "s10", "s0" in "lo/s0"), so an absence check fails at random and a
// presence check passes on a missing shell. The lines that are not rows
// (a stopped host's note, "Shells not listed: …") are one column that is
// never a name or a backing id, and neither the KEL_HOME line nor that of a
// host that did not answer ("unreachable  box1  why") is read at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kel::test {

// The columns of one line, cut at every two spaces.
inline std::vector<std::string> listedColumns(std::string_view line) {
  std::vector<std::string> columns;
  while (true) {
    const auto gap = line.find("  ");
    columns.emplace_back(line.substr(0, gap));
    if (gap == std::string_view::npos) return columns;
    line.remove_prefix(gap + 2);
  }
}

// Each line of `out` that may be a shell's, without its newline.
inline std::vector<std::string_view> listedLines(std::string_view out) {
  std::vector<std::string_view> lines;
  while (!out.empty()) {
    const auto nl = out.find('\n');
    const std::string_view line = out.substr(0, nl);
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    if (line.starts_with("KEL_HOME=") || line.starts_with("unreachable  ") || line.starts_with("unusable  ")) continue;
    lines.push_back(line);
  }
  return lines;
}

// The line of the shell named `name` (its first column), without its
// newline; empty when no shell has that name.
inline std::string listedLine(std::string_view out, std::string_view name) {
  for (std::string_view line : listedLines(out)) {
    if (listedColumns(line)[0] == name) return std::string(line);
  }
  return {};
}

inline bool listedByName(std::string_view out, std::string_view name) { return !listedLine(out, name).empty(); }

// Whether a shell's backing id is `backing`: a row's second column, or the
// one column of a `--backing-ids` line.
inline bool listedByBacking(std::string_view out, std::string_view backing) {
  for (std::string_view line : listedLines(out)) {
    const auto columns = listedColumns(line);
    if (columns[columns.size() > 1 ? 1 : 0] == backing) return true;
  }
  return false;
}

}  // namespace kel::test
