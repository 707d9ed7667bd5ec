// What the session host's send-paste service may use of the host while it
// serves one request: the session's name, the home's socket directory, the
// shell's pseudo-terminal, and the admission of text into the shell's
// input queue with its rollback. The service (the relay's admission, which
// the embedder installs) sees the host only through this interface; the
// host's record implements it (host_record::SendPasteView). Also the
// admission's result. Loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "session_host/embedder.h"
#include "session_host/ipc.h"
#include "session_host/paste.h"

namespace kel::send_paste_host {

// The host's decision on a send-and-paste request.
struct TextAdmission {
  std::size_t checkpoint = 0;  // input queue length before the text
  paste::Framing framing = paste::Framing::plain;
  embedder::EnvelopeOutcome envelope = embedder::EnvelopeOutcome::none;
};
struct Admission {
  enum class Kind : std::uint8_t { not_queued = 0, keys_queued = 1, text_queued = 2 };
  Kind kind = Kind::not_queued;
  ipc::SendPasteResult verdict = ipc::SendPasteResult::queued;  // not_queued
  TextAdmission text;                                            // text_queued
  // The verdict a SendResult frame carries.
  ipc::SendPasteResult answer() const { return kind == Kind::not_queued ? verdict : ipc::SendPasteResult::queued; }
};

class Environment {
 public:
  virtual std::string_view sessionName() const = 0;
  // The home's socket directory, "<home>/dod".
  virtual std::string_view socketDir() const = 0;
  // The pseudo-terminal's master side; -1 without one.
  virtual int ptyFd() const = 0;
  // Checks the screen, expands key tokens, frames text as a bracketed paste
  // (with the envelope inside the fences when given) and queues the bytes
  // whole or not at all.
  virtual Admission admit(const ipc::SendPasteRequest& request, const std::optional<paste::Envelope>& envelope) = 0;
  // Drops what was queued after `checkpoint`, a text admission's.
  virtual void rollback(std::size_t checkpoint) = 0;

 protected:
  ~Environment() = default;
};

}  // namespace kel::send_paste_host
