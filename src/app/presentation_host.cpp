/*
 * Runs the presentation owner inside the daemon and connects it to the clock, session hosts, the
 * shell roster and parked client connections. Requests and subscriptions first make sure the timer
 * thread runs, then go to the owner, which calls back through the lambdas built in environment.
 * Those lambdas and the thread hold pointers into the Host, so the destructor stops the owner and
 * joins the thread before any member goes away.
 */
#include "app/presentation_host.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "app/presentation_id.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/thread_start.h"
#include "relay/client_metadata_reader.h"
#include "state/session_state.h"

namespace kel::presentation_host {

namespace {

namespace pm = presentation_membership;

constexpr std::size_t kTimerStack = 16 * 1024 * 1024;
// Bounds how long one slow client can hold up the timer thread: at 5000 ms the writer gets a
// deadline of 5100.
constexpr std::int64_t kParkedWriteMs = 100;

// Each Host gets a new id, so clients can tell replies of a restarted daemon from those of the one
// they opened.
std::string freshInstance() {
  auto id = presentation_id::randomText();
  return std::string(id.data(), id.size());
}

void* timerEntry(void* owner) {
  static_cast<presentation::Owner*>(owner)->runTimer();
  return nullptr;
}

}  // namespace

// owner_ is declared after kel_home_ and writer_, so both are ready before the owner receives
// callbacks that use them.
Host::Host(std::string kel_home, FrameWriter writer)
    : kel_home_(std::move(kel_home)), writer_(std::move(writer)), owner_(environment(), freshInstance()) {}

presentation::Environment Host::environment() {
  presentation::Environment env;
  env.now_ns = &Host::nowNs;
  env.read_membership = [this](const pm::Query& q, std::int64_t deadline) { return readMembership(q, deadline); };
  env.backing_live = [this](std::string_view backing) { return backingLive(backing); };
  env.answer_parked = [this](presentation::Connection c, const presentation_wire::Answer& a) { answerParked(c, a); };
  return env;
}

Host::~Host() {
  // stop comes first so that runTimer can return; otherwise the join below could wait forever.
  owner_.stop();
  std::optional<pthread_t> timer;
  {
    std::lock_guard lock(timer_mutex_);
    timer.swap(timer_);
  }
  if (timer) pthread_join(*timer, nullptr);
}

Result<void> Host::ensureTimer() {
  // Held across the check and the start, so two RPC workers cannot each start a thread.
  std::lock_guard lock(timer_mutex_);
  if (timer_) return {};
  // The owner's timer runs deep call chains (sealing, queueing, answering),
  // so it gets the daemon's thread stack rather than the default.
  auto thread = thread_start::start(kTimerStack, 4096, &timerEntry, &owner_);
  if (!thread) return fail(thread.error() == Error::SystemResources ? Error::SystemResources : Error::Unexpected);
  timer_ = *thread;
  return {};
}

#if defined(KEL_TEST_SEAMS)
bool Host::timerStarted() {
  std::lock_guard lock(timer_mutex_);
  return timer_.has_value();
}
#endif

Result<presentation::Outcome> Host::handle(presentation::Connection connection, std::string_view request) {
  // Needed before the owner may park a wait, since the timer thread is what answers it later.
  KEL_TRY_VOID(ensureTimer());
  return owner_.handle(request, connection);
}

Result<std::string> Host::subscribe(std::string_view app_run, std::optional<int> wake_fd) {
  KEL_TRY_VOID(ensureTimer());
  return owner_.subscribe(app_run, wake_fd);
}

std::int64_t Host::nowNs() { return io_ctx::systemClock().monotonicNs(); }

pm::Membership Host::readMembership(const pm::Query& query, std::int64_t deadline_ns) const {
  // Whatever the caller allows, a read is over within a second.
  const std::int64_t deadline = std::min(deadline_ns, nowNs() + pm::kReadBoundNs);
  // With the time already used up, no connection is opened.
  if (deadline <= nowNs()) return pm::Membership::unavailable(query.backing, pm::Failure::deadline);
  // One connection: a host closes it only for what it did, so a closure is
  // the read's answer (unavailable, eof), never asked again.
  auto fd = client_metadata_reader::dial(kel_home_, query.backing);
  if (!fd) return pm::Membership::unavailable(query.backing, pm::dialFailure(fd.error()));
  pm::Membership m = pm::exchange(*fd, query, deadline);
  ::close(*fd);
  return m;
}

// Reads the roster afresh on each call. An unreadable roster counts as not live, and a matching
// slot counts only once materialized.
bool Host::backingLive(std::string_view backing) const {
  auto state = session_state::readDaemonState(kel_home_);
  if (!state) {
    log::default_log.warn("presentation roster read failed err={}", errorName(state.error()));
    return false;
  }
  for (const auto& slot : state->shell_slots) {
    if (slot.backing_id == backing && slot.materialized) return true;
  }
  return false;
}

// Takes over the connection and closes it on every path, so a client whose answer could not be
// encoded or written sees the stream end instead of waiting on.
void Host::answerParked(presentation::Connection connection, const presentation_wire::Answer& answer) const {
  std::array<char, presentation_wire::kDocumentMax> buf;
  auto text = presentation_wire::encodeAnswer(answer, buf);
  if (!text) {
    log::default_log.warn("presentation wait answer not encoded err={}", errorName(text.error()));
  } else if (!writer_) {
    log::default_log.warn("presentation wait answer not delivered err={}", errorName(Error::Unexpected));
  } else if (auto w = writer_(connection, *text, io_ctx::systemClock().monotonicMs() + kParkedWriteMs); !w) {
    log::default_log.warn("presentation wait answer not delivered err={}", errorName(w.error()));
  }
  // The write side first, so the client reads the answer before the end.
  (void)::shutdown(connection, SHUT_WR);
  (void)::shutdown(connection, SHUT_RD);
  ::close(connection);
}

}  // namespace kel::presentation_host
