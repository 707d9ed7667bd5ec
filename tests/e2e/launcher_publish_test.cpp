// `kel daemon --publish-launcher --from <stage>` through the built kel in a
// temporary KEL_HOME: what a stage must look like, the stage's removal, the
// generation the launcher link selects afterwards, keeping an installed
// launcher that is newer (a later build without waiting for the build-order
// lock), replacing an older one, and pruning old generations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <variant>

#include "base/build_hash.h"
#include "base/build_order.h"
#include "base/build_order_marker.h"
#include "base/executable_order.h"
#include "base/sha256.h"
#include "support/build_paths.h"
#include "support/temp_home.h"

namespace launcher_publish_test {

namespace fs = std::filesystem;
using kel::test::readFile;
using kel::test::run;
using kel::test::RunResult;

class LauncherHome : public ::testing::Test {
 protected:
  std::string bin() const { return home_.path() + "/bin"; }
  std::string launcher() const { return bin() + "/keld"; }

  // Runs `exe daemon --publish-launcher --from stage`, as the deploy command
  // runs the uploaded file itself.
  RunResult publish(const std::string& stage, const std::string& exe = KEL_BINARY) {
    return run({exe, "daemon", "--publish-launcher", "--from", stage});
  }
  std::string stageOfKel(const std::string& name = ".keld.0123456789abcdef.tmp") {
    fs::create_directories(bin());
    std::string stage = bin() + "/" + name;
    fs::remove(stage);
    // A second name for a copy of the built kel is the cheapest stage of it
    // (the publication removes only this name). The copy is this process's
    // own: a name for the built kel itself would move its change time, and
    // the tests running beside these prove their copies of it by its stamp.
    // Where the home is on another file system, one copy in the home serves
    // every stage of the test: the sanitized kel is some 200 MB, and a copy
    // per stage wrote gigabytes on a machine whose builds were writing
    // beside the tests.
    std::error_code ec;
    fs::create_hard_link(processCopyOfKel(), stage, ec);
    if (!ec) return stage;
    const std::string copy = home_.path() + "/kel-copy";
    if (!fs::exists(copy)) fs::copy_file(KEL_BINARY, copy);
    fs::create_hard_link(copy, stage);
    return stage;
  }
  static const std::string& processCopyOfKel() {
    static kel::test::TempDir dir;
    static const std::string copy = [] {
      std::string path = dir.file("kel");
      fs::copy_file(KEL_BINARY, path);
      return path;
    }();
    return copy;
  }
  static std::int64_t changeTimeOfKel() {
    struct stat st {};
    if (::stat(KEL_BINARY, &st) != 0) return -1;
    return std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  }
  void TearDown() override {
    EXPECT_EQ(changeTimeOfKel(), kel_changed_) << "the built kel's stamp moved under the tests beside this one";
  }
  std::set<std::string> generations() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(bin())) {
      if (e.path().filename().string().starts_with(".keld-set.")) out.insert(e.path().filename());
    }
    return out;
  }
  std::string selected() const {
    std::error_code ec;
    auto target = fs::read_symlink(launcher(), ec);
    return ec ? std::string() : target.string();
  }
  // A copy of the built kel whose build record names a later build epoch of
  // the same version and commit (a marker line of the same length).
  void copyWithLaterBuild(const std::string& to) {
    // The built kel's own record, not this test program's: a tree may have
    // relinked one of them at a later commit than the other.
    auto seen = kel::build_order::inspectFile(KEL_BINARY);
    ASSERT_TRUE(seen);
    const auto* marked = std::get_if<kel::build_order_marker::Build>(&*seen);
    ASSERT_NE(marked, nullptr) << "the built kel carries no build record";
    const auto own = *marked;
    std::optional<kel::build_order_marker::Build> later;
    for (std::uint64_t bump = 1; bump < 10 && !later; ++bump) {
      auto b = kel::build_order_marker::Build::init(own.versionText(), own.shaText(), own.commit_epoch,
                                                    own.build_epoch + bump);
      if (b && kel::executable_order::markerLength(*b) == kel::executable_order::markerLength(own)) later = *b;
    }
    ASSERT_TRUE(later);
    std::array<char, kel::build_order_marker::kMarkerMax> buf{};
    std::string line(later->marker(buf));
    std::string rec = "KELORD02";
    const auto len = static_cast<std::uint32_t>(line.size());
    rec.append(reinterpret_cast<const char*>(&len), 4).append(4, '\0').append(line);
    auto d = kel::sha256::digest(rec);
    rec.append(reinterpret_cast<const char*>(d.data()), d.size());
    const std::string rec_path = home_.path() + "/later-build.rec";
    kel::test::writeFile(rec_path, rec);
    auto r = run({"/usr/bin/objcopy", "--update-section", ".kel.order.v2=" + rec_path, KEL_BINARY, to});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::remove(rec_path);
    ::chmod(to.c_str(), 0755);
  }
  void script(const std::string& path, const std::string& body) {
    fs::create_directories(bin());
    kel::test::writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }

  kel::test::TempHome home_;
  const std::int64_t kel_changed_ = changeTimeOfKel();
};

bool isGenerationName(const std::string& name) {
  // ".keld-set." pid "." seq "." 32 lowercase hex
  if (!name.starts_with(".keld-set.")) return false;
  auto last = name.rfind('.');
  std::string nonce = name.substr(last + 1);
  return nonce.size() == 32 && nonce.find_first_not_of("0123456789abcdef") == std::string::npos &&
         std::count(name.begin(), name.end(), '.') == 4;
}

TEST_F(LauncherHome, StagesThatAreNotInPlaceOrNotExecutablesAreRefused) {
  fs::create_directories(bin());
  kel::test::TempDir elsewhere;
  struct Case {
    std::string stage;
    const char* error;
    bool left;
  } cases[] = {
      {bin() + "/keld.1234.tmp", "InvalidLauncherStage", true},           // no leading dot
      {bin() + "/.keld.1234", "InvalidLauncherStage", true},              // no .tmp
      {elsewhere.path() + "/.keld.1234.tmp", "InvalidLauncherStage", true},  // not in <home>/bin
      {bin() + "/sub/.keld.1234.tmp", "InvalidLauncherStage", true},      // below <home>/bin
      {bin() + "/.keld.script.tmp", "DaemonBuildOrderUnreadable", false}, // no build record
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    fs::create_directories(fs::path(c.stage).parent_path());
    script(c.stage, "exit 0\n");
    auto r = publish(c.stage);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("kel: daemon publish-launcher: ") + c.error + "\n");
    EXPECT_EQ(fs::exists(c.stage), c.left);
  }
  EXPECT_FALSE(fs::exists(launcher()));
  EXPECT_TRUE(generations().empty());
}

// The stage proves itself: it becomes the launcher of a new generation, the
// stage is gone, and publishing the same build again changes nothing.
TEST_F(LauncherHome, ProvenStageBecomesTheSelectedGeneration) {
  std::string stage = stageOfKel();
  auto r = publish(stage, stage);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(stage));

  auto gens = generations();
  ASSERT_EQ(gens.size(), 1u);
  std::string gen = *gens.begin();
  EXPECT_TRUE(isGenerationName(gen)) << gen;
  EXPECT_EQ(selected(), gen + "/keld");
  struct stat st{};
  ASSERT_EQ(::stat((bin() + "/" + gen + "/keld").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(kel::build_hash::hashFile(launcher()), kel::build_hash::hashFile(KEL_BINARY));
  EXPECT_FALSE(fs::exists(bin() + "/" + gen + "/launcher"));
  std::vector<std::string> members;
  for (const auto& e : fs::directory_iterator(bin() + "/" + gen)) members.push_back(e.path().filename());
  EXPECT_EQ(members, std::vector<std::string>{"keld"});

  // The same build again: verified in place, nothing new.
  auto again = publish(stageOfKel(".keld.again.tmp"));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(generations(), gens);
  EXPECT_EQ(selected(), gen + "/keld");

  // Run by the installed launcher with another stage of its own build:
  // nothing new either.
  auto self = run({launcher(), "daemon", "--publish-launcher", "--from", stageOfKel(".keld.self.tmp")});
  ASSERT_EQ(self.status, 0) << self.err;
  EXPECT_EQ(generations(), gens);
}

// A launcher of this very build that other accounts may write is replaced
// by a new generation, not verified in place: what it runs is no longer
// only this account's.
TEST_F(LauncherHome, ALauncherOthersMayWriteIsReplacedWhateverItsBuild) {
  ASSERT_EQ(publish(stageOfKel()).status, 0);
  for (const mode_t mode : {0775, 0757}) {
    SCOPED_TRACE(mode);
    const std::string before = selected();
    ASSERT_EQ(::chmod((bin() + "/" + before).c_str(), mode), 0);
    auto r = publish(stageOfKel(".keld.again.tmp"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(selected(), before);
    struct stat st{};
    ASSERT_EQ(::stat(launcher().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(kel::build_hash::hashFile(launcher()), kel::build_hash::hashFile(KEL_BINARY));
  }
}

// An installed launcher without a build record is asked for its build with a
// fixed environment: a newer one stays, an older one or a plain copy of this
// build is replaced by a link, and one that cannot say is left in place.
TEST_F(LauncherHome, InstalledLauncherIsKeptOnlyWhenNewer) {
  struct Case {
    const char* body;
    bool replaced;
  } cases[] = {
      {"[ \"$1 $2\" = 'version --verbose' ] && [ \"$KEL_AGENT\" = none ] && [ \"$KEL_HOME\" = \"$HOME\" ] &&\n"
       "  echo 'kel v999.0.0 (unknown)'\n",
       false},
      {"echo 'kel v0.0.1 (unknown)'\n", true},
      {"exit 3\n", false},
      {"echo 'not a version'\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fs::remove_all(bin());
    script(launcher(), c.body);
    auto before = readFile(launcher());
    auto r = publish(stageOfKel());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(bin() + "/.keld.0123456789abcdef.tmp"));
    EXPECT_EQ(fs::is_symlink(launcher()), c.replaced);
    if (c.replaced) {
      EXPECT_EQ(kel::build_hash::hashFile(launcher()), kel::build_hash::hashFile(KEL_BINARY));
    } else {
      EXPECT_EQ(readFile(launcher()), before);
      EXPECT_TRUE(generations().empty());
    }
    if (std::string(c.body).starts_with("exit")) {
      EXPECT_NE(r.err.find("launcher build order unreadable at " + launcher() +
                           ": InstalledBuildOrderUnreadable; left in place"),
                std::string::npos)
          << r.err;
    }
  }

  // An installed launcher of a later build of this version is kept without
  // asking for the build-order lock: while another process holds it the
  // publication neither waits nor even opens the lock file.
  {
    fs::remove_all(bin());
    fs::create_directories(bin());
    copyWithLaterBuild(launcher());
    auto before = kel::build_hash::hashFile(launcher());
    ASSERT_TRUE(before);
    const std::string lock_path = home_.path() + "/daemon-build-order.lock";
    const int lock = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, lock_path.c_str(), IN_OPEN), 0);
    auto r = publish(stageOfKel());
    alignas(inotify_event) char events[4096];
    const ssize_t opened = ::read(watch, events, sizeof events);
    ::close(watch);
    ::close(lock);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kel::build_hash::hashFile(launcher()), before);
    EXPECT_FALSE(fs::is_symlink(launcher()));
    EXPECT_TRUE(generations().empty());
    EXPECT_EQ(opened, -1) << "the publication opened the build-order lock";
  }

  // A plain copy of this very build (an older installation) becomes a link.
  fs::remove_all(bin());
  fs::create_directories(bin());
  fs::copy_file(KEL_BINARY, launcher());
  auto r = publish(stageOfKel());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(launcher()));
  EXPECT_EQ(generations().size(), 1u);
}

// Payloads for other systems travel with the launcher: a member of this
// build is carried into the next generation, one without a build record is
// dropped, and dropping it is itself a change that needs a new generation;
// one whose record is unreadable stops the publication.
TEST_F(LauncherHome, PayloadMembersAreCarriedOnlyWhenNotOlder) {
  ASSERT_EQ(publish(stageOfKel()).status, 0);
  std::string first = selected();
  std::string gen = bin() + "/" + first.substr(0, first.size() - 5);
  fs::copy_file(KEL_BINARY, gen + "/keld-linux-aarch64");
  // A member whose record cannot be read stops the publication.
  script(gen + "/keld-macos-x86_64", "exit 0\n");
  auto refused = publish(stageOfKel());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "kel: daemon publish-launcher: DaemonBuildOrderUnreadable\n");
  EXPECT_EQ(selected(), first);
  // An executable without a build record is an older member.
  fs::copy_file("/bin/true", gen + "/keld-macos-x86_64", fs::copy_options::overwrite_existing);

  auto r = publish(stageOfKel());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string now = selected();
  ASSERT_NE(now, first);
  std::string next = bin() + "/" + now.substr(0, now.size() - 5);
  std::set<std::string> members;
  for (const auto& e : fs::directory_iterator(next)) members.insert(e.path().filename());
  EXPECT_EQ(members, (std::set<std::string>{"keld", "keld-linux-aarch64"}));
  EXPECT_EQ(kel::build_hash::hashFile(next + "/keld-linux-aarch64"), kel::build_hash::hashFile(KEL_BINARY));
  struct stat st{};
  ASSERT_EQ(::stat((next + "/keld-linux-aarch64").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Nothing left to change: the same generation is verified again.
  ASSERT_EQ(publish(stageOfKel()).status, 0);
  EXPECT_EQ(selected(), now);
}

// Each publication keeps the two newest older generations; a launcher link
// that names no generation selects nothing and is replaced.
TEST_F(LauncherHome, PublicationsPruneAllButTheTwoNewestOlderGenerations) {
  std::vector<std::string> order;
  fs::create_directories(bin());
  for (int i = 0; i < 4; ++i) {
    fs::remove(launcher());
    auto before = generations();
    auto r = publish(stageOfKel());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string target = selected();
    ASSERT_TRUE(target.ends_with("/keld")) << target;
    std::string gen = target.substr(0, target.size() - 5);
    EXPECT_FALSE(before.contains(gen));
    order.push_back(gen);
  }
  std::set<std::string> expected{order[1], order[2], order[3]};
  EXPECT_EQ(generations(), expected);

  // An absolute link still reaches this build and is left as it is; links
  // that reach nothing (three components, a foreign directory) are replaced.
  std::string gen = bin() + "/" + order[3];
  fs::remove(launcher());
  fs::create_symlink(gen + "/keld", launcher());
  auto kept = publish(stageOfKel());
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(selected(), gen + "/keld");
  EXPECT_EQ(generations(), expected);
  for (const std::string& target : {order[3] + "/x/keld", std::string("other/keld")}) {
    SCOPED_TRACE(target);
    fs::remove(launcher());
    fs::create_symlink(target, launcher());
    auto r = publish(stageOfKel());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string now = selected();
    EXPECT_TRUE(now.ends_with("/keld") && isGenerationName(now.substr(0, now.size() - 5))) << now;
    EXPECT_FALSE(expected.contains(now.substr(0, now.size() - 5)));
    EXPECT_EQ(generations().size(), 3u);
  }
}

}  // namespace
