// The sender's side of relaying: the shells of the home daemon's shell list
// (backing, shell pid and labels of each) from which a sender is found, and
// the one-word form in which a sender is passed to another host's client
// (its compact envelope as unpadded base64url).
//
// Callers: the send verb. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/strict_json.h"
#include "relay/relay_provenance.h"

namespace kel::relay_sender {

struct Shells {
  std::vector<std::string> backings;
  std::vector<std::int32_t> pids;
  std::vector<std::string> labels;  // empty when the list carries none

  // From "shell_pids" and the optional "shell_meta" of a shell list reply:
  // DaemonPredatesShellPids without "shell_pids", MalformedShellList for a
  // reply of any other wrong shape.
  static Result<Shells> parse(std::string_view shell_list_json);
  // The same of a reply already parsed (strict_json::parseTree).
  static Result<Shells> fromTree(const strict_json::Value& root);
};

inline constexpr std::size_t kWordMax = 32768;

std::string encodeWord(const relay_provenance::Sender& sender);
// Base64url (A-Z a-z 0-9 - _) without padding.
std::string base64UrlUnpadded(std::string_view bytes);
// The bytes of a word: InvalidSender for a bad length or alphabet.
Result<std::string> decodeWordBytes(std::string_view word);

}  // namespace kel::relay_sender
