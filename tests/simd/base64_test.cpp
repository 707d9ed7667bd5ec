/*
 * Checks base64 decoding and encoding against fixed tables and round trips. Decoding is tried
 * under three sets of rules: strict with padding required or optional, a looser one that skips
 * white space, and strict unpadded URL text. Encoder output is compared with known text, then fed
 * back to the URL decoder so that both directions must agree.
 */
#include "simd/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel::simd::base64 {
namespace base64_test {

std::string strict(std::string_view in, Padding p) {
  std::vector<std::uint8_t> out(maxLength(in) + 1);
  auto r = decodeStrict(in, out, p);
  if (!r) {
    EXPECT_EQ(r.error(), Error::Base64Invalid);
    return "<invalid>";
  }
  return std::string(r->begin(), r->end());
}

TEST(Base64, StrictForms) {
  struct Row {
    const char* in;
    const char* required;
    const char* optional;
  };
  // Optional padding is all or nothing: "YQ" passes there, but "YQ=" fails in both modes. Y and Q
  // are 24 and 16, bits 011000 010000, which give the byte 0x61, 'a', and four zero bits left
  // over.
  const Row rows[] = {
      {"YQ==", "a", "a"},
      {"YQ", "<invalid>", "a"},
      {"Y Q==", "<invalid>", "<invalid>"},
      {"YQ=", "<invalid>", "<invalid>"},
      {"aGVsbG8=", "hello", "hello"},
      {"aGVsbG8", "<invalid>", "hello"},
      {"aGVsbG8h", "hello!", "hello!"},
      {"", "", ""},
      {"Y", "<invalid>", "<invalid>"},
      {"YQ!=", "<invalid>", "<invalid>"},
      {"Y=Q=", "<invalid>", "<invalid>"},
      {"YQ\n=", "<invalid>", "<invalid>"},
      {"YWJj\nZGVm", "<invalid>", "<invalid>"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(strict(r.in, Padding::required), r.required) << r.in;
    EXPECT_EQ(strict(r.in, Padding::optional), r.optional) << r.in;
  }
}

TEST(Base64, LooseDecoder) {
  struct Row {
    const char* in;
    const char* want;  // nullptr: error
  };
  for (Row r : {Row{"YQ==", "a"}, Row{"YQ", "a"}, Row{"YW Jj\nZA==", "abcd"}, Row{"YWJj", "abc"},
                Row{"Y", nullptr}, Row{"YQ===", nullptr}, Row{"Y*Q=", nullptr},
                Row{"YQ=x", nullptr}, Row{"YQ=", nullptr}}) {
    std::string in = r.in;
    std::vector<std::uint8_t> out(devivad_simd_base64_max_length(in.data(), in.size()));
    std::size_t n = devivad_simd_base64_decode(in.data(), in.size(), out.data());
    if (r.want == nullptr) {
      EXPECT_EQ(static_cast<std::ptrdiff_t>(n), -1) << r.in;
    } else {
      // This has to be an ASSERT: n becomes an iterator offset below, and the error value would
      // point outside the buffer.
      ASSERT_NE(n, kDecodeError) << r.in;
      EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), r.want) << r.in;
    }
  }
  // Padding is taken off the bound: "YQ==" gives 1, not 3. Six unpadded characters carry 36 bits,
  // so 4 whole bytes.
  EXPECT_EQ(maxLength("YQ=="), 1u);
  EXPECT_EQ(maxLength("YWJj"), 3u);
  EXPECT_EQ(maxLength("YWJjZA"), 4u);
}

}  // namespace
}  // namespace kel::simd::base64

namespace kel::simd::base64 {
namespace base64_test {

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Encode, Rfc4648VectorsAndTheUrlAlphabet) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, coded] : vectors) {
    EXPECT_EQ(encode(bytesOf(plain), Alphabet::standard, true), coded);
    // With no '=' present, find gives npos and substr keeps the whole text. No vector contains '+'
    // or '/', so cutting the padding is enough to get the URL form.
    std::string unpadded(coded.substr(0, coded.find('=')));
    EXPECT_EQ(encode(bytesOf(plain), Alphabet::url, false), unpadded);
    auto back = decodeUrlStrict(unpadded);
    ASSERT_TRUE(back) << unpadded;
    EXPECT_EQ(*back, bytesOf(plain));
  }
  // These bytes split into the six-bit values 62, 63, 62, 63, the two places where the alphabets
  // differ.
  std::vector<std::uint8_t> high = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(encode(high, Alphabet::standard, true), "+/+/");
  EXPECT_EQ(encode(high, Alphabet::url, false), "-_-_");
}

TEST(Base64Encode, StrictUrlDecodingRefusals) {
  // Padding, white space, the standard alphabet's "+/", a lone character
  // and spare bits that are not zero ("Zh", "Zm9") are all refused.
  for (std::string_view bad : {"Zg==", "Zm8=", "Z", "Zh", "Zm9", "+/+/", "Zm 9v", "Zm9v\n"}) {
    EXPECT_FALSE(decodeUrlStrict(bad)) << bad;
  }
  // '8' is 60, 111100, so its two spare bits are zero; '9' is 61, 111101, hence the refusal of
  // "Zm9" above.
  EXPECT_TRUE(decodeUrlStrict("Zm8"));
  // Every length and cut of a round trip decodes back.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // Lengths go 0, 7, 14 up to 252. As 7 is 1 modulo 3, they pass through the three tail shapes in
  // turn.
  for (std::size_t n = 0; n <= all.size(); n += 7) {
    std::vector<std::uint8_t> part(all.begin(), all.begin() + n);
    EXPECT_EQ(*decodeUrlStrict(encode(part, Alphabet::url, false)), part) << n;
  }
}

}  // namespace
}  // namespace kel::simd::base64
