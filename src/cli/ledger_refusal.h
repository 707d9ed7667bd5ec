// What a start tells the user when its shell's birth could not be recorded
// because this boot's birth ledger refuses every append: one sentence that
// names the file, the cause and what the user can do. Every shell of the
// account is born into the same ledger, so without it every start fails
// with a bare no-effect and nothing says why. Called from the CLI process
// (the attach that started the host, and the detached start around it)
// only after a birth was proved to have started nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "state/birth_ledger.h"

namespace kel::ledger_refusal {

// The sentence (without the "kel: " prefix) for the refusal a session host
// told its creator (`told`, as the ledger's append encoded it) when what
// lies at a name of the ledger refused the shell's birth record: damaged,
// holding what the append alone notices (two different records of one
// process, more roots than kel keeps), a lock name that holds no regular
// file of the account, or a file or directory this account may not open.
// None when `told` names no file.
std::optional<std::string> damagedLedgerMessage(std::string_view told);
// That sentence for a ledger at `path` damaged in a way any reader sees.
std::string damagedLedgerSentence(std::string_view path);

// `path` as it can be typed at a shell prompt (quoted when it needs it);
// none when no quoting makes it safe to show (a control byte, a quote).
std::optional<std::string> typedPath(std::string_view path);
// That sentence for what the append found.
std::string refusalSentence(const birth_ledger::Diagnosis& found);

}  // namespace kel::ledger_refusal
