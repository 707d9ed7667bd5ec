// The sender's side of relaying: the shells of a shell list reply, the
// forwarding word, the full rendering for people, and a forwarded claim.
#include <gtest/gtest.h>

#include "relay/relay_provenance.h"
#include "relay/relay_sender.h"

namespace kel::relay_sender {
namespace relay_sender_test {

using relay_provenance::Sender;

// Takes the labels in their compact form, with keys in ascending order, as the envelope carries
// them.
Sender shellSender(std::string labels) {
  Sender s;
  s.kind = Sender::Kind::shell;
  s.host = "box";
  s.backing = "s1.g2";
  s.labels = std::move(labels);
  return s;
}

TEST(RelayShells, ParsesPidsAndLabelsAndRefusesWrongShapes) {
  // The shells come from shell_pids, as the empty shells list shows. The three vectors run
  // parallel, and null labels become an empty text so that the positions stay aligned.
  auto s = Shells::parse(
      "{\"shells\":[],\"shell_pids\":{\"s1.g1\":41,\"s2.g1\":42},"
      "\"shell_meta\":{\"s1.g1\":{\"labels\":\"a=1\",\"cwd\":\"/x\"},\"s2.g1\":{\"labels\":null}}}");
  ASSERT_TRUE(s) << errorName(s.error());
  EXPECT_EQ(s->backings, (std::vector<std::string>{"s1.g1", "s2.g1"}));
  EXPECT_EQ(s->pids, (std::vector<std::int32_t>{41, 42}));
  EXPECT_EQ(s->labels, (std::vector<std::string>{"a=1", ""}));
  // A reply without shell_pids has its own error, apart from one where the key is there with a
  // wrong shape.
  EXPECT_EQ(Shells::parse("{\"shells\":[]}").error(), Error::DaemonPredatesShellPids);
  // A pid must be a positive number that fits 32 signed bits: 0 is refused, and so is 2147483648,
  // one past the largest.
  for (const char* bad : {"[]", "nope", "{\"shell_pids\":[]}", "{\"shell_pids\":{\"s1.g1\":0}}",
                          "{\"shell_pids\":{\"s1.g1\":2147483648}}", "{\"shell_pids\":{\"s1.g1\":\"7\"}}",
                          "{\"shell_pids\":{},\"shell_meta\":[]}",
                          "{\"shell_pids\":{\"s1.g1\":7},\"shell_meta\":{\"s1.g1\":[]}}",
                          "{\"shell_pids\":{\"s1.g1\":7},\"shell_meta\":{\"s1.g1\":{\"labels\":3}}}"}) {
    EXPECT_EQ(Shells::parse(bad).error(), Error::MalformedShellList) << bad;
  }
}

TEST(RelayWord, RoundTripsEveryRemainderAndRefusesBadWords) {
  // The last three labels grow by one byte each, so the envelope's length takes every remainder by
  // 3 and each possible ending of the word is tried.
  for (std::string labels : {"", "a=1", "a=12", "a=123"}) {
    Sender s = shellSender(labels);
    std::string word = encodeWord(s);
    EXPECT_EQ(word.find_first_of("+/="), std::string::npos) << word;
    auto bytes = decodeWordBytes(word);
    ASSERT_TRUE(bytes);
    auto back = relay_provenance::parseSenderEnvelope(*bytes);
    ASSERT_TRUE(back) << *bytes;
    EXPECT_EQ(*back, s);
  }
  // Five characters leave one over after a group of four, and its 6 bits cannot hold a byte.
  for (const char* bad : {"", "abcde", "ab+d", "ab=d", "ab d"}) EXPECT_FALSE(decodeWordBytes(bad)) << bad;
  // The characters and the length, 4 * 8193, are well formed, so it is the size that is refused.
  EXPECT_FALSE(decodeWordBytes(std::string(32772, 'A')));
  // A final group whose spare bits are set is not the spelling of any bytes.
  EXPECT_FALSE(decodeWordBytes("AB"));
  EXPECT_TRUE(decodeWordBytes("AA"));
}

TEST(RelaySenderText, FullFormDecodesLabelsAndMarksForwardedClaims) {
  std::string out;
  // This form spells the labels out as an object, while the envelope keeps them as one compact
  // string.
  relay_provenance::writeSender(out, shellSender("a=1,b=<2>"), relay_provenance::Escaping::standard);
  EXPECT_EQ(out, "{\"kind\":\"shell\",\"host\":\"box\",\"backing\":\"s1.g2\",\"labels\":{\"a\":\"1\",\"b\":\"<2>\"}}");
  out.clear();
  // With 1 as the last argument only the first of the two labels is written, and labels_truncated
  // tells the reader that the object is not complete.
  relay_provenance::writeSender(out, shellSender("a=1,b=2"), relay_provenance::Escaping::context, 1);
  EXPECT_EQ(out,
            "{\"kind\":\"shell\",\"host\":\"box\",\"backing\":\"s1.g2\",\"labels\":{\"a\":\"1\"},\"labels_truncated\":1}");

  // The sender keeps its own kind and fields when forwarded. Writing wraps them as claimed and
  // puts hop outside, so the address is not part of the claim.
  Sender fwd = shellSender("a=1");
  fwd.forwarded = true;
  fwd.hop = "10.0.0.7";
  std::string env;
  relay_provenance::writeSenderEnvelope(env, fwd);
  EXPECT_EQ(env,
            "{\"kind\":\"forwarded\",\"verified\":false,\"hop\":\"10.0.0.7\",\"claimed\":{\"kind\":\"shell\",\"host\":"
            "\"box\",\"backing\":\"s1.g2\",\"labels\":\"a=1\"}}");
  auto back = relay_provenance::parseSenderEnvelope(env);
  ASSERT_TRUE(back) << errorName(back.error());
  EXPECT_EQ(*back, fwd);
  // A forwarded word can never be made to read as observed here: the word
  // carries only a claim, and a claim that says it was verified is refused.
  EXPECT_FALSE(relay_provenance::parseSenderEnvelope(
      "{\"kind\":\"forwarded\",\"verified\":true,\"claimed\":{\"kind\":\"outside\",\"host\":\"box\"}}"));
  out.clear();
  relay_provenance::writeSender(out, fwd, relay_provenance::Escaping::standard);
  EXPECT_TRUE(out.starts_with("{\"kind\":\"forwarded\",\"verified\":false,\"hop\":\"10.0.0.7\",\"claimed\":{\"kind\":\"shell\""))
      << out;
}

}  // namespace
}  // namespace kel::relay_sender
