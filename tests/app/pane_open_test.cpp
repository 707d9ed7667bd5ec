/*
 * Checks the one-line text form of ClientTiming in both directions: a table of accepted and
 * refused texts for decode, then encode on a known value that is decoded again. A refused text
 * gives an empty optional, so both kinds of case go through one comparison.
 */
#include "app/pane_open.h"

#include <gtest/gtest.h>

namespace kel {
namespace pane_open_test {

using pane_open::ClientTiming;
using pane_open::Source;

TEST(PaneOpen, DecodeTable) {
  struct Case {
    const char* text;
    std::optional<ClientTiming> want;
  };
  // The text order is not the member order: the last number lands third in the struct and the one
  // before it lands last, so v1,gui,12,na,1,340 gives {12, nullopt, 340, gui, 1}. Two refused
  // numbers sit one past an accepted one: 4294967296 and 256.
  const Case cases[] = {
      {"v1,gui,12,na,1,340", ClientTiming{12, std::nullopt, 340, Source::gui, 1}},
      {"v1,cli,na,na,na,na", ClientTiming{std::nullopt, std::nullopt, std::nullopt, Source::cli, std::nullopt}},
      {"v1,android,0,0,0,0", ClientTiming{0, 0, 0, Source::android, 0}},
      {"v1,unknown,4294967295,na,255,na", ClientTiming{4294967295u, std::nullopt, std::nullopt, Source::unknown, 255}},
      {"v2,gui,12,na,1,340", std::nullopt},
      {"v1,desktop,12,na,1,340", std::nullopt},
      {"v1,gui,12,na,1,340,7", std::nullopt},
      {"v1,gui,12,na,1", std::nullopt},
      {"v1,gui,12,,1,340", std::nullopt},
      {"v1,gui,12,na,256,340", std::nullopt},
      {"v1,gui,12345678901,na,1,340", std::nullopt},
      {"v1,gui,4294967296,na,1,340", std::nullopt},
      {"v1,gui,-1,na,1,340", std::nullopt},
      {"v1,GUI,12,na,1,340", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientTiming::decode(c.text), c.want) << c.text;
  }
  // 81 bytes is over the limit even when the fields would parse.
  std::string long_text = "v1,gui,00000000000,na,1,340";
  // The prefix is 7 bytes, so 74 zeros bring the text to 81.
  long_text = "v1,gui," + std::string(74, '0');
  EXPECT_EQ(long_text.size(), 81u);
  EXPECT_FALSE(ClientTiming::decode(long_text));
}

TEST(PaneOpen, EncodeWritesTheTextForm) {
  ClientTiming t{12, std::nullopt, 340, Source::gui, 1};
  EXPECT_EQ(t.encode(), "v1,gui,12,na,1,340");
  EXPECT_EQ(ClientTiming::decode(t.encode()), t);
  std::array<char, 20> buf;
  EXPECT_EQ(pane_open::optionalNumber(std::nullopt, buf), "na");
  EXPECT_EQ(pane_open::optionalNumber(5, buf), "5");
  EXPECT_EQ(pane_open::optionalNumber(255, buf), "255");
}

}  // namespace
}  // namespace kel
