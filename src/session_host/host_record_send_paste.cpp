// Send-and-paste admission: whether and how a sender's text or keys enter
// the shell's pseudo-terminal input queue. Runs on the loop thread, where
// the screen observation and the input queue live.

#include <cstring>
#include <new>

#include "base/out_of_memory.h"
#include "session_host/host_record.h"
#include "session_host/snapshot_server.h"
#include "terminal/model/terminal.h"

namespace kel::host_record {

namespace {

Admission refuse(ipc::SendPasteResult r) {
  Admission a;
  a.verdict = r;
  return a;
}

// Appends the pieces in one go, or nothing when the buffer cannot grow.
bool appendAll(std::string& buf, std::initializer_list<std::string_view> parts) {
  std::size_t total = 0;
  for (auto p : parts) total += p.size();
  if (!out_of_memory::attempt([&] {
    buf.reserve(buf.size() + total);
  })) {
    return false;
  }
  for (auto p : parts) buf.append(p);
  return true;
}

}  // namespace

Admission Record::admitSendPaste(const terminal::Terminal& term, const ipc::SendPasteRequest& req,
                                 const std::optional<paste::Envelope>& envelope) {
  using Kind = ipc::ScreenExpectation::Kind;
  using R = ipc::SendPasteResult;
  if (req.screen.kind == Kind::assert_hash && req.keys && req.body.empty()) return refuse(R::unknown_flags);

  if (req.screen.kind != Kind::none) {
    const snapshot_server::Listener* l = snapshot_owner ? snapshot_owner->listener() : nullptr;
    if (!l || l->observation.kind == snapshot_server::Observation::Kind::unavailable)
      return refuse(R::screen_unavailable);
    if (req.screen.kind == Kind::probe) return refuse(R::queued);
    if (l->observation.kind != snapshot_server::Observation::Kind::observed ||
        l->observation.revision != l->revision || l->observation.hash.bytes != req.screen.hash)
      return refuse(R::screen_mismatch);
  }

  if (req.keys) {
    if (req.submit) return refuse(R::unknown_flags);
    if (req.body.empty()) return refuse(R::queued);
    if (req.body.size() > 4096) return refuse(R::queue_full);
    const bool app = term.modes.get(terminal::modes::Mode::cursor_keys);
    char area[4096];
    std::size_t len = 0;
    bool overflow = false;
    for (char t : req.body) {
      auto seq = ipc::keyTokenSequence(static_cast<std::uint8_t>(t), app);
      if (!seq) return refuse(R::unknown_flags);
      if (overflow || len + seq->size() > sizeof area) {
        overflow = true;  // still check the remaining tokens for validity
        continue;
      }
      std::memcpy(area + len, seq->data(), seq->size());
      len += seq->size();
    }
    if (overflow) return refuse(R::queue_full);
    if (embedder::tryQueuePtyInput(pty_write_buf, {area, len}) == embedder::PtyInputQueueResult::queue_full)
      return refuse(R::queue_full);
    Admission a;
    a.kind = Admission::Kind::keys_queued;
    return a;
  }

  const bool bracketed = term.modes.get(terminal::modes::Mode::bracketed_paste);
  if (bracketed && req.body.find(paste::kEndFence) != std::string_view::npos) return refuse(R::end_fence_in_body);
  const paste::Framing framing =
      (req.body.empty() || !bracketed) ? paste::Framing::plain : paste::Framing::fenced;
  // A client sends a body as large as the queue, its closing carriage return
  // counted. The fences framing it are not counted against the queue (they
  // may take it that far past its size), so that such a body still goes
  // into an empty queue whole.
  const std::size_t room =
      embedder::kPtyInputMax > pty_write_buf.size() ? embedder::kPtyInputMax - pty_write_buf.size() : 0;
  const std::string_view cr = req.submit ? "\r" : "";
  Admission a;
  a.kind = Admission::Kind::text_queued;
  a.text.framing = framing;
  a.text.checkpoint = pty_write_buf.size();

  if (envelope) {
    if (framing == paste::Framing::plain) {
      a.text.envelope = embedder::EnvelopeOutcome::not_fenced;
    } else {
      const std::size_t total = req.body.size() + cr.size() + envelope->prefix.size() + envelope->suffix.size();
      if (total > room || !appendAll(pty_write_buf, {paste::kStartFence, envelope->prefix, req.body,
                                                     envelope->suffix, paste::kEndFence, cr})) {
        a.text.envelope = embedder::EnvelopeOutcome::no_room;
      } else {
        a.text.envelope = embedder::EnvelopeOutcome::applied;
        return a;
      }
    }
  }
  const bool fenced = framing == paste::Framing::fenced;
  const std::size_t total = req.body.size() + cr.size();
  if (total == 0) return a;
  if (total > room) return refuse(R::queue_full);
  const std::string_view start = fenced ? paste::kStartFence : "";
  const std::string_view end = fenced ? paste::kEndFence : "";
  if (!appendAll(pty_write_buf, {start, req.body, end, cr})) return refuse(R::queue_full);
  return a;
}

}  // namespace kel::host_record
