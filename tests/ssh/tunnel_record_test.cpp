// Tunnel records: the lenient reader with named errors, the validity rules
// of the Unix-socket tunnel, the private directories and the lock, removal.
#include "ssh/tunnel_record.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::tunnel_record {
namespace tunnel_record_test {

// Exactly 36 characters, the length of a boot ID in its usual text form. sample() copies all of
// them, so the target array must hold at least that many.
constexpr std::string_view kBoot = "0123456789abcdef0123456789abcdef0123";

// The "s" directory matters: a socket directly under run/tunnels is refused as InvalidTunnelRecord
// in the cases below.
std::string sockOf(const std::string& home) { return home + "/run/tunnels/s/0123456789abcdef.sock"; }

// Builds a record that passes validation for the given home. The owner's spec begins with the same
// socket path as rpc_tunnel_socket, so changing one without the other makes the record invalid.
// The listener's pid 42 and the master listener pid 41 differ so that a mix-up would show.
Record sample(const std::string& home) {
  rpc_listener::Listener l;
  l.birth.pid = 42;
  l.birth.start = 7;
  std::copy(kBoot.begin(), kBoot.end(), l.birth.boot_id.begin());
  l.fd = 5;
  l.object = 99;
  Record r;
  r.rpc_tunnel_socket = sockOf(home);
  r.owner = ForwardOwner::of(sockOf(home) + ":/remote/home/kel.sock", 41, l);
  return r;
}

// Equal arguments on every call, so all tests here address the same record file within their home.
MasterIdentity identity() { return MasterIdentity::forInstance("lo", {}); }

TEST(TunnelRecord, EncodeParseRoundTrip) {
  const std::string home = "/h";
  Record r = sample(home);
  std::string bytes = encode(r);
  EXPECT_TRUE(bytes.starts_with("{\"rpc_tunnel_socket\":\"" + sockOf(home) + "\",\"rpc_tunnel_pid\":null,\"owner\":{\"spec_bytes\":"))
      << bytes;
  EXPECT_LE(bytes.size(), kMaxRecordBytes);
  // The home is passed in because the socket path is judged against it.
  auto back = parseRecord(bytes, home);
  ASSERT_TRUE(back) << errorName(back.error());
  ASSERT_TRUE(back->owner);
  EXPECT_TRUE(back->owner->sameAs(*r.owner));
  EXPECT_EQ(back->owner->spec(), sockOf(home) + ":/remote/home/kel.sock");
}

TEST(TunnelRecord, NamedErrorsAndValidity) {
  const std::string home = "/h";
  const std::string s = sockOf(home);
  const std::string listener = R"("listener":{"birth":{"pid":42,"start":7,"boot_id":")" + std::string(kBoot) + R"("},"fd":5,"object":9})";
  // The length is given separately from the bytes, so a row can make the two disagree. A master
  // listener pid of 0 is refused, hence the valid default of 41.
  auto owner = [&](const std::string& spec_bytes, int len, int mlp = 41) {
    return R"({"spec_bytes":)" + spec_bytes + R"(,"spec_len":)" + std::to_string(len) + R"(,"master_listener_pid":)" +
           std::to_string(mlp) + "," + listener + "}";
  };
  auto padded = [](const std::string& spec, std::size_t n = kSpecBytes) {
    std::string out = "\"" + spec;
    for (std::size_t i = spec.size(); i < n; ++i) out += "\\u0000";
    return out + "\"";
  };
  const std::string spec = s + ":/r/kel.sock";
  const int len = static_cast<int>(spec.size());
  struct Case {
    std::string text;
    std::optional<Error> error;
  } cases[] = {
      {R"({"rpc_tunnel_socket":")" + s + R"(","rpc_tunnel_pid":null})", std::nullopt},
      {R"({"rpc_tunnel_socket":")" + s + R"(","rpc_tunnel_pid":null,"extra":{"x":[1]}})", std::nullopt},
      {R"({"rpc_tunnel_socket":")" + s + R"("})", Error::MissingField},
      {R"({"rpc_tunnel_port":8080,"rpc_tunnel_pid":null})", Error::MissingField},
      {R"({"rpc_tunnel_socket":")" + s + R"(","rpc_tunnel_pid":null,"rpc_tunnel_pid":null})", Error::DuplicateField},
      {R"({"rpc_tunnel_socket":7,"rpc_tunnel_pid":null})", Error::UnexpectedToken},
      {R"({"rpc_tunnel_socket":")" + s + R"(","rpc_tunnel_pid":4294967296})", Error::Overflow},
      {R"({"rpc_tunnel_socket":")" + s + R"(","rpc_tunnel_pid":null)", Error::UnexpectedEndOfInput},
      {R"({"rpc_tunnel_socket":")" + s + R"(","rpc_tunnel_pid":nul})", Error::SyntaxError},
      {R"({"rpc_tunnel_socket":"/h/run/tunnels/x.sock","rpc_tunnel_pid":null})", Error::InvalidTunnelRecord},
      {R"({"rpc_tunnel_socket":"127.0.0.1:8080","rpc_tunnel_pid":null})", Error::InvalidTunnelRecord},
      {R"({"rpc_tunnel_socket":")" + s + R"(","rpc_tunnel_pid":null,"owner":)" + owner(padded(spec), len) + "}", std::nullopt},
      {R"({"rpc_tunnel_socket":")" + s + R"(","rpc_tunnel_pid":null,"owner":)" + owner(padded(spec, 511), len) + "}",
       Error::LengthMismatch},
      {R"({"rpc_tunnel_socket":")" + s + R"(","rpc_tunnel_pid":null,"owner":)" + owner(padded(spec, 513), len) + "}",
       Error::LengthMismatch},
      {R"({"rpc_tunnel_socket":")" + s + R"(","rpc_tunnel_pid":null,"owner":)" + owner(padded("127.0.0.1:8080:/r/kel.sock"), 26) +
           "}",
       Error::InvalidTunnelRecord},
      {R"({"rpc_tunnel_socket":")" + s + R"(","rpc_tunnel_pid":null,"owner":)" + owner(padded(spec), len, 0) + "}",
       Error::InvalidTunnelRecord},
      {R"({"rpc_tunnel_socket":")" + s + R"(","rpc_tunnel_pid":null,"owner":)" + owner(padded(spec), 0) + "}",
       Error::InvalidTunnelRecord},
      // Without spec bytes the buffer is all zero, so the spec cannot match.
      {R"({"rpc_tunnel_socket":")" + s + R"(","rpc_tunnel_pid":null,"owner":{"spec_len":3,"master_listener_pid":1,)" + listener +
           "}}",
       Error::InvalidTunnelRecord},
  };
  for (const auto& c : cases) {
    auto r = parseRecord(c.text, home);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << " " << errorName(r.error());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), *c.error) << c.text;
    }
  }
}

TEST(TunnelRecord, FilesDirectoriesAndLock) {
  test::TempDir home;
  const std::string h = home.path();
  EXPECT_FALSE(read(h, identity()));
  {
    // writeUnlocked takes no lock itself, so the lock is held around it. The inner scope releases
    // it before the reads that follow.
    auto lock = lockRecords(h);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(writeUnlocked(h, identity(), sample(h)));
    // A second request does not wait but fails at once, even within the same process.
    EXPECT_EQ(lockRecords(h).error(), Error::WouldBlock);
  }
  ASSERT_TRUE(socketDirectory(h));
  struct stat st {};
  // Every level is checked, since the parents are created along the way and need the private mode
  // as much as the last directory.
  for (const char* d : {"run", "run/tunnels", "run/tunnels/2", "run/tunnels/s"}) {
    ASSERT_EQ(::stat(home.file(d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  ASSERT_EQ(::stat(home.file("run/tunnels/2/.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string path = home.file("run/tunnels/2/" + fileName(identity()));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = read(h, identity());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rpc_tunnel_socket, sockOf(h));

  // An oversized record reads as none, with a warning, and stays.
  test::writeFile(path, std::string(4097, ' '));
  {
    // The capture must exist before the read, or the warning would go to the real stderr.
    test::StderrCapture err;
    EXPECT_FALSE(read(h, identity()));
    EXPECT_NE(err.text().find("tunnel record " + path + " unreadable: StreamTooLong"), std::string::npos) << err.text();
  }
  // Padded with spaces to exactly 4096 bytes, the record is still read: the limit is inclusive and
  // trailing whitespace is allowed.
  test::writeFile(path, encode(sample(h)) + std::string(4096 - encode(sample(h)).size(), ' '));
  EXPECT_TRUE(read(h, identity()));

  // removeIfOwner leaves another owner's record alone.
  Record other = sample(h);
  // Only the listener pid differs, with socket and spec unchanged, and that alone makes it another
  // owner.
  other.owner->master_listener_pid = 7;
  removeIfOwner(h, identity(), sockOf(h), other.owner);
  EXPECT_TRUE(std::filesystem::exists(path));
  removeIfOwner(h, identity(), sockOf(h), sample(h).owner);
  EXPECT_FALSE(std::filesystem::exists(path));
  // The file is already gone, and its absence counts as confirmed.
  EXPECT_TRUE(removeConfirmed(h, identity()));

  // A held lock makes remove do nothing.
  ASSERT_TRUE(writeUnlocked(h, identity(), sample(h)));
  // flock locks belong to the open file description, so a second open in this process conflicts
  // just as another process would. Closing the descriptor later drops the lock.
  int fd = ::open(home.file("run/tunnels/2/.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  remove(h, identity());
  EXPECT_TRUE(std::filesystem::exists(path));
  ::close(fd);
  remove(h, identity());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TunnelRecord, RefusesUnsafeDirectories) {
  test::TempDir home;
  test::TempDir elsewhere;
  std::filesystem::create_directories(home.file("run"));
  // The link points to a real, writable directory, so the refusal is due to the link itself. The
  // empty directory checked at the end shows that nothing was created through it before the
  // refusal.
  std::filesystem::create_symlink(elsewhere.path(), home.file("run/tunnels"));
  EXPECT_EQ(lockRecords(home.path()).error(), Error::InsecureDirectory);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST(TunnelRecord, OwnershipRetains) {
  test::TempDir home;
  const std::string h = home.path();
  {
    auto lock = lockRecords(h);
    ASSERT_TRUE(writeUnlocked(h, identity(), sample(h)));
  }
  auto o = Ownership::inspect(h);
  ASSERT_TRUE(o);
  const std::string spec = sockOf(h) + ":/remote/home/kel.sock";
  // Socket, listener pid and spec must all agree with the stored record. Comparing with true or
  // false also fails on an error result, which a plain truth test could mistake for an answer.
  EXPECT_EQ(o->retains(sockOf(h), 41, spec), true);
  EXPECT_EQ(o->retains(sockOf(h), 40, spec), false);  // differs only in the listener pid
  EXPECT_EQ(o->retains(sockOf(h), 41, spec + "x"), false);
}

}  // namespace
}  // namespace kel::tunnel_record
