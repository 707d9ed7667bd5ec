// Pairing's consume side: the state file's strict form, minting and
// redeeming (reuse, expiry, a replaced token), the public-key rules, the
// authorized_keys append, and the consume port served to a scripted phone
// over loopback.
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "base/io_ctx.h"
#include "push/pair.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::test {
namespace pair_consume_test {

constexpr std::string_view kHostKey =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBFA2jIzcOtfwMahG5Fmrvt3QcB2USynEopJ2ua3X"
    "quFgvXUpgR5AexD7fQsJeIBeHK9Ks0BNrpy2DV+NCqod2qs= host";

// A fresh public key line of the given type and size, made by ssh-keygen.
std::string makeKey(const TempDir& dir, const std::string& type, const std::string& bits) {
  std::string path = dir.file("k-" + type + bits);
  auto r = run({"/usr/bin/ssh-keygen", "-q", "-t", type, "-b", bits, "-N", "", "-C", "phone", "-f", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string line = readFile(path + ".pub");
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

std::string macOf(const std::string& token_hex, std::string_view pubkey) {
  std::uint8_t key[32];
  hex::decode(token_hex, key);
  unsigned char out[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key, sizeof key);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(pubkey.data()), pubkey.size());
  crypto_auth_hmacsha256_final(&st, out);
  return hex::lower(out, sizeof out);
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

const pair::Identity kIdentity{"box", "127.0.0.1", "me", "/h/.kel", 47001, 22};

// A link at the home's pair directory to a directory holding the pairing's
// own lock and record: minting and saving are refused, and neither writes
// through it.
TEST(PairState, ALinkAtThePairDirectoryIsRefusedAndNothingIsWrittenThrough) {
  TempHome home;
  TempDir pointed;
  writeFile(pointed.file("state.json"), "kept\n");
  writeFile(pointed.file("lock"), "");
  ASSERT_EQ(::chmod(pointed.file("state.json").c_str(), 0640), 0);
  ASSERT_EQ(::chmod(pointed.path().c_str(), 0750), 0);
  ASSERT_EQ(::symlink(pointed.path().c_str(), home.file("pair").c_str()), 0);
  auto minted = pair::mint(home.path(), kHostKey, kIdentity, 60, 1'000'000);
  ASSERT_FALSE(minted);
  EXPECT_EQ(minted.error(), Error::NotDir);
  auto saved = pair::saveState(pair::statePath(home.path()), pair::StateFile{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), Error::NotDir);
  EXPECT_EQ(readFile(pointed.file("state.json")), "kept\n");
  EXPECT_EQ(modeOf(pointed.file("state.json")), 0640u);
  EXPECT_EQ(modeOf(pointed.path()), 0750u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(pointed.path()), {}), 2);
}

TEST(PairState, StrictFormAndRoundTrip) {
  TempHome home;
  std::string path = pair::statePath(home.path());
  auto empty = pair::loadState(path);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->pending);
  pair::StateFile s;
  s.pending = pair::PendingRec{std::string(64, 'a'), 5};
  s.consumed = {{std::string(64, 'b'), 6}};
  ASSERT_TRUE(pair::saveState(path, s));
  EXPECT_EQ(readFile(path), "{\"version\":1,\"pending\":{\"token_sha256\":\"" + std::string(64, 'a') +
                                "\",\"expires_at_ms\":5},\"consumed\":[{\"token_sha256\":\"" + std::string(64, 'b') +
                                "\",\"expires_at_ms\":6}]}");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(home.file("pair")), 0700u);
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {"{\"pending\":null}", true},
      {"{\"version\":1,\"pending\":null,\"consumed\":[],\"extra\":1}", false},
      {"{\"pending\":null,\"pending\":null}", false},
      {"{\"pending\":{\"token_sha256\":\"x\"}}", false},
      {"{\"pending\":{\"token_sha256\":\"x\",\"expires_at_ms\":1,\"more\":2}}", false},
      {"{\"consumed\":[null]}", false},
      {"{\"consumed\":{}}", false},
      {"{} x", false},
      {"{\"version\":1}" + std::string(8200, ' '), false},
  };
  for (const auto& c : cases) {
    writeFile(path, c.text);
    EXPECT_EQ(pair::loadState(path).has_value(), c.ok) << c.text.substr(0, 80);
  }
}

TEST(PairState, MintAndRedeem) {
  TempHome home;
  TempDir keys;
  std::string phone = makeKey(keys, "ecdsa", "256");
  pair::Paths paths{home.path(), home.file("ssh/authorized_keys")};
  const std::int64_t now = 1'000'000;
  auto first = pair::mint(home.path(), kHostKey, kIdentity, 60, now);
  ASSERT_TRUE(first) << errorName(first.error());
  auto second = pair::mint(home.path(), kHostKey, kIdentity, 60, now);
  ASSERT_TRUE(second);
  // Only the latest token can be redeemed.
  EXPECT_EQ(pair::consume(paths, first->token_hex, phone, now + 1).error(), Error::TokenUnknown);
  EXPECT_EQ(pair::consume(paths, second->token_hex, phone, now + 60'000).error(), Error::TokenExpired);
  ASSERT_TRUE(pair::consume(paths, second->token_hex, phone, now + 1));
  EXPECT_EQ(pair::consume(paths, second->token_hex, phone, now + 2).error(), Error::TokenReused);
  auto state = pair::loadState(pair::statePath(home.path()));
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->pending);
  ASSERT_EQ(state->consumed.size(), 1u);
  EXPECT_EQ(state->consumed[0].token_sha256, *pair::tokenSha256Hex(second->token_hex));
  EXPECT_EQ(readFile(paths.authorized_keys), phone + "\n");
  EXPECT_EQ(modeOf(home.file("ssh")), 0700u);
  EXPECT_EQ(modeOf(paths.authorized_keys), 0600u);
  // The token is never stored, only its digest.
  EXPECT_EQ(readFile(pair::statePath(home.path())).find(second->token_hex), std::string::npos);
  // The same key under another comment is not added twice; a file without
  // a final newline gets one before the next key.
  auto third = pair::mint(home.path(), kHostKey, kIdentity, 60, now);
  ASSERT_TRUE(pair::consume(paths, third->token_hex, phone.substr(0, phone.rfind(' ')) + " other", now + 1));
  EXPECT_EQ(readFile(paths.authorized_keys), phone + "\n");
  writeFile(paths.authorized_keys, "ssh-ed25519 AAAA old");
  std::string other = makeKey(keys, "ecdsa", "384");
  auto fourth = pair::mint(home.path(), kHostKey, kIdentity, 60, now);
  ASSERT_TRUE(pair::consume(paths, fourth->token_hex, other, now + 1));
  EXPECT_EQ(readFile(paths.authorized_keys), "ssh-ed25519 AAAA old\n" + other + "\n");
}

TEST(PairState, PublicKeyRules) {
  TempDir keys;
  struct Case {
    std::string key;
    std::optional<Error> error;
  } cases[] = {
      {makeKey(keys, "ecdsa", "521"), std::nullopt},
      {makeKey(keys, "rsa", "3072"), std::nullopt},
      {makeKey(keys, "rsa", "2048"), Error::InvalidPublicKey},
      {makeKey(keys, "ed25519", "256"), Error::InvalidPublicKey},
      {"", Error::InvalidPublicKey},
      {"ecdsa-sha2-nistp256", Error::InvalidPublicKey},
      {"ecdsa-sha2-nistp256 AAA", Error::InvalidPublicKey},
      {"ecdsa-sha2-nistp256 AAAA\nssh-rsa AAAA", Error::InvalidPublicKey},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", Error::PrivateKeyInPayload},
  };
  for (const auto& c : cases) {
    auto r = pair::validateOpenSshPublicKey(c.key);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.key;
    } else {
      EXPECT_TRUE(r) << c.key;
    }
  }
  EXPECT_EQ(pair::pubkeyIdentity("  ssh-rsa   AAAA  comment here \n"), "ssh-rsa   AAAA");
  EXPECT_FALSE(pair::pubkeyIdentity("ssh-rsa"));
  const std::uint8_t blob[] = {0, 0, 0, 1, 'x', 0, 0, 0, 1, 3, 0, 0, 0, 3, 0, 0x01, 0xFF};
  EXPECT_EQ(pair::rsaModulusBits(blob), 9u);
  EXPECT_FALSE(pair::rsaModulusBits(std::span<const std::uint8_t>(blob, 12)));
}

// A phone: one connection, one request line, the reply line.
std::string phoneSends(std::uint16_t port, const std::string& line) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::write(fd, line.data(), line.size());
  std::string reply;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

TEST(PairConsumePort, ServesAScriptedPhone) {
  TempHome home;
  TempDir keys;
  std::string phone = makeKey(keys, "ecdsa", "256");
  std::string weak = makeKey(keys, "rsa", "2048");
  pair::Paths paths{home.path(), home.file("ssh/authorized_keys")};
  auto listener = pair::bindListener(0);
  ASSERT_TRUE(listener);
  std::int64_t now = io_ctx::systemClock().wallMs();
  auto minted = pair::mint(home.path(), kHostKey, kIdentity, 60, now);
  ASSERT_TRUE(minted);
  std::vector<std::string> replies;
  std::thread script([&] {
    std::uint16_t port = listener->port();
    auto request = [&](const std::string& key, const std::string& mac) {
      return "{\"pubkey\":\"" + key + "\",\"mac\":\"" + mac + "\"}\n";
    };
    replies.push_back(phoneSends(port, request(weak, macOf(minted->token_hex, weak))));
    std::string upper = macOf(minted->token_hex, phone);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    replies.push_back(phoneSends(port, request(phone, upper)));
    replies.push_back(phoneSends(port, "{\"pubkey\":1}\n"));
    replies.push_back(phoneSends(port, request(phone, macOf(minted->token_hex, phone))));
  });
  // The diagnostics' writer runs beside the consume loop; what it queued is
  // on standard error by the time the wait returns.
  FdCapture capture(STDERR_FILENO);
  auto served = pair::waitAndConsume(paths, *minted, *listener, listener->port(), now);
  script.join();
  std::string err = capture.finish();
  ASSERT_TRUE(served) << errorName(served.error());
  EXPECT_EQ(replies, (std::vector<std::string>{"{\"ok\":false,\"error\":\"invalid_pubkey\"}\n",
                                               "{\"ok\":false,\"error\":\"token_unknown\"}\n",
                                               "{\"ok\":false,\"error\":\"malformed\"}\n", "{\"ok\":true}\n"}));
  EXPECT_NE(err.find("kel: pair: refused redeem: invalid_pubkey\n"), std::string::npos) << err;
  EXPECT_NE(err.find("kel: pair: refused redeem: token_unknown\n"), std::string::npos) << err;
  EXPECT_EQ(readFile(paths.authorized_keys), phone + "\n");

  // An expired token ends the wait at once with the expiry line, written
  // by the time the wait returns: `kel pair` exits right after it.
  auto expired = pair::mint(home.path(), kHostKey, kIdentity, 0, now);
  FdCapture capture2(STDERR_FILENO);
  EXPECT_EQ(pair::waitAndConsume(paths, *expired, *listener, 9, now).error(), Error::TokenExpired);
  EXPECT_EQ(capture2.finish(),
            "kel: pair: token expired before a phone authorized; no phone connected to port 9 (bound port " +
                std::to_string(listener->port()) + "); check that the phone can reach it\n");
}

}  // namespace
}  // namespace kel::test
