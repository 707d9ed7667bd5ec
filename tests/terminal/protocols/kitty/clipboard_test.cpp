/*
 * Runs OSC 52 clipboard commands through the real parser and checks what reaches the fake embedder
 * and the pty. A query becomes a read request whose reply is written back as base64, while a write
 * is decoded and delivered without an answer. Tables cover the location letters, both terminators
 * and the accepted forms of base64, and the last test checks the encoder against the strict
 * decoder.
 */
#include "terminal/protocols/kitty/clipboard.h"

#include <gtest/gtest.h>

#include "fake_embedder.h"
#include "simd/base64.h"
#include "terminal/log_capture.h"

namespace clip = kel::terminal::clipboard;
namespace osc = kel::terminal::osc;
using kel::test::FakeEmbedder;

namespace clipboard_test {

// Feeds "52;..." through the OSC parser and applies it.
void osc52(const clip::Effects& e, std::string_view body, bool bel = true) {
  osc::Parser p;
  auto* cmd = kel::test::parseOsc(p, body, bel);
  ASSERT_NE(cmd, nullptr);
  auto* cc = cmd->get<osc::ClipboardContents>();
  ASSERT_NE(cc, nullptr);
  clip::clipboardContents(e, *cc);
}

clip::Read::Result success(std::span<const clip::Content> contents) {
  clip::Read::Result r;
  r.tag = clip::Read::Result::Tag::success;
  r.contents = contents;
  return r;
}

TEST(Osc52, QueryAnswers) {
  struct Case {
    const char* body;
    bool bel;
    const char* mime;  // nullptr: the embedder does not answer
    const char* want;
    clip::Location loc;
  };
  // The answer repeats the terminator of the query. An empty selection and "0" both mean the
  // standard clipboard and are answered as "c". Text under the name UTF8_STRING is accepted like
  // text/plain, whereas HTML, or no reply at all, gives an answer with an empty payload.
  const Case cases[] = {
      {"52;p;?", true, "text/plain", "\x1b]52;p;aGk=\x07", clip::Location::primary},
      {"52;s;?", false, "UTF8_STRING", "\x1b]52;s;aGk=\x1b\\", clip::Location::selection},
      {"52;;?", true, "text/html", "\x1b]52;c;\x07", clip::Location::standard},
      {"52;c;?", true, nullptr, "\x1b]52;c;\x07", clip::Location::standard},
      {"52;0;?", false, nullptr, "\x1b]52;c;\x1b\\", clip::Location::standard},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeEmbedder fake;
    // A null type becomes an empty string first, because a string cannot be built from a null
    // pointer.
    const clip::Content content[] = {{c.mime ? c.mime : "", "hi"}};
    if (c.mime) fake.on_read = [&](const clip::Read& r) { r.reply(success(content)); };
    osc52(fake.effects(), c.body, c.bel);
    ASSERT_EQ(fake.reads.size(), 1u);
    EXPECT_EQ(fake.reads[0].mimes, std::vector<std::string>{"text/plain"});
    EXPECT_EQ(fake.reads[0].location, c.loc);
    EXPECT_FALSE(fake.reads[0].list || fake.reads[0].granted || fake.reads[0].can_remember);
    ASSERT_EQ(fake.writes.size(), 1u);
    EXPECT_EQ(fake.writes[0], c.want);
  }
}

TEST(Osc52, RefusalsAndSecondReplyAnswerOnce) {
  kel::test::LogCapture log;
  FakeEmbedder fake;
  const clip::Content content[] = {{"TEXT", "x"}};
  fake.on_read = [&](const clip::Read& r) {
    clip::Read::Result busy;
    busy.tag = clip::Read::Result::Tag::busy;
    r.reply(busy);
    r.reply(success(content));
  };
  osc52(fake.effects(), "52;c;?");
  ASSERT_EQ(fake.writes.size(), 1u);
  // OSC 52 has no field for a status, so being busy looks the same to the program as having no
  // usable text. The text of the second reply must not appear.
  EXPECT_EQ(fake.writes[0], "\x1b]52;c;\x07");
  EXPECT_EQ(log.count("stream_terminal: clipboard read replied more than once, ignoring"), 1u);
}

TEST(Osc52, Writes) {
  struct Case {
    const char* body;
    bool delivered;
    std::vector<std::pair<std::string, std::string>> contents;
  };
  // Missing padding is accepted here, unlike in the kitty write protocol. A length of 4n + 1
  // cannot be valid, because the last character carries six bits and a byte needs eight. An empty
  // payload is a real write that clears the clipboard, so it must be delivered and not mistaken
  // for a failed decode.
  const Case cases[] = {
      {"52;c;aGk=", true, {{"text/plain", "hi"}}},
      {"52;c;aGk", true, {{"text/plain", "hi"}}},   // no pad, length % 4 == 3
      {"52;c;aA", true, {{"text/plain", "h"}}},     // no pad, length % 4 == 2
      {"52;c;", true, {}},                         // empty: clears with no contents
      {"52;c;aGkx2", false, {}},                   // length % 4 == 1
      {"52;c;??", false, {}},                      // not a query
      {"52;c;aG k=", false, {}},                   // whitespace inside
      {"52;c;aGk=aGk=", false, {}},                // data after the pad
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    kel::test::LogCapture log;
    FakeEmbedder fake;
    osc52(fake.effects(), c.body);
    EXPECT_TRUE(fake.writes.empty());
    if (c.delivered) {
      ASSERT_EQ(fake.clip_writes.size(), 1u);
      EXPECT_EQ(fake.clip_writes[0].contents, c.contents);
      EXPECT_EQ(fake.clip_writes[0].location, clip::Location::standard);
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_TRUE(fake.clip_writes.empty());
      EXPECT_EQ(log.count("stream_terminal: OSC 52 clipboard write is not valid base64, ignoring"), 1u);
    }
  }
}

TEST(Osc52, NothingWithoutCallbacks) {
  kel::test::LogCapture log;
  FakeEmbedder fake;
  // Set but never reached, since the effects below leave out the read callback.
  fake.on_read = [&](const clip::Read& r) { r.reply(success({})); };
  // Only a pty writer: a query gets no answer without a read callback.
  for (auto body : {"52;p;?", "52;c;aGk=", "52;c;", "52;c;!!"}) osc52(fake.effects(true, false, false, false), body);
  EXPECT_TRUE(fake.writes.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST(Osc52, Base64EncodeRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves a remainder of 1 when divided by 3, so the seven lengths from 0 to 222 cover no
  // padding, one pad and two pads.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::string enc;
    clip::appendBase64(enc, std::string_view(all).substr(0, n));
    // The predicted length must match exactly: 37 bytes need 13 groups, which is 52 characters.
    EXPECT_EQ(enc.size(), clip::base64Length(n));
    std::vector<std::uint8_t> buf(kel::simd::base64::maxLength(enc));
    auto dec = kel::simd::base64::decodeStrict(enc, buf, kel::simd::base64::Padding::required);
    ASSERT_TRUE(dec);
    EXPECT_EQ(std::string(dec->begin(), dec->end()), all.substr(0, n));
  }
}

}  // namespace
