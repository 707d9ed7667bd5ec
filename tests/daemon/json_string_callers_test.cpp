// Each writer of a JSON string keeps the policy its files and peers have always
// read: the writer's bytes equal the named policy's for every string of one
// and two bytes and for runs of the bytes the policies tell apart. The bytes
// of each policy are pinned in tests/base/strict_json_test.cpp.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/app_control.h"
#include "attention/attention.h"
#include "base/observability.h"
#include "base/strict_json.h"
#include "daemon/shell_labels.h"
#include "daemon/surface_events.h"
#include "relay/relay_provenance.h"
#include "state/session_state.h"
#include "state/watch.h"

namespace kel {
namespace json_string_callers_test {

namespace sp = strict_json::string_policy;

std::string policy(std::string_view s, const strict_json::StringPolicy& p) {
  std::string out;
  strict_json::writeString(out, s, p);
  return out;
}

std::vector<std::string> inputs() {
  std::vector<std::string> v;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) v.push_back(std::string{static_cast<char>(a), static_cast<char>(b)});
  }
  std::mt19937 rng(7);
  static constexpr char kAlphabet[] =
      "a\"\\\x01\x08\x0c\t\n\r\x1f\x7f&<>\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff\xed\xa0\x80\xc2\x85";
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    const int n = static_cast<int>(rng() % 14);
    for (int k = 0; k < n; ++k) s.push_back(kAlphabet[rng() % (sizeof kAlphabet - 1)]);
    v.push_back(s);
  }
  return v;
}

TEST(JsonStringCallers, EachWriterKeepsItsPolicy) {
  for (const std::string& s : inputs()) {
    std::string out;
    log::writeJsonString(out, s);
    ASSERT_EQ(out, policy(s, sp::kBytes)) << "log line";
    out.clear();
    app_control::appendJsonString(out, s);
    ASSERT_EQ(out, policy(s, sp::kBytes)) << "app control";
    out.clear();
    attention::appendJsonString(out, s);
    ASSERT_EQ(out, policy(s, sp::kUtf8Checked)) << "attention";
    out.clear();
    shell_labels::appendJsonString(out, s);
    ASSERT_EQ(out, policy(s, sp::kNoDel)) << "shell labels";
    out.clear();
    relay_provenance::writeJsonString(out, s);
    ASSERT_EQ(out, policy(s, sp::kNoDel)) << "sender";
    out.clear();
    relay_provenance::writeJsonString(out, s, relay_provenance::Escaping::context);
    ASSERT_EQ(out, policy(s, sp::kMarkup)) << "sender in context";
    out.clear();
    session_state::writeJsonString(out, s);
    ASSERT_EQ(out, policy(s, sp::kSurrogateEscape)) << "session state";
    out.clear();
    if (watch::appendJsonString(out, s)) {
      ASSERT_EQ(out, policy(s, sp::kShortForms)) << "watch journal";
    }
    std::string event = "\"";
    ASSERT_TRUE(surface_events::writeJsonEscaped(
        [&](std::string_view piece) -> Result<void> {
          event.append(piece);
          return {};
        },
        s));
    ASSERT_EQ(event + "\"", policy(s, sp::kNoDel)) << "surface event";
  }
}

}  // namespace
}  // namespace kel
