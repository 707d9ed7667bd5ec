#include "cli/ledger_refusal.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/io_ctx.h"
#include "base/name_refusal.h"
#include "cli/command.h"

namespace kel::ledger_refusal {
namespace {

constexpr std::string_view kOpening = "the birth ledger";
constexpr std::string_view kDamaged = " is damaged (BirthLedgerDamaged) and kel never repairs it";
constexpr std::string_view kNoStart = "so no shell of this account can start";

// Ending the shells first matters because readers take a missing ledger as
// empty, so a session host born before the move would read as gone to
// --prove-gone.
std::string moveLedgerAside() {
  return ", " + std::string(kNoStart) +
         " until the next boot. To start shells sooner: end the shells of every kel home of this account (`kel kill "
         "--all localhost` with KEL_HOME set to each), then move the file aside; the next start begins a new ledger. "
         "Moving it aside while those shells run would lose their birth records, and kel kill --prove-gone could no "
         "longer tell whether their session hosts still run.";
}

std::string damagedBecause(std::string_view path, std::string_view cause) {
  return std::string(kOpening) + " " + command::terminalSafe(path) + std::string(kDamaged) + std::string(cause) +
         moveLedgerAside();
}

}  // namespace

std::optional<std::string> typedPath(std::string_view path) { return name_refusal::typedPath(path); }

std::optional<std::string> damagedLedgerMessage(std::string_view told) {
  auto found = birth_ledger::decodeRefusal(told);
  if (!found) return std::nullopt;
  return refusalSentence(*found);
}

std::string damagedLedgerSentence(std::string_view path) { return damagedBecause(path, ""); }

namespace {
// The cause a damaged ledger's sentence adds for what its name holds; none
// for damage in the file's bytes, or a pipe or link at its name, which the
// sentence has always named alone.
std::string_view nameCause(Error e) {
  switch (e) {
    case Error::PrivateFileHardLinked: return ": it has another name, and kel writes only a ledger it made";
    case Error::PrivateFileNotPrivate: return ": another account owns it";
    case Error::IsDir: return ": it is a directory";
    default: return "";
  }
}
}  // namespace

std::string refusalSentence(const birth_ledger::Diagnosis& found) {
  using birth_ledger::Fault;
  switch (found.fault) {
    case Fault::damaged: return damagedBecause(found.path, nameCause(found.error));
    case Fault::doubled_root:
      return damagedBecause(found.path, ": it holds two different birth records of one process, which no kel writes");
    case Fault::too_many_roots:
      return damagedBecause(found.path, ": it holds more process records than the " +
                                            std::to_string(birth_ledger::kMaxRoots) + " kel ever keeps");
    case Fault::lock_not_file: {
      // The lock holds nothing: a fresh one made by the next start serves
      // as well, and no append can have taken the name while it held this.
      const std::string shown = command::terminalSafe(found.path);
      const auto typed = typedPath(found.path);
      const auto aside = typedPath(found.path + ".aside");
      const std::string move = typed && aside ? "move it aside (`mv " + *typed + " " + *aside + "`)" : "move it aside";
      return std::string(kOpening) + "'s lock " + shown + " is not a file of this account that kel made (" +
             std::string(errorName(found.error)) + "), " + std::string(kNoStart) + ". To start shells again, " + move +
             "; the next start makes a new lock.";
    }
    case Fault::shut_out:
      return std::string(kOpening) + " file " + command::terminalSafe(found.path) +
             " cannot be opened by this account (" + std::string(errorName(found.error)) +
             "): another account owns it or its mode shuts this one out" + moveLedgerAside();
    case Fault::dir_shut_out: {
      // Its own directory is given back by a mode; another account's is
      // moved aside whole (its parent is this account's), and the next
      // start begins a new ledger beside it.
      const std::string shown = command::terminalSafe(found.path);
      struct stat st{};
      const bool own = ::stat(found.path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
      const auto typed = typedPath(found.path);
      const auto aside = typedPath(found.path + ".aside-" + std::to_string(io_ctx::systemClock().wallMs()));
      std::string remedy;
      if (own) {
        remedy = typed ? "give it back to this account (`chmod u+rwx " + *typed + "`)" : "give it back to this account";
      } else {
        remedy = typed && aside ? "move it aside (`mv " + *typed + " " + *aside + "`); the next start begins a new ledger"
                                : "move it aside; the next start begins a new ledger";
      }
      return std::string(kOpening) + "'s directory " + shown + " keeps this account out (" +
             std::string(errorName(found.error)) + "): " + (own ? "its mode" : "another account owns it") + ", " +
             std::string(kNoStart) + ". To start shells again, " + remedy + ".";
    }
  }
  return damagedLedgerSentence(found.path);
}

}  // namespace kel::ledger_refusal
