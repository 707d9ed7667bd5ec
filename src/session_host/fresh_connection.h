// The one retry kel's own readers give a session host that closed their
// connection. Such a reader asks a host more than once on one connection
// (an Info, then its question) and may find the connection closed between
// the two: a host closes a connection that stayed silent past its grace (a
// reader descheduled that long on a loaded machine), or one of an older
// build closed it to make room. That says nothing of the host's age or
// health, so the exchange is tried once more on a fresh connection, and only
// a second closure is the caller's to report.
//
// Client side, any process and thread: the caller's own dial and exchange
// run on its thread.
#pragma once

namespace kel::fresh_connection {

// `attempt` dials and asks; `closed` tells an outcome that ended because the
// host closed the connection. The outcome of the second attempt, if made.
template <class Attempt, class Closed>
auto onceMore(Attempt&& attempt, Closed&& closed) -> decltype(attempt()) {
  auto first = attempt();
  if (!closed(first)) return first;
  return attempt();
}

}  // namespace kel::fresh_connection
