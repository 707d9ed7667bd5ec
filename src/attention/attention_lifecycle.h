// The lifecycle slot of one attention envelope: the agent's own report (the
// base) and up to sixteen tool waits that hold the operator, the served
// lifecycle derived from them, the agent processes that own something in it,
// the reading of a report's tool metadata, and the slot's "base" and "waits"
// members in attention.json.
//
// Pure data; the attention store owns every slot and guards it with its
// locks. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attention/attention.h"
#include "base/error.h"
#include "base/strict_json.h"
#include "state/process_birth.h"

namespace kel::attention_lifecycle {

using Identity = process_birth::Identity;

inline constexpr std::size_t kWaitPlaces = 16;
inline constexpr std::size_t kToolIdMax = 128;

template <std::size_t N>
struct Text {
  std::uint16_t len = 0;
  std::array<char, N> bytes{};

  // Copies at most N bytes.
  static Text init(std::string_view text) {
    Text t;
    t.len = static_cast<std::uint16_t>(text.size() < N ? text.size() : N);
    std::memcpy(t.bytes.data(), text.data(), t.len);
    return t;
  }
  std::string_view view() const { return {bytes.data(), len}; }
  friend bool operator==(const Text&, const Text&) = default;
};

struct ToolId {
  Text<kToolIdMax> text;
  friend bool operator==(const ToolId&, const ToolId&) = default;
};
// 1 to 128 ASCII letters, digits, "_" or "-".
bool validToolId(std::string_view text);

struct Base {
  std::optional<std::int64_t> ts;
  std::optional<Identity> owner;
  std::optional<Text<256>> reason;
  std::optional<attention::State> state;
};

struct Scope {
  std::optional<Identity> owner;
  std::optional<Text<256>> session;
  bool eql(const Scope& other) const;
};

struct Wait {
  Scope scope;
  std::optional<Identity> birth;
  std::int64_t ts = 0;
  std::optional<ToolId> id;
  std::optional<Text<256>> reason;
};

struct Owner {
  Identity identity;
  std::int64_t oldest_ts = 0;
};

struct Served {
  std::optional<std::string_view> reason;
  std::int64_t ts = 0;
  std::optional<attention::State> state;
};

// The sixteen wait places of a slot. A place is far larger than a cache
// line, so finding the held ones by their own flags touches sixteen lines of
// every slot; the stores and the agent watch walk every slot of a store on
// each save and owner reconcile. The places therefore keep a summary of
// which ones are held, rebuilt on the first read after any writable access
// (which may have changed them), so reads of settled slots look at one word.
// Guarded by the store's locks like the rest of the slot.
class WaitPlaces {
 public:
  using Places = std::array<std::optional<Wait>, kWaitPlaces>;

  std::optional<Wait>& operator[](std::size_t i) {
    stale_ = true;
    return places_[i];
  }
  const std::optional<Wait>& operator[](std::size_t i) const { return places_[i]; }
  Places::iterator begin() {
    stale_ = true;
    return places_.begin();
  }
  Places::iterator end() { return places_.end(); }
  Places::const_iterator begin() const { return places_.begin(); }
  Places::const_iterator end() const { return places_.end(); }
  static constexpr std::size_t size() { return kWaitPlaces; }

  // Bit i set: place i holds a wait.
  std::uint32_t held() const {
    if (stale_) {
      held_ = 0;
      for (std::size_t i = 0; i < kWaitPlaces; ++i) {
        if (places_[i]) held_ |= 1u << i;
      }
      stale_ = false;
    }
    return held_;
  }

 private:
  // The summary first, beside the slot's base, so a read of a settled slot
  // touches the lines it already needs.
  mutable std::uint32_t held_ = 0;
  mutable bool stale_ = false;
  Places places_{};
};

struct Slot {
  Base base;
  WaitPlaces waits;

  // The held wait with the smallest ts, the lower place on a tie.
  const Wait* oldestWait() const;
  // A wait shows the surface as blocked unless the base's own blocked report
  // is older than every wait.
  Served served() const;
  // The owner of the served source: the oldest wait's scope owner, or the
  // base's owner when the base is served.
  std::optional<Identity> servedOwner() const;
  void owners(std::vector<Owner>& out) const;
  bool hasWait() const;
  // "base" and "waits" members (each preceded by ",").
  void appendDurableJson(std::string& out) const;
};

using Lifecycle = Slot;

// A new slot: base ts = ts, owner = the attested identity, nothing else.
std::unique_ptr<Slot> init(std::optional<std::int64_t> ts, std::optional<Identity> attested_owner);

// Nothing for no identity; an equal identity keeps the smaller ts.
void appendOwner(std::vector<Owner>& list, const std::optional<Identity>& identity, std::int64_t ts);

enum class ToolEvent : std::uint8_t { start = 0, end = 1 };

struct Tool {
  std::optional<ToolId> id;
  ToolEvent event = ToolEvent::start;
  bool operator_wait = false;

  // A report's tool metadata under the report's state; InvalidTool.
  static Result<Tool> parse(const strict_json::Value& value, attention::State state);
};

enum class ApplyResult : std::uint8_t { applied = 0, sticky = 1 };

// One lifecycle report applied to a slot: the state, its sanitized reason
// (at most 256 bytes), ts, the scope the report speaks for (the attested
// owner and the named session), the claim's birth and the tool, if any.
struct Report {
  attention::State state = attention::State::working;
  std::optional<std::string_view> reason;
  std::int64_t ts = 0;
  Scope scope;
  std::optional<Identity> birth;
  std::optional<Tool> tool;
};

// A tool's rules checked again on its value: an operator wait needs state
// blocked, a start and an id; any other tool state working or blocked.
Result<void> validate(const Tool& tool, attention::State state);

// Applies a report. An operator wait takes a free place, or is already
// held, or makes its scope's oldest wait id-less (sticky); with no place
// and no wait of its scope: ToolWaitsFull. A tool end with an id removes
// the matching waits; a report without a tool and not blocked removes its
// scope's waits. The base is rewritten unless a tool report meets a base
// that has a state and is not working. InvalidTool, ToolWaitsFull; the slot
// is unchanged on failure.
Result<ApplyResult> apply(Slot& slot, const Report& report);

// Clears what the agent `pid` may clear: with no pid everything, else its
// own and all unowned attention. Whether anything was removed.
bool clear(Slot& slot, std::optional<std::int32_t> pid);

}  // namespace kel::attention_lifecycle
