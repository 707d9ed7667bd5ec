/*
 * Checks the parser for kel_history commands, which turns a begin, page, end or invalid payload
 * into one value. The helpers build a record, wrap it as a page payload, run it through a fresh
 * parser and flatten the outcome to a line of text, so the tables compare strings. Bytes go in
 * through feed() or feedSlice(), and complete() then gives the verdict. The tests pin number
 * syntax, the size limits around a page, and that the way input is split does not change the
 * result.
 */
#include "terminal/protocols/apc/kel_history.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/base64.h"

namespace kh = kel::terminal::apc::kel_history;
using kel::Error;

namespace kel_history_test {

constexpr std::string_view kNonce = "0123456789abcdef";

std::string b64(const std::vector<std::uint8_t>& in) { return kel::test::base64Encode(in); }

std::vector<std::uint8_t> record(std::uint32_t payload_len, std::uint16_t tag = 3) {
  // The cast to size_t makes the sum 64 bits wide on 64-bit platforms; in 32 bits a length near
  // the top of the range would wrap to a tiny buffer.
  std::vector<std::uint8_t> r(10 + std::size_t{payload_len});
  r[0] = tag & 0xFF;
  r[1] = tag >> 8;
  // The length goes in low byte first: 30 is stored as 1E 00 00 00 in bytes 2 to 5. Bytes 6 to 9
  // of the header stay zero.
  for (int i = 0; i < 4; ++i) r[2 + i] = (payload_len >> (8 * i)) & 0xFF;
  // A changing pattern rather than one repeated value, so a lost or shifted byte shows up when
  // records are compared. The first payload byte is 10 * 31 = 310, stored as 54.
  for (std::size_t i = 10; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i * 31);
  return r;
}

std::string page(const std::vector<std::uint8_t>& rec) {
  return "p;" + std::string(kNonce) + ";" + b64(rec);
}

// A command as one line, for comparing outcomes.
std::string describe(const kel::Result<kh::Command>& r) {
  if (!r) return std::string("error ") + std::string(kel::errorName(r.error()));
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, kh::Command::Begin>) {
          return "begin " + std::to_string(c.nonce) + " " + std::to_string(c.history_rows) + " " +
                 std::to_string(c.cols);
        } else if constexpr (std::is_same_v<T, kh::Command::Page>) {
          return "page " + std::to_string(c.nonce) + " " + std::to_string(c.record.size()) + " " +
                 std::to_string(c.apc_bytes) + " " + std::to_string(c.charged_aux_bytes);
        } else if constexpr (std::is_same_v<T, kh::Command::End>) {
          return "end " + std::to_string(c.nonce) + (c.truncated ? " truncated" : "");
        } else {
          // Indexed by the numeric value of the reason, so the order of these strings must follow
          // the order of the enum.
          static constexpr const char* reasons[] = {"malformed", "record_too_large", "apc_too_large"};
          return "invalid " + std::to_string(c.nonce) + " " + reasons[static_cast<int>(c.reason)];
        }
      },
      r->v);
}

// Uses a new parser per call, so no state leaks between cases. A failure while feeding is passed
// on in the same form as one from complete().
kel::Result<kh::Command> feed(std::string_view payload, std::size_t max = kh::kDefaultMaxBytes) {
  kh::CommandParser p(max);
  auto fed = p.feedSlice(payload);
  if (!fed) return kel::fail(fed.error());
  return p.complete();
}

// The nonce travels as 16 hex digits but describe() prints the parsed number in decimal, here
// 81985529216486895.
const std::string kN = std::to_string(0x0123456789abcdefull);

TEST(KelHistory, ShortCommands) {
  struct Case {
    std::string payload;
    std::string want;
  };
  const std::string nonce(kNonce);
  // Two kinds of refusal are told apart. A page whose nonce can be read gives "invalid" with that
  // nonce, while an unreadable nonce or a bad command of another type gives a plain error. The
  // numeric limits are tested at both sides: 65535 columns pass and 65536 do not. Underscores
  // count as separators between digits, not at either end.
  const Case cases[] = {
      {"b;" + nonce + ";100;80", "begin " + kN + " 100 80"},
      {"b;" + nonce + ";1_0_0;8_0", "begin " + kN + " 100 80"},
      {"b;" + nonce + ";18446744073709551615;65535", "begin " + kN + " 18446744073709551615 65535"},
      {"b;" + nonce + ";100;0", "error InvalidFormat"},
      {"b;" + nonce + ";;80", "error InvalidFormat"},
      {"b;" + nonce + ";100;80;1", "error InvalidFormat"},
      {"b;" + nonce + ";100;65536", "error InvalidFormat"},
      {"b;" + nonce + ";18446744073709551616;80", "error InvalidFormat"},
      {"b;" + nonce + ";+100;80", "error InvalidFormat"},
      {"b;" + nonce + ";_100;80", "error InvalidFormat"},
      {"b;" + nonce + ";100_;80", "error InvalidFormat"},
      {"b;" + nonce.substr(1) + ";100;80", "error InvalidFormat"},
      {"b;" + nonce + "0;100;80", "error InvalidFormat"},
      {"b;0123456789ABCDEF;100;80", "error InvalidFormat"},  // upper case: no command
      {"e;" + nonce, "end " + kN},
      {"e;" + nonce + ";truncated", "end " + kN + " truncated"},
      {"e;" + nonce + ";truncate", "error InvalidFormat"},
      {"e;" + nonce + ";truncatedx", "error InvalidFormat"},
      {"e;0123456789ABCDEF", "error InvalidFormat"},
      {"x;" + nonce, "error InvalidFormat"},
      {"e", "error InvalidFormat"},
      {"", "error InvalidFormat"},
      {"p;" + nonce, "invalid " + kN + " malformed"},
      // Shorter than the fixed page header: refused, never decoded unchecked.
      {"p;" + nonce + ";AAAA", "invalid " + kN + " malformed"},
      {"p;0123456789ABCDEF;AAAA", "error InvalidFormat"},
      // Begin and end commands live in the 128-byte inline buffer.
      {"e;" + nonce + std::string(120, 'x'), "error InvalidFormat"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(feed(c.payload)), c.want) << c.payload;
  }
  // The protocol limit applies to non-page payloads too.
  EXPECT_EQ(describe(feed("e;" + nonce, 10)), "error InvalidFormat");
}

TEST(KelHistory, Pages) {
  const auto rec = record(30);
  const std::string p = page(rec);
  // The prefix is 2 + 16 + 1 = 19 bytes. The record has 10 + 30 = 40 bytes, which base64 turns
  // into 4 * 14 = 56 characters, so the page is 75 bytes long.
  const std::size_t expected = 19 + 4 * ((30 + 10 + 2) / 3);
  ASSERT_EQ(p.size(), expected);
  auto r = feed(p);
  // The charge is the APC text plus the decoded record: 75 + 40 = 115.
  EXPECT_EQ(describe(r), "page " + kN + " 40 " + std::to_string(expected) + " " +
                             std::to_string(expected + 40));
  EXPECT_EQ(std::get<kh::Command::Page>(r->v).record, rec);

  struct Case {
    std::string payload;
    std::string want;
  };
  std::string bad_semi = p;
  // Index 18 is the separator after the nonce, which fills indexes 2 to 17. Index 20 below is
  // inside the base64 and index 3 inside the nonce.
  bad_semi[18] = ':';
  std::string bad_b64 = p;
  bad_b64[20] = '*';
  std::string bad_nonce = p;
  bad_nonce[3] = 'G';
  const Case cases[] = {
      {page(record(30, 4)), "invalid " + kN + " malformed"},
      {p + "A", "invalid " + kN + " apc_too_large"},
      {p.substr(0, p.size() - 1), "invalid " + kN + " malformed"},
      {bad_semi, "invalid " + kN + " malformed"},
      {bad_b64, "invalid " + kN + " malformed"},
      {bad_nonce, "error InvalidFormat"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(feed(c.payload)), c.want);

  // A page larger than the protocol limit is refused as too large for the APC.
  EXPECT_EQ(describe(feed(p, p.size() - 1)), "invalid " + kN + " apc_too_large");
  // Eighteen bytes hold just the type and the nonce, so the refusal can still name the nonce.
  EXPECT_EQ(describe(feed(p, 18)), "invalid " + kN + " apc_too_large");
}

TEST(KelHistory, LargestPageAndOneMore) {
  const auto rec = record(kh::kMaxRecordPayload);
  const std::string p = page(rec);
  ASSERT_EQ(p.size(), kh::kDefaultMaxBytes);
  auto r = feed(p);
  ASSERT_TRUE(r);
  const auto* pg = std::get_if<kh::Command::Page>(&r->v);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->record.size(), kh::kMaxRecordBytes);
  EXPECT_EQ(pg->apc_bytes, kh::kDefaultMaxBytes);

  // The header alone announces one byte more: refused before buffering.
  auto head = record(kh::kMaxRecordPayload + 1);
  // Twelve bytes encode to 16 characters without padding, so the "AAAA" after them continues the
  // same base64 text. Far fewer bytes arrive than the header announces, which shows that the
  // verdict comes from the length field.
  head.resize(12);
  EXPECT_EQ(describe(feed("p;" + std::string(kNonce) + ";" + b64(head) + "AAAA")),
            "invalid " + kN + " record_too_large");
}

TEST(KelHistory, EverySplitGivesTheSameResult) {
  const std::vector<std::string> payloads = {
      page(record(50)), page(record(50)) + "AAAA", "b;" + std::string(kNonce) + ";7;9",
      "e;" + std::string(kNonce) + ";truncated", page(record(3, 9))};
  std::mt19937 rng(7);
  for (const auto& payload : payloads) {
    const std::string want = describe(feed(payload));
    // Byte by byte.
    kh::CommandParser bytewise;
    // Feeding must succeed even for payloads that end up refused; the refusal is reported by
    // complete().
    for (char c : payload) ASSERT_TRUE(bytewise.feed(static_cast<std::uint8_t>(c)));
    EXPECT_EQ(describe(bytewise.complete()), want);
    // Random splits.
    for (int round = 0; round < 20; ++round) {
      kh::CommandParser p;
      std::size_t off = 0;
      while (off < payload.size()) {
        // The modulo can give 0, so empty slices are fed too and must change nothing. The fixed
        // seed repeats the same splits on each run.
        const std::size_t n = std::min<std::size_t>(payload.size() - off, rng() % 40);
        ASSERT_TRUE(p.feedSlice(std::string_view(payload).substr(off, n)));
        off += n;
      }
      EXPECT_EQ(describe(p.complete()), want);
    }
  }
}

}  // namespace kel_history_test
