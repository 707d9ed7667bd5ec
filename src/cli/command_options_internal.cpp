// The parsers of the hidden entry verbs that the system itself or its peers
// put on a command line. Their grammars are fixed word layouts, not options
// for people, so they have no option tables and no help.
#include "cli/command_options.h"

namespace kel::command {

using std::string_view;

Result<MobileFileReadArgs> parseMobileFileReadArgs(Words words, ParseDiagnostics&) {
  if (!words.empty()) return fail(Error::UnexpectedArgument);
  return MobileFileReadArgs{};
}

// The grammar is one target and at most one `--expect-backing` pair, in either order.
// `--expect-backing B T` and `T --expect-backing B` both give backing B and target T.
Result<ReleaseTransferStageArgs> parseReleaseTransferStageArgs(Words words, ParseDiagnostics&) {
  ReleaseTransferStageArgs a;
  bool have_target = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    string_view w = words[i];
    if (w == "--expect-backing") {
      if (a.expect_backing) return fail(Error::UnexpectedArgument);
      if (i + 1 >= words.size()) return fail(Error::MissingValue);
      // The index skips the value here, so it is stored as it stands and never tested as an
      // option, even if it starts with a dash.
      a.expect_backing = words[++i];
    } else if (isOption(w) || have_target) {
      return fail(Error::UnexpectedArgument);
    } else {
      a.target = w;
      have_target = true;
    }
  }
  if (!have_target) return fail(Error::MissingValue);
  return a;
}

Result<ReleaseTransferSshArgs> parseReleaseTransferSshArgs(Words words, ParseDiagnostics&) {
  // The exact count comes first because it makes the fixed indexes 0 to 5 valid for the rest of
  // the function.
  if (words.size() != 6 || words[0] != "--release-token-file") {
    return fail(Error::UnexpectedArgument);
  }
  ReleaseTransferSshArgs a;
  a.target = words[2];
  a.stage_command = words[3];
  a.command_before_reference = words[4];
  a.command_after_reference = words[5];
  // `command_after_reference` is left out on purpose of this test: an empty last word is accepted,
  // the other three are not. An empty field is reported before a malformed reference.
  if (a.target.empty() || a.stage_command.empty() || a.command_before_reference.empty()) {
    return fail(Error::MissingValue);
  }
  auto ref = release_authority::Reference::parse(words[1]);
  if (!ref) return fail(Error::InvalidReleaseTokenFile);
  a.reference = *ref;
  return a;
}

// The view prefix is optional. Without it, all words are the chunks, so the first word alone
// decides which layout applies.
Result<SshLaunchArgs> parseSshLaunchArgs(Words words, ParseDiagnostics&) {
  if (words.empty()) return fail(Error::MissingValue);
  SshLaunchArgs a;
  if (words[0] == "--kel-internal-presentation-view-v1") {
    // Three is the least that holds the option, its id and one chunk.
    if (words.size() < 3) return fail(Error::MissingValue);
    auto view = presentation_id::ViewId::parse(words[1]);
    if (!view) return fail(Error::UnexpectedArgument);
    a.view = *view;
    a.chunks = words.subspan(2);
  } else {
    a.chunks = words;
  }
  return a;
}

Result<SshRideArgs> parseSshRideArgs(Words words, ParseDiagnostics&) {
  SshRideArgs a;
  // The three keyed pairs take words 0 to 5. Two more are needed for either `--` with one word or
  // the `--creator` pair, and this count is what lets the code below index up to 7 without further
  // tests.
  if (words.size() < 8) return fail(Error::MissingValue);
  // It checks the key at `i` and returns the non-empty word after it. The keys are tied to their
  // positions, so the same pairs in another order are refused.
  auto keyed = [&](std::size_t i, string_view key) -> Result<string_view> {
    if (words[i] != key) return fail(Error::UnexpectedArgument);
    if (words[i + 1].empty()) return fail(Error::MissingValue);
    return words[i + 1];
  };
  a.socket = KEL_TRY(keyed(0, "--socket"));
  a.digest_hex = KEL_TRY(keyed(2, "--digest"));
  auto role = KEL_TRY(keyed(4, "--role"));
  auto parsed = kel::ssh_command::parseRideWord(role);
  if (!parsed) return fail(Error::UnexpectedArgument);
  a.role = *parsed;
  std::size_t i = 6;
  if (words[i] == "--creator") {
    // Unlike the keyed values, this one is stored without an emptiness test.
    a.creator_json = words[i + 1];
    i += 2;
  }
  // After a `--creator` pair the index is 8, which can equal the word count, so the bound has to
  // be tested before the word is read.
  if (i >= words.size() || words[i] != "--") return fail(Error::UnexpectedArgument);
  a.ssh_words = words.subspan(i + 1);
  return a;
}

}  // namespace kel::command
