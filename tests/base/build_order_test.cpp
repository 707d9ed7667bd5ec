/*
 * Tests how a build's identity is written, read back, ordered and shown to a user. The same
 * `Build` value passes through a one-line text marker, a binary record that wraps that line with a
 * digest, a JSON version reply and a two-line version text. Each reader is given valid input
 * beside near misses, since a damaged source must come out as unreadable or refused and not as
 * some other build. The SHA-256 tests cover the digest that the record cases rely on.
 */
#include "base/build_order.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/build_order_marker.h"
#include "base/executable_order.h"
#include "base/sha256.h"
#include "base/sha256_constexpr.h"
#include "base/version_verbose.h"

namespace kel::build_order {
namespace build_order_test {

using build_order_marker::Unmarked;
using build_order_marker::Unreadable;

// Takes the sha last so that it can be left out, while `Build::init` wants it second. Refused
// parts record a failure without ending the test, and a default `Build` stands in so that a table
// can still be built.
Build mk(std::string_view v, std::uint64_t commit, std::uint64_t build, std::string_view sha = "unknown") {
  auto b = Build::init(v, sha, commit, build);
  EXPECT_TRUE(b) << v;
  return b ? *b : Build{};
}

// The line is copied into a string because `buf` ends with this call.
std::string markerOf(const Build& b) {
  std::array<char, build_order_marker::kMarkerMax> buf{};
  return std::string(b.marker(buf));
}

// The 134 bytes are the 17 of "kel-build-order/1", then a space and 32 for the version, a space
// and 20 digits for each epoch, a space and 40 for the sha, and the newline: 17 + 33 + 21 + 21 +
// 41 + 1. Both epochs are chosen to have 20 digits, the most a 64-bit number can have.
TEST(BuildOrderMarker, MaximalLineRoundTripsAndOneMoreByteFails) {
  std::string v32 = "1.2.3-" + std::string(26, 'a');
  std::string sha40(40, 'f');
  Build b = mk(v32, UINT64_MAX, 10000000000000000000ull, sha40);
  std::string line = markerOf(b);
  EXPECT_EQ(line.size(), 134u);
  auto back = build_order_marker::parse(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
  EXPECT_FALSE(Build::init(v32 + "a", sha40, 1, 1));
  EXPECT_FALSE(build_order_marker::parse(line.substr(0, 17) + "a" + line.substr(17)));
}

TEST(BuildOrderMarker, ParseAndInitCases) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Leading zeros pass in the epochs but not in the version: "0010" is read, "01.2.3" and the
  // pre-release "01" are refused. 18446744073709551616 is one more than UINT64_MAX, so it must be
  // refused and not wrap to 0.
  const Case cases[] = {
      {"kel-build-order/1 1.2.3 10 0 unknown\n", true},
      {"kel-build-order/1 1.2.3 0010 00 abcdef0\n", true},   // the parser accepts leading zeros
      {"kel-build-order/1 1.2.3-rc.1+b.5 1 2 0123456789abcdef\n", true},
      {"kel-build-order/1 1.2.3 10 0 abcdef\n", false},      // six hex digits
      {"kel-build-order/1 1.2.3 10 0 abcdeF0\n", false},     // upper case
      {"kel-build-order/1 1.2.3 10 0\n", false},             // missing field
      {"kel-build-order/1 1.2.3 10 0 unknown x\n", false},   // fifth field
      {"kel-build-order/1 1.2.3 10  unknown\n", false},      // empty field
      {"kel-build-order/1 1.2.3 10 0 unknown", false},       // no newline
      {"kel-build-order/2 1.2.3 10 0 unknown\n", false},
      {"kel-build-order/1 1.2.3 18446744073709551616 0 unknown\n", false},
      {"kel-build-order/1 1.2.3 -1 0 unknown\n", false},
      {"kel-build-order/1 01.2.3 1 0 unknown\n", false},
      {"kel-build-order/1 1.2 1 0 unknown\n", false},
      {"kel-build-order/1 1.2.3-01 1 0 unknown\n", false},
      {"kel-build-order/1 1.2.3-a..b 1 0 unknown\n", false},
      {"kel-build-order/1 1.2.3+ 1 0 unknown\n", false},
      {"kel-build-order/1 1.2.3_x 1 0 unknown\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(build_order_marker::parse(c.text).has_value(), c.ok) << c.text;
}

TEST(BuildOrderMarker, Order) {
  using O = std::strong_ordering;
  struct Case {
    Build a, b;
    O want;
  };
  // The version decides first, then the commit epoch, then the build epoch. Numeric pre-release
  // parts compare as numbers (2 before 11) and come before words, and what follows "+" does not
  // count. The 20-digit major version does not fit in 64 bits, so version numbers cannot be
  // compared by converting them to that type.
  const Case cases[] = {
      {mk("1.2.3-rc.1", 5, 5), mk("1.2.3", 5, 5), O::less},
      {mk("1.2.3", 10, 0), mk("1.2.3", 9, 99), O::greater},  // commit epoch outranks build epoch
      {mk("1.2.3", 9, 1), mk("1.2.3", 9, 2), O::less},
      {mk("1.2.3", 9, 1, "abcdef0"), mk("1.2.3", 9, 1, "1234567"), O::equal},  // sha never counts
      {mk("1.10.0", 0, 0), mk("1.9.0", 0, 0), O::greater},
      {mk("1.0.0-alpha", 0, 0), mk("1.0.0-alpha.1", 0, 0), O::less},
      {mk("1.0.0-alpha.1", 0, 0), mk("1.0.0-alpha.beta", 0, 0), O::less},
      {mk("1.0.0-beta.2", 0, 0), mk("1.0.0-beta.11", 0, 0), O::less},
      {mk("1.0.0-rc.1", 0, 0), mk("1.0.0-beta.11", 0, 0), O::greater},
      {mk("1.0.0+build.1", 0, 0), mk("1.0.0+build.2", 0, 0), O::equal},
      {mk("99999999999999999999.0.0", 0, 0), mk("9999999999999999999.0.0", 0, 0), O::greater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Build::order(c.a, c.b), c.want) << c.a.versionText() << " vs " << c.b.versionText();
    // `0 <=> x` turns an ordering round, so a wanted `less` becomes `greater` for the swapped pair
    // and `equal` stays as it is.
    EXPECT_EQ(Build::order(c.b, c.a), 0 <=> (c.want <=> 0)) << c.b.versionText();
  }
}

TEST(Sha256, PublishedVectorsAtRunTimeAndCompileTime) {
  struct Case {
    std::string in;
    std::string_view hex;
  };
  // The third input is 56 bytes long: with the padding byte and the 8-byte length it no longer
  // fits one 64-byte block, so a second block is needed. The million bytes exercise many blocks in
  // a row.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    auto h = sha256::hex(sha256::digest(c.in));
    EXPECT_EQ(std::string_view(h.data(), h.size()), c.hex);
    auto k = sha256::hex(
        sha256_constexpr::digest(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size()));
    EXPECT_EQ(std::string_view(k.data(), k.size()), c.hex);
  }
  // The loop above calls the constexpr version at run time; this assertion is what makes the
  // compiler evaluate it. The bytes are spelled out as an array because `reinterpret_cast` is not
  // allowed in a constant expression.
  static constexpr std::uint8_t kAbc[] = {'a', 'b', 'c'};
  static_assert(sha256_constexpr::digest(kAbc, 3)[0] == 0xba);
}

// Builds a record by hand, as a check on `encode`: 8 bytes of magic, the line's length in 4 bytes
// of host order, 4 zero bytes, the line from offset 16, then 32 bytes of digest. The digest covers
// all that precedes it, so it is taken before being appended. Any line is accepted, which lets a
// test wrap a bad one in a correct length and digest.
std::vector<std::uint8_t> recordFor(std::string_view line) {
  std::vector<std::uint8_t> r(16 + line.size());
  std::memcpy(r.data(), "KELORD02", 8);
  auto len = static_cast<std::uint32_t>(line.size());
  std::memcpy(r.data() + 8, &len, 4);
  std::memcpy(r.data() + 16, line.data(), line.size());
  auto d = sha256::digest({reinterpret_cast<const char*>(r.data()), r.size()});
  r.insert(r.end(), d.begin(), d.end());
  return r;
}

TEST(ExecutableOrder, DecodeRecord) {
  Build b = mk("1.2.3", 1700000000, 7, "abcdef0");
  // 48 is the 16-byte header plus the 32-byte digest, and 45 is the length of this build's marker
  // line. The size is a template argument and so must be a constant; the assertion below compares
  // it with the real line.
  constexpr std::size_t kSize = 48 + 45;
  auto encoded = executable_order::encode<kSize>(b);
  ASSERT_EQ(markerOf(b).size() + 48, kSize);
  auto ok = executable_order::decode(encoded);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, b);
  EXPECT_EQ(recordFor(markerOf(b)), std::vector<std::uint8_t>(encoded.begin(), encoded.end()));

  auto bad = [](std::vector<std::uint8_t> r) { return !executable_order::decode(r).has_value(); };
  // Length and digest are right here, so only the leading zero in the epoch can cause the refusal.
  // The text parser takes such zeros, but a record must hold the line exactly as `marker` writes
  // it.
  EXPECT_TRUE(bad(recordFor("kel-build-order/1 1.2.3 01700000000 7 abcdef0\n")));  // non-canonical
  auto r = recordFor(markerOf(b));
  EXPECT_FALSE(bad(r));
  auto longer = r;
  longer.push_back(0);
  EXPECT_TRUE(bad(longer));
  auto shorter = r;
  shorter.pop_back();
  EXPECT_TRUE(bad(shorter));
  auto reserved = r;
  reserved[12] = 1;
  EXPECT_TRUE(bad(reserved));
  auto digest = r;
  digest.back() ^= 1;
  EXPECT_TRUE(bad(digest));
  auto magic = r;
  magic[7] = '1';
  EXPECT_TRUE(bad(magic));
  EXPECT_TRUE(bad({}));
  // Every cut and every flipped bit of a valid record is refused.
  for (std::size_t n = 0; n < r.size(); ++n) {
    EXPECT_TRUE(bad(std::vector<std::uint8_t>(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n)))) << n;
  }
  // Bit 100, for example, is byte 12 with mask 1 << 4. The walk includes the digest's own bits.
  for (std::size_t bit = 0; bit < r.size() * 8; ++bit) {
    auto flipped = r;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_TRUE(bad(flipped)) << bit;
  }
}

TEST(BuildOrder, ObservationsFromVersionReplies) {
  // The dereference takes the outer result as present: even "not json" is an observation,
  // `Unreadable`, and not a failed call.
  auto from = [](std::string_view reply) { return *fromVersion(reply); };
  EXPECT_EQ(from(R"({"version":"1.2.3","git_sha":"abcdef0"})"), Inspection{Unmarked{}});
  // One epoch without the other is unreadable; only a reply with neither counts as unmarked.
  EXPECT_EQ(from(R"({"version":"1.2.3","git_sha":"abcdef0","commit_epoch":5})"), Inspection{Unreadable{}});
  // An epoch must be a plain unsigned integer that fits in 64 bits. "1e3" is a whole number in
  // value, yet its notation is refused.
  for (const char* epoch : {"-1", "1.5", "\"5\"", "1e3", "123456789012345678901", "18446744073709551616"}) {
    std::string reply = std::string(R"({"version":"1.2.3","git_sha":"abcdef0","build_epoch":0,"commit_epoch":)") +
                        epoch + "}";
    EXPECT_EQ(from(reply), Inspection{Unreadable{}}) << epoch;
  }
  // The "-dirty" ending is dropped from the sha, and a member the reader does not know, here an
  // array, does no harm.
  auto marked = from(R"({"version":"1.2.3","git_sha":"abcdef0-dirty","commit_epoch":9,"build_epoch":0,"x":[]})");
  ASSERT_TRUE(std::holds_alternative<Build>(marked));
  EXPECT_EQ(std::get<Build>(marked), mk("1.2.3", 9, 0, "abcdef0"));
  EXPECT_EQ(from("not json"), Inspection{Unreadable{}});
  EXPECT_EQ(from("[1]"), Inspection{Unreadable{}});

  auto legacy = [](std::string_view reply) { return *legacyFromVersion(reply); };
  auto l = legacy(R"({"version":"1.2.3","git_sha":"abcdef0"})");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->shaText(), "abcdef0");
  // A bad or absent sha only becomes "unknown", while a bad, absent or repeated version leaves no
  // legacy build at all.
  EXPECT_EQ(legacy(R"({"version":"1.2.3","git_sha":"not-a-sha"})")->shaText(), "unknown");
  EXPECT_EQ(legacy(R"({"version":"1.2.3"})")->shaText(), "unknown");
  EXPECT_FALSE(legacy(R"({"version":"one","git_sha":"abcdef0"})"));
  EXPECT_FALSE(legacy(R"({"version":"1.2.3","version":"1.2.3"})"));
  EXPECT_FALSE(legacy(R"({"git_sha":"abcdef0"})"));
  // With no epochs of its own, a legacy build is newer only by version: 1.2.3 beats 1.2.3-rc.1
  // whatever the epochs there, and an equal version is not newer even against epochs of 0.
  EXPECT_TRUE(l->newerThan(mk("1.2.3-rc.1", 99, 99)));
  EXPECT_FALSE(l->newerThan(mk("1.2.3", 0, 0)));
}

TEST(BuildOrder, LabelsAndRefusal) {
  // Every label below reuses this buffer, so each is compared before the next call writes.
  LabelBuffer buf{};
  EXPECT_EQ(describe(mk("1.2.3", 0, 42, "0123456789abcdef"), buf),
            "v1.2.3 (0123456, committed 1970-01-01T00:00:00Z, source 42)");
  EXPECT_EQ(describe(mk("1.2.3", 1709210096, 0, "abcdef0"), buf),
            "v1.2.3 (abcdef0, committed 2024-02-29T12:34:56Z, source 0)");
  EXPECT_EQ(describe(mk("1.2.3", 253402300799ull, 0), buf),
            "v1.2.3 (unknown, committed 9999-12-31T23:59:59Z, source 0)");
  // One second past the end of year 9999 the date would need a fifth year digit, so the raw
  // seconds are printed instead.
  EXPECT_EQ(describe(mk("1.2.3", 253402300800ull, 0), buf),
            "v1.2.3 (unknown, committed 253402300800 UTC, source 0)");
  EXPECT_EQ(labelText(Label{*LegacyBuild::init("2.0.0", "abcdef0123")}, buf), "v2.0.0 (abcdef0, unmarked)");
  EXPECT_EQ(labelText(Label{UnknownBuild{}}, buf), "unmarked/unreadable build");

  Refusal r;
  std::string path = "/" + std::string(499, 'p');
  // The path has 500 characters and the message keeps the last 160, so the X at index 340 is the
  // first one kept; a cut one place off would lose it or show a "p" before it. The 100-character
  // host is cut to its first 64.
  path[path.size() - 160] = 'X';
  r.setLabels("refusing to replace a newer build", Label{mk("1.0.0", 1, 0)}, Label{UnknownBuild{}},
              Location{std::string(100, 'h'), path}, "Remove it first.");
  std::string_view m = r.message();
  std::string want = "refusing to replace a newer build: selected v1.0.0 (unknown, committed "
                     "1970-01-01T00:00:01Z, source 0); incumbent unmarked/unreadable build at " +
                     std::string(64, 'h') + ":..." + path.substr(path.size() - 160) + ". Remove it first.";
  EXPECT_EQ(m, want);
  // The two offsets split the one message: the body starts after the headline and its colon, the
  // remedy at the last sentence.
  EXPECT_EQ(m.substr(r.body_start).substr(0, 9), "selected ");
  EXPECT_EQ(m.substr(r.remedy_start), "Remove it first.");
}

TEST(VersionVerbose, Parse) {
  const std::string marker = "kel-build-order/1 1.2.3 5 6 abcdef0\n";
  struct Case {
    std::string text;
    bool ok;
    bool marked;
  };
  // An unrelated second line is tolerated and leaves the build unmarked, but one that begins as a
  // marker must be canonical and name the first line's version, or the whole text is refused. The
  // explicit 23 is 20 characters, a newline, a NUL and a newline; without it the string would end
  // at the NUL and pass as valid.
  const Case cases[] = {
      {"kel v1.2.3 (abcdef0)\n", true, false},
      {"kel v1.2.3 (ABCDEF0)\n" + marker, true, true},
      {"kel v1.2.3 (unknown)\nsomething else\n", true, false},
      {"kel v1.2.3 (abcdef0)\nkel-build-order/1 1.2.4 5 6 abcdef0\n", false, false},  // other version
      {"kel v1.2.3 (abcdef0)\nline two\n" + marker, false, false},                    // third line
      {"kel v1.2.3 (abcdef0)\nkel-build-order/1 1.2.3 05 6 abcdef0\n", false, false},  // not canonical
      {"kel v1.2.3 (abcdef0)", false, false},
      {"kel 1.2.3 (abcdef0)\n", false, false},
      {"kel v1.2 (abcdef0)\n", false, false},
      {"kel v1.2.3 (abc)\n", false, false},
      {std::string("kel v1.2.3 (abcdef0)\n\0\n", 23), false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    auto r = version_verbose::parse(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error(), Error::InstalledBuildOrderUnreadable);
      // A refused text has no value to look at, so the checks below must be skipped.
      continue;
    }
    EXPECT_EQ(r->version, "1.2.3");
    EXPECT_EQ(std::holds_alternative<Build>(r->order), c.marked) << c.text;
  }
}

}  // namespace
}  // namespace kel::build_order
