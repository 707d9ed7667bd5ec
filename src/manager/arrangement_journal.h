// The arrangement journal: an append-only diagnostic record, one JSON line
// per entry, in "<home>/logs/arrangement-journal.jsonl" (rotated to ".1"
// past 5 MiB). Nothing reads it back, so every failure to write it is only
// logged.
//
// Not built yet: the session manager that journals its windows, tabs,
// adoptions and reconnect probes; today only the attach client writes here,
// one "materialize_failed" record per failed create. Any thread; one record
// is one write to a file opened for appending, so writers in several
// processes never interleave within a line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::arrangement_journal {

enum class Operation : std::uint8_t {
  add_tab, add_split, present_tab, remove_tab, remove_tab_containing, remove_leaf, add_window, remove_window,
  archive_window, restore_window, settle_window, move_tab, reorder_tabs, reshape_tab, restore_load, adopt_shell,
  reconnect_grace_probe, materialize_failed,
};
std::string_view operationName(Operation op);

struct Entry {
  Operation op = Operation::materialize_failed;
  std::optional<std::string_view> shell;
  std::optional<std::string_view> error_name;
};

inline constexpr std::uint64_t kRotateAboveBytes = 5 * 1024 * 1024;

class ArrangementJournal {
 public:
  // Creates the home and its logs directory when missing; a directory that
  // cannot be made is logged, and later appends log their own failures.
  static ArrangementJournal init(std::string_view home, std::optional<std::string_view> slug);

  // Rotates when needed, then appends the entry's line; never fails.
  void append(const Entry& entry) const;

  const std::string& path() const { return path_; }
  // The line an entry is written as, without the trailing line feed.
  std::string render(const Entry& entry, std::int64_t ts_ms, std::int64_t pid) const;

 private:
  std::string path_;
  std::string rotated_path_;
  std::optional<std::string> slug_;
};

}  // namespace kel::arrangement_journal
