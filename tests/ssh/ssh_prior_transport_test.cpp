// The search `kel down` runs for a master the owner no longer tracks: a
// verified socket in ssh/o2 or ssh/p2 whose tunnel record for the host is
// still on disk.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/hex.h"
#include "base/sha256.h"
#include "ssh/ssh_pool.h"
#include "ssh/tunnel_record.h"
#include "support/ssh_process_support.h"

namespace kel::ssh {
namespace ssh_prior_transport_test {

namespace fs = std::filesystem;

class PriorTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = test::tempDir();
    fs::create_directories(home + "/ssh/o2");
    ::chmod((home + "/ssh").c_str(), 0700);
    ::chmod((home + "/ssh/o2").c_str(), 0700);
  }
  void TearDown() override {
    for (int fd : fds) ::close(fd);
    fs::remove_all(home);
  }
  // A socket <hex16>.sock in o2 with its receipt; listening unless told
  // otherwise; with a tunnel record of `host` when asked.
  std::string master(char fill, bool listening, bool record, const std::string& host = "box") {
    Digest digest{};
    digest.fill(static_cast<std::uint8_t>(fill));
    const std::string path = home + "/ssh/o2/" + hex::lower(digest.data(), 8) + ".sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd, 8), 0);
      fds.push_back(fd);
    } else {
      ::close(fd);
    }
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    const __int128 ctime = static_cast<__int128>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    const std::string receipt = control_receipt::render(digest, st.st_ino, ctime);
    std::ofstream(path + ".identity") << receipt;
    if (record) {
      auto lock = tunnel_record::lockRecords(home);
      EXPECT_TRUE(lock);
      tunnel_record::Record r;
      r.rpc_tunnel_socket = home + "/run/tunnels/s/0123456789abcdef.sock";
      EXPECT_TRUE(tunnel_record::writeUnlocked(
          home, tunnel_record::MasterIdentity::forInstance(host, sha256::digest(receipt)), r));
    }
    return path;
  }

  std::string home;
  std::vector<int> fds;
};

TEST_F(PriorTransportTest, TheSmallestRecordedLiveMasterIsReported) {
  Pool pool(PoolRole::client, home);
  EXPECT_FALSE(*pool.unmatchedTransportInDirectory(std::nullopt, "box", "p2")) << "a missing directory is none";
  const std::string high = master('\xc0', true, true);
  const std::string low = master('\x20', true, true);
  master('\x10', true, false);               // no tunnel record: not a transport of box
  master('\x11', false, true);               // nobody listens: refused, gone
  master('\x12', true, true, "other-host");  // another host's tunnel
  std::ofstream(home + "/ssh/o2/0000000000000001.sock") << "no receipt";

  auto found = pool.unmatchedTransportInDirectory(std::nullopt, "box", "o2");
  ASSERT_TRUE(found) << errorName(found.error());
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->socket, low);
  EXPECT_EQ((*found)->state, mux_transport::State::live);
  auto excluded = pool.unmatchedTransportInDirectory(low, "box", "o2");
  ASSERT_TRUE(excluded && *excluded);
  EXPECT_EQ((*excluded)->socket, high);
  // A receipt that no longer matches the socket file does not count.
  std::ofstream(high + ".identity", std::ios::trunc) << std::string(64, 'c') + ":1:1";
  auto alone = pool.unmatchedTransportInDirectory(low, "box", "o2");
  ASSERT_TRUE(alone);
  EXPECT_FALSE(*alone);
}

}  // namespace
}  // namespace kel::ssh
