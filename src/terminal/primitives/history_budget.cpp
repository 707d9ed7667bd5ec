/*
 * Holds one budget pointer per thread, installed and removed by a scope object, so allocation code
 * can find the budget without being passed it.
 */
#include "terminal/primitives/history_budget.h"

#include "base/assert.h"

namespace kel::terminal {
namespace {
thread_local HistoryBudget* scope_budget = nullptr;
}

HistoryBudget* allocationScopeBudget() { return scope_budget; }

HistoryAllocationScope::HistoryAllocationScope(HistoryBudget& budget) : budget_(&budget) {
  KEL_ASSERT(scope_budget == nullptr);
  scope_budget = budget_;
}

HistoryAllocationScope::~HistoryAllocationScope() {
  KEL_ASSERT(scope_budget == budget_);
  scope_budget = nullptr;
}

}  // namespace kel::terminal
