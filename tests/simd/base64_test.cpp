#include "simd/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel::simd::base64 {
namespace {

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
      ASSERT_NE(n, kDecodeError) << r.in;
      EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), r.want) << r.in;
    }
  }
  EXPECT_EQ(maxLength("YQ=="), 1u);
  EXPECT_EQ(maxLength("YWJj"), 3u);
  EXPECT_EQ(maxLength("YWJjZA"), 4u);
}

}  // namespace
}  // namespace kel::simd::base64
