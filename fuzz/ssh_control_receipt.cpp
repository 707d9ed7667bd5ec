// Receipt and claim files beside a real socket file. The first input byte
// picks which file the rest becomes (receipt or claim) and the claim's age;
// the rest is also read as what `ssh -O check` printed, for the master's pid.
// Invariants: a socket is verified only by a receipt byte-equal to the one
// rendered for it; an establishing verdict carries the socket's change time
// and needs a claim whose first 64 bytes are the digest's lower-case hex.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ssh/ssh.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static fuzz_support::Scratch& scratch = fuzz_support::Scratch::get();
  static const std::string sock = scratch.file("m.sock");
  static bool bound = [] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }();
  fuzz_support::require(bound, "socket file");
  kel::ssh::Digest digest{};
  digest.fill(0x3C);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (auto pid = kel::ssh::parseControlCheckPid(body)) {
    fuzz_support::require(*pid >= 0 && body.find("pid=") != std::string_view::npos, "a pid after pid=");
  }
  const bool as_receipt = data[0] & 1;
  ::unlink((sock + ".identity").c_str());
  ::unlink((sock + ".establishing").c_str());
  fuzz_support::writeFile(sock + (as_receipt ? ".identity" : ".establishing"), body);
  if (!as_receipt) {
    struct stat st {};
    ::stat(sock.c_str(), &st);
    // Claim ages around the socket's change time, in seconds.
    timespec ts[2] = {{0, UTIME_OMIT}, {st.st_ctim.tv_sec - (data[0] >> 1) + 8, st.st_ctim.tv_nsec}};
    ::utimensat(AT_FDCWD, (sock + ".establishing").c_str(), ts, 0);
  }
  auto o = kel::ssh::control_receipt::observe(sock, digest);
  struct stat st {};
  ::stat(sock.c_str(), &st);
  const __int128 ct = static_cast<__int128>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  using K = kel::ssh::control_receipt::Outcome::Kind;
  if (o.kind == K::verified) {
    fuzz_support::require(as_receipt && body == kel::ssh::control_receipt::render(digest, st.st_ino, ct),
                          "verified by another text");
  }
  if (o.kind == K::establishing) {
    fuzz_support::require(!as_receipt && o.socket_ctime == ct, "establishing without a claim");
    fuzz_support::require(body.substr(0, 64) == kel::ssh::control_receipt::renderClaim(digest, 0).substr(0, 64),
                          "claim of another digest");
  }
  fuzz_support::require(o.kind != K::absent, "socket vanished");
  return 0;
}
