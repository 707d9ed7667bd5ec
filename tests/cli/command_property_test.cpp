// Random lines built from the grammar's own words: every parse ends in a
// record or in one error with a message and the status 1 or 2, and parsing
// the same words twice gives the same outcome.
#include <gtest/gtest.h>

#include <random>

#include "cli/command.h"

namespace command_property_test {

using namespace kel;

TEST(CommandGrammar, RandomLinesEndInARecordOrOneMessage) {
  const std::vector<std::string> vocabulary = {
      "up", "new", "down", "attach", "send", "history", "kill", "which", "label", "watch", "wait",
      "ls", "completions", "__complete", "doctor", "host", "config", "daemon", "attention",
      "presence", "provenance", "pair", "push", "push-gateway", "app", "version", "help",
      "_ssh-ride-v1", "_ssh-launch-v1", "_release-transfer-stage-v1", "--", "-", "", "-h",
      "--help", "--exec", "--env", "A=1", "=x", "--inherit", "--label", "k=v", "--no-attach",
      "--tail", "5", "201", "--max-bytes", "1024", "--screen", "--json", "--all", "--vt",
      "--timeout", "0", "--key", "up", "--enter", "--expect-backing", "s1.g2", "s1", "h/s3.g7",
      "x.y", "--exact-backing", "--detached", "--no-create", "--all", "--yes", "--home", "/h",
      "--deadline-ms", "999", "--deadline-ms=1000", "--bundle", "rm", "ls", "program-resume",
      "on", "--ensure", "--stop", "--budget-ms=99", "--from", "dismiss", "--id", "--for", "1h",
      "--wait", "here", "away", "match", "--pid", "--port", "0", "--bind", "10.0.0.1",
      "--trusted-proxy", "::/0", "list", "split", "plan", "--pane", "--timeout-ms", "--socket",
      "--digest", "--role", "session", "--answer-from-human", "--expect-screen", "--release-token-fd",
      "3", "--kel-probe-no-dispatch-v1", "--frob", "config", "--gateway", "off",
  };
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<std::size_t> pick(0, vocabulary.size() - 1);
  std::uniform_int_distribution<int> length(0, 9);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::string_view> words;
    int n = length(rng);
    for (int i = 0; i < n; ++i) words.push_back(vocabulary[pick(rng)]);
    command::ParseDiagnostics a, b;
    auto first = command::parseCommand(command::Words(words), a);
    auto second = command::parseCommand(command::Words(words), b);
    ASSERT_EQ(first.has_value(), second.has_value());
    if (first) {
      ASSERT_EQ(first->tag(), second->tag());
      continue;
    }
    std::string line;
    for (auto w : words) line += std::string(w) + " ";
    SCOPED_TRACE(line);
    ASSERT_EQ(first.error(), second.error());
    ASSERT_NE(first.error(), Error::HelpRequested);
    // Every refusal has a sentence of its own, never a bare error name.
    ASSERT_NE(command::parseErrorMessage(first.error(), a), errorName(first.error()));
    int code = command::parseErrorExitCode(first.error(), a);
    ASSERT_TRUE(code == 1 || code == 2);
  }
}

}  // namespace
