// The source configuration document and its registry in temporary homes: the
// documents that load and the ones that do not, what the first commit
// writes, the enrollment steps of a slot, withdrawals with their proofs, and
// a publication whose outcome is unknown.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/home_agent_config.h"
#include "support/temp_home.h"

namespace kel {
namespace home_agent_source_config_test {

namespace config = home_agent_config;
namespace wire = home_agent_wire;
using config::Registry;

// Builds configuration documents as text for config::parse, then takes a Registry through its
// operations in a temporary home. The text helpers yield a document that loads, so a refused row
// can be that document with one detail changed. The registry tests share a fixture whose closure
// records the withdrawal steps it is asked to run. Revisions tie the steps together: a committed
// change adds one, while a refused or unchanged call adds none, so literal revisions in the tests
// depend on the order of the calls before them.
std::string bytes(std::size_t n, int first) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string((first + static_cast<int>(i)) & 0x7f);
  return s + "]";
}

// A canonical key: a real Ed25519 public key.
std::string publicKey() {
  // sodium_init returns 0 the first time, 1 when it has already run and -1 on failure, so 0 or
  // more is success. Because kKey calls this function, it runs before main, and the fixture can
  // make key pairs without another call.
  EXPECT_GE(::sodium_init(), 0);
  std::array<std::uint8_t, 32> pk;
  // The key pair call needs room for the secret half too, which is dropped because the document
  // holds only the public key.
  std::array<std::uint8_t, 64> sk;
  ::crypto_sign_keypair(pk.data(), sk.data());
  std::string s = "[";
  for (std::size_t i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(pk[i]);
  return s + "]";
}

// The home doubles as the selector, so entries for different homes differ in both. The table below
// edits this text by searching for pieces such as "kind":"local" and {"confirmed":{}}, so a change
// of spelling or spacing here has to be made there as well.
std::string localEntry(const std::string& home, const std::string& account = "u") {
  return R"({"transport":{"local":{"kind":"local","account":")" + account + R"(","home":")" + home +
         R"("}},"target_revision":1,"lifecycle":"active","excluded":false,"home_selector":")" + home +
         R"(","enrollment":{"confirmed":{}}})";
}

// The head is an object left open, which lets a row append another key to it. The count is
// separate from the slots so that arrays of 63 and 65 entries can be built.
std::string document(const std::vector<std::string>& slots, const std::string& head, std::size_t count = 64) {
  std::string s = head + R"(,"entries":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) s += ',';
    // An empty string and a position past the end both become null: the slots {a, "", c} give a,
    // null, c and then 61 more nulls.
    s += i < slots.size() && !slots[i].empty() ? slots[i] : "null";
  }
  return s + "]}";
}

// Objects at namespace scope in one file are initialized from top to bottom, so the key has to
// stay above the identity and the head that embed it.
const std::string kKey = publicKey();
// The source id is the bytes 1 to 16, all below 128 and so valid UTF-8, which is why it is first
// written as text further down.
const std::string kIdentity = R"({"source":)" + bytes(16, 1) + R"(,"public_key":)" + kKey + "}";
// The version digit is at offset 11, right after {"version":, and rows replace it there with 1 or
// 3, so version has to stay the first key, with no spaces before its value.
const std::string kHead = R"({"version":2,"revision":3,"enabled":true,"provider":"1password","identity":)" + kIdentity;

TEST(HomeAgentSourceConfig, DocumentTable) {
  // A key whose low 255 bits are 2^255 - 19 or more.
  std::string non_canonical = "[237";
  // Read as a little-endian number, 237, thirty times 255 and 127 make exactly 2^255 - 19: the low
  // byte is 256 - 19, and 127 leaves the top bit clear. This is the smallest value that counts as
  // not reduced.
  for (int i = 0; i < 30; ++i) non_canonical += ",255";
  non_canonical += ",127]";
  auto selected = [](const std::string& home, const std::string& selector) {
    std::string e = localEntry(home);
    // 17 is the length of "home_selector":" up to and including the quote that opens the value, so
    // the replaced part ends just before the closing quote.
    return e.replace(e.find(R"("home_selector":")" + home), 17 + home.size(), R"("home_selector":")" + selector);
  };
  // The expected revision is the largest 64-bit value, so the target revision that should follow
  // it, one higher, does not exist. The 16 characters replaced are {"confirmed":{}}.
  const std::string prepared_max =
      std::string(localEntry("/a")).replace(localEntry("/a").find(R"({"confirmed":{}})"), 16,
                                            R"({"prepared":{"expected_revision":18446744073709551615,"mode":"enroll"}})");
  // Expecting revision 0 leads to target revision 1, the value localEntry writes, so this prepared
  // entry is consistent.
  const std::string prepared_ok =
      std::string(localEntry("/a")).replace(localEntry("/a").find(R"({"confirmed":{}})"), 16,
                                            R"({"prepared":{"expected_revision":0,"mode":"transfer"}})");
  // The errors tell the kinds of failure apart. A wrong shape, such as 63 entries or an unknown
  // key, is InvalidDocument, and version 3 is UnsupportedSourceConfig. Values that parse but
  // contradict each other, such as an identity at revision 0 or two entries for one target, get an
  // error about the configuration or the enrollment.
  struct Case {
    const char* what;
    std::string text;
    Error error;  // Unexpected: it loads
  } cases[] = {
      {"a configured source", document({localEntry("/a"), "", localEntry("/c")}, kHead), Error::Unexpected},
      {"version 1 is read", document({}, std::string(kHead).replace(11, 1, "1")), Error::Unexpected},
      {"a prepared entry", document({prepared_ok}, kHead), Error::Unexpected},
      {"63 entries", document({}, kHead, 63), Error::InvalidDocument},
      {"65 entries", document({}, kHead, 65), Error::InvalidDocument},
      {"an unknown key", document({}, kHead + R"(,"x":1)"), Error::InvalidDocument},
      {"another provider", document({}, std::string(kHead).replace(kHead.find("1password"), 9, "2password")),
       Error::InvalidDocument},
      {"version 3", document({}, std::string(kHead).replace(11, 1, "3")), Error::UnsupportedSourceConfig},
      {"a non-canonical key", document({}, std::string(kHead).replace(kHead.find(kKey), kKey.size(), non_canonical)),
       Error::NonCanonical},
      {"an identity at revision 0", document({}, std::string(kHead).replace(kHead.find(":3,"), 3, ":0,")),
       Error::InvalidSourceConfig},
      {"enabled without identity",
       document({}, R"({"version":2,"revision":3,"enabled":true,"provider":"1password","identity":null)"),
       Error::InvalidSourceConfig},
      {"an entry without identity",
       document({localEntry("/a")}, R"({"version":2,"revision":3,"enabled":false,"provider":"1password","identity":null)"),
       Error::InvalidSourceConfig},
      {"the same target twice", document({localEntry("/a"), localEntry("/a")}, kHead), Error::DuplicateEnrollment},
      {"one selector for two targets", document({selected("/a", "~/x"), selected("/b", "~/x")}, kHead),
       Error::DuplicateEnrollment},
      {"no target revision fits the intent", document({prepared_max}, kHead), Error::InvalidEnrollment},
      {"a relative selector", document({selected("/a", "a/")}, kHead), Error::InvalidEnrollment},
      {"a selector that climbs", document({selected("/a", "~/../x")}, kHead), Error::InvalidEnrollment},
      {"a local transport to an ssh target",
       document({std::string(localEntry("/a")).replace(localEntry("/a").find(R"("kind":"local")"), 14, R"("kind":"ssh")")}, kHead),
       Error::InvalidEnrollment},
      {"an invalid target home", document({localEntry("/a/../b")}, kHead), Error::InvalidMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = config::parse(c.text);
    if (c.error == Error::Unexpected) {
      ASSERT_TRUE(d) << errorName(d.error());
      // What loads writes back to a document that loads to the same value.
      auto again = config::parse(config::serialize(*d));
      ASSERT_TRUE(again) << errorName(again.error());
      EXPECT_EQ(*again, *d);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error(), c.error);
    }
  }
  // Spaces alone are not JSON, so getting SourceConfigTooLarge shows that the length is checked
  // before the text is parsed.
  EXPECT_EQ(config::parse(std::string(config::kDocumentMax + 1, ' ')).error(), Error::SourceConfigTooLarge);

  // A source id that is valid UTF-8 is written as text, one that is not as
  // numbers; both read back equal.
  auto d = config::parse(document({localEntry("/a")}, kHead));
  ASSERT_TRUE(d);
  EXPECT_NE(config::serialize(*d).find(R"("identity":{"source":"\u0001)"), std::string::npos) << config::serialize(*d);
  // The byte 0xff never occurs in valid UTF-8, so this single change sends the whole id out as
  // numbers: 255, then the unchanged 2.
  d->identity->source[0] = 0xff;
  const std::string numeric = config::serialize(*d);
  EXPECT_NE(numeric.find(R"("identity":{"source":[255,2,)"), std::string::npos) << numeric;
  auto back = config::parse(numeric);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->identity->source, d->identity->source);
}

// Each test starts with a registry already open on an empty home at revision 0, with nothing
// enabled.
class SourceRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::canonical(dir_.path()).string();
    auto r = Registry::open(home_, ::getpid());
    ASSERT_TRUE(r) << errorName(r.error());
    registry_ = std::move(*r);
    // The source id can be any 16 bytes, but the public key is a generated one because parsing
    // refuses a key that is not canonical, and several tests parse what the registry wrote.
    identity_.source.fill(0x21);
    std::array<std::uint8_t, 64> sk;
    ::crypto_sign_keypair(identity_.public_key.data(), sk.data());
  }
  config::Transport local(const std::string& home, const std::string& account = "u") const {
    return config::Transport{wire::Target{account, home, static_cast<std::uint8_t>(wire::TargetKind::local)}};
  }
  std::string file() const { return test::readFile(registry_->path()); }

  // Members are destroyed in reverse order, so with the directory declared first the registry goes
  // before the files it works on.
  test::TempDir dir_;
  std::string home_;
  std::unique_ptr<Registry> registry_;
  config::Identity identity_;
  std::vector<std::string> effects_;
  // The first step closes a slot and the second releases it. Both only record the call and
  // succeed, so effects_ shows which slots were withdrawn and in what order.
  config::Closure closure_{[this](config::Slot s) -> Result<void> {
                             effects_.push_back("close " + std::to_string(s));
                             return {};
                           },
                           [this](config::Slot s) -> Result<void> {
                             effects_.push_back("release " + std::to_string(s));
                             return {};
                           }};
};

TEST_F(SourceRegistry, NoDocumentUntilTheFirstCommitAndTheSecondOpener) {
  EXPECT_EQ(registry_->revision(), 0u);
  EXPECT_FALSE(registry_->enabled());
  EXPECT_FALSE(registry_->identity());
  EXPECT_FALSE(registry_->entry(0));
  EXPECT_FALSE(std::filesystem::exists(registry_->path()));
  struct stat st {};
  // The directory is there, open to its owner alone, before any document is.
  ASSERT_EQ(::stat((home_ + "/local").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // registry_ still has this home open, so a second open is refused even within the same process.
  EXPECT_EQ(Registry::open(home_, ::getpid()).error(), Error::SourceConfigAlreadyOpen);

  // The revision is compared even for the first change: the registry is at 0, so a caller that
  // expects 1 is refused.
  EXPECT_EQ(registry_->enable(1, identity_).error(), Error::EnrollmentRevisionConflict);
  // The result holds a bool: true means a change was committed, and false means the call succeeded
  // with nothing to change. The dereference tests that bool, not just success.
  ASSERT_TRUE(*registry_->enable(0, identity_));
  EXPECT_EQ(registry_->revision(), 1u);
  EXPECT_TRUE(registry_->enabled());
  const std::string text = file();
  EXPECT_TRUE(text.starts_with(R"({"version":2,"revision":1,"enabled":true,"provider":"1password","identity":{)")) << text;
  ASSERT_EQ(::stat(registry_->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Enabling again changes nothing; another identity is a conflict.
  EXPECT_FALSE(*registry_->enable(1, identity_));
  config::Identity other = identity_;
  other.source[0] ^= 1;
  EXPECT_EQ(registry_->enable(1, other).error(), Error::SourceConflict);
  // Neither the repeated enable nor the refused one rewrote the file.
  EXPECT_EQ(file(), text);

  // A directory at the path, and an over-long file, do not load.
  registry_.reset();
  auto reopened = Registry::open(home_, ::getpid());
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->revision(), 1u);
  // The registry has to be let go before the file is replaced, or the opens below would stop at
  // SourceConfigAlreadyOpen and never read it.
  reopened->reset();
  const std::string path = home_ + "/local/home-agent-source.json";
  test::writeFile(path, std::string(config::kDocumentMax + 1, ' '));
  EXPECT_EQ(Registry::open(home_, ::getpid()).error(), Error::SourceConfigTooLarge);
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  // Getting as far as the directory also shows that the failed open before this one did not keep
  // the home open.
  EXPECT_EQ(Registry::open(home_, ::getpid()).error(), Error::InvalidSourceConfig);
}

TEST_F(SourceRegistry, EnrollmentStepsOfASlot) {
  const config::Intent enroll{0, config::IntentMode::enroll};
  // The source is checked before the enrollment is recorded, so nothing is written and the
  // revision is still 0 for the enable that follows.
  EXPECT_EQ(registry_->prepareEnrollment(0, local("/t/a"), "/t/a", enroll, closure_).error(), Error::SourceDisabled);
  ASSERT_TRUE(registry_->enable(0, identity_));
  auto slot = registry_->prepareEnrollment(1, local("/t/a"), "~/a", enroll, closure_);
  ASSERT_TRUE(slot) << errorName(slot.error());
  EXPECT_EQ(*slot, 0);
  EXPECT_EQ(registry_->revision(), 2u);
  // A prepared entry may use its transport, which the enrollment itself needs, but it is not
  // eligible until the target has confirmed it.
  EXPECT_TRUE(registry_->transportEligible(0));
  EXPECT_FALSE(registry_->eligible(0));
  // The intent expects the target at revision 0, so the entry is recorded for the next one, 1.
  EXPECT_EQ(registry_->entry(0)->target_revision, 1u);
  // The same step again writes nothing; the same target under another
  // selector, or another target under the same one, is a conflict; a
  // second target takes slot 1.
  EXPECT_EQ(*registry_->prepareEnrollment(2, local("/t/a"), "~/a", enroll, closure_), 0);
  EXPECT_EQ(registry_->revision(), 2u);
  EXPECT_EQ(registry_->prepareEnrollment(2, local("/t/a"), "/t/a", enroll, closure_).error(),
            Error::HomeConfigurationConflict);
  EXPECT_EQ(registry_->prepareEnrollment(2, local("/t/b"), "~/a", enroll, closure_).error(),
            Error::TargetIdentityConflict);
  EXPECT_EQ(*registry_->prepareEnrollment(2, local("/t/b"), "/t/b", enroll, closure_), 1);
  EXPECT_EQ(registry_->find(local("/t/b").target()), std::optional<config::Slot>(1));

  // Dispatch, then confirm at the revision the target answered.
  ASSERT_TRUE(registry_->dispatchEnrollment(0));
  // Once dispatched, the enrollment may or may not have reached the target, so the entry is
  // Uncertain until an answer comes, and dispatching it again is allowed.
  EXPECT_TRUE(std::holds_alternative<config::Uncertain>(registry_->entry(0)->enrollment));
  ASSERT_TRUE(registry_->dispatchEnrollment(0));
  EXPECT_EQ(registry_->confirmEnrollment(0, 7).error(), Error::EnrollmentRevisionConflict);
  // Zero is refused although the intent expected 0, unlike the transfer further down, which
  // expects 2 and can be confirmed at 2.
  EXPECT_EQ(registry_->confirmEnrollment(0, 0).error(), Error::EnrollmentRevisionConflict);
  ASSERT_TRUE(registry_->confirmEnrollment(0, 1));
  EXPECT_TRUE(registry_->eligible(0));
  EXPECT_EQ(registry_->confirmEnrollment(0, 1).error(), Error::EnrollmentAlreadyConfirmed);
  EXPECT_EQ(registry_->dispatchEnrollment(0).error(), Error::EnrollmentAlreadyConfirmed);
  // Enrolling a confirmed entry again at its own revision records nothing.
  const std::uint64_t rev = registry_->revision();
  // Intent 0 leads to target revision 1, the one already confirmed.
  EXPECT_EQ(*registry_->prepareEnrollment(rev, local("/t/a"), "~/a", enroll, closure_), 0);
  EXPECT_EQ(registry_->revision(), rev);
  // The target moved on to revision 2: a transfer expecting it withdraws the
  // slot and records the new intent; one expecting less than the entry holds
  // is a conflict.
  auto transfer = registry_->prepareEnrollment(rev, local("/t/a"), "~/a", config::Intent{2, config::IntentMode::transfer},
                                               closure_);
  ASSERT_TRUE(transfer) << errorName(transfer.error());
  // Closing comes before releasing, and slot 1 is left alone. The log holds nothing else, so none
  // of the earlier calls withdrew a slot.
  EXPECT_EQ(effects_, (std::vector<std::string>{"close 0", "release 0"}));
  // The transfer expects 2, so the entry now waits for 3.
  EXPECT_EQ(registry_->entry(0)->target_revision, 3u);
  // The withdrawal ends with the commit, so the slot is free to be enrolled again.
  EXPECT_FALSE(registry_->held(0));
  EXPECT_EQ(registry_->dispatchEnrollment(5).error(), Error::EnrollmentAbsent);
  EXPECT_EQ(registry_->checkRevision(registry_->revision() - 1).error(), Error::EnrollmentRevisionConflict);
  // A target that kept its revision confirms the entry there.
  ASSERT_TRUE(registry_->confirmEnrollment(0, 2));
  EXPECT_EQ(registry_->entry(0)->target_revision, 2u);
  // Confirming does not require a dispatch first: slot 1 goes straight from prepared to confirmed.
  ASSERT_TRUE(registry_->confirmEnrollment(1, 1));
  // Intent 0 would lead to target revision 1, below the 2 that slot 0 has just confirmed.
  EXPECT_EQ(registry_->prepareEnrollment(registry_->revision(), local("/t/a"), "~/a", enroll, closure_).error(),
            Error::EnrollmentRevisionConflict);

  // 64 slots are the capacity.
  for (int i = 2; i < 64; ++i) {
    const std::string h = "/t/x" + std::to_string(i);
    ASSERT_TRUE(registry_->prepareEnrollment(registry_->revision(), local(h), h, enroll, closure_)) << i;
  }
  // Both the target and the selector are new, so the lack of a free slot is the only cause left.
  EXPECT_EQ(registry_->prepareEnrollment(registry_->revision(), local("/t/full"), "/t/full", enroll, closure_).error(),
            Error::EnrollmentCapacity);
  // What was written loads again.
  auto again = config::parse(file());
  ASSERT_TRUE(again) << errorName(again.error());
  EXPECT_EQ(*again, registry_->document());
}

// An ssh transport is checked as the owner service checks its record before
// anything is stored: words that ssh would read as an option or split, and
// a record whose account is not its endpoint, are refused; a clean record
// takes a slot.
TEST_F(SourceRegistry, AnSshTransportIsCheckedBeforeItIsStored) {
  ASSERT_TRUE(registry_->enable(0, identity_));
  const std::string enabled = file();
  // The target account is computed from the same user and host name as the endpoint, so a row that
  // changes either keeps the two in agreement and fails only for the word it tests.
  auto ssh = [&](std::string host, std::string user = "dev", std::string hostname = "web1") {
    config::SshRecord r;
    r.creator = config::Creator{"/usr/bin/ssh", 1, 2, 3};
    r.source = identity_.source;
    r.host = std::move(host);
    r.provider_reference = "/home/dev/.1password/agent.sock";
    r.endpoint = config::Endpoint{std::move(user), std::move(hostname), 22};
    r.target = wire::Target{ssh::endpointIdentity(ssh::HomeEndpoint{r.endpoint.user, r.endpoint.hostname, 22}),
                            "/srv/kel", static_cast<std::uint8_t>(wire::TargetKind::ssh)};
    return r;
  };
  const config::Intent enroll{0, config::IntentMode::enroll};
  struct Case {
    const char* what;
    config::SshRecord record;
    Error error;
  };
  config::SshRecord other_account = ssh("web1");
  // The endpoint still says web1 while the account says web2, so the disagreement between them is
  // the only thing wrong with this record.
  other_account.target.account = R"(["dev","web2",22])";
  config::SshRecord v1_without_creator = ssh("web1");
  v1_without_creator.creator.reset();
  const Case cases[] = {
      {"a host read as an option", ssh("-oProxyCommand=touch /tmp/x"), Error::InvalidEnrollment},
      {"a host with a space", ssh("web1 -v"), Error::InvalidEnrollment},
      {"a host with a tab", ssh("web1\tx"), Error::InvalidEnrollment},
      {"a user read as an option", ssh("web1", "-l"), Error::InvalidEnrollment},
      {"a host name read as an option", ssh("web1", "dev", "-oX=y"), Error::InvalidEnrollment},
      {"an account that is not its endpoint", other_account, Error::TargetIdentityConflict},
      {"a version 2 record without its creator", v1_without_creator, Error::InvalidEnrollment},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Revision 1 is right for each row because a refused call commits nothing, so no row can fail
    // on a stale revision.
    auto slot = registry_->prepareEnrollment(1, config::Transport{c.record}, "/srv/kel", enroll, closure_);
    ASSERT_FALSE(slot);
    EXPECT_EQ(slot.error(), c.error);
    EXPECT_EQ(registry_->revision(), 1u);
    EXPECT_EQ(file(), enabled);
  }
  // The same builder with a plain host is accepted at the same revision, which ties the refusals
  // above to the changed details and not to the rest of the record.
  auto slot = registry_->prepareEnrollment(1, config::Transport{ssh("web1")}, "/srv/kel", enroll, closure_);
  ASSERT_TRUE(slot) << errorName(slot.error());
  auto again = config::parse(file());
  ASSERT_TRUE(again) << errorName(again.error());
  EXPECT_EQ(*again, registry_->document());
}

TEST_F(SourceRegistry, WithdrawalsAndTheirProofs) {
  ASSERT_TRUE(registry_->enable(0, identity_));
  const config::Intent enroll{0, config::IntentMode::enroll};
  ASSERT_TRUE(registry_->prepareEnrollment(1, local("/t/a"), "/t/a", enroll, closure_));
  ASSERT_TRUE(registry_->confirmEnrollment(0, 1));
  // Enabling, preparing and confirming have brought the revision to 3, and the checks below count
  // on from here.
  const std::uint64_t rev = registry_->revision();

  // Excluding withdraws the slot; the same value again writes nothing.
  EXPECT_TRUE(*registry_->exclude(rev, 0, true, closure_));
  EXPECT_TRUE(registry_->held(0));
  EXPECT_FALSE(registry_->transportEligible(0));
  const std::string excluded = file();
  EXPECT_FALSE(*registry_->exclude(rev + 1, 0, true, closure_));
  EXPECT_EQ(file(), excluded);
  {
    // A proof can be had while the slot is withdrawn, here by the exclusion. It is tied to the
    // revision it was taken at, and a copy of it is just as current.
    auto proof = registry_->inactiveProof(rev + 1, 0);
    ASSERT_TRUE(proof);
    EXPECT_TRUE(registry_->proofCurrent(*proof));
    EXPECT_EQ(*registry_->proved(*proof), 0);
    const config::Suspension copy = *proof;
    EXPECT_TRUE(registry_->proofCurrent(copy));
  }
  // Lifting the exclusion commits rev + 2, and the slot is eligible at once because its confirmed
  // enrollment was kept.
  EXPECT_TRUE(*registry_->exclude(rev + 1, 0, false, closure_));
  EXPECT_TRUE(registry_->eligible(0));
  // A slot in service is not inactive, so no proof is given for it.
  EXPECT_EQ(registry_->inactiveProof(rev + 2, 0).error(), Error::SourcePolicyActive);

  // Suspend, retire (the retirement step runs first), then resume.
  auto down = registry_->suspendTarget(rev + 2, 0, closure_);
  ASSERT_TRUE(down);
  EXPECT_EQ(registry_->entry(0)->lifecycle, config::Lifecycle::suspended);
  // Even with its own transport a suspended slot cannot go straight back: it has to be retired
  // before it can resume.
  EXPECT_EQ(registry_->checkResume(registry_->revision(), 0, local("/t/a")).error(), Error::TransportNotRetired);
  int performed = 0;
  // Retiring takes the proof from the suspension in place of an expected revision, so it works
  // only while nothing else has been committed since.
  ASSERT_TRUE(registry_->retire(*down, [&](config::Slot, const config::Entry&) -> Result<void> {
    ++performed;
    return {};
  }));
  EXPECT_EQ(performed, 1);
  EXPECT_EQ(registry_->entry(0)->lifecycle, config::Lifecycle::retired);
  EXPECT_FALSE(registry_->proofCurrent(*down));  // the retirement moved the revision
  EXPECT_EQ(registry_->proved(*down).error(), Error::StaleSuspension);
  down = config::Suspension{};
  // A resume has to name the target the slot was enrolled for, so another home is refused even
  // though the slot is retired.
  EXPECT_EQ(registry_->checkResume(registry_->revision(), 0, local("/t/b")).error(), Error::TargetIdentityConflict);
  // Resuming makes the slot eligible directly, with no new prepare or confirm.
  ASSERT_TRUE(*registry_->resumeTarget(registry_->revision(), 0, local("/t/a"), nullptr));
  EXPECT_TRUE(registry_->eligible(0));
  // The slot is already active, so there is nothing to resume, which is reported as false and not
  // as an error.
  EXPECT_FALSE(*registry_->checkResume(registry_->revision(), 0, local("/t/a")));
  ASSERT_TRUE(registry_->checkRecovery(0, local("/t/a")));

  // Disabling withdraws every slot and keeps the identity; enabling again
  // restores service.
  effects_.clear();
  EXPECT_TRUE(*registry_->disable(registry_->revision(), closure_));
  // The log was cleared because the exclusion and the suspension had added to it. Only slot 0 has
  // an entry, so the 63 empty slots cause no steps.
  EXPECT_EQ(effects_, (std::vector<std::string>{"close 0", "release 0"}));
  EXPECT_FALSE(registry_->transportEligible(0));
  EXPECT_TRUE(registry_->identity());
  EXPECT_TRUE(*registry_->enable(registry_->revision(), identity_));
  // The confirmed enrollment outlived the disable, so the slot serves again without being enrolled
  // anew.
  EXPECT_TRUE(registry_->eligible(0));

  // A failing effect withdraws the slot and commits nothing.
  const std::uint64_t before = registry_->revision();
  // The close step may be null and is then skipped, so the error comes from the release step.
  config::Closure failing{nullptr, [](config::Slot) -> Result<void> { return fail(Error::HomeUsesActive); }};
  EXPECT_EQ(registry_->suspendTarget(before, 0, failing).error(), Error::HomeUsesActive);
  EXPECT_EQ(registry_->revision(), before);
  // The slot is held before the steps run, and a failure does not give it back. It stays out of
  // service although the document still has it active.
  EXPECT_TRUE(registry_->held(0));
}

TEST_F(SourceRegistry, AFailedPublicationRefusesEveryLaterChange) {
  ASSERT_TRUE(registry_->enable(0, identity_));
  // The hook runs once the new document is in place, so its failure leaves revision 2 on disk
  // while the caller gets an error.
  registry_->setAfterPublish([]() -> Result<void> { return fail(Error::IoFailed); });
  EXPECT_EQ(registry_->prepareEnrollment(1, local("/t/a"), "/t/a", {0, config::IntentMode::enroll}, closure_).error(),
            Error::IoFailed);
  // Removing the hook does not clear the state, so the refusals below come from the remembered
  // unknown outcome and not from the hook failing again.
  registry_->setAfterPublish(nullptr);
  EXPECT_TRUE(registry_->publicationUnknown());
  // The committed document had the source enabled, yet it reads as disabled, so nothing is served
  // from a state that may not match the file.
  EXPECT_FALSE(registry_->enabled());
  EXPECT_EQ(registry_->disable(1, closure_).error(), Error::PublicationUnknown);
  EXPECT_EQ(registry_->enable(1, identity_).error(), Error::PublicationUnknown);
  // Opened again, the file holds whichever revision the write left.
  registry_.reset();
  // Opening anew reads the state from the file, which ends the uncertainty.
  auto reopened = Registry::open(home_, ::getpid());
  ASSERT_TRUE(reopened);
  // Enabling wrote revision 1, and the enrollment reported as failed had already written 2.
  EXPECT_EQ((*reopened)->revision(), 2u);
}

}  // namespace
}  // namespace kel
