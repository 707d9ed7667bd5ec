// The remote deploy road's pure pieces: the inspection answer in any order
// and its refusals, the remote digest, remote error texts, the df answer,
// the free-space verdict, build order refusals and the command lines.
#include <gtest/gtest.h>

#include <array>

#include "base/build_order_marker.h"
#include "ssh/deploy.h"

namespace deploy_remote_test {

using kel::Error;
using namespace kel::deploy;

// Sixty-four hex digits is the length of a SHA-256 digest, which is what both hash tools in the
// command tests print; the digest test refuses 63.
const std::string kHex(64, 'a');

// Feeds parseRemoteInspection whole answers and checks two levels of failure: a broken frame or a
// bad socket value refuses the answer, while an odd high-water value only marks that one field
// unreadable.
TEST(RemoteInspection, AnyOrderEachKeyOnce) {
  const std::string lines[] = {"socket /h/.kel/kel.sock", "installed present", "hash " + kHex + "  /x/bin/keld",
                               "highwater kel-build-order/1 1.2.3 10 20 abcdef0"};
  // Every rotation of the four lines reads the same.
  for (int r = 0; r < 4; ++r) {
    // Each pass starts r lines further on, so r = 1 begins with "installed" and ends with
    // "socket". That puts each key once in each position, though it is four of the 24 possible
    // orders.
    std::string text;
    for (int i = 0; i < 4; ++i) text += lines[(i + r) % 4] + "\n";
    auto got = parseRemoteInspection(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->socket, "/h/.kel/kel.sock");
    EXPECT_TRUE(got->installed);
    EXPECT_EQ(got->hash, kHex);
    // The build is read on the next line, so a kind other than marked has to stop the test here.
    ASSERT_EQ(got->highwater.kind, HighWater::Kind::marked);
    EXPECT_EQ(got->highwater.build.versionText(), "1.2.3");
  }
  // Each row breaks one rule: a repeated key, an unknown key, a missing key, a value outside the
  // accepted words, a key with no space after it, an empty or relative socket path, and 2049 bytes
  // of bare newlines. The two socket rows carry all four keys, so only the value is at fault and
  // the socket's own error comes back instead of the general one.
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
  // A high-water value that is no marker does not refuse the answer: the other three fields stay
  // usable, and the kind tells the caller that an order could not be read. "socket absent" becomes
  // nullopt, not an empty string.
  auto unread = parseRemoteInspection("socket absent\ninstalled absent\nhash absent\nhighwater " +
                                      std::string(135, 'x') + "\n");
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->highwater.kind, HighWater::Kind::unreadable);
  EXPECT_EQ(unread->socket, std::nullopt);
}

// The digest is the first word after leading blanks, so the path and CRLF that follow it are
// dropped. It must be exactly 64 hex digits: 63 digits plus "g" has the right length and still
// fails. Upper case is accepted and returned unchanged.
TEST(RemoteInspection, RemoteDigest) {
  EXPECT_EQ(parseRemoteHash("absent"), std::nullopt);
  EXPECT_EQ(parseRemoteHash(""), std::nullopt);
  EXPECT_EQ(parseRemoteHash(std::string(63, 'a')), std::nullopt);
  EXPECT_EQ(parseRemoteHash(std::string(63, 'a') + "g"), std::nullopt);
  EXPECT_EQ(parseRemoteHash(" \t" + kHex + "  /x/bin/keld\r\n"), kHex);
  EXPECT_EQ(parseRemoteHash(std::string(64, 'A')), std::string(64, 'A'));
}

// Matching ignores case, and text that fits no known phrase, the empty one included, falls back to
// remote_deploy_failed. When one text names both causes, lack of space wins over permission, so
// the order of the two checks matters.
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
  // The sought text is longer than the searched one here, a case where an unguarded unsigned 2 - 3
  // would wrap to a huge bound.
  EXPECT_FALSE(containsIgnoreCase("ab", "abc"));
  EXPECT_TRUE(containsIgnoreCase("xEaCcES", "eacces"));
}

// The available figure is the number just before the percentage, not a fixed column: in "my disk
// name 1000 10 2048 1% /home" the fourth word from the left would be 1000, while the answer is
// 2048. With "-" in place of a percentage, or "x" in place of the number, there is no answer.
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
  // 1024 KiB is below the 32 MiB margin (32768 KiB) before the binary is even added, so this must
  // be refused with both the error and the detail filled in.
  auto refused = checkFreeSpace(1024, 1000, &out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::RemoteNoSpace);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->detail, "preflight: home has 1024 KiB free; need binary+32 MiB margin");
  EXPECT_EQ(out->failure_class, FailureClass::remote_no_space);
  // 64 * 1024 KiB is 64 MiB, well over the margin plus so small a binary. The next call shows that
  // zero for both figures passes too, although 0 KiB is under the margin.
  EXPECT_TRUE(checkFreeSpace(64 * 1024, 1000, nullptr));
  EXPECT_TRUE(checkFreeSpace(0, 0, nullptr));
}

TEST(RemoteOrder, DowngradesAndConflictsAreRefused) {
  // The result of init is dereferenced unchecked, so the values passed in must form a valid build.
  auto build = [](const char* v, std::uint64_t commit, std::uint64_t epoch) {
    return *kel::build_order_marker::Build::init(v, "abcdef0", commit, epoch);
  };
  const kel::build_order::Location at{"loop", "~/.kel-t"};
  std::optional<FailureInfo> out;
  // The three calls differ only in the selected epoch and the flag: epoch 2 over 1 passes without
  // the flag, while equal orders pass with it and conflict without it.
  EXPECT_TRUE(checkAgainstMarked(build("1.0.0", 1, 2), build("1.0.0", 1, 1), false, at, &out));
  EXPECT_TRUE(checkAgainstMarked(build("1.0.0", 1, 1), build("1.0.0", 1, 1), true, at, &out));
  auto conflict = checkAgainstMarked(build("1.0.0", 1, 1), build("1.0.0", 1, 1), false, at, &out);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), Error::DeployDowngradeRefused);
  // Conflicts and downgrades share the error DeployDowngradeRefused; only the first word of the
  // detail tells them apart.
  EXPECT_TRUE(out->detail.starts_with("DaemonBuildConflict: selected ")) << out->detail;
  // Cleared so that the detail checked next cannot be left over from the conflict above.
  out.reset();
  HighWater water{HighWater::Kind::marked, build("9.0.0", 1, 1)};
  auto down = checkHighWater(build("1.0.0", 1, 1), water, at, &out);
  ASSERT_FALSE(down);
  EXPECT_TRUE(out->detail.starts_with("DeployDowngradeRefused: selected ")) << out->detail;
  EXPECT_NE(out->detail.find(" at loop:~/.kel-t. "), std::string::npos) << out->detail;
  // An unreadable high-water mark does not block a deploy; only a marked one is compared.
  EXPECT_TRUE(checkHighWater(build("1.0.0", 1, 1), HighWater{HighWater::Kind::unreadable, {}}, at, nullptr));
  out.reset();
  auto older = checkVersionOrder(&out, "1.0.0", "1.2.0");
  ASSERT_FALSE(older);
  EXPECT_EQ(out->detail, "DeployDowngradeRefused: payload v1.0.0 is older than remote v1.2.0. Update or rebuild the "
                         "selected payload, then reconnect.");
  // The error names the side that could not be parsed, payload first, then remote. A null detail
  // pointer is accepted even when the check refuses.
  EXPECT_EQ(checkVersionOrder(nullptr, "x", "1.0.0").error(), Error::PayloadVersionUnreadable);
  EXPECT_EQ(checkVersionOrder(nullptr, "1.0.0", "y").error(), Error::RemoteVersionUnreadable);
}

// A home the desktop app binds is served by the app's exact build only: the
// installed backend's answer against the payload, by order, then record.
TEST(RemoteOrder, AnAppHomeServesOnlyTheAppsOwnBuild) {
  auto build = [](const char* v, const char* sha, std::uint64_t epoch) {
    return *kel::build_order_marker::Build::init(v, sha, 1, epoch);
  };
  // Builds the answer an installed backend gives: a version line such as "kel v1.0.0 (abcdef0)",
  // then the marker. The marker is copied into the returned string, so nothing refers to buf once
  // the lambda ends.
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
  // Only the payload's own build passes; a newer, an older and an equal-order build with another
  // sha are all refused. The older build has epoch 9 against the payload's 5 and still counts as
  // older, since 0.9.0 against 1.0.0 decides before the epoch.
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
    // A fresh value for each case, so that the passing case can prove no detail was written.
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
    // How the probe ended and its trimmed error text are joined in the detail, "  oops \n"
    // becoming "oops". The literal fits because "signal 9" is the only non-empty ending in the
    // table; another one needs its own expected text.
    if (!c.how.empty()) {
      EXPECT_NE(out->detail.find("(signal 9: oops)"), std::string::npos) << out->detail;
    }
  }
}

// The home goes into the commands unquoted so that the remote shell expands the tilde, which is
// why each builder has to check it first.
TEST(RemoteCommands, HomesAreCheckedBeforeAnyCommand) {
  auto inspect = inspectionCommand("~/.kel-t", false);
  ASSERT_TRUE(inspect);
  EXPECT_TRUE(inspect->starts_with("if test -S ~/.kel-t/kel.sock; then printf 'socket %s\\n' ~/.kel-t/kel.sock;"));
  EXPECT_NE(inspect->find("sha256sum ~/.kel-t/bin/keld"), std::string::npos);
  EXPECT_NE(inspectionCommand("~/.kel-t", true)->find("shasum -a 256 ~/.kel-t/bin/keld"), std::string::npos);
  EXPECT_EQ(*installedProbeCommand("~/h"),
            "unset SSH_AUTH_SOCK; HOME=~/h KEL_AGENT=none KEL_HOME=~/h exec ~/h/bin/keld version --verbose");
  // The upload goes to a temporary name carrying the given token, and the && chain publishes it
  // only after the copy and chmod succeed. The trap is set before the copy, so a partial upload is
  // removed on exit as well.
  EXPECT_EQ(*uploadCommand("~/h", "ab12"),
            "stage=~/h/bin/.keld.ab12.tmp; trap 'rm -f \"$stage\"' EXIT; mkdir -p ~/h/bin && cat > \"$stage\" && "
            "chmod +x \"$stage\" && KEL_HOME=~/h \"$stage\" daemon --publish-launcher --from \"$stage\"");
  EXPECT_EQ(*writableCommand("~/h"), "mkdir -p ~/h/bin && test -w ~/h/bin && echo KEL_BIN_WRITABLE");
  // A space would split the path into two words, ";" and "$(" would run as shell code, and ".."
  // would lead to another folder. The empty home is refused too.
  for (const char* unsafe : {"~/a b", "~/x;rm -rf ~", "~/$(id)", "~/a/../b", ""}) {
    EXPECT_EQ(inspectionCommand(unsafe, false).error(), Error::UnsafeRemoteHome) << unsafe;
    EXPECT_EQ(uploadCommand(unsafe, "ab").error(), Error::UnsafeRemoteHome) << unsafe;
    EXPECT_EQ(installedProbeCommand(unsafe).error(), Error::UnsafeRemoteHome) << unsafe;
    EXPECT_EQ(hashCommand(unsafe, false).error(), Error::UnsafeRemoteHome) << unsafe;
    EXPECT_EQ(writableCommand(unsafe).error(), Error::UnsafeRemoteHome) << unsafe;
  }
}

}  // namespace
