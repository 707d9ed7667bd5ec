/*
 * Compares each sample with the hosts and rows remembered from earlier ones and appends a JSON
 * line for what differs. Stream::process settles host reachability first, because the later steps
 * judge a row by whether its host is connected now. It then drops rows that ended or stopped
 * matching, takes in the sampled rows, reports short-lived shells, and last marks the rows of
 * silent hosts as unknown. The line writers append to the caller's string and never clear it,
 * while hosts_ and rows_ carry the state from one call to the next.
 */
#include "cli/attention_stream.h"

#include <algorithm>
#include <limits>

#include "attention/attention.h"
#include "daemon/shell_labels.h"

namespace kel::attention_stream {

// writeAttentionLine puts these names between quotes without escaping them, so a name must stay
// free of quotes and backslashes. The return after the switch covers a value outside the
// enumerators.
std::string_view stateName(State s) {
  switch (s) {
    case State::working: return "working";
    case State::blocked: return "blocked";
    case State::done: return "done";
    case State::idle: return "idle";
    case State::error: return "error";
    case State::none: return "none";
    case State::gone: return "gone";
    case State::unknown: return "unknown";
  }
  return "none";
}

// The match is exact and case-sensitive. The texts "gone" and "unknown" also come out as none, so
// attention text cannot claim either state.
State stateOfAttention(std::optional<std::string_view> attention) {
  if (!attention) return State::none;
  if (*attention == "blocked") return State::blocked;
  if (*attention == "error") return State::error;
  if (*attention == "done") return State::done;
  if (*attention == "working") return State::working;
  if (*attention == "idle") return State::idle;
  return State::none;
}

std::string targetOf(std::string_view host, std::string_view ssh_host, std::string_view backing_id) {
  // For example, host "box" with ssh_host "box.lan" and id "a1" gives "box/a1", while ssh_host
  // "localhost" or an empty one gives "a1".
  const bool remote = !ssh_host.empty() && ssh_host != "localhost" && ssh_host != "127.0.0.1" && ssh_host != "::1" &&
                      ssh_host != "local";
  std::string out;
  if (remote) {
    out.append(host.empty() ? std::string_view("local") : host);
    out += '/';
  }
  out.append(backing_id);
  return out;
}

void writeString(std::string& out, std::string_view text) { attention::appendJsonString(out, text); }

namespace {

void writeOptional(std::string& out, std::optional<std::string_view> text) {
  if (text) writeString(out, *text);
  else out += "null";
}

// Converts seconds to milliseconds, testing the range before multiplying because signed overflow
// is undefined. 9223372036854775 still fits and becomes 9223372036854775000; one second more
// returns kMax. The division for kMin truncates toward zero, so the smallest accepted value fits
// as well.
std::int64_t saturatingMs(std::int64_t s) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (s > kMax / 1000) return kMax;
  if (s < kMin / 1000) return kMin;
  return s * 1000;
}

}  // namespace

void writeHostLine(std::string& out, std::string_view host, const Reachability& r, std::int64_t at_ms) {
  out += R"({"kind":"host","host":)";
  writeString(out, host);
  // A connected host gets null for both fields whatever r.reason and r.ssh_error hold.
  if (r.connected) {
    out += R"(,"status":"connected","reason":null,"ssh_error":null)";
  } else {
    out += R"(,"status":"unreachable","reason":)";
    writeString(out, r.reason);
    out += R"(,"ssh_error":)";
    if (r.ssh_error) {
      out += R"({"operation":"ensureMaster","code":)";
      writeString(out, *r.ssh_error);
      out += '}';
    } else {
      out += "null";
    }
  }
  out += R"(,"at_ms":)";
  attention::appendI64(out, at_ms);
  out += "}\n";
}

// All filters must match, so an empty filter list follows every row, labelled or not.
bool Stream::matchesFilters(const std::optional<std::string>& labels) const {
  for (const auto& f : filters_)
    if (!shell_labels::matches(f, labels ? std::optional<std::string_view>(*labels) : std::nullopt)) return false;
  return true;
}

// The pointer leads into hosts_ and is invalid once a push_back reallocates it, so use it before
// adding a host.
Stream::HostMemory* Stream::findHost(std::string_view name) {
  for (auto& h : hosts_)
    if (h.name == name) return &h;
  return nullptr;
}

void Stream::updateHost(HostMemory& h, const Reachability& value, std::int64_t at_ms, std::string& out) {
  // Equality covers the reason and the SSH error too, so a host that stays unreachable for a
  // different reason gets a new line.
  if (h.reachability == value) return;
  writeHostLine(out, h.name, value, at_ms);
  h.reachability = value;
}

void Stream::writeAttentionLine(std::string& out, const RowMemory& row, State state, const Facts& facts,
                                std::int64_t at_ms) const {
  // For gone and unknown there is no current observation, so reason, native_session and ts_ms are
  // written as null. Labels still come from the remembered row.
  const bool settled = state != State::gone && state != State::unknown;
  out += R"({"kind":"attention","host":)";
  writeString(out, row.host);
  out += R"(,"backing_id":)";
  writeString(out, row.backing_id);
  out += R"(,"target":)";
  writeString(out, row.target);
  out += R"(,"state":")";
  out += stateName(state);
  out += R"(","previous":)";
  if (facts.previous) {
    out += '"';
    out += stateName(*facts.previous);
    out += '"';
  } else {
    out += "null";
  }
  out += R"(,"reason":)";
  writeOptional(out, settled ? facts.reason : std::nullopt);
  out += R"(,"native_session":)";
  writeOptional(out, settled ? facts.native_session : std::nullopt);
  out += R"(,"labels":)";
  auto labels = shell_labels::labelsJsonAlloc(row.labels ? std::optional<std::string_view>(*row.labels) : std::nullopt);
  out += labels ? *labels : std::string("null");
  out += R"(,"ts_ms":)";
  if (settled && row.ts_s) attention::appendI64(out, saturatingMs(*row.ts_s));
  else out += "null";
  out += R"(,"at_ms":)";
  attention::appendI64(out, at_ms);
  out += "}\n";
}

Stream::Outcome Stream::process(const Sample& sample, std::int64_t at_ms, std::string& out) {
  for (auto& h : hosts_) h.seen = false;
  for (const auto& s : sample.hosts) {
    if (HostMemory* h = findHost(s.name)) {
      updateHost(*h, s.reachability, at_ms, out);
      h->seen = true;
    } else {
      // A host met for the first time gets its line even when it is connected, as there is no
      // earlier value to compare with.
      hosts_.push_back({s.name, s.reachability, true});
      writeHostLine(out, s.name, s.reachability, at_ms);
    }
  }
  for (auto& h : hosts_) {
    if (h.seen) continue;
    // The host stays in hosts_ with this fixed reason, so further cycles without it compare equal
    // and print nothing. Its rows become unknown at the end of this call.
    updateHost(h, Reachability{false, "host is no longer selected by this home", std::nullopt}, at_ms, out);
  }

  // A row is identified by host and backing_id together; the same id on two hosts means two rows.
  auto sampled = [&](const RowMemory& r) -> const RowSample* {
    for (const auto& s : sample.rows)
      if (s.host == r.host && s.backing_id == r.backing_id) return &s;
    return nullptr;
  };
  // Rows of answering hosts that are gone, or no longer followed.
  for (auto it = rows_.begin(); it != rows_.end();) {
    const HostMemory* h = findHost(it->host);
    // The absence of a row proves nothing while its host is unreachable, so the row is kept for
    // the last loop to handle.
    if (!h || !h->reachability.connected) {
      ++it;
      continue;
    }
    if (const RowSample* s = sampled(*it)) {
      // A row whose labels stopped matching is dropped without a line, since the shell itself has
      // not ended. If it matches again later, it is reported as new, with a null previous.
      if (!matchesFilters(s->labels)) {
        it = rows_.erase(it);
        continue;
      }
      ++it;
      continue;
    }
    // The line reads the remembered row, so it has to be written before the erase.
    writeAttentionLine(out, *it, State::gone, Facts{{}, {}, it->state}, at_ms);
    it = rows_.erase(it);
  }

  for (const auto& s : sample.rows) {
    if (!matchesFilters(s.labels)) continue;
    const State state = s.lifecycle;
    // These are views into the sample's strings, valid for this call; RowMemory keeps neither of
    // them.
    const Facts facts{s.reason ? std::optional<std::string_view>(*s.reason) : std::nullopt,
                      s.native_session ? std::optional<std::string_view>(*s.native_session) : std::nullopt,
                      std::nullopt};
    auto found = std::find_if(rows_.begin(), rows_.end(),
                              [&](const RowMemory& r) { return r.host == s.host && r.backing_id == s.backing_id; });
    if (found == rows_.end()) {
      // Returning here also skips the brief shells and the unknown lines of this cycle.
      if (rows_.size() >= kRowsMax) return Outcome::too_many_rows;
      rows_.push_back({s.host, s.backing_id, s.target, s.labels, s.ts_s, state});
      writeAttentionLine(out, rows_.back(), state, facts, at_ms);
      continue;
    }
    // Both old values are copied before the row is overwritten, because the episode test and the
    // previous field need them.
    const std::optional<std::int64_t> before = found->ts_s;
    const State previous = found->state;
    // A change of labels alone prints nothing, but it is stored so that the next line carries the
    // new labels.
    found->labels = s.labels;
    found->ts_s = s.ts_s;
    // Blocked and done can recur without another state being sampled in between, and a later
    // timestamp reveals that. Blocked at 100 followed by blocked at 160 prints again with previous
    // "blocked"; working at 100 and then at 160 prints nothing.
    const bool new_episode = state == previous && (state == State::blocked || state == State::done) && s.ts_s &&
                             (!before || *s.ts_s > *before);
    if (state != previous || new_episode) {
      Facts with_previous = facts;
      with_previous.previous = previous;
      writeAttentionLine(out, *found, state, with_previous, at_ms);
    }
    found->state = state;
  }

  // Shells that lived and ended between two samples: their first line and
  // their end, nothing remembered.
  for (const auto& b : sample.brief) {
    const HostMemory* h = findHost(b.host);
    if (!h || !h->reachability.connected || !matchesFilters(b.labels)) continue;
    // The sample's rows are searched too, because rows_ lacks those the filters kept out.
    const bool known = std::any_of(rows_.begin(), rows_.end(),
                                   [&](const RowMemory& r) { return r.host == b.host && r.backing_id == b.backing_id; }) ||
                       std::any_of(sample.rows.begin(), sample.rows.end(),
                                   [&](const RowSample& r) { return r.host == b.host && r.backing_id == b.backing_id; });
    if (known) continue;
    // This row is a local value, used just to format the two lines. With lifecycle done they read
    // state "done", previous null, then state "gone", previous "done".
    const RowMemory row{b.host, b.backing_id, b.target, b.labels, std::nullopt, b.lifecycle};
    writeAttentionLine(out, row, b.lifecycle, Facts{}, at_ms);
    writeAttentionLine(out, row, State::gone, Facts{{}, {}, b.lifecycle}, at_ms);
  }

  // Rows of hosts that stopped answering are not known any more.
  for (auto& r : rows_) {
    const HostMemory* h = findHost(r.host);
    // Testing for unknown keeps the line from repeating in each cycle of an outage. When the host
    // answers again, a sampled state such as working differs from unknown and prints with previous
    // "unknown".
    if ((h && h->reachability.connected) || r.state == State::unknown) continue;
    writeAttentionLine(out, r, State::unknown, Facts{{}, {}, r.state}, at_ms);
    r.state = State::unknown;
    r.ts_s.reset();
  }
  return Outcome::ok;
}

}  // namespace kel::attention_stream
