// This client's record of the shells on SSH hosts whose start stated
// --no-forward-agent. Such a shell never gets the user's agent, on any later
// attach: its host decides that (the start tells the shell's session host,
// which refuses every agent an attach declares to it for the life of that
// backing, whatever name of the host or client home the attach came from).
// This record is a first guard on top: an attach that names a refused
// backing exactly rides the host's plain master, so the agent is not even
// offered. A handle is never matched here, since only the host knows which
// backing of it is live. The start records the refusal, a later start of
// another backing of the same handle at the same place drops the records of
// the earlier ones (a handle has one live backing), and the shell's kill
// removes them. Called from the CLI process only.
//
// A refusal is kept under the shell's place, not only under the word typed
// for its host: the account the alias resolves to (`ssh -G`'s user, host
// name and port) and the kel home there, so two names of one host find the
// same record.
//
// Layout: <home>/agent-refusals/ (0700), 0600 files named "<key>.<backing
// id>", each written as a new file renamed over its name (a link at the
// name is never written through), a pair per refused shell, each holding
// the other's key (32 bytes, no newline):
//   - the place record: its key is the first 32 lowercase hex digits of the
//     SHA-256 of "kel-agent-refusal-2", a zero byte, the account as
//     ["<user>","<host name>",<port>] (host name in lower case), a zero byte
//     and the remote home as the orchestrator names it;
//   - the alias record: its key is the first 32 hex digits of the SHA-256
//     of the alias dialed. It still refuses when that alias is dialed with
//     the remote home spelled another way (an enrolled home's absolute path
//     for "~/.kel").
// A lookup matches either key; a kill removes the records under its place's
// or its alias's key and those holding either, so a kill under any alias or
// spelling that found the shell also forgets its pair. Older kel wrote the
// alias record alone, empty: it still refuses under its alias and goes with
// a kill under it. A backing id is "s<digits>.g<digits>"; a name of another
// shape is never written and never matches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "remote/orchestrator.h"

namespace kel::agent_refusal {

// Where a host's shells live, as their refusals are kept.
struct Place {
  std::string alias;        // the word dialed: older records are kept under it
  std::string user;         // the account the alias resolves to...
  std::string hostname;
  std::uint16_t port = 0;
  std::string remote_home;  // ...and the kel home there, as the orchestrator names it
};

// The place of the shells `o` reaches, resolving its host's alias with `ssh
// -G` when it has not been yet (the snapshot is kept for its connect).
// The resolution's errors.
Result<Place> placeOf(orchestrator::SessionOrchestrator& o);

// Records that `backing` at `place` refused the agent (superseding the
// records of the other backings of its handle there).
Result<void> record(std::string_view home, const Place& place, std::string_view backing);

// Forgets the records of the other backings of `backing`'s handle at
// `place`: `backing` started there, so they have ended.
void supersede(std::string_view home, const Place& place, std::string_view backing);

// Whether the shell `name`, a backing id "s3.g7", at `place` refused the
// agent at its start; never for a handle. An unreadable directory counts as
// a refusal only when it exists.
bool refused(std::string_view home, const Place& place, std::string_view name);

// Whether the backing `name` that `o` reaches refused the agent; a place
// that cannot be resolved counts as a refusal (the connection that follows
// meets the same failure and names it).
bool refused(std::string_view home, orchestrator::SessionOrchestrator& o, std::string_view name);

// Forgets the refusal of `name` (a handle forgets every backing it begins).
void forget(std::string_view home, const Place& place, std::string_view name);

// Forgets the refusal of `name` that `o` reaches; nothing when its place
// cannot be resolved (the record then errs towards the refusal).
void forget(std::string_view home, orchestrator::SessionOrchestrator& o, std::string_view name);

}  // namespace kel::agent_refusal
