#include "push/pair_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include "base/fs_compat.h"
#include "base/posix_compat.h"
#include "push/pair.h"

namespace kel::pair_identity {

namespace {

constexpr std::string_view kDefaultFiles[] = {"/etc/ssh/ssh_host_ecdsa_key.pub", "/etc/ssh/ssh_host_rsa_key.pub"};

bool supported(std::string_view algorithm) {
  return algorithm == "ecdsa-sha2-nistp256" || algorithm == "ecdsa-sha2-nistp384" ||
         algorithm == "ecdsa-sha2-nistp521" || algorithm == "ssh-rsa";
}

std::optional<Key> keyOf(std::string_view path) {
  auto opened = posix_compat::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (!opened) return std::nullopt;
  fs_compat::File file(*opened);
  auto st = file.stat();
  if (!st || st->kind != fs_compat::Kind::file) return std::nullopt;
  auto text = file.readToEndAlloc(16384);
  if (!text) return std::nullopt;
  std::string_view line = *text;
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view algorithm = line.substr(0, space);
  if (!supported(algorithm)) return std::nullopt;
  auto digest = pair::hostKeyDigest(line);
  if (!digest) return std::nullopt;
  return Key{std::string(line), std::string(algorithm), pair::fingerprintFromDigest(*digest), std::string(path)};
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> canonicalFingerprint(std::string_view text) {
  constexpr std::string_view kPrefix = "SHA256:";
  if (text.size() != 50 || !text.starts_with(kPrefix)) return std::nullopt;
  auto b64 = text.substr(kPrefix.size());
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::array<std::uint8_t, 32> out{};
  std::uint32_t acc = 0;
  int nbits = 0;
  std::size_t n = 0;
  for (char c : b64) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      if (n == out.size()) return std::nullopt;
      out[n++] = static_cast<std::uint8_t>(acc >> nbits);
    }
  }
  // 43 characters carry 258 bits: the two left over must be zero, or the
  // digest would re-encode to a different text.
  if (n != 32 || (acc & ((1u << nbits) - 1)) != 0) return std::nullopt;
  return out;
}

bool trustedPath(std::string_view path) {
  const uid_t me = ::geteuid();
  std::string p(path);
  for (;;) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != me) return false;
    if ((st.st_mode & 022) != 0) return false;
    if (p == "/") return true;
    auto slash = p.rfind('/');
    p = slash == 0 ? std::string("/") : p.substr(0, slash);
  }
}

std::vector<Key> localKeys(std::optional<std::string_view> host_key_pub) {
  std::vector<Key> out;
  if (host_key_pub) {
    if (auto k = keyOf(*host_key_pub)) out.push_back(std::move(*k));
    return out;
  }
  for (auto path : kDefaultFiles) {
    if (!trustedPath(path)) continue;
    if (auto k = keyOf(path)) out.push_back(std::move(*k));
  }
  return out;
}

Result<Key> select(const std::vector<Key>& keys, std::optional<std::string_view> expect_fingerprint) {
  if (expect_fingerprint) {
    for (const auto& k : keys) {
      if (k.fingerprint == *expect_fingerprint) return k;
    }
    return fail(Error::UnanchoredAssertion);
  }
  if (keys.empty()) return fail(Error::EmptyAnchors);
  return keys.front();
}

}  // namespace kel::pair_identity
