// Session-host frames from an untrusted client: the receive buffer must vet
// every header before storing bytes behind it, and every frame it hands out
// must be one the request grammar admits, whatever the splits of the input.
// The same stream is also what a sender reads back off the host's socket
// after a SendPaste: its verdict frame, frames of other tags skipped; and
// what an attach client reads off the host's socket while the connection
// closes, its output, goodbye and switch frames, which end within the
// drain's budget and never write more output than came in. A stream that a
// fresh buffer takes over between two reads, as a connection becomes a
// client, gives the frames one buffer gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "session_host/host_record.h"
#include "session_host/ipc.h"

namespace {

using Frames = std::vector<std::pair<std::uint8_t, std::string>>;

// Every frame of `bytes` fed in reads of `step`, until a refused read; the
// buffer is handed on to a fresh one after `cut` reads.
Frames framesOf(std::string_view bytes, std::size_t step, std::size_t cut) {
  Frames out;
  kel::ipc::SocketBuffer first(kel::ipc::BufferKind::kel_request);
  kel::ipc::SocketBuffer second(kel::ipc::BufferKind::kel_request);
  kel::ipc::SocketBuffer* buf = &first;
  std::size_t reads = 0;
  for (std::size_t off = 0; off < bytes.size(); off += step, ++reads) {
    if (reads == cut) {
      // The last frame the first buffer handed out is handed on again.
      std::string prefix;
      if (!out.empty()) {
        if (!kel::ipc::appendMessage(prefix, out.back().first, out.back().second)) std::abort();
        out.pop_back();
      }
      if (!second.takeOver(prefix, first)) std::abort();
      buf = &second;
      while (auto f = buf->next()) out.emplace_back(f->tag, std::string(f->payload));
    }
    if (!buf->feed(bytes.substr(off, step))) break;
    while (auto f = buf->next()) out.emplace_back(f->tag, std::string(f->payload));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses where the stream is split into reads.
  std::size_t step = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  kel::ipc::SocketBuffer buf(kel::ipc::BufferKind::kel_request);
  std::size_t stored = 0;
  for (std::size_t off = 0; off < bytes.size(); off += step) {
    auto chunk = bytes.substr(off, step);
    std::size_t before = buf.pending();
    if (!buf.feed(chunk)) {
      if (buf.pending() != before) std::abort();  // a refused read stores nothing
      break;
    }
    stored += chunk.size();
    while (auto f = buf.next()) {
      if (!kel::ipc::requestAdmits({f->tag, static_cast<std::uint32_t>(f->payload.size())})) std::abort();
    }
  }
  if (buf.pending() > stored) std::abort();
  if (size > 1 && framesOf(bytes, step, 1 + data[1] % 8) != framesOf(bytes, step, SIZE_MAX)) std::abort();
  // Within a socket's buffer: the peer has written it all and closed.
  if (bytes.size() <= 65536) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    if (::write(sv[0], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(sv[0]);
    auto verdict = kel::ipc::readSendResultWithin(sv[1], kel::ipc::Deadline::after(1'000'000'000));
    if (verdict && kel::ipc::sendPasteResultFromName(kel::ipc::sendPasteResultName(*verdict)) != *verdict) std::abort();
    ::close(sv[1]);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) std::abort();
    if (::write(sv[0], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(sv[0]);
    const int out = ::open("/dev/null", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (out < 0) std::abort();
    kel::host_record::ClientIo io;
    io.socket_fd = sv[1];
    io.stdout_fd = out;
    kel::host_record::ClientSession session(io);
    auto ended = session.terminalDrain();
    if (ended && ended->kind == kel::host_record::ClientResult::Kind::switch_session &&
        ended->session_name && ended->session_name->size() > bytes.size())
      std::abort();
    if (session.stdout_buf.size() > bytes.size()) std::abort();
    ::close(out);
    ::close(sv[1]);
  }
  return 0;
}
