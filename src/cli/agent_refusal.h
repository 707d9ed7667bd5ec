// The shells on SSH hosts whose start stated --no-forward-agent: such a
// shell never gets the user's agent, on any later attach, whatever the
// host's forward_agent setting says by then. The start records the refusal
// here, `kel attach <host>/<shell>` reads it to ride the host's plain
// master, and the shell's kill removes it. Called from the CLI process only.
//
// Layout: <home>/agent-refusals/ (0700), one empty 0600 file per shell,
// named "<32 lowercase hex>.<backing id>", the hex being the first half of
// the SHA-256 of the host's SSH destination. A backing id is "s<digits>.g
// <digits>"; a name of another shape is never written and never matches.
// A record that outlives its shell (the shell ended without a kill) only
// keeps a later shell of the same handle from the agent: it errs towards
// the refusal.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::agent_refusal {

// Records that `backing` on `destination` refused the agent.
Result<void> record(std::string_view home, std::string_view destination, std::string_view backing);

// Whether the shell `name` (a handle "s3" or a backing id "s3.g7") of
// `destination` refused the agent at its start. An unreadable directory
// counts as a refusal only when it exists.
bool refused(std::string_view home, std::string_view destination, std::string_view name);

// Forgets the refusal of `name` (a handle forgets every backing it begins).
void forget(std::string_view home, std::string_view destination, std::string_view name);

}  // namespace kel::agent_refusal
