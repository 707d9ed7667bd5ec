// The socket home, the operator source identity and the project-root rules,
// on real directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <string>
#include <thread>
#include <vector>

#include "daemon/project_root.h"
#include "daemon/rpc_admission.h"
#include "daemon/rpc_server.h"
#include "rpc/rpc_wire.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::rpc_server {
namespace rpc_identity_test {

using test::TempDir;

// Names come back in readdir order, which is unspecified, so callers check the count before they
// index the result.
std::vector<std::string> quarantined(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.starts_with("source-uuid.corrupt-")) out.push_back(n);
  }
  ::closedir(d);
  return out;
}

// Takes the part before the first '@'. An id without '@' makes find return npos, and substr then
// returns the whole string.
std::string uuidOf(const std::string& id) { return id.substr(0, id.find('@')); }

TEST(SourceIdentity, MintsOnceAndKeepsIt) {
  TempDir home;
  auto id = sourceIdentity(home.path());
  ASSERT_TRUE(id) << errorName(id.error());
  std::string uuid = uuidOf(*id);
  EXPECT_EQ(uuid.size(), 36u);
  // Index 14 is the first digit of the third group: eight hex digits, a dash, four hex digits and
  // a dash fill indices 0 to 13. That digit is the UUID version, 4 for a random one.
  EXPECT_EQ(uuid[14], '4');
  // Only the uuid and a newline are stored; the path part of the id is not in the file.
  EXPECT_EQ(test::readFile(home.file("source-uuid")), uuid + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(home.file("source-uuid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second call has to find the stored record. Minting again would give a different uuid and
  // so a different id.
  EXPECT_EQ(*sourceIdentity(home.path()), *id);
  // url-safe base64 of the home, no padding
  std::string tail = id->substr(37);
  // The tail starts at 37 because 36 uuid characters and the '@' come before it. Neither '=' nor
  // '/' exists in the unpadded url-safe form.
  EXPECT_EQ(tail.find('='), std::string::npos);
  EXPECT_EQ(tail.find('/'), std::string::npos);
}

TEST(SourceIdentity, AcceptsCrLfAndQuarantinesBadRecords) {
  // Lowercase, with version digit 4 and variant digit 8. The bad records below each break one such
  // rule or the length.
  const std::string good = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
  {
    TempDir home;
    test::writeFile(home.file("source-uuid"), good + "\r\n");
    EXPECT_EQ(uuidOf(*sourceIdentity(home.path())), good);
  }
  // In order: uppercase hex, version digit 1, one character too many after a valid uuid, and 66
  // bytes, which is refused for its size before its form matters.
  struct Case {
    std::string content;
    const char* reason;
  } cases[] = {
      {"0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0\n", "InvalidSourceUuid"},
      {"0f1e2d3c-4b5a-1968-8776-a5b4c3d2e1f0\n", "InvalidSourceUuid"},
      {good + "0", "InvalidSourceUuid"},
      {std::string(66, 'a'), "StreamTooLong"},
  };
  for (const auto& c : cases) {
    TempDir home;
    test::writeFile(home.file("source-uuid"), c.content);
    // The capture has to exist before the call, since the reason is written to stderr while the
    // bad record is being replaced.
    test::StderrCapture err;
    auto id = sourceIdentity(home.path());
    ASSERT_TRUE(id) << c.reason << " " << errorName(id.error());
    // The call still succeeds, with a newly minted uuid. For the record with one extra character
    // this also rules out cutting it to 36 characters and accepting the rest.
    EXPECT_NE(uuidOf(*id), good);
    auto moved = quarantined(home.path());
    ASSERT_EQ(moved.size(), 1u) << c.reason;
    // The quarantine name ends in 16 characters after the fixed prefix.
    EXPECT_EQ(moved[0].size(), std::string("source-uuid.corrupt-").size() + 16);
    // The bad record is moved with its bytes unchanged, so what was in it can still be inspected.
    EXPECT_EQ(test::readFile(home.file(moved[0])), c.content);
    EXPECT_NE(err.text().find(std::string("reason=") + c.reason), std::string::npos) << err.text();
  }
}

TEST(SourceIdentity, LinksAreNotFollowedIntoMinting) {
  {
    TempDir home;
    // The link's target does not exist. Treating this as a missing file would mint a new identity,
    // so it has its own error and the link is left where it is.
    ASSERT_EQ(::symlink((home.path() + "/nowhere").c_str(), home.file("source-uuid").c_str()), 0);
    EXPECT_EQ(sourceIdentity(home.path()).error(), Error::DanglingSourceUuid);
    EXPECT_TRUE(quarantined(home.path()).empty());
  }
  {
    TempDir home;
    test::writeFile(home.file("bad"), "nope\n");
    ASSERT_EQ(::symlink(home.file("bad").c_str(), home.file("source-uuid").c_str()), 0);
    // The same kind of bad content in a plain file is quarantined and replaced. Reached through a
    // link it is only reported, and no identity is minted.
    EXPECT_EQ(sourceIdentity(home.path()).error(), Error::InvalidSourceUuid);
  }
}

TEST(SourceIdentity, TooLongForASourceId) {
  TempDir base;
  // A component of 200 bytes is still a legal file name, so mkdir works. Base64 turns those bytes
  // alone into about 267 characters, on top of the 37 for the uuid and '@'.
  std::string home = base.path() + "/" + std::string(200, 'h');
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  EXPECT_EQ(sourceIdentity(home).error(), Error::SourceIdTooLong);
}

TEST(SourceIdentity, RacingPublishersAgree) {
  TempDir home;
  // The vector gets its full size before any thread starts, so the references the threads write
  // through stay valid and each thread has its own element.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (auto& id : ids) threads.emplace_back([&] { id = sourceIdentity(home.path()).value_or("fail"); });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  // Eight failures would all read "fail" and pass the comparison above, so this check is needed as
  // well.
  EXPECT_NE(ids[0], "fail");
}

TEST(SocketHome, HubPathLimitIsCheckedBeforeCreating) {
  TempDir base;
  std::string real_base;
  {
    // The resolver returns canonical paths, so the expected value has to be built from the
    // temporary directory's real path.
    char buf[4096];
    ASSERT_TRUE(::realpath(base.path().c_str(), buf));
    real_base = buf;
  }
  // <home>/dod/watch/hub.sock adds 19 bytes.
  std::size_t room = 107 - 19 - real_base.size() - 1;
  // The extra 1 taken off in room is the slash added here. With a real_base of 20 bytes, room is
  // 67, fits is 20 + 1 + 67 = 88 bytes, and the socket path is 88 + 19 = 107.
  std::string fits = real_base + "/" + std::string(room, 'x');
  std::string over = real_base + "/" + std::string(room + 1, 'y');
  ASSERT_EQ(fits.size() + 19, 107u);
  auto ok = resolveSocketHome(fits);
  ASSERT_TRUE(ok) << errorName(ok.error());
  EXPECT_EQ(*ok, fits);
  struct stat st {};
  ASSERT_EQ(::stat(fits.c_str(), &st), 0);
  // The missing home is created by the call and is open to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  test::StderrCapture err;
  EXPECT_EQ(resolveSocketHome(over).error(), Error::SocketPathTooLong);
  // The refused home must not exist afterwards, which shows that the length is checked before
  // mkdir.
  EXPECT_NE(::access(over.c_str(), F_OK), 0);
  EXPECT_NE(err.text().find("maximum is 107 bytes"), std::string::npos);
}

TEST(SocketHome, RelativeLinkedAndDanglingPaths) {
  TempDir base;
  char buf[4096];
  ASSERT_TRUE(::realpath(base.path().c_str(), buf));
  std::string real_base = buf;
  ASSERT_EQ(::mkdir((real_base + "/a").c_str(), 0700), 0);
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  // The working directory belongs to the whole process. It is restored before rel is checked, so a
  // failed check cannot leave later tests in a directory that gets deleted.
  ASSERT_EQ(::chdir(real_base.c_str()), 0);
  auto rel = resolveSocketHome("a/../new");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, real_base + "/new");
  ASSERT_EQ(::symlink((real_base + "/a").c_str(), (real_base + "/link").c_str()), 0);
  // The link in the middle is resolved, and the last component, which does not exist yet, is kept:
  // link/h becomes a/h.
  EXPECT_EQ(*resolveSocketHome(real_base + "/link/h"), real_base + "/a/h");
  EXPECT_EQ(*resolveSocketHome(real_base + "/link"), real_base + "/a");
  ASSERT_EQ(::symlink((real_base + "/gone").c_str(), (real_base + "/dangling").c_str()), 0);
  EXPECT_EQ(resolveSocketHome(real_base + "/dangling/h").error(), Error::FileNotFound);
  // The refusal must not create the link's missing target either.
  EXPECT_NE(::access((real_base + "/gone").c_str(), F_OK), 0);
}

TEST(ProjectRoot, ResolveAgainstHome) {
  // An absolute path comes back as given, even with trailing slashes, and a lone "~" gives the
  // home unchanged. Only the "~/" forms join the two parts, dropping surplus slashes: "~//a" with
  // "/home/u/" gives "/home/u/a", and "~/a" with "/" gives "/a", not "//a".
  struct Case {
    const char* raw;
    const char* home;
    const char* resolved;  // or the error name
  } cases[] = {
      {"", "/h", "EmptyPath"},          {"/x//", "/h", "/x//"},        {"rel", "/h", "NotAbsolute"},
      {"~", "", "HomeEmpty"},           {"~", "/home/u/", "/home/u/"}, {"~/", "/home/u/", "/home/u"},
      {"~//a", "/home/u/", "/home/u/a"}, {"~/a", "/", "/a"},          {"~bob/x", "/h", "UnsupportedTildeForm"},
      {"~/a", "", "HomeEmpty"},
  };
  for (const auto& c : cases) {
    auto r = project_root::resolveAgainstHome(c.raw, c.home);
    // Path and error name share one string, so a single table column can hold either outcome.
    std::string got = r ? *r : std::string(errorName(r.error()));
    EXPECT_EQ(got, c.resolved) << c.raw << " with " << c.home;
  }
}

TEST(RpcWire, HeaderDecoder) {
  using H = std::array<std::uint8_t, 5>;
  // The big-endian length counts the method byte, so the payload is one shorter: 00 00 01 00 is
  // 256 and leaves 255. Length 0 is invalid because it has no room for the method. The largest
  // length is 0x100000, a payload of 0xFFFFF; one more is too large.
  struct Case {
    H bytes;
    std::optional<Error> error;
    std::uint32_t len;
  } cases[] = {
      {{0, 0, 0, 0, 7}, Error::InvalidMessage, 0},
      {{0, 0x10, 0, 1, 7}, Error::MessageTooLarge, 0},
      {{0, 0x10, 0, 0, 7}, std::nullopt, 0xFFFFF},
      {{0, 0, 0, 1, 30}, Error::UnknownMethod, 0},
      {{0, 0, 0, 1, 0}, Error::UnknownMethod, 0},
      {{0, 0, 0, 1, 209}, Error::UnknownMethod, 0},
      {{0, 0, 0, 1, 208}, std::nullopt, 0},
      {{0, 0, 1, 0, 44}, std::nullopt, 255},
  };
  for (const auto& c : cases) {
    auto r = rpc_wire::parseHeader(c.bytes);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->payload_len, c.len);
    }
  }
  int valid = 0;
  // Tries every byte value, so a method added to or dropped from the decoder changes the total of
  // 45.
  for (int b = 0; b < 256; ++b) valid += rpc_wire::methodFromByte(static_cast<std::uint8_t>(b)).has_value();
  EXPECT_EQ(valid, 29 + 3 + 4 + 9);
  // The encoder adds the method byte to the length, which gives the same bytes as the largest
  // accepted header above.
  EXPECT_EQ(rpc_wire::encodeHeader(7, 0xFFFFF), (H{0, 0x10, 0, 0, 7}));
}

TEST(RpcJson, EscapingAndAliases) {
  static constexpr char kRaw[] = "a\"b\\c\nd\re\tf\x1b\x01\xc3\xa9";
  EXPECT_EQ(jsonEscapeAlloc(std::string(kRaw, sizeof kRaw - 1)),
            "\"a\\\"b\\\\c\\nd\\re\\tf\\u001b\\u0001\xc3\xa9\"");
  EXPECT_EQ(jsonError("x\"y"), "{\"error\":\"x\\\"y\"}");
  EXPECT_EQ(wireErrorName(Error::ServerBusy), "server-busy");
  // Dereferences the parse result without a check, so the text passed in must be valid strict
  // JSON.
  auto tree = [](const char* text) { return std::move(*strict_json::parseTree(text)); };
  auto t1 = tree("{\"backing_id\":\"a\",\"backingId\":\"a\"}");
  // The outer dereference takes the successful result, the inner one the optional value. Both
  // spellings may be present as long as they agree.
  EXPECT_EQ(**strictStringAlias(t1.root(), "backing_id", "backingId"), "a");
  auto t2 = tree("{\"backing_id\":\"a\",\"backingId\":\"b\"}");
  EXPECT_EQ(strictStringAlias(t2.root(), "backing_id", "backingId").error(), Error::ConflictingJsonAliases);
  auto t3 = tree("{\"backingId\":null}");
  // A null is an invalid value, not an absent field.
  EXPECT_EQ(strictStringAlias(t3.root(), "backing_id", "backingId").error(), Error::InvalidJsonAlias);
  auto t4 = tree("{}");
  // With neither spelling present the call succeeds and holds an empty optional.
  EXPECT_FALSE(strictStringAlias(t4.root(), "backing_id", "backingId")->has_value());
  EXPECT_EQ(aliasRefusal("backing_id"), "conflicting or invalid 'backing_id' aliases");
}

TEST(RpcAdmission, ForeignVersionScan) {
  // Only a key of the top-level object with a non-empty string value counts. The same key inside
  // an array, the same text as a value, and truncated or unparsable payloads all give false.
  struct Case {
    const char* payload;
    bool foreign;
  } cases[] = {
      {"{\"expected_version\":\"9.9.9\"}", true},
      {"{\"a\":[1,{\"expected_version\":\"9.9.9\"}]}", false},
      {"{\"expected_version\":\"\"}", false},
      {"{\"expected_version\":7}", false},
      {"{\"x\":\"expected_version\",\"y\":\"9\"}", false},
      {"{\"expected_version\"", false},
      {"garbage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc_admission::advertisesForeignVersion(c.payload), c.foreign) << c.payload;
}

}  // namespace
}  // namespace kel::rpc_server
