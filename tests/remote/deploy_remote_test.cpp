// The remote deploy road's pure pieces: the inspection answer in any order
// and its refusals, the remote digest, remote error texts, the df answer,
// the free-space verdict, build order refusals and the command lines.
#include <gtest/gtest.h>
#include <pwd.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "base/build_order_marker.h"
#include "remote/deploy.h"
#include "support/temp_home.h"

namespace deploy_remote_test {

using kel::Error;
using namespace kel::deploy;

const std::string kHex(64, 'a');

TEST(RemoteInspection, AnyOrderEachKeyOnce) {
  const std::string lines[] = {"socket /h/.kel/kel.sock", "installed present", "hash " + kHex + "  /x/bin/keld",
                               "highwater kel-build-order/1 1.2.3 10 20 abcdef0"};
  // Every rotation of the four lines reads the same.
  for (int r = 0; r < 4; ++r) {
    std::string text;
    for (int i = 0; i < 4; ++i) text += lines[(i + r) % 4] + "\n";
    auto got = parseRemoteInspection(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->socket, "/h/.kel/kel.sock");
    EXPECT_TRUE(got->installed);
    EXPECT_EQ(got->hash, kHex);
    ASSERT_EQ(got->highwater.kind, HighWater::Kind::marked);
    EXPECT_EQ(got->highwater.build.versionText(), "1.2.3");
  }
  const struct {
    std::string text;
    Error error;
  } bad[] = {
      {"socket absent\nsocket absent\ninstalled absent\nhash absent\nhighwater absent\n",
       Error::RemoteInstalledVersionInspectionUnreadable},
      {"socket absent\ninstalled absent\nhash absent\nhighwater absent\nsize 3\n",
       Error::RemoteInstalledVersionInspectionUnreadable},
      {"socket absent\ninstalled absent\nhash absent\n", Error::RemoteInstalledVersionInspectionUnreadable},
      {"socket absent\ninstalled maybe\nhash absent\nhighwater absent\n",
       Error::RemoteInstalledVersionInspectionUnreadable},
      {"socketabsent\ninstalled absent\nhash absent\nhighwater absent\n",
       Error::RemoteInstalledVersionInspectionUnreadable},
      {"socket \ninstalled absent\nhash absent\nhighwater absent\n", Error::RemoteSocketInspectionUnreadable},
      {"socket relative/path\ninstalled absent\nhash absent\nhighwater absent\n",
       Error::RemoteSocketInspectionUnreadable},
      {std::string(2049, '\n'), Error::RemoteInstalledVersionInspectionUnreadable},
  };
  for (const auto& b : bad) {
    auto got = parseRemoteInspection(b.text);
    ASSERT_FALSE(got) << b.text;
    EXPECT_EQ(got.error(), b.error) << b.text;
  }
  auto unread = parseRemoteInspection("socket absent\ninstalled absent\nhash absent\nhighwater " +
                                      std::string(135, 'x') + "\n");
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->highwater.kind, HighWater::Kind::unreadable);
  EXPECT_EQ(unread->socket, std::nullopt);
}

TEST(RemoteInspection, RemoteDigest) {
  EXPECT_EQ(parseRemoteHash("absent"), std::nullopt);
  EXPECT_EQ(parseRemoteHash(""), std::nullopt);
  EXPECT_EQ(parseRemoteHash(std::string(63, 'a')), std::nullopt);
  EXPECT_EQ(parseRemoteHash(std::string(63, 'a') + "g"), std::nullopt);
  EXPECT_EQ(parseRemoteHash(" \t" + kHex + "  /x/bin/keld\r\n"), kHex);
  EXPECT_EQ(parseRemoteHash(std::string(64, 'A')), std::string(64, 'A'));
}

TEST(RemoteTexts, Classification) {
  const struct {
    const char* text;
    FailureClass expected;
  } cases[] = {
      {"", FailureClass::remote_deploy_failed},
      {"sh: 1: cannot create x: Permission denied", FailureClass::remote_permission_denied},
      {"PERMISSION DENIED", FailureClass::remote_permission_denied},
      {"write failed: ENOSPC", FailureClass::remote_no_space},
      {"Permission denied; No space left on device", FailureClass::remote_no_space},
      {"Disk quota exceeded", FailureClass::remote_no_space},
      {"Operation not permitted", FailureClass::remote_permission_denied},
      {"something else", FailureClass::remote_deploy_failed},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyRemoteText(c.text), c.expected) << c.text;
}

TEST(RemoteTexts, FreeSpaceAnswer) {
  const struct {
    const char* df;
    std::optional<std::uint64_t> kib;
  } cases[] = {
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/vda 1000 10 1024 1% /\n", 1024},
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\nmy disk name 1000 10 2048 1% /home\n", 2048},
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\nfs 1000 10 2048 - /home\n", std::nullopt},
      {"", std::nullopt},
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\n", std::nullopt},
      {"fs 1 2 x 5% /\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dfAvailableKiB(c.df), c.kib) << c.df;
  std::optional<FailureInfo> out;
  auto refused = checkFreeSpace(1024, 1000, &out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::RemoteNoSpace);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->detail, "preflight: home has 1024 KiB free; need binary+32 MiB margin");
  EXPECT_EQ(out->failure_class, FailureClass::remote_no_space);
  EXPECT_TRUE(checkFreeSpace(64 * 1024, 1000, nullptr));
  EXPECT_TRUE(checkFreeSpace(0, 0, nullptr));
}

TEST(RemoteOrder, DowngradesAndConflictsAreRefused) {
  auto build = [](const char* v, std::uint64_t commit, std::uint64_t epoch) {
    return *kel::build_order_marker::Build::init(v, "abcdef0", commit, epoch);
  };
  const kel::build_order::Location at{"loop", "~/.kel-t"};
  std::optional<FailureInfo> out;
  EXPECT_TRUE(checkAgainstMarked(build("1.0.0", 1, 2), build("1.0.0", 1, 1), false, at, &out));
  EXPECT_TRUE(checkAgainstMarked(build("1.0.0", 1, 1), build("1.0.0", 1, 1), true, at, &out));
  auto conflict = checkAgainstMarked(build("1.0.0", 1, 1), build("1.0.0", 1, 1), false, at, &out);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), Error::DeployDowngradeRefused);
  EXPECT_TRUE(out->detail.starts_with("DaemonBuildConflict: selected ")) << out->detail;
  out.reset();
  HighWater water{HighWater::Kind::marked, build("9.0.0", 1, 1)};
  auto down = checkHighWater(build("1.0.0", 1, 1), water, at, &out);
  ASSERT_FALSE(down);
  EXPECT_TRUE(out->detail.starts_with("DeployDowngradeRefused: selected ")) << out->detail;
  EXPECT_NE(out->detail.find(" at loop:~/.kel-t. "), std::string::npos) << out->detail;
  EXPECT_TRUE(checkHighWater(build("1.0.0", 1, 1), HighWater{HighWater::Kind::unreadable, {}}, at, nullptr));
  out.reset();
  auto older = checkVersionOrder(&out, "1.0.0", "1.2.0");
  ASSERT_FALSE(older);
  EXPECT_EQ(out->detail, "DeployDowngradeRefused: payload v1.0.0 is older than remote v1.2.0. Update or rebuild the "
                         "selected payload, then reconnect.");
  EXPECT_EQ(checkVersionOrder(nullptr, "x", "1.0.0").error(), Error::PayloadVersionUnreadable);
  EXPECT_EQ(checkVersionOrder(nullptr, "1.0.0", "y").error(), Error::RemoteVersionUnreadable);
}

// A home the desktop app binds is served by the app's exact build only: the
// installed backend's answer against the payload, by order, then record.
TEST(RemoteOrder, AnAppHomeServesOnlyTheAppsOwnBuild) {
  auto build = [](const char* v, const char* sha, std::uint64_t epoch) {
    return *kel::build_order_marker::Build::init(v, sha, 1, epoch);
  };
  auto reply = [](const kel::build_order_marker::Build& b) {
    std::array<char, kel::build_order_marker::kMarkerMax> buf{};
    return "kel v" + std::string(b.versionText()) + " (" + std::string(b.shaText()) + ")\n" +
           std::string(b.marker(buf));
  };
  const auto payload = build("1.0.0", "abcdef0", 5);
  const kel::build_order::Location at{"loop", "~/.kel-t/bin/keld"};
  struct Case {
    const char* name;
    std::string how, output;
    std::optional<Error> error;
    std::string detail_start;
  };
  const Case cases[] = {
      {"the same build", "", reply(payload), std::nullopt, ""},
      {"another of the same order", "", reply(build("1.0.0", "1234567", 5)), Error::DeployDowngradeRefused,
       "DaemonBuildConflict: selected "},
      {"a newer build", "", reply(build("1.0.0", "abcdef0", 6)), Error::DeployDowngradeRefused,
       "DeployDowngradeRefused: selected "},
      {"an older build", "", reply(build("0.9.0", "abcdef0", 9)), Error::DeployVersionCheckFailed,
       "DeployVersionCheckFailed: selected "},
      {"garbage", "", "nonsense\n", Error::DeployVersionCheckFailed, "DeployVersionCheckFailed: selected "},
      {"a signal", "signal 9", "", Error::DeployVersionCheckFailed, "DeployVersionCheckFailed: selected "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FailureInfo> out;
    auto checked = checkAppHome(payload, c.how, c.output, "  oops \n", at, &out);
    if (!c.error) {
      EXPECT_TRUE(checked);
      EXPECT_FALSE(out);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), *c.error);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->detail.starts_with(c.detail_start)) << out->detail;
    EXPECT_NE(out->detail.find("This home belongs to Kel.app"), std::string::npos) << out->detail;
    if (!c.how.empty()) {
      EXPECT_NE(out->detail.find("(signal 9: oops)"), std::string::npos) << out->detail;
    }
  }
}

TEST(RemoteCommands, HomesAreCheckedBeforeAnyCommand) {
  auto inspect = inspectionCommand("~/.kel-t", false);
  ASSERT_TRUE(inspect);
  EXPECT_TRUE(inspect->starts_with("if test -S ~/.kel-t/kel.sock; then printf 'socket %s\\n' ~/.kel-t/kel.sock;"));
  EXPECT_NE(inspect->find("sha256sum ~/.kel-t/bin/keld"), std::string::npos);
  EXPECT_NE(inspectionCommand("~/.kel-t", true)->find("shasum -a 256 ~/.kel-t/bin/keld"), std::string::npos);
  EXPECT_EQ(*installedProbeCommand("~/h"),
            "unset SSH_AUTH_SOCK; HOME=~/h KEL_AGENT=none KEL_HOME=~/h exec ~/h/bin/keld version --verbose");
  EXPECT_EQ(*uploadCommand("~/h", "ab12"),
            "stage=~/h/bin/.keld.ab12.tmp; trap 'rm -f \"$stage\"' EXIT; (umask 077 && mkdir -p ~/h/bin) && cat > \"$stage\" && "
            "chmod +x \"$stage\" && KEL_HOME=~/h \"$stage\" daemon --publish-launcher --from \"$stage\"");
  EXPECT_EQ(*writableCommand("~/h"), "(umask 077 && mkdir -p ~/h/bin) && test -w ~/h/bin && echo KEL_BIN_WRITABLE");
  for (const char* unsafe : {"~/a b", "~/x;rm -rf ~", "~/$(id)", "~/a/../b", ""}) {
    EXPECT_EQ(inspectionCommand(unsafe, false).error(), Error::UnsafeRemoteHome) << unsafe;
    EXPECT_EQ(uploadCommand(unsafe, "ab").error(), Error::UnsafeRemoteHome) << unsafe;
    EXPECT_EQ(installedProbeCommand(unsafe).error(), Error::UnsafeRemoteHome) << unsafe;
    EXPECT_EQ(hashCommand(unsafe, false).error(), Error::UnsafeRemoteHome) << unsafe;
    EXPECT_EQ(writableCommand(unsafe).error(), Error::UnsafeRemoteHome) << unsafe;
  }
}

// The proof a hash line carries: a settled identity of safe bytes and a
// host clock, else nothing.
TEST(ProvenDigests, OnlySettledIdentitiesProve) {
  const std::string id = "2049:77:16:1700000000.250000000:1700000000.250000000:.keld-set.1.2.ab/keld";
  const struct {
    std::string digest, tail;
    bool proves;
  } cases[] = {
      {kHex, " id=" + id + " now=1700000000.750000000", true},
      {kHex, " id=" + id + " now=1700000000.749999999", false},  // inside the margin
      {kHex, " id=" + id + " now=1700000000.000000000", false},  // clock behind the file
      {kHex, " id=2049:77:16:1700000000.000000000:1700000000.000000000: now=1700000002.999999999", false},
      {kHex, " id=2049:77:16:1700000000.000000000:1700000000.000000000: now=1700000003.000000000", true},
      {kHex, " id=" + id + " now=1700000009", false},  // a `date` without %N
      {kHex, " id=2049:77:16:%.9Y:%.9Z: now=1700000009.000000000", false},
      {kHex, " id=: now=1700000009.000000000", false},  // the file went away
      {kHex, " id=2049:77:16:1700000000.250000000:1700000000.250000000:a'b now=1700000009.000000000", false},
      {kHex, " id=2049:77:16:1700000000.250000000:1700000000.250000000:a b now=1700000009.000000000", false},
      {kHex, "", false},
      {std::string(64, 'A'), " id=" + id + " now=1700000009.000000000", false},
      {std::string(63, 'a'), " id=" + id + " now=1700000009.000000000", false},
  };
  for (const auto& c : cases) {
    auto got = provenDigest(c.digest, c.tail);
    EXPECT_EQ(got.has_value(), c.proves) << c.tail;
    if (got) {
      EXPECT_EQ(got->digest, c.digest);
      EXPECT_TRUE(c.tail.starts_with(" id=" + got->identity + " now=")) << got->identity;
    }
  }
  // An inspection's hash line carries it.
  auto inspected = parseRemoteInspection("socket absent\ninstalled present\nhash " + kHex + " id=" + id +
                                         " now=1700000009.000000000\nhighwater absent\n");
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->hash, kHex);
  ASSERT_TRUE(inspected->proven);
  EXPECT_EQ(inspected->proven->identity, id);
}

// The Linux inspection and hash check run for real in `sh` against a home
// under a temporary HOME, with the host's clock from a `date` on PATH: a
// remembered digest is only echoed while the file shows the identity it was
// proven with, and any change to the file brings a fresh hash.
class ProvenHashOnHost : public ::testing::Test {
 protected:
  kel::test::TempDir dir;
  const std::string home = "~/.kel-t";
  std::string bin() const { return dir.path() + "/.kel-t/bin"; }
  std::string keld() const { return bin() + "/keld"; }

  void SetUp() override {
    std::filesystem::create_directories(dir.path() + "/fake");
    setClock("echo 3999999999.000000000");
  }
  void setClock(const std::string& body) {
    const std::string date = dir.path() + "/fake/date";
    kel::test::writeFile(date, "#!/bin/sh\n" + body + "\n");
    ::chmod(date.c_str(), 0755);
  }
  // A fresh generation holding `content`, selected by bin/keld.
  void publish(const std::string& generation, const std::string& content) {
    std::filesystem::create_directories(bin() + "/" + generation);
    kel::test::writeFile(bin() + "/" + generation + "/keld", content);
    std::filesystem::remove(keld());
    std::filesystem::create_directory_symlink(generation + "/keld", keld());
  }
  std::string onHost(const std::string& command) {
    auto r = kel::test::run({"/usr/bin/env", "-i", "HOME=" + dir.path(), "PATH=" + dir.path() + "/fake:/usr/bin:/bin",
                             "/bin/sh", "-c", command});
    EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
    return r.out;
  }
  std::string realDigest() {
    auto r = kel::test::run({"/usr/bin/sha256sum", keld()});
    return r.out.substr(0, 64);
  }
  // The gate's run: the binding probe's line, then the inspection.
  RemoteInspection inspect(const std::optional<ProvenDigest>& known) {
    auto command = gateCommand(home, false, known);
    EXPECT_TRUE(command);
    const std::string output = onHost(*command);
    const auto answer = bindingAnswer(output);
    EXPECT_EQ(answer.binding, "absent\n");
    auto parsed = parseRemoteInspection(answer.inspection);
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : RemoteInspection{};
  }
  std::optional<std::string> hashCheck(const ProvenDigest& proven) {
    auto command = provenHashCommand(home, proven);
    EXPECT_TRUE(command);
    return parseRemoteHash(onHost(*command));
  }
};

// A launcher another account owns, or one others may write, is never this
// account's install whatever its bytes: the inspection calls it foreign and
// tells no digest, and neither hash check does, so the upload follows and
// its publication replaces or refuses the file.
TEST_F(ProvenHashOnHost, OnlyALauncherNoOtherAccountOwnsOrMayWriteIsUpToDate) {
  const passwd* other = ::getpwnam("kel-test");
  struct Case {
    const char* name;
    mode_t mode;
    bool foreign_owner;
    bool ours;
  } cases[] = {
      {"this account's, 0755", 0755, false, true},
      {"group may write", 0775, false, false},
      {"others may write", 0757, false, false},
      {"another account's", 0755, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign_owner && (::geteuid() != 0 || other == nullptr)) continue;
    publish(".keld-set.1.1.ab", "build one");
    const std::string file = bin() + "/.keld-set.1.1.ab/keld";
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.foreign_owner) {
      ASSERT_EQ(::chown(file.c_str(), other->pw_uid, other->pw_gid), 0);
    }
    const std::string digest = c.ours ? realDigest() : std::string();
    auto seen = inspect(std::nullopt);
    EXPECT_EQ(seen.installed, c.ours);
    EXPECT_EQ(seen.hash.value_or(""), digest);
    // The hash check fails its run for such a file, as for a missing one.
    auto hashed = kel::test::run({"/usr/bin/env", "-i", "HOME=" + dir.path(), "PATH=/usr/bin:/bin", "/bin/sh", "-c",
                                  *hashCommand(home, false)});
    EXPECT_EQ(parseRemoteHash(hashed.out).value_or(""), digest);
    const ProvenDigest stale{"1:2:3:1700000000.000000000:1700000000.000000000:", std::string(64, 'b')};
    EXPECT_EQ(hashCheck(stale).value_or(""), digest);
    std::filesystem::remove_all(bin());
  }
}

TEST_F(ProvenHashOnHost, EchoesOnlyWhatTheFileStillProves) {
  // Nothing installed: no digest, no proof.
  auto empty = inspect(std::nullopt);
  EXPECT_FALSE(empty.installed);
  EXPECT_FALSE(empty.hash);
  EXPECT_FALSE(empty.proven);

  publish(".keld-set.1.1.ab", "build one");
  auto first = inspect(std::nullopt);
  ASSERT_TRUE(first.installed);
  EXPECT_EQ(first.hash, realDigest());
  ASSERT_TRUE(first.proven);
  EXPECT_NE(first.proven->identity.find(":.keld-set.1.1.ab/keld"), std::string::npos) << first.proven->identity;

  // A digest the file was not hashed to shows the host echoed it, unhashed.
  const ProvenDigest marked{first.proven->identity, std::string(64, 'b')};
  EXPECT_EQ(inspect(marked).hash, marked.digest);
  EXPECT_EQ(hashCheck(marked), marked.digest);

  // Rewritten in place with as many bytes, then a new generation: each
  // change brings the real digest back. The rewrite waits for the file
  // clock to pass the file's ctime (this test's clock would call a change in
  // the same tick settled).
  struct stat before {};
  ASSERT_EQ(::stat(keld().c_str(), &before), 0);
  ASSERT_TRUE(kel::test::waitUntil([&] {
    kel::test::writeFile(dir.file("tick"), "x");
    struct stat now {};
    return ::stat(dir.file("tick").c_str(), &now) == 0 &&
           (now.st_ctim.tv_sec != before.st_ctim.tv_sec || now.st_ctim.tv_nsec != before.st_ctim.tv_nsec);
  }));
  kel::test::writeFile(bin() + "/.keld-set.1.1.ab/keld", "build two");
  EXPECT_EQ(hashCheck(marked), realDigest());
  auto rewritten = inspect(marked);
  EXPECT_EQ(rewritten.hash, realDigest());
  ASSERT_TRUE(rewritten.proven);
  EXPECT_NE(rewritten.proven->identity, marked.identity);
  const ProvenDigest remarked{rewritten.proven->identity, std::string(64, 'c')};
  publish(".keld-set.1.2.cd", "build two");
  EXPECT_EQ(hashCheck(remarked), realDigest());
  EXPECT_EQ(inspect(remarked).hash, realDigest());

  // A clock that reads the file's own ctime: the digest stands, unproven.
  setClock("stat -L -c %.9Z \"$HOME/.kel-t/bin/keld\"");
  auto unsettled = inspect(std::nullopt);
  EXPECT_EQ(unsettled.hash, realDigest());
  EXPECT_FALSE(unsettled.proven);

  // A home the app binds answers the probe alone.
  kel::test::writeFile(dir.path() + "/.kel-t/app-binding", "");
  EXPECT_EQ(onHost(*gateCommand(home, false, marked)), "present\n");
  EXPECT_EQ(bindingAnswer("present\n").inspection, "");

  // macOS hosts keep the plain inspection; bad homes build nothing.
  EXPECT_EQ(inspectionCommand(home, true, marked), inspectionCommand(home, true));
  EXPECT_EQ(provenHashCommand("~/a b", marked).error(), Error::UnsafeRemoteHome);
  EXPECT_EQ(provenHashCommand(home, ProvenDigest{"a'b", std::string(64, 'b')}).error(), Error::InvalidArgument);
  EXPECT_EQ(inspectionCommand("~/x;y", false, marked).error(), Error::UnsafeRemoteHome);
  EXPECT_EQ(gateCommand("~/x;y", false, marked).error(), Error::UnsafeRemoteHome);
}

// The inspected socket stands for the HOME lookup only when it is that
// lookup's answer.
TEST(RemoteCommands, InspectedSocketStandsForTheHomeLookup) {
  const struct {
    std::string socket, home;
    std::optional<std::string> path;
  } cases[] = {
      {"/home/ada/.kel/kel.sock", "~/.kel", "/home/ada/.kel/kel.sock"},
      {"//.kel/kel.sock", "~/.kel", "//.kel/kel.sock"},  // HOME=/ concatenates as the lookup does
      {"/home/ada/.kel-b/kel.sock", "~/.kel", std::nullopt},
      {"/home/ada/.kel/x.sock", "~/.kel", std::nullopt},
      {"/.kel/kel.sock", "~/.kel", std::nullopt},  // no HOME before the home
      {"/home/ada /.kel/kel.sock", "~/.kel", std::nullopt},  // a HOME the lookup would trim
      {"/home/ada\t/.kel/kel.sock", "~/.kel", std::nullopt},
      {"/srv/kel/kel.sock", "/srv/kel", std::nullopt},  // an absolute home needs no lookup
      {"/" + std::string(481, 'h') + "/.kel/kel.sock", "~/.kel", "/" + std::string(481, 'h') + "/.kel/kel.sock"},
      {"/" + std::string(482, 'h') + "/.kel/kel.sock", "~/.kel", std::nullopt},  // 497 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(homeSocketPath(c.socket, c.home), c.path) << c.socket;
}

// The process memo keeps one proof per host and home; a pass that proved
// nothing forgets it.
TEST(ProvenDigests, MemoPerHostAndHome) {
  const ProvenDigest p{"1:2:3:4.000000001:4.000000001:", std::string(64, 'd')};
  rememberDigest("memo-host", "~/a", p);
  EXPECT_EQ(knownDigest("memo-host", "~/a"), p);
  EXPECT_FALSE(knownDigest("memo-host", "~/b"));
  EXPECT_FALSE(knownDigest("other-host", "~/a"));
  rememberDigest("memo-host", "~/a", ProvenDigest{"a b", std::string(64, 'd')});
  EXPECT_FALSE(knownDigest("memo-host", "~/a"));
  rememberDigest("memo-host", "~/a", p);
  rememberDigest("memo-host", "~/a", std::nullopt);
  EXPECT_FALSE(knownDigest("memo-host", "~/a"));
}

}  // namespace
