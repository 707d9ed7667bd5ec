// What a start tells the user when its shell's birth could not be recorded
// because this boot's birth ledger refuses every append: one sentence that
// names the file, the cause and what the user can do. Every shell of the
// account is born into the same ledger, so without it every start fails
// with a bare no-effect and nothing says why. Called from the CLI process
// (the attach that started the host, and the detached start around it)
// only after a birth was proved to have started nothing.
//
// An attach that a client on another host runs hands the refusal over as
// fields closing its line (" ledger={…}"), which that client words again
// for this host: the host named, its commands typed through the ssh that
// reaches it. In a terminal, whose words no client reads, the attach words
// them so itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/cli_verbs.h"
#include "state/birth_ledger.h"

namespace kel::ledger_refusal {

// `path` as it can be typed at a shell prompt (quoted when it needs it);
// none when no quoting makes it safe to show (a control byte, a quote).
std::optional<std::string> typedPath(std::string_view path);
// The sentence (without the "kel: " prefix) for what a session host's
// append told its creator it found at a name of the ledger
// (birth_ledger::decodeRefusal): damaged, holding what the append alone
// notices (two different records of one process, more roots than kel
// keeps), a lock name that holds no regular file of the account, or a file
// or directory this account may not open.
std::string refusalSentence(const birth_ledger::Diagnosis& found);

// What the append found, as another host's kel is told it: `own` says
// whether the directory at fault is that host's account's (its remedy is a
// mode, not a move), which only that host can see.
struct Told {
  birth_ledger::Diagnosis found;
  bool own = false;
};

// The sentence for the ledger of the host `host`, told from here: its
// commands are typed through `through` (the ssh words that reach it) and
// its shells ended by `kel kill --all <host>`; a command is left out for a
// path that would need quoting there.
std::string sentenceThere(const Told& told, std::string_view host, std::string_view through);

// A line of the refusal that closes with its fields: " ledger=" and
// {"fault":"<fault>","path":"<file>","error":"<Error>","own":<bool>}.
inline constexpr std::string_view kFieldsMark = " ledger=";
std::string fieldsJson(const birth_ledger::Diagnosis& found);
// The refusal those fields carry; none for text that is no such object.
std::optional<Told> fromFieldsText(std::string_view text);
// The refusal whose fields close `line`, with where its mark begins.
struct Closing {
  std::size_t at = 0;
  Told told;
};
std::optional<Closing> closingAt(std::string_view line);

// The refusal's line (without "kel: ") as `telling` says: closed by its
// fields for a client on another host (one that handed over its host's
// name) that words them, worded for that client's host in a terminal no
// client reads, else the sentence here.
std::string toldLine(const birth_ledger::Diagnosis& found, const cli_verbs::RefusalTelling& telling);

}  // namespace kel::ledger_refusal
