// The relaunch side of program resume: the per-device switch and its
// variable, launch names and files, the supervisor command line, and the
// pre-spawn decision over a real home with a stored record (every decline
// of the table of outcomes, and the launch itself).
#include "program/program_resume_launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/env_vars.h"
#include "program/program_resume_store.h"
#include "program/program_resume_switch.h"
#include "session_host/dod_dir.h"
#include "session_host/spawn_hooks.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace kel::program_resume_launch {
namespace program_resume_launch_test {

namespace pr = program_resume;
namespace sw = program_resume_switch;
using test::readFile;
using test::writeFile;

// Uses lstat, so a symbolic link shows its own mode and not its target's. Any failure reads as
// "absent", and only the permission bits are printed.
std::string modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%o", st.st_mode & 0777);
  return buf;
}

// Splits the packed form, argc strings one after another, each ended by a NUL. The terminator is
// required: without it find returns npos, npos + 1 wraps to 0 and the same text would be taken
// again.
std::vector<std::string> argvOf(const embedder::SpawnArgv& a) {
  std::vector<std::string> out;
  std::string_view rest(a.bytes.data(), a.len);
  for (int i = 0; i < a.argc; ++i) {
    const auto nul = rest.find('\0');
    out.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  return out;
}

TEST(ProgramResumeSwitch, FileStatesAndTheVariable) {
  test::TempDir dir;
  const std::string file = dir.file("program-resume");
  EXPECT_EQ(sw::readFile(dir.path()), sw::FileState::absent);
  struct Case {
    std::string bytes;
    sw::FileState state;
  };
  // The word must match exactly, with one trailing newline allowed. Another case, a leading blank,
  // a second newline, extra letters and an empty file are all invalid, which is kept apart from
  // absent.
  const std::vector<Case> cases = {
      {"on", sw::FileState::on},          {"off", sw::FileState::off},        {"off\n", sw::FileState::off},
      {"ON", sw::FileState::invalid},     {"off\n\n", sw::FileState::invalid}, {"onnnn", sw::FileState::invalid},
      {" on", sw::FileState::invalid},    {"", sw::FileState::invalid},
  };
  for (const Case& c : cases) {
    writeFile(file, c.bytes);
    EXPECT_EQ(sw::readFile(dir.path()), c.state) << c.bytes;
  }
  ::unlink(file.c_str());
  ASSERT_EQ(::symlink("/dev/null", file.c_str()), 0);
  EXPECT_EQ(sw::readFile(dir.path()), sw::FileState::invalid);
  ::unlink(file.c_str());
  // A FIFO under the name is not waited on.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(sw::readFile(dir.path()), sw::FileState::invalid);
  // A file that cannot be understood turns the feature off, while no file at all leaves it on.
  EXPECT_EQ(sw::fromFile(sw::FileState::invalid), sw::Switch::off);
  EXPECT_EQ(sw::fromFile(sw::FileState::absent), sw::Switch::on);
  EXPECT_EQ(sw::assignment(sw::Switch::off), "KEL_PROGRAM_RESUME=off ");

  using env_vars::Var;
  const char* var = env_vars::name(Var::KEL_PROGRAM_RESUME).data();
  test::EnvGuard guard;
  guard.unset(var);
  EXPECT_EQ(sw::takeFromProcess(), std::nullopt);
  for (const char* bad : {"bogus", ""}) {
    guard.set(var, bad);
    EXPECT_EQ(sw::takeFromProcess(), sw::Switch::off) << bad;
    // Taking the value also removes the variable, so it is good for one reading. A word that is
    // neither on nor off counts as off and does not fall through to the file.
    EXPECT_FALSE(env_vars::get(Var::KEL_PROGRAM_RESUME));
  }
  guard.set(var, "on");
  EXPECT_EQ(sw::resolveForDaemonAttach(dir.path()), sw::Switch::on);  // the word beats the (invalid) file
  EXPECT_FALSE(env_vars::get(Var::KEL_PROGRAM_RESUME));
  // The call before this one used up the variable, so now the file decides. It is still the FIFO,
  // whose invalid state means off.
  EXPECT_EQ(sw::resolveForDaemonAttach(dir.path()), sw::Switch::off);
}

TEST(ProgramResumeLaunch, NamesShellsAndTheSupervisorCommandLine) {
  for (const std::string& ok : {std::string("s1.0123456789abcdef"), std::string("a"), std::string("A-b_c.d"),
                                std::string(95, 'x')})
    EXPECT_TRUE(LaunchName::fromSlice(ok)) << ok;
  // A launch name becomes one component of a path under the launch directory, so a slash and the
  // two dot names must fail. The longest name is 95 bytes, and 96 is refused.
  for (std::string_view bad : {"", ".", "..", "a/b", "a b", "\xc3\xa9"}) EXPECT_FALSE(LaunchName::fromSlice(bad)) << bad;
  EXPECT_FALSE(LaunchName::fromSlice(std::string(96, 'x')));

  struct Shell {
    std::string_view path;
    ShellFamily family;
  };
  // The last component of the path decides. An empty value counts as posix, whereas a path that
  // ends in a slash leaves no name and is unsupported.
  for (const Shell& s : {Shell{"", ShellFamily::posix}, Shell{"/bin/bash", ShellFamily::posix},
                         Shell{"/usr/bin/zsh", ShellFamily::posix}, Shell{"mksh", ShellFamily::posix},
                         Shell{"/usr/bin/fish", ShellFamily::fish}, Shell{"/bin/tcsh", ShellFamily::unsupported},
                         Shell{"/bin/", ShellFamily::unsupported}})
    EXPECT_EQ(classifyShell(s.path), s.family) << s.path;

  const std::string wrapper = "cd /srv && " + std::string(kCanonicalWrapperTail);
  const std::vector<std::string> canonical = {"bash", "-c", wrapper};
  EXPECT_EQ(canonicalWrapperInner(std::span<const std::string>(canonical)), wrapper);
  // The wrapper must be exactly bash, -c and a text that ends in the known tail. Another shell, a
  // fourth word or a different text rules it out.
  for (const auto& other : std::vector<std::vector<std::string>>{
           {"/bin/sh"}, {"bash", "-c", "exec /bin/sh"}, {"sh", "-c", wrapper}, {"bash", "-c", wrapper, "x"}})
    EXPECT_FALSE(canonicalWrapperInner(std::span<const std::string>(other)));
  EXPECT_FALSE(canonicalWrapperInner(std::nullopt));

  embedder::SpawnArgv argv;
  ASSERT_TRUE(buildSupervisorSpawnArgv(wrapper, "/opt/it's/kel", "/h/dod/resume-launch/s1.00", argv));
  // The text before the tail is kept. With execfail bash goes on after an exec that fails, so the
  // login shell at the end still starts if the supervisor cannot. A quote inside a path closes the
  // single quotes, adds the quote in double quotes and opens them again.
  const std::string want = "cd /srv && unset DIRENV_DIR DIRENV_DIFF DIRENV_WATCHES DIRENV_FILE BASH_ENV && export "
                           "KEL_HOME && shopt -s execfail; exec '/opt/it'\"'\"'s/kel' _program-resume-v1 "
                           "'/h/dod/resume-launch/s1.00'; exec ${SHELL:-/bin/bash} -l";
  EXPECT_EQ(argvOf(argv), (std::vector<std::string>{"bash", "-c", want}));
  EXPECT_FALSE(buildSupervisorSpawnArgv("no tail", "/k", "/p", argv));
  // The failed build must also wipe the line that the successful one left in the same object, or a
  // caller could spawn the old command.
  EXPECT_EQ(argv.argc, 0);

  spawn_hooks::ResumeStartup d{spawn_hooks::ResumeStartup::Kind::launch, "resuming: vim", "s1.00"};
  auto back = spawn_hooks::unpackResume(spawn_hooks::packResume(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->clause, "resuming: vim");
  EXPECT_EQ(back->launch, "s1.00");
  EXPECT_EQ(spawn_hooks::unpackResume("")->kind, spawn_hooks::ResumeStartup::Kind::none);
  // The explicit length is needed because the bytes include a zero, at which a string built from
  // the literal alone would end.
  EXPECT_FALSE(spawn_hooks::unpackResume(std::string("\x01\x09\x00", 3)));
  const spawn_hooks::ResumeStartup skipped{spawn_hooks::ResumeStartup::Kind::skipped, "", ""};
  EXPECT_EQ(spawn_hooks::unpackResume(spawn_hooks::packResume(skipped))->kind, skipped.kind);
  EXPECT_FALSE(spawn_hooks::unpackResume(std::string("\x03\x01\x00x", 4)));  // a skip carries no clause
  EXPECT_FALSE(spawn_hooks::unpackResume(std::string("\x04\x00\x00", 3)));
}

TEST(ProgramResumeLaunch, LaunchFilesRoundTripAndRefuseOtherShapes) {
  pr::Record r;
  ASSERT_TRUE(r.command.initElements(std::vector<std::string>{"vim", "a \"b\""}, std::string_view("/srv")));
  r.cwd_source = pr::CwdSource::report;
  auto bytes = encodeLaunchFile(r);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"schema":1,"argv":["vim","a \"b\""],"cwd":{"path":"/srv","source":"report"}})");
  // One object takes every decode in this test, so anything left over from an earlier file would
  // show in the next check.
  DecodedLaunch d;
  ASSERT_TRUE(decodeLaunchFileFixed(*bytes, d));
  EXPECT_EQ(d.command.arg(1), "a \"b\"");
  EXPECT_EQ(d.cwd(), "/srv");
  EXPECT_EQ(d.cwd_source, pr::CwdSource::report);

  pr::Record o;
  ASSERT_TRUE(o.command.initElements(std::vector<std::string>{"top"}, std::nullopt));
  ASSERT_TRUE(o.keepOwnerCwd("/home/u"));
  ASSERT_TRUE(decodeLaunchFileFixed(*encodeLaunchFile(o), d));
  EXPECT_EQ(d.cwd(), "/home/u");
  EXPECT_EQ(d.cwd_source, pr::CwdSource::owner);
  // The owner's own directory is kept apart from the command: cwd() falls back to it, while the
  // command still says that none was reported.
  EXPECT_FALSE(d.command.reportedCwd());
  ASSERT_TRUE(decodeLaunchFileFixed(R"({"schema":1,"argv":["pwd"]})", d));
  EXPECT_FALSE(d.cwd());

  // These cover an unknown member, another schema, empty, missing or non-string arguments, a
  // relative program or directory, an unknown source, a top level that is no object, no bytes at
  // all, and nesting that is too deep.
  for (std::string_view bad : {
           R"({"schema":1,"argv":["pwd"],"x":1})", R"({"schema":2,"argv":["pwd"],"cwd":null})",
           R"({"schema":1,"argv":[],"cwd":null})", R"({"schema":1,"argv":["pwd"],"cwd":{"path":"/t","source":"x"}})",
           R"({"schema":1,"argv":["pwd"],"cwd":{"path":"t","source":"report"}})", R"({"schema":1,"argv":["./x"]})",
           R"({"schema":1,"argv":[1]})", R"({"schema":1})", R"([1])", "", R"({"schema":1,"argv":[[[["a"]]]]})"}) {
    EXPECT_EQ(decodeLaunchFileFixed(bad, d).error(), Error::InvalidLaunchFile) << bad;
    // A refused file must leave no command behind, though the decodes before this loop filled the
    // same object.
    EXPECT_EQ(d.command.argc, 0) << bad;
  }
  EXPECT_FALSE(decodeLaunchFileFixed(std::string(kLaunchFileMax + 1, ' '), d));
}

// A home with one shell whose state directory holds a stored record.
class PreSpawnTest : public ::testing::Test {
 protected:
  // A launch needs the state directory, the marker and a record, so the fixture starts with all
  // three and each test takes one away or spoils it.
  void SetUp() override {
    state_ = *dod_dir::shellStateDirPath(home_.path(), "s1.g2");
    std::filesystem::create_directories(state_);
    ASSERT_TRUE(dod_dir::writeResurrectMarker(state_));
    store("/tmp");
  }
  // Goes through the table and the encoder, so the bytes have the form the store itself uses. The
  // uid goes into the document and is what the euid given to decide is compared with.
  void store(std::string_view cwd, std::uint32_t uid = 1000, std::vector<std::string> argv = {"sleep", "300"}) {
    pr::Table t;
    pr::Record r;
    r.owner = 4242;
    r.birth.boot.fill('b');
    ASSERT_TRUE(r.command.initElements(argv, cwd));
    r.cwd_source = pr::CwdSource::report;
    ASSERT_TRUE(t.restore(r));
    writeFile(storePath(), *resume_stage::encodeDocument(*program_resume_store::recordViews(t), uid));
  }
  std::string storePath() const { return state_ + "/program-resume"; }
  // The defaults describe a start that launches, so a row of the table below changes just the
  // input it is about.
  ResumeDecision decide(sw::Switch s = sw::Switch::on, std::string_view shell = "/bin/bash", std::uint32_t euid = 1000,
                        std::optional<std::vector<std::string>> command = std::nullopt) {
    if (!command) command = std::vector<std::string>{"bash", "-c", std::string(kCanonicalWrapperTail)};
    // The input only views the strings, so they need an owner that lives through the evaluation.
    command_ = *command;
    PreSpawnInput in;
    in.canonical_home = home_.path();
    in.backing_id = "s1.g2";
    in.command = std::span<const std::string>(command_);
    in.shell_env = shell;
    in.self_exe = "/usr/bin/kel";
    in.out_spawn_argv = &argv_;
    in.euid = euid;
    in.switch_state = s;
    return evaluatePreSpawn(in);
  }
  std::string clause(const ResumeDecision& d) { return std::string(d.dividerClause().value_or("(none)")); }
  std::string launchDir() const { return home_.path() + "/dod/resume-launch"; }

  test::TempHome home_;
  std::string state_;
  std::vector<std::string> command_;
  embedder::SpawnArgv argv_;
};

TEST_F(PreSpawnTest, DeclinesConsumeTheRecordAndNonesKeepIt) {
  struct Case {
    std::string name;
    std::function<ResumeDecision()> run;
    std::string clause;
    bool kept;
  };
  // The first row keeps its record because the command is not one that can be rewritten, so no
  // decision about the record is made. The other rows decide against the resume, and that uses the
  // record up.
  const std::vector<Case> cases = {
      {"non-canonical", [&] { return decide(sw::Switch::on, "/bin/bash", 1000, std::vector<std::string>{"/bin/sh"}); },
       "(none)", true},
      {"off", [&] { return decide(sw::Switch::off); }, "not resumed: turned off", false},
      {"tcsh", [&] { return decide(sw::Switch::on, "/bin/tcsh"); }, "not resumed: tcsh is not supported", false},
      {"other user", [&] { return decide(sw::Switch::on, "/bin/bash", 1001); },
       "not resumed: record belongs to another user", false},
      {"gone directory",
       [&] {
         store("/nonexistent-dir");
         return decide();
       },
       "not resumed: /nonexistent-dir no longer exists", false},
      {"root",
       [&] {
         store("/tmp", 0);
         return decide(sw::Switch::on, "/bin/bash", 0);
       },
       "not resumed: root shells are not resumed", false},
      {"unreadable",
       [&] {
         writeFile(storePath(), "{");
         return decide();
       },
       "not resumed: record unreadable", false},
  };
  for (const Case& c : cases) {
    // The decline before this row removed the record, so each row begins with a new one. Three
    // rows then overwrite it again inside run.
    store("/tmp");
    const ResumeDecision d = c.run();
    EXPECT_EQ(clause(d), c.clause) << c.name;
    EXPECT_EQ(d.tag, c.kept ? ResumeDecision::Tag::none : ResumeDecision::Tag::declined) << c.name;
    EXPECT_EQ(argv_.argc, 0) << c.name;
    EXPECT_EQ(std::filesystem::exists(storePath()), c.kept) << c.name;
    EXPECT_EQ(d.noncanonical_wrapper, c.name == "non-canonical") << c.name;
  }
  // Without the resurrect marker nothing is looked at.
  store("/tmp");
  dod_dir::clearResurrectMarker(state_);
  // With the marker in place, the switch being off would give a decline. Getting none shows that
  // the marker is asked for before the switch.
  EXPECT_EQ(decide(sw::Switch::off).tag, ResumeDecision::Tag::none);
  EXPECT_TRUE(std::filesystem::exists(storePath()));
}

TEST_F(PreSpawnTest, LaunchWritesAPrivateFileAndTheSupervisorLine) {
  // The empty shell value stands for a posix shell, as in classifyShell, and so does not stop the
  // launch.
  const ResumeDecision d = decide(sw::Switch::on, "");
  ASSERT_EQ(d.tag, ResumeDecision::Tag::resume_launch) << clause(d);
  EXPECT_EQ(clause(d), "resuming: sleep 300");
  const std::string name(*d.launchName());
  EXPECT_TRUE(name.starts_with("s1.g2.")) << name;
  // The prefix "s1.g2." is 6 bytes long, and the 16 after it complete the name.
  EXPECT_EQ(name.size(), 6u + 16u);
  EXPECT_EQ(modeOf(launchDir()), "700");
  EXPECT_EQ(modeOf(launchDir() + "/" + name), "600");
  EXPECT_EQ(readFile(launchDir() + "/" + name),
            R"({"schema":1,"argv":["sleep","300"],"cwd":{"path":"/tmp","source":"report"}})");
  // The record is spent once it has become a launch file, so a later start cannot run the same
  // command again from it.
  EXPECT_FALSE(std::filesystem::exists(storePath()));
  const auto argv = argvOf(argv_);
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_TRUE(argv[2].ends_with("shopt -s execfail; exec '/usr/bin/kel' _program-resume-v1 '" + launchDir() + "/" +
                                name + "'; exec ${SHELL:-/bin/bash} -l"))
      << argv[2];

  // A launch directory anybody may read is not trusted with the next one.
  store("/tmp");
  ASSERT_EQ(::chmod(launchDir().c_str(), 0755), 0);
  const ResumeDecision insecure = decide();
  // The stored record was sound this time. A failure to write the launch file gives the same
  // clause as an unreadable record, still consumes the record and leaves no spawn line.
  EXPECT_EQ(clause(insecure), "not resumed: record unreadable");
  EXPECT_EQ(argv_.argc, 0);
  EXPECT_FALSE(std::filesystem::exists(storePath()));
  // The mode check sits in the writer itself, so a direct call is refused too, with the specific
  // error that the clause above hides.
  EXPECT_EQ(writeLaunchFileAtomic(launchDir(), "n1", "{}").error(), Error::InsecureDir);
}

}  // namespace
}  // namespace kel::program_resume_launch
