// The arrangement journal: an append-only diagnostic record, one JSON line
// per entry, in "<home>/logs/arrangement-journal.jsonl" (rotated to ".1"
// once it holds more than 5 MiB). Nothing reads it back, so every failure to
// write it is only logged. The session manager journals the windows and tabs
// it creates, the leaves it removes, the successors it adopts and the
// reconnect-grace probes it records (under its mutex); the attach client
// writes one "materialize_failed" record per failed create. Any thread; one
// record is one write to a file opened for appending, so writers in several
// processes never interleave within a line.
//
// Line: {"ts":ms,"slug":string|null,"pid":n,"op":name
//        [,"shell":s][,"window_id":n][,"from_window_id":n][,"windows_read":n]
//        [,"next_window_id":n][,"tab_id":n][,"resolution":name][,"belief":name]
//        [,"probe_outcome":name,"error":string|null | ,"error":string]}
// The home and logs/ are made 0700, the journal 0600.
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

enum class Resolution : std::uint8_t { containing_tab, fallback_new_tab, explicit_ };
enum class Belief : std::uint8_t { live, unknown, cold, exited };
enum class ProbeOutcome : std::uint8_t {
  present, absent, connection_refused, indeterminate, daemon_unreachable, reensure_pending,
};
std::string_view resolutionName(Resolution r);
std::string_view beliefName(Belief b);
std::string_view probeOutcomeName(ProbeOutcome p);

struct Entry {
  Operation op = Operation::materialize_failed;
  std::optional<std::string_view> shell;
  std::optional<std::string_view> error_name;
  std::optional<std::uint32_t> window_id = std::nullopt;
  std::optional<std::uint32_t> from_window_id = std::nullopt;
  std::optional<std::size_t> windows_read = std::nullopt;
  std::optional<std::uint32_t> next_window_id = std::nullopt;
  std::optional<std::uint32_t> tab_id = std::nullopt;
  std::optional<Resolution> resolution = std::nullopt;
  std::optional<Belief> belief = std::nullopt;
  // With a probe outcome "error" is always written (null without a name).
  std::optional<ProbeOutcome> probe_outcome = std::nullopt;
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
