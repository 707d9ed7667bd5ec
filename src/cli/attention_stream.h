// The memory of `kel watch --all`: what it has printed of every host and
// shell it has sampled, so that each cycle prints only what changed. A cycle's
// sample (every host that answered or not, every shell row) goes through
// `Stream::process`, which appends compact JSON lines, one a change:
//   {"kind":"host","host":H,"status":"connected"|"unreachable","reason":..,
//    "ssh_error":null|{"operation":"ensureMaster","code":C},"at_ms":A}
//   {"kind":"attention","host":H,"backing_id":B,"target":T,"state":S,
//    "previous":P,"reason":R,"native_session":N,"labels":L,"ts_ms":TS,"at_ms":A}
// A shell whose host stops answering gets one "unknown" line and is kept; one
// gone from an answering host gets one "gone" line and is forgotten. A shell
// that began and ended between two samples (its host's journal holds both)
// gets its first line and its "gone" line in the cycle that learns of it,
// and is never remembered. Nothing is persisted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kel::attention_stream {

enum class State : std::uint8_t { working = 0, blocked = 1, done = 2, idle = 3, error = 4, none = 5, gone = 6, unknown = 7 };
std::string_view stateName(State s);
// The attention text of a roster row ("blocked", "error", "done", "working",
// "idle") as a state; any other or none is `none`.
State stateOfAttention(std::optional<std::string_view> attention);

struct Reachability {
  bool connected = true;
  std::string reason;                    // unreachable only
  std::optional<std::string> ssh_error;  // the SSH failure's name, unreachable only
  friend bool operator==(const Reachability&, const Reachability&) = default;
};

struct HostSample {
  std::string name;
  Reachability reachability;
};

struct RowSample {
  std::string host;
  std::string backing_id;
  std::string target;
  std::optional<std::int64_t> ts_s;
  std::optional<std::string> reason;
  std::optional<std::string> native_session;
  std::optional<std::string> labels;  // the wire form, k=v pairs separated by commas
  State lifecycle = State::none;
};

struct Sample {
  std::vector<HostSample> hosts;
  std::vector<RowSample> rows;
  // Shells of a connected host that began and ended since the last sample,
  // in the order they began; rows of the sample or remembered ones are
  // passed over.
  std::vector<RowSample> brief{};
};

inline constexpr std::size_t kRowsMax = 4096;
// The sentence the stream ends with when a cycle would remember one row more.
inline constexpr std::string_view kTooManyRowsText =
    "watch --all tracks at most 4096 backings; narrow it with --label";

// The row's target: host "/" id for a row of another machine (an SSH host
// other than a loopback name), the id alone for this machine's.
std::string targetOf(std::string_view host, std::string_view ssh_host, std::string_view backing_id);

void writeString(std::string& out, std::string_view text);
void writeHostLine(std::string& out, std::string_view host, const Reachability& r, std::int64_t at_ms);

class Stream {
 public:
  // `filters` are checked "k=v" assignments; a row is followed only when its
  // labels hold every one of them.
  explicit Stream(std::vector<std::string> filters) : filters_(std::move(filters)) {}

  enum class Outcome : std::uint8_t { ok, too_many_rows };
  // Appends the lines of one cycle's sample taken at `at_ms` (wall clock).
  // too_many_rows: a new row would be the 4,097th remembered; the lines of
  // this cycle up to it are in `out`.
  Outcome process(const Sample& sample, std::int64_t at_ms, std::string& out);

 private:
  struct HostMemory {
    std::string name;
    Reachability reachability;
    bool seen = false;
  };
  struct RowMemory {
    std::string host, backing_id, target;
    std::optional<std::string> labels;
    std::optional<std::int64_t> ts_s;
    State state = State::none;
  };
  struct Facts {
    std::optional<std::string_view> reason, native_session;
    std::optional<State> previous;
  };
  bool matchesFilters(const std::optional<std::string>& labels) const;
  HostMemory* findHost(std::string_view name);
  void updateHost(HostMemory& h, const Reachability& value, std::int64_t at_ms, std::string& out);
  void writeAttentionLine(std::string& out, const RowMemory& row, State state, const Facts& facts,
                          std::int64_t at_ms) const;

  std::vector<std::string> filters_;
  std::vector<HostMemory> hosts_;
  std::vector<RowMemory> rows_;
};

}  // namespace kel::attention_stream
