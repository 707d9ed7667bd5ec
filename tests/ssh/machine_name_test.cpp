// Names of this machine and of this system's programs: the machine-name rule,
// the reduction of an OS host name, the home's record with its first
// publication, the tailnet name from a Tailscale status and the host image.
#include "ssh/machine_name.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "ssh/tailnet_name.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace kel::machine_name {
namespace machine_name_test {

TEST(MachineName, TheNameRule) {
  // A name is 1 to 63 letters, digits or hyphens with no hyphen at either end. "local" and
  // "localhost" are reserved in any case, but only as whole words, so "locals" passes.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"Web-01", true},          {"a", true},
      {std::string(63, 'm'), true}, {std::string(64, 'm'), false},
      {"", false},               {"-web", false},
      {"web-", false},           {"LocalHost", false},
      {"LOCAL", false},          {"locals", true},
      {"web.example", false},    {"my_laptop", false},
      {"two words", false},      {"caf\xc3\xa9", false},
  };
  // The predicate and the parser must agree on every row, so that a caller may use either.
  for (const auto& c : cases) {
    EXPECT_EQ(validName(c.text), c.valid) << c.text;
    EXPECT_EQ(parse(c.text).has_value(), c.valid) << c.text;
  }
  // Parsing keeps the capitals as given; only the reduction of an OS host name lowers them.
  EXPECT_EQ(parse("Web-01"), "Web-01");
}

TEST(MachineName, OsHostNamesReduceToAName) {
  // The part before the first dot is taken, the underscore dropped and the letters lowered:
  // "My_Laptop.example.com" to "My_Laptop" to "mylaptop".
  EXPECT_EQ(reduceHostName("My_Laptop.example.com"), "mylaptop");
  EXPECT_EQ(reduceHostName("BOX-7"), "box-7");
  // What is left must still pass the name rule, and it is not repaired to do so: "localhost" is
  // reserved, outer hyphens are not trimmed, ".hidden" has nothing before its dot, and 64 letters
  // are not shortened to 63.
  EXPECT_FALSE(reduceHostName("localhost.localdomain"));
  EXPECT_FALSE(reduceHostName("-x-"));
  EXPECT_FALSE(reduceHostName(".hidden"));
  EXPECT_FALSE(reduceHostName(std::string(64, 'a')));
}

TEST(MachineName, RecordedFile) {
  test::TempDir home;
  struct Case {
    std::string bytes;
    Recorded::State state;
    std::string name;
    // The default only fills the valid rows, whose reason the loop does not check.
    InvalidReason reason = InvalidReason::unreadable;
  } cases[] = {
      {"web1\r\n", Recorded::State::valid, "web1"},
      {"web1", Recorded::State::valid, "web1"},
      {"Web1\n", Recorded::State::valid, "Web1"},
      {std::string(66, 'm'), Recorded::State::invalid, "", InvalidReason::too_long},
      {std::string(64, 'm'), Recorded::State::invalid, "", InvalidReason::not_a_name},
      {std::string(65, 'm'), Recorded::State::invalid, "", InvalidReason::not_a_name},
      {std::string(63, 'm') + "\r\n", Recorded::State::valid, std::string(63, 'm')},
      {"two words\n", Recorded::State::invalid, "", InvalidReason::not_a_name},
      {"web1\n\n", Recorded::State::invalid, "", InvalidReason::not_a_name},
  };
  // The longest good file is 63 letters and "\r\n", 65 bytes. At 66 bytes the answer is too_long;
  // 64 or 65 letters fit that bound but fail the name rule, hence not_a_name. Just one line ending
  // is taken off, so "web1\n\n" keeps a newline and is refused.
  for (const auto& c : cases) {
    test::writeFile(home.file("host-name"), c.bytes);
    auto r = readRecordedAt(home.file("host-name"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, c.state) << c.bytes;
    EXPECT_EQ(r->name, c.name) << c.bytes;
    if (c.state == Recorded::State::invalid) {
      EXPECT_EQ(r->reason, c.reason) << c.bytes;
    }
  }
  std::filesystem::remove(home.file("host-name"));
  EXPECT_EQ(readRecordedAt(home.file("host-name"))->state, Recorded::State::absent);
  // Something that exists but can't be read as a file is reported as invalid, not as absent;
  // otherwise a start could take the home for one that has no record yet.
  ASSERT_EQ(::mkdir(home.file("host-name").c_str(), 0700), 0);
  auto dir = readRecordedAt(home.file("host-name"));
  EXPECT_EQ(dir->state, Recorded::State::invalid);
  EXPECT_EQ(dir->reason, InvalidReason::unreadable);
}

TEST(MachineName, RenamedAndEncoded) {
  Observed o;
  o.recorded.state = Recorded::State::valid;
  o.recorded.name = "Web1";
  o.os = "web1";
  // The comparison minds case: "Web1" against "web1" already counts as renamed.
  EXPECT_TRUE(o.renamed());
  EXPECT_EQ(encode(o), "{\"state\":\"valid\",\"name\":\"Web1\",\"os\":\"web1\"}");
  Observed absent;
  // Members without a value are left out instead of being written as null. An invalid record gives
  // its reason in place of a name.
  EXPECT_EQ(encode(absent), "{\"state\":\"absent\"}");
  Observed bad;
  bad.recorded.state = Recorded::State::invalid;
  bad.recorded.reason = InvalidReason::too_long;
  EXPECT_EQ(encode(bad), "{\"state\":\"invalid\",\"invalid\":\"too_long\"}");
}

TEST(MachineName, PublishNeverReplaces) {
  test::TempDir home;
  ASSERT_TRUE(publish(home.path(), home.file("host-name"), "first"));
  EXPECT_EQ(test::readFile(home.file("host-name")), "first\n");
  struct stat st {};
  ASSERT_EQ(::stat(home.file("host-name").c_str(), &st), 0);
  // Masks out the bits 0644 allows and expects nothing to remain: 0600 leaves 0 and passes, 0664
  // leaves 0020 and fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u);  // 0644 less the umask
  auto second = publish(home.path(), home.file("host-name"), "second");
  ASSERT_FALSE(second);
  // The second name is refused and the first stays, so of two starts that race to publish, one
  // wins and the other can read what was recorded.
  EXPECT_EQ(second.error(), Error::PathAlreadyExists);
  EXPECT_EQ(test::readFile(home.file("host-name")), "first\n");
  // Neither the successful publication nor the refused one may leave a temporary file behind.
  for (const auto& e : std::filesystem::directory_iterator(home.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".host-name-")) << e.path();
  }
}

// Runs `body` in a child with its own host name; skips without namespaces.
void underHostName(const char* name, const std::function<bool()>& body) {
  // GTEST_SKIP returns from this helper only; the calling test goes on with its next statement.
  if (::geteuid() != 0) GTEST_SKIP() << "needs a UTS namespace";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child changes the name in its own namespace, so the machine's stays as it was. It leaves
  // by _exit so that it does not run the parent's cleanup, such as removing the temporary home.
  // Status 3 means the setup failed and turns into a skip; 0 and 1 carry the body's answer. The
  // body returns a bool because an expectation that failed in the child would not reach the
  // parent's results.
  if (pid == 0) {
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name, std::strlen(name)) != 0) ::_exit(3);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no UTS namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MachineName, OfHomeAndEstablishUnderAHostName) {
  test::TempDir home;
  const std::string h = home.path();
  underHostName("My_Laptop.example.com", [&] {
    // Asked before anything is recorded, so the answer has to come from the host name. establish
    // then writes that name to the file, and the second call reads it back.
    auto of = ofHome(h);
    if (!of || *of != std::optional<std::string>("mylaptop")) return false;
    auto est = establish(h);
    if (!est || est->reported() != std::optional<std::string_view>("mylaptop")) return false;
    if (test::readFile(h + "/host-name") != "mylaptop\n") return false;
    // A second start keeps what is recorded.
    auto again = establish(h);
    return again && again->recorded.name == "mylaptop";
  });
  test::TempDir bare;
  const std::string b = bare.path();
  underHostName("localhost.localdomain", [&] {
    // This host name reduces to nothing. That is no error: establish succeeds, reports neither a
    // recorded nor an OS name, and creates no file.
    auto est = establish(b);
    return est && est->recorded.state == Recorded::State::absent && !est->os &&
           !std::filesystem::exists(b + "/host-name");
  });
}

TEST(TailnetName, StatusDocuments) {
  using tailnet_name::parseStatus;
  // The name counts only when the backend is running and MagicDNS is on; the trailing dot of the
  // DNS form is dropped.
  const std::string ok =
      R"({"BackendState":"Running","CurrentTailnet":{"MagicDNSEnabled":true},"Self":{"DNSName":"box.tail-net.ts.net."}})";
  EXPECT_EQ(parseStatus(ok), "box.tail-net.ts.net");
  EXPECT_FALSE(parseStatus(
      R"({"BackendState":"Running","CurrentTailnet":{"MagicDNSEnabled":false},"Self":{"DNSName":"box.tail-net.ts.net."}})"));
  // Without its dot, "box." is a single label, which is not a full tailnet name.
  EXPECT_FALSE(parseStatus(R"({"BackendState":"Running","CurrentTailnet":{"MagicDNSEnabled":true},"Self":{"DNSName":"box."}})"));
  EXPECT_FALSE(parseStatus(
      R"({"BackendState":"Stopped","CurrentTailnet":{"MagicDNSEnabled":true},"Self":{"DNSName":"box.tail-net.ts.net."}})"));
  // A missing CurrentTailnet counts as MagicDNS being off, so the otherwise usable name is not
  // taken.
  EXPECT_FALSE(parseStatus(R"({"BackendState":"Running","Self":{"DNSName":"box.ts.net"}})"));
  EXPECT_FALSE(parseStatus(R"({"BackendState":"Running","CurrentTailnet":{"MagicDNSEnabled":true},"Self":{"DNSName":"-a.b"}})"));
  EXPECT_FALSE(parseStatus("not json"));
}

TEST(TailnetName, ProbesTheConfiguredExecutable) {
  test::TempDir dir;
  const std::string fake = dir.file("tailscale");
  const std::string marker = dir.file("ran");
  test::writeFile(fake, "#!/bin/sh\necho \"$@\" > " + marker +
                            "\nprintf '%s' "
                            "'{\"BackendState\":\"Running\",\"CurrentTailnet\":{\"MagicDNSEnabled\":true},"
                            "\"Self\":{\"DNSName\":\"box.tail-net.ts.net.\"}}'\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  test::EnvGuard env;
  env.set("KEL_TAILSCALE_PATH", fake);
  auto c = tailnet_name::Candidates::fromEnvironment();
  EXPECT_EQ(c.kind, tailnet_name::Candidates::Kind::only);
  auto name = tailnet_name::probe(c);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, std::optional<std::string>("box.tail-net.ts.net"));
  EXPECT_EQ(test::readFile(marker), "status --json --peers=false\n");
  // Removed so that the check further down means something: if the marker is back, the probe ran
  // the executable although the kind is off.
  std::filesystem::remove(marker);
  env.set("KEL_TAILSCALE_PATH", "");
  auto off = tailnet_name::Candidates::fromEnvironment();
  EXPECT_EQ(off.kind, tailnet_name::Candidates::Kind::off);
  EXPECT_EQ(*tailnet_name::probe(off), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // A failing executable gives no name.
  test::writeFile(fake, "#!/bin/sh\nexit 1\n");
  // The outer result is still a success, unwrapped by the star; the optional inside it is what is
  // empty. A caller can therefore treat a failing tailscale like a machine without a tailnet name.
  EXPECT_EQ(*tailnet_name::probeOne(fake), std::nullopt);
}

}  // namespace
}  // namespace kel::machine_name
