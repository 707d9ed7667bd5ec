// How a phone's screen text becomes a path on this host, and the request
// body's strict reading.
#include "relay/mobile_file_read.h"

#include <gtest/gtest.h>

namespace kel::mobile_file_read {
namespace mobile_file_read_test {

// Checks two steps separately: resolveCandidate turns a Probe and this host's name and home into a
// path or a Reason, and decodeRequest turns raw bytes into a request or refuses them. The bodies
// are put together by small helpers, so a test can spoil one field and leave the rest well formed.
const Host kHost{"Box", "/home/u"};

TEST(MobileFileRead, CandidatesResolveOrAreRefused) {
  struct Case {
    std::string candidate;
    bool selection;
    // A relative candidate needs both: an empty cwd or authority gives unknown_cwd, and an
    // authority that is neither localhost nor this host's name gives foreign_host. Case is
    // ignored, so BOX matches Box.
    std::string cwd, authority;
    std::optional<std::string> path;
    Reason reason = Reason::invalid_path;
  };
  // A bare word such as notes.txt counts as a path only when it was selected. The last row is one
  // slash and 4095 letters, and those 4096 bytes are refused.
  const Case cases[] = {
      {"/etc/hosts", false, "", "", "/etc/hosts"},
      {"HTTPS://x/y", false, "", "", std::nullopt, Reason::invalid_path},
      {"mailto:a@b", true, "", "", std::nullopt, Reason::invalid_path},
      {"Http://x", true, "", "", std::nullopt, Reason::invalid_path},
      {"notes.txt", false, "/w", "localhost", std::nullopt, Reason::invalid_path},
      {"notes.txt", true, "/w", "localhost", "/w/notes.txt"},
      {"~/a/b", false, "", "", "/home/u/a/b"},
      {"src/x.cpp", false, "/w/", "", std::nullopt, Reason::unknown_cwd},
      {"src/x.cpp", false, "", "box", std::nullopt, Reason::unknown_cwd},
      {"src/x.cpp", false, "/w", "other", std::nullopt, Reason::foreign_host},
      {"src/x.cpp", false, "/w", "BOX", "/w/src/x.cpp"},
      {"file:///tmp/a%20b", false, "", "", "/tmp/a b"},
      {"file://LOCALHOST/tmp/x", false, "", "", "/tmp/x"},
      {"file://elsewhere/tmp/x", false, "", "", std::nullopt, Reason::foreign_host},
      {"file:///tmp/a%2", false, "", "", std::nullopt, Reason::invalid_path},
      {"file:///tmp/a%zz", false, "", "", std::nullopt, Reason::invalid_path},
      {"file:/tmp/x", false, "", "", std::nullopt, Reason::invalid_path},
      {"file:///tmp/x?q", false, "", "", std::nullopt, Reason::invalid_path},
      {"\"my\\ file.txt\"", true, "/w", "localhost", "/w/my file.txt"},
      {std::string("/a\0b", 4), false, "", "", std::nullopt, Reason::invalid_path},
      {"/" + std::string(4095, 'a'), false, "", "", std::nullopt, Reason::invalid_path},
  };
  for (const auto& c : cases) {
    Probe p;
    p.candidate = c.candidate;
    p.selection = c.selection;
    // The same in every row, so no expected result hangs on it.
    p.endpoint = "box.example";
    p.cwd = c.cwd;
    p.authority = c.authority;
    auto r = resolveCandidate(p, kHost);
    if (c.path) {
      ASSERT_TRUE(r) << c.candidate << " " << int(r.error());
      EXPECT_EQ(*r, *c.path) << c.candidate;
    } else {
      ASSERT_FALSE(r) << c.candidate << " -> " << *r;
      EXPECT_EQ(r.error(), c.reason) << c.candidate;
    }
  }
}

std::string u32(std::uint32_t v) {
  std::string s;
  // Highest byte first: 258 becomes 0, 0, 1, 2.
  for (int i = 24; i >= 0; i -= 8) s += static_cast<char>((v >> i) & 0xff);
  return s;
}
std::string u64(std::uint64_t v) {
  std::string s;
  for (int i = 56; i >= 0; i -= 8) s += static_cast<char>((v >> i) & 0xff);
  return s;
}
std::string str(const std::string& t) { return u32(static_cast<std::uint32_t>(t.size())) + t; }

std::string fetchBody(std::uint64_t size, std::uint64_t mod_ns, std::uint64_t maximum, const std::string& path = "/f") {
  // Kind byte 2, the path, then eight numbers. The ones a test does not choose are fixed at 1 to
  // 5.
  return std::string(1, '\x02') + str(path) + u64(1) + u64(2) + u64(size) + u64(3) + u64(mod_ns) + u64(4) + u64(5) +
         u64(maximum);
}

TEST(MobileFileRead, RequestBodiesAreReadExactly) {
  // The length of 2 is given because a prefix with a zero byte would otherwise end at it. The
  // second byte is the selection flag, and only 0 and 1 are accepted.
  const std::string probe = std::string("\x01\x01", 2) + str("x") + str("host") + str("") + str("");
  auto p = decodeRequest(probe);
  ASSERT_TRUE(p);
  EXPECT_TRUE(std::get<Probe>(*p).selection);
  // The body must be used up exactly: one byte too many or too few refuses it.
  EXPECT_FALSE(decodeRequest(probe + "x"));
  EXPECT_FALSE(decodeRequest(probe.substr(0, probe.size() - 1)));
  EXPECT_FALSE(decodeRequest(std::string("\x01\x02", 2) + str("x") + str("host") + str("") + str("")));
  EXPECT_FALSE(decodeRequest(std::string("\x01\x00", 2) + str("") + str("host") + str("") + str("")));
  EXPECT_FALSE(decodeRequest(std::string("\x01\x00", 2) + str("x") + str("") + str("") + str("")));
  EXPECT_FALSE(decodeRequest(std::string("\x01\x00", 2) + str("x") + str("\xff") + str("") + str("")));
  // The candidate's own bytes are left to its classification (an invalid path).
  EXPECT_TRUE(decodeRequest(std::string("\x01\x00", 2) + str("\xff") + str("h") + str("") + str("")));
  // Nanoseconds stop one short of a full second. The maximum may equal the size, 10 and 10, but 9
  // is too small for it, and kFileMax caps it.
  EXPECT_TRUE(decodeRequest(fetchBody(10, 999999999, 10)));
  EXPECT_FALSE(decodeRequest(fetchBody(10, 1000000000, 10)));
  EXPECT_FALSE(decodeRequest(fetchBody(10, 0, 9)));
  EXPECT_FALSE(decodeRequest(fetchBody(10, 0, kFileMax + 1)));
  EXPECT_FALSE(decodeRequest(fetchBody(10, 0, 10, "relative")));
  EXPECT_FALSE(decodeRequest(std::string(1, '\x03')));
  EXPECT_FALSE(decodeRequest(""));
}

}  // namespace
}  // namespace kel::mobile_file_read
