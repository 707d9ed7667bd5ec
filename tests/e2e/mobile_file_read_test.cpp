// `_mobile-file-read-v1` through the real kel binary, driven through pipes
// as a phone app drives it over SSH: probes and fetches of real files, and
// requests it must not answer at all.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/temp_home.h"

namespace kel {
namespace mobile_file_read_test {

// Keeps status -1 and an empty out when a pipe could not be made, so such a run never passes for a
// real exit code.
struct Answer {
  int status = -1;
  std::string out;
};

// Runs the verb with `input` on its standard input.
Answer runVerb(const std::string& input) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl(KEL_BINARY, KEL_BINARY, "_mobile-file-read-v1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  Answer a;
  char buf[65536];
  // End of file comes only once every write end is closed, which is why the parent closed its own
  // copy. Each wait is bounded at 30 s, and silence ends the loop with whatever had arrived.
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    a.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child killed by a signal reads as 128, apart from the 127 of a failed exec.
  a.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  return a;
}

// Big-endian: 100000 (0x186a0) is appended as 00 01 86 a0.
void u32(std::string& s, std::uint32_t v) {
  for (int i = 24; i >= 0; i -= 8) s += static_cast<char>((v >> i) & 0xff);
}
void u64(std::string& s, std::uint64_t v) {
  for (int i = 56; i >= 0; i -= 8) s += static_cast<char>((v >> i) & 0xff);
}
// The prefix counts bytes, so a NUL inside `t` travels intact.
void str(std::string& s, const std::string& t) {
  u32(s, static_cast<std::uint32_t>(t.size()));
  s += t;
}
// Reverses u64. The caller makes sure that eight bytes exist at `at`; the cast keeps bytes from
// 0x80 up from sign-extending into the higher ones.
std::uint64_t getU64(const std::string& s, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

// 8 bytes of magic and 16 more: the 24 bytes an answer must repeat before its first frame.
const std::string kEcho = std::string("KELFILE\x01", 8) + "0123456789abcdef";

// `declared` is separate from the body so that a test can announce a length the body does not
// have.
std::string request(const std::string& body, std::uint32_t declared) {
  std::string r = kEcho;
  u32(r, declared);
  return r + body;
}
std::string request(const std::string& body) { return request(body, static_cast<std::uint32_t>(body.size())); }

std::string probe(const std::string& candidate) {
  std::string b(1, '\x01');
  b += '\0';
  str(b, candidate);
  str(b, "localhost");
  str(b, "");
  str(b, "");
  return b;
}

// On the wire: one kind byte, a four-byte big-endian length, then the payload.
struct Frame {
  std::uint8_t kind;
  std::string payload;
};
// Starts past the 24 echoed bytes. A payload cut short is kept at the length that arrived, and a
// tail under five bytes is dropped.
std::vector<Frame> framesOf(const std::string& out) {
  std::vector<Frame> f;
  std::size_t at = 24;
  while (at + 5 <= out.size()) {
    std::uint32_t n = 0;
    for (int i = 1; i <= 4; ++i) n = n << 8 | static_cast<std::uint8_t>(out[at + i]);
    f.push_back({static_cast<std::uint8_t>(out[at]), out.substr(at + 5, n)});
    at += 5 + n;
  }
  return f;
}

TEST(MobileFileRead, ProbesAndFetchesAFile) {
  test::TempDir dir;
  const std::string file = dir.file("f");
  std::string content;
  for (int i = 0; i < 100000; ++i) content += static_cast<char>('a' + i % 26);
  test::writeFile(file, content);

  auto p = runVerb(request(probe(file)));
  ASSERT_EQ(p.status, 0);
  ASSERT_GE(p.out.size(), 24u);
  EXPECT_EQ(p.out.substr(0, 24), kEcho);
  auto frames = framesOf(p.out);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, 1);
  EXPECT_EQ(frames[1].kind, 3);
  EXPECT_EQ(p.out.substr(p.out.size() - 5), std::string("\x03\0\0\0\0", 5));
  // The identity at the end of the metadata: the file's own.
  const std::string meta = frames[0].payload;
  ASSERT_GE(meta.size(), 56u);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The identity is seven 64-bit numbers, 7 * 8 = 56 bytes, beginning with device, inode and size.
  const std::size_t ids = meta.size() - 56;
  EXPECT_EQ(getU64(meta, ids), (static_cast<std::uint64_t>(major(st.st_dev)) << 32) | minor(st.st_dev));
  EXPECT_EQ(getU64(meta, ids + 8), st.st_ino);
  EXPECT_EQ(getU64(meta, ids + 16), 100000u);

  // A fetch sends the probe's identity back byte for byte, then the largest size accepted, here
  // exactly the file's.
  std::string fetch(1, '\x02');
  str(fetch, file);
  fetch += meta.substr(ids);
  u64(fetch, 100000);
  auto f = runVerb(request(fetch));
  ASSERT_EQ(f.status, 0);
  frames = framesOf(f.out);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0].kind, 1);
  EXPECT_EQ(frames[0].payload, meta);
  std::string got;
  // 3 * 32768 + 1696 = 100000; with the metadata and end frames that makes six.
  const std::size_t sizes[] = {32768, 32768, 32768, 1696};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(frames[1 + i].kind, 2);
    EXPECT_EQ(frames[1 + i].payload.size(), sizes[i]);
    got += frames[1 + i].payload;
  }
  EXPECT_EQ(got, content);
  EXPECT_EQ(frames[5].kind, 3);

  // Touched since the probe: changed.
  test::writeFile(file, content);
  // Content and size are the same as before, so only the other identity fields can give the change
  // away.
  auto changed = runVerb(request(fetch));
  EXPECT_EQ(changed.status, 1);
  // Kind 4, length 1, then the reason: 7 here, 4 for a missing path, 6 for a directory, 1 for an
  // invalid path.
  EXPECT_EQ(changed.out.substr(24), std::string("\x04\0\0\0\x01\x07", 6));

  auto missing = runVerb(request(probe("/nonexistent")));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, kEcho + std::string("\x04\0\0\0\x01\x04", 6));
  auto directory = runVerb(request(probe(dir.path())));
  EXPECT_EQ(directory.out.substr(24), std::string("\x04\0\0\0\x01\x06", 6));

  // A candidate holding a NUL or bytes that are no UTF-8 is an invalid path,
  // answered as one.
  for (const std::string& bad : {std::string("/tmp/a\0b", 8), std::string("/tmp/\xff\xfe")}) {
    auto refused = runVerb(request(probe(bad)));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, kEcho + std::string("\x04\0\0\0\x01\x01", 6));
  }
}

TEST(MobileFileRead, RequestsItCannotReadGetNoAnswer) {
  const std::string good = probe("/nonexistent");
  std::string short_max(1, '\x02');
  str(short_max, "/etc/hostname");
  // Seven tens stand in for the identity, which puts the size, its third number, at 10.
  for (int i = 0; i < 7; ++i) u64(short_max, 10);
  u64(short_max, 9);  // below its own size
  // In order: a byte past the declared length, an oversized body, an oversized declaration over a
  // short body, an unknown kind, the short maximum, and a wrong magic.
  for (const std::string& input : {request(good) + "x", request(std::string(16385, 'x')),
                                   request(good, 16385), request(std::string(1, '\x03')), short_max,
                                   std::string("KELFILX\x01", 8) + request(good).substr(8)}) {
    // Only `short_max` is still a bare body, beginning with its kind byte, and needs the header
    // added.
    auto a = runVerb(input.starts_with("KELFILE") || input.starts_with("KELFILX") ? input : request(input));
    EXPECT_EQ(a.status, 1);
    // Refused probes also exit with 1, but they send the echo and an error frame; here not even
    // the echo may appear.
    EXPECT_EQ(a.out, "");
  }
}

}  // namespace
}  // namespace kel
