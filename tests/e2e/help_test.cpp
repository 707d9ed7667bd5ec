// The built kel binary: usage and help, parse errors with their statuses,
// hidden entry verbs, unknown and retired verbs, version, and help before home.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/sha256.h"
#include "support/build_paths.h"
#include "support/temp_home.h"

namespace help_test {

using kel::test::run;

// One row of the table: `args` leaves out the binary, which argvOf adds. An empty `err` still
// demands silent standard error, while an empty `out_prefix` leaves standard output unchecked.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string err;            // exact standard error
  std::string out_prefix;     // standard output starts with this
  std::vector<std::string> env = {};
};

// With no arguments the result is the bare binary, which is how the first table row tests `kel`
// alone.
std::vector<std::string> argvOf(const std::vector<std::string>& args) {
  std::vector<std::string> argv{KEL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TEST(KelBinary, StatusesAndMessages) {
  // Not used by name, but it must live until the end of the test, since the runs below happen
  // within its scope.
  kel::test::TempHome home;
  const std::string up_detach =
      "kel: option '--detach' for 'up' was removed. Use 'kel up [host] --no-attach', or 'kel new "
      "[host] --no-attach --exec -- <argv>'.\n";
  std::vector<std::string> capped{"version"};
  // "version" plus w0 to w62 makes exactly 64 words, the limit the expected message states, so the
  // next word pushed is the first one over it.
  for (int i = 0; i < 63; ++i) capped.push_back("w" + std::to_string(i));
  capped.push_back("--bogus");  // the 65th word is refused, never dropped
  // A 66th word, so the row also shows that only the first word past the limit is named.
  capped.push_back("--more");
  // A home too long to quote whole: the line keeps its last 160 bytes.
  std::string long_home = "/";
  // Numbered parts make each stretch of the path different, so a tail cut at the wrong place would
  // not match. The loop stops at 207 bytes, having started at 1 and added ten parts of 3 and
  // forty-four of 4.
  for (int i = 0; long_home.size() < 205; ++i) long_home += "d" + std::to_string(i) + "/";
  // Exactly 205 bytes, because the rows below take `substr(205 - 160)`, bytes 45 to the end, as
  // the 160 that are kept.
  long_home.resize(205);
  // The two backend verbs report a placement mismatch differently: the ensure verb on standard
  // output with status 28, the other on standard error with a "kel: " prefix and status 1. In the
  // row with a control byte, the escape `\x01h` ends before the h only because h is no hex digit;
  // a letter from a to f there would become part of the escape.
  const Case cases[] = {
      {{}, 0, "", "Usage: kel <command> [options]\n\nCommands:\n"},
      {{"help"}, 0, "", "Usage: kel <command> [options]\n\nCommands:\n"},
      {capped, 1,
       "kel: unexpected argument '--bogus' for 'version': a command line takes at most 64 words. Run 'kel help' "
       "for usage.\n",
       ""},
      {{"help", "Keys"}, 1, "kel: no help for 'Keys'. Run 'kel help' for commands and topics.\n", ""},
      {{"help", std::string(700, 'x')}, 1,
       "kel: no help for '" + std::string(700, 'x') + "'. Run 'kel help' for commands and topics.\n", ""},
      {{"help", "nothing"}, 1, "kel: no help for 'nothing'. Run 'kel help' for commands and topics.\n", ""},
      {{"help", "up"}, 0, "", "Usage: kel up [host] [path] [options] [--exec -- <argv>]\n"},
      {{"help", "__complete"}, 0, "", "Usage: kel completions [--deadline-ms N]\n"},
      {{"daemon", "--help"}, 0, "", "Usage: kel daemon --ensure [--budget-ms=N]\n"},
      {{"--frob"}, 1, "kel: unknown option '--frob'. Run 'kel help' for usage.\n", ""},
      {{"up", "--detach"}, 1, up_detach, ""},
      {{"new", "--no-grant-agent"}, 2,
       "kel: --no-grant-agent requires new --no-attach; creation grants apply only to fresh "
       "detached shells.\n", ""},
      {{"history", "s3", "--tail", "201"}, 1, "kel: --tail must be a plain decimal from 1 to 200.\n", ""},
      {{"kill", "host", "s3"}, 1,
       "kel: two-positional kill host handle was removed. Use 'kel kill <host>/<handle>' or 'kel "
       "kill --all <host>'.\n", ""},
      {{"presence", "--bogus"}, 2,
       "kel: unknown option '--bogus' for 'presence'. Run 'kel help presence' for usage.\n", ""},
      {{"daemon", "--ensure", "--budget-ms=99"}, 2, "kel: --budget-ms out of range [100, 600000]: 99\n", ""},
      // hidden entry verbs
      {{"_home-agent-target-v1"}, 64, "", ""},
      {{"_home-agent-target-v1", "a", "b"}, 64, "", ""},
      {{"_launch-diagnostics-v1", "x"}, 65, "", ""},
      {{"_app-backend-ensure-v1", "a", "b", "new"}, 28, "",
       "Kel.app backend for KEL_HOME '(default)': AppBackendPlacementMismatch.\n", {"KEL_HOME"}},
      {{"_app-backend-ensure-v1", "a", "b", "attach", "s1", "--no-create"}, 1,
       "kel: invalid packaged backend ensure continuation\n", ""},
      {{"_app-backend-v1", "a", "b"}, 1, "kel: invalid packaged backend continuation\n", ""},
      {{"_app-backend-v1", "a", "b", "ls"}, 1,
       "kel: Kel.app backend for KEL_HOME '/k?h': AppBackendPlacementMismatch.\n", "", {"KEL_HOME=/k\x01h"}},
      {{"_app-backend-v1", "a", "b", "ls"}, 1,
       "kel: Kel.app backend for KEL_HOME '..." + long_home.substr(205 - 160) + "': AppBackendPlacementMismatch.\n",
       "", {"KEL_HOME=" + long_home}},
      {{"_app-backend-ensure-v1", "a", "b", "new"}, 28, "",
       "Kel.app backend for KEL_HOME '..." + long_home.substr(205 - 160) + "': AppBackendPlacementMismatch.\n",
       {"KEL_HOME=" + long_home}},
      {{"--kel-internal-native-attach-v1", "--native-winsize", "80", "24", "0", "0", "s1.g2",
        "--no-create", "--local-only"}, 64, "", ""},
      {{"--kel-internal-native-attach-v1", "--native-grid", "0", "24"}, 64, "", ""},
      {{"--kel-internal-pair-resolve", "a", "b", "c", "d"}, 5, "", ""},
      // unknown and retired verbs
      {{"frob"}, 1, "kel: unknown command 'frob'. Run 'kel help' for available commands.\n", ""},
      {{"shell"}, 1, "kel: unknown command 'shell'. Use 'kel new'.\n", ""},
      {{"project-config"}, 1,
       "kel: command 'project-config' was removed: no replacement; project configuration was removed.\n", ""},
      // verbs whose road this build does not carry say so plainly
      {{"kill", "--all", "h"}, 1, "kel: 'h' is not a configured host. `kel host ls` lists them\n", ""},
      {{"up", "--no-attach"}, 1,
       "kel: KEL_HOME must be an absolute path or an existing directory (a leading '~' means the "
       "shell that set it never expanded it): got '~/nowhere'\n", "", {"KEL_HOME=~/nowhere"}},
      // help comes before the home; the home refusal before the verb
      {{"ls", "--help"}, 0, "", "Usage: kel ls [host]", {"KEL_HOME=~/nowhere"}},
      {{"ls"}, 1,
       "kel: KEL_HOME must be an absolute path or an existing directory (a leading '~' means the "
       "shell that set it never expanded it): got '~/nowhere'\n", "", {"KEL_HOME=~/nowhere"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Words are cut to 40 bytes for the trace, so the 700-byte topic does not flood a failure
    // message.
    for (const auto& a : c.args) shown += a.substr(0, 40) + " ";
    SCOPED_TRACE(shown);
    auto r = run(argvOf(c.args), c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "starts with". An empty prefix matches at 0 as well.
    EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << r.out.substr(0, 200);
  }
}

TEST(KelBinary, UsagePage) {
  auto r = run({KEL_BINARY});
  ASSERT_EQ(r.status, 0);
  // No arguments and `help` must print the same page, byte for byte.
  EXPECT_EQ(r.out, run({KEL_BINARY, "help"}).out);
  EXPECT_NE(r.out.find("  attach [host/]<handle>                           Attach to a shell by durable handle\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\nTopics:\n\n  getting-started                Install"), std::string::npos);
  EXPECT_NE(r.out.find("\nExit codes:\n  0   ok\n  1   generic\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("shell runs on (`kel attach`)\n"));
}

TEST(KelBinary, HelpTextsAndTopics) {
  auto push = run({KEL_BINARY, "help", "push"});
  EXPECT_EQ(push.status, 0);
  // This text is expected to end without a newline, unlike the usage page, so a newline added to
  // all help texts would fail here.
  EXPECT_FALSE(push.out.ends_with("\n"));
  auto up = run({KEL_BINARY, "up", "--help"});
  EXPECT_EQ(up.out, run({KEL_BINARY, "help", "up"}).out);
  EXPECT_TRUE(up.out.ends_with("shell runs on (`kel attach`)\n"));
  // Topic names are case-sensitive: "keys" is found here, while "Keys" is refused in the table
  // above.
  auto keys = run({KEL_BINARY, "help", "keys"});
  EXPECT_EQ(keys.status, 0);
  EXPECT_EQ(keys.out.rfind("Phone keys\n\n", 0), 0u) << keys.out.substr(0, 100);
  EXPECT_EQ(keys.out.find("generated: true"), std::string::npos);
}

// The first word of each row of the usage page's Commands section.
std::vector<std::string> listedVerbs(const std::string& usage) {
  std::vector<std::string> out;
  const auto from = usage.find("\nCommands:\n"), to = usage.find("\n\nTopics:");
  // A missing heading gives an empty list, which the caller's minimum count turns into a failure.
  if (from == std::string::npos || to == std::string::npos) return out;
  // 11 is the length of "\nCommands:\n", so the rows start right after the heading and stop before
  // the blank line ahead of the topics.
  std::istringstream rows(usage.substr(from + 11, to - from - 11));
  for (std::string row; std::getline(rows, row);) {
    std::istringstream words(row);
    std::string verb;
    // Blank rows yield no word and are skipped; a verb with several rows is kept once, at its
    // first place. A wrapped description line would be taken for a verb, so each row must start
    // with one.
    if (words >> verb && std::find(out.begin(), out.end(), verb) == out.end()) out.push_back(verb);
  }
  return out;
}

// The words the README puts after `kel` or `scripts/run` in its commands:
// inline code and the lines of its code blocks, comments left out.
std::vector<std::string> readmeVerbs() {
  const std::string readme = kel::test::readFile(std::string(KEL_SOURCE_DIR) + "/README.md");
  std::vector<std::string> code;
  bool fenced = false;
  std::istringstream lines(readme);
  for (std::string line; std::getline(lines, line);) {
    // Only a fence at the very start of a line toggles the state; the fence line itself is not
    // collected.
    if (line.starts_with("```")) {
      fenced = !fenced;
    } else if (fenced) {
      // Without " #" the search gives npos and the whole line is kept; "kel ls # list" becomes
      // "kel ls".
      code.push_back(line.substr(0, line.find(" #")));
    } else {
      // Backticks are taken in pairs within one line: "`kel up` or `kel ls`" gives "kel up" and
      // "kel ls". An unpaired one ends the scan of that line, so a span broken over two lines is
      // not seen.
      for (auto open = line.find('`'); open != std::string::npos;) {
        const auto close = line.find('`', open + 1);
        if (close == std::string::npos) break;
        code.push_back(line.substr(open + 1, close - open - 1));
        open = line.find('`', close + 1);
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& c : code) {
    std::istringstream words(c);
    // Starts empty for each piece of code, so a "kel" that ends one piece is not joined to the
    // first word of the next.
    std::string prev;
    // `prev` is updated in the loop header so that the `continue`s below still move it forward.
    for (std::string w; words >> w; prev = w) {
      if (prev != "kel" && prev != "scripts/run") continue;
      // Skips options and placeholders such as `--help` or `<command>`, which are not verbs.
      if (w.empty() || w[0] < 'a' || w[0] > 'z') continue;
      if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
    }
  }
  return out;
}

TEST(KelBinary, EveryListedVerbHasItsHelpAndTheReadmeNamesOnlyListedVerbs) {
  const auto usage = run({KEL_BINARY, "help"});
  ASSERT_EQ(usage.status, 0);
  const auto listed = listedVerbs(usage.out);
  // Without a floor, an empty or badly cut list would let the loop below pass with nothing
  // checked.
  ASSERT_GE(listed.size(), 20u) << usage.out;
  for (const auto& verb : listed) {
    SCOPED_TRACE(verb);
    auto help = run({KEL_BINARY, "help", verb});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.err, "");
    // The space after the verb keeps a longer verb with the same beginning from matching.
    EXPECT_EQ(help.out.rfind("Usage: kel " + verb + " ", 0), 0u) << help.out.substr(0, 200);
  }
  const auto named = readmeVerbs();
  EXPECT_FALSE(named.empty());
  for (const auto& verb : named) {
    // Checked in one direction only: a listed verb may be absent from the README.
    EXPECT_NE(std::find(listed.begin(), listed.end(), verb), listed.end())
        << "the README names `kel " << verb << "`, which `kel help` does not list";
  }
  // Their own help words stay words of the version and help verbs.
  EXPECT_EQ(run({KEL_BINARY, "version", "--help"}).out, run({KEL_BINARY, "version"}).out);
  EXPECT_EQ(run({KEL_BINARY, "help", "--help"}).out, usage.out);
}

TEST(KelBinary, Version) {
  auto v = run({KEL_BINARY, "version"});
  ASSERT_EQ(v.status, 0);
  // The template is 16 bytes and `find - 5` is the version's length: for "kel v1.2.3 (abcdef0)\n"
  // that is 16 + 10 - 5 = 21. If " (" is missing, npos wraps the sum to 10, so the separate check
  // below is still needed.
  ASSERT_EQ(v.out.size(), std::string("kel v (1234567)\n").size() + v.out.find(" (") - 5);
  EXPECT_EQ(v.out.rfind("kel v", 0), 0u);
  auto paren = v.out.find(" (");
  ASSERT_NE(paren, std::string::npos);
  EXPECT_EQ(v.out.substr(v.out.size() - 2), ")\n");
  // From the space on: " (", seven characters, then ")\n".
  EXPECT_EQ(v.out.size() - paren, 2u + 7u + 2u);

  auto verbose = run({KEL_BINARY, "version", "--verbose"});
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  // The verbose page opens with the plain version line unchanged, and the build order marker
  // follows directly.
  EXPECT_EQ(verbose.out.rfind(v.out, 0), 0u);
  EXPECT_EQ(verbose.out.compare(v.out.size(), 18, "kel-build-order/1 "), 0);
  EXPECT_NE(verbose.out.find("\nhome-policy: release\nbuild:     "), std::string::npos);
  EXPECT_NE(verbose.out.find("\ntarget:    x86_64-linux\n"), std::string::npos);
  EXPECT_TRUE(verbose.out.ends_with("launcher-diagnostics: 1\nnative-active-attach: 1\n"));
}

TEST(KelBinary, VersionVerboseRefusesAnEditedRecord) {
  kel::test::TempDir dir;
  const std::string image = kel::test::readFile(KEL_BINARY);
  // The record: magic, length, reserved word, then the marker line.
  auto record = image.find("KELORD02");
  // The magic may also occur elsewhere in the image, so a hit counts only when the marker line
  // stands 16 bytes after it: 8 of magic, 4 of length, 4 reserved.
  while (record != std::string::npos && image.compare(record + 16, 18, "kel-build-order/1 ") != 0) {
    record = image.find("KELORD02", record + 1);
  }
  ASSERT_NE(record, std::string::npos);
  auto at = record + 16 + 18;  // the version's first digit
  std::uint32_t len = 0;
  // The length is little-endian: bytes 2c 01 00 00 give 300. The unsigned cast keeps bytes above
  // 127 from being sign-extended into the higher bits.
  for (int i = 0; i < 4; ++i) len |= static_cast<std::uint8_t>(image[record + 8 + i]) << (8 * i);
  auto write = [&](const std::string& bytes, const std::string& name) {
    std::string path = dir.file(name);
    // The temporary stream closes at the end of this statement, so the copy is complete and no
    // longer open for writing before it is run.
    std::ofstream(path, std::ios::binary) << bytes;
    // A newly written file has no execute permission, and the copy must be run.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  };
  // Another build's identity in a well-formed record (its digest recomputed),
  // and a record whose digest no longer matches.
  std::string other = image;
  // Always changes the digit and never the size, so every offset found in `image` holds for the
  // copies.
  other[at] = other[at] == '9' ? '8' : '9';
  // The digest covers the 16-byte header and `len` bytes after it, and is stored in the 32 bytes
  // that follow. It must be computed after the digit is changed.
  auto digest = kel::sha256::digest(std::string_view(other).substr(record, 16 + len));
  other.replace(record + 16 + len, 32, reinterpret_cast<const char*>(digest.data()), 32);
  std::string broken = image;
  broken[at] = broken[at] == '9' ? '8' : '9';
  for (const auto& copy : {write(other, "other"), write(broken, "broken")}) {
    SCOPED_TRACE(copy);
    // Plain `version` does not depend on the record being accepted; only the verbose form refuses.
    auto v = run({copy, "version"});
    EXPECT_EQ(v.status, 0);
    auto verbose = run({copy, "version", "--verbose"});
    EXPECT_EQ(verbose.status, 1);
    EXPECT_EQ(verbose.err, "executable build order unreadable: DaemonBuildOrderUnreadable\n");
    // Nothing is printed before the refusal, not even the version line.
    EXPECT_EQ(verbose.out, "");
  }
}

}  // namespace

namespace help_test {

TEST(KelBinary, AgentOptOutNoteOnlyAtDebug) {
  // The level is accepted in mixed case.
  auto note = kel::test::run({KEL_BINARY, "version"}, {"KEL_LOG_LEVEL=DeBuG", "KEL_AGENT=none"});
  EXPECT_EQ(note.status, 0);
  // Only the start and end of the line are compared; what lies between varies from run to run.
  EXPECT_EQ(note.err.rfind("info (agent_socket): ", 0), 0u) << note.err;
  EXPECT_TRUE(note.err.ends_with("Z agent selection disabled by KEL_AGENT=none\n")) << note.err;
  // Each row misses one condition: a level that only begins with "debug", a KEL_AGENT value in
  // another case, and a level name given without a value.
  const std::vector<std::vector<std::string>> quiet = {
      {"KEL_LOG_LEVEL=debugx", "KEL_AGENT=none"},
      {"KEL_LOG_LEVEL=debug", "KEL_AGENT=None"},
      {"KEL_LOG_LEVEL", "KEL_AGENT=none"},
  };
  for (const auto& env : quiet) {
    auto r = kel::test::run({KEL_BINARY, "version"}, env);
    EXPECT_EQ(r.err, "") << env[0] << " " << env[1];
  }
}

}  // namespace
