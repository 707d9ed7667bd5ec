// Release tokens in memory and through the attach-transfers store: real
// directories, modes, owners, links and two competing consumers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/io_ctx.h"
#include "session_host/release_authority.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::release_authority {
namespace release_authority_test {

namespace fs = std::filesystem;
using test::TempDir;

constexpr std::int64_t kNow = 1'700'000'000'000;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct Held {
  ReleaseAuthority* a;
  explicit Held(std::string_view token) : a(*ReleaseAuthority::acquire(token)) {}
  ~Held() { a->drop(); }
};

TEST(ReleaseAuthorityHolder, TokenRule) {
  struct Case {
    std::string token;
    std::optional<Error> error;
  } cases[] = {
      {std::string(512, 'x'), std::nullopt},
      {"\n", std::nullopt},
      {" ~", std::nullopt},
      {"", Error::ReleaseTokenEmpty},
      {std::string(513, 'x'), Error::ReleaseTokenTooLarge},
      {std::string(513, '\t'), Error::ReleaseTokenTooLarge},  // length is tested first
      {"a\tb", Error::ReleaseTokenByteDomainInvalid},
      {"a\x7f", Error::ReleaseTokenByteDomainInvalid},
      {"\xc3\xa9", Error::ReleaseTokenByteDomainInvalid},
  };
  for (const auto& c : cases) {
    auto r = ReleaseAuthority::acquire(c.token);
    EXPECT_EQ(r.has_value(), !c.error) << c.token.size();
    if (r) {
      EXPECT_EQ((*r)->token(), c.token);
      (*r)->drop();
    } else if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

TEST(ReleaseAuthorityHolder, JsonPipeAndReferences) {
  Held h("\"\\\n");
  std::string out;
  h.a->appendJsonString(out);
  EXPECT_EQ(out, "\\\"\\\\\\n");

  Held shared("secret-token");
  EXPECT_EQ(shared.a->retain(), shared.a);
  shared.a->drop();  // back to one reference
  auto fd = shared.a->bindPipe();
  ASSERT_TRUE(fd) << errorName(fd.error());
  EXPECT_GT(*fd, 2);
  char buf[64];
  ssize_t n = ::read(*fd, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, std::size_t(n)), "secret-token");
  EXPECT_EQ(::read(*fd, buf, sizeof buf), 0) << "the write end is closed";
  ::close(*fd);

  auto one = Reference::parse("00000000000000000000000000000001");
  ASSERT_TRUE(one);
  auto printed = one->print();
  EXPECT_EQ(std::string(printed.data(), 32), "00000000000000000000000000000001");
  for (std::string bad : {std::string(31, 'a'), std::string(33, 'a'), std::string("0000000000000000000000000000000A")}) {
    EXPECT_EQ(Reference::parse(bad).error(), Error::ReleaseTransferReferenceInvalid) << bad;
  }
  EXPECT_TRUE(isTransferName("ready-" + std::string(32, 'f')));
  EXPECT_FALSE(isTransferName("other-" + std::string(32, 'f')));
  EXPECT_FALSE(isTransferName(".lock"));
}

class Store : public ::testing::Test {
 protected:
  TempDir home;
  Binding binding() const { return Binding{home.path(), "s1", std::nullopt}; }
  std::string dir() const { return home.file("attach-transfers"); }
  std::string ready(const Reference& r) const { return dir() + "/" + transferName(r, "ready-"); }
};

TEST_F(Store, PrepareThenTwoConsumersGiveOneAuthority) {
  Held token("tok-1");
  auto prepared = prepare(*token.a, binding(), kNow);
  ASSERT_TRUE(prepared) << errorName(prepared.error());
  Reference ref = prepared->exportReference();

  struct stat st{};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(ready(ref).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string record = kel::test::readFile(ready(ref));
  EXPECT_EQ(record, "{\"version\":1,\"home\":\"" + fs::canonical(home.path()).string() +
                        "\",\"target\":\"s1\",\"expect_backing\":null,\"expires_ms\":" +
                        std::to_string(kNow + 600000) + ",\"release_token\":\"tok-1\"}");

  // Two processes race for the record: exactly one claim wins.
  int results[2] = {-1, -1};
  pid_t kids[2];
  for (int i = 0; i < 2; ++i) {
    kids[i] = ::fork();
    if (kids[i] == 0) {
      auto a = consume(binding(), ref, kNow + 1);
      if (a) _exit((*a)->token() == "tok-1" ? 0 : 3);
      _exit(a.error() == Error::ReleaseTransferMissing ? 1 : 2);
    }
  }
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    ASSERT_EQ(::waitpid(kids[i], &status, 0), kids[i]);
    results[i] = WEXITSTATUS(status);
  }
  std::sort(std::begin(results), std::end(results));
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 1);
  EXPECT_EQ(entries(dir()), std::vector<std::string>{".lock"});
}

TEST_F(Store, CanonicalHomeBindsAndMismatchesAreRefused) {
  TempDir other;
  std::string link = other.file("home-link");
  ASSERT_EQ(::symlink(home.path().c_str(), link.c_str()), 0);
  Held token("tok");
  Binding via_link{link, "s1", "s1.g2"};
  auto prepared = prepare(*token.a, via_link, kNow);
  ASSERT_TRUE(prepared);
  Reference ref = prepared->exportReference();
  EXPECT_NE(kel::test::readFile(ready(ref)).find("\"home\":\"" + fs::canonical(home.path()).string() + "\""), std::string::npos);

  struct Case {
    Binding b;
    Error error;
  } mismatches[] = {
      {Binding{home.path(), "s2", "s1.g2"}, Error::ReleaseTransferBindingMismatch},
      {Binding{home.path(), "s1", std::nullopt}, Error::ReleaseTransferBindingMismatch},
      {Binding{home.path(), "", std::nullopt}, Error::ReleaseTransferBindingInvalid},
      {Binding{home.path(), "s1", ""}, Error::ReleaseTransferBindingInvalid},
      {Binding{"relative", "s1", std::nullopt}, Error::ReleaseTransferHomeInvalid},
  };
  for (const auto& m : mismatches) {
    auto again = prepare(*token.a, via_link, kNow);
    ASSERT_TRUE(again);
    Reference r = again->exportReference();
    EXPECT_EQ(consume(m.b, r, kNow).error(), m.error);
  }
  auto a = consume(Binding{home.path(), "s1", "s1.g2"}, ref, kNow);
  ASSERT_TRUE(a) << errorName(a.error());
  (*a)->drop();
}

TEST_F(Store, InsecureOrForeignStoreIsRefused) {
  ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  Held token("tok");
  EXPECT_EQ(prepare(*token.a, binding(), kNow).error(), Error::ReleaseTransferDirectoryInsecure);
  EXPECT_EQ(consume(binding(), Reference::generate(), kNow).error(), Error::ReleaseTransferDirectoryInsecure);
  ASSERT_EQ(::chmod(dir().c_str(), 0700), 0);
  EXPECT_TRUE(prepare(*token.a, binding(), kNow));

  // A link standing in for the directory is refused, not followed.
  TempDir elsewhere;
  ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0700), 0);
  fs::remove_all(dir());
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), dir().c_str()), 0);
  EXPECT_EQ(prepare(*token.a, binding(), kNow).error(), Error::ReleaseTransferDirectoryInsecure);
  ::unlink(dir().c_str());

  if (::geteuid() == 0) {  // another owner: only root can make one here
    ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
    EXPECT_EQ(prepare(*token.a, binding(), kNow).error(), Error::ReleaseTransferDirectoryInsecure);
  }
}

TEST_F(Store, ExpiryAndLifetime) {
  Held token("tok");
  auto p1 = prepare(*token.a, binding(), kNow);
  ASSERT_TRUE(p1);
  Reference r1 = p1->exportReference();
  EXPECT_EQ(consume(binding(), r1, kNow + 600000).error(), Error::ReleaseTransferExpired);

  // A record claiming more life than the store grants.
  auto p2 = prepare(*token.a, binding(), kNow + 600001);
  ASSERT_TRUE(p2);
  Reference r2 = p2->exportReference();
  EXPECT_EQ(consume(binding(), r2, kNow).error(), Error::ReleaseTransferInvalid);

  // Dropped without export: nothing stays; with export: the record stays.
  {
    auto p3 = prepare(*token.a, binding(), kNow);
    ASSERT_TRUE(p3);
  }
  auto p4 = prepare(*token.a, binding(), kNow);
  ASSERT_TRUE(p4);
  Reference r4 = p4->exportReference();
  p4->drop();
  EXPECT_EQ(entries(dir()), (std::vector<std::string>{".lock", transferName(r4, "ready-")}));
}

TEST_F(Store, SweepKeepsYoungGarbageAndRemovesStaleAndStrayEntries) {
  Held token("tok");
  auto keep = prepare(*token.a, binding(), io_ctx::systemClock().wallMs());
  ASSERT_TRUE(keep);
  keep->exportReference();

  auto store = TransferStore::open(home.path(), TransferStore::OpenMode::existing);
  ASSERT_TRUE(store);
  std::string garbage = transferName(Reference::generate(), "ready-");
  std::string expired = transferName(Reference::generate(), "ready-");
  std::string link = transferName(Reference::generate(), "claim-");
  std::string subdir = transferName(Reference::generate(), "write-");
  { std::ofstream(dir() + "/" + garbage) << "garbage"; }
  {
    std::ofstream(dir() + "/" + expired) << "{\"version\":1,\"home\":\"" << std::string(store->canonicalHome())
                                         << "\",\"target\":\"s1\",\"expect_backing\":null,\"expires_ms\":" << kNow
                                         << ",\"release_token\":\"t\"}";
  }
  ASSERT_EQ(::symlink("/etc/passwd", (dir() + "/" + link).c_str()), 0);
  ASSERT_EQ(::mkdir((dir() + "/" + subdir).c_str(), 0700), 0);
  { std::ofstream(dir() + "/foreign") << "x"; }

  // File ages come from the files' own times, taken relative to the clock
  // passed in: "now" here is the real wall clock.
  std::int64_t now = io_ctx::systemClock().wallMs();
  auto live = store->sweep(now);
  ASSERT_TRUE(live) << errorName(live.error());
  EXPECT_EQ(*live, 2u) << "the unexpired record and the young garbage";
  auto names = entries(dir());
  EXPECT_NE(std::find(names.begin(), names.end(), garbage), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), expired), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), link), names.end()) << "the link is unlinked, not followed";
  EXPECT_NE(std::find(names.begin(), names.end(), "foreign"), names.end());
  EXPECT_TRUE(fs::exists("/etc/passwd"));

  // Ten minutes on, every record file is stale whatever it holds.
  auto later = store->sweep(now + 600000);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, 0u);
  names = entries(dir());
  EXPECT_EQ(std::find(names.begin(), names.end(), garbage), names.end());
}

TEST_F(Store, CapacityRefusesThePrepareAndWritesNothing) {
  ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
  std::string record = "{\"version\":1,\"home\":\"h\",\"target\":\"s1\",\"expect_backing\":null,\"expires_ms\":" +
                       std::to_string(io_ctx::systemClock().wallMs() + 500000) + ",\"release_token\":\"t\"}";
  for (int i = 0; i < 4096; ++i) {
    int fd = ::open((dir() + "/" + transferName(Reference::generate(), "ready-")).c_str(),
                    O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, record.data(), record.size()), ssize_t(record.size()));
    ::close(fd);
  }
  Held token("tok");
  EXPECT_EQ(prepare(*token.a, binding(), io_ctx::systemClock().wallMs()).error(), Error::ReleaseTransferCapacity);
  EXPECT_EQ(entries(dir()).size(), 4097u);
}

TEST(ReleaseTransferRecord, ReaderRefusesEveryOtherShape) {
  std::string good = R"({"version":1,"home":"/h","target":"s1","expect_backing":"s1.g1","expires_ms":5,"release_token":"a\nb"})";
  auto r = parseRecord(good);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->release_token, "a\nb");
  EXPECT_EQ(r->expect_backing, "s1.g1");
  EXPECT_TRUE(parseRecord(" " + good + " \n"));
  const char* bad[] = {
      R"({"version":2,"home":"/h","target":"s1","expect_backing":null,"expires_ms":5,"release_token":"t"})",
      R"({"version":1,"home":"/h","target":"s1","expect_backing":null,"expires_ms":5})",
      R"({"version":1,"home":"/h","target":"s1","expect_backing":null,"expires_ms":5,"release_token":"t","x":1})",
      R"({"version":1,"version":1,"home":"/h","target":"s1","expect_backing":null,"expires_ms":5,"release_token":"t"})",
      R"({"version":1,"home":"/h","target":"s1","expect_backing":null,"expires_ms":5,"release_token":""})",
      R"({"version":1,"home":"/h","target":"s1","expect_backing":null,"expires_ms":5,"release_token":"\t"})",
      R"({"version":1,"home":"/h","target":"s1","expect_backing":null,"expires_ms":5.5,"release_token":"t"})",
      R"({"version":1,"home":null,"target":"s1","expect_backing":null,"expires_ms":5,"release_token":"t"})",
      R"({"version":1,"home":"/h","target":"s1","expect_backing":null,"expires_ms":5,"release_token":"t"} x)",
  };
  for (const char* text : bad) EXPECT_EQ(parseRecord(text).error(), Error::ReleaseTransferInvalid) << text;
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_EQ(parseRecord(good.substr(0, cut)).error(), Error::ReleaseTransferInvalid) << cut;
  }
}

TEST(ReleaseTransferCleanup, MissingStoreIsSilentAndAnInsecureOneIsLogged) {
  TempDir home;
  {
    test::StderrCapture capture;
    cleanup(home.path(), kNow);
    EXPECT_EQ(capture.text(), "");
  }
  ASSERT_EQ(::mkdir(home.file("attach-transfers").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(home.file("attach-transfers").c_str(), 0777), 0);
  test::StderrCapture capture;
  cleanup(home.path(), kNow);
  EXPECT_NE(capture.text().find("release transfer cleanup deferred err=ReleaseTransferDirectoryInsecure"),
            std::string::npos)
      << capture.text();
}

}  // namespace
}  // namespace kel::release_authority
