// Marker matching for an agent tool's prompt hook: finds the relay markers
// in a submitted prompt, reads their deliveries from the relay store under
// its lock, binds the prompt to the shell the agent runs in, judges each
// nonce against its record's digests, consumes every record it judged (a
// delivery vouches for at most one prompt) and renders the statement the
// hook hands the agent.
//
// Called by the `provenance match` verb, once per process; any thread.
// Only running out of memory is an error: bad hook input, store problems
// and a failed consumption all become statements.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "relay/relay_provenance.h"
#include "relay/relay_store.h"

namespace kel::relay_match {

inline constexpr std::size_t kEnvelopeMax = 2097152;
inline constexpr std::size_t kPromptMax = 1048576;

enum class Status : std::uint8_t { silent = 0, completed = 1, store_failure = 2 };
std::string_view statusName(Status s);

struct Request {
  std::string_view envelope;              // the hook's input JSON
  relay_store::Store* store = nullptr;    // none: the home has no relay store
  std::function<relay_provenance::Binding()> binding;  // asked only for an eligible record
  std::int64_t now_ms = 0;
  std::uint32_t lock_wait_ms = relay_store::kLockWaitMs;
};

struct Outcome {
  std::string context;  // at most 4,096 bytes
  std::vector<relay_provenance::NonceResult> results;
  Status status = Status::silent;
};

Result<Outcome> match(const Request& request);

// The one-paragraph outcome of a match that stopped early.
Outcome unknown(Status status, relay_provenance::UnknownReason reason);

// What a store error tells the hook: store_invalid, lookup_timeout or
// store_unavailable.
relay_provenance::UnknownReason storeReason(Error e);

// The prompt of a hook input: an object whose "prompt" is a string of at
// most 1 MiB, in at most 2 MiB; none for any other input.
Result<std::optional<std::string>> decodePrompt(std::string_view envelope);

}  // namespace kel::relay_match
