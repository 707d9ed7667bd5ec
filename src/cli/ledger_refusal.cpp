#include "cli/ledger_refusal.h"

#include "base/error.h"
#include "cli/command.h"
#include "state/birth_ledger.h"

namespace kel::ledger_refusal {
namespace {

constexpr std::string_view kOpening = "the birth ledger ";
constexpr std::string_view kDamaged = " is damaged (BirthLedgerDamaged) and kel never repairs it";

}  // namespace

std::optional<std::string> damagedLedgerMessage() {
  auto store = birth_ledger::Store::init();
  if (!store) return std::nullopt;
  auto walked = store->visitRecords([](const birth_ledger::Record&) {});
  if (walked || walked.error() != Error::BirthLedgerDamaged) return std::nullopt;
  return damagedLedgerSentence(store->directory + "/" + std::string(birth_ledger::kLogName));
}

std::string damagedLedgerSentence(std::string_view path) {
  // Moving the file aside mid-boot is safe only once nothing it records
  // still runs: readers take a missing ledger as empty, so a session host
  // born before the move would read as gone to --prove-gone.
  return std::string(kOpening) + command::terminalSafe(path) + std::string(kDamaged) +
         ", so no shell of this account can start until the next boot. To start shells sooner: end the shells of "
         "every kel home of this account (`kel kill --all localhost` with KEL_HOME set to each), then move the file "
         "aside; the next start begins a new ledger. Moving it aside while those shells run would lose their birth "
         "records, and kel kill --prove-gone could no longer tell whether their session hosts still run.";
}

bool saidIn(std::string_view tail) {
  const auto at = tail.find(std::string("kel: ") + std::string(kOpening));
  return at != std::string_view::npos && tail.find(kDamaged, at) != std::string_view::npos;
}

}  // namespace kel::ledger_refusal
