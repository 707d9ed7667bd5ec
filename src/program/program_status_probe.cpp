/*
 * Asks a session host over a fresh connection which table instance it runs, and checks the answer
 * byte by byte before believing it. exchange connects, turns on credential passing, sends the
 * packet built by request, and hands what receive returns to decodeAnswer. send and receive know
 * just the 8-byte frame header, so other exchanges can use them with their own payloads. probe
 * tries the variant with activity first on a short budget and falls back to plain identity, and
 * one deadline bounds the whole sequence.
 */
#include "program/program_status_probe.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/errno_error.h"
#include "base/hex.h"
#include "program/program_status_control.h"

namespace kel::program_status_probe {
namespace {

namespace psc = program_status_control;

constexpr std::uint16_t kProbeKind = 23;
constexpr std::uint16_t kAnswerKind = 24;
constexpr std::uint16_t kAnswerFormat = 8;
constexpr std::size_t kHeaderLen = 8;
constexpr std::uint64_t kActivityCapNs = 50'000'000;

// Joins two 16-bit halves, low half first: bytes 38 00 00 00 give 56. The high half is widened to
// 32 unsigned bits before the shift, because a promoted int could overflow there.
std::uint32_t readU32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(psc::readU16(b, at)) | static_cast<std::uint32_t>(psc::readU16(b, at + 2)) << 16;
}

// Owns the descriptor and closes it on every return path. Copying is deleted because a second
// owner would close the same number again.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Exactly out.size() bytes, noting the sender's credentials when the kernel
// attaches them.
Result<void> receiveExact(int fd, char* out, std::size_t len, const ipc::Deadline& d, std::optional<pid_t>& sender) {
  // A stream may deliver a frame in pieces, so this loops until len bytes are in, waiting under
  // the same deadline before each read. A len of 0 succeeds without reading.
  std::size_t got = 0;
  while (got < len) {
    KEL_TRY_VOID(ipc::waitReady(fd, POLLIN, d));
    iovec iov{out + got, len - got};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      // Interrupted or empty reads go back to the wait, so the deadline still applies to them.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(errno_error::fromErrno(errno_error::Family::read, errno));
    }
    // The peer closed before len bytes arrived, which also covers a frame cut off midway.
    if (n == 0) return fail(Error::EndOfStream);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred cred{};
        // Copied out because CMSG_DATA does not promise alignment for a ucred.
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        // Bytes of two writers never arrive in one read: the first pid counts.
        if (!sender) sender = cred.pid;
      }
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<void> send(int fd, std::string_view payload, const ipc::Deadline& deadline) {
  if (payload.size() > kPayloadMax) return fail(Error::InvalidLength);
  std::string frame(kHeaderLen, '\0');
  frame[0] = static_cast<char>(kRequestTag);
  // Length goes to bytes 1 to 4, low byte first, and bytes 5 to 7 stay zero. A 56-byte payload
  // gets the header 06 38 00 00 00 00 00 00.
  for (int i = 0; i < 4; ++i) frame[1 + static_cast<std::size_t>(i)] = static_cast<char>(payload.size() >> (8 * i));
  frame += payload;
  if (!deadline.remainingMs()) return fail(Error::Timeout);
  return ipc::writeWithin(fd, frame, deadline);
}

Result<std::string> receive(int fd, std::size_t max, const ipc::Deadline& deadline, std::optional<pid_t>* sender) {
  std::optional<pid_t> writer;
  std::array<char, kHeaderLen> header{};
  KEL_TRY_VOID(receiveExact(fd, header.data(), header.size(), deadline, writer));
  const std::uint32_t len = readU32(std::string_view(header.data(), header.size()), 1);
  // A host that refused the connection as crowded says so before anything.
  if (static_cast<std::uint8_t>(header[0]) == static_cast<std::uint8_t>(ipc::Tag::Goodbye) && len <= ipc::kGoodbyeMax) {
    std::array<char, ipc::kGoodbyeMax> bye{};
    KEL_TRY_VOID(receiveExact(fd, bye.data(), len, deadline, writer));
    auto g = ipc::decodeGoodbye(std::string_view(bye.data(), len));
    // A goodbye with another cause, or one that does not decode, falls through to the tag check
    // below.
    if (g && g->cause == ipc::GoodbyeCause::crowded) return fail(Error::HostCrowded);
  }
  if (static_cast<std::uint8_t>(header[0]) != kAnswerTag) return fail(Error::ProgramDismissUnsupported);
  // Both limits are checked before the buffer is allocated, so the peer's length field cannot make
  // it larger than max.
  if (len > kPayloadMax || len > max) return fail(Error::InvalidLength);
  std::string payload(len, '\0');
  KEL_TRY_VOID(receiveExact(fd, payload.data(), len, deadline, writer));
  if (sender) *sender = writer;
  return payload;
}

std::string request(const Nonce& nonce, std::string_view broker_instance, Mode mode) {
  std::string out;
  // The size field counts the whole packet: 4 + 2 + 2 + 16 + 32 = 56, plus 1 for the activity
  // byte. The caller therefore has to pass at least 32 characters of broker_instance; a longer one
  // is cut.
  psc::appendLe(out, mode == Mode::activity ? 57 : 56, 4);
  psc::appendLe(out, 1, 2);
  psc::appendLe(out, kProbeKind, 2);
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  out.append(broker_instance.substr(0, 32));
  if (mode == Mode::activity) out.push_back(1);
  return out;
}

Result<Metadata> decodeAnswer(std::string_view a, const Nonce& nonce, std::string_view expected_key) {
  if (a.size() < 8) return fail(Error::Truncated);
  const std::uint32_t size = readU32(a, 0);
  if (size < 8 || size > 65536) return fail(Error::InvalidLength);
  if (psc::readU16(a, 4) != 1) return fail(Error::UnsupportedVersion);
  const std::uint16_t kind = psc::readU16(a, 6);
  // Known kinds are told apart from unknown ones first, then those a host may send from those it
  // may not, so each case gets its own error.
  if (!((kind >= 1 && kind <= 16) || (kind >= 23 && kind <= 25))) return fail(Error::UnknownKind);
  const bool outward = (kind >= 1 && kind <= 8) || kind == 14 || kind == 15 || kind == 24;
  if (!outward) return fail(Error::WrongDirection);
  if (a.size() < size) return fail(Error::Truncated);
  if (a.size() > size) return fail(Error::InvalidLength);
  // The fixed part is 60 bytes. This check has to come before the reads at offsets 8 and 58, since
  // up to here just 8 bytes are certain.
  if (kind != kAnswerKind || size < 60 || size > kAnswerMax) return fail(Error::InvalidLength);
  if (psc::readU16(a, 8) != kAnswerFormat) return fail(Error::UnsupportedVersion);
  const std::size_t v = psc::readU16(a, 58);
  // The total size tells whether the activity field is there: with a 20-byte key, 80 means no and
  // 88 means yes. Any other size is refused, so the offsets below stay inside the packet.
  if (v > 256 || (size != 60 + v && size != 68 + v)) return fail(Error::InvalidLength);
  if (std::memcmp(a.data() + 10, nonce.data(), nonce.size()) != 0) return fail(Error::WrongNonce);
  if (a.substr(60, v) != expected_key) return fail(Error::WrongBacking);
  const std::string_view instance = a.substr(26, 32);
  if (!psc::hexText(instance)) return fail(Error::InvalidInstance);
  Metadata m;
  m.instance = std::string(instance);
  if (size == 68 + v) {
    std::uint64_t raw = 0;
    // Runs from the high byte down, as the field is little-endian. Eight FF bytes become -1, which
    // leaves last_output_ms empty; anything lower is an error.
    for (int i = 7; i >= 0; --i) raw = raw << 8 | static_cast<unsigned char>(a[60 + v + static_cast<std::size_t>(i)]);
    const auto activity = static_cast<std::int64_t>(raw);
    if (activity < -1) return fail(Error::InvalidActivity);
    if (activity >= 0) m.last_output_ms = activity;
  }
  return m;
}

Result<Metadata> exchange(std::string_view socket_path, std::string_view key, std::string_view broker_instance,
                          const Nonce& nonce, const ipc::Deadline& deadline, Mode mode) {
  const Socket s(KEL_TRY(ipc::connectWithin(socket_path, deadline)));
  // Asked before the request goes out, so the answer carries its writer.
  const int on = 1;
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
    return fail(errno_error::fromErrno(errno_error::Family::socket, errno));
  KEL_TRY_VOID(send(s.fd(), request(nonce, broker_instance, mode), deadline));
  std::optional<pid_t> sender;
  const std::string answer = KEL_TRY(receive(s.fd(), kAnswerMax, deadline, &sender));
  Metadata m = KEL_TRY(decodeAnswer(answer, nonce, key));
  // Set once the answer has passed every check; it stays empty if the kernel attached no
  // credentials.
  m.answered_by = sender;
  return m;
}

Result<Metadata> probe(std::string_view socket_path, std::string_view key, std::string_view broker_instance,
                       const Nonce& nonce, const ipc::Deadline& deadline) {
  const auto remaining = deadline.remainingMs();
  if (!remaining) return fail(Error::Timeout);
  const std::uint64_t now = ipc::Deadline::nowNs();
  const std::uint64_t end = deadline.start_ns + deadline.budget_ns;
  // Takes the smaller of the time left and the cap: 2 s left gives 50 ms, 30 ms left gives 30 ms.
  // The comparison with now keeps the unsigned subtraction from wrapping.
  ipc::Deadline shorter{now, std::min<std::uint64_t>(end > now ? end - now : 0, kActivityCapNs)};
  // Any failure, not just a timeout, leads to the second connection. That one uses the original
  // deadline, so the time spent here is already deducted.
  if (auto m = exchange(socket_path, key, broker_instance, nonce, shorter, Mode::activity)) return m;
  return exchange(socket_path, key, broker_instance, nonce, deadline, Mode::identity);
}

}  // namespace kel::program_status_probe
