// The kitty clipboard protocol (OSC 5522) as the terminal's stream handler
// runs it: reads by MIME type with an optional listing, multi-part writes
// with aliases, and remembered grants. Reads and committed writes go to the
// embedder's clipboard_read and clipboard_write callbacks; answers go to
// write_pty (wire format in kitty/clipboard_response.h).
//
// Without clipboard_read every read is answered EPERM, without
// clipboard_write every write ENOSYS, and without write_pty nothing is
// written at all; so in a terminal that installs none of them no command
// writes anything or keeps any state.
//
// The stream handler owns the fields a State borrows and calls
// kittyClipboard for each OSC 5522 command, on the thread that feeds the terminal.
#pragma once

#include <cstddef>
#include <memory>

#include "terminal/protocols/kitty/clipboard.h"
#include "terminal/protocols/kitty/clipboard_grants.h"
#include "terminal/protocols/kitty/clipboard_write.h"
#include "terminal/vt/osc.h"

namespace kel::terminal::kitty::clipboard_protocol {

inline constexpr std::size_t kDefaultWriteMaxBytes = 67'108'864;

// The stream handler's clipboard fields (its open write, if any; its
// remembered grants; its write limit), borrowed for one command.
struct State {
  std::unique_ptr<clipboard_write::WriteState>& write;
  clipboard_grants::Grants& grants;
  std::size_t& write_max_bytes;

  // Drops the open write without an answer (also on handler teardown).
  void abort() { write.reset(); }
};

// Applies one command. Never fails; a lack of memory is logged as
// "error handling kitty clipboard err=error.OutOfMemory".
void kittyClipboard(State& state, const clipboard::Effects& effects, const osc::KittyClipboardProtocol& value);

}  // namespace kel::terminal::kitty::clipboard_protocol
