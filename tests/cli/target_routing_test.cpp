// Where a shell verb's target goes: the home's host registry read as a
// document, its naming and dialing rules, and the real kel routing
// `[host/]name` spellings for attach, history, send and kill before any
// daemon is reached. The program-resume switch file is read here too.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/attach_verb.h"
#include "cli/cli_verbs.h"
#include "program/program_resume_switch.h"
#include "ssh/host_config.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace kel::test {
namespace target_routing_test {

// Builds host registries as JSON text and checks them at two levels: decoded directly by library
// calls, and read from disk by the built kel binary, whose error lines are compared in full.
// `hostObject` makes one entry and `registry` wraps entries into a document, which is passed to
// the decoder or written to `config.json`. Both paste their arguments in unescaped, so callers
// pass text that is already valid inside JSON, and `extra` must start with a comma. The tests that
// read files use temporary directories and write the files before the code under test looks for
// them.
std::string hostObject(const std::string& name, const std::string& ssh, const std::string& extra = "") {
  return "{\"source_id\":\"h-0123456789abcdef\",\"display_name\":\"" + name + "\",\"ssh_host\":\"" + ssh + "\"" +
         extra + "}";
}

// `version` is text and not a number so that a test can also insert a value of the wrong type,
// such as a quoted `"1"`. An empty list gives `"hosts":[]`, which is a valid document.
std::string registry(const std::vector<std::string>& hosts, const std::string& version = "1") {
  std::string out = "{\"version\":" + version + ",\"default_host\":null,\"hosts\":[";
  for (std::size_t i = 0; i < hosts.size(); ++i) out += (i ? "," : "") + hosts[i];
  return out + "]}";
}

TEST(HostRegistry, DocumentFaultsAndVersions) {
  // An empty `error` means that the document must decode.
  struct Case {
    std::string doc;
    std::optional<Error> error;
  };
  // A higher version has its own error because the document may be fine for a newer program, while
  // version 0 or a quoted version is simply malformed. A missing `hosts` or a `default_host` of
  // the wrong type rejects the whole document, unlike a bad entry inside the list.
  const std::vector<Case> cases = {
      {registry({}), std::nullopt},
      {registry({}, "2"), Error::FutureSchema},
      {registry({}, "0"), Error::MalformedConfig},
      {registry({}, "\"1\""), Error::MalformedConfig},
      {"{\"hosts\":[]}", Error::MalformedConfig},
      {"{\"version\":1,\"default_host\":3,\"hosts\":[]}", Error::MalformedConfig},
      {"{\"version\":1}", Error::MalformedConfig},
      {"[]", Error::MalformedConfig},
      {"not json", Error::MalformedConfig},
  };
  for (const auto& c : cases) {
    auto got = host_config::decode(c.doc, host_config::ReadDiagnostics::quiet);
    if (c.error) {
      // Must end the test on failure, since the next line reads an error that exists only when
      // decoding failed.
      ASSERT_FALSE(got) << c.doc;
      EXPECT_EQ(got.error(), *c.error) << c.doc;
    } else {
      EXPECT_TRUE(got) << c.doc;
    }
  }
}

TEST(HostRegistry, EntriesAreSkippedOneByOne) {
  // Six faulty entries stand between two good ones, so finding `b` proves that decoding goes on
  // after each fault. The faults are a port above 65535, a negative port, a port given as text, an
  // empty name, a missing `source_id` and a `term` that is not a string.
  std::vector<std::string> hosts = {
      hostObject("a", "alice@a.example"),
      hostObject("p1", "x", ",\"port\":70000"),
      hostObject("p2", "x", ",\"port\":-1"),
      hostObject("p3", "x", ",\"port\":\"22\""),
      hostObject("", "x"),
      "{\"display_name\":\"nosource\",\"ssh_host\":\"x\"}",
      hostObject("t", "x", ",\"term\":5"),
      hostObject("b", "b.example", ",\"hostname\":\"b-real\",\"port\":2222,\"forward_agent\":true,"
                                   "\"kel_home\":\"/srv/kel\",\"connected\":true"),
  };
  auto got = host_config::decode(registry(hosts), host_config::ReadDiagnostics::quiet);
  ASSERT_TRUE(got);
  // Eight entries less six skipped leave two. The size is asserted because the lines below index
  // both.
  ASSERT_EQ(got->hosts.size(), 2u);
  EXPECT_EQ(got->skipped, 6u);
  EXPECT_EQ(got->hosts[0].display_name, "a");
  EXPECT_EQ(got->hosts[0].hostname, "alice@a.example");  // no hostname: the destination
  // Entry `a` gives neither field, so these are the defaults: port 22 and no agent forwarding.
  EXPECT_EQ(got->hosts[0].port, 22);
  EXPECT_FALSE(got->hosts[0].forward_agent);
  EXPECT_EQ(got->hosts[1].hostname, "b-real");
  EXPECT_EQ(got->hosts[1].port, 2222);
  EXPECT_TRUE(got->hosts[1].forward_agent);
  EXPECT_TRUE(got->hosts[1].connected);
  EXPECT_EQ(got->hosts[1].kel_home, std::optional<std::string>("/srv/kel"));

  // At most 64 are kept; the rest count as skipped.
  std::vector<std::string> many;
  // 65 entries are one more than the limit. Names and destinations all differ, so nothing but the
  // limit can cause the skip.
  for (int i = 0; i < 65; ++i) many.push_back(hostObject("h" + std::to_string(i), "d" + std::to_string(i)));
  auto full = host_config::decode(registry(many), host_config::ReadDiagnostics::quiet);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->hosts.size(), 64u);
  EXPECT_EQ(full->skipped, 1u);
}

TEST(HostRegistry, NamesAnsweredAndDestinationsNeverDialed) {
  host_config::HostEntry e;
  e.display_name = "box";
  e.ssh_host = "127.0.0.1";
  // An entry answers to its display name and to its ssh destination. As that destination is a
  // loopback address, it also answers to the other spellings of this machine, such as `localhost`,
  // which neither field contains.
  for (std::string_view n : {"box", "127.0.0.1", "localhost", "::1", "local"}) EXPECT_TRUE(host_config::entryAnswersTo(e, n)) << n;
  EXPECT_FALSE(host_config::entryAnswersTo(e, "other"));

  using K = host_config::Unusable::Kind;
  struct Case {
    std::string name, dest;
    std::optional<K> kind;
  };
  const std::vector<Case> cases = {
      {"box", "box.example", std::nullopt},
      {"localhost", "127.0.0.1", std::nullopt},
      {"localhost", "far.example", K::reserved_name},
      {"box", "", K::empty},
      {"box", "-oProxyCommand=x", K::leading_dash},
      {"box", "a b", K::whitespace_or_control},
      {"box", "a\x7f", K::whitespace_or_control},
  };
  for (const auto& c : cases) {
    auto u = host_config::unusableShape(c.name, c.dest);
    EXPECT_EQ(u.has_value(), c.kind.has_value()) << c.name << " " << c.dest;
    // The expectation above does not stop the test, so both optionals are checked before they are
    // read.
    if (u && c.kind) {
      EXPECT_EQ(u->kind, *c.kind) << c.dest;
    }
  }
}

// The birth TERM comes from the one host table an attach reads: the first
// registry host that dials this machine, its configuration-file entry, the
// file's "local", else the built-in default.
TEST(HostRegistry, BirthPreferenceFromTheAttachTable) {
  // `hosts` fills the registry and `toml` the user's configuration file; `term` is the preference
  // expected from the two together.
  struct Case {
    std::vector<std::string> hosts;
    std::string toml, term;
  };
  // In the first row `far` comes first and has a term, but it dials another machine, so `box`
  // supplies `screen`. In the third, `box` is this machine's entry and has no term anywhere;
  // `[hosts.local]` is then not consulted and the default applies. The fourth has no such entry,
  // so `vt220` from `local` is used.
  const std::vector<Case> cases = {
      {{hostObject("far", "far.example", ",\"term\":\"vt100\""), hostObject("box", "localhost", ",\"term\":\"screen\"")},
       "[hosts.local]\nterm = \"vt220\"\n", "screen"},
      {{hostObject("box", "localhost")}, "[hosts.box]\nterm = \"tmux-256color\"\n", "tmux-256color"},
      {{hostObject("box", "localhost")}, "[hosts.local]\nterm = \"vt220\"\n", "xterm-devivad"},
      {{}, "[hosts.local]\nterm = \"vt220\"\n", "vt220"},
      {{}, "", "xterm-devivad"},
  };
  EnvGuard env{"HOME"};
  for (const auto& c : cases) {
    TempHome home;
    TempDir user;
    // `mkdir` makes one level at a time, so the parent has to come first.
    ASSERT_EQ(::mkdir(user.file(".config").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(user.file(".config/kel").c_str(), 0700), 0);
    writeFile(user.file(".config/kel/config.toml"), c.toml);
    writeFile(home.file("config.json"), registry(c.hosts));
    // HOME must be set before the table is loaded: the call receives only the kel home, and the
    // user's configuration file lies under HOME.
    env.set("HOME", user.path());
    const auto table = cli_verbs::loadHostTable(home.path(), cli_verbs::RegistryFault::skip);
    EXPECT_EQ(attach_verb::localBirthPreference(table), c.term) << c.toml;
  }
}

TEST(ProgramResumeSwitch, FileStates) {
  using S = program_resume_switch::FileState;
  // No `content` means that the file is not created, which is a different state from an empty
  // file.
  struct Case {
    std::optional<std::string> content;
    S state;
  };
  // The whole content has to match, apart from a final newline: `off` with a newline is accepted,
  // while `onn` and `on off` are invalid. An empty file counts as invalid, not absent.
  const std::vector<Case> cases = {
      {std::nullopt, S::absent}, {"on", S::on},         {"off", S::off},      {"off\n", S::off},
      {"yes", S::invalid},       {"on off", S::invalid}, {"", S::invalid},     {"onn", S::invalid},
  };
  for (const auto& c : cases) {
    TempDir home;
    if (c.content) writeFile(home.file("program-resume"), *c.content);
    EXPECT_EQ(program_resume_switch::readFile(home.path()), c.state) << c.content.value_or("(none)");
  }
  // Something with the right name that is not a readable file is invalid too, so a directory is
  // not mistaken for an absent switch.
  TempDir dir;
  ::mkdir(dir.file("program-resume").c_str(), 0700);
  EXPECT_EQ(program_resume_switch::readFile(dir.path()), S::invalid);
  // Absent and invalid lead to opposite results: without a file the feature is on, but content
  // that cannot be understood turns it off.
  EXPECT_EQ(program_resume_switch::fromFile(S::absent), program_resume_switch::Switch::on);
  EXPECT_EQ(program_resume_switch::fromFile(S::invalid), program_resume_switch::Switch::off);
}

// ---- the real kel ----

class Routing : public ::testing::Test {
 protected:
  // Runs the built binary with both homes pointing at the fixture's directories, so the registry
  // and configuration come from the test. `args` is taken by value because the program path is put
  // in front of it.
  RunResult kel(std::vector<std::string> args) {
    args.insert(args.begin(), KEL_BINARY);
    return run(args, {"KEL_HOME=" + home_.path(), "HOME=" + user_.path()});
  }
  // Replaces the registry in the home that `kel` uses, so call it before running the command.
  void registryHolds(const std::vector<std::string>& hosts) { writeFile(home_.file("config.json"), registry(hosts)); }

  // googletest builds a new fixture for each test, so no registry or socket carries over from one
  // test to another.
  TempHome home_;
  TempDir user_;
};

TEST_F(Routing, SpellingsAndHostsAreRefusedBeforeAnyDaemon) {
  // Each entry sets up one refusal: `twin` appears twice with different destinations, `bad` has a
  // destination that looks like an option, and `mine` is on this machine but names another kel
  // home. `box` is valid and is refused only through `--local-only`.
  registryHolds({hostObject("box", "box.example"), hostObject("twin", "one.example"), hostObject("twin", "two.example"),
                 hostObject("bad", "-oops"), hostObject("mine", "localhost", ",\"kel_home\":\"/nonexistent/home\"")});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string h = home_.path();
  // A target has at most one slash with text before it, so `a/b/c` and `/x` both fail as spellings
  // before any host is looked up. The same fault reads differently by verb: `attach` adds the hint
  // about `kel new --no-attach`, `history` does not.
  const std::vector<Case> cases = {
      {{"attach", "nowhere/s1"}, "kel: 'nowhere' is not a configured host. `kel host ls` lists them\n"},
      {{"kill", "nowhere/s1"}, "kel: 'nowhere' is not a configured host. `kel host ls` lists them\n"},
      {{"attach", "a/b/c"},
       "kel: 'a/b/c' is not a shell spelling. A shell on another host is addressed as <host>/<name>; pass the line "
       "`kel new --no-attach` printed unchanged\n"},
      {{"history", "/x", "--tail", "1"},
       "kel: '/x' is not a shell spelling. A shell on another host is addressed as <host>/<name>\n"},
      {{"attach", "twin/s1"},
       "kel: 'twin' names two configured hosts (one.example and two.example). Remove them with `kel host rm twin`, "
       "then connect each under its own name\n"},
      {{"attach", "bad/s1"},
       "kel: host 'bad' in " + h + "/config.json is never dialed (bad: its ssh destination starts with '-', which "
       "ssh reads as an option). Run 'kel host rm bad', then connect under a valid name\n"},
      {{"attach", "mine/s1"},
       "kel: host 'mine' in " + h + "/config.json selects kel_home '/nonexistent/home': InvalidConfig; a local "
       "entry must name the admitted isolated KEL_HOME " + h + "\n"},
      {{"attach", "--local-only", "box/s1"},
       "kel: 'box/s1' names another host, and --local-only resolves only on this machine's daemon\n"},
  };
  for (const auto& c : cases) {
    auto r = kel(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args[1];
  }
  // Nothing above reached for a daemon.
  EXPECT_NE(::access(home_.file("kel.sock").c_str(), F_OK), 0);
}

TEST_F(Routing, AnUnreadableRegistryIsNamed) {
  struct Case {
    std::string doc, sentence;
  };
  // The two faults need different advice: a newer schema is left alone, while text that does not
  // parse has to be fixed or moved.
  const std::vector<Case> cases = {
      {registry({}, "2"), "is a newer schema than this Kel; it is left as it is"},
      {"{oops", "is not a config document this Kel can read; fix or move it aside"},
  };
  for (const auto& c : cases) {
    writeFile(home_.file("config.json"), c.doc);
    auto r = kel({"attach", "box/s1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kel: " + home_.path() + "/config.json " + c.sentence + "\n");
    // A target on this machine does not depend on the registry.
    auto local = kel({"attach", "s3.g2"});
    EXPECT_EQ(local.status, 1);
    // The command fails for a reason of its own, a missing `--expect-backing`, and not with the
    // registry's sentence, although the unreadable file is still in place.
    EXPECT_EQ(local.err, "kel: raw backing id requires --expect-backing: s3.g2\n");
  }
}

}  // namespace
}  // namespace kel::test
