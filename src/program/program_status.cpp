#include "program/program_status.h"

#include <span>

#include <algorithm>

#include "base/strict_json.h"
#include "base/text_sanitize.h"
#include "rpc/rpc_client.h"
#include "terminal/vt/osc/parsers/program_status.h"

namespace kel::program_status {
namespace {

namespace osc_ps = terminal::osc::parsers::program_status;

bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

bool finished(State s) { return s == State::error || s == State::done; }
bool running(State s) { return s == State::working || s == State::blocked; }

std::optional<std::uint8_t> progressOf(std::string_view v) {
  if (v.empty() || v.size() > 3) return std::nullopt;
  unsigned n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 100) return std::nullopt;
  return static_cast<std::uint8_t>(n);
}

// A base64 text that decodes to valid UTF-8 of at most `max` bytes.
bool decodeInto(std::string_view text, std::size_t max, std::optional<std::string>& out) {
  static thread_local std::array<std::uint8_t, osc_ps::kDecodeBuffer> buf;
  auto d = osc_ps::decodeText(std::span<std::uint8_t, osc_ps::kDecodeBuffer>(buf), text);
  if (!d || d->size() > max || !strict_json::validUtf8(*d)) return false;
  out = std::string(*d);
  return true;
}

}  // namespace

bool Status::lifecycleEqual(const Status& o) const {
  if (state != o.state) return false;
  return state != State::blocked || kind == o.kind;
}

bool validName(std::string_view name) {
  if (name.empty() || name.size() > kNameMax) return false;
  for (char c : name)
    if (!nameChar(c)) return false;
  return true;
}

bool validId(std::string_view id) {
  if (id.empty()) return true;
  if (id.size() > kIdMax) return false;
  std::size_t segments = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = id.find('/', at);
    const std::string_view seg = id.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!validName(seg)) return false;
    if (++segments > 8) return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

bool inSubtree(std::string_view id, std::string_view cleared) {
  if (cleared.empty() || id == cleared) return true;
  return id.size() > cleared.size() && id.starts_with(cleared) && id[cleared.size()] == '/';
}

Table::Table(std::string_view instance) : instance_(instance.substr(0, kInstanceLen)) {}

void Table::apply(std::string_view body, std::int64_t now_ms, std::optional<std::int32_t> stamp) {
  if (now_ms < 0) return;
  const auto state_text = osc_ps::lastValue(body, "state");
  if (!state_text) return;
  const std::string_view id = osc_ps::lastValue(body, "id").value_or("");
  if (*state_text == "clear") {
    if (validId(id)) clear(id);
    return;
  }
  Status status;
  if (*state_text == "idle") status.state = State::idle;
  else if (*state_text == "working") status.state = State::working;
  else if (*state_text == "done") status.state = State::done;
  else if (*state_text == "blocked") status.state = State::blocked;
  else if (*state_text == "error") status.state = State::error;
  else return;
  if (!validId(id)) return;
  Record next;
  if (auto app = osc_ps::lastValue(body, "app")) {
    if (!validName(*app)) return;
    next.app = std::string(*app);
  }
  if (auto t = osc_ps::lastValue(body, "title"); t && !decodeInto(*t, kTitleMax, next.title)) return;
  if (auto m = osc_ps::lastValue(body, "msg"); m && !decodeInto(*m, kMsgMax, next.msg)) return;
  if (running(status.state)) {
    if (auto p = osc_ps::lastValue(body, "progress")) status.progress = progressOf(*p);
  }
  if (status.state == State::blocked) {
    if (auto k = osc_ps::lastValue(body, "kind")) {
      if (*k == "permission") status.kind = Kind::permission;
      else if (*k == "question") status.kind = Kind::question;
      else if (*k == "auth") status.kind = Kind::auth;
    }
  }
  // The record's own slot, else a free one, else the least recently written.
  std::optional<std::size_t> slot;
  for (std::size_t i = 0; i < count_; ++i)
    if (records_[i].id == id) slot = i;
  bool same = slot.has_value();
  if (!slot && count_ < kRecordsMax) slot = count_;
  if (!slot) {
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < count_; ++i)
      if (update_orders_[i] < update_orders_[oldest]) oldest = i;
    slot = oldest;
  }
  const bool appended = *slot == count_;
  Record& r = records_[*slot];
  next.since_ms = same && r.status.lifecycleEqual(status) ? r.since_ms : now_ms;
  next.updated_ms = now_ms;
  next.id = std::string(id);
  next.status = status;
  r = std::move(next);
  stamps_[*slot] = stamp;
  update_orders_[*slot] = seq_;
  if (appended) ++count_;
  ++seq_;
}

void Table::remove(std::size_t slot) {
  const std::size_t last = count_ - 1;
  if (slot != last) {
    records_[slot] = std::move(records_[last]);
    update_orders_[slot] = update_orders_[last];
    stamps_[slot] = stamps_[last];
  }
  records_[last] = Record{};
  update_orders_[last] = 0;
  stamps_[last].reset();
  --count_;
}

template <class Pred>
bool Table::removeIf(Pred pred) {
  bool removed = false;
  for (std::size_t i = 0; i < count_;) {
    if (pred(i)) {
      remove(i);
      removed = true;
    } else {
      ++i;
    }
  }
  if (removed) ++seq_;
  return removed;
}

bool Table::clear(std::string_view id) {
  if (count_ == 0) return false;
  return removeIf([&](std::size_t i) { return inSubtree(records_[i].id, id); });
}

bool Table::drop(const Drop& d) {
  return removeIf([&](std::size_t i) {
    const Record& r = records_[i];
    switch (d.kind) {
      case Drop::Kind::prompt: return running(r.status.state);
      case Drop::Kind::dismiss: return finished(r.status.state);
      case Drop::Kind::input: return finished(r.status.state) && r.updated_ms <= d.input_ms - kInputGraceMs;
      case Drop::Kind::foreground:
        return running(r.status.state) && stamps_[i] == d.group && update_orders_[i] < d.before_order;
    }
    return false;
  });
}

bool Table::canDismiss(std::optional<std::string_view> id) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (id ? inSubtree(records_[i].id, *id) : finished(records_[i].status.state)) return true;
  }
  return false;
}

bool Table::dismiss(std::optional<std::string_view> id) {
  return id ? clear(*id) : drop(Drop{Drop::Kind::dismiss, 0, 0, 0});
}

namespace {

bool statusEqual(const Status& a, const Status& b) {
  return a.state == b.state && a.kind == b.kind && a.progress == b.progress;
}

std::optional<std::string> sanitized(const std::optional<std::string>& text, std::size_t max) {
  if (!text) return std::nullopt;
  std::string buf(max, '\0');
  const std::string_view clean = text_sanitize::sanitize(*text, std::span<char>(buf.data(), buf.size()));
  if (clean.empty()) return std::nullopt;
  return std::string(clean);
}

void jsonString(std::string& out, std::string_view s) {
  out += '"';
  rpc_client::appendJsonEscaped(out, s);
  out += '"';
}

}  // namespace

bool Snapshot::operator==(const Snapshot& o) const {
  if (seq != o.seq || instance != o.instance || records.size() != o.records.size()) return false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& a = records[i];
    const Record& b = o.records[i];
    if (a.id != b.id || !statusEqual(a.status, b.status) || a.app != b.app || a.title != b.title || a.msg != b.msg ||
        a.since_ms != b.since_ms || a.updated_ms != b.updated_ms)
      return false;
  }
  return true;
}

std::string Snapshot::json() const {
  static constexpr std::string_view kStates[] = {"blocked", "error", "done", "working", "idle"};
  static constexpr std::string_view kKinds[] = {"permission", "question", "auth"};
  std::string out = "{\"instance\":";
  jsonString(out, instance);
  out += ",\"seq\":" + std::to_string(seq) + ",\"records\":[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (i) out += ',';
    out += "{\"id\":";
    jsonString(out, r.id);
    out += ",\"state\":";
    jsonString(out, kStates[static_cast<std::size_t>(r.status.state)]);
    if (r.status.kind) {
      out += ",\"kind\":";
      jsonString(out, kKinds[static_cast<std::size_t>(*r.status.kind)]);
    }
    if (r.status.progress) out += ",\"progress\":" + std::to_string(*r.status.progress);
    if (r.app) {
      out += ",\"app\":";
      jsonString(out, *r.app);
    }
    if (r.title) {
      out += ",\"title\":";
      jsonString(out, *r.title);
    }
    if (r.msg) {
      out += ",\"msg\":";
      jsonString(out, *r.msg);
    }
    out += ",\"since_ms\":" + std::to_string(r.since_ms) + ",\"updated_ms\":" + std::to_string(r.updated_ms) + "}";
  }
  out += "]}";
  return out;
}

Snapshot Table::snapshot() const {
  Snapshot s;
  s.seq = seq_;
  s.instance = instance_;
  s.records.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) {
    Record r = records_[i];
    r.title = sanitized(r.title, kSnapshotTitleMax);
    r.msg = sanitized(r.msg, kSnapshotMsgMax);
    s.records.push_back(std::move(r));
  }
  std::sort(s.records.begin(), s.records.end(), [](const Record& a, const Record& b) { return a.id < b.id; });
  return s;
}

}  // namespace kel::program_status
