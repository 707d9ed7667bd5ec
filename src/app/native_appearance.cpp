/*
 * Tracks the shell's output stream offset and passes output, colour queries and epoch changes
 * between the shell and its native clients through the Effects callbacks. Output enters as a chunk
 * via beginOutput, leaves in pieces through emitTo, and is counted into offset_ when the chunk
 * closes. The event methods (command, observe, subscription, rawInteractive) bracket their change
 * to state_ with prepare, which refreshes timers and departures, and settle, which sends what the
 * change produced. Peers here mirror the clients held by state_, so the two must be added and
 * removed together.
 */
#include "app/native_appearance.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

namespace kel::native_appearance {

using native_channel::Kind;
namespace as = appearance_state;

Command fromTerminal(const terminal::native_color::Command& command,
                     std::span<np::Operation, np::kMaxOperations> storage) {
  namespace nc = terminal::native_color;
  // Operations beyond the storage capacity are left out, so the loop stays inside both spans.
  const std::size_t n = std::min(command.operations.size(), storage.size());
  for (std::size_t i = 0; i < n; ++i) {
    const nc::Operation& op = command.operations[i];
    np::Operation& out = storage[i];
    // The enums are converted by number, so the terminal and protocol enumerators must keep equal
    // values.
    out.kind = static_cast<np::OperationKind>(static_cast<std::uint8_t>(op.kind));
    out.target.kind = static_cast<np::TargetKind>(static_cast<std::uint8_t>(op.target.kind));
    out.target.value = op.target.value;
    // Packs the triple as 0xRRGGBB: r=0x12, g=0x34, b=0x56 gives 0x123456. Operations other than
    // set carry 0.
    out.rgb = op.kind == nc::OperationKind::set
                  ? (static_cast<std::uint32_t>(op.rgb.r) << 16) | (static_cast<std::uint32_t>(op.rgb.g) << 8) | op.rgb.b
                  : 0;
  }
  Command c;
  c.start = command.span.start;
  c.end = command.span.end;
  // The result views storage, so the caller must keep storage alive as long as the Command is
  // used.
  c.operations = std::span<const np::Operation>(storage.data(), n);
  c.family = static_cast<np::Family>(static_cast<std::uint8_t>(command.family));
  c.terminator = static_cast<np::Terminator>(static_cast<std::uint8_t>(command.terminator));
  return c;
}

void fatal(Error error) {
  std::string line = "native appearance stopped: ";
  line += errorName(error);
  line += "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  // _exit skips atexit handlers and static destructors, so nothing else runs on the broken state.
  _exit(1);
}

Appearance::Appearance() = default;

// While a chunk is open this counts only what emitTo has passed on: base 1000 with 40 bytes
// emitted gives 1040, though offset_ is still 1000.
std::uint64_t Appearance::position() const { return chunk_ ? chunk_->base + chunk_->emitted : offset_; }

const Appearance::Peer* Appearance::peer(np::Lifetime lifetime) const {
  for (const auto& p : peers_) {
    if (p && p->lifetime == lifetime) return &*p;
  }
  return nullptr;
}

// Failures here count as broken invariants, not client errors. If the host's fatal hook returns,
// the caller carries on after the failed step.
void Appearance::check(const Effects& effects, Result<void> r) {
  if (r) return;
  if (effects.fatal) {
    effects.fatal(effects.context, r.error());
  } else {
    fatal(r.error());
  }
}

Result<void> Appearance::connect(np::Lifetime lifetime) {
  if (lifetime == 0 || peer(lifetime)) return fail(Error::InvalidState);
  // The free slot is found before state_ is touched, so a full table fails without leaving a
  // client in state_ that has no peer.
  auto slot = std::find_if(peers_.begin(), peers_.end(), [](const auto& p) { return !p; });
  if (slot == peers_.end()) return fail(Error::Capacity);
  KEL_TRY_VOID(state_.add(lifetime));
  slot->emplace(Peer{lifetime, false, std::nullopt});
  return {};
}

// Moves a peer from replay to live or inactive output, starting at the returned position. A known
// peer gets epoch 0 when no epoch is active; an unknown lifetime changes nothing and gets the
// state's current epoch id.
Appearance::FencePoint Appearance::fence(np::Lifetime lifetime) {
  for (auto& p : peers_) {
    if (p && p->lifetime == lifetime) {
      p->fenced = true;
      p->epoch = state_.active() ? std::optional<np::Epoch>(state_.epochId()) : std::nullopt;
      return {p->epoch.value_or(0), position()};
    }
  }
  return {state_.epochId(), position()};
}

void Appearance::beginOutput(np::Bytes bytes) { chunk_ = Chunk{bytes, offset_, 0}; }

// Sends the chunk's bytes from the last emitted point up to upto, which counts from the chunk's
// start. With base 1000 and 100 bytes, emitTo(40) sends bytes 0 to 39 at offset 1000, and a later
// emitTo(100) sends the rest at offset 1040. An upto already passed does nothing, so no byte goes
// out twice.
void Appearance::emitTo(const Effects& effects, std::size_t upto) {
  if (!chunk_ || upto <= chunk_->emitted) return;
  upto = std::min(upto, chunk_->bytes.size());
  const np::Bytes part = chunk_->bytes.subspan(chunk_->emitted, upto - chunk_->emitted);
  const std::uint64_t at = chunk_->base + chunk_->emitted;
  for (const auto& p : peers_) {
    if (!p) continue;
    Output out;
    out.bytes = part;
    // Replay output keeps epoch and offset at 0; the offset is filled in only once the peer is
    // fenced.
    if (!p->fenced) {
      out.scope = np::Scope::replay;
    } else if (p->epoch) {
      out.scope = np::Scope::live;
      out.epoch = *p->epoch;
      out.offset = at;
    } else {
      out.scope = np::Scope::inactive;
      out.offset = at;
    }
    effects.output(effects.context, p->lifetime, out);
  }
  chunk_->emitted = upto;
}

bool Appearance::idle() const {
  // Every peer is one of the state's clients (connect adds both; a
  // departure or a reset removes a peer the state no longer holds), so a
  // state without clients means no peer.
  return !refresh_sent_ && state_.idle();
}

bool Appearance::endIdleOutput() {
  if (!idle()) return false;
  // The whole chunk is counted although nothing is sent, so offsets stay right for a client that
  // connects later.
  if (chunk_) offset_ += chunk_->bytes.size();
  chunk_.reset();
  return true;
}

void Appearance::endOutput(const Effects& effects, std::uint64_t now) {
  if (!chunk_ || endIdleOutput()) return;
  emitTo(effects, chunk_->bytes.size());
  offset_ += chunk_->bytes.size();
  // The chunk is closed before settling, so packets that settle sends carry the position after the
  // chunk's last byte.
  chunk_.reset();
  settle(effects, now);
}

bool Appearance::command(const Effects& effects, std::uint64_t now, const Command& command) {
  // Placeholder ids of 1 let validate() judge the command's own span, operations, family and
  // terminator before state_ sees it. A command that fails is refused with false and has no
  // effect.
  np::Descriptor probe{np::Key{1, 1, command.end}, command.start, 1, np::Selection{1, 1, 1},
                       command.operations, command.family, command.terminator};
  if (!probe.validate()) return false;
  prepare(effects, now);
  auto key = state_.observe(now, command.start, command.end);
  if (!key) {
    check(effects, fail(key.error()));
    return true;
  }
  // Emitting now gives the earlier bytes their old scope, because settle switches the peers'
  // epochs later. A command that began in a previous chunk starts below base, and the subtraction
  // would wrap, so it is skipped.
  if (state_.transitionCount() > 0 && chunk_ && command.start >= chunk_->base) {
    // The output before the command reaches every client before the fence.
    emitTo(effects, static_cast<std::size_t>(command.start - chunk_->base));
  }
  if (*key) {
    const as::State::Pending* query = nullptr;
    for (std::size_t i = 0; i < as::kSlots; ++i) {
      const auto* s = state_.slot(i);
      if (s && s->key == **key) query = s;
    }
    if (query) {
      np::Descriptor d{query->key,       command.start,  query->membership, query->selection,
                       command.operations, command.family, command.terminator};
      const np::Packet packet{Kind::capture_color, d};
      for (const auto& p : peers_) {
        if (!p) continue;
        const as::State::Client* c = state_.client(p->lifetime);
        // A client gets the descriptor only if it is ready in the active epoch and the query is no
        // older than its readiness, both in stream position and in membership.
        if (c && state_.readyInActiveEpoch(p->lifetime) && query->start >= c->ready.start &&
            query->membership >= c->ready.membership) {
          effects.send(effects.context, p->lifetime, packet);
        }
      }
    }
  }
  // Settling after the loop means a new query's capture_color goes out ahead of its
  // select_capture.
  settle(effects, now);
  return true;
}

Result<void> Appearance::observe(const Effects& effects, std::uint64_t now, np::Lifetime lifetime,
                                 const native_ipc::Observation& observation) {
  prepare(effects, now);
  Result<void> r;
  if (auto* in = std::get_if<native_ipc::InputSeen>(&observation)) {
    as::Event e;
    e.kind = as::Event::Kind::input;
    e.id = in->write_id;
    r = state_.event(lifetime, e);
  } else if (std::holds_alternative<native_ipc::GeneratedOtherSeen>(observation)) {
    as::Event e;
    e.kind = as::Event::Kind::generated_other;
    r = state_.event(lifetime, e);
  } else if (auto* ui = std::get_if<np::ClientState>(&observation)) {
    as::Event e;
    e.kind = as::Event::Kind::ui;
    e.ui = as::Ui{ui->revision, ui->config, ui->foreground, ui->focused, ui->scheme};
    r = state_.event(lifetime, e);
  } else if (auto* a = std::get_if<np::Applied>(&observation)) {
    r = state_.applied(lifetime, *a, position());
  } else if (auto* color = std::get_if<np::GeneratedColor>(&observation)) {
    if (auto* c = std::get_if<np::Capture>(color)) {
      r = state_.receive(lifetime, *c);
    } else if (auto* s = std::get_if<np::SchemeReport>(color)) {
      r = state_.receiveScheme(lifetime, *s);
    } else {
      // Select is the remaining alternative; std::get throws if GeneratedColor ever holds another
      // type.
      r = state_.unavailable(lifetime, std::get<np::Select>(*color));
    }
  }
  if (!r) {
    const Error e = r.error();
    // These errors are blamed on the client and returned, after settling so the other clients
    // still get what is due. Other errors go to check as broken invariants.
    if (e == Error::InvalidState || e == Error::InvalidCapture || e == Error::ProtocolViolation) {
      settle(effects, now);
      return fail(Error::ProtocolViolation);
    }
    check(effects, r);
  }
  settle(effects, now);
  return {};
}

void Appearance::subscription(const Effects& effects, std::uint64_t now, bool enabled) {
  if (enabled == state_.subscribed()) return;
  prepare(effects, now);
  check(effects, state_.setSubscribed(enabled));
  settle(effects, now);
}

void Appearance::rawInteractive(const Effects& effects, std::uint64_t now, std::uint32_t count) {
  // The state counts raw clients one at a time, so going from 1 to 3 takes two rawAdmitted calls.
  // An unchanged count skips even the settle.
  if (count == state_.rawInteractive()) return;
  prepare(effects, now);
  while (state_.rawInteractive() < count) check(effects, state_.rawAdmitted());
  while (state_.rawInteractive() > count) check(effects, state_.rawDetached());
  settle(effects, now);
}

void Appearance::inputWritten(np::Bytes bytes, bool bracketed_paste) { written_.observe(bytes, bracketed_paste); }

// Brings state_ up to date with the input queue, the departed clients and the clock, without
// sending any packet. It runs before a change so the change meets current state, and again inside
// settle.
void Appearance::prepare(const Effects& effects, std::uint64_t now) {
  if (state_.admissionWaiting()) {
    // A reply would land behind the bytes still queued, so the fence must cover both written and
    // queued input. The copy keeps written_ limited to bytes really written.
    as::PasteFence fence = written_;
    const QueuedInput q = effects.queued_input(effects.context);
    fence.observe(q.bytes, q.bracketed_paste);
    state_.paste() = fence;
  }
  std::array<np::Lifetime, as::kClients> departed{};
  std::size_t departed_count = 0;
  for (auto& p : peers_) {
    if (p && !effects.holds(effects.context, p->lifetime)) {
      departed[departed_count++] = p->lifetime;
      // Departed clients are excluded before the tick but removed only after it, so the timers run
      // with them already ruled out.
      check(effects, state_.exclude(p->lifetime));
      p.reset();
    }
  }
  check(effects, state_.tick(now));
  bool owner_left = false;
  for (std::size_t i = 0; i < departed_count; ++i) {
    // Ownership is compared before remove changes the client set, and one election follows once
    // all the departed are gone, so none of them can be chosen.
    owner_left = owner_left || (state_.owner() && *state_.owner() == departed[i]);
    check(effects, state_.remove(departed[i]));
  }
  if (owner_left) check(effects, state_.reelect());
}

void Appearance::sendFenced(const Effects& effects, const np::Packet& packet) {
  for (const auto& p : peers_) {
    if (p && p->fenced) effects.send(effects.context, p->lifetime, packet);
  }
}

// Carries out what state_ has pending, in a fixed order: admissions, outcomes, transitions,
// selections, then the scheme refresh. It can be repeated freely, since drained items are gone and
// selections_ and refresh_sent_ remember what was sent.
void Appearance::settle(const Effects& effects, std::uint64_t now) {
  prepare(effects, now);
  struct SinkCtx {
    const Effects* effects;
  } sink_ctx{&effects};
  // The sink points at locals of this call, so it must not be kept after settle returns.
  as::PtySink sink{&sink_ctx, [](void* c, np::Bytes b) {
                     const Effects* e = static_cast<SinkCtx*>(c)->effects;
                     return e->queue_input(e->context, b);
                   }};
  // Admission comes before draining, so outcomes it records are reported in this same pass.
  check(effects, state_.admit(sink));
  check(effects, state_.admitScheme(sink));

  std::array<as::Outcome, as::kOutcomes> outcomes;
  const std::size_t n = state_.drainOutcomes(outcomes);
  for (std::size_t i = 0; i < n; ++i) {
    const as::Outcome& o = outcomes[i];
    if (o.kind == as::Outcome::Kind::canceled) {
      np::Status s{o.key.epoch, position(), o.key.query, o.key.query, 1, o.reason, o.selection.lifetime};
      sendFenced(effects, {Kind::appearance_status, s});
    }
    sendFenced(effects, {Kind::release_color, np::Release{o.key}});
    for (auto& sel : selections_) {
      // Freeing the entry makes room for a later query's selection.
      if (sel && sel->key == o.key) sel.reset();
    }
  }

  std::array<as::Transition, as::kTransitions> transitions;
  const std::size_t t = state_.drainTransitions(transitions);
  for (std::size_t i = 0; i < t; ++i) {
    const as::Transition& tr = transitions[i];
    if (tr.kind == as::Transition::Kind::started) {
      sendFenced(effects, {Kind::epoch_fence, np::EpochFence{tr.epoch, position(), tr.membership}});
    } else {
      sendFenced(effects, {Kind::appearance_status, np::Status{tr.epoch, position(), 0, 0, 0, tr.reason, 0}});
    }
    for (auto& p : peers_) {
      if (p && p->fenced) {
        // The epoch changes only after the fence packet is sent, so later output is tagged with
        // the epoch the client has just been told about. Unfenced peers pick theirs up in fence().
        p->epoch = tr.kind == as::Transition::Kind::started ? std::optional<np::Epoch>(tr.epoch) : std::nullopt;
      }
    }
  }

  for (std::size_t i = 0; i < as::kSlots; ++i) {
    const auto* s = state_.slot(i);
    if (!s || s->complete) continue;
    auto known = std::find_if(selections_.begin(), selections_.end(),
                              [&](const auto& sel) { return sel && sel->key == s->key; });
    // A selection is sent once per key and choice. If the same key later moves from one client to
    // another, the new client is sent a select_capture and the entry is overwritten.
    if (known != selections_.end() && (*known)->selection == s->selection) continue;
    effects.send(effects.context, s->selection.lifetime, {Kind::select_capture, np::Select{s->key, s->selection}});
    if (known == selections_.end()) {
      known = std::find_if(selections_.begin(), selections_.end(), [](const auto& sel) { return !sel; });
    }
    if (known != selections_.end()) *known = Sent{s->key, s->selection};
  }

  const auto& refresh = state_.refresh();
  if (refresh.kind == as::State::Refresh::Kind::requested) {
    if (!refresh_sent_ || !(*refresh_sent_ == refresh.request.selection)) {
      np::Refresh r{state_.epochId(), refresh.request.selection, refresh.request.config, state_.subscription()};
      effects.send(effects.context, refresh.request.selection.lifetime, {Kind::refresh_scheme, r});
      refresh_sent_ = refresh.request.selection;
    }
  } else if (refresh.kind == as::State::Refresh::Kind::not_due) {
    // The mark is cleared only when no refresh is due, so the same selection can be asked again
    // next time. Until then idle() stays false.
    refresh_sent_.reset();
  }
}

void Appearance::tick(const Effects& effects, std::uint64_t now) {
  prepare(effects, now);
  settle(effects, now);
}

void Appearance::reset() {
  // Rebuilding in place avoids a second, very large State on the stack. offset_, chunk_ and
  // written_ are kept, because the shell's streams go on.
  std::destroy_at(&state_);
  std::construct_at(&state_);
  for (auto& p : peers_) {
    if (!p) continue;
    // The new state knows no clients, so each peer is added again; one it refuses is dropped to
    // keep both sets equal.
    if (!state_.add(p->lifetime)) {
      p.reset();
      continue;
    }
    p->epoch.reset();
  }
  for (auto& sel : selections_) sel.reset();
  refresh_sent_.reset();
}

std::optional<int> Appearance::pollTimeoutMs(std::uint64_t now) const {
  auto d = state_.earliestDeadline();
  if (!d) return std::nullopt;
  // Testing for a passed deadline first keeps the unsigned subtraction from wrapping. Deadline
  // 1500 at now 1200 gives 300.
  if (*d <= now) return 0;
  return static_cast<int>(std::min<std::uint64_t>(*d - now, INT_MAX));
}

}  // namespace kel::native_appearance
