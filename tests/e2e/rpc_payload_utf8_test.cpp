// A request whose payload is not UTF-8, sent to the built daemon in a
// temporary KEL_HOME: refused with the fault's name and nothing stored, while
// a roster that is UTF-8 is written and read back as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "daemon/rpc_test_client.h"
#include "support/build_paths.h"
#include "support/temp_home.h"

namespace kel {
namespace rpc_payload_utf8_test {

using namespace std::string_view_literals;

constexpr std::uint8_t kWorkspaceRead = 4;
constexpr std::uint8_t kWorkspaceWrite = 5;
constexpr std::uint8_t kVersion = 7;

class Utf8PayloadDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = test::run({KEL_BINARY, "daemon", "--ensure"}, {"KEL_HOME=" + home_.path()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void TearDown() override { test::run({KEL_BINARY, "daemon", "--stop"}, {"KEL_HOME=" + home_.path()}); }
  std::string sock() const { return home_.file("kel.sock"); }
  std::string roster(std::string_view slug) const { return home_.file("workspaces/" + std::string(slug) + ".json"); }

  test::TempDir home_;
};

TEST_F(Utf8PayloadDaemon, WorkspaceWriteThatIsNotUtf8IsRefusedAndStoresNothing) {
  struct Case {
    std::string_view slug;
    std::string_view text;  // inside the roster's JSON string
    std::string_view fault;
  };
  const Case cases[] = {
      {"stray", "\x80"sv, "Utf8InvalidStartByte"},
      {"cut", "\xe2\x82"sv, "Utf8ExpectedContinuation"},
      {"half", "\xed\xa0\x80"sv, "Utf8EncodesSurrogateHalf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.slug));
    const std::string payload = "{\"slug\":\"" + std::string(c.slug) + "\",\"json\":\"{\\\"t\\\":\\\"" +
                                std::string(c.text) + "\\\"}\"}";
    // As a client's second request, after its version exchange.
    test::RpcClient client(sock());
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.call(kVersion, "{}").method, kVersion);
    const auto reply = client.call(kWorkspaceWrite, payload);
    EXPECT_EQ(reply.method, kWorkspaceWrite);
    EXPECT_EQ(reply.payload, "{\"error\":\"" + std::string(c.fault) + "\"}");
    EXPECT_TRUE(client.atEof());
    EXPECT_FALSE(std::filesystem::exists(roster(c.slug)));
  }
  // The same refusal as a connection's first request.
  test::RpcClient first(sock());
  ASSERT_TRUE(first.ok());
  const auto reply = first.call(kWorkspaceWrite, "{\"slug\":\"first\",\"json\":\"\xff\"}"sv);
  EXPECT_EQ(reply.payload, "{\"error\":\"Utf8InvalidStartByte\"}");
  EXPECT_FALSE(std::filesystem::exists(roster("first")));

  // A roster that is UTF-8 (beyond ASCII too) is stored and read back.
  const std::string json = "{\\\"t\\\":\\\"caf\xc3\xa9 \xf0\x9f\x90\x9a\\\"}";
  test::RpcClient writer(sock());
  ASSERT_TRUE(writer.ok());
  EXPECT_EQ(writer.call(kWorkspaceWrite, "{\"slug\":\"good\",\"json\":\"" + json + "\"}").payload, "{\"ok\":true}");
  EXPECT_EQ(test::readFile(roster("good")), "{\"t\":\"caf\xc3\xa9 \xf0\x9f\x90\x9a\"}");
  test::RpcClient reader(sock());
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader.call(kWorkspaceRead, "{\"slug\":\"good\"}").payload, "{\"json\":\"" + json + "\"}");
}

}  // namespace
}  // namespace kel
