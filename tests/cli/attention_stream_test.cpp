// The fleet attention stream's memory: what a cycle prints given what the
// earlier cycles printed.
#include "cli/attention_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kel::attention_stream {
namespace attention_stream_test {

HostSample up(std::string name) { return {std::move(name), {}}; }
HostSample down(std::string name, std::string reason, std::optional<std::string> ssh = std::nullopt) {
  return {std::move(name), {false, std::move(reason), std::move(ssh)}};
}
RowSample row(std::string host, std::string id, State s, std::optional<std::int64_t> ts = std::nullopt,
              std::optional<std::string> labels = std::nullopt) {
  RowSample r;
  r.host = std::move(host);
  r.backing_id = id;
  r.target = id;
  r.lifecycle = s;
  r.ts_s = ts;
  r.labels = std::move(labels);
  return r;
}

std::vector<std::string> lines(Stream& s, const Sample& sample, std::int64_t at = 5) {
  std::string out;
  EXPECT_EQ(s.process(sample, at, out), Stream::Outcome::ok);
  std::vector<std::string> v;
  for (std::size_t start = 0; start < out.size();) {
    const auto nl = out.find('\n', start);
    v.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return v;
}

TEST(AttentionStream, FirstCycleEpisodesAndGoneRows) {
  Stream s({});
  RowSample a = row("local", "s1.g1", State::blocked, 7);
  a.reason = "needs approval";
  auto first = lines(s, {{up("local")}, {a, row("local", "s2.g1", State::working)}});
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], R"({"kind":"host","host":"local","status":"connected","reason":null,"ssh_error":null,"at_ms":5})");
  EXPECT_EQ(first[1],
            R"({"kind":"attention","host":"local","backing_id":"s1.g1","target":"s1.g1","state":"blocked","previous":null,)"
            R"("reason":"needs approval","native_session":null,"labels":null,"ts_ms":7000,"at_ms":5})");
  EXPECT_NE(first[2].find(R"("state":"working","previous":null)"), std::string::npos) << first[2];

  // Nothing changed: nothing printed. A later blocked episode is a new line.
  EXPECT_TRUE(lines(s, {{up("local")}, {a, row("local", "s2.g1", State::working)}}).empty());
  a.ts_s = 9;
  auto again = lines(s, {{up("local")}, {a, row("local", "s2.g1", State::working)}});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].find(R"("state":"blocked","previous":"blocked")"), std::string::npos) << again[0];

  // A shell that ended is gone once, with nulls, then forgotten.
  auto gone = lines(s, {{up("local")}, {a}});
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0],
            R"({"kind":"attention","host":"local","backing_id":"s2.g1","target":"s2.g1","state":"gone","previous":"working",)"
            R"("reason":null,"native_session":null,"labels":null,"ts_ms":null,"at_ms":5})");
  auto back = lines(s, {{up("local")}, {a, row("local", "s2.g1", State::idle)}});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(back[0].find(R"("state":"idle","previous":null)"), std::string::npos) << back[0];
}

TEST(AttentionStream, UnreachableAndDeselectedHosts) {
  Stream s({});
  lines(s, {{up("box")}, {row("box", "s1.g1", State::done, 3)}});
  auto lost = lines(s, {{down("box", "ssh failed", "ConnectionRefused")}, {}});
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0], R"({"kind":"host","host":"box","status":"unreachable","reason":"ssh failed",)"
                     R"("ssh_error":{"operation":"ensureMaster","code":"ConnectionRefused"},"at_ms":5})");
  EXPECT_NE(lost[1].find(R"("state":"unknown","previous":"done")"), std::string::npos) << lost[1];
  EXPECT_NE(lost[1].find(R"("ts_ms":null)"), std::string::npos) << lost[1];
  // The same failure again is silent; another reason is a new host line only.
  EXPECT_TRUE(lines(s, {{down("box", "ssh failed", "ConnectionRefused")}, {}}).empty());
  auto other = lines(s, {{down("box", "ssh failed", "Timeout")}, {}});
  ASSERT_EQ(other.size(), 1u);
  EXPECT_NE(other[0].find(R"("code":"Timeout")"), std::string::npos);
  // Back: the host line, then the row from unknown.
  auto ok = lines(s, {{up("box")}, {row("box", "s1.g1", State::done, 3)}});
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_NE(ok[1].find(R"("state":"done","previous":"unknown")"), std::string::npos) << ok[1];
  // A host no longer selected is told once, and its shells become unknown.
  auto dropped = lines(s, {{}, {}});
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0], R"({"kind":"host","host":"box","status":"unreachable",)"
                        R"("reason":"host is no longer selected by this home","ssh_error":null,"at_ms":5})");
  EXPECT_TRUE(lines(s, {{}, {}}).empty());
}

TEST(AttentionStream, LabelFiltersAndTheRowLimit) {
  Stream s({"team=ops"});
  auto first = lines(s, {{up("local")},
                         {row("local", "s1.g1", State::working, std::nullopt, "team=ops,x=1"),
                          row("local", "s2.g1", State::working), row("local", "s3.g1", State::working, {}, "team=dev")}});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[1].find(R"("labels":{"team":"ops","x":"1"})"), std::string::npos) << first[1];
  // Losing the label drops the row without a line; regaining it is new.
  EXPECT_TRUE(lines(s, {{up("local")}, {row("local", "s1.g1", State::working, {}, "x=1")}}).empty());
  auto regained = lines(s, {{up("local")}, {row("local", "s1.g1", State::working, {}, "team=ops")}});
  ASSERT_EQ(regained.size(), 1u);
  EXPECT_NE(regained[0].find(R"("previous":null)"), std::string::npos);

  Stream big({});
  Sample many{{up("local")}, {}};
  for (std::size_t i = 0; i <= kRowsMax; ++i) many.rows.push_back(row("local", "s" + std::to_string(i + 1) + ".g1", State::idle));
  std::string out;
  EXPECT_EQ(big.process(many, 1, out), Stream::Outcome::too_many_rows);
  // The cycle's lines up to the last row it can remember are printed, then
  // the verb ends with the sentence.
  EXPECT_TRUE(out.starts_with(R"({"kind":"host","host":"local","status":"connected",)")) << out.substr(0, 200);
  EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')), kRowsMax + 1);
  EXPECT_NE(out.find(R"("backing_id":"s4096.g1")"), std::string::npos);
  EXPECT_EQ(out.find(R"("backing_id":"s4097.g1")"), std::string::npos);
  EXPECT_EQ(kTooManyRowsText, "watch --all tracks at most 4096 backings; narrow it with --label");
}

// A shell that lived between two samples: its first line and its gone line
// in one cycle, nothing remembered; not for a sampled or remembered row, a
// host that does not answer, or under a label filter it cannot match.
TEST(AttentionStream, ShellsThatLivedBetweenTwoSamples) {
  Stream s({});
  (void)lines(s, {{up("local"), down("far", "ssh failed")}, {row("local", "s1.g1", State::working)}});
  Sample sample{{up("local"), down("far", "ssh failed")}, {row("local", "s1.g1", State::working)}};
  sample.brief = {row("local", "s2.g2", State::none), row("local", "s1.g1", State::none),
                  row("far", "s3.g1", State::none), row("local", "s4.g1", State::none)};
  auto got = lines(s, sample);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NE(got[0].find(R"("backing_id":"s2.g2","target":"s2.g2","state":"none","previous":null)"),
            std::string::npos) << got[0];
  EXPECT_NE(got[1].find(R"("backing_id":"s2.g2","target":"s2.g2","state":"gone","previous":"none")"),
            std::string::npos) << got[1];
  EXPECT_NE(got[2].find(R"("backing_id":"s4.g1")"), std::string::npos) << got[2];
  EXPECT_NE(got[3].find(R"("backing_id":"s4.g1","target":"s4.g1","state":"gone")"), std::string::npos) << got[3];
  // Nothing of them was remembered.
  EXPECT_TRUE(lines(s, {{up("local"), down("far", "ssh failed")}, {row("local", "s1.g1", State::working)}}).empty());

  Stream filtered({"team=a"});
  Sample labelled{{up("local")}, {}};
  labelled.brief = {row("local", "s5.g1", State::none)};
  auto only_host = lines(filtered, labelled);
  ASSERT_EQ(only_host.size(), 1u);
  EXPECT_NE(only_host[0].find(R"("kind":"host")"), std::string::npos) << only_host[0];
}

TEST(AttentionStream, TargetsAndStates) {
  EXPECT_EQ(targetOf("local", "", "s1.g1"), "s1.g1");
  EXPECT_EQ(targetOf("lab", "localhost", "s1.g1"), "s1.g1");
  EXPECT_EQ(targetOf("lab", "::1", "s1.g1"), "s1.g1");
  EXPECT_EQ(targetOf("lab", "u@web1", "s1.g1"), "lab/s1.g1");
  EXPECT_EQ(stateOfAttention("error"), State::error);
  EXPECT_EQ(stateOfAttention("Blocked"), State::none);
  EXPECT_EQ(stateOfAttention(std::nullopt), State::none);
}

}  // namespace
}  // namespace kel::attention_stream
