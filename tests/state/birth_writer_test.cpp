#include "state/birth_writer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "state/host_image.h"
#include "support/temp_home.h"

namespace birth_writer_test {

namespace bw = kel::birth_writer;
namespace bl = kel::birth_ledger;
using kel::Error;

// The one rule that tells this system's executables, for the birth chain
// and the doctor's census alike.
TEST(HostImage, FromPath) {
  using kel::host_image::Name;
  const std::pair<const char*, std::optional<Name>> cases[] = {
      {"/usr/bin/kel", Name::kel},
      {"/home/a/.kel/bin/keld", Name::keld},
      {"/opt/kel-cli", Name::kel_cli},
      {"/Applications/x/Kel", Name::Kel},
      {"/usr/bin/kel (deleted)", Name::kel},
      {"kel", Name::kel},
      {"/usr/bin/kelx", std::nullopt},
      {"/usr/bin/bash", std::nullopt},
      {"/kel/bash", std::nullopt},
      {"/x/KEL", std::nullopt},
      {"/x/kel.old", std::nullopt},
      {"/usr/bin/kel (deleted) (deleted)", std::nullopt},
  };
  for (auto [path, want] : cases) EXPECT_EQ(kel::host_image::fromPath(path), want) << path;
}

TEST(BirthWriter, OwnProcessFacts) {
  auto me = bw::linuxProcess(::getpid());
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ(me->parent, ::getppid());
  EXPECT_GT(me->identity.birth, 0u);
  EXPECT_EQ(bw::linuxProcess(INT32_MAX).error(), Error::ProcessIdentityUnknown);
  EXPECT_FALSE(*bw::linuxHostImage(::getpid()));  // the test binary is not one of ours
  EXPECT_EQ(bw::linuxHostImage(INT32_MAX).error(), Error::ProcessImageUnknown);
  bw::Chain chain;
  ASSERT_TRUE(chain.capture().has_value());
  EXPECT_EQ(chain.process.identity, me->identity);
  EXPECT_FALSE(chain.kel_image);
  EXPECT_EQ(chain.len, 0);
}

TEST(BirthWriter, ForkedHostRecordsItselfOnce) {
  kel::test::TempDir account;
  auto prepared = bw::LinuxPrepared::initIn(account.path(), bl::Role::shell, "/home/ann/.kel", "s4.g9");
  ASSERT_TRUE(std::holds_alternative<bw::Ready>(prepared.state));
  pid_t pid = ::fork();
  if (pid == 0) {
    auto r = prepared.append();
    auto again = prepared.append();
    ::_exit(r && again ? 0 : 1);
  }
  // The child's identity while it is still a zombie, before reaping.
  ASSERT_TRUE(kel::test::waitUntil([&] {
    return kel::test::readFile("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos;
  }));
  auto child = bw::linuxProcess(pid);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(child.has_value());

  auto store = *bl::Store::initIn(account.path());
  auto snap = store.snapshot();
  ASSERT_TRUE(snap.has_value());
  ASSERT_EQ(snap->records.size(), 1u);
  const auto& root = std::get<bl::Root>(snap->records[0]);
  EXPECT_EQ(root.identity, child->identity);
  EXPECT_EQ(root.backing, "s4.g9");
  EXPECT_EQ(root.role, bl::Role::shell);
  EXPECT_EQ(root.home, bl::homeDigest("/home/ann/.kel"));
  const auto& facts = std::get<bl::LinuxFacts>(root.facts);
  // Neither the test binary nor its parents run our executables.
  EXPECT_TRUE(facts.ancestors.empty());
  // The child's parent is the creator, still alive: complete whenever the
  // creator's own walk reached the top.
  bw::Chain creator;
  ASSERT_TRUE(creator.capture().has_value());
  EXPECT_EQ(facts.complete, creator.complete);
}

TEST(BirthWriter, BackingLengthLimit) {
  kel::test::TempDir account;
  auto ok = bw::LinuxPrepared::initIn(account.path(), bl::Role::shell, "/h", std::string(128, 'b'));
  EXPECT_TRUE(std::holds_alternative<bw::Ready>(ok.state));
  kel::test::TempDir other;
  auto too_long = bw::LinuxPrepared::initIn(other.path(), bl::Role::shell, "/h", std::string(129, 'b'));
  ASSERT_TRUE(std::holds_alternative<Error>(too_long.state));
  EXPECT_EQ(too_long.append().error(), Error::NameTooLong);
  EXPECT_TRUE(std::filesystem::is_empty(other.path()));  // the ledger was never touched
}

TEST(BirthWriter, MergeKeepsOrderDropsSelfAndMarksGaps) {
  auto me = *bw::linuxProcess(::getpid());
  bw::Chain creator;
  creator.process = me;  // the creator is this live process
  creator.complete = true;
  creator.ancestors[0] = {11, 100};
  creator.ancestors[1] = {12, 101};
  creator.len = 2;

  bw::Chain child;
  child.process = {{99, 5555}, me.identity.pid};  // a child of the creator
  child.complete = true;
  child.ancestors[0] = {99, 5555};  // itself
  child.ancestors[1] = {12, 101};
  child.len = 2;
  bw::mergeLinux(child, creator);
  ASSERT_EQ(child.len, 2);
  EXPECT_EQ(child.ancestors[0], (bl::Identity{12, 101}));
  EXPECT_EQ(child.ancestors[1], (bl::Identity{11, 100}));
  EXPECT_TRUE(child.complete);

  // A double fork (the parent is not the creator) is incomplete.
  bw::Chain orphan;
  orphan.process = {{99, 5555}, 1};
  orphan.complete = true;
  bw::mergeLinux(orphan, creator);
  EXPECT_FALSE(orphan.complete);

  // A creator that is gone (another start time) makes the chain incomplete.
  bw::Chain gone_creator = creator;
  gone_creator.process.identity.birth += 1;
  bw::Chain late;
  late.process = {{99, 5555}, me.identity.pid};
  late.complete = true;
  bw::mergeLinux(late, gone_creator);
  EXPECT_FALSE(late.complete);

  // No room left for the creator's ancestors.
  bw::Chain full;
  full.process = {{99, 5555}, me.identity.pid};
  full.complete = true;
  for (int i = 0; i < 256; ++i) full.ancestors[i] = {static_cast<std::uint64_t>(1000 + i), 2000 + i};
  full.len = 256;
  bw::mergeLinux(full, creator);
  EXPECT_EQ(full.len, 256);
  EXPECT_FALSE(full.complete);
}

}  // namespace
