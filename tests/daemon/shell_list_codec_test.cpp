// The client's readers of a shell_list reply, on replies written here and on
// one the real server wrote.
#include <gtest/gtest.h>

#include "daemon/shell_rpc.h"

namespace kel::shell_rpc {
namespace shell_list_codec_test {

using session_state::json::parse;

TEST(ShellListCodec, RefusalsAndShape) {
  const std::string refused = "{\"error\":\"" + std::string(80, 'x') + "\"}";
  EXPECT_EQ(parseShellListNames(refused, "").error(), Error::RpcError);
  EXPECT_EQ(parseShellProbeOutcome(refused, "s1").error(), Error::RpcError);
  EXPECT_EQ(parseShellListReservations(refused).error(), Error::RpcError);
  EXPECT_EQ(parseShellAdvertisedPrefixes(refused).error(), Error::RpcError);
  auto token = readShellListRefusal(refused);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->slice(), std::string(64, 'x'));
  EXPECT_FALSE(readShellListRefusal("{\"error\":5}"));
  EXPECT_FALSE(readShellListRefusal("not json"));
  EXPECT_EQ(parseShellListNames("[]", "").error(), Error::InvalidShellListResponse);
  EXPECT_EQ(parseShellListNames("{}", "").error(), Error::InvalidShellListResponse);
  EXPECT_EQ(parseShellListNames("{\"shells\":[],\"shells\":[]}", "").error(), Error::DuplicateField);
}

TEST(ShellListCodec, NamesUnderAPrefix) {
  const std::string reply =
      "{\"shells\":[\"s1.g1\",{\"backing_id\":7,\"handle\":\"s2\"},{\"durableId\":\"w3.g1\"},\"p9.g1\"],"
      "\"shell_identity\":{\"w3.g1\":{\"shellPrefix\":\"p\"}}}";
  EXPECT_EQ(*parseShellListNames(reply, ""), (std::vector<std::string>{"s1.g1", "w3.g1", "p9.g1"}));
  EXPECT_EQ(*parseShellListNames(reply, "p"), (std::vector<std::string>{"w3.g1", "p9.g1"}));
  EXPECT_EQ(*parseShellListNames(reply, "s"), (std::vector<std::string>{"s1.g1"}));
}

TEST(ShellListCodec, ProbeOutcomes) {
  const std::string reply =
      "{\"shells\":[\"s1.g1\",\"s2.g2\",{\"handle\":\"s3\",\"backing_id\":\"s3.g4\"}],"
      "\"shell_probe\":{\"s2.g2\":\"ConnectionRefused\",\"s3.g4\":\"Timeout\"}}";
  using K = ShellProbeOutcome::Kind;
  EXPECT_EQ(parseShellProbeOutcome(reply, "s1.g1")->kind, K::present);
  EXPECT_EQ(parseShellProbeOutcome(reply, "s9.g9")->kind, K::absent);
  EXPECT_EQ(parseShellProbeOutcome(reply, "s2.g2")->kind, K::connection_refused);
  auto other = parseShellProbeOutcome(reply, "s3.g4");
  EXPECT_EQ(other->kind, K::indeterminate);
  EXPECT_EQ(other->text, "Timeout");
  for (std::string bad : {"{\"shells\":[{\"handle\":\"s3\",\"backing_id\":\"s4.g1\"}]}", "{\"shells\":[\"a.b\"]}",
                          "{\"shells\":[1]}", "{\"shells\":[],\"shell_probe\":[]}",
                          "{\"shells\":[],\"shell_probe\":{\"s1.g1\":1}}"}) {
    EXPECT_EQ(parseShellProbeOutcome(bad, "s1.g1").error(), Error::InvalidShellListResponse) << bad;
  }
}

TEST(ShellListCodec, ReservationsPrefixesAndEpochs) {
  auto res = parseShellListReservations(
      "{\"shell_reservations\":{\"s2.g5\":{\"cwd\":\"/w\",\"shellPrefix\":\"p\"},\"s1.g3\":{\"cwd\":5},\"s0.g1\":1}}");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->size(), 3u);
  EXPECT_EQ((*res)[0].backing_id, "s2.g5");  // the reply's order
  EXPECT_EQ((*res)[0].cwd, std::optional<std::string>("/w"));
  EXPECT_EQ((*res)[0].shell_prefix, std::optional<std::string>("p"));
  EXPECT_EQ((*res)[1].cwd, std::nullopt);
  EXPECT_EQ((*res)[2].backing_id, "s0.g1");
  EXPECT_TRUE(parseShellListReservations("{}")->empty());

  auto one = parseShellAdvertisedPrefixes(
      "{\"shell_identity\":{\"s1.g1\":{\"shell_prefix\":\"a\"}},\"shellIdentity\":{\"s1.g1\":{}}}");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].shell_prefix, std::optional<std::string>("a"));
  EXPECT_EQ(parseShellAdvertisedPrefixes(
                "{\"shell_identity\":{\"s1.g1\":{\"shell_prefix\":\"a\"}},\"shellIdentity\":{\"s1.g1\":"
                "{\"shellPrefix\":\"b\"}}}")
                .error(),
            Error::ConflictingShellAdvertisedPrefix);
  EXPECT_EQ(parseShellAdvertisedPrefixes("{\"shell_identity\":{\"s1.g1\":3}}").error(),
            Error::InvalidShellIdentityPrefix);

  auto row = parse("{\"handle\":\"s1\",\"backing_id\":\"s1.g2\",\"creation_epoch\":\"e\",\"creationEpoch\":\"e\"}");
  EXPECT_EQ(*parseShellIdentityEpochRow(*row, "s1.g2"), std::optional<std::string_view>("e"));
  // Without "handle" the backing value stands for it, so a generation name alone fails.
  auto none = parse("{\"handle\":\"s1\",\"backing_id\":\"s1.g2\"}");
  auto no_epoch = parseShellIdentityEpochRow(*none, "s1.g2");
  ASSERT_TRUE(no_epoch);
  EXPECT_EQ(*no_epoch, std::nullopt);
  for (std::string bad : {"{\"backing_id\":\"s1.g2\",\"creation_epoch\":null}",
                          "{\"backing_id\":\"s1.g2\",\"creation_epoch\":\"a\",\"creationEpoch\":\"b\"}",
                          "{\"backing_id\":\"s1.g3\"}", "{\"handle\":\"s2\",\"backing_id\":\"s1.g2\"}"}) {
    auto v = parse(bad);
    EXPECT_EQ(parseShellIdentityEpochRow(*v, "s1.g2").error(), Error::InvalidShellIdentityEpoch) << bad;
  }

  std::vector<ShellCreationEpoch> epochs;
  ASSERT_TRUE(appendShellCreationEpoch(epochs, "s1.g2", "e1"));
  ASSERT_TRUE(appendShellCreationEpoch(epochs, "s1.g2", "e1"));
  EXPECT_EQ(epochs.size(), 1u);
  EXPECT_EQ(appendShellCreationEpoch(epochs, "s1.g2", "e2").error(), Error::ConflictingShellCreationEpoch);
}

TEST(ShellLabelCodec, RequestBytesAndReplyReading) {
  ShellLabelRequest req;
  req.backing_id = "s1.g2";
  req.assignments = {{"a", "1"}, {"b", "\"x\""}};
  EXPECT_EQ(shellLabelRequestJson(req),
            "{\"backing_id\":\"s1.g2\",\"expect_backing\":null,\"assignments\":[{\"key\":\"a\",\"value\":\"1\"},"
            "{\"key\":\"b\",\"value\":\"\\\"x\\\"\"}],\"expect_label\":null}");
  RefusalToken refusal;
  EXPECT_EQ(*parseShellLabelReply("{\"backing_id\":\"s1.g2\",\"labels\":\"a=1\"}", "s1.g2", &refusal),
            std::optional<std::string>("a=1"));
  EXPECT_EQ(*parseShellLabelReply("{\"backing_id\":\"s1.g2\",\"labels\":null}", "s1.g2", &refusal), std::nullopt);
  EXPECT_EQ(parseShellLabelReply("{\"error\":\"LabelMismatch\"}", "s1.g2", &refusal).error(), Error::LabelMismatch);
  EXPECT_EQ(parseShellLabelReply("{\"error\":\"Other\"}", "s1.g2", &refusal).error(), Error::LabelRefused);
  EXPECT_EQ(refusal.slice(), "Other");
  EXPECT_EQ(parseShellLabelReply("{\"error\":1}", "s1.g2", &refusal).error(), Error::RpcError);
  EXPECT_EQ(parseShellLabelReply("{\"backing_id\":\"s1.g3\",\"labels\":null}", "s1.g2", &refusal).error(),
            Error::InvalidLabelResponse);
  EXPECT_EQ(parseShellLabelReply("{\"backing_id\":\"s1.g2\",\"labels\":\"a=1,,\"}", "s1.g2", &refusal).error(),
            Error::MalformedWire);
  EXPECT_EQ(parseShellLabelReply("[]", "s1.g2", &refusal).error(), Error::InvalidLabelResponse);
}

}  // namespace
}  // namespace kel::shell_rpc
