// The launch diagnostics wire: references, the exact frames written, the
// decoder fed whole, byte by byte and two frames at once, refused frames
// that leave it failed, the observation's states, and the assignment a
// launched process reads.
#include <gtest/gtest.h>

#include <string>

#include "ssh/launch_diagnostics_launcher.h"
#include "ssh/launch_diagnostics_wire.h"

namespace launch_diagnostics_wire_test {

namespace wire = kel::launch_diagnostics_wire;
using kel::Error;

// A well-formed reference: 32 lowercase hex digits. The tests derive the malformed ones from it by
// changing its length or its case.
constexpr std::string_view kRef = "0123456789abcdef0123456789abcdef";

// Builds a frame independently of the encoder under test: four length bytes, highest first, then
// the body. A body of 300 bytes gets 0, 0, 1, 44, since 300 = 1 * 256 + 44; each cast keeps the
// low eight bits of its shift.
std::string frameOf(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + std::string(body);
}

// The argument starts with the quoted kind and may go on with further members; the closing brace
// is added here. `"ready","slot":31` thus ends the object as `"kind":"ready","slot":31}`. Member
// order matters, because encoded frames are compared byte for byte.
std::string body(std::string_view kind_and_rest) {
  return "{\"v\":1,\"attempt\":\"" + std::string(kRef) + "\",\"kind\":" + std::string(kind_and_rest) + "}";
}

wire::Reference ref() { return *wire::Reference::parse(kRef); }

TEST(LaunchDiagnosticsWire, References) {
  EXPECT_TRUE(wire::Reference::parse(kRef));
  // One digit short, one digit too many, uppercase letters, and the right length with a letter
  // outside hex.
  const std::string bads[] = {std::string(kRef).substr(1), std::string(kRef) + "0",
                              "0123456789ABCDEF0123456789abcdef", std::string(32, 'g')};
  for (const std::string& bad : bads) {
    auto r = wire::Reference::parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), Error::InvalidObservation);
  }
  const auto fresh = wire::Reference::fresh();
  EXPECT_TRUE(wire::Reference::parse(fresh.view()));
  EXPECT_NE(fresh, wire::Reference::fresh());
}

TEST(LaunchDiagnosticsWire, FramesAsWrittenAndRead) {
  // Each row pairs a message with the exact body it must encode to. For the two parser outcomes
  // the message holds only verb and outcome, so the encoder supplies the option and reason text
  // itself.
  struct Row {
    wire::Message message;
    std::string text;
  } rows[] = {
      {{ref(), wire::Begin{wire::Verb::attach}}, body(R"("begin","verb":"attach")")},
      {{ref(), wire::Ready{31}}, body(R"("ready","slot":31)")},
      {{ref(), wire::OutcomeBody{wire::Verb::watch, wire::Outcome::session_admitted}},
       body(R"("session_admitted","verb":"watch")")},
      {{ref(), wire::OutcomeBody{wire::Verb::attach, wire::Outcome::parser_refused}},
       body(R"("parser_refused","verb":"attach","option":"--local-only","reason":"unknown_option")")},
      {{ref(), wire::OutcomeBody{wire::Verb::attach, wire::Outcome::parser_error}},
       body(R"("parser_error","verb":"attach","reason":"invalid_arguments")")},
  };
  std::string all;
  for (const auto& row : rows) {
    std::array<char, wire::kFrameMax> storage{};
    auto frame = wire::encode(row.message, storage);
    ASSERT_TRUE(frame);
    const std::string expected = frameOf(row.text);
    EXPECT_EQ(std::string(frame->data(), frame->size()), expected);
    all += expected;

    wire::Decoder whole;
    std::size_t used = 0;
    auto got = whole.feed(expected, used);
    ASSERT_TRUE(got && *got) << row.text;
    EXPECT_EQ(**got, row.message);
    EXPECT_EQ(used, expected.size());

    wire::Decoder bytewise;
    // An empty success means that more bytes are needed and is not an error. Each call takes its
    // one byte, and only the last byte of the frame yields the message, so even a length split
    // over four reads must be kept between calls.
    for (std::size_t i = 0; i < expected.size(); ++i) {
      std::size_t c = 0;
      auto r = bytewise.feed(expected.substr(i, 1), c);
      ASSERT_TRUE(r) << row.text << " at " << i;
      EXPECT_EQ(c, 1u);
      EXPECT_EQ(r->has_value(), i + 1 == expected.size()) << row.text << " at " << i;
      if (*r) {
        EXPECT_EQ(**r, row.message);
      }
    }
  }
  // Frames back to back: one message per call, `consumed` pointing past it.
  wire::Decoder stream;
  // The decoder gets all remaining frames each time but must stop at the end of the first. Cutting
  // off `used` bytes puts the next frame at the front, and one decoder serves all rows, so it has
  // to start over cleanly after a message.
  std::string_view rest = all;
  for (const auto& row : rows) {
    std::size_t used = 0;
    auto got = stream.feed(rest, used);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, row.message);
    rest.remove_prefix(used);
  }
  EXPECT_TRUE(rest.empty());
}

TEST(LaunchDiagnosticsWire, RefusedFramesLeaveTheDecoderFailed) {
  const std::string ok = frameOf(body(R"("ready","slot":3)"));
  // The sizes are passed explicitly because the texts contain zero bytes, which would otherwise
  // end them at once. The first frame announces no body; the second announces 0x0201 = 513 bytes
  // and brings them.
  std::string lengths[] = {std::string("\0\0\0\0", 4), std::string("\0\0\x02\x01", 4) + std::string(513, ' ')};
  // These get a correct length from frameOf, so it is the content that is refused: an unknown
  // member, slot 32 where 31 is the highest, a number sent as text, nested values, unknown words,
  // another version, an uppercase reference. The last is cut-off JSON whose length matches, so the
  // decoder must refuse it and not wait for the rest.
  std::string bodies[] = {
      body(R"("ready","slot":3,"extra":1)"),
      body(R"("ready","slot":32)"),
      body(R"("ready","slot":"3")"),
      body(R"("begin","verb":"attach","x":[1])"),
      body(R"("begin","verb":{"a":1})"),
      body(R"("begin","verb":"shell")"),
      body(R"("parser_refused","verb":"attach","option":"--other","reason":"unknown_option")"),
      body(R"("parser_error","verb":"attach","reason":"other")"),
      body(R"("later","verb":"attach")"),
      R"({"v":2,"attempt":"0123456789abcdef0123456789abcdef","kind":"begin","verb":"attach"})",
      R"({"v":1,"attempt":"0123456789ABCDEF0123456789abcdef","kind":"begin","verb":"attach"})",
      "{\"v\":1",
  };
  std::vector<std::string> frames(std::begin(lengths), std::end(lengths));
  for (const auto& b : bodies) frames.push_back(frameOf(b));
  for (const auto& f : frames) {
    wire::Decoder d;
    std::size_t used = 0;
    auto r = d.feed(f, used);
    // The failure text skips the four length bytes, which are not printable.
    ASSERT_FALSE(r) << f.substr(4);
    EXPECT_EQ(r.error(), Error::InvalidObservation);
    EXPECT_TRUE(d.failed());
    // A fresh decoder would accept this frame. After a refusal the position in the stream can't be
    // relied on, so nothing more is decoded and reading on takes a new decoder.
    EXPECT_FALSE(d.feed(ok, used)) << "a failed decoder stays failed";
  }
}

TEST(LaunchDiagnosticsWire, ObservationStates) {
  const wire::Message ready{ref(), wire::Ready{4}};
  const wire::Message admitted{ref(), wire::OutcomeBody{wire::Verb::attach, wire::Outcome::session_admitted}};
  const wire::Message watch_admitted{ref(), wire::OutcomeBody{wire::Verb::watch, wire::Outcome::session_admitted}};
  const wire::Message begin{ref(), wire::Begin{wire::Verb::attach}};
  auto other = wire::Reference::fresh();

  wire::Observation o{ref(), wire::Verb::attach, {}};
  // The valid course for an attempt is ready, then one outcome. The same outcome a second time
  // makes the observation invalid, even though it agrees with the first.
  o.accept(ready);
  ASSERT_TRUE(std::holds_alternative<wire::Observation::ReadyState>(o.state));
  EXPECT_EQ(std::get<wire::Observation::ReadyState>(o.state).slot, 4);
  o.accept(admitted);
  EXPECT_TRUE(std::holds_alternative<wire::Observation::Outcomed>(o.state));
  o.accept(admitted);
  EXPECT_TRUE(std::holds_alternative<wire::Observation::Invalid>(o.state));

  // Each sequence breaks one rule: begin is not accepted by an observation even with the right
  // verb and reference, an outcome must carry the observed verb, and a message must carry the
  // observed reference.
  for (const auto& steps : std::vector<std::vector<wire::Message>>{
           {begin}, {ready, watch_admitted}, {wire::Message{other, wire::Ready{1}}}}) {
    wire::Observation p{ref(), wire::Verb::attach, {}};
    for (const auto& m : steps) p.accept(m);
    EXPECT_TRUE(std::holds_alternative<wire::Observation::Invalid>(p.state));
  }
}

TEST(LaunchDiagnosticsWire, Assignments) {
  const std::string r(kRef);
  // The form is slot, colon, reference. Slots run from 0 to 31 in plain decimal, so "07" is
  // refused although 7 is in range; so are a sign, a missing slot, a missing colon and a reference
  // one digit short.
  struct Row {
    std::string value;
    std::optional<std::uint8_t> slot;
  } rows[] = {{"0:" + r, 0}, {"31:" + r, 31}, {"7:" + r, 7}, {"07:" + r, std::nullopt}, {"32:" + r, std::nullopt},
              {"-1:" + r, std::nullopt}, {":" + r, std::nullopt}, {"3" + r, std::nullopt},
              {"3:" + r.substr(1), std::nullopt}, {"100:" + r, std::nullopt}};
  for (const auto& row : rows) {
    auto a = kel::launch_diagnostics_launcher::parseAssignment(row.value);
    ASSERT_EQ(a.has_value(), row.slot.has_value()) << row.value;
    if (a) {
      EXPECT_EQ(a->slot, *row.slot);
      EXPECT_EQ(a->attempt, ref());
    }
  }
  auto path = kel::launch_diagnostics_launcher::socketPath("/home/u/.kel", 12);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "/home/u/.kel/launch-diagnostics/12.sock");
  // 80 bytes of home, 20 for the directory with its slashes and 7 for "31.sock" make 107, more
  // than socketPath accepts. The path is refused, not cut, since a cut path would name another
  // socket.
  EXPECT_EQ(kel::launch_diagnostics_launcher::socketPath(std::string(80, 'h'), 31).error(), Error::PathTooLong);
}

}  // namespace
