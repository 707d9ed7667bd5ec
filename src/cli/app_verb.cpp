/*
 * Turns one parsed `app` command into JSON requests to a home's daemon and prints only replies
 * that pass the checks. A sub-command first builds an Endpoint, then sends bodies through
 * requestWithin or attempt, which wrap them in an envelope, open a fresh connection per exchange
 * and validate the answer. Changes to an app go in steps: plan, receipt, apply, then polling until
 * the operation is terminal. The Endpoint is shared by the whole verb, and its reply_home is
 * filled during the first remote exchange, so replies can be checked only after that. Most
 * failures end the process on the spot through failError.
 */
#include "cli/app_verb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_route.h"
#include "app/app_control_transport.h"
#include "app/app_mint.h"
#include "base/errno_error.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/net_compat.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/sha256.h"
#include "base/strict_json.h"
#include "remote/orchestrator.h"
#include "rpc/rpc_client.h"
#include "simd/base64.h"
#include "ssh/transport_config.h"

namespace kel::app_verb {

namespace {

using Json = nlohmann::ordered_json;
using std::string;
using std::string_view;

constexpr std::uint8_t kMethodList = 25;
// Carries every request addressed to one app, wrapped by envelope(); the list method names no app
// and sends a bare schema document.
constexpr std::uint8_t kMethodRequest = 26;
// Budget of the short requests, and also the cap on a single apply or operation poll inside a
// longer wait.
constexpr std::int64_t kRequestBudgetMs = 2000;
// Given to the capture request and then anew to each chunk, so a long download is not held to 5
// seconds in total.
constexpr std::int64_t kCaptureBudgetMs = 5000;
constexpr std::int64_t kWaitDefaultMs = 30000;
constexpr std::int64_t kWaitMaxMs = 300000;
// Longest time one watch asks the daemon to hold the request; longer waits are made of many such
// rounds.
constexpr std::int64_t kWatchPaceMs = 500;
constexpr std::int64_t kBusyRetryMs = 10;
// 8 MiB, the largest total a manifest may announce; a larger one is refused before any chunk is
// asked for.
constexpr std::size_t kCaptureMax = 8388608;
// 192 KiB of decoded bytes. The manifest must state this same size, because writeCapture derives
// its bound on the chunk index from it.
constexpr std::size_t kChunkBytes = 196608;

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(kBusyRetryMs)); }

// Refusal reasons may be spelled as the name of an Error, so they are compared by name.
bool same(string_view reason, Error e) { return reason == errorName(e); }

// ---- failing -------------------------------------------------------------

[[noreturn]] void failError(Error error) {
  // The exit code comes from exitForError, so a new Error that needs a code of its own must be
  // added to that switch; otherwise it exits with 5.
  command::fatalFailed("kel app", error, static_cast<int>(exitForError(error)));
}
// Exit code 2 is Exit::invalid: bad arguments end the verb here.
[[noreturn]] void usage(string_view message) { command::fatalWithExitCode(2, message); }

// One document and a newline on standard output, flushed.
void emit(string_view bytes) {
  // Document and newline go out from one buffer, so a short write resumes at `done` without losing
  // either. An interrupted write is repeated; a write of 0 bytes counts as an error, since looping
  // on it might never end. Writing to the descriptor directly leaves nothing buffered, which the
  // _exit(0) paths below rely on.
  string line(bytes);
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failError(n < 0 ? errno_error::fromErrno(errno_error::Family::write, errno) : Error::InputOutput);
    done += static_cast<std::size_t>(n);
  }
}

// ---- reading replies -----------------------------------------------------

Json parsed(string_view text) { return Json::parse(text.begin(), text.end(), nullptr, false); }

// Null both for a missing name and for a value that is no object. A failed parse yields a
// discarded value rather than an exception, so unreadable text ends up here as null too. The
// pointer points into `object`, which must outlive it.
const Json* member(const Json& object, string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A member of another type reads as missing, so callers need a single null check.
const string* stringMember(const Json& object, string_view name) {
  const Json* v = member(object, name);
  return v && v->is_string() ? v->get_ptr<const string*>() : nullptr;
}

// The integer test comes first because the comparison alone would also accept 1.0.
bool schemaOne(const Json& object) {
  const Json* s = member(object, "schema");
  return s && s->is_number_integer() && *s == 1;
}

// Only a literal true counts; a missing flag, or a number or string in its place, reads as
// incomplete.
bool completeTrue(const Json& object) {
  const Json* c = member(object, "complete");
  return c && c->is_boolean() && c->get<bool>();
}

// Accepts whole numbers from 0 up. The parser keeps non-negative integers as unsigned and negative
// ones as signed, hence the two branches: 7 gives 7, while -7, 7.0 and "7" give nothing. A number
// too large for 64 bits is parsed as floating point and is refused as well.
std::optional<std::uint64_t> unsignedMember(const Json& object, string_view name) {
  const Json* v = member(object, name);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  auto n = v->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

// Indent -1 keeps the value on one line, as the one-document-per-line output needs. The replace
// handler substitutes invalid UTF-8 where the default would throw.
string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// ---- the endpoint ----------------------------------------------------------

bool localHost(const std::optional<string_view>& host) {
  // No host at all also means this machine.
  return !host || transport_config::isLocalTarget(*host);
}

// Returns the text of the parsed id, not the argument as typed. Ids from replies go through the
// same parse, so the two can be compared as strings.
string requiredId(const std::optional<string_view>& text, string_view what) {
  if (!text) usage("missing " + string(what) + " UUID");
  auto id = app_control::Id::parse(*text);
  if (!id) usage("invalid " + string(what) + " UUID");
  return string(id->text());
}

// Returns the home in the form Endpoint::home holds: validated and canonical for this machine, as
// given for another host. Every refusal ends the process, so a caller that gets a value can use
// it.
string homeFor(const command::AppBaseArgs& base) {
  if (!base.home) usage("missing required --home");
  // On another host the home is selected there as every remote home is:
  // "~/" and a safe home path, refused with the orchestrator's sentence.
  if (!localHost(base.host)) {
    if (!orchestrator::isAcceptableRemoteHome(*base.home)) {
      std::optional<string> sentence;
      // The refusal writes its explanation into `sentence`; the bare error name is the fallback
      // when it writes none.
      orchestrator::HomeRefusal{*base.host, *base.home, errorName(Error::InvalidRemoteHome),
                                orchestrator::kRemoteHomeRemedy, orchestrator::RemoteHomeSource::option}
          .report(&sentence);
      usage(sentence ? *sentence : string(errorName(Error::InvalidRemoteHome)));
    }
    // Not expanded here, because "~" belongs to the remote account; connectRemote learns the
    // expanded form.
    return string(*base.home);
  }
  if (base.home->empty() || base.home->front() != '/') usage("--home must be absolute");
  // The daemon socket is checked for every local road, whatever spelling of
  // this machine the host was given in: a spelling never skips the owner,
  // mode and link checks.
  auto canonical = app_control_transport::validateEndpoint(*base.home);
  if (!canonical) {
    // What is unsafe at the home or its socket is told, with what to do.
    const Error error = canonical.error().error;
    // A sentence is preferred to the error's name, but the exit code is the same either way.
    if (const string told = canonical.error().sentence(); !told.empty())
      command::fatalWithExitCode(static_cast<int>(exitForError(error)), "kel app failed: " + told);
    failError(error);
  }
  return *canonical;
}

// Leaves reply_home empty, so replyHome() answers with `home` until a remote exchange has learnt
// the other form.
Endpoint endpointFor(const command::AppBaseArgs& base) {
  Endpoint e;
  e.home = homeFor(base);
  if (base.host) e.host = string(*base.host);
  if (!base.app) usage("missing --app UUID");
  auto id = app_control::Id::parse(*base.app);
  if (!id) usage("invalid app UUID");
  e.app = *id;
  return e;
}

// ---- one exchange ------------------------------------------------------------

Result<rpc_client::RpcClient> connectLocal(string_view home, std::uint32_t timeout_ms) {
  // The dial takes a moment on the monotonic clock, not a duration, hence the sum. Reads get no
  // budget of the client's own: the timeout passed to appExchange governs them.
  auto stream = KEL_TRY(net_compat::dialUnixSocketTo(string(home) + "/kel.sock", io_ctx::systemClock().monotonicMs() + timeout_ms));
  return rpc_client::RpcClient::fromTcpStream(stream.release(),
                                              rpc_client::ReadBudget::callerControlled("app exchange deadline"));
}

// Another machine's daemon, through a session orchestrator made for this
// one exchange (its master, tunnel and verified client); the home names
// the endpoint on that host and is kept as it was given.
Result<rpc_client::RpcClient> connectRemote(const Endpoint& e, std::uint32_t timeout_ms,
                                            std::unique_ptr<orchestrator::SessionOrchestrator>& holder) {
  // The session is HostOnly, because the exchange needs the host's daemon and no shell.
  orchestrator::InitOptions opts;
  opts.agent_selection.resolver = &agent_route::inheritedFor;
  opts.session.value = orchestrator::SessionContext::HostOnly{};
  opts.remote_home.kind = orchestrator::RemoteHomeSelection::Kind::selected;
  opts.remote_home.selected = e.home;
  opts.budget_profile = orchestrator::BudgetProfile::fleet;
  // The orchestrator is handed to the caller through `holder`, since the client returned below
  // talks through the tunnel it owns and must not outlive it.
  holder = KEL_TRY(orchestrator::SessionOrchestrator::init(*e.host, opts));
  // The forward to the remote daemon rides the host's ControlMaster.
  std::optional<ssh_failure::Failure> failure;
  KEL_TRY_VOID(holder->connectCapturingWithSelection(&failure, nullptr));
  auto client = KEL_TRY(holder->appRpcClientWithin(timeout_ms, orchestrator::SessionOrchestrator::RpcDiagnostics::quiet));
  // The daemon names its home with "~" expanded; the socket the client
  // reached is that home's kel.sock.
  if (e.reply_home.empty()) {
    // Cuts the socket's name off its path: "/home/u/.kel/kel.sock" gives "/home/u/.kel". The size
    // must be strictly greater because an empty result would read as not yet learnt in
    // replyHome(). When no home can be derived, replies are held to the home as addressed.
    constexpr string_view kSock = "/kel.sock";
    auto sock = holder->remoteSockPath();
    if (sock && sock->size() > kSock.size() && sock->ends_with(kSock)) {
      // Written through a const Endpoint, which is why the field is mutable; it is set once and
      // then reused by the later exchanges of the verb.
      e.reply_home = sock->substr(0, sock->size() - kSock.size());
    }
  }
  return client;
}

Result<string> exchange(const Endpoint& e, std::uint8_t method, string_view payload, std::uint32_t timeout_ms) {
  if (!localHost(e.host)) {
    // Declared before the client so that it is destroyed after it; the close below still has its
    // tunnel.
    std::unique_ptr<orchestrator::SessionOrchestrator> holder;
    auto client = KEL_TRY(connectRemote(e, timeout_ms, holder));
    auto reply = client.appExchange(method, payload, timeout_ms);
    client.close();
    return reply;
  }
  auto client = KEL_TRY(connectLocal(e.home, timeout_ms));
  // The reply is held until the client is closed, so the connection is closed on failure as well
  // as on success.
  auto reply = client.appExchange(method, payload, timeout_ms);
  client.close();
  return reply;
}

// `body` is inserted as it stands and must already be a complete JSON value. For
// {"op":"disconnect"} the result is {"schema":1,"app":"<id>","body":{"op":"disconnect"}}.
string envelope(const Endpoint& e, string_view body) {
  string out = "{\"schema\":1,\"app\":";
  app_control::appendJsonString(out, e.app.text());
  out += ",\"body\":";
  out += body;
  out += '}';
  return out;
}

// The result includes the surrounding quotes, so callers must not add their own.
string jsonText(string_view text) {
  string out;
  app_control::appendJsonString(out, text);
  return out;
}

// The reply accepted for its class within `budget_ms`, AppBusy retried
// after 10 ms; every other failure ends the verb (a refusal printed first).
string requestWithin(const Endpoint& e, string_view body, ResponseClass cls, std::int64_t budget_ms,
                     std::int64_t per_exchange_ms = INT64_MAX) {
  // One deadline covers all the retries, so a daemon that stays busy cannot stretch the budget.
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + budget_ms;
  for (;;) {
    const std::int64_t remaining = deadline - io_ctx::systemClock().monotonicMs();
    if (remaining <= 0) failError(Error::AppControlTimeout);
    // The default cap of INT64_MAX leaves just the remaining time. The cast is lossless for the
    // budgets passed here, which are at most 5000.
    auto timeout = static_cast<std::uint32_t>(std::min(remaining, per_exchange_ms));
    auto reply = exchange(e, kMethodRequest, envelope(e, body), timeout);
    if (!reply) {
      // Busy comes in two shapes, as an error of the exchange and below as a refusal inside a
      // valid reply. Both are retried, and neither is printed.
      if (reply.error() == Error::AppBusy) {
        pause();
        continue;
      }
      failError(reply.error());
    }
    auto v = validateResponse(e, cls, *reply);
    if (!v) failError(v.error());
    // An optional without a refusal never equals an Error, so an accepted reply passes this test.
    if (v->refusal == Error::AppBusy) {
      pause();
      continue;
    }
    if (v->refusal) {
      emit(*reply);
      failError(*v->refusal);
    }
    // Connecting and exchanging are each handed the timeout, so a good reply can still arrive
    // after the deadline; it is then dropped as a timeout.
    if (io_ctx::systemClock().monotonicMs() > deadline) failError(Error::AppControlTimeout);
    return std::move(*reply);
  }
}

// ---- list ----------------------------------------------------------------------

Result<void> validateList(string_view home, string_view reply) {
  // Has its own checks because a list reply names no app, which validateResponse demands. `home`
  // must be the home as the daemon names itself.
  Json doc = parsed(reply);
  if (!doc.is_object() || !schemaOne(doc)) return fail(Error::InvalidAppResponse);
  const string* kind = stringMember(doc, "kind");
  if (!kind) return fail(Error::InvalidAppResponse);
  if (*kind == "error") {
    const string* reason = stringMember(doc, "reason");
    if (!reason) return fail(Error::InvalidAppResponse);
    // The refusal is printed here, so the caller adds only the failure and its exit code.
    emit(reply);
    return fail(errorForReason(*reason));
  }
  // `h`, `apps` and `limits` point into `doc` and may be null; the condition below tests each
  // before using it.
  const string* h = stringMember(doc, "home");
  const Json* apps = member(doc, "apps");
  const Json* limits = member(doc, "limits");
  if (*kind != "apps" || !h || *h != home || !completeTrue(doc) || !apps || !apps->is_array() || !limits ||
      !limits->is_object())
    return fail(Error::InvalidAppResponse);
  return {};
}

void runList(const command::AppBaseArgs& base) {
  Endpoint e;
  e.home = homeFor(base);
  if (base.host) e.host = string(*base.host);
  // A registration in progress holds the broker for a moment: a busy
  // answer is retried within the budget rather than failing the list.
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + kRequestBudgetMs;
  // A loop of its own rather than requestWithin, since the list uses another method and has no
  // envelope.
  for (;;) {
    const std::int64_t remaining = deadline - io_ctx::systemClock().monotonicMs();
    if (remaining <= 0) failError(Error::AppControlTimeout);
    auto reply = exchange(e, kMethodList, "{\"schema\":1}", static_cast<std::uint32_t>(remaining));
    if (!reply) {
      if (reply.error() == Error::AppBusy) {
        pause();
        continue;
      }
      failError(reply.error());
    }
    // Busy is looked for before validateList, which would print the refusal and end the retries. A
    // reply that does not parse fails schemaOne and falls through to validateList, which rejects
    // it.
    Json doc = parsed(*reply);
    const string* reason = stringMember(doc, "reason");
    if (schemaOne(doc) && stringMember(doc, "kind") && *stringMember(doc, "kind") == "error" && reason &&
        same(*reason, Error::AppBusy)) {
      pause();
      continue;
    }
    // replyHome() must be read after the exchange: for a remote host it is the exchange that fills
    // it.
    if (auto ok = validateList(e.replyHome(), *reply); !ok) failError(ok.error());
    emit(*reply);
    return;
  }
}

// ---- operations -------------------------------------------------------------------

enum class TerminalState : std::uint8_t { succeeded = 0, failed = 1, cancelled = 2 };

// Empty for "prepared" and "running", and equally for a reply without a readable state. Callers
// that wait check the reply with operationId first, so for them empty means still going.
std::optional<TerminalState> terminalState(string_view reply) {
  Json doc = parsed(reply);
  const Json* op = member(doc, "operation");
  const string* state = op ? stringMember(*op, "state") : nullptr;
  if (!state) return std::nullopt;
  if (*state == "succeeded") return TerminalState::succeeded;
  if (*state == "failed") return TerminalState::failed;
  if (*state == "cancelled") return TerminalState::cancelled;
  return std::nullopt;
}

// Singles out the reasons with exit codes of their own: "stale_plan" becomes a conflict (4) and
// "cancelled" a cancellation (7). Any other reason, or none, is a plain terminal failure (6).
Error terminalFailure(string_view reply) {
  Json doc = parsed(reply);
  const Json* op = member(doc, "operation");
  const string* reason = op ? stringMember(*op, "reason") : nullptr;
  if (reason && *reason == "stale_plan") return Error::AppControlConflict;
  if (reason && *reason == "cancelled") return Error::AppOperationCancelled;
  return Error::AppOperationTerminalFailure;
}

// validateResponse proves that a reply is about the right app, not about the right operation.
// Without this check the state of another operation of that app could be reported as the one asked
// for.
void ensureOperationId(const Endpoint& e, string_view reply, string_view expected) {
  auto id = operationId(e.app, reply);
  if (!id) failError(id.error());
  if (*id != expected) failError(Error::StaleAppChannel);
}

// Prints the home as addressed, not the name the daemon uses for itself: on another host that is
// the "~/" form which --home accepts there.
void emitReceipt(const Endpoint& e, string_view operation) {
  emit("{\"schema\":1,\"kind\":\"receipt\",\"app\":" + jsonText(e.app.text()) + ",\"home\":" + jsonText(e.home) +
       ",\"operation\":" + jsonText(operation) + "}");
}

// The operation object is copied whole from the reply, reason included. `completed` tells whether
// it had ended, not whether it succeeded.
void emitResult(const Endpoint& e, string_view reply, bool completed) {
  Json doc = parsed(reply);
  const Json* op = member(doc, "operation");
  if (!op) failError(Error::InvalidAppResponse);
  emit("{\"schema\":1,\"kind\":\"result\",\"app\":" + jsonText(e.app.text()) + ",\"home\":" + jsonText(e.home) +
       ",\"completed\":" + (completed ? "true" : "false") + ",\"operation\":" + compact(*op) + "}");
}

// Prints the result before deciding the exit code, so a failed or cancelled operation still gives
// its document on standard output. Only "succeeded" exits with 0.
[[noreturn]] void finishTerminalResult(const Endpoint& e, string_view reply) {
  emitResult(e, reply, true);
  auto state = terminalState(reply);
  if (!state) failError(Error::InvalidAppResponse);
  if (*state == TerminalState::succeeded) _exit(0);
  if (*state == TerminalState::cancelled) failError(Error::AppOperationCancelled);
  failError(terminalFailure(reply));
}

// `op` is put in without escaping and must be a plain word such as "apply"; the id is escaped.
string operationBody(string_view op, string_view id) {
  return "{\"op\":\"" + string(op) + "\",\"operation\":" + jsonText(id) + "}";
}

// One request without the loop's failure handling: the reply, or the
// exchange error, or the refusal's error (the reply printed).
struct Attempt {
  // Exactly one of `reply` and `error` is set.
  std::optional<string> reply;
  std::optional<Error> error;
  // Goes along with Error::AppBusy, so loops must test it before `error` or they would give up
  // instead of retrying.
  bool busy = false;
};

Attempt attempt(const Endpoint& e, string_view body, ResponseClass cls, std::uint32_t timeout_ms) {
  auto reply = exchange(e, kMethodRequest, envelope(e, body), timeout_ms);
  if (!reply) return Attempt{std::nullopt, reply.error(), reply.error() == Error::AppBusy};
  auto v = validateResponse(e, cls, *reply);
  if (!v) return Attempt{std::nullopt, v.error(), false};
  if (v->refusal == Error::AppBusy) return Attempt{std::nullopt, Error::AppBusy, true};
  if (v->refusal) {
    // The refusal is already on standard output when the caller sees the error, so callers must
    // not print it again.
    emit(*reply);
    return Attempt{std::nullopt, *v->refusal, false};
  }
  return Attempt{std::move(*reply), std::nullopt, false};
}

// Only a busy answer is retried. After any other failure, a timeout included, the apply may or may
// not have taken effect, so it is not sent again. Each attempt gets at most 2000 ms of the budget;
// with a budget of 0 nothing is sent at all.
string applyWithRetry(const Endpoint& e, string_view id, std::int64_t budget_ms) {
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + budget_ms;
  for (;;) {
    const std::int64_t remaining = deadline - io_ctx::systemClock().monotonicMs();
    if (remaining <= 0) failError(Error::AppControlTimeout);
    auto a = attempt(e, operationBody("apply", id), ResponseClass::operation,
                     static_cast<std::uint32_t>(std::min(remaining, kRequestBudgetMs)));
    if (a.busy) {
      pause();
      continue;
    }
    if (a.error) failError(*a.error);
    if (io_ctx::systemClock().monotonicMs() > deadline) failError(Error::AppControlTimeout);
    ensureOperationId(e, *a.reply, id);
    return std::move(*a.reply);
  }
}

// Alternates between asking for the operation and a short watch, until the state is terminal or
// the budget is spent. A budget of 0 means a single look: an operation that has ended is returned,
// and one still going is a timeout.
Result<string> waitForOperation(const Endpoint& e, string_view id, std::int64_t budget_ms) {
  if (budget_ms > kWaitMaxMs) return fail(Error::InvalidAppDeadline);
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + budget_ms;
  for (bool first = true;; first = false) {
    std::int64_t remaining = deadline - io_ctx::systemClock().monotonicMs();
    // The first round is exempt, so a budget of 0 still gets its one poll.
    if (!first && remaining <= 0) return fail(Error::AppControlTimeout);
    // With 5000 ms left a poll gets 2000, with 700 left it gets 700. The floor of 1 covers a first
    // round that finds its time already gone, and a budget of 0 gets the full 2000 for its only
    // poll.
    const std::int64_t poll_ms = budget_ms == 0 ? kRequestBudgetMs : std::min(std::max<std::int64_t>(remaining, 1), kRequestBudgetMs);
    auto a = attempt(e, operationBody("operation", id), ResponseClass::operation, static_cast<std::uint32_t>(poll_ms));
    if (a.busy) {
      // Checked here because the test at the top skips the first round; with a budget of 0, one
      // busy answer ends the wait.
      if (deadline - io_ctx::systemClock().monotonicMs() <= 0) return fail(Error::AppControlTimeout);
      pause();
      continue;
    }
    if (a.error) return fail(*a.error);
    auto got = operationId(e.app, *a.reply);
    if (!got) return fail(got.error());
    if (*got != id) return fail(Error::StaleAppChannel);
    // A terminal state is accepted even when it arrives late, since the answer is final whatever
    // the clock says.
    if (terminalState(*a.reply)) return std::move(*a.reply);
    Json doc = parsed(*a.reply);
    // The cursor marks where the watch below starts. It comes from the same reply as the state, so
    // each round watches from the state it has just read.
    const string* cursor = stringMember(doc, "cursor");
    if (!cursor) return fail(Error::InvalidAppResponse);
    if (budget_ms == 0) return fail(Error::AppControlTimeout);
    remaining = deadline - io_ctx::systemClock().monotonicMs();
    if (remaining <= 0) return fail(Error::AppControlTimeout);
    // The watch holds for `w`, and the exchange around it gets up to 2000 ms more for the round
    // trip. With 10000 ms left that is 500 and 2500; with 300 left both are 300.
    const std::int64_t w = std::min(remaining, kWatchPaceMs);
    string body = "{\"op\":\"watch\",\"since\":" + jsonText(*cursor) + ",\"timeout_ms\":" + std::to_string(w) + "}";
    auto watched = attempt(e, body, ResponseClass::observation,
                           static_cast<std::uint32_t>(std::min(w + kRequestBudgetMs, remaining)));
    if (watched.busy) {
      pause();
      continue;
    }
    if (watched.error) return fail(*watched.error);
    // The watch only paces the loop; the operation is asked again.
  }
}

std::int64_t budgetOf(const std::optional<std::uint32_t>& timeout) {
  // A timeout given as 0 stays 0; only a missing one becomes 30000.
  return timeout ? static_cast<std::int64_t>(*timeout) : kWaitDefaultMs;
}

[[noreturn]] void finishMutation(const Endpoint& e, string_view id, const string& apply_reply,
                                 const std::optional<std::uint32_t>& timeout, bool no_wait) {
  // Without waiting, an apply that has already ended is reported as completed with its real exit
  // code. One still running is printed with "completed":false and exits with 0.
  if (no_wait) {
    if (terminalState(apply_reply)) finishTerminalResult(e, apply_reply);
    emitResult(e, apply_reply, false);
    _exit(0);
  }
  // The wait starts a fresh budget, not what the apply left over.
  auto terminal = waitForOperation(e, id, budgetOf(timeout));
  if (!terminal) failError(terminal.error());
  finishTerminalResult(e, *terminal);
}

bool validDirection(string_view d) { return d == "right" || d == "left" || d == "up" || d == "down"; }

// Dereferences `direction` for a split, so checkDirection must have run first. A split to the
// right gives {"op":"plan","action":"split","pane":"<id>","direction":"right"}.
string planBody(bool split, string_view pane, std::optional<string_view> direction) {
  string body = "{\"op\":\"plan\",\"action\":\"" + string(split ? "split" : "detach") + "\",\"pane\":" + jsonText(pane);
  if (split) body += ",\"direction\":" + jsonText(*direction);
  return body + "}";
}

void checkDirection(bool split, const std::optional<string_view>& direction) {
  if (split) {
    if (!direction) usage("split requires --direction");
    // The rejected word is the user's own text, so it goes through terminalSafe before it reaches
    // the terminal.
    if (!validDirection(*direction)) usage("invalid split direction '" + command::terminalSafe(*direction) + "'");
  } else if (direction) {
    usage("detach does not accept --direction");
  }
}

void runPlan(const command::AppArgs& a) {
  if (!a.mutation) usage("missing plan action; expected split or detach");
  if (*a.mutation != "split" && *a.mutation != "detach")
    usage("invalid plan action '" + command::terminalSafe(*a.mutation) + "'");
  // From here a mutation that is not "split" is "detach"; planBody relies on that.
  const bool split = *a.mutation == "split";
  string pane = requiredId(a.pane, "pane");
  checkDirection(split, a.direction);
  Endpoint e = endpointFor(a.base);
  // Prints the plan and stops: nothing is applied until its operation id is given to the apply
  // sub-command.
  emit(requestWithin(e, planBody(split, pane, a.direction), ResponseClass::operation, kRequestBudgetMs));
}

[[noreturn]] void runOrdinaryMutation(const command::AppArgs& a, bool split) {
  Endpoint e = endpointFor(a.base);
  string pane = requiredId(a.pane, "pane");
  checkDirection(split, split ? a.direction : std::nullopt);
  // The plan reply carries the id that everything after it uses. Asking for it has its own 2000
  // ms, apart from the timeout given for the apply and the wait.
  string plan = requestWithin(e, planBody(split, pane, a.direction), ResponseClass::operation, kRequestBudgetMs);
  auto id = operationId(e.app, plan);
  if (!id) failError(id.error());
  // The receipt goes out before anything is applied: a caller that loses
  // the connection can still wait for or inspect the operation.
  emitReceipt(e, *id);
  string applied = applyWithRetry(e, *id, budgetOf(a.timeout_ms));
  finishMutation(e, *id, applied, a.timeout_ms, a.no_wait);
}

// ---- watch -------------------------------------------------------------------------

bool watchSatisfied(string_view reply) {
  // Anything but "events", such as a snapshot or a disconnect, is news and ends the watch. An
  // "events" reply counts only with at least one entry, so {"kind":"events","events":[]} sends the
  // caller round again.
  Json doc = parsed(reply);
  const string* kind = stringMember(doc, "kind");
  if (!kind || *kind != "events") return true;
  const Json* events = member(doc, "events");
  return events && events->is_array() && !events->empty();
}

void runWatch(const command::AppArgs& a) {
  if (!a.since) usage("missing --since cursor");
  const std::int64_t budget = budgetOf(a.timeout_ms);
  Endpoint e = endpointFor(a.base);
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + budget;
  for (;;) {
    const std::int64_t remaining = deadline - io_ctx::systemClock().monotonicMs();
    if (remaining <= 0) failError(Error::AppControlTimeout);
    const std::int64_t w = std::min(remaining, kWatchPaceMs);
    // Each round sends the cursor the user gave. Rounds without events leave it unchanged, so an
    // event that falls between two watches is still asked for by the next one.
    string body = "{\"op\":\"watch\",\"since\":" + jsonText(*a.since) + ",\"timeout_ms\":" + std::to_string(w) + "}";
    auto got = attempt(e, body, ResponseClass::observation,
                       static_cast<std::uint32_t>(std::min(w + kRequestBudgetMs, remaining)));
    if (got.busy) {
      pause();
      continue;
    }
    if (got.error) failError(*got.error);
    // Even a reply with events is dropped when it comes after the deadline.
    if (io_ctx::systemClock().monotonicMs() > deadline) failError(Error::AppControlTimeout);
    if (watchSatisfied(*got.reply)) {
      emit(*got.reply);
      return;
    }
  }
}

// ---- capture -------------------------------------------------------------------------

Result<void> writeCapture(const Endpoint& e, const CaptureManifest& m, const string& output) {
  // Splits the path at its last slash: "shots/a.png" gives "a.png" in "shots", "a.png" is placed
  // in "." and "/a.png" in "/". A path such as "shots/" has no file name and is refused.
  const std::size_t slash = output.rfind('/');
  string base = slash == string::npos ? output : output.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return fail(Error::InvalidAppOutputPath);
  string dir = slash == string::npos ? string(".") : (slash == 0 ? string("/") : output.substr(0, slash));
  // The replacement is made relative to this descriptor, and the same one is synced at the end, so
  // both steps act on one directory even if its path is renamed meanwhile.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  // Declared first, so the directory outlives the temporary beside the
  // target, which is removed unless it was installed.
  const fs_compat::Dir parent(dfd);
  private_file::Replacement temp = KEL_TRY(private_file::Replacement::begin(dfd, base, 0600));
  // Runs over the decoded bytes as they are written, so the file need not be read back or held in
  // memory.
  sha256::Hasher digest;
  std::size_t written = 0;
  // An app cannot keep the download going past the chunks its own total
  // needs: the index is bounded by the manifest.
  const std::uint64_t last_index = m.total_bytes == 0 ? 0 : (m.total_bytes + kChunkBytes - 1) / kChunkBytes;
  // For a total of 200000 the bound is (200000 + 196607) / 196608 = 2, so an index of 3 is never
  // requested. An empty capture still asks for chunk 0, which must be marked final.
  for (std::uint64_t index = 0;; ++index) {
    if (index > last_index) return fail(Error::InvalidAppResponse);
    string body = "{\"op\":\"capture_chunk\",\"capture\":" + jsonText(m.id) + ",\"index\":" + std::to_string(index) + "}";
    string reply = requestWithin(e, body, ResponseClass::capture_chunk, kCaptureBudgetMs);
    auto chunk = KEL_TRY(parseCaptureChunk(e.replyHome(), m.id, index, reply));
    // Checked before writing, so the temporary never grows past the announced total. The sum
    // cannot overflow: the total is at most 8388608 and a chunk at most 196608.
    if (written + chunk.data.size() > m.total_bytes) return fail(Error::AppControlSizeLimit);
    // A chunk that carries nothing and ends nothing only keeps the loop
    // going.
    if (chunk.data.empty() && !chunk.final) return fail(Error::InvalidAppResponse);
    KEL_TRY_VOID(temp.writeAll(chunk.data));
    digest.update(chunk.data.data(), chunk.data.size());
    written += chunk.data.size();
    if (chunk.final) break;
    // The chunk that completes the total must be the final one. For 200000 bytes, a full chunk 0
    // leaves 3392 for chunk 1, which has to carry the mark.
    if (written == m.total_bytes) return fail(Error::InvalidAppResponse);
  }
  // Catches a final mark that came too early.
  if (written != m.total_bytes) return fail(Error::InvalidAppResponse);
  auto hex = sha256::hex(digest.finish());
  // Compared before the commit, so a download with the wrong digest never replaces an existing
  // target.
  if (string_view(hex.data(), hex.size()) != m.sha256) return fail(Error::InvalidAppResponse);
  // Synced and renamed over the target; the directory synced after, so the
  // replacement survives a crash as a whole.
  KEL_TRY_VOID(temp.commit(true));
  return posix_compat::fsync(dfd);
}

void runCapture(const command::AppArgs& a) {
  if (!a.output) usage("missing --output path");
  Endpoint e = endpointFor(a.base);
  string window = requiredId(a.window, "window");
  string reply = requestWithin(e, "{\"op\":\"capture\",\"window\":" + jsonText(window) + "}", ResponseClass::capture,
                               kCaptureBudgetMs);
  // Parsed before the output directory is opened, so a bad manifest leaves the file system
  // untouched.
  auto manifest = parseCaptureManifest(e, window, reply);
  if (!manifest) failError(manifest.error());
  // Success prints nothing: the file is the result.
  if (auto done = writeCapture(e, *manifest, string(*a.output)); !done) failError(done.error());
}

// Runs the words through the same parser as the attach verb and keeps what the mint route looks
// at. Handle and backing id are copied into strings of their own; the other options are reduced to
// whether they were given.
Result<app_mint::AttachWords> mintWords(std::span<const std::string_view> words) {
  command::ParseDiagnostics diag;
  auto r = command::parseAttachArgs(words, diag);
  if (!r) return fail(r.error());
  app_mint::AttachWords out;
  if (r->handle) out.handle = string(*r->handle);
  // Filled only when the expectation names a particular backing.
  if (auto b = r->expect_backing.backingId()) out.expect_backing = string(*b);
  out.fallback_cwd = r->fallback_cwd.has_value();
  // True just for a token passed by descriptor; other kinds of source leave it false.
  out.release_token_fd = r->release_token.kind == command::ReleaseTokenSource::Kind::fd;
  out.no_create = r->no_create;
  out.detached = r->detached;
  out.show_help = r->show_help;
  return out;
}

}  // namespace

// `texts` are reasons compared literally, `names` are errors whose name may serve as the reason.
// Several reasons may share one error: "stale_plan" and "conflict" both give AppControlConflict.
Error errorForReason(string_view reason) {
  struct Row {
    std::initializer_list<string_view> texts;
    std::initializer_list<Error> names;
    Error error;
  };
  const Row rows[] = {
      {{}, {Error::InvalidAppRequest, Error::InvalidAppAction, Error::InvalidAppControlId, Error::InvalidAppDeadline},
       Error::InvalidAppArgument},
      {{}, {Error::AppControlTimeout, Error::AppChannelIdle, Error::ConnectionTimedOut, Error::RpcReadTimeout},
       Error::AppControlTimeout},
      {{"stale_plan", "conflict"}, {Error::StaleAppChannel}, Error::AppControlConflict},
      {{"too_late"}, {}, Error::AppControlTooLate},
      {{"os_observation_unavailable"}, {}, Error::AppOsObservationUnavailable},
      {{"cancelled"}, {Error::AppOperationCancelled}, Error::AppOperationCancelled},
      {{}, {Error::AppControlVersionMismatch, Error::VersionMismatch}, Error::AppControlVersionMismatch},
      {{}, {Error::AppControlCapacity}, Error::AppControlCapacity},
      {{}, {Error::AppControlSizeLimit}, Error::AppControlSizeLimit},
      {{"failed", "outcome_unknown"}, {}, Error::AppOperationTerminalFailure},
      {{}, {Error::AppBusy}, Error::AppBusy},
      {{}, {Error::AppUnavailable}, Error::AppUnavailable},
      {{}, {Error::AppOperationUnavailable}, Error::AppOperationUnavailable},
      {{"resnapshot_required"}, {}, Error::AppResnapshotRequired},
  };
  // The first matching row wins, so a reason added to two rows takes the error of the upper one.
  for (const auto& row : rows) {
    for (auto t : row.texts) {
      if (t == reason) return row.error;
    }
    for (auto n : row.names) {
      if (same(reason, n)) return row.error;
    }
  }
  // A reason not in the table is still a refusal; it ends with exit code 5.
  return Error::AppResponseError;
}

// Several errors share a code: a reply over the size limit and a full daemon both exit with 9. The
// default covers connection and response errors alike, so 5 does not mean just that the app is
// absent.
Exit exitForError(Error error) {
  switch (error) {
    case Error::ConnectionTimedOut:
    case Error::AppControlTimeout:
    case Error::AppChannelIdle:
    case Error::RpcReadTimeout: return Exit::timeout;
    case Error::InvalidAppArgument:
    case Error::InvalidAppDeadline: return Exit::invalid;
    case Error::AppControlConflict: return Exit::conflict;
    case Error::AppOperationTerminalFailure: return Exit::failed;
    case Error::AppOperationCancelled: return Exit::cancelled;
    case Error::VersionMismatch:
    case Error::AppControlVersionMismatch: return Exit::version;
    case Error::AppControlSizeLimit:
    case Error::AppControlCapacity: return Exit::capacity;
    case Error::AppControlTooLate: return Exit::too_late;
    case Error::AppOsObservationUnavailable: return Exit::os_observation_unavailable;
    default: return Exit::unavailable;
  }
}

// Tells two kinds of failure apart: an error result is a reply that cannot be accepted, while a
// Validation holding a refusal is a well-formed "no" from the other side, which callers may print
// or retry.
Result<Validation> validateResponse(const Endpoint& endpoint, ResponseClass expected, string_view reply) {
  Json doc = parsed(reply);
  if (!doc.is_object() || !schemaOne(doc)) return fail(Error::InvalidAppResponse);
  const string* kind = stringMember(doc, "kind");
  if (!kind) return fail(Error::InvalidAppResponse);
  if (*kind == "error") {
    const string* reason = stringMember(doc, "reason");
    if (!reason) return fail(Error::InvalidAppResponse);
    // Returned before app and home are looked at, so a refusal need not carry either.
    return Validation{errorForReason(*reason)};
  }
  const Json* app = member(doc, "app");
  if (!app) return fail(Error::InvalidAppResponse);
  if (!app->is_string()) return fail(Error::StaleAppChannel);
  auto id = app_control::Id::parse(app->get<string>());
  if (!id) return fail(Error::InvalidAppControlId);
  // A valid id of another app is a stale channel, not a malformed reply, so it keeps an error of
  // its own.
  if (*id != endpoint.app) return fail(Error::StaleAppChannel);
  const string* home = stringMember(doc, "home");
  // For another host this holds only once the exchange has learnt the expanded home.
  if (!home || *home != endpoint.replyHome()) return fail(Error::InvalidAppResponse);
  switch (expected) {
    case ResponseClass::inspect:
      if (*kind != "snapshot" || !completeTrue(doc)) return fail(Error::InvalidAppResponse);
      break;
    // Called for its checks alone; the id is dropped. The kind is tested after the switch, so a
    // reply with a bad id or state is reported as that first.
    case ResponseClass::operation: KEL_TRY(operationId(endpoint.app, reply)); break;
    case ResponseClass::observation:
      if (*kind == "snapshot" || *kind == "accessibility") {
        if (!completeTrue(doc)) return fail(Error::InvalidAppResponse);
      } else if (*kind != "events" && *kind != "disconnected") {
        return fail(Error::InvalidAppResponse);
      }
      break;
    case ResponseClass::capture:
      if (*kind != "capture") return fail(Error::InvalidAppResponse);
      break;
    case ResponseClass::capture_chunk:
      if (*kind != "capture_chunk") return fail(Error::InvalidAppResponse);
      break;
    // A list reply names no app and is checked by validateList, so asking for this class here is
    // refused.
    case ResponseClass::list: return fail(Error::InvalidAppResponse);
  }
  if (expected == ResponseClass::operation && *kind != "operation") return fail(Error::InvalidAppResponse);
  return Validation{};
}

// Besides finding the id, this is the gate for operation replies: the app must match and the state
// must be one of the five known words. That is why terminalState can treat the words it does not
// match as still going.
Result<string> operationId(const app_control::Id& expected, string_view reply) {
  Json doc = parsed(reply);
  if (!doc.is_object()) return fail(Error::InvalidAppResponse);
  const string* app = stringMember(doc, "app");
  if (!app) return fail(Error::InvalidAppControlId);
  auto id = app_control::Id::parse(*app);
  if (!id) return fail(Error::InvalidAppControlId);
  if (*id != expected) return fail(Error::StaleAppChannel);
  const Json* op = member(doc, "operation");
  if (!op || !op->is_object()) return fail(Error::InvalidAppResponse);
  const string* op_id = stringMember(*op, "id");
  if (!op_id) return fail(Error::InvalidAppControlId);
  auto parsed_id = app_control::Id::parse(*op_id);
  if (!parsed_id) return fail(Error::InvalidAppControlId);
  const string* state = stringMember(*op, "state");
  if (!state || (*state != "prepared" && *state != "running" && *state != "succeeded" && *state != "failed" &&
                 *state != "cancelled"))
    return fail(Error::InvalidAppResponse);
  return string(parsed_id->text());
}

bool lowerHexDigest(string_view text) { return text.size() == 64 && hex::isLowerHex(text); }

// Reads what the download needs and ignores the kind, which validateResponse has already checked
// for the capture class.
Result<CaptureManifest> parseCaptureManifest(const Endpoint& endpoint, string_view window, string_view reply) {
  Json doc = parsed(reply);
  if (!doc.is_object()) return fail(Error::InvalidAppResponse);
  const string* home = stringMember(doc, "home");
  const string* win = stringMember(doc, "window");
  if (!home || *home != endpoint.replyHome() || !win || *win != window) return fail(Error::InvalidAppResponse);
  const string* capture = stringMember(doc, "capture");
  if (!capture) return fail(Error::InvalidAppResponse);
  auto id = app_control::Id::parse(*capture);
  if (!id) return fail(Error::InvalidAppControlId);
  auto total = unsignedMember(doc, "total_bytes");
  // Zero is allowed and stands for an empty capture.
  if (!total || *total > kCaptureMax) return fail(Error::InvalidAppResponse);
  auto chunk = unsignedMember(doc, "chunk_bytes");
  // Any other chunk size would make writeCapture's bound on the index wrong.
  if (!chunk || *chunk != kChunkBytes) return fail(Error::InvalidAppResponse);
  const string* digest = stringMember(doc, "sha256");
  if (!digest || !lowerHexDigest(*digest)) return fail(Error::InvalidAppResponse);
  const Json* metadata = member(doc, "metadata");
  if (!metadata || !metadata->is_object()) return fail(Error::InvalidAppResponse);
  return CaptureManifest{string(id->text()), static_cast<std::size_t>(*total), *digest};
}

// Home, capture and index must all echo the request, so a chunk of another capture or position is
// never written into the file.
Result<CaptureChunk> parseCaptureChunk(string_view home, string_view capture, std::uint64_t index,
                                       string_view reply) {
  Json doc = parsed(reply);
  if (!doc.is_object()) return fail(Error::InvalidAppResponse);
  const string* h = stringMember(doc, "home");
  const string* c = stringMember(doc, "capture");
  auto n = unsignedMember(doc, "index");
  const Json* final = member(doc, "final");
  const string* data = stringMember(doc, "data");
  if (!h || *h != home || !c || *c != capture || !n || *n != index || !final || !final->is_boolean() || !data)
    return fail(Error::InvalidAppResponse);
  // Padded base64 comes in groups of four characters; the size computed next depends on it.
  if (data->size() % 4 != 0) return fail(Error::InvalidAppResponse);
  // Works out the decoded size before anything is allocated: "QUI=" is 4 / 4 * 3 = 3, less one for
  // the padding, so 2 bytes. The longest text that passes is 262144 characters without padding,
  // which is exactly 196608 bytes.
  std::size_t decoded = data->size() / 4 * 3;
  if (!data->empty() && data->back() == '=') --decoded;
  if (data->size() >= 2 && (*data)[data->size() - 2] == '=') --decoded;
  if (decoded > kChunkBytes) return fail(Error::InvalidAppResponse);
  CaptureChunk out;
  out.final = final->get<bool>();
  // Empty data skips the decoder and yields an empty chunk; writeCapture accepts one only when it
  // is final.
  if (!data->empty()) {
    std::vector<std::uint8_t> buf(simd::base64::maxLength(*data));
    auto bytes = simd::base64::decodeStrict(*data, buf, simd::base64::Padding::required);
    // The decoder must produce exactly the size worked out above, or the chunk is refused.
    if (!bytes || bytes->size() != decoded) return fail(Error::InvalidAppResponse);
    out.data.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  return out;
}

// Sub-commands that print one reply return to the caller; split, detach, apply and wait end the
// process themselves with the operation's exit code.
void run(const command::AppArgs& a) {
  using Sub = command::AppArgs::Sub;
  switch (a.sub) {
    case Sub::list: runList(a.base); return;
    case Sub::inspect: {
      Endpoint e = endpointFor(a.base);
      string body = string("{\"op\":\"inspect\",\"contents\":") + (a.contents ? "true" : "false") + "}";
      emit(requestWithin(e, body, ResponseClass::inspect, kRequestBudgetMs));
      return;
    }
    case Sub::accessibility: {
      string window = requiredId(a.window, "window");
      Endpoint e = endpointFor(a.base);
      emit(requestWithin(e, "{\"op\":\"accessibility\",\"window\":" + jsonText(window) + "}", ResponseClass::observation,
                         kRequestBudgetMs));
      return;
    }
    case Sub::disconnect: {
      Endpoint e = endpointFor(a.base);
      emit(requestWithin(e, "{\"op\":\"disconnect\"}", ResponseClass::observation, kRequestBudgetMs));
      return;
    }
    case Sub::plan: runPlan(a); return;
    // Neither this case nor the next needs a break, because runOrdinaryMutation never returns.
    case Sub::split: runOrdinaryMutation(a, true);
    case Sub::detach: runOrdinaryMutation(a, false);
    case Sub::apply: {
      Endpoint e = endpointFor(a.base);
      string id = requiredId(a.operation, "operation");
      string applied = applyWithRetry(e, id, budgetOf(a.timeout_ms));
      // Does not return, so control cannot fall into the next case.
      finishMutation(e, id, applied, a.timeout_ms, a.no_wait);
    }
    case Sub::operation:
    // Both send the same body shape with another word and print the operation as it stands after
    // it. A cancel does not wait for the operation to end.
    case Sub::cancel: {
      Endpoint e = endpointFor(a.base);
      string id = requiredId(a.operation, "operation");
      string reply = requestWithin(e, operationBody(a.sub == Sub::cancel ? "cancel" : "operation", id),
                                   ResponseClass::operation, kRequestBudgetMs);
      // Checked before printing, so the state of another operation is never shown as the answer.
      ensureOperationId(e, reply, id);
      emit(reply);
      return;
    }
    case Sub::wait: {
      Endpoint e = endpointFor(a.base);
      string id = requiredId(a.operation, "operation");
      auto terminal = waitForOperation(e, id, budgetOf(a.timeout_ms));
      if (!terminal) failError(terminal.error());
      // Prints the result and exits, so the watch case below is not reached from here.
      finishTerminalResult(e, *terminal);
    }
    case Sub::watch: runWatch(a); return;
    case Sub::capture: runCapture(a); return;
  }
}

// Hands out a plain function without state, so the parser stays valid for the life of the process.
app_mint::AttachParser mintWordsParser() { return &mintWords; }

}  // namespace kel::app_verb
