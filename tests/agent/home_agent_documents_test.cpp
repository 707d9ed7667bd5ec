// The home agent's documents on real files in temporary homes: the source's
// installation identity, the target's enrollment table and registry, and
// the control protocol's documents with target control over them.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "agent/home_agent_control.h"
#include "agent/home_agent_document.h"
#include "agent/home_agent_enrollment.h"
#include "agent/home_agent_installation.h"
#include "support/temp_home.h"

namespace kel {
namespace home_agent_documents_test {

namespace wire = home_agent_wire;
namespace enr = home_agent_enrollment;
namespace ctl = home_agent_control;
using home_agent_installation::Installation;

// Resolves links and dot segments in a path that has to exist already, since
// std::filesystem::canonical throws otherwise. The enrollment tests put this string both into
// Registry::open and into the target, and a home that differs there is refused as
// TargetHomeMismatch.
std::string canonical(const std::string& p) { return std::filesystem::canonical(p).string(); }

// Takes the mode of the name itself through lstat, so a link would report its own mode and not
// that of the file behind it. The mask drops the file type and keeps the permission, set-id and
// sticky bits, which lets callers compare with a plain 0600.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Makes a fresh Ed25519 pair and keeps only the public half, as these tests sign nothing. Two
// calls give different keys, which the SourceConflict checks depend on.
wire::PublicKey testKey() {
  // sodium_init returns 1 when the library was set up by an earlier call, so only a negative
  // result counts as failure.
  EXPECT_GE(::sodium_init(), 0);
  wire::PublicKey pk;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  ::crypto_sign_keypair(pk.data(), sk.data());
  return pk;
}

// Fills the whole identifier with one byte, so sources differ exactly when their arguments do.
wire::SourceId sourceOf(std::uint8_t b) {
  wire::SourceId s;
  s.fill(b);
  return s;
}

// ---- installation ---------------------------------------------------------------

// Another program of the account may put anything at a document's name or
// at its lock's: nothing there is waited on or followed, each is refused at
// once, and the file a link leads to is left as it was.
TEST(HomeAgentDocument, WhatIsNoFileOfTheHomeAtANameIsRefusedAtOnce) {
  namespace doc = home_agent_document;
  test::TempDir home;
  const std::string path = home.file("doc.json");
  const std::string elsewhere = home.file("elsewhere");
  test::writeFile(elsewhere, "{\"kept\":true}");
  struct Case {
    const char* what;
    // Run twice per case, first at the document's name and then at the lock's. An ASSERT inside it
    // leaves only the lambda, and the test goes on to the checks that follow.
    std::function<void(const std::string&)> plant;
    // Unexpected is used here as a marker that the read has to succeed; it is not an error the
    // read is expected to return.
    Error read_error;
    Error lock_error;
  } cases[] = {
      {"a named pipe", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       Error::InvalidDocument, Error::PrivateFileNotRegular},
      {"a link", [&](const std::string& at) { ASSERT_EQ(::symlink(elsewhere.c_str(), at.c_str()), 0); },
       Error::SymLinkLoop, Error::SymLinkLoop},
      {"a directory", [](const std::string& at) { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); }, Error::InvalidDocument,
       Error::IsDir},
      {"a second name of another file", [&](const std::string& at) { ASSERT_EQ(::link(elsewhere.c_str(), at.c_str()), 0); },
       Error::Unexpected, Error::PrivateFileHardLinked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before left its entry at both names, and mkfifo, symlink, mkdir and link all fail
    // on a name that exists. remove_all also takes the directory, removes a link without following
    // it, and accepts a missing name in the first round.
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(path + ".lock");
    c.plant(path);
    // The pipe and the directory come back as the InvalidDocument passed in here, while the link
    // keeps its own SymLinkLoop.
    auto read = doc::read(path, 4096, Error::InvalidDocument, Error::StreamTooLong);
    if (c.read_error == Error::Unexpected) {
      // Reading a file with two names changes neither.
      ASSERT_TRUE(read.has_value());
      // The result wraps an optional, so an empty one would turn into "" and fail the comparison.
      EXPECT_EQ(read->value_or(""), "{\"kept\":true}");
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.read_error) << errorName(read.error());
    }
    // The entry at the document's name stays in place while the lock is tried. In the last case
    // the one file then has three names: elsewhere, doc.json and doc.json.lock.
    c.plant(path + ".lock");
    // WouldBlock is handed in, yet none of the cases may return it: what is planted has to be told
    // apart from a lock that is merely held.
    auto lock = doc::acquireLock(path, Error::WouldBlock);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error(), c.lock_error) << errorName(lock.error());
  }
  // A publication replaces the name and never writes through it.
  std::filesystem::remove_all(path);
  // With both names on one file, writing in place would change elsewhere too. The two reads below
  // therefore tell a replaced name from an overwritten file.
  ASSERT_EQ(::link(elsewhere.c_str(), path.c_str()), 0);
  ASSERT_TRUE(doc::publish(path, "{\"new\":1}", doc::Mode::replace).has_value());
  EXPECT_EQ(test::readFile(path), "{\"new\":1}");
  EXPECT_EQ(test::readFile(elsewhere), "{\"kept\":true}");
}

TEST(HomeAgentInstallation, CreateLoadAndTheCounters) {
  test::TempDir home;
  // Loading does not create: a home without the document is an error, and create is the only call
  // here that brings an identity into being.
  EXPECT_EQ(Installation::load(home.path()).error(), Error::FileNotFound);
  std::string first_bytes;
  {
    auto in = Installation::create(home.path());
    ASSERT_TRUE(in) << errorName(in.error());
    EXPECT_EQ((*in)->sourceEpoch(), 1u);
    EXPECT_EQ((*in)->masterGeneration(), 0u);
    // Kept for comparison after the second create, which must not replace the source identity or
    // its seed.
    first_bytes = test::readFile(home.file("local/home-agent-installation.json"));
    EXPECT_NE(first_bytes.find(R"({"version":1,"source":)"), std::string::npos);
    // The closing brace in the pattern pins the two counters to the end of the document; the
    // generation check further down searches for the same ending.
    EXPECT_NE(first_bytes.find(R"("source_epoch":1,"master_generation":0})"), std::string::npos);
    EXPECT_EQ(modeOf(home.file("local/home-agent-installation.json")), 0600u);
    EXPECT_EQ(modeOf(home.file("local")), 0700u);
    // The installation is held exclusively even within one process. The block around it ends the
    // first holder, since otherwise the calls below could not get at the document.
    EXPECT_EQ(Installation::load(home.path()).error(), Error::InstallationAlreadyOpen);
  }
  EXPECT_EQ(Installation::create(home.path()).error(), Error::PathAlreadyExists);
  EXPECT_EQ(test::readFile(home.file("local/home-agent-installation.json")), first_bytes);

  auto in = Installation::load(home.path());
  ASSERT_TRUE(in);
  auto& i = **in;
  const wire::Target t1{"u", home.path(), 1};
  // A loaded installation issues nothing until start has run.
  EXPECT_EQ(i.issue(t1, 1).error(), Error::SourceNotActive);
  ASSERT_TRUE(i.start());
  // Loading kept the stored epoch 1 and start raised it to 2, so transports from before and after
  // a restart carry different epochs.
  EXPECT_EQ(i.sourceEpoch(), 2u);
  // Read after start, so the expected generations below count from whatever start left.
  const std::uint64_t g = i.masterGeneration();
  // Owns the issued transports. A target stays taken for as long as its transport exists, so
  // dropping one here is what frees it.
  std::vector<std::unique_ptr<home_agent_installation::Transport>> live;
  for (int k = 1; k <= 3; ++k) {
    auto t = i.issue(wire::Target{"u" + std::to_string(k), home.path(), 1}, 1);
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)->counters().master_generation, g + k);
    EXPECT_EQ((*t)->counters().source_epoch, 2u);
    // On disk before the transport (and any hello it signs) exists.
    EXPECT_NE(test::readFile(i.path()).find("\"master_generation\":" + std::to_string(g + k) + "}"),
              std::string::npos);
    live.push_back(std::move(*t));
  }
  EXPECT_EQ(i.issue(wire::Target{"u1", home.path(), 1}, 1).error(), Error::TransportStillLive);
  // The first element is the transport for u1; destroying it lets the same target be issued again.
  live.erase(live.begin());
  auto again = i.issue(wire::Target{"u1", home.path(), 1}, 1);
  ASSERT_TRUE(again);
  // The loop used g+1 to g+3 and the refused request for u1 used none, so the next is g+4. The
  // generation of the destroyed transport is not handed out again.
  EXPECT_EQ((*again)->counters().master_generation, g + 4);
  live.push_back(std::move(*again));
  // u2, u3 and the new u1 are live at this point, and k from 4 to 64 adds 61 more, which makes 64.
  for (int k = 4; k <= 64; ++k) {
    auto t = i.issue(wire::Target{"x" + std::to_string(k), home.path(), 1}, 1);
    ASSERT_TRUE(t) << k;
    live.push_back(std::move(*t));
  }
  EXPECT_EQ(live.size(), 64u);
  // The name is new, so the refusal comes from the number of live transports and not from a target
  // already in use.
  EXPECT_EQ(i.issue(wire::Target{"one-more", home.path(), 1}, 1).error(), Error::EnrollmentCapacity);
  live.clear();
}

TEST(HomeAgentInstallation, DocumentsThatDoNotLoad) {
  test::TempDir home;
  // No create runs in this test, so the directory that holds the document is made by hand.
  ASSERT_EQ(::mkdir(home.file("local").c_str(), 0700), 0);
  const std::string path = home.file("local/home-agent-installation.json");
  // 26 letters and 6 digits give the 32 bytes of the seed, written as a JSON string.
  const std::string seed = R"("abcdefghijklmnopqrstuvwxyz012345")";
  const std::string good =
      R"({"version":1,"source":"abcdefghijklmnop","seed":)" + seed + R"(,"source_epoch":3,"master_generation":0})";
  test::writeFile(path, good);
  {
    auto in = Installation::load(home.path());
    ASSERT_TRUE(in) << errorName(in.error());  // the string form of the seed
    // Still 3 after loading: only start moves the epoch. The block closes the installation, or the
    // loads below would report InstallationAlreadyOpen.
    EXPECT_EQ((*in)->sourceEpoch(), 3u);
  }
  struct Case {
    std::string text;
    Error error;
  };
  // One departure from the good document per case: an extra member, an unknown version, a source
  // epoch of zero, and 16385 bytes, which is reported as too large although the text is only
  // spaces.
  const Case cases[] = {
      {good.substr(0, good.size() - 1) + R"(,"extra":1})", Error::InvalidDocument},
      {R"({"version":2,"source":"abcdefghijklmnop","seed":)" + seed + R"(,"source_epoch":3,"master_generation":0})",
       Error::UnsupportedInstallation},
      {R"({"version":1,"source":"abcdefghijklmnop","seed":)" + seed + R"(,"source_epoch":0,"master_generation":0})",
       Error::InvalidInstallation},
      {std::string(16385, ' '), Error::InstallationTooLarge},
  };
  for (const auto& c : cases) {
    test::writeFile(path, c.text);
    auto in = Installation::load(home.path());
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error(), c.error) << c.text.substr(0, 60);
    // A document that is refused stays byte for byte as it was; loading neither repairs nor resets
    // it.
    EXPECT_EQ(test::readFile(path), c.text);
  }
}

// The hook is set after start, so the publication that fails is the one made by issue. Its error
// reaches the caller, and the source stays stopped even once the hook is gone.
TEST(HomeAgentInstallation, AFailedPublicationStopsTheSource) {
  test::TempDir home;
  auto in = Installation::create(home.path());
  ASSERT_TRUE(in);
  ASSERT_TRUE((*in)->start());
  (*in)->setAfterPublish([] { return Result<void>(fail(Error::InputOutput)); });
  EXPECT_EQ((*in)->issue(wire::Target{"u", home.path(), 1}, 1).error(), Error::InputOutput);
  (*in)->setAfterPublish({});
  EXPECT_EQ((*in)->issue(wire::Target{"u", home.path(), 1}, 1).error(), Error::SourceNotActive);
}

// ---- enrollment table -----------------------------------------------------------

std::string enrolled(std::string_view revision, std::string_view target, std::string_view key,
                     std::string_view high_waters) {
  // The arguments go in as raw JSON, so a case can pass a fraction as the revision or a string as
  // the key, which typed values could not express.
  return std::string(R"({"version":1,"revision":)") + std::string(revision) + R"(,"enrollment":{"target":)" +
         std::string(target) + R"(,"source":"abcdefghijklmnop","public_key":)" + std::string(key) +
         R"(,"enabled":true,"high_waters":)" + std::string(high_waters) + "}}";
}

TEST(HomeAgentEnrollment, DocumentTable) {
  const std::string target = R"({"kind":"local","account":"u","home":"/h"})";
  std::string key = "[1";
  for (int i = 1; i < 32; ++i) key += ",0";
  key += "]";
  const std::string hw = "[null,null]";
  // The prime of the field, as bytes: 256 - 19 = 237 first, then thirty times 255, then 127, 32 in
  // all. A coordinate has to be below the prime, so this encoding is refused as NonCanonical.
  const std::string p_key = [] {  // 2^255 - 19, little-endian
    std::string s = "[237";
    for (int i = 1; i < 31; ++i) s += ",255";
    return s + ",127]";
  }();
  struct Case {
    std::string text;
    // Empty when the text has to parse.
    std::optional<Error> error;
  };
  // Wrong shape gives InvalidDocument: missing, repeated or unknown members, a fractional
  // revision, or high waters that are not exactly two. Right shape with bad content gets a
  // narrower error, such as revision 0 beside an enrollment or a home ending in a slash. The
  // string key has 31 characters, one short of the 32 bytes needed.
  const Case cases[] = {
      {R"({"version":1,"revision":0,"enrollment":null})", std::nullopt},
      {enrolled("1", target, key, hw), std::nullopt},
      {enrolled("1", target, key, R"([{"source_epoch":1,"master_generation":2},null])"), std::nullopt},
      {R"({"version":1,"revision":0})", Error::InvalidDocument},
      {R"({"version":1,"revision":0,"revision":0,"enrollment":null})", Error::InvalidDocument},
      {R"({"version":1,"revision":0,"enrollment":null,"x":1})", Error::InvalidDocument},
      {enrolled("1", R"({"kind":"remote","account":"u","home":"/h"})", key, hw), Error::InvalidDocument},
      {enrolled("1", target, "\"0123456789012345678901234567890\"", hw), Error::InvalidDocument},
      {enrolled("1", target, key, "[null]"), Error::InvalidDocument},
      {enrolled("1", target, key, "[null,null,null]"), Error::InvalidDocument},
      {enrolled("1.5", target, key, hw), Error::InvalidDocument},
      {R"({"version":2,"revision":0,"enrollment":null})", Error::UnsupportedEnrollment},
      {enrolled("0", target, key, hw), Error::InvalidEnrollment},
      {enrolled("1", R"({"kind":"local","account":"u","home":"/h/"})", key, hw), Error::InvalidMessage},
      {enrolled("1", target, p_key, hw), Error::NonCanonical},
      {enrolled("1", target, key, R"([{"source_epoch":0,"master_generation":2},null])"), Error::InvalidCounters},
      {"[[[[[1]]]]]", Error::InvalidDocument},
  };
  for (const auto& c : cases) {
    auto d = enr::parse(c.text);
    if (!c.error) {
      ASSERT_TRUE(d) << c.text << " " << errorName(d.error());
      // Compares values and not text, so serialize may lay out the document differently from the
      // input as long as nothing is lost.
      auto again = enr::parse(enr::serialize(*d));
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *d);
    } else {
      ASSERT_FALSE(d) << c.text;
      EXPECT_EQ(d.error(), *c.error) << c.text;
    }
  }
  EXPECT_EQ(enr::parse(std::string(16385, ' ')).error(), Error::EnrollmentTooLarge);
}

TEST(HomeAgentEnrollment, OpeningAndItsLimits) {
  test::TempDir dir;
  const std::string home = canonical(dir.path());
  const std::string path = home + "/local/home-agent-enrollment.json";
  {
    auto r = enr::Registry::open(home, ::getpid());
    ASSERT_TRUE(r) << errorName(r.error());
    EXPECT_EQ((*r)->revision(), 0u);
    EXPECT_FALSE((*r)->pin());
    EXPECT_FALSE(std::filesystem::exists(path));  // nothing written before a change
    // The first registry is still held by r, and a second one is refused even for the same
    // process.
    EXPECT_EQ(enr::Registry::open(home, ::getpid()).error(), Error::EnrollmentAlreadyOpen);
  }
  // 16,384 bytes open (the empty document padded with whitespace); one more does not.
  std::string doc(enr::kEmptyDocument);
  doc += std::string(16384 - doc.size(), ' ');
  test::writeFile(path, doc);
  // The registry lives only until the end of this statement, so the opens that follow do not find
  // it in use.
  EXPECT_TRUE(enr::Registry::open(home, ::getpid()));
  test::writeFile(path, doc + " ");
  EXPECT_EQ(enr::Registry::open(home, ::getpid()).error(), Error::EnrollmentTooLarge);
  std::filesystem::remove(path);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(enr::Registry::open(home, ::getpid()).error(), Error::InvalidEnrollment);
  std::filesystem::remove(path);
  // This document parses by itself; it is refused only because its target names another home than
  // the one being opened.
  const std::string other = enrolled("1", R"({"kind":"local","account":"u","home":"/elsewhere"})",
                                     "[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]", "[null,null]");
  test::writeFile(path, other);
  EXPECT_EQ(enr::Registry::open(home, ::getpid()).error(), Error::TargetHomeMismatch);
}

TEST(HomeAgentEnrollment, ChangesAndPublicationInDoubt) {
  test::TempDir dir;
  const std::string home = canonical(dir.path());
  auto opened = enr::Registry::open(home, ::getpid());
  ASSERT_TRUE(opened);
  auto& r = **opened;
  const wire::Target target{"u", home, 1};
  const auto key = testKey();
  const auto other_key = testKey();
  // A transfer replaces the source of an existing enrollment and cannot make the first one.
  EXPECT_EQ(r.transfer(0, sourceOf(1), key).error(), Error::EnrollmentAbsent);
  // The first argument is the revision the caller believes to be current. A change that is written
  // raises it by one, here from 0 to 1.
  ASSERT_TRUE(r.enroll(0, target, sourceOf(1), key));
  EXPECT_EQ(r.revision(), 1u);
  EXPECT_EQ(modeOf(r.path()), 0600u);
  EXPECT_TRUE(r.enroll(1, target, sourceOf(1), key));  // enabled already: no write
  EXPECT_EQ(r.revision(), 1u);
  // These refusals change one argument at a time: the source, the key, the account, and last the
  // expected revision, which is stale although the rest matches.
  EXPECT_EQ(r.enroll(1, target, sourceOf(2), key).error(), Error::SourceConflict);
  EXPECT_EQ(r.enroll(1, target, sourceOf(1), other_key).error(), Error::SourceConflict);
  EXPECT_EQ(r.enroll(1, wire::Target{"v", home, 1}, sourceOf(1), key).error(), Error::TargetIdentityConflict);
  EXPECT_EQ(r.enroll(0, target, sourceOf(1), key).error(), Error::EnrollmentRevisionConflict);
  ASSERT_TRUE(r.disable(1));
  ASSERT_TRUE(r.disable(2));  // disabling twice writes once
  EXPECT_EQ(r.revision(), 2u);
  EXPECT_FALSE(r.enabled());
  ASSERT_TRUE(r.enroll(2, target, sourceOf(1), key));  // re-enabled under a new revision
  EXPECT_EQ(r.revision(), 3u);
  // Moves the pin to another source and key under revision 4; the target is not an argument and
  // stays as enrolled.
  ASSERT_TRUE(r.transfer(3, sourceOf(2), other_key));
  EXPECT_EQ(r.pin()->source, sourceOf(2));
  EXPECT_EQ(r.pin()->public_key, other_key);
  EXPECT_EQ(r.pin()->target, target);

  const std::string before = test::readFile(r.path());
  // The hook runs once the new file is in place, so the caller gets an error while the disk
  // already holds the change.
  r.setAfterPublish([] { return Result<void>(fail(Error::InputOutput)); });
  EXPECT_EQ(r.disable(4).error(), Error::InputOutput);
  r.setAfterPublish({});
  EXPECT_TRUE(r.publicationUnknown());
  // The failure sticks after the hook is removed: changes and start are refused, though 4 was the
  // last revision known to be current.
  EXPECT_EQ(r.disable(4).error(), Error::PublicationUnknown);
  EXPECT_EQ(r.enroll(4, target, sourceOf(2), other_key).error(), Error::PublicationUnknown);
  EXPECT_EQ(r.start(7, {}).error(), Error::PublicationUnknown);
  EXPECT_NE(test::readFile(r.path()), before);  // the rename had run
}

// ---- control documents and target control ---------------------------------------

TEST(HomeAgentControl, RequestAndReplyShapes) {
  // Written exactly as serializeRequest produces it, which is why the round trip below can compare
  // text.
  const std::string inspect = R"({"version":1,"request_id":1,"command":{"inspect":{}}})";
  auto r = ctl::parseRequest(inspect);
  ASSERT_TRUE(r);
  EXPECT_EQ(ctl::serializeRequest(*r), inspect);
  // Trailing spaces are allowed and count towards the size: 16384 bytes parse and one more is
  // MessageTooLarge.
  std::string padded = inspect + std::string(16384 - inspect.size(), ' ');
  EXPECT_TRUE(ctl::parseRequest(padded));
  EXPECT_EQ(ctl::parseRequest(padded + " ").error(), Error::MessageTooLarge);
  // In turn: a member inside a command that takes none, two commands at once, an unknown command,
  // and text that is not JSON.
  for (const char* bad : {R"({"version":1,"request_id":1,"command":{"inspect":{"x":1}}})",
                          R"({"version":1,"request_id":1,"command":{"inspect":{},"disable":{"expected_revision":1}}})",
                          R"({"version":1,"request_id":1,"command":{"erase":{}}})", "not json"}) {
    EXPECT_EQ(ctl::parseRequest(bad).error(), Error::InvalidDocument) << bad;
  }
  EXPECT_EQ(ctl::parseRequest(R"({"version":2,"request_id":1,"command":{"inspect":{}}})").error(),
            Error::UnsupportedHomeAgentControl);

  const std::string absent =
      R"("inspection":{"available":{"revision":0,"consent":"absent","pin":null,"high_waters":[null,null],"process_opt_out":false}})";
  // Leaves out version and error_name, which then read as 1 and as no error.
  auto minimal = ctl::parseReply(R"({"request_id":4,"outcome":"unchanged",)" + absent + "}");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->version, 1u);
  EXPECT_FALSE(minimal->error_name);
  EXPECT_TRUE(ctl::parseReply(
      R"({"request_id":4,"outcome":"failed","inspection":{"unavailable":"X"},"error_name":"X"})"));
  const std::string enabled_no_pin =
      R"("inspection":{"available":{"revision":1,"consent":"enabled","pin":null,"high_waters":[null,null],"process_opt_out":false}})";
  const std::string waters_no_pin =
      R"("inspection":{"available":{"revision":0,"consent":"absent","pin":null,"high_waters":[{"source_epoch":1,"master_generation":1},null],"process_opt_out":false}})";
  // These have the right shape but contradict themselves: an error beside unchanged, failed
  // without an error, enabled consent without a pin, high waters without a pin, and unchanged with
  // no inspection available. Hence InvalidHomeAgentControl and not InvalidDocument.
  for (const std::string& bad : {R"({"request_id":4,"outcome":"unchanged",)" + absent + R"(,"error_name":"X"})",
                                 R"({"request_id":4,"outcome":"failed",)" + absent + "}",
                                 R"({"request_id":4,"outcome":"unchanged",)" + enabled_no_pin + "}",
                                 R"({"request_id":4,"outcome":"unchanged",)" + waters_no_pin + "}",
                                 std::string(R"({"request_id":4,"outcome":"unchanged","inspection":{"unavailable":"X"}})")}) {
    EXPECT_EQ(ctl::parseReply(bad).error(), Error::InvalidHomeAgentControl) << bad;
  }
}

TEST(HomeAgentControl, TargetControlOutcomes) {
  test::TempDir dir;
  const std::string home = canonical(dir.path());
  ctl::Control control(home, ::getpid());
  ASSERT_TRUE(control.registry());
  EXPECT_EQ(control.answer(R"({"version":1,"request_id":1,"command":{"inspect":{}}})"),
            R"({"version":1,"request_id":1,"outcome":"unchanged","inspection":{"available":{"revision":0,"consent":"absent","pin":null,"high_waters":[null,null],"process_opt_out":false}},"error_name":null})");
  // No request id can be taken from such text, so the reply carries 0. It still reports the
  // present state, as an inspection would.
  EXPECT_EQ(control.answer("not json"),
            R"({"version":1,"request_id":0,"outcome":"refused","inspection":{"available":{"revision":0,"consent":"absent","pin":null,"high_waters":[null,null],"process_opt_out":false}},"error_name":"InvalidDocument"})");
  auto request = [](std::uint64_t id, ctl::Command c) { return ctl::Request{1, id, std::move(c)}; };
  const auto key = testKey();
  const wire::Target target{"u", home, 1};
  struct Step {
    ctl::Command command;
    ctl::Outcome outcome;
    std::optional<std::string_view> error;
  };
  // The steps share one registry, so their order matters. The revision stays 0 up to the first
  // good enroll, which makes it 1; disable makes it 2 and transfer 3. A stale revision or another
  // source is a conflict, while a wrong home, a 257-character account or a missing enrollment is
  // refused.
  const Step steps[] = {
      {ctl::Disable{0}, ctl::Outcome::unchanged, std::nullopt},
      {ctl::Enroll{0, wire::Target{"u", "/elsewhere", 1}, sourceOf(1), key}, ctl::Outcome::refused, "TargetHomeMismatch"},
      {ctl::Enroll{0, wire::Target{std::string(257, 'u'), home, 1}, sourceOf(1), key}, ctl::Outcome::refused,
       "InvalidMessage"},
      {ctl::Transfer{0, sourceOf(1), key}, ctl::Outcome::refused, "EnrollmentAbsent"},
      {ctl::Enroll{0, target, sourceOf(1), key}, ctl::Outcome::changed, std::nullopt},
      {ctl::Enroll{0, target, sourceOf(1), key}, ctl::Outcome::conflict, "EnrollmentRevisionConflict"},
      {ctl::Enroll{1, target, sourceOf(1), key}, ctl::Outcome::unchanged, std::nullopt},
      {ctl::Enroll{1, target, sourceOf(2), testKey()}, ctl::Outcome::conflict, "SourceConflict"},
      {ctl::Disable{1}, ctl::Outcome::changed, std::nullopt},
      {ctl::Disable{2}, ctl::Outcome::unchanged, std::nullopt},
      {ctl::Transfer{2, sourceOf(3), key}, ctl::Outcome::changed, std::nullopt},
  };
  std::uint64_t id = 10;
  for (const auto& s : steps) {
    // The id is raised first, so the steps run from 11 and a failure message showing 15 means the
    // fifth.
    const auto reply = control.apply(request(++id, s.command));
    EXPECT_EQ(reply.request_id, id);
    EXPECT_EQ(reply.outcome, s.outcome) << id;
    EXPECT_EQ(reply.error_name, s.error ? std::optional<std::string>(*s.error) : std::nullopt) << id;
    auto text = ctl::serializeReply(reply);
    // Replies built by control have to pass the consistency rules of parseReply as well, refusals
    // and conflicts included.
    auto back = ctl::parseReply(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, reply);
  }
  const ctl::Available last = std::get<ctl::Available>(control.inspect());
  EXPECT_EQ(last.revision, 3u);
  // The step before the transfer left the enrollment disabled, so the transfer also turned consent
  // back on.
  EXPECT_EQ(last.consent, ctl::Consent::enabled);
  EXPECT_EQ(last.pin->source, sourceOf(3));

  control.registry()->setAfterPublish([] { return Result<void>(fail(Error::InputOutput)); });
  auto failed = control.apply(request(99, ctl::Disable{3}));
  EXPECT_EQ(failed.outcome, ctl::Outcome::failed);
  EXPECT_EQ(failed.error_name, "InputOutput");
  // The two fields differ on purpose: error_name tells what went wrong in this request, the
  // inspection why the state can no longer be reported.
  EXPECT_EQ(std::get<std::string>(failed.inspection), "PublicationUnknown");
  // Inspect writes nothing, yet it fails too, because the registry no longer knows which state was
  // published.
  auto later = control.apply(request(100, ctl::Inspect{}));
  EXPECT_EQ(later.outcome, ctl::Outcome::failed);
  EXPECT_EQ(later.error_name, "PublicationUnknown");
}

TEST(HomeAgentControl, ALockHeldElsewhereKeepsControlUnavailable) {
  test::TempDir dir;
  const std::string home = canonical(dir.path());
  // Stays alive to the end of the test and so keeps the enrollment in use.
  auto held = enr::Registry::open(home, ::getpid());
  ASSERT_TRUE(held);
  ctl::Control control(home, ::getpid());
  // Construction does not fail when the registry cannot be opened. Control goes on without one and
  // gives the reason in its replies, both as the error and in place of the inspection.
  EXPECT_FALSE(control.registry());
  const auto reply = control.apply(ctl::Request{1, 5, ctl::Inspect{}});
  EXPECT_EQ(reply.outcome, ctl::Outcome::failed);
  EXPECT_EQ(reply.error_name, "EnrollmentAlreadyOpen");
  EXPECT_EQ(std::get<std::string>(reply.inspection), "EnrollmentAlreadyOpen");
}

}  // namespace
}  // namespace kel
