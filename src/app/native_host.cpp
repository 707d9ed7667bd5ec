/*
 * Carries native traffic between the event loop's clients and the host's appearance engine. An
 * incoming frame enters through dispatchTag, which consumes it, hands it back as an ordinary frame
 * or fails the client. Plain replies wait in a client's write_buf until stageWrites moves them
 * into its connection, and this runs before new relays or output are added so that nothing
 * overtakes them. The engine calls back through effects_, and an error it raises there is kept in
 * broken_ until settleBroken runs after the engine call. Clients are addressed by index, with
 * d_.clients and meta_ running in parallel.
 */
#include "app/native_host.h"

#include <time.h>

#include <array>
#include <climits>
#include <cstring>

#include "app/native_appearance.h"
#include "app/native_ipc.h"
#include "app/native_protocol.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/out_of_memory.h"
#include "base/place_table.h"
#include "session_host/embedder.h"
#include "session_host/host_loop_native.h"
#include "session_host/host_loop_state.h"
#include "session_host/host_record.h"
#include "session_host/ipc.h"
#include "terminal/model/terminal.h"

namespace kel::native_host {
namespace {

namespace np = native_protocol;
namespace dl = host_loop;
using native_channel::IpcTag;

// Both tag enums share the one tag byte of a frame, so each has an overload; constexpr lets the
// results serve as case labels in a switch on the raw byte.
constexpr std::uint8_t tagOf(IpcTag t) { return static_cast<std::uint8_t>(t); }
constexpr std::uint8_t tagOf(ipc::Tag t) { return static_cast<std::uint8_t>(t); }

// Copies nothing: the result points into the caller's characters and dies with them.
np::Bytes bytesOf(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A client's native connection, owned through its loop record.
class Channel final : public dl::NativeClient {
 public:
  // Destroying the channel destroys this connection, whose destructor closes it and gives back an
  // admission it still holds.
  native_ipc::Connection conn;
  // A challenge request that met a full table whose silent admissions have
  // not yet been silent for the floor: asked again then. It waits on the
  // answer it asked for, so it speaks meanwhile.
  std::optional<std::int64_t> parked_until_ms;
};

// Keeps references to the loop's record, client metadata and terminal, so all three must outlive
// it.
class Host final : public dl::NativeHost {
 public:
  explicit Host(const dl::NativeLoop& l)
      : d_(l.daemon), meta_(l.meta), term_(l.term), restored_(l.term_restored_from_disk), program_(l.program),
        returns_(l.returns), appearance_(std::make_unique<native_appearance::Appearance>()) {
    // The callbacks below capture nothing and cast this pointer back, so the host must stay at one
    // address for as long as effects_ is in use.
    effects_.context = this;
    effects_.send = [](void* c, np::Lifetime lt, const np::Packet& p) { static_cast<Host*>(c)->send(lt, p); };
    effects_.output = [](void* c, np::Lifetime lt, const native_appearance::Output& o) {
      static_cast<Host*>(c)->output(lt, o);
    };
    effects_.queue_input = [](void* c, np::Bytes b) { return static_cast<Host*>(c)->queueInput(b); };
    effects_.queued_input = [](void* c) { return static_cast<Host*>(c)->queuedInput(); };
    effects_.holds = [](void* c, np::Lifetime lt) { return static_cast<Host*>(c)->holds(lt); };
    // Only the first error is kept. The engine is still inside the call that raised it, so nothing
    // is reset here; settleBroken does that once the call has returned.
    effects_.fatal = [](void* c, Error e) {
      auto* h = static_cast<Host*>(c);
      if (!h->broken_) h->broken_ = e;
    };
  }

  // True means the frame was consumed, false that it is left to ordinary handling, and an error
  // that the client broke the rules. Native tags are settled first; plain tags are then judged by
  // how far the connection has got.
  Result<bool> dispatchTag(std::size_t i, std::uint8_t tag, std::string_view payload) override {
    host_record::Client& c = *d_.clients[i];
    native_ipc::Connection* conn = find(i);
    // A parked request is the client's last word until it is answered.
    if (const Channel* ch = channel(i); ch && ch->parked_until_ms) return fail(Error::InvalidState);
    switch (tag) {
      case tagOf(IpcTag::challenge_request): {
        // The challenge travels in the connection's own queue, not in write_buf, so plain bytes
        // still waiting there would have no fixed order against it.
        if (c.is_terminal || !c.write_buf.empty()) return fail(Error::InvalidState);
        Channel* ch = KEL_TRY(ensure(i));
        // Checked before admitRequest, which may evict another connection: a repeated request, or
        // one from a legacy client, must not cost someone else their admission.
        if (ch->conn.phase() != native_ipc::Phase::eligible) return fail(Error::InvalidState);
        // A malformed request is turned away here for the same reason, before the table of
        // admissions is touched.
        KEL_TRY_VOID(native_ipc::decodeChallengeRequest(bytesOf(payload)));
        KEL_TRY_VOID(admitRequest(i, *ch));
        return true;
      }
      case tagOf(IpcTag::offer): {
        if (!conn) return fail(Error::Unnegotiated);
        // The constructor builds appearance_, so a client that asks for the active feature is
        // granted it.
        KEL_TRY_VOID(conn->offer(bytesOf(payload), native_ipc::Services::system(), appearance_ != nullptr));
        // A value means the active feature was both asked for and granted. The accept frame is
        // already queued by now, ahead of whatever the engine sends to this lifetime.
        if (auto lt = conn->activeLifetime()) KEL_TRY_VOID(appearance_->connect(*lt));
        c.has_pending_output = true;
        return true;
      }
      case tagOf(IpcTag::engine): {
        if (!conn || !conn->accepted()) return fail(Error::Unnegotiated);
        const auto& ui_before = conn->transport()->ui();
        // Taken before receive, which may replace the stored state. With revision 4 stored, a
        // frame repeating 4 leaves presence alone, while one carrying 5 reports focus below.
        const np::UiRevision revision = ui_before ? ui_before->revision : 0;
        SinkCtx sc{this, i};
        auto observation = KEL_TRY(conn->receive(bytesOf(payload), sinkOf(sc)));
        const auto& ui = conn->transport()->ui();
        if (ui && ui->revision > revision) reportFocus(meta_[i].presence, ui->focused);
        // Observations from a connection without the active feature stop here; the engine knows
        // only active lifetimes.
        if (auto lt = conn->activeLifetime(); lt && observation) {
          auto r = appearance_->observe(effects_, native_ipc::systemNow(), *lt, *observation);
          // Runs before the result is looked at, so a broken engine is reset even when this client
          // is about to be failed.
          settleBroken();
          if (!r) return fail(Error::ProtocolViolation);
        }
        return true;
      }
      case tagOf(IpcTag::accept):
      case tagOf(IpcTag::relay):
      case tagOf(IpcTag::challenge):
        return fail(Error::WrongDirection);
      default:
        break;
    }
    if (conn && conn->accepted()) {
      // Once accepted, a connection may carry only some plain frames, mostly with tighter lengths;
      // input, for one, has to arrive as engine frames.
      KEL_TRY_VOID(native_ipc::acceptedHeaderAdmissible(tag, static_cast<std::uint32_t>(payload.size())));
      // An Init is answered by one fence. Queuing it moves the phase on from awaiting_init, so a
      // later Init is refused here.
      if (tag == tagOf(ipc::Tag::Init) && conn->phase() != native_ipc::Phase::awaiting_init) {
        return fail(Error::InvalidState);
      }
      return false;
    }
    // A challenged client owes an offer and nothing else, and a closed connection takes no more
    // frames.
    if (conn && (conn->phase() == native_ipc::Phase::challenged || conn->phase() == native_ipc::Phase::closed)) {
      return fail(Error::InvalidState);
    }
    switch (tag) {
      case tagOf(ipc::Tag::Input):
      case tagOf(ipc::Tag::Init):
      case tagOf(ipc::Tag::Run):
      case tagOf(ipc::Tag::SendPaste): {
        // A client that speaks plain frames first can never negotiate.
        Channel* ch = KEL_TRY(ensure(i));
        KEL_TRY_VOID(ch->conn.markLegacy());
        break;
      }
      // Other plain tags, such as Info, do not settle the matter: the client stays eligible and
      // may still ask for a challenge.
      default:
        break;
    }
    return false;
  }

  // Empty until an accepted client has sent its first client_state record.
  std::optional<dl::NativeUi> uiReport(std::size_t i) const override {
    native_ipc::Connection* conn = find(i);
    if (!conn || !conn->accepted()) return std::nullopt;
    const auto& ui = conn->transport()->ui();
    if (!ui) return std::nullopt;
    return dl::NativeUi{ui->focused, ui->foreground};
  }

  // Creates the channel if there is none, so that the choice is remembered, and fails once a
  // handshake has begun.
  Result<void> markLegacy(std::size_t i) override {
    Channel* ch = KEL_TRY(ensure(i));
    return ch->conn.markLegacy();
  }

  // Moves whole plain frames from write_buf into the accepted connection's queues, in order. Does
  // nothing for other clients, whose write_buf is left as it is.
  Result<void> stageWrites(std::size_t i) override {
    native_ipc::Connection* conn = find(i);
    if (!conn || !conn->accepted()) return {};
    host_record::Client& c = *d_.clients[i];
    const std::string_view queued = c.write_buf.view();
    std::size_t at = 0;
    Result<void> outcome;
    while (at + ipc::kHeaderSize <= queued.size()) {
      const auto tag = static_cast<std::uint8_t>(queued[at]);
      std::uint32_t len = 0;
      // The length follows the one-byte tag and so is unaligned, hence the copy instead of a
      // direct read.
      std::memcpy(&len, queued.data() + at + 1, sizeof len);
      // A frame whose payload is not all here yet stays in write_buf for a later call.
      if (at + ipc::kHeaderSize + len > queued.size()) break;
      // The connection's queues are bounded, so they are drained to the socket before each frame
      // to make room for it.
      if (auto f = conn->flush(c.socket_fd); !f) {
        outcome = fail(f.error());
        break;
      }
      auto payload = queued.substr(at + ipc::kHeaderSize, len);
      if (auto e = conn->enqueue(tag, bytesOf(payload)); !e) {
        outcome = fail(e.error());
        break;
      }
      at += ipc::kHeaderSize + len;
    }
    // Done on failure too: frames already moved must leave write_buf, or a later call would send
    // them twice. `queued` looks into this buffer and must not be used afterwards.
    c.write_buf.consume(at);
    if (!outcome) return outcome;
    // At most an incomplete frame is left in write_buf here, so the connection's queues alone
    // decide whether there is something to write.
    c.has_pending_output = holdsBytes(*conn);
    return {};
  }

  Result<bool> flush(std::size_t i) override {
    native_ipc::Connection* conn = find(i);
    if (!conn) return false;
    const auto phase = conn->phase();
    // Connection::flush fails in these phases, where it has nothing to send, so they are answered
    // without calling it.
    if (phase == native_ipc::Phase::eligible || phase == native_ipc::Phase::legacy_only ||
        phase == native_ipc::Phase::closed) {
      return false;
    }
    KEL_TRY_VOID(conn->flush(d_.clients[i]->socket_fd));
    // True asks for another visit: the socket did not take everything.
    return holdsBytes(*conn);
  }

  // False while an earlier fragment still finds no room in the shell's queue. Transport::receive
  // fails while input is pending, so this must be true before the client's next engine frame is
  // dispatched.
  bool inputReady(std::size_t i) override {
    native_ipc::Connection* conn = find(i);
    if (!conn || !conn->accepted() || !conn->transport()->inputPending()) return true;
    SinkCtx sc{this, i};
    return conn->retryInput(sinkOf(sc));
  }

  Result<void> expire(std::size_t i) override {
    Channel* ch = channel(i);
    if (!ch) return {};
    // The table may have changed since the request was parked, so it is judged afresh: it can be
    // admitted, parked again with a new time, or refused, which fails the client.
    if (ch->parked_until_ms && static_cast<std::int64_t>(native_ipc::systemNow()) >= *ch->parked_until_ms) {
      KEL_TRY_VOID(admitRequest(i, *ch));
    }
    return ch->conn.expire(native_ipc::systemNow());
  }

  Result<bool> completeInit(std::size_t i) override {
    native_ipc::Connection* conn = find(i);
    if (!conn || !conn->accepted()) return false;
    // Output staged now is still marked as replay for an active client, because the phase is
    // awaiting_init. finishInit then puts the fence behind it, and output staged later counts as
    // history.
    KEL_TRY_VOID(stageWrites(i));
    KEL_TRY_VOID(conn->flush(d_.clients[i]->socket_fd));
    // Both must stay 0 for a connection without the active feature; finishInit refuses other
    // values there.
    np::Epoch epoch = 0;
    std::uint64_t offset = 0;
    if (auto lt = conn->activeLifetime()) {
      const auto point = appearance_->fence(*lt);
      epoch = point.epoch;
      offset = point.position;
    }
    KEL_TRY_VOID(conn->finishInit(epoch, offset));
    d_.clients[i]->has_pending_output = true;
    return true;
  }

  bool accepted(std::size_t i) const override {
    const native_ipc::Connection* conn = find(i);
    return conn && conn->accepted();
  }

  dl::NativeRoute route(std::size_t i) const override {
    const native_ipc::Connection* conn = find(i);
    if (!conn) return dl::NativeRoute::plain;
    // A parked connection is still in the eligible phase, which would read as plain below, so it
    // has to be caught first.
    if (channel(i)->parked_until_ms) return dl::NativeRoute::none;
    switch (conn->phase()) {
      case native_ipc::Phase::eligible:
      case native_ipc::Phase::legacy_only:
        return dl::NativeRoute::plain;
      case native_ipc::Phase::challenged:
      case native_ipc::Phase::closed:
        return dl::NativeRoute::none;
      default:
        // An active client gets shell output from the engine through output(), so the loop must
        // not send it a second copy.
        return conn->activeLifetime() ? dl::NativeRoute::none : dl::NativeRoute::channel;
    }
  }

  std::size_t queuedOutput(std::size_t i) const override {
    const native_ipc::Connection* conn = find(i);
    return conn ? conn->stats().queued_output : 0;
  }

  Result<void> takeOutput(std::size_t i, std::string_view chunk) override {
    native_ipc::Connection* conn = find(i);
    if (!conn || !conn->accepted()) return fail(Error::Unnegotiated);
    // Plain frames queued earlier go in first, so this chunk cannot overtake them.
    KEL_TRY_VOID(stageWrites(i));
    return conn->enqueue(tagOf(ipc::Tag::Output), bytesOf(chunk));
  }

  void beginOutput(std::string_view chunk) override { appearance_->beginOutput(bytesOf(chunk)); }

  void endOutput() override {
    // Compared with what the engine was last told. When the two differ, the short circuit skips
    // endIdleOutput and the full path below passes the change on.
    const bool scheme_reports = term_.modes.get(terminal::modes::Mode::report_color_scheme);
    // The common case of a host with no native view: nothing to settle.
    if (scheme_reports == appearance_->state().subscribed() && appearance_->endIdleOutput()) return;
    const auto now = native_ipc::systemNow();
    appearance_->endOutput(effects_, now);
    // Settled before subscription is called, so a reset cannot wipe out the value it is about to
    // pass.
    settleBroken();
    appearance_->subscription(effects_, now, scheme_reports);
    settleBroken();
  }

  // Lends out an array that stays owned by the host, so the caller can fill it without allocating.
  std::array<terminal::native_color::Operation, terminal::native_color::kMaxOperations>* colorStorage() override {
    return &parsed_;
  }

  void colorCommand(const terminal::native_color::Command& command) override {
    // The conversion uses operations_ as its storage, which the next command overwrites.
    const auto c = native_appearance::fromTerminal(command, operations_);
    appearance_->command(effects_, native_ipc::systemNow(), c);
    settleBroken();
  }

  void inputWritten(std::string_view bytes, bool bracketed_paste) override {
    appearance_->inputWritten(bytesOf(bytes), bracketed_paste);
  }

  // The soonest of the engine's timer, the handshake deadlines and the parked requests; empty when
  // none is running. With 500, 200 and 50 ms left, the result is 50.
  std::optional<int> pollTimeoutMs() override {
    const auto now = native_ipc::systemNow();
    std::optional<int> best = appearance_->pollTimeoutMs(now);
    for (const auto& m : meta_) {
      auto* ch = static_cast<const Channel*>(m.native.channel.get());
      if (!ch) continue;
      auto t = ch->conn.pollTimeoutMs(now);
      if (ch->parked_until_ms) {
        // A parked connection is not yet challenged and has no deadline of its own. Parked until
        // 10500, it gives 100 at 10400 and 0 at 10600, so an overdue request wakes the loop at
        // once.
        t = static_cast<int>(std::clamp<std::int64_t>(*ch->parked_until_ms - static_cast<std::int64_t>(now), 0, INT_MAX));
      }
      if (t && (!best || *t < *best)) best = t;
    }
    return best;
  }

  // Brings the engine up to date with the raw client count and the terminal's mode before tick
  // runs its timers. Each step is settled on its own, so the next one never starts on a broken
  // engine.
  void reconcile() override {
    const auto now = native_ipc::systemNow();
    std::uint32_t raw = 0;
    for (const auto& m : meta_) raw += m.raw_interactive ? 1 : 0;
    appearance_->rawInteractive(effects_, now, raw);
    settleBroken();
    appearance_->subscription(effects_, now, term_.modes.get(terminal::modes::Mode::report_color_scheme));
    settleBroken();
    appearance_->tick(effects_, now);
    settleBroken();
  }

 private:
  // Lives on the caller's stack for one call. An InputSink points at it and must not be kept;
  // parked input is retried with a new one.
  struct SinkCtx {
    Host* host;
    std::size_t index;
  };

  // Native input of the client in `c` into the shell's input queue.
  static native_ipc::InputSink sinkOf(SinkCtx& c) {
    return {&c, [](void* p, np::InputOrigin origin, np::Bytes b) {
              auto* s = static_cast<SinkCtx*>(p);
              return s->host->queueUserInput(s->index, origin, b);
            }};
  }

  Channel* channel(std::size_t i) const {
    // An index past the end counts as a client without a channel. The cast below relies on the
    // slot holding only what ensure() puts there.
    if (i >= meta_.size()) return nullptr;
    return static_cast<Channel*>(meta_[i].native.channel.get());
  }

  native_ipc::Connection* find(std::size_t i) const {
    Channel* ch = channel(i);
    return ch ? &ch->conn : nullptr;
  }

  // Unlike channel(), this does not check the index, so `i` must be valid. A failed allocation
  // comes back as an error instead of an exception.
  Result<Channel*> ensure(std::size_t i) {
    auto& slot = meta_[i].native.channel;
    if (!slot) {
      if (!out_of_memory::attempt([&] {
        slot = std::make_shared<Channel>();
      })) {
        return fail(Error::OutOfMemory);
      }
    }
    return static_cast<Channel*>(slot.get());
  }

  // ---- the admissions, a bounded table of the host's native connections ----

  // What client `i`'s challenge request meets: a free admission, the one
  // that gives way (its client index in `at`), a refusal, or a wait. A
  // challenged connection speaks while its challenge is still unwritten,
  // an accepted one always; a silent one was last heard when it last sent.
  place_table::Admission admissionRoom(std::size_t i, std::int64_t now, std::vector<std::size_t>& at) const {
    // Only a look at the process-wide count, which lets the usual case skip building the table.
    // The admission itself is claimed later, in Connection::request.
    const std::uint32_t held = native_ipc::admission_count.load(std::memory_order_acquire);
    if (held < native_ipc::kAdmissionMax) return {};
    std::vector<place_table::Place> places;
    at.clear();
    const std::size_t n = std::min(d_.clients.size(), meta_.size());
    for (std::size_t j = 0; j < n; ++j) {
      const native_ipc::Connection* conn = find(j);
      if (j == i || !conn || !conn->holdsAdmission()) continue;
      const bool speaks = conn->accepted() || conn->stats().queued_control > 0;
      const dl::Place& place = meta_[j].place;
      // Pushed in step with `at`, which maps a table position back to a client. If clients 0, 3
      // and 5 hold admissions, position 1 means client 3.
      places.push_back({d_.clients[j]->socket_fd, speaks, place.heard_ms, returns_ && returns_->returned(place.holder)});
      at.push_back(j);
    }
    return place_table::admit(places, held, native_ipc::kAdmissionMax, now, place_table::kFloorMs);
  }

  // Client `i`'s challenge request, already read and found well formed:
  // answered with a challenge once it holds an admission, parked while the
  // table waits on the floor, refused when every admission speaks.
  Result<void> admitRequest(std::size_t i, Channel& ch) {
    const auto now = static_cast<std::int64_t>(native_ipc::systemNow());
    std::vector<std::size_t> at;
    const place_table::Admission room = admissionRoom(i, now, at);
    switch (room.kind) {
      case place_table::Admission::Kind::wait:
        // At 1000 with a wait of 250 the request is parked until 1250. pollTimeoutMs wakes the
        // loop then, and expire() calls this method again.
        ch.parked_until_ms = now + room.wait_ms;
        return {};
      case place_table::Admission::Kind::refuse:
        ch.parked_until_ms.reset();
        return fail(Error::NativeConnectionCapacity);
      case place_table::Admission::Kind::evict:
        // room.index counts table positions, not clients, so it goes through `at`. The admission
        // is free on return, ready for request() to claim below.
        giveWay(at[room.index]);
        break;
      case place_table::Admission::Kind::room:
        break;
    }
    ch.parked_until_ms.reset();
    // A parked request no longer has its payload. Only one content passes decodeChallengeRequest,
    // so encoding it anew gives the same bytes.
    const auto request = native_ipc::encodeChallengeRequest();
    KEL_TRY_VOID(ch.conn.request(request, native_ipc::Services::system()));
    d_.clients[i]->has_pending_output = true;
    return {};
  }

  // Client `j`'s admission goes to a newcomer: given back now, and the loop
  // closes the client on its next visit, saying it made room.
  void giveWay(std::size_t j) {
    if (returns_) returns_->gaveWay(meta_[j].place.holder);
    // `at` lists only clients that have a connection, so find() is not null here. Closing now, not
    // when the loop drops the client, is what frees the admission in time.
    find(j)->close();
    meta_[j].native.failure = Error::NativeConnectionCapacity;
  }

  static bool holdsBytes(const native_ipc::Connection& conn) {
    const auto s = conn.stats();
    return s.queued_control + s.queued_output > 0;
  }

  static void reportFocus(dl::Presence& p, bool focused) {
    if (focused) {
      p.state = dl::Presence::State::focused;
      // Widened before multiplying, so milliseconds become nanoseconds in 64 bits: an idle_ms of
      // 30000 adds 30000000000.
      p.expires_ns = static_cast<std::uint64_t>(io_ctx::systemClock().monotonicNs()) + static_cast<std::uint64_t>(p.idle_ms) * 1000000ull;
    } else {
      p.state = dl::Presence::State::unfocused;
    }
  }

  // Native input for client `i`: queued whole or parked by the connection.
  bool queueUserInput(std::size_t i, np::InputOrigin origin, np::Bytes bytes) {
    auto& m = meta_[i];
    // Stamped on the first attempt and kept while the input is parked, so a retry still
    // acknowledges with the time the input arrived, not the time the queue had room.
    if (!m.native.input_arrived_ms) m.native.input_arrived_ms = io_ctx::systemClock().wallMs();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // False makes the connection park the bytes; the arrival stamp stays set for the retry.
    if (embedder::tryQueuePtyInput(d_.pty_write_buf, text) != embedder::PtyInputQueueResult::queued) return false;
    // A person typing answers the programs that finished before it.
    if (program_ && origin == np::InputOrigin::user && !text.empty()) {
      program_->acknowledgeInput(*m.native.input_arrived_ms);
    }
    m.native.input_arrived_ms.reset();
    auto& p = m.presence;
    // Input renews focus and revives it after it expired, but does not override a client that
    // reported itself unfocused.
    if (p.state == dl::Presence::State::focused || p.state == dl::Presence::State::expired) {
      p.state = dl::Presence::State::focused;
      p.expires_ns = static_cast<std::uint64_t>(io_ctx::systemClock().monotonicNs()) + static_cast<std::uint64_t>(p.idle_ms) * 1000000ull;
    }
    return true;
  }

  // ---- appearance effects ----

  std::optional<std::size_t> holder(np::Lifetime lt) const {
    // A lifetime is drawn once per process, so at most one client matches. Connections that are
    // not active yield an empty value, which never equals `lt`.
    const std::size_t n = std::min(d_.clients.size(), meta_.size());
    for (std::size_t i = 0; i < n; ++i) {
      const native_ipc::Connection* conn = find(i);
      if (conn && conn->activeLifetime() == lt) return i;
    }
    return std::nullopt;
  }

  bool holds(np::Lifetime lt) const { return holder(lt).has_value(); }

  native_appearance::QueuedInput queuedInput() const {
    // Points into the live input queue, so it is good only until that queue changes.
    return {bytesOf(d_.pty_write_buf), term_.modes.get(terminal::modes::Mode::bracketed_paste)};
  }

  // Input made by the engine: unlike queueUserInput it neither renews presence nor acknowledges
  // finished programs.
  appearance_state::Admission queueInput(np::Bytes b) {
    const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    return embedder::tryQueuePtyInput(d_.pty_write_buf, text) == embedder::PtyInputQueueResult::queued
               ? appearance_state::Admission::queued
               : appearance_state::Admission::full;
  }

  // A packet for a lifetime that is gone is dropped without an error. Other failures are stored in
  // the client's metadata, because the callback has no result to return.
  void send(np::Lifetime lt, const np::Packet& packet) {
    auto i = holder(lt);
    if (!i) return;
    auto& m = meta_[*i];
    if (m.native.failure || m.output_overflowed) return;
    // Plain replies queued earlier must reach the client before this packet does.
    Result<void> r = stageWrites(*i);
    if (r) r = find(*i)->enqueueRelay(packet);
    if (!r) {
      m.native.failure = r.error();
      return;
    }
    d_.clients[*i]->has_pending_output = true;
  }

  void output(np::Lifetime lt, const native_appearance::Output& o) {
    auto i = holder(lt);
    if (!i) return;
    auto& m = meta_[*i];
    if (m.native.failure || m.output_overflowed) return;
    Result<void> r = stageWrites(*i);
    if (!r) {
      m.native.failure = r.error();
      return;
    }
    // Replay is withheld from readers, and after a restore from disk also from clients whose role
    // is unknown or probe. Other scopes pass.
    if (o.scope == np::Scope::replay &&
        (m.role == dl::ClientRole::reader ||
         (restored_ && (m.role == dl::ClientRole::unknown || m.role == dl::ClientRole::probe)))) {
      return;
    }
    // Staging may have closed the channel or ended its active lifetime.
    native_ipc::Connection* conn = find(*i);
    // The output below goes straight to the transport, past Connection's own checks, and a closed
    // connection has no transport.
    if (!conn || !conn->accepted() || conn->activeLifetime() != lt) {
      m.native.failure = Error::ProtocolViolation;
      return;
    }
    r = conn->transport()->enqueueOutput(o.scope, o.epoch, o.offset, o.bytes);
    if (!r) {
      m.native.failure = r.error();
      return;
    }
    d_.clients[*i]->has_pending_output = true;
  }

  // The arbitration found its own state inconsistent: start it over rather
  // than end the shell's host.
  void settleBroken() {
    if (!broken_) return;
    log::default_log.warn("native.appearance_reset session={} err={}", d_.session_name, errorName(*broken_));
    broken_.reset();
    appearance_->reset();
  }

  host_record::Record& d_;
  std::vector<dl::ClientLoopMeta>& meta_;
  const terminal::Terminal& term_;
  // True when the terminal's state was loaded from disk; read when deciding who gets replay
  // output.
  bool restored_;
  // Null when there is no program tracking; checked before use.
  dl::ProgramHost* program_;
  // Null when no record is kept of which holders gave way; checked before use.
  place_table::Returns* returns_;
  std::unique_ptr<native_appearance::Appearance> appearance_;
  native_appearance::Effects effects_;
  // Set by the fatal callback and cleared by the next settleBroken.
  std::optional<Error> broken_;
  std::array<terminal::native_color::Operation, terminal::native_color::kMaxOperations> parsed_{};
  std::array<np::Operation, np::kMaxOperations> operations_{};
};

}  // namespace

std::unique_ptr<dl::NativeHost> make(const dl::NativeLoop& loop) { return std::make_unique<Host>(loop); }

void install(dl::Services& services) {
  services.makeNative = [](const dl::NativeLoop& loop) { return make(loop); };
}

}  // namespace kel::native_host
