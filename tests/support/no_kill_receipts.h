// The kill receipts of a daemon that keeps none: every check passes, a retry
// and a release do nothing, a retire forgets nothing. For tests, fuzz targets
// and benchmarks whose destroys meet no census; the product's daemon takes
// the census's receipts from its assembly.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "state/session_liveness.h"

namespace kel::test {

inline session_liveness::WorkloadReceipts noKillReceipts() {
  struct None {
    static name_refusal::Refused<void> check(std::string_view, std::string_view, std::string*) { return {}; }
    static Result<void> retry(std::string_view, std::string_view) { return {}; }
    static void retire(std::string_view, std::string_view) {}
  };
  return {.require_completed = None::check,
          .require_no_failure = None::check,
          .release_gone = None::check,
          .retry = None::retry,
          .retire = None::retire,
          .discard_key_record = None::retire};
}

}  // namespace kel::test
