// Persistence and resurrection driven through real forked hosts: the state
// directory a running shell keeps, the last persist at SIGTERM, a host
// killed with SIGKILL and its successor restoring the old screen and
// scrollback under a restart divider, and a corrupt store moved aside.
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>

#include "session_host/host_loop_fixture.h"
#include "session_host/dod_dir.h"
#include "termio/persisted_scrollback.h"
#include "terminal/format/formatter.h"
#include "terminal/format/formatter_writer.h"
#include "support/child_processes.h"

namespace kel::host_loop {
namespace host_loop_persist_test {

using namespace test_fixture;
namespace ps = termio::persisted_scrollback;

class PersistLoopTest : public HostLoopTest {
 protected:
  std::string stateDir(const std::string& name) const { return cfg_.socket_dir + "/state/" + name; }
  static bool exists(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
  }
  std::size_t okTicks() const { return countIn(log(), "outcome=ok err="); }
  std::size_t countIn(const std::string& hay, std::string_view needle) const {
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
  }
  // The persisted generation's primary screen with its scrollback, as text.
  // A live host's directory is read from a copy: loading sweeps temporaries,
  // which would break a publish in progress. A copy torn by a publish fails
  // its digests and reads as a failure.
  std::string persistedText(const std::string& dir) const {
    namespace fs = std::filesystem;
    const fs::path peek = fs::path(home_.path()) / "peek";
    std::error_code ec;
    fs::remove_all(peek, ec);
    fs::create_directories(peek, ec);
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().filename().string().starts_with(".rava-tmp-")) continue;
      fs::copy_file(e.path(), peek / e.path().filename(), ec);
    }
    ::chmod(peek.c_str(), 0700);
    auto loaded = ps::load(peek.string());
    if (!loaded) return "load failed: " + std::string(errorName(loaded.error()));
    auto restored = ps::restore(*loaded);
    if (!restored) return "restore failed";
    std::string out;
    terminal::formatter::StringWriter w(out);
    auto& pages = restored->terminal->screen().pages;
    if (!terminal::formatter::PageListFormatter::init(pages, terminal::formatter::kPlain).format(w)) return "";
    return out;
  }
  // Where "[Shell restarted at <Mon D, YYYY HH:MM:SS> UTC<tail>" starts.
  static std::size_t dividerAt(const std::string& text, std::string_view tail) {
    constexpr std::string_view head = "[Shell restarted at ";
    for (auto at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
      // A divider wider than the terminal it was written to spans two rows.
      std::string flat;
      for (char ch : std::string_view(text).substr(at + head.size(), 256)) {
        if (ch != '\n') flat += ch;
      }
      const std::string_view rest = flat;
      auto utc = rest.find(" UTC");
      if (utc == std::string_view::npos || utc < 20 || utc > 21) continue;
      std::string_view when = rest.substr(0, utc);
      // "Mon D, YYYY HH:MM:SS" or with a two-digit day.
      const bool shape = std::isupper(static_cast<unsigned char>(when[0])) && when[3] == ' ' &&
                         when[when.size() - 3] == ':' && when[when.size() - 6] == ':' &&
                         when[when.size() - 9] == ' ' && when.find(", ") != std::string_view::npos;
      if (shape && rest.substr(utc + 4).starts_with(tail)) return at;
    }
    return std::string::npos;
  }
  static std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (auto* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(PersistLoopTest, RunningShellKeepsItsStateDirectory) {
  env_.set("KEL_PERSIST_INTERVAL_MS", "100");
  start("s1.g1", {"/bin/sh"});
  const std::string dir = stateDir("s1.g1");
  auto c = attach();
  c->send(ipc::Tag::Input, "seq 1 300\r");
  ASSERT_TRUE(c->readOutput("300\r\n")) << c->output;
  ASSERT_TRUE(waitUntil([&] { return okTicks() > 0 && exists(dir + "/manifest"); })) << log();
  EXPECT_EQ(readFile(dir + "/manifest").size(), 112u);
  std::size_t ready = 0, history = 0;
  for (const auto& e : entries(dir)) {
    ready += e == "ready.0.gsnp" || e == "ready.1.gsnp";
    history += e == "history.0" || e == "history.1";
  }
  EXPECT_EQ(ready, 1u);
  EXPECT_EQ(history, 1u);
  EXPECT_NE(log().find("persist.tick session=s1.g1 dirty=true interval_ms=100 "), std::string::npos) << log();
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(readFile(dir + "/kel-command"), "/bin/sh");

  c->send(ipc::Tag::Input, "cd /tmp\r");
  EXPECT_TRUE(waitUntil([&] { return readFile(dir + "/kel-cwd") == "/tmp"; }, 3s)) << readFile(dir + "/kel-cwd");
  c->send(ipc::Tag::Input, "printf '\\033]2;T1\\007'\r");
  EXPECT_TRUE(waitUntil([&] { return readFile(dir + "/kel-title") == "T1"; }, 3s)) << readFile(dir + "/kel-title");
  EXPECT_TRUE(waitUntil([&] { return readFile(dir + "/kel-fg") == "sh"; }, 3s)) << readFile(dir + "/kel-fg");

  // The shell is gone for good: so is its state.
  c->send(ipc::Tag::Input, "exit\r");
  ASSERT_TRUE(hostGone());
  EXPECT_FALSE(exists(dir));
}

TEST_F(PersistLoopTest, PersistenceOffLogsNoTickAndExitStillRemovesTheDirectory) {
  start("s1.g1", {"/bin/sh"});
  const std::string dir = stateDir("s1.g1");
  auto c = attach();
  c->send(ipc::Tag::Input, "seq 1 100; printf '\\033]2;X\\007'\r");
  ASSERT_TRUE(c->readOutput("100\r\n")) << c->output;
  EXPECT_TRUE(waitUntil([&] { return readFile(dir + "/kel-title") == "X"; }, 3s));
  EXPECT_FALSE(exists(dir + "/kel-command"));
  c->send(ipc::Tag::Input, "exit\r");
  ASSERT_TRUE(hostGone());
  EXPECT_EQ(log().find("persist.tick"), std::string::npos);
  EXPECT_FALSE(exists(dir));
}

TEST_F(PersistLoopTest, SigtermPersistsOnceMoreAndKeepsTheState) {
  env_.set("KEL_PERSIST_INTERVAL_MS", "600000");
  start("s1.g1", {"/bin/sh"});
  const std::string dir = stateDir("s1.g1");
  auto c = attach();
  c->send(ipc::Tag::Input, "echo before-term\r");
  ASSERT_TRUE(c->readOutput("before-term\r\n")) << c->output;
  EXPECT_FALSE(exists(dir + "/manifest"));
  ::kill(host_, SIGTERM);
  ASSERT_TRUE(hostGone());
  EXPECT_NE(persistedText(dir).find("before-term"), std::string::npos) << persistedText(dir);
}

TEST_F(PersistLoopTest, KilledHostIsResurrectedUnderADivider) {
  env_.set("KEL_PERSIST_INTERVAL_MS", "100");
  start("s1.g1", {"/bin/sh"});
  auto c = attach();
  // Typed after the prompt, so the first number starts its own line.
  ASSERT_TRUE(c->readOutput("P> "));
  c->send(ipc::Tag::Input, "seq 1 5000\r");
  ASSERT_TRUE(c->readOutput("\n5000\r\n", 30s)) << c->output.size();
  // A persist that holds the output, then the host dies hard.
  ASSERT_TRUE(waitUntil([&] { return persistedText(stateDir("s1.g1")).find("\n5000\n") != std::string::npos; }, 10s))
      << log();
  ::kill(host_, SIGKILL);
  ASSERT_TRUE(hostGone());
  test::killGroup(shell_);
  c.reset();

  // The hand-over the home daemon makes: the directory goes to the successor
  // backing with the marker in it.
  ASSERT_EQ(::rename(stateDir("s1.g1").c_str(), stateDir("s1.g2").c_str()), 0);
  const std::string dir = stateDir("s1.g2");
  ASSERT_TRUE(dod_dir::writeResurrectMarker(dir));
  start("s1.g2", {"/bin/sh", "-i"});
  auto s = attach();
  ASSERT_TRUE(s->readUntil([&] { return !s->outputs.empty(); }));
  EXPECT_NE(s->first_output.find("4999"), std::string::npos) << s->first_output.substr(s->first_output.size() > 300 ? s->first_output.size() - 300 : 0);
  EXPECT_NE(log().find("resurrect seeded terminal from snapshot session=s1.g2"), std::string::npos) << log();

  // After the successor's first persist the marker is gone and the command
  // sidecar names its own command; the divider names the old one.
  ASSERT_TRUE(waitUntil([&] { return !exists(dir + "/.kel-resurrect"); }, 10s));
  EXPECT_TRUE(waitUntil([&] { return readFile(dir + "/kel-command") == "/bin/sh -i"; }, 5s));
  std::string text = persistedText(dir);
  const auto at = dividerAt(text, " \xC2\xB7 cause unknown \xC2\xB7 was running: /bin/sh]");
  ASSERT_NE(at, std::string::npos) << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
  EXPECT_NE(text.rfind("\n1\n", at), std::string::npos) << text.substr(0, 300);
  EXPECT_NE(text.rfind("5000\n", at), std::string::npos);
}

TEST_F(PersistLoopTest, CorruptStoreIsMovedAside) {
  env_.set("KEL_PERSIST_INTERVAL_MS", "100");
  const std::string dir = stateDir("s1.g1");
  ASSERT_TRUE(dod_dir::writeResurrectMarker(dir));
  {
    std::ofstream(dir + "/manifest", std::ios::binary) << std::string(112, 'z');
  }
  start("s1.g1", {"/bin/sh"});
  EXPECT_TRUE(waitUntil([&] {
    return log().find("resurrect history corrupt, seeded divider only session=s1.g1") != std::string::npos;
  })) << log();
  EXPECT_TRUE(exists(dir + ".corrupt/manifest"));
  auto c = attach();
  ASSERT_TRUE(c->readOutput("[Shell restarted at ")) << c->output;
}

TEST_F(PersistLoopTest, AResumedProgramNamesItselfInTheDivider) {
  const std::string dir = stateDir("s1.g1");
  ASSERT_TRUE(dod_dir::writeResurrectMarker(dir));
  // The clause comes the way a start's resume decision brings it: in the
  // pre-spawn step's payload.
  adjust_spawn = [](spawn_hooks::Services& s) {
    s.decideResume = [](std::string_view, std::string_view, void*, embedder::SpawnArgv&) {
      return spawn_hooks::packResume({spawn_hooks::ResumeStartup::Kind::declined, "resuming vim notes.txt", {}});
    };
  };
  start("s1.g1", {"/bin/sh"});
  auto c = attach();
  ASSERT_TRUE(c->readOutput("cause unknown \xC2\xB7 resuming vim")) << c->output;
  EXPECT_EQ(c->output.find("was running"), std::string::npos);
}

// Hosts killed at random moments of heavy output, each one's state handed to
// the next: every successor restores a committed screen, and no generation
// is ever found torn.
TEST_F(PersistLoopTest, KillNineDuringHeavyOutputNeverLeavesATornGeneration) {
  env_.set("KEL_PERSIST_INTERVAL_MS", "100");
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pause_us(0, 100000);
  const std::vector<std::string> heavy = {"/bin/sh", "-c", "while :; do seq 1 500; done"};
  std::string name = "s44.g1";
  start(name, heavy);
  for (int round = 1; round <= 100; ++round) {
    const std::string dir = stateDir(name);
    ASSERT_TRUE(waitUntil([&] { return exists(dir + "/manifest"); }, 10s)) << "round " << round << "\n" << log();
    ::usleep(static_cast<useconds_t>(pause_us(rng)));
    ::kill(host_, SIGKILL);
    ASSERT_TRUE(hostGone());
    test::killGroup(shell_);
    const std::string next = "s44.g" + std::to_string(round + 1);
    ASSERT_EQ(::rename(dir.c_str(), stateDir(next).c_str()), 0);
    ASSERT_TRUE(dod_dir::writeResurrectMarker(stateDir(next)));
    name = next;
    start(name, heavy);
    ASSERT_TRUE(waitUntil([&] {
      const std::string l = log();
      return l.find("resurrect seeded terminal from snapshot session=" + name) != std::string::npos ||
             l.find("resurrect ") != std::string::npos;
    })) << log();
    const std::string l = log();
    ASSERT_NE(l.find("resurrect seeded terminal from snapshot session=" + name), std::string::npos)
        << "round " << round << "\n" << l;
    ASSERT_FALSE(exists(stateDir(name) + ".corrupt")) << "round " << round;
  }
}

}  // namespace
}  // namespace kel::host_loop
