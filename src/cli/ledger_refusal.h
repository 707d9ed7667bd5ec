// What a start tells the user when its shell's birth could not be recorded
// because this boot's birth ledger is damaged: one sentence that names the
// file, says it is damaged and what the user can do. Every shell of the
// account is born into the same ledger, so without it every start fails
// with a bare no-effect and nothing says why. Called from the CLI process
// (the attach that started the host, and the detached start around it)
// only after a birth was proved to have started nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kel::ledger_refusal {

// The sentence (without the "kel: " prefix) when this account's ledger of
// this boot reads as damaged, including a name that holds no regular file
// of the account; none when it reads as sound, is absent or cannot be found.
std::optional<std::string> damagedLedgerMessage();
// That sentence for the ledger at `path`.
std::string damagedLedgerSentence(std::string_view path);

// Whether a child's standard error tail holds that sentence.
bool saidIn(std::string_view tail);

}  // namespace kel::ledger_refusal
