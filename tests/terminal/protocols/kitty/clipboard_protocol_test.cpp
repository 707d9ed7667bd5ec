/*
 * Drives the kitty clipboard protocol (OSC 5522) from escape text to the replies sent back, with a
 * fake embedder standing in for the application. A read is answered from one request, while a
 * write is opened, gathers data and aliases over several commands and is handed over when a data
 * command without a type arrives. The fixture keeps the open write and the remembered passwords
 * between commands, so the order of sends within a test matters. The last tests use the grant
 * table and the write state directly to reach their limits.
 */
#include "terminal/protocols/kitty/clipboard_protocol.h"

#include <gtest/gtest.h>

#include "fake_embedder.h"
#include "terminal/log_capture.h"
#include "simd/base64.h"

namespace clip = kel::terminal::clipboard;
namespace cp = kel::terminal::kitty::clipboard_protocol;
namespace cw = kel::terminal::kitty::clipboard_write;
namespace cg = kel::terminal::kitty::clipboard_grants;
namespace osc = kel::terminal::osc;
using kel::test::FakeEmbedder;

namespace clipboard_protocol_test {

// Built on the same encoder the protocol code offers, so expected replies and request payloads
// share one alphabet and padding.
std::string b64(std::string_view s) {
  std::string out;
  clip::appendBase64(out, s);
  return out;
}

// One handler's worth of protocol state and a fake embedder.
struct Fixture {
  std::unique_ptr<kel::terminal::kitty::clipboard_write::WriteState> write;
  kel::terminal::kitty::clipboard_grants::Grants grants;
  std::size_t write_max_bytes = cp::kDefaultWriteMaxBytes;
  // Declared after the three members it is built from, since members are initialised in
  // declaration order. The write slot is a unique_ptr passed as an lvalue, so the state refers to
  // it and does not own a copy.
  cp::State state{write, grants, write_max_bytes};
  FakeEmbedder fake;
  clip::Effects effects = fake.effects();

  // Returns void because the fatal ASSERT macros need that. A failed assertion leaves this helper
  // but not the calling test. The flag picks the terminator, BEL or ESC backslash, which the
  // replies are expected to mirror.
  void send(const std::string& body, bool bel = true) {
    osc::Parser p;
    auto* cmd = kel::test::parseOsc(p, "5522;" + body, bel);
    ASSERT_NE(cmd, nullptr) << body;
    auto* kc = cmd->get<osc::KittyClipboardProtocol>();
    ASSERT_NE(kc, nullptr) << body;
    cp::kittyClipboard(state, effects, *kc);
  }
};

// Builds one expected reply. An empty payload drops its semicolon as well, so a status without
// data ends right after the metadata.
std::string answer(const std::string& meta, std::string_view payload = {}, bool bel = true) {
  std::string s = "\x1b]5522;" + meta;
  if (!payload.empty()) s += ";" + b64(payload);
  s += bel ? "\x07" : "\x1b\\";
  return s;
}

clip::Read::Result readSuccess(std::span<const clip::Content> c, std::span<const std::string_view> avail = {},
                               bool remember = false) {
  clip::Read::Result r;
  r.tag = clip::Read::Result::Tag::success;
  r.contents = c;
  r.available = avail;
  r.remember = remember;
  return r;
}

clip::Read::Result readTag(clip::Read::Result::Tag tag) {
  clip::Read::Result r;
  r.tag = tag;
  return r;
}

clip::Write::Result writeTag(clip::Write::Result::Tag tag, bool remember = false) {
  clip::Write::Result r;
  r.tag = tag;
  r.remember = remember;
  return r;
}

// The embedder offers HTML first, but the request named plain text, so the HTML must not appear in
// the answer. All packets arrive as one write to the pty, which keeps other output from landing
// between them.
TEST(KittyClipboardRead, SuccessIsOneWriteOfOkDataDone) {
  Fixture f;
  const std::string big(10000, 'x');
  const clip::Content contents[] = {{"text/html", "<b>"}, {"text/plain", big}};
  const std::string_view avail[] = {"text/plain", "text/html"};
  f.fake.on_read = [&](const clip::Read& r) { r.reply(readSuccess(contents, avail)); };
  // The "." asks for the list of available types and is not passed on as a type itself. In the id
  // the space and the slash are dropped, so "a b/c" comes back as "abc".
  f.send("type=read:id=a b/c:loc=primary;" + b64("text/plain ."), false);
  ASSERT_EQ(f.fake.reads.size(), 1u);
  EXPECT_EQ(f.fake.reads[0].mimes, std::vector<std::string>{"text/plain"});
  EXPECT_TRUE(f.fake.reads[0].list);
  EXPECT_EQ(f.fake.reads[0].location, clip::Location::primary);
  ASSERT_EQ(f.fake.writes.size(), 1u);
  const std::string mime = ":mime=" + b64("text/plain");
  // The order is fixed: OK, the type list, the data, DONE. The 10000 bytes are cut before encoding
  // into 4096, 4096 and 1808. The location is repeated in the OK packet alone, and the id in all
  // of them.
  const std::string want = answer("type=read:status=OK:loc=primary:id=abc", {}, false) +
                           answer("type=read:status=DATA:id=abc:mime=" + b64("."), "text/plain text/html\n", false) +
                           answer("type=read:status=DATA:id=abc" + mime, big.substr(0, 4096), false) +
                           answer("type=read:status=DATA:id=abc" + mime, big.substr(4096, 4096), false) +
                           answer("type=read:status=DATA:id=abc" + mime, big.substr(8192), false) +
                           answer("type=read:status=DONE:id=abc", {}, false);
  EXPECT_EQ(f.fake.writes[0], want);
}

TEST(KittyClipboardRead, RequestShapes) {
  Fixture f;
  f.fake.on_read = [&](const clip::Read& r) { r.reply(readSuccess({})); };
  // Space, tab and newline all separate names. Six are given and the first four are kept; the rest
  // are dropped without failing the request.
  f.send("type=read;" + b64("a b\tc\nd e f"));
  ASSERT_EQ(f.fake.reads.size(), 1u);
  EXPECT_EQ(f.fake.reads[0].mimes, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(f.fake.reads[0].list);
  // An id of 600 allowed bytes is echoed cut to 512.
  f.fake.writes.clear();
  f.send("type=read:id=" + std::string(600, 'z') + ";" + b64("a"));
  ASSERT_EQ(f.fake.writes.size(), 1u);
  EXPECT_EQ(f.fake.writes[0], answer("type=read:status=OK:id=" + std::string(512, 'z')) +
                                  answer("type=read:status=DONE:id=" + std::string(512, 'z')));
}

// Each embedder result maps to one status packet, with no OK or DONE around it. Saying nothing
// counts as a refusal, so the program is not left waiting. The location is not echoed here, unlike
// in a successful answer.
TEST(KittyClipboardRead, StatusAnswers) {
  using Tag = clip::Read::Result::Tag;
  struct Case {
    std::optional<Tag> tag;  // none: the embedder does not answer
    const char* status;
  };
  const Case cases[] = {{Tag::denied, "EPERM"}, {Tag::unsupported, "ENOSYS"}, {Tag::busy, "EBUSY"},
                        {Tag::io_error, "EIO"}, {std::nullopt, "EPERM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Fixture f;
    if (c.tag) f.fake.on_read = [&](const clip::Read& r) { r.reply(readTag(*c.tag)); };
    f.send("type=read:id=7:loc=primary;" + b64("text/plain"));
    ASSERT_EQ(f.fake.writes.size(), 1u);
    EXPECT_EQ(f.fake.writes[0], answer(std::string("type=read:status=") + c.status + ":id=7"));
  }
  // No read callback: EPERM without asking anyone; bad payloads: silence.
  Fixture f;
  // The second argument switches off the read callback while the pty writer stays, so a refusal
  // can still be sent.
  f.effects = f.fake.effects(true, false, true, true);
  f.send("type=read:id=1;" + b64("text/plain"));
  f.send("type=read:id=2;not base64!");
  // Valid base64 this time, but the byte 0xFF cannot occur in UTF-8 text.
  f.send("type=read:id=3;" + b64("\xff"));
  ASSERT_EQ(f.fake.writes.size(), 1u);
  EXPECT_EQ(f.fake.writes[0], answer("type=read:status=EPERM:id=1"));
}

TEST(KittyClipboardRead, SecondReplyIsDropped) {
  kel::test::LogCapture log;
  Fixture f;
  // The first reply wins even though it is a failure; the later success is logged and dropped, so
  // the program gets a single answer.
  f.fake.on_read = [&](const clip::Read& r) {
    r.reply(readTag(clip::Read::Result::Tag::busy));
    r.reply(readSuccess({}));
  };
  f.send("type=read;" + b64("a"));
  ASSERT_EQ(f.fake.writes.size(), 1u);
  EXPECT_EQ(log.count("stream_terminal: clipboard read replied more than once, ignoring"), 1u);
}

TEST(KittyClipboardWrite, MultiPartWriteIsCommitted) {
  Fixture f;
  const clip::Write::Result reply = writeTag(clip::Write::Result::Tag::success);
  f.fake.on_write = [&](const clip::Write& w) { w.reply(reply); };
  const std::string text = b64("hello world");  // "aGVsbG8gd29ybGQ="
  f.send("type=write:id=w1");
  // Six characters are one full group of four and two left over. The leftover must be kept until
  // the next chunk of the same type completes it.
  f.send("type=wdata:mime=" + b64("text/plain") + ";" + text.substr(0, 6));  // splits a group
  f.send("type=wdata:mime=" + b64("text/plain") + ";" + text.substr(6));
  f.send("type=wdata:mime=" + b64("image/png") + ";" + b64("PNG"));
  // One of these aliases names a type that already has data. Its "PNG" is replaced by the target's
  // text and it keeps its place in the list, while new names are added at the end. The double
  // space yields no empty name.
  f.send("type=walias:mime=" + b64("text/plain") + ";" + b64("UTF8_STRING  image/png text/x-none"));
  // No data was ever sent for this target, so the alias produces nothing at commit.
  f.send("type=walias:mime=" + b64("text/none") + ";" + b64("orphan"));
  EXPECT_TRUE(f.fake.writes.empty());
  // A data command without a type commits the write. It ends with ESC backslash while the opening
  // used BEL, and the answer below follows this last command.
  f.send("type=wdata", false);
  ASSERT_EQ(f.fake.clip_writes.size(), 1u);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(f.fake.clip_writes[0].contents, (std::vector<P>{{"text/plain", "hello world"},
                                                            {"image/png", "hello world"},
                                                            {"UTF8_STRING", "hello world"},
                                                            {"text/x-none", "hello world"}}));
  ASSERT_EQ(f.fake.writes.size(), 1u);
  EXPECT_EQ(f.fake.writes[0], answer("type=write:status=DONE:id=w1", {}, false));
  EXPECT_EQ(f.state.write, nullptr);
}

TEST(KittyClipboardWrite, ErrorsFinishTheWrite) {
  struct Case {
    const char* what;
    std::vector<std::string> bodies;
    const char* want;  // nullptr: nothing written
  };
  const std::string plain = ":mime=" + b64("text/plain");
  // An error is answered with the id from the opening command and closes the write at once. "aGk"
  // is three characters of a group of four, so it is incomplete both at commit and when another
  // type begins. Rows with nullptr expect silence: data with no open write, a second opening that
  // replaces the first, and commands whose metadata cannot be used.
  const Case cases[] = {
      {"bad data", {"type=write:id=e", "type=wdata" + plain + ";a b="}, "type=write:status=EINVAL:id=e"},
      {"partial group at commit", {"type=write:id=e", "type=wdata" + plain + ";aGk", "type=wdata"},
       "type=write:status=EINVAL:id=e"},
      {"partial group then another type",
       {"type=write:id=e", "type=wdata" + plain + ";aGk", "type=wdata:mime=" + b64("x") + ";aGk="},
       "type=write:status=EINVAL:id=e"},
      {"undecodable mime", {"type=write:id=e", "type=wdata:mime=!!!!;aGk="}, "type=write:status=EINVAL:id=e"},
      {"alias without mime", {"type=write:id=e", "type=walias;" + b64("x")}, "type=write:status=EINVAL:id=e"},
      {"alias not base64", {"type=write:id=e", "type=walias" + plain + ";aGk"}, "type=write:status=EINVAL:id=e"},
      {"too large", {"type=write:id=e", "type=wdata" + plain + ";" + b64(std::string(17, 'q'))},
       "type=write:status=EFBIG:id=e"},
      {"data without a write", {"type=wdata" + plain + ";aGk="}, nullptr},
      {"second write discards the first", {"type=write:id=a", "type=write:id=b"}, nullptr},
      {"void metadata", {"type=write:id=e", "type=wdata::mime=x", "type=bogus", "id=1"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // The limit counts decoded bytes: the 17 letters in the "too large" row are one over it,
    // though they travel as 24 characters.
    f.state.write_max_bytes = 16;
    for (const auto& b : c.bodies) f.send(b);
    EXPECT_TRUE(f.fake.clip_writes.empty());
    if (c.want) {
      ASSERT_EQ(f.fake.writes.size(), 1u);
      EXPECT_EQ(f.fake.writes[0], answer(c.want));
      EXPECT_EQ(f.state.write, nullptr);
    } else {
      EXPECT_TRUE(f.fake.writes.empty());
    }
  }
}

// A write with no data at all is still put to the embedder at commit, and its result decides the
// status. As with reads, no reply becomes EPERM.
TEST(KittyClipboardWrite, EmbedderStatuses) {
  using Tag = clip::Write::Result::Tag;
  struct Case {
    std::optional<Tag> tag;
    const char* status;
  };
  const Case cases[] = {{Tag::denied, "EPERM"},        {Tag::unsupported, "ENOSYS"}, {Tag::busy, "EBUSY"},
                        {Tag::invalid_data, "EINVAL"}, {Tag::io_error, "EIO"},       {std::nullopt, "EPERM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Fixture f;
    if (c.tag) f.fake.on_write = [&](const clip::Write& w) { w.reply(writeTag(*c.tag)); };
    f.send("type=write:id=s");
    f.send("type=wdata");
    ASSERT_EQ(f.fake.writes.size(), 1u);
    EXPECT_EQ(f.fake.writes[0], answer(std::string("type=write:status=") + c.status + ":id=s"));
  }
  Fixture f;
  f.effects = f.fake.effects(true, true, false, true);
  // Without a write callback the opening command itself is refused and no write state is created.
  // The status is ENOSYS, where a missing read callback gives EPERM.
  f.send("type=write:id=n");
  EXPECT_EQ(f.state.write, nullptr);
  ASSERT_EQ(f.fake.writes.size(), 1u);
  EXPECT_EQ(f.fake.writes[0], answer("type=write:status=ENOSYS:id=n"));
}

TEST(KittyClipboardGrants, RememberedPasswords) {
  Fixture f;
  const std::string pw = ":pw=" + b64("secret"), name = ":name=" + b64("app");
  // Each write is approved with the remember flag set, while the read reply leaves it off. So
  // writing can become granted in this test and reading cannot.
  f.fake.on_write = [&](const clip::Write& w) { w.reply(writeTag(clip::Write::Result::Tag::success, true)); };
  f.fake.on_read = [&](const clip::Read& r) { r.reply(readSuccess({})); };
  auto write = [&](const std::string& keys) {
    f.send("type=write" + keys);
    f.send("type=wdata");
  };
  // A password without a name grants nothing and is not rememberable.
  write(pw);
  EXPECT_FALSE(f.fake.clip_writes.back().can_remember);
  EXPECT_TRUE(f.state.grants.entries().empty());
  // First use with a name: the embedder is told it may remember, and its reply then stores the
  // grant. The request itself was not yet granted.
  write(pw + name);
  EXPECT_TRUE(f.fake.clip_writes.back().can_remember);
  EXPECT_FALSE(f.fake.clip_writes.back().granted);
  // The password alone identifies the grant, so another name still matches.
  write(pw + ":name=" + b64("other"));
  EXPECT_TRUE(f.fake.clip_writes.back().granted);
  // Leaving the name out disables the password even though it is stored by now.
  write(pw);
  EXPECT_FALSE(f.fake.clip_writes.back().granted);
  // Writing was granted, reading was not.
  f.send("type=read" + pw + name + ";" + b64("text/plain"));
  EXPECT_FALSE(f.fake.reads.back().granted);
  EXPECT_TRUE(f.fake.reads.back().can_remember);
  // A read naming no type is exempt: no grant consulted.
  f.send("type=read" + pw + name + ";" + b64("."));
  EXPECT_FALSE(f.fake.reads.back().granted);
  // A password text longer than the base64 of 128 bytes counts as none.
  const std::size_t reads = f.fake.reads.size();
  // 128 bytes encode to 172 characters and 130 bytes to 176, so this text is over the limit. The
  // read goes ahead as if no password had been sent.
  f.send("type=read:pw=" + b64(std::string(130, 'p')) + name + ";" + b64("text/plain"));
  ASSERT_EQ(f.fake.reads.size(), reads + 1);
  EXPECT_FALSE(f.fake.reads.back().can_remember);
  // One that fits the text but decodes to 129 bytes makes the command invalid.
  f.send("type=read:pw=" + b64(std::string(129, 'p')) + name + ";" + b64("text/plain"));
  EXPECT_EQ(f.fake.reads.size(), reads + 1);
}

TEST(KittyClipboardGrants, Table) {
  cg::Grants g;
  g.grant("a", cg::Direction::read, false);
  g.grant("a", cg::Direction::write, false);
  EXPECT_TRUE(g.use("a", cg::Direction::read));
  EXPECT_TRUE(g.use("a", cg::Direction::write));
  g.grant("", cg::Direction::read, false);
  g.grant(std::string(129, 'x'), cg::Direction::read, false);
  // Both directions share the entry of their password, and the empty and the 129-byte password are
  // not stored, so one entry remains.
  EXPECT_EQ(g.entries().size(), 1u);
  for (int i = 0; i < 32; ++i) g.grant("p" + std::to_string(i), cg::Direction::read, false);
  EXPECT_EQ(g.entries().size(), 32u);
  EXPECT_FALSE(g.use("a", cg::Direction::read));  // the 33rd password evicted the first
  EXPECT_TRUE(g.use("p0", cg::Direction::read));
  // A grant covers just the direction it was given for.
  EXPECT_FALSE(g.use("p0", cg::Direction::write));
}

TEST(KittyClipboardWriteState, ChunksRestartsAndLimits) {
  kel::test::LogCapture log;
  // Every split of one text gives the same bytes.
  const std::string text = b64("The quick brown fox!");
  // Both ends are included, so the first or the second chunk is empty at the extremes. The 20
  // bytes of text encode to 28 characters, which makes 29 cuts through all positions within a
  // group.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    cw::WriteState w("", "", "", clip::Location::standard, 1 << 20);
    ASSERT_EQ(w.data("t", text.substr(0, cut)), cw::Outcome::accepted);
    ASSERT_EQ(w.data("t", text.substr(cut)), cw::Outcome::accepted);
    cw::Outcome o{};
    auto c = w.commit(o);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->contents.size(), 1u);
    EXPECT_EQ(c->contents[0].data, "The quick brown fox!");
  }
  cw::WriteState w("", "", "", clip::Location::primary, 1 << 20);
  EXPECT_EQ(w.data("a", b64("old")), cw::Outcome::accepted);
  EXPECT_EQ(w.data("b", b64("bee")), cw::Outcome::accepted);
  EXPECT_EQ(w.data("a", b64("new")), cw::Outcome::accepted);  // restarts "a"
  // With "a" and "b" this makes 64 types, the most a write takes. Types with empty data count as
  // well.
  for (int i = 0; i < 62; ++i) EXPECT_EQ(w.data("m" + std::to_string(i), ""), cw::Outcome::accepted);
  EXPECT_EQ(w.data("overflow", b64("x")), cw::Outcome::ignored);
  EXPECT_EQ(log.count("kitty_clipboard: clipboard write has too many MIME types, ignoring mime=overflow"), 1u);
  EXPECT_EQ(w.data("overflow", b64("y")), cw::Outcome::ignored);
  // Returning to a type after another one starts it afresh, so "bee" is discarded and "!" is what
  // remains. Being over the type limit does not affect types already known.
  EXPECT_EQ(w.data("b", b64("!")), cw::Outcome::accepted);  // back to a known type
  std::string names;
  // Seventy names against a limit of 64: the first 64 are kept and the command is still accepted,
  // with one warning for the six dropped.
  for (int i = 0; i < 70; ++i) names += "al" + std::to_string(i) + " ";
  EXPECT_EQ(w.alias("a", b64(names)), cw::Outcome::accepted);
  EXPECT_EQ(w.aliases().size(), 64u);
  EXPECT_EQ(log.count("kitty_clipboard: clipboard write has too many aliases, ignoring"), 1u);
  EXPECT_EQ(w.alias("a", b64(std::string(257, 'L'))), cw::Outcome::accepted);  // skipped: too long
  EXPECT_EQ(w.aliases().size(), 64u);
  cw::Outcome o{};
  auto c = w.commit(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->loc, clip::Location::primary);
  EXPECT_EQ(c->contents[0].data, "new");
  EXPECT_EQ(c->contents[1].data, "!");
  // The alias names differ from all type names, so none overwrites an entry and each adds one: 64
  // + 64 = 128.
  EXPECT_EQ(c->contents.size(), 64u + 64u);
}

TEST(KittyClipboard, NothingWithoutCallbacks) {
  kel::test::LogCapture log;
  Fixture f;
  // With the pty writer gone too, refusals that would otherwise be EPERM or ENOSYS have nowhere to
  // go. The commands must then leave no state, grant or log line behind.
  f.effects = f.fake.effects(false, false, false, false);
  f.send("type=read;" + b64("text/plain"));
  f.send("type=write:id=1");
  f.send("type=wdata:mime=" + b64("text/plain") + ";aGk=");
  f.send("type=wdata");
  EXPECT_EQ(f.state.write, nullptr);
  EXPECT_TRUE(f.state.grants.entries().empty());
  EXPECT_TRUE(f.fake.writes.empty());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
