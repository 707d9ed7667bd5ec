// The session host's decoders of what clients and files hand it, each alone:
// attach capabilities (tag 128), a client's metadata declaration (137),
// history page cursors, requests and replies (139) and the history tail's
// request and reply beside them, a viewport snapshot's reply, a child's raw
// wait status and what its failed exec writes into the error pipe,
// send-paste payloads (24),
// the quoted command of a restart divider, and the snapshot ownership record
// read from the claims directory. The first byte chooses the decoder.
// Invariants: what decodes encodes to something that decodes to the same
// value; lengths and bounds the formats name hold for every accepted input.
#include <cstdint>
#include <cstring>
#include <variant>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "session_host/client_metadata.h"
#include "session_host/history_page.h"
#include "session_host/history_tail.h"
#include "session_host/host_loop_attach.h"
#include "session_host/ipc.h"
#include "session_host/process_compat.h"
#include "session_host/spawn_hooks.h"
#include "session_host/restart_divider.h"
#include "session_host/snapshot.h"
#include "session_host/snapshot_ownership.h"

namespace {

namespace ipc = kel::ipc;
namespace history_page = kel::history_page;
using fuzz_support::require;

void attachCaps(std::string_view p) {
  auto caps = kel::host_loop::AttachCaps::decode(p);
  if (caps) require(p.size() == 10, "attach capabilities are ten bytes");
}

void metadata(std::string_view p) {
  auto d = kel::client_metadata::decode(p);
  if (!d) return;
  for (std::size_t i = 0; i < kel::client_metadata::kTexts; ++i) {
    const auto t = static_cast<kel::client_metadata::Text>(i);
    const auto& text = d->text(t);
    if (text) {
      require(text->size() <= kel::client_metadata::textBound(kel::client_metadata::textName(t)),
              "a declared text within its bound");
    }
  }
}

bool sameRequest(const history_page::Request& a, const history_page::Request& b) {
  return a.cursor == b.cursor && a.max_bytes == b.max_bytes && a.include_active == b.include_active &&
         a.format == b.format;
}

// The tail's reply read against a request for every row within the
// smallest budget: its rows are the count it declares.
void historyTail(std::string_view p) {
  namespace tail = kel::history_tail;
  if (auto req = tail::decodeRequest(p)) {
    const auto e = tail::encodeRequest(*req);
    auto again = tail::decodeRequest(std::string_view(e.data(), e.size()));
    require(again && *again == *req, "a tail request re-encodes to itself");
  }
  const tail::Request asked{tail::kMinMaxBytes, tail::kMaxRows};
  auto reply = tail::decodeReply(p, asked);
  if (!reply) return;
  require(reply->row_count <= asked.rows, "at most the rows asked for");
  std::size_t rows = 0;
  tail::RowIterator it(reply->rows_wire);
  while (it.next()) ++rows;
  require(rows == reply->row_count, "a tail reply holds the rows it counts");
}

// A viewport snapshot's reply to a plain request: its screen text lies in
// the payload.
void snapshotReply(std::string_view p) {
  auto r = kel::snapshot::decodeReply(p, kel::snapshot::Request{});
  if (!r) return;
  if (const auto* v = std::get_if<kel::snapshot::Viewport>(&r->v)) {
    require(v->vt.empty() || (v->vt.data() >= p.data() && v->vt.data() + v->vt.size() <= p.data() + p.size()),
            "a viewport's text lies in its payload");
  }
}

// The wait status a host records for its child: an exit code or a signal
// number within their bits.
void waitStatus(std::string_view p) {
  if (p.size() < 4) return;
  std::uint32_t raw = 0;
  std::memcpy(&raw, p.data(), 4);
  if (auto e = kel::spawn_hooks::decodeWaitStatus(raw)) {
    require(e->signaled ? e->value <= 127 : e->value <= 255, "an exit code or a signal within its bits");
  }
  // The errno a child that could not exec writes into its error pipe; a
  // pipe closed before four bytes is a child that exec'd.
  int pipe_fds[2];
  require(::pipe2(pipe_fds, O_CLOEXEC) == 0, "error pipe");
  require(::write(pipe_fds[1], p.data(), 4) == 4, "error pipe written");
  ::close(pipe_fds[1]);
  auto failure = kel::process_compat::Child::readExecFailure(pipe_fds[0]);
  ::close(pipe_fds[0]);
  require(failure.has_value() && *failure != kel::Error::Unexpected, "a failed exec names its error");
}

void historyPage(std::string_view p) {
  if (p.size() >= history_page::kCursorSize) {
    std::span<const char, history_page::kCursorSize> bytes(p.data(), history_page::kCursorSize);
    if (auto c = history_page::Cursor::decode(bytes)) {
      const auto e = c->encode();
      auto again = history_page::Cursor::decode(std::span<const char, history_page::kCursorSize>(e));
      require(again && *again == *c, "a cursor re-encodes to itself");
    }
  }
  auto req = history_page::Request::decode(p);
  if (req) {
    require(p.size() == history_page::kRequestSize, "a request is 48 bytes");
    require(req->isValid(), "a decoded request is valid");
    const auto e = req->encode();
    auto again = history_page::Request::decode(std::string_view(e.data(), e.size()));
    require(again && sameRequest(*again, *req), "a request re-encodes to itself");
  }
  // The reply read against a fixed first-page request, the rest of the
  // input as the payload.
  history_page::Request first;
  first.max_bytes = history_page::kMinMaxBytes;
  first.include_active = !p.empty() && (p[0] & 1);
  if (auto reply = history_page::decodeReply(p, first)) {
    require(reply->body.size() <= first.max_bytes, "a reply body within the request's budget");
  }
  historyTail(p);
  snapshotReply(p);
  waitStatus(p);
}

void sendPaste(std::string_view p) {
  const auto d = ipc::decodeSendPaste(p);
  if (d.kind != ipc::SendPasteDecoded::Kind::request) return;
  const std::string e = ipc::encodeSendPaste(d.request);
  const auto again = ipc::decodeSendPaste(e);
  require(again.kind == ipc::SendPasteDecoded::Kind::request && again.request.body == d.request.body &&
              again.request.submit == d.request.submit && again.request.keys == d.request.keys &&
              again.request.screen.kind == d.request.screen.kind && again.request.screen.hash == d.request.screen.hash,
          "a send-paste request re-encodes to itself");
}

void divider(std::string_view p) {
  // A wrapper that knows commands starting with "w:" (the rest is the user's).
  const kel::restart_divider::WrappedUserCommand wrapped = [](std::string_view c) -> std::optional<std::string> {
    if (c.starts_with("w:")) return std::string(c.substr(2));
    return std::nullopt;
  };
  (void)kel::restart_divider::decodeQuotedDividerCommand(p, wrapped);
  (void)kel::restart_divider::isCanonicalLoginShellWrapper(p, wrapped);
  const std::string shown = kel::restart_divider::sanitizeCommand(p);
  require(shown.size() <= kel::restart_divider::kMaxShownCommand, "a shown command within its bound");
  // The same text as the command sidecar a resurrected host reads from its
  // state directory: the divider it writes opens as every divider does.
  const auto& scratch = fuzz_support::Scratch::get();
  fuzz_support::writeFile(scratch.file("kel-command"), p);
  const std::string line = kel::restart_divider::composeResurrectDividerWithResume(
      scratch.path(), kel::restart_divider::RestartCause::unknown, std::nullopt, 1'700'000'000, wrapped);
  require(line.starts_with(kel::restart_divider::kOpening), "a divider opens with its opening");
}

void ownership(std::string_view p) {
  auto r = kel::snapshot_ownership::Record::parse(p);
  if (!r) return;
  auto again = kel::snapshot_ownership::Record::parse(r->encode());
  require(again && again->eql(*r), "an ownership record re-encodes to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view p = fuzz_support::text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: attachCaps(p); break;
    case 1: metadata(p); break;
    case 2: historyPage(p); break;
    case 3: sendPaste(p); break;
    case 4: divider(p); break;
    default: ownership(p); break;
  }
  return 0;
}
