// The agent gate folder's readers of bytes another process writes: the
// admission exchange request a launch executor writes to the gate's socket
// (inputs of exactly its 64 bytes), and a cool-off record file (any other
// input, written to a scratch file just now). An input that starts with
// 0xff 0xfe and is not 64 bytes long is instead the gate's answer on its
// admission socket to a launch executor's request: its third byte even asks
// for the metadata, odd for the evidence (with bit 1 set, through the launch
// executor's evidence step, which takes ticket 1 and a safe path from the
// body); the rest is what the gate writes back before it ends its side.
// Invariants: a request that decodes encodes back to the very same 64
// bytes; a fresh record reads as a count of at least one at a time no later
// than now, and as its own decimal count when it is one; the executor's
// evidence is a path that came in, after the ticket's 8 bytes.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <thread>

#include "agent_gate/admission_exchange.h"
#include "agent_gate/agent_gate.h"
#include "agent_gate/cooloff_record.h"
#include "base/io_ctx.h"
#include "fuzz_support.h"

namespace {

void cooloff(std::string_view in) {
  namespace cr = kel::cooloff_record;
  auto& scratch = fuzz_support::Scratch::get();
  std::string path = scratch.file("k.cooloff");
  fuzz_support::writeFile(path, in);
  const std::int64_t now = kel::io_ctx::systemClock().wallMs() + 1000;
  auto state = cr::read(path, now);
  fuzz_support::require(state.has_value(), "a record written just now is fresh");
  fuzz_support::require(state->fail_count >= 1 && state->mtime_ms <= now, "a count at a past time");
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(in.data(), in.data() + in.size(), n);
  if (ec == std::errc() && p == in.data() + in.size() && n > 0 && in.size() <= cr::kCountMax && in.front() != '+') {
    fuzz_support::require(state->fail_count == n, "a decimal count reads as itself");
  }
  fuzz_support::require(cr::remainingForState(*state, now) >= 0, "time left is never negative");
}

// Serves one connection on the listening socket `listener`: reads the
// request, writes `reply`, ends its side and waits for the client to go.
void serveOnce(int listener, std::string_view reply, std::int64_t deadline_ms) {
  namespace ax = kel::admission_exchange;
  auto left = [&] {
    return static_cast<int>(std::max<std::int64_t>(0, deadline_ms - kel::io_ctx::systemClock().wallMs()));
  };
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, left()) != 1) return;
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::array<char, ax::kRequestLen> request{};
  std::size_t got = 0;
  while (got < request.size()) {
    pollfd q{fd, POLLIN, 0};
    if (::poll(&q, 1, left()) != 1) break;
    const ssize_t n = ::read(fd, request.data() + got, request.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::size_t done = 0;
  while (done < reply.size()) {
    const ssize_t n = ::send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char sink[256];
  for (;;) {
    pollfd q{fd, POLLIN, 0};
    if (::poll(&q, 1, left()) != 1 || ::read(fd, sink, sizeof sink) <= 0) break;
  }
  ::close(fd);
}

void admission(bool evidence, bool executor, std::string_view reply) {
  namespace ax = kel::admission_exchange;
  auto& scratch = fuzz_support::Scratch::get();
  const std::string path = scratch.file("admission.sock");
  ::unlink(path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  fuzz_support::require(listener >= 0, "listening socket");
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  fuzz_support::require(path.size() < sizeof a.sun_path, "socket path fits");
  std::memcpy(a.sun_path, path.data(), path.size());
  fuzz_support::require(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener, 1) == 0,
                        "listen");
  const std::int64_t deadline = kel::io_ctx::systemClock().wallMs() + 2000;
  std::thread gate([&] { serveOnce(listener, reply, deadline); });
  ax::Request request;
  request.ticket = 1;
  request.operation = evidence ? ax::Operation::evidence : ax::Operation::metadata;
  if (evidence && executor) {
    auto e = kel::agent_gate::ExecEvidence::receive(path, request.metadata, request.ticket, deadline, deadline + 1000);
    if (e) {
      fuzz_support::require(!e->path.empty() && reply.find(e->path) != std::string_view::npos &&
                                e->deadline_ms == deadline,
                            "the executor's evidence is a path that came in");
    }
  } else if (evidence) {
    std::array<char, ax::kEvidenceBodyMax> buffer{};
    auto n = ax::receiveEvidence(path, request, deadline, buffer);
    if (n) fuzz_support::require(*n >= 1 && *n + ax::kHeadLen <= reply.size(), "evidence of bytes that came in");
  } else {
    auto m = ax::receiveMetadata(path, request, deadline);
    if (m) fuzz_support::require(reply.size() == ax::kMetadataReplyLen, "metadata is its whole reply");
  }
  gate.join();
  ::close(listener);
  ::unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ax = kel::admission_exchange;
  if (size != ax::kRequestLen && size >= 3 && data[0] == 0xff && data[1] == 0xfe) {
    admission((data[2] & 1) != 0, (data[2] & 2) != 0, fuzz_support::text(data + 3, size - 3));
    return 0;
  }
  if (size != ax::kRequestLen) {
    cooloff(fuzz_support::text(data, size));
    return 0;
  }
  std::array<char, ax::kRequestLen> in{};
  std::memcpy(in.data(), data, size);
  auto r = ax::decodeRequest(std::span<const char, ax::kRequestLen>(in));
  if (!r) return 0;
  fuzz_support::require(r->ticket != 0, "a decoded request has a ticket");
  fuzz_support::require(ax::encodeRequest(*r) == in, "a request re-encodes to its bytes");
  return 0;
}
