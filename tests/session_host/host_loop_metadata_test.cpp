// A real host serving its client-metadata endpoint: the attached clients as
// a reader of the same account sees them, and the endpoint's life with the
// host's.
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>

#include "base/strict_json.h"
#include "relay/client_metadata_server.h"
#include "relay/client_metadata_storage.h"
#include "session_host/host_loop_fixture.h"
#include "session_host/snapshot_storage.h"
#include "support/regex.h"

namespace kel::host_loop {
namespace host_loop_metadata_test {

using namespace test_fixture;

class MetadataTest : public HostLoopTest {
 protected:
  void provision() {
    auto root = client_metadata_storage::provision(home_.path(), cfg_.socket_dir, snapshot_storage::declaredNamespace());
    ASSERT_TRUE(root) << errorName(root.error());
  }
  std::string endpoint(std::string_view backing) {
    return *client_metadata_storage::endpointPath(home_.path(), backing);
  }
  // Info, then the first page of one query; the page's body.
  std::optional<std::string> firstPage(std::string_view backing, ipc::Info* info = nullptr) {
    Conn r(endpoint(backing));
    if (!r.ok()) return std::nullopt;
    r.send(ipc::Tag::Info);
    if (!r.readFrame(ipc::Tag::Info, 5s)) return std::nullopt;
    EXPECT_EQ(r.frame(ipc::Tag::Info)->size(), 552u);
    if (info) *info = *ipc::decodeInfo(*r.frame(ipc::Tag::Info));
    ipc::send(r.fd(), static_cast<ipc::Tag>(client_metadata_server::kQueryTag),
              "{\"version\":1,\"backing_id\":\"" + std::string(backing) + "\",\"cursor\":0,\"snapshot_token\":null}");
    if (!r.readUntil([&] { return r.frames.size() >= 2; }, 5s)) return std::nullopt;
    return r.frames[1].second;
  }
};

TEST_F(MetadataTest, AttachedClientsAndWhatTheyDeclared) {
  provision();
  start("s1.g1", {"/bin/sh"});
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(endpoint("s1.g1")); }, 5s));
  EXPECT_EQ(endpoint("s1.g1"), home_.path() + "/c/0000000000000001");

  auto a = attach();
  ASSERT_TRUE(a->readOutput("P> "));
  a->send(ipc::Tag::MetadataDeclaration,
          R"({"version":1,"client_kind":"cli","transport":"local","app_version":"9.9","os_name":"Linux"})");
  auto b = attach();
  ASSERT_TRUE(b->readOutput("P> "));
  b->send(ipc::Tag::Input, "true\r");

  std::optional<std::string> page;
  ASSERT_TRUE(waitUntil(
      [&] {
        page = firstPage("s1.g1");
        // Declared by the first, typed by the second.
        return page && page->find("\"app_version\":\"9.9\"") != std::string::npos &&
               countIn(*page, "\"last_input_at_ms\":null") == 1;
      },
      10s))
      << page.value_or("(none)");
  EXPECT_TRUE(page->starts_with(R"({"version":1,"state":"available","backing_id":"s1.g1","incarnation_id":")"))
      << *page;
  EXPECT_NE(page->find(R"("cursor":0,"next_cursor":null)"), std::string::npos) << *page;
  EXPECT_NE(page->find(R"("metadata_status":"declared","metadata_error":null)"), std::string::npos) << *page;
  auto tree = strict_json::parseTree(*page);
  ASSERT_TRUE(tree);
  const auto& root = tree->root();
  EXPECT_EQ(root.find("backing_id")->text, "s1.g1");
  EXPECT_EQ(root.find("client_count")->text, "2");
  const strict_json::Value* clients = root.find("clients");
  ASSERT_EQ(clients->count, 2u);
  // Attach order: the declaring client first, the typing one second.
  const strict_json::Value& first = clients->items[0];
  EXPECT_EQ(first.find("client_kind")->text, "cli");
  EXPECT_EQ(first.find("transport")->text, "local");
  EXPECT_EQ(first.find("os_name")->text, "Linux");
  EXPECT_EQ(first.find("metadata_status")->text, "declared");
  EXPECT_EQ(first.find("connection_id")->text.size(), 32u);
  const strict_json::Value& second = clients->items[1];
  EXPECT_EQ(second.find("client_kind")->text, "unknown");
  EXPECT_EQ(second.find("metadata_status")->text, "legacy");
  EXPECT_EQ(second.find("last_input_age_ms")->kind, strict_json::Value::Kind::Number);
  EXPECT_EQ(second.find("input_observation")->text, "raw_terminal_input");

  // The Info record counts every client, the reader's own connections not.
  ipc::Info info;
  ASSERT_TRUE(firstPage("s1.g1", &info));
  EXPECT_EQ(info.clients_len, 2u);
  EXPECT_EQ(info.pid, shell_);

  // The endpoint goes with the host.
  ASSERT_EQ(::kill(host_, SIGTERM), 0);
  ASSERT_TRUE(hostGone());
  EXPECT_FALSE(std::filesystem::exists(endpoint("s1.g1")));
}

// A declaration too long to read, arriving in three writes, keeps the
// client attached; it reads as invalid and is warned about once.
TEST_F(MetadataTest, AnOversizedDeclarationIsInvalidAndTheClientStays) {
  provision();
  start("s1.g1", {"/bin/sh"});
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(endpoint("s1.g1")); }, 5s));
  auto a = attach();
  ASSERT_TRUE(a->readOutput("P> "));
  const std::string body = "{\"version\":1,\"app_version\":\"" + std::string(2049 - 30, 'v') + "\"}";
  ASSERT_EQ(body.size(), 2049u);
  const auto h = ipc::encodeHeader(static_cast<std::uint8_t>(ipc::Tag::MetadataDeclaration), 2049);
  const std::string wire = std::string(h.data(), h.size()) + body;
  for (auto [at, n] : {std::pair<std::size_t, std::size_t>{0, 5}, {5, 1000}, {1005, wire.size() - 1005}}) {
    ASSERT_EQ(::write(a->fd(), wire.data() + at, n), static_cast<ssize_t>(n));
  }
  a->send(ipc::Tag::Input, "echo still-here\r");
  ASSERT_TRUE(a->readOutput("still-here"));
  std::optional<std::string> page;
  ASSERT_TRUE(waitUntil(
      [&] {
        page = firstPage("s1.g1");
        return page && page->find("\"metadata_status\":\"invalid\"") != std::string::npos;
      },
      10s))
      << page.value_or("(none)");
  EXPECT_NE(page->find("\"metadata_error\":\"invalid_declaration\""), std::string::npos) << *page;
  EXPECT_EQ(countIn(log(), "client_metadata error=invalid_declaration tag=137"), 1u) << log();
  EXPECT_TRUE(regexSearch(
      log(), kel::test::Regex(R"((^|\n)warning \(libkel\): \S+ client_metadata error=invalid_declaration tag=137\n)")))
      << log();
}

TEST_F(MetadataTest, WithoutAStorageRootTheHostRunsWithoutTheEndpoint) {
  start("s2.g4", {"/bin/sh"});
  ASSERT_TRUE(waitUntil([&] { return log().find("client_metadata error=FileNotFound") != std::string::npos; }, 5s))
      << log();
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/c"));
  auto a = attach();
  EXPECT_TRUE(a->readOutput("P> "));
}

TEST_F(MetadataTest, AStaleEndpointStopsOnlyTheServer) {
  provision();
  // What a crashed host of the same backing left behind.
  test::writeFile(endpoint("s3.g2"), "");
  start("s3.g2", {"/bin/sh"});
  ASSERT_TRUE(waitUntil([&] { return log().find("client_metadata error=EndpointConflict") != std::string::npos; }, 5s))
      << log();
  auto a = attach();
  EXPECT_TRUE(a->readOutput("P> "));
}

}  // namespace
}  // namespace kel::host_loop
