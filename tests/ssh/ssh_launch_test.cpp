/*
 * Checks how a PreparedSshLaunch record becomes a shell line and comes back from it. render()
 * encodes the record's JSON document as base64url and cuts it into quoted words after the verb;
 * decode() undoes this and also returns the document's digest as the manifest. The tests start
 * from one valid record(), change a field or the text, and look at the result or the error. The
 * last test adds an agent gate, where a reservation has to be made and given a locator before a
 * record is rendered against it.
 */
#include "ssh/ssh_launch.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace kel::ssh_launch {
namespace ssh_launch_test {

// Valid baseline for the tests here: the table of validation rules changes it and expects a
// verdict on that change. The intent bytes 0xC3 appear in the document as the number 195, while
// the 16 id bytes 0x41 appear as sixteen letters A, so both ways of writing bytes are covered.
PreparedSshLaunch record() {
  PreparedSshLaunch r;
  r.home = "/home/me/.kel";
  r.creator.image = {123456789012345678, "/usr/bin/ssh", 2049, 77};
  r.creator.token = {5, 2, {}};
  r.creator.token.intent.fill(0xC3);  // not UTF-8 on its own: written as an array
  r.agent = ssh_command::AgentEnv::setTo("/tmp/agent.sock");
  r.role.kind = Role::Kind::riding_session;
  r.role.offer = {"/tmp/kel-agent-gate.sock", {}};
  r.role.offer.id.fill(0x41);  // "AAAA…": valid UTF-8, written as a string
  r.role.proof = {"/home/me/.kel/ssh/o2/0123456789abcdef.sock", {}, std::nullopt};
  r.role.proof.digest.fill(7);
  r.options.host = "box";
  r.options.ssh_config = "/cfg";
  r.options.refuse_pty = true;
  r.options.connect_timeout = "10";
  r.options.mux_target = ssh_command::MuxOnlyTarget{"127.0.0.1", "me", 22};
  r.remote.complete = "echo it's";
  return r;
}

// The returned views point into line, so the caller's string has to outlive them.
std::vector<std::string_view> wordsOf(const std::string& line) {
  // The words after the verb (and the view option): each single-quoted.
  std::vector<std::string_view> out;
  std::size_t at = line.find(std::string(kVerb) + " ") + kVerb.size() + 1;
  // The 34 are a space, the 32 characters of the view and another space, which leaves at on the
  // opening quote of the first word.
  if (line.compare(at, kViewOption.size(), kViewOption) == 0) at += kViewOption.size() + 34;
  std::string_view rest = std::string_view(line).substr(at);
  while (!rest.empty()) {
    auto close = rest.find('\'', 1);
    out.push_back(rest.substr(1, close - 1));
    // Skips the closing quote and the space after it. The last word has no space behind it, so min
    // keeps the removal within what is left.
    rest.remove_prefix(std::min(rest.size(), close + 2));
  }
  return out;
}

TEST(PreparedSshLaunch, RenderThenDecodeGivesTheSameRecord) {
  auto r = record();
  auto line = r.render("/opt/kel/bin/kel", nullptr);
  ASSERT_TRUE(line) << errorName(line.error());
  EXPECT_TRUE(line->starts_with("'/opt/kel/bin/kel' _ssh-launch-v1 '")) << *line;
  auto words = wordsOf(*line);
  auto d = decode(words, std::nullopt);
  ASSERT_TRUE(d) << errorName(d.error());
  EXPECT_EQ(d->parsed, r);
  EXPECT_EQ(d->manifest, digest(r.document()));
  EXPECT_NE(r.document().find("\"intent\":[195,"), std::string::npos);
  EXPECT_NE(r.document().find("\"id\":\"AAAAAAAAAAAAAAAA\""), std::string::npos);

  // With a stage and a release slot; a view on both sides.
  r.remote = {Remote::Kind::release_slot, {}, "attach ", " now"};
  r.stage = Stage{release_authority::Reference::generate(), "main", r.role.proof, r.options, "stage"};
  r.view = std::string(32, 'a');
  auto line2 = r.render("/k", nullptr);
  ASSERT_TRUE(line2);
  EXPECT_NE(line2->find(" --kel-internal-presentation-view-v1 " + std::string(32, 'a') + " '"), std::string::npos);
  auto w2 = wordsOf(*line2);
  auto d2 = decode(w2, std::string_view(*r.view));
  ASSERT_TRUE(d2) << errorName(d2.error());
  EXPECT_EQ(d2->parsed, r);
  EXPECT_EQ(decode(w2, std::nullopt).error(), Error::InvalidPreparedSshLaunch);
  EXPECT_EQ(decode(w2, std::string_view(std::string(32, 'b'))).error(), Error::InvalidPreparedSshLaunch);
  EXPECT_EQ(decode(wordsOf(*line), std::string_view(*r.view)).error(), Error::InvalidPreparedSshLaunch);
}

TEST(PreparedSshLaunch, ValidationRules) {
  struct Case {
    const char* what;
    void (*change)(PreparedSshLaunch&);
    bool ok;
  };
  // Stage{} passes in the slot of 65504, which shows that the first case fails for pairing a stage
  // with a complete command, not for the stage's empty fields.
  const Case cases[] = {
      {"complete with a stage", [](PreparedSshLaunch& r) { r.stage = Stage{}; }, false},
      {"release slot without a stage", [](PreparedSshLaunch& r) { r.remote.kind = Remote::Kind::release_slot; }, false},
      {"slot of 65504", [](PreparedSshLaunch& r) {
         // 65000 + 504 = 65504 bytes, 32 less than the 65536 a complete command may have; a
         // reference of 32 characters still goes between prefix and suffix.
         r.remote = {Remote::Kind::release_slot, {}, std::string(65000, 'p'), std::string(504, 's')};
         r.stage = Stage{};
       }, true},
      {"slot of 65505", [](PreparedSshLaunch& r) {
         r.remote = {Remote::Kind::release_slot, {}, std::string(65000, 'p'), std::string(505, 's')};
         r.stage = Stage{};
       }, false},
      {"complete of 65536", [](PreparedSshLaunch& r) { r.remote.complete = std::string(65536, 'c'); }, true},
      {"complete of 65537", [](PreparedSshLaunch& r) { r.remote.complete = std::string(65537, 'c'); }, false},
      {"endpoint of 103", [](PreparedSshLaunch& r) { r.role.offer.endpoint = "/" + std::string(102, 'e'); }, true},
      {"endpoint of 104", [](PreparedSshLaunch& r) { r.role.offer.endpoint = "/" + std::string(103, 'e'); }, false},
      {"relative endpoint", [](PreparedSshLaunch& r) { r.role.offer.endpoint = "e.sock"; }, false},
      {"host with a dash", [](PreparedSshLaunch& r) { r.options.host = "-x"; }, false},
      {"host with a space", [](PreparedSshLaunch& r) { r.options.host = "a b"; }, false},
      {"empty host", [](PreparedSshLaunch& r) { r.options.host = ""; }, false},
      {"both pty flags", [](PreparedSshLaunch& r) { r.options.allocate_pty = true; }, false},
      {"epoch 0", [](PreparedSshLaunch& r) { r.creator.token.epoch = 0; }, false},
      {"relative home", [](PreparedSshLaunch& r) { r.home = "home"; }, false},
      {"upload with a view", [](PreparedSshLaunch& r) {
         r.role.kind = Role::Kind::image_upload;
         r.view = std::string(32, 'a');
       }, false},
      {"upload with a pty", [](PreparedSshLaunch& r) {
         r.role.kind = Role::Kind::image_upload;
         // Swaps the flags rather than adding one, because both together are refused in a case of
         // their own and would hide the rule meant here.
         r.options.refuse_pty = false;
         r.options.allocate_pty = true;
       }, false},
      {"upload without a target", [](PreparedSshLaunch& r) {
         r.role.kind = Role::Kind::image_upload;
         r.options.mux_target.reset();
       }, false},
      {"upload", [](PreparedSshLaunch& r) { r.role.kind = Role::Kind::image_upload; }, true},
      {"independent without a pty", [](PreparedSshLaunch& r) { r.role.kind = Role::Kind::independent_pty; }, false},
      {"a view the shell would read", [](PreparedSshLaunch& r) { r.view = "$(reboot)" + std::string(23, 'a'); }, false},
  };
  for (const auto& c : cases) {
    auto r = record();
    c.change(r);
    EXPECT_EQ(r.validate().has_value(), c.ok) << c.what;
  }
  // The path to kel has to be absolute: a bare name and an empty string are refused although the
  // record itself is valid.
  EXPECT_EQ(record().render("kel", nullptr).error(), Error::InvalidPreparedSshLaunch);
  EXPECT_EQ(record().render("", nullptr).error(), Error::InvalidPreparedSshLaunch);
}

TEST(PreparedSshLaunch, DocumentAndWordLimits) {
  auto r = record();
  const std::size_t base = r.document().size();
  // In the base document the path is null, four bytes. A string of n letters takes n + 2 bytes
  // with its quotes, so n = kDocumentMax - base - 2 + 4 lands exactly on the limit.
  r.options.session_log_path = std::string(kDocumentMax - base - std::string("\"\"").size() + 4, 'l');
  // "null" became a quoted string of the padding.
  ASSERT_EQ(r.document().size(), kDocumentMax);
  auto line = r.render("/k", nullptr);
  ASSERT_TRUE(line) << errorName(line.error());
  auto words = wordsOf(*line);
  EXPECT_EQ(words.size(), 22u);
  EXPECT_TRUE(decode(words, std::nullopt));
  r.options.session_log_path->push_back('l');
  EXPECT_EQ(r.render("/k", nullptr).error(), Error::InvalidPreparedSshLaunch);

  std::string big(kWordMax, 'A');
  // A document of the largest size fills 22 words, so 24 full ones hold more than any document
  // may.
  std::vector<std::string_view> many(24, big);
  EXPECT_EQ(decode(many, std::nullopt).error(), Error::InvalidPreparedSshLaunch);
  std::vector<std::string_view> none;
  EXPECT_EQ(decode(none, std::nullopt).error(), Error::InvalidPreparedSshLaunch);
}

TEST(PreparedSshLaunch, StrictBase64AndDocument) {
  // The bits of 0xFB 0xFF in groups of six are 111110, 111111 and 1111; the last is filled up with
  // zeros to 60, giving '-', '_' and '8'.
  EXPECT_EQ(encodeBase64Url("\xfb\xff"), "-_8");
  EXPECT_EQ(*decodeBase64Url("-_8"), "\xfb\xff");
  // Padding, the '+' of standard base64 and lengths of 1 and 5 are refused. "-_9" ends in 111101,
  // whose two spare bits are not zero; accepting it would give the same bytes two spellings.
  for (std::string_view bad : {"AAA=", "AA+A", "A", "AAAAA", "-_9"}) EXPECT_FALSE(decodeBase64Url(bad)) << bad;
  const std::string doc = record().document();
  EXPECT_TRUE(fromBytes(doc));
  std::string extra = doc;
  extra.insert(1, "\"unknown\":1,");
  EXPECT_EQ(fromBytes(extra).error(), Error::InvalidPreparedSshLaunch);
  std::string twice = doc;
  twice.insert(1, "\"home\":\"/x\",");
  EXPECT_EQ(fromBytes(twice).error(), Error::InvalidPreparedSshLaunch);
  // Drops what stands between the opening brace and "home"; the reader accepts a document without
  // it.
  std::string no_version = doc.substr(0, 1) + doc.substr(doc.find(",\"home\"") + 1);
  EXPECT_TRUE(fromBytes(no_version));
  std::string short_intent = doc;
  short_intent.replace(short_intent.find("[195,"), 5, "[");
  EXPECT_EQ(fromBytes(short_intent).error(), Error::InvalidPreparedSshLaunch);
  // A digest that happens to be UTF-8 travels as a string and reads back.
  auto r = record();
  r.role.proof.digest.fill('z');
  auto back = fromBytes(r.document());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->role.proof.digest, r.role.proof.digest);
}

TEST(PreparedSshLaunch, AReservationAdmitsOneLaunch) {
  const std::string dir = std::filesystem::temp_directory_path() / ("kel-gate-" + std::to_string(::getpid()));
  agent_gate::Options own;
  own.gate_dir = dir;
  own.start_thread = false;
  auto gate = agent_gate::AgentGate::initWithOptions(own);
  ASSERT_TRUE(gate);
  auto reservation = (*gate)->reserve("box");
  ASSERT_TRUE(reservation);
  auto loc = newLocator(reservation->get());
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->endpoint, *(*gate)->offerEndpoint());
  auto r = record();
  r.role.offer = *loc;
  // The first render ties the reservation to this record's manifest. The same record may be
  // rendered again and gives the same line, but a record with another command has another digest
  // and is refused.
  auto first = r.render("/k", reservation->get());
  ASSERT_TRUE(first) << errorName(first.error());
  EXPECT_EQ(*r.render("/k", reservation->get()), *first);
  auto other = r;
  other.remote.complete = "something else";
  EXPECT_EQ(other.render("/k", reservation->get()).error(), Error::InvalidPreparedSshLaunch);
  auto bound = (*reservation)->bound();
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->first.manifest, digest(r.document()));
  auto mux = r;
  mux.role.kind = Role::Kind::mux_only;
  EXPECT_EQ(mux.render("/k", reservation->get()).error(), Error::InvalidPreparedSshLaunch);

  // What the gate asks of a launch description.
  EXPECT_EQ(kindAtBegin(r.document(), 0), admission_exchange::Kind::authenticating);
  auto upload = r;
  upload.role.kind = Role::Kind::image_upload;
  if (upload.validate()) {
    // An upload proves its creator first: a deadline already passed ends
    // the begin.
    EXPECT_EQ(kindAtBegin(upload.document(), 0).error(), Error::PreparedLaunchAdmissionRefused);
  }
  EXPECT_FALSE(kindAtBegin("{}", 0));
  EXPECT_EQ(*renderForExec(r.document(), "/k", **reservation), first.value());
  if (mux.validate()) {
    // renderForExec() succeeds here with an empty value: a mux_only record has no line to run,
    // which is not the same as an error.
    EXPECT_FALSE(*renderForExec(mux.document(), "/k", **reservation));
  }
  // The reservation came from the gate and is let go before it; the directory goes once neither is
  // left.
  reservation->reset();
  gate->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kel::ssh_launch
