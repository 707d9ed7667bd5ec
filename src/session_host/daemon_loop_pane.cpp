// Pane-open timing: the records of how long the first attach of a pane took.
#include "session_host/daemon_loop_state.h"

namespace kel::daemon_loop {

void Host::onInitSized() {}
void Host::onFirstClient() {}
void Host::onFirstClientOpened() {}

}  // namespace kel::daemon_loop
