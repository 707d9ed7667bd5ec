// The history budget: a bound on the memory a decode of history may take.
// A budget is installed per thread by an allocation scope (the history screen
// opens one around the terminals it builds from decoded history); every
// allocation of a page list on that thread is charged to it, and page copies
// record on it that they had to drop data. Single thread by construction.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kel::terminal {

struct HistoryBudget {
  enum class Phase : std::uint8_t {
    source = 0,
    continuation_clone = 1,
    continuation_reflow = 2,
    combined_reflow = 3,
    final = 4,
  };
  std::size_t native_limit = 0;
  std::size_t auxiliary_limit = 0;
  std::size_t native_used = 0;
  std::size_t auxiliary_used = 0;
  // Set by the first refused charge (or dropped data) and never cleared.
  bool refused = false;
  Phase phase = Phase::source;

  // Charges `amount` against one of the two limits; false (and refused set)
  // when it does not fit or the budget was already refused.
  bool chargeNative(std::size_t amount) { return charge(native_used, native_limit, amount); }
  bool chargeAuxiliary(std::size_t amount) {
    return charge(auxiliary_used, auxiliary_limit, amount);
  }

 private:
  bool charge(std::size_t& used, std::size_t limit, std::size_t amount) {
    if (refused) return false;
    if (used + amount < used || used + amount > limit) {
      refused = true;
      return false;
    }
    used += amount;
    return true;
  }
};

// The budget of this thread's allocation scope, or null.
HistoryBudget* allocationScopeBudget();

// Installs a budget on this thread for the life of the object; scopes do
// not nest (a second one aborts).
class HistoryAllocationScope {
 public:
  explicit HistoryAllocationScope(HistoryBudget& budget);
  ~HistoryAllocationScope();
  HistoryAllocationScope(const HistoryAllocationScope&) = delete;
  HistoryAllocationScope& operator=(const HistoryAllocationScope&) = delete;

 private:
  HistoryBudget* budget_;
};

// Records on the active budget, if any, that data was dropped.
inline void markScopeRefused() {
  if (auto* b = allocationScopeBudget()) b->refused = true;
}

}  // namespace kel::terminal
