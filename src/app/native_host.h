// The session host's native app clients: the implementation of the event
// loop's native seam (session_host/host_loop_native.h) on top of the
// native connection (native_ipc) and the appearance engine
// (native_appearance).
//
// It dispatches the native tags (challenge request, offer, engine frames),
// refuses ordinary frames a native connection may not carry, feeds native
// user input into the shell's input queue, moves plain reply frames onto an
// accepted connection, relays the init fence, and bridges the appearance
// (one per host) to the clients, the input queue and the terminal. When the
// appearance's arbitration breaks its own invariants, the arbitration is
// reset, logged, and the host goes on.
//
// Its native admissions are a bounded table of connections
// (base/place_table.h): at the bound a newcomer's challenge request takes
// the admission of the connection silent the longest (challenged, its
// challenge written, nothing sent since), at once when that connection's
// process already lost one; it waits for the floor otherwise, and is
// refused only while every admission speaks (accepted, or still owed its
// challenge).
//
// Installed by whoever assembles a session host (install); runs on the
// host's loop thread only.
#pragma once

#include <memory>

#include "session_host/host_loop_native.h"
#include "session_host/host_loop_services.h"

namespace kel::native_host {

std::unique_ptr<host_loop::NativeHost> make(const host_loop::NativeLoop& loop);

// Sets services.makeNative.
void install(host_loop::Services& services);

}  // namespace kel::native_host
