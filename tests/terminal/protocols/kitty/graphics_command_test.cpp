/*
 * Checks how the body of a Kitty graphics command becomes a typed command, and how a response is
 * turned back into bytes. Bodies go through a helper that creates a parser with a payload limit,
 * feeds it and completes it, so an error from any of these steps reaches the test as one result.
 * The tests then look into the variant that the action key selected. Some bodies are fed both byte
 * by byte and in one run, because the two ways must agree.
 */
#include "terminal/protocols/kitty/graphics_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/primitives/parser_log.h"

namespace gc = kel::terminal::kitty::graphics_command;
using kel::Error;

namespace graphics_command_test {

// Filled by captureSink, which as a plain function has no other place to store lines. It outlives
// a test, so it must be cleared before use.
std::vector<std::string> g_lines;
void captureSink(kel::terminal::parser_log::Level, std::string_view scope, std::string_view msg) {
  g_lines.push_back(std::string(scope) + ": " + std::string(msg));
}

// Parses an APC body given without its leading "G".
kel::Result<gc::Command> parse(std::string_view body, std::size_t max = 68157440, bool bytewise = false) {
  gc::Parser p(max);
  if (bytewise) {
    for (char c : body) {
      auto r = p.feed(static_cast<std::uint8_t>(c));
      if (!r) return kel::fail(r.error());
    }
  } else {
    auto r = p.feedSlice(body);
    if (!r) return kel::fail(r.error());
  }
  return p.complete();
}

TEST(GraphicsCommand, QueryWithPayload) {
  for (bool bytewise : {false, true}) {
    auto c = parse("a=q,i=31;AAAA", 68157440, bytewise);
    ASSERT_TRUE(c) << kel::errorName(c.error());
    EXPECT_EQ(c->action(), gc::Action::query);
    const auto* t = c->transmission();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->image_id, 31u);
    EXPECT_EQ(t->format, gc::Transmission::Format::rgba);
    EXPECT_EQ(t->medium, gc::Transmission::Medium::direct);
    // Four base64 characters decode to 3 bytes.
    EXPECT_EQ(c->data.size(), 3u);
  }
}

TEST(GraphicsCommand, RefusedBodies) {
  struct Case {
    std::string_view body;
    Error err;
  };
  // The error tells the stages apart: a malformed number gives InvalidCharacter, one out of range
  // Overflow, and a well-formed value that its key does not know InvalidFormat. a=300 belongs to
  // the last group, as it does not fit in the one byte that names an action.
  const Case cases[] = {
      {"", Error::InvalidFormat},            // "G" alone
      {"a=t,f", Error::InvalidFormat},       // ends inside a key
      {"a=t,", Error::InvalidFormat},        // trailing comma
      {"i=", Error::InvalidCharacter},       // empty value
      {"i=4294967296", Error::Overflow},     // ten digits over u32
      {"i=-5", Error::Overflow},             // negative unsigned
      {"i=1x", Error::InvalidCharacter},
      {"t=x", Error::InvalidFormat},
      {"o=y", Error::InvalidFormat},
      {"a=d,d=b", Error::InvalidFormat},
      {"a=x", Error::InvalidFormat},
      {"a=300", Error::InvalidFormat},
      {"i=1;A", Error::InvalidData},         // bad base64
  };
  for (const auto& c : cases) {
    auto r = parse(c.body);
    // error() may be read only on a failed result, so a body that parses ends the test here.
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.err) << c.body;
  }
}

TEST(GraphicsCommand, BadBase64IsLogged) {
  g_lines.clear();
  auto old = kel::terminal::parser_log::setSink(captureSink);
  auto r = parse("i=1;!!!!");
  // Restored before the assertions: a failing ASSERT returns at once and would leave the capturing
  // sink installed for later tests.
  kel::terminal::parser_log::setSink(old);
  ASSERT_FALSE(r);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "kitty_gfx: failed to decode base64 payload data: error.Base64Invalid");
}

TEST(GraphicsCommand, KeyAndValueRules) {
  auto c = parse("z=-5,H=-7,i=-0,a=p");
  ASSERT_TRUE(c);
  const auto& d = std::get<gc::Display>(c->control);
  EXPECT_EQ(d.z, -5);
  EXPECT_EQ(d.horizontal_offset, -7);
  // Minus zero is accepted for an unsigned key, while -5 is an overflow.
  EXPECT_EQ(d.image_id, 0u);

  // Unknown two-letter key: ignored, payload still read.
  c = parse("ab=1,i=2;AAAA");
  ASSERT_TRUE(c);
  // The id is still 0, so i=2 after the unknown key is not applied either.
  EXPECT_EQ(c->transmission()->image_id, 0u);
  EXPECT_EQ(c->data.size(), 3u);

  // ",i" is a two-byte key and ignored.
  c = parse("i=1,,i=2");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->transmission()->image_id, 1u);

  // A 12-digit value is dropped with every later key.
  c = parse("i=7,s=000000000001,v=3");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->transmission()->image_id, 7u);
  EXPECT_EQ(c->transmission()->width, 0u);
  // The value 1 would fit in 32 bits; it is the length that is refused. v=3 comes later, so the
  // height is lost with it.
  EXPECT_EQ(c->transmission()->height, 0u);

  // A letter value is its byte code: a=116 is a=t.
  c = parse("a=116,i=1_000");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->action(), gc::Action::transmit);
  // An underscore between digits is skipped, so 1_000 reads as 1000.
  EXPECT_EQ(c->transmission()->image_id, 1000u);
}

TEST(GraphicsCommand, TransmissionFields) {
  auto c = parse("f=8");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->transmission()->format, gc::Transmission::Format::rgba);
  // An unknown format does not fail the parse. It falls back to rgba, and this flag tells it from
  // a real request for rgba.
  EXPECT_TRUE(c->transmission()->format_unknown);

  c = parse("m=1,t=f");
  ASSERT_TRUE(c);
  // With t=f the m key is ignored; chunks apply to data sent directly, as the next body shows.
  EXPECT_FALSE(c->transmission()->more_chunks);
  c = parse("m=1");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->transmission()->more_chunks);

  // One key list fills both halves: pixel data keys go to the transmission, placement keys to the
  // display.
  c = parse("a=T,f=24,o=z,s=2,v=3,S=9,O=4,i=5,p=6,N=1,c=7,r=8,C=1,U=1");
  ASSERT_TRUE(c);
  const auto& td = std::get<gc::TransmitAndDisplay>(c->control);
  EXPECT_EQ(td.transmission.format, gc::Transmission::Format::rgb);
  EXPECT_EQ(td.transmission.compression, gc::Transmission::Compression::zlib_deflate);
  EXPECT_EQ(td.transmission.width, 2u);
  EXPECT_EQ(td.transmission.height, 3u);
  EXPECT_EQ(td.transmission.size, 9u);
  EXPECT_EQ(td.transmission.offset, 4u);
  EXPECT_EQ(td.transmission.usage, 1u);
  EXPECT_EQ(td.display.image_id, 5u);
  EXPECT_EQ(td.display.placement_id, 6u);
  EXPECT_EQ(td.display.columns, 7u);
  EXPECT_EQ(td.display.rows, 8u);
  EXPECT_EQ(td.display.cursor_movement, gc::Display::CursorMovement::none);
  EXPECT_TRUE(td.display.virtual_placement);
  EXPECT_EQ(c->identifiers().placement_id, 6u);
}

TEST(GraphicsCommand, QuietLevels) {
  struct Case {
    std::string_view body;
    gc::Quiet q;
  };
  // Any value above 1 means failures. The letter x counts as its byte code, 120, so it falls there
  // too instead of being an error.
  const Case cases[] = {{"i=1", gc::Quiet::no},     {"q=0", gc::Quiet::no},
                        {"q=1", gc::Quiet::ok},     {"q=2", gc::Quiet::failures},
                        {"q=5", gc::Quiet::failures}, {"q=x", gc::Quiet::failures}};
  for (const auto& c : cases) {
    auto r = parse(c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->quiet, c.q) << c.body;
  }
}

TEST(GraphicsCommand, DeleteSelectors) {
  auto c = parse("a=d");
  ASSERT_TRUE(c);
  // This reference points into c and must not be used after c is parsed again, so the later cases
  // fetch their own.
  auto& d = std::get<gc::Delete>(c->control);
  ASSERT_TRUE(std::holds_alternative<gc::Delete::All>(d.action));
  EXPECT_FALSE(std::get<gc::Delete::All>(d.action).del);

  // The capital letter is what sets del; a small one selects the same kind of target with del
  // false.
  c = parse("a=d,d=Z,z=-3");
  ASSERT_TRUE(c);
  auto& z = std::get<gc::Delete::Z>(std::get<gc::Delete>(c->control).action);
  EXPECT_EQ(z.z, -3);
  EXPECT_TRUE(z.del);

  c = parse("a=d,d=i,i=4,p=2");
  ASSERT_TRUE(c);
  auto& id = std::get<gc::Delete::Id>(std::get<gc::Delete>(c->control).action);
  EXPECT_EQ(id.image_id, 4u);
  EXPECT_EQ(id.placement_id, 2u);
  EXPECT_FALSE(id.del);
}

TEST(GraphicsCommand, AnimationCommands) {
  // Y is 0xFF0000FF in decimal. For a frame, c names the frame to copy from and r the one to edit.
  auto c = parse("a=f,i=3,x=1,y=2,c=4,r=5,z=-1,Y=4278190335,X=1,s=1,v=1");
  ASSERT_TRUE(c);
  const auto& f = std::get<gc::AnimationFrameLoading>(c->control);
  EXPECT_EQ(f.transmission.image_id, 3u);
  EXPECT_EQ(f.create_frame, 4u);
  EXPECT_EQ(f.edit_frame, 5u);
  EXPECT_EQ(f.gap_ms, -1);
  EXPECT_EQ(f.background, 0xFF0000FFu);
  EXPECT_EQ(f.composition_mode, gc::CompositionMode::overwrite);

  c = parse("a=f,X=2");
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<gc::AnimationFrameLoading>(c->control).composition_mode,
            gc::CompositionMode::alpha_blend);

  // The same letters mean other things under a=a: s is the action instead of a width, v the loop
  // count instead of a height, and c the frame to show.
  c = parse("a=a,i=2,s=3,v=1,c=2,r=1,z=80");
  ASSERT_TRUE(c);
  const auto& a = std::get<gc::AnimationControl>(c->control);
  EXPECT_EQ(a.action, gc::AnimationControl::AnimationAction::run);
  EXPECT_EQ(a.loops, 1u);
  EXPECT_EQ(a.current_frame, 2u);
  EXPECT_EQ(a.gap_ms, 80);
  // An unknown action still parses and is marked invalid, so whoever executes the command has to
  // handle that value.
  c = parse("a=a,s=4");
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<gc::AnimationControl>(c->control).action,
            gc::AnimationControl::AnimationAction::invalid);

  // Here c is the destination and r the source, and X and Y are source edges. C=2 gives overwrite,
  // while X=2 in a=f gives blending, so the two modes cannot share one conversion.
  c = parse("a=c,i=1,c=2,r=1,x=1,y=2,w=3,h=4,X=5,Y=6,C=2");
  ASSERT_TRUE(c);
  const auto& k = std::get<gc::AnimationFrameComposition>(c->control);
  EXPECT_EQ(k.dest_frame, 2u);
  EXPECT_EQ(k.source_frame, 1u);
  EXPECT_EQ(k.left_edge, 5u);
  EXPECT_EQ(k.top_edge, 6u);
  EXPECT_EQ(k.composition_mode, gc::CompositionMode::overwrite);
}

TEST(GraphicsCommand, PayloadLimit) {
  // Exactly the limit is accepted, one more byte refused, bytewise or in a run.
  for (bool bytewise : {false, true}) {
    // The limit counts base64 characters, not decoded bytes: these 8 decode to 6.
    EXPECT_TRUE(parse("i=1;AAAAAAAA", 8, bytewise));
    auto r = parse("i=1;AAAAAAAAA", 8, bytewise);
    ASSERT_FALSE(r);
    // Nine characters are no valid base64 length either, so this error shows that the limit is
    // applied before decoding.
    EXPECT_EQ(r.error(), Error::OutOfMemory);
  }
}

TEST(GraphicsCommand, ResponseEncoding) {
  struct Case {
    gc::Response r;
    std::string_view want;
  };
  // The numbers are image id, image number, placement and frame, written as i, I, p and r with
  // zeros left out. Without an id or number nothing is written, even for an error with a
  // placement, since the program could not tell which image is meant.
  const Case cases[] = {
      {{"OK", 0, 0, 0, 0}, ""},
      {{"EINVAL: invalid data", 0, 0, 3, 0}, ""},
      {{"OK", 0, 7, 0, 0}, "\033_GI=7;OK\033\\"},
      {{"OK", 31, 0, 2, 0}, "\033_Gi=31,p=2;OK\033\\"},
      {{"OK", 5, 0, 0, 0}, "\033_Gi=5;OK\033\\"},
      {{"EINVAL: invalid data", 5, 0, 0, 0}, "\033_Gi=5;EINVAL: invalid data\033\\"},
      {{"OK", 1, 2, 3, 4}, "\033_Gi=1,I=2,p=3,r=4;OK\033\\"},
  };
  for (const auto& c : cases) {
    std::string out;
    c.r.encode(out);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace graphics_command_test
