// The kill failure receipts a session host leaves for the daemon, read back
// from <home>/dod/kill-errors/. Invariants: reading never changes the file;
// a receipt that is read is the file's whole text within its size limit, and
// the empty or oversized file is MalformedKillFailure; the pids a refusal
// names are positive and distinct.
#include <cstdint>
#include <string>
#include <string_view>

#include "shell_workload/shell_workload.h"
#include "fuzz_support.h"

namespace sw = kel::shell_workload;
using fuzz_support::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz_support::text(data, size);
  const auto& dir = fuzz_support::Scratch::get();
  const std::string path = dir.file("receipt");
  fuzz_support::writeFile(path, in);
  // One receipt buffer for the run, as a host keeps one: it is the size
  // limit, and a fresh one per input would be most of the run.
  static sw::Failure out;
  auto r = sw::readDiagnostic(path, &out);
  require(fuzz_support::readFile(path) == in, "reading left the receipt as it was");
  if (in.empty() || in.size() > sw::kMaxReceiptBytes) {
    require(!r && r.error() == kel::Error::MalformedKillFailure, "empty or oversized receipt refused");
  } else if (r) {
    require(*r && out.slice() == in, "a receipt reads as its whole text");
  }
  (void)sw::isFailureReceipt(in);
  (void)sw::receiptIsCompleteCensusOfAbsentProcesses(in);
  // The pids a kill refusal names to the user: positive, each once, and
  // only for a receipt of the over-budget refusal.
  if (auto pids = sw::unprovedOverBudget(in)) {
    require(in.find(kel::errorName(kel::Error::ShellCustodyProofOverBudget)) != std::string_view::npos,
            "pids are named only for an over-budget refusal");
    for (std::size_t i = 0; i < pids->size(); ++i) {
      require((*pids)[i] > 0, "a named pid is positive");
      for (std::size_t j = 0; j < i; ++j) require((*pids)[j] != (*pids)[i], "a pid is named once");
    }
  }
  return 0;
}
