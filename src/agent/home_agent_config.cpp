#include "agent/home_agent_config.h"

#include <unistd.h>

#include <limits>

#include "agent/agent_path.h"
#include "agent/home_agent.h"
#include "agent/home_agent_enrollment.h"
#include "base/assert.h"
#include "base/strict_json.h"

namespace kel::home_agent_config {

namespace wire = home_agent_wire;
using strict_json::field;
using strict_json::Tagged;

// ---- the strict reader's shapes -------------------------------------------------

namespace {

struct IdentityShape {
  wire::SourceId source{};
  wire::PublicKey public_key{};
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&IdentityShape::source>("source"), field<&IdentityShape::public_key>("public_key"));
  }
};
struct DocumentShape {
  std::uint32_t version = 0;
  std::uint64_t revision = 0;
  bool enabled = false;
  std::string provider;
  std::optional<IdentityShape> identity;
  std::array<std::optional<shape::Entry>, kSlots> entries;
  static constexpr auto jsonFields() {
    return std::make_tuple(field<&DocumentShape::version>("version"), field<&DocumentShape::revision>("revision"),
                           field<&DocumentShape::enabled>("enabled"), field<&DocumentShape::provider>("provider"),
                           field<&DocumentShape::identity>("identity"), field<&DocumentShape::entries>("entries"));
  }
};

}  // namespace

Intent intentOf(const shape::Intent& s) { return Intent{s.expected_revision, s.mode}; }

Transport transportOf(const shape::Transport& s) {
  if (const auto* local = std::get_if<Tagged<"local", shape::Target>>(&s)) return Transport{local->value.value()};
  const shape::Ssh& r = std::get<Tagged<"ssh", shape::Ssh>>(s).value;
  SshRecord out;
  out.version = r.version;
  if (r.creator) out.creator = Creator{r.creator->path, r.creator->device, r.creator->inode, r.creator->ctime_ns};
  out.source = r.source;
  out.target = r.target.value();
  out.host = r.host;
  out.provider_reference = r.provider_reference;
  out.endpoint = Endpoint{r.endpoint.user, r.endpoint.hostname, r.endpoint.port};
  out.destination = r.destination;
  return Transport{std::move(out)};
}

Entry entryOf(const shape::Entry& s) {
  Entry e;
  e.transport = transportOf(s.transport);
  e.target_revision = s.target_revision;
  e.lifecycle = s.lifecycle;
  e.excluded = s.excluded;
  e.home_selector = s.home_selector;
  if (const auto* p = std::get_if<Tagged<"prepared", shape::Intent>>(&s.enrollment)) {
    e.enrollment = Prepared{intentOf(p->value)};
  } else if (const auto* u = std::get_if<Tagged<"uncertain", shape::Intent>>(&s.enrollment)) {
    e.enrollment = Uncertain{intentOf(u->value)};
  } else {
    e.enrollment = Confirmed{};
  }
  return e;
}

// ---- writing --------------------------------------------------------------------

namespace {

void appendText(std::string& out, std::string_view text) {
  strict_json::writeString(out, text, strict_json::string_policy::kBytes);
}

void appendSsh(std::string& out, const SshRecord& r) {
  out += R"({"version":)";
  out += std::to_string(r.version);
  out += R"(,"creator":)";
  if (r.creator) {
    out += R"({"path":)";
    appendText(out, r.creator->path);
    out += R"(,"device":)";
    out += std::to_string(r.creator->device);
    out += R"(,"inode":)";
    out += std::to_string(r.creator->inode);
    out += R"(,"ctime_ns":)";
    out += std::to_string(r.creator->ctime_ns);
    out += '}';
  } else {
    out += "null";
  }
  out += R"(,"source":)";
  wire::appendJsonBytes(out, r.source);
  out += R"(,"target":)";
  home_agent_enrollment::appendTarget(out, r.target);
  out += R"(,"host":)";
  appendText(out, r.host);
  out += R"(,"provider_reference":)";
  appendText(out, r.provider_reference);
  out += R"(,"endpoint":{"user":)";
  appendText(out, r.endpoint.user);
  out += R"(,"hostname":)";
  appendText(out, r.endpoint.hostname);
  out += R"(,"port":)";
  out += std::to_string(r.endpoint.port);
  out += R"(},"destination":)";
  wire::appendJsonBytes(out, r.destination);
  out += '}';
}

}  // namespace

void appendIntent(std::string& out, const Intent& i) {
  out += R"({"expected_revision":)";
  out += std::to_string(i.expected_revision);
  out += R"(,"mode":)";
  out += i.mode == IntentMode::enroll ? "\"enroll\"}" : "\"transfer\"}";
}

void appendTransport(std::string& out, const Transport& transport) {
  if (const auto* local = std::get_if<wire::Target>(&transport.value)) {
    out += R"({"local":)";
    home_agent_enrollment::appendTarget(out, *local);
  } else {
    out += R"({"ssh":)";
    appendSsh(out, std::get<SshRecord>(transport.value));
  }
  out += '}';
}

void appendEntry(std::string& out, const Entry& e) {
  static constexpr std::string_view kLifecycles[] = {"active", "suspended", "retired"};
  out += R"({"transport":)";
  appendTransport(out, e.transport);
  out += R"(,"target_revision":)";
  out += std::to_string(e.target_revision);
  out += R"(,"lifecycle":")";
  out += kLifecycles[static_cast<std::size_t>(e.lifecycle)];
  out += R"(","excluded":)";
  out += e.excluded ? "true" : "false";
  out += R"(,"home_selector":)";
  appendText(out, e.home_selector);
  out += R"(,"enrollment":)";
  if (const auto* p = std::get_if<Prepared>(&e.enrollment)) {
    out += R"({"prepared":)";
    appendIntent(out, p->intent);
    out += '}';
  } else if (const auto* u = std::get_if<Uncertain>(&e.enrollment)) {
    out += R"({"uncertain":)";
    appendIntent(out, u->intent);
    out += '}';
  } else {
    out += R"({"confirmed":{}})";
  }
  out += '}';
}

std::optional<Intent> pendingIntent(const Enrollment& enrollment) {
  if (const auto* p = std::get_if<Prepared>(&enrollment)) return p->intent;
  if (const auto* u = std::get_if<Uncertain>(&enrollment)) return u->intent;
  return std::nullopt;
}

const wire::Target& Transport::target() const {
  if (const auto* local = std::get_if<wire::Target>(&value)) return *local;
  return std::get<SshRecord>(value).target;
}

bool Transport::sameIdentity(const Transport& a, const Transport& b) {
  if (!(a.target() == b.target())) return false;
  if (a.local() || b.local()) return a.local() && b.local();
  const SshRecord& x = std::get<SshRecord>(a.value);
  const SshRecord& y = std::get<SshRecord>(b.value);
  return x.version == y.version && x.destination == y.destination && x.creator == y.creator;
}

Result<void> validateEntry(const Entry& entry, const std::optional<Identity>& identity) {
  const wire::Target& target = entry.transport.target();
  KEL_TRY_VOID(wire::Target::validate(target));
  if (entry.target_revision == 0) return fail(Error::InvalidEnrollment);
  if (entry.home_selector != target.home &&
      !(entry.home_selector.starts_with("~/") && agent_path::isSafeHome(entry.home_selector, false))) {
    return fail(Error::InvalidEnrollment);
  }
  if (const auto intent = pendingIntent(entry.enrollment)) {
    if (intent->expected_revision == std::numeric_limits<std::uint64_t>::max() ||
        entry.target_revision != intent->expected_revision + 1) {
      return fail(Error::InvalidEnrollment);
    }
  }
  if (entry.transport.local()) {
    if (target.kind != static_cast<std::uint8_t>(wire::TargetKind::local)) return fail(Error::InvalidEnrollment);
    return {};
  }
  const SshRecord& r = std::get<SshRecord>(entry.transport.value);
  // The record's words reach ssh as its destination and options: they are
  // checked before the entry is stored, not when the runtime first uses it.
  KEL_TRY_VOID(homeRecord(r).validate());
  if (!identity || r.source != identity->source) return fail(Error::SourceConflict);
  return {};
}

ssh::HomeTransportRecord homeRecord(const SshRecord& r) {
  ssh::HomeTransportRecord out;
  if (r.creator) {
    out.creator = ssh_executable::Image{r.creator->ctime_ns, r.creator->path, r.creator->device, r.creator->inode};
  }
  out.target = r.target;
  out.host = r.host;
  out.provider_reference = r.provider_reference;
  out.endpoint = ssh::HomeEndpoint{r.endpoint.user, r.endpoint.hostname, r.endpoint.port};
  out.version = r.version;
  out.source = r.source;
  out.destination = r.destination;
  return out;
}

SshRecord configRecord(const ssh::HomeTransportRecord& r) {
  SshRecord out;
  out.version = r.version;
  if (r.creator) {
    out.creator = Creator{r.creator->path, r.creator->device, r.creator->inode,
                          static_cast<std::int64_t>(r.creator->ctime_ns)};
  }
  out.source = r.source;
  out.target = r.target;
  out.host = r.host;
  out.provider_reference = r.provider_reference;
  out.endpoint = Endpoint{r.endpoint.user, r.endpoint.hostname, r.endpoint.port};
  out.destination = r.destination;
  return out;
}

Result<Document> parse(std::string_view bytes) {
  if (bytes.size() > kDocumentMax) return fail(Error::SourceConfigTooLarge);
  auto d = KEL_TRY(strict_json::parse<DocumentShape>(bytes, strict_json::Options{.depth_max = kDepthMax}));
  if (d.provider != kProvider) return fail(Error::InvalidDocument);
  if (d.version != 1 && d.version != 2) return fail(Error::UnsupportedSourceConfig);
  Document out;
  out.version = d.version;
  out.revision = d.revision;
  out.enabled = d.enabled;
  if (d.identity) {
    if (d.revision == 0) return fail(Error::InvalidSourceConfig);
    if (!home_agent::canonicalKey(d.identity->public_key)) return fail(Error::NonCanonical);
    out.identity = Identity{d.identity->source, d.identity->public_key};
  } else if (d.enabled) {
    return fail(Error::InvalidSourceConfig);
  }
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (!d.entries[i]) continue;
    if (!out.identity) return fail(Error::InvalidSourceConfig);
    Entry e = entryOf(*d.entries[i]);
    KEL_TRY_VOID(validateEntry(e, out.identity));
    const wire::Target& t = e.transport.target();
    for (std::size_t j = 0; j < i; ++j) {
      if (!out.entries[j]) continue;
      const Entry& o = *out.entries[j];
      const wire::Target& u = o.transport.target();
      if (t == u || (t.kind == u.kind && t.account == u.account && e.home_selector == o.home_selector)) {
        return fail(Error::DuplicateEnrollment);
      }
    }
    out.entries[i] = std::move(e);
  }
  return out;
}

std::string serialize(const Document& document) {
  std::string out = R"({"version":)";
  out += std::to_string(document.version);
  out += R"(,"revision":)";
  out += std::to_string(document.revision);
  out += R"(,"enabled":)";
  out += document.enabled ? "true" : "false";
  out += R"(,"provider":"1password","identity":)";
  if (document.identity) {
    out += R"({"source":)";
    wire::appendJsonBytes(out, document.identity->source);
    out += R"(,"public_key":)";
    wire::appendJsonBytes(out, document.identity->public_key);
    out += '}';
  } else {
    out += "null";
  }
  out += R"(,"entries":[)";
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (i) out += ',';
    if (document.entries[i]) {
      appendEntry(out, *document.entries[i]);
    } else {
      out += "null";
    }
  }
  out += "]}";
  return out;
}

// ---- the registry -------------------------------------------------------------

Result<std::unique_ptr<Registry>> Registry::open(std::string home, pid_t owner_pid) {
  std::unique_ptr<Registry> r(new Registry());
  r->home_ = std::move(home);
  r->owner_pid_ = owner_pid;
  r->checkOwner();
  const std::string dir = KEL_TRY(home_agent_document::localDirectory(r->home_));
  r->path_ = dir + "/" + std::string(kFileName);
  r->lock_ = KEL_TRY(home_agent_document::acquireLock(r->path_, Error::SourceConfigAlreadyOpen));
  // One name for the one limit, whether the size or the reading finds it.
  auto text = KEL_TRY(
      home_agent_document::read(r->path_, kDocumentMax, Error::InvalidSourceConfig, Error::SourceConfigTooLarge));
  r->document_ = KEL_TRY(parse(text ? *text : serialize(Document{})));
  r->published_revision_.store(r->document_.revision);
  return r;
}

Registry::~Registry() { KEL_ASSERT(proof_count_->load() == 0); }

void Registry::checkOwner() const { KEL_ASSERT(::getpid() == owner_pid_); }

bool Registry::enabled() const { return !publication_unknown_.load() && document_.enabled; }

const Entry* Registry::entry(Slot slot) const {
  if (slot >= kSlots || !document_.entries[slot]) return nullptr;
  return &*document_.entries[slot];
}

std::optional<Slot> Registry::find(const wire::Target& target) const {
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (document_.entries[i] && document_.entries[i]->transport.target() == target) return static_cast<Slot>(i);
  }
  return std::nullopt;
}

bool Registry::transportEligible(Slot slot) const {
  const Entry* e = entry(slot);
  return e && enabled() && e->lifecycle == Lifecycle::active && !e->excluded && !held_[slot];
}

bool Registry::eligible(Slot slot) const {
  return transportEligible(slot) && std::holds_alternative<Confirmed>(entry(slot)->enrollment);
}

Result<void> Registry::checkRevision(std::uint64_t expected) const {
  if (publication_unknown_.load()) return fail(Error::PublicationUnknown);
  if (expected != document_.revision) return fail(Error::EnrollmentRevisionConflict);
  return {};
}

bool Registry::proofCurrent(const Suspension& proof) const {
  return proof && proof->registry == this && !publication_unknown_.load() &&
         published_revision_.load() == proof->revision;
}

Result<const Entry*> Registry::present(Slot slot) const {
  const Entry* e = entry(slot);
  if (!e) return fail(Error::EnrollmentAbsent);
  return e;
}

// Marks the slot withdrawn, then stops and releases it; a failing effect
// leaves it held.
Result<void> Registry::withdraw(Slot slot, const Closure& effects) {
  held_[slot] = true;
  if (effects.close) KEL_TRY_VOID(effects.close(slot));
  if (effects.release) KEL_TRY_VOID(effects.release(slot));
  return {};
}

Result<void> Registry::commit(Document next) {
  checkOwner();
  if (document_.revision == std::numeric_limits<std::uint64_t>::max()) return fail(Error::CounterExhausted);
  next.version = 2;
  next.revision = document_.revision + 1;
  const std::string text = serialize(next);
  Document reread = KEL_TRY(parse(text));
  publication_unknown_.store(true);
  KEL_TRY_VOID(home_agent_document::publish(path_, text, home_agent_document::Mode::replace, after_publish_));
  document_ = std::move(reread);
  published_revision_.store(document_.revision);
  publication_unknown_.store(false);
  return {};
}

#if defined(KEL_TEST_SEAMS)
void Registry::setAfterPublish(home_agent_document::AfterPublish after) { after_publish_ = std::move(after); }
#endif

Suspension Registry::issue(Slot slot, SuspensionReason reason) {
  auto count = proof_count_;
  count->fetch_add(1);
  Suspension s;
  s.proof_ = std::shared_ptr<const Suspension::Proof>(new Suspension::Proof{this, document_.revision, slot, reason},
                                                      [count](const Suspension::Proof* p) {
                                                        count->fetch_sub(1);
                                                        delete p;
                                                      });
  return s;
}

Result<bool> Registry::enable(std::uint64_t expected_revision, const Identity& identity) {
  checkOwner();
  KEL_TRY_VOID(checkRevision(expected_revision));
  if (document_.identity && !(*document_.identity == identity)) return fail(Error::SourceConflict);
  if (document_.enabled) return false;
  Document next = document_;
  next.enabled = true;
  next.identity = identity;
  KEL_TRY_VOID(commit(std::move(next)));
  held_.fill(false);
  return true;
}

Result<bool> Registry::disable(std::uint64_t expected_revision, const Closure& effects) {
  checkOwner();
  KEL_TRY_VOID(checkRevision(expected_revision));
  held_.fill(true);
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (!document_.entries[i]) continue;
    if (effects.close) KEL_TRY_VOID(effects.close(static_cast<Slot>(i)));
    if (effects.release) KEL_TRY_VOID(effects.release(static_cast<Slot>(i)));
  }
  if (!document_.enabled) return false;
  Document next = document_;
  next.enabled = false;
  KEL_TRY_VOID(commit(std::move(next)));
  return true;
}

Result<bool> Registry::exclude(std::uint64_t expected_revision, Slot slot, bool excluded, const Closure& effects) {
  checkOwner();
  KEL_TRY_VOID(checkRevision(expected_revision));
  const Entry* e = KEL_TRY(present(slot));
  if (e->excluded == excluded) return false;
  Document next = document_;
  next.entries[slot]->excluded = excluded;
  if (excluded) {
    KEL_TRY_VOID(withdraw(slot, effects));
    KEL_TRY_VOID(commit(std::move(next)));
  } else {
    KEL_TRY_VOID(commit(std::move(next)));
    held_[slot] = false;
  }
  return true;
}

Result<Suspension> Registry::suspendTarget(std::uint64_t expected_revision, Slot slot, const Closure& effects) {
  checkOwner();
  KEL_TRY_VOID(checkRevision(expected_revision));
  const Entry* e = KEL_TRY(present(slot));
  const bool active = e->lifecycle == Lifecycle::active;
  KEL_TRY_VOID(withdraw(slot, effects));
  if (active) {
    Document next = document_;
    next.entries[slot]->lifecycle = Lifecycle::suspended;
    KEL_TRY_VOID(commit(std::move(next)));
  }
  return issue(slot, SuspensionReason::down);
}

Result<Suspension> Registry::inactiveProof(std::uint64_t expected_revision, Slot slot) {
  checkOwner();
  KEL_TRY_VOID(checkRevision(expected_revision));
  const Entry* e = KEL_TRY(present(slot));
  if (enabled() && !e->excluded && std::holds_alternative<Confirmed>(e->enrollment)) {
    return fail(Error::SourcePolicyActive);
  }
  return issue(slot, SuspensionReason::inactive);
}

Result<Slot> Registry::proved(const Suspension& proof) const {
  checkOwner();
  if (!proof || proof->registry != this || proof->revision != document_.revision) return fail(Error::StaleSuspension);
  KEL_TRY_VOID(checkRevision(proof->revision));
  const Entry* e = KEL_TRY(present(proof->slot));
  const bool holds = proof->reason == SuspensionReason::down
                         ? e->lifecycle != Lifecycle::active && held_[proof->slot]
                         : !enabled() || e->excluded || !std::holds_alternative<Confirmed>(e->enrollment);
  if (!holds) return fail(Error::StaleSuspension);
  return proof->slot;
}

Result<void> Registry::retire(const Suspension& proof, const Perform& perform) {
  const Slot slot = KEL_TRY(proved(proof));
  const Entry* e = KEL_TRY(present(slot));
  if (perform) KEL_TRY_VOID(perform(slot, *e));
  if (e->lifecycle == Lifecycle::retired) return {};
  Document next = document_;
  next.entries[slot]->lifecycle = Lifecycle::retired;
  return commit(std::move(next));
}

Result<Slot> Registry::prepareEnrollment(std::uint64_t expected_revision, const Transport& transport,
                                         std::string_view home_selector, const Intent& intent,
                                         const Closure& effects) {
  checkOwner();
  KEL_TRY_VOID(checkRevision(expected_revision));
  if (!enabled()) return fail(Error::SourceDisabled);
  if (intent.expected_revision == std::numeric_limits<std::uint64_t>::max()) return fail(Error::CounterExhausted);
  Entry fresh;
  fresh.transport = transport;
  fresh.target_revision = intent.expected_revision + 1;
  fresh.lifecycle = Lifecycle::active;
  fresh.excluded = false;
  fresh.home_selector = std::string(home_selector);
  fresh.enrollment = Prepared{intent};
  KEL_TRY_VOID(validateEntry(fresh, document_.identity));
  const wire::Target& target = transport.target();
  if (const auto found = find(target)) {
    const Entry& old = *document_.entries[*found];
    if (!Transport::sameIdentity(old.transport, transport) || old.home_selector != home_selector) {
      return fail(Error::HomeConfigurationConflict);
    }
    if (old.lifecycle != Lifecycle::active || old.excluded) return fail(Error::EnrollmentSuspended);
    if (const auto pending = pendingIntent(old.enrollment); pending && *pending == intent) return *found;
    const bool confirmed = std::holds_alternative<Confirmed>(old.enrollment);
    if (confirmed && (old.target_revision == intent.expected_revision || old.target_revision == fresh.target_revision)) {
      return *found;
    }
    if (confirmed && old.target_revision > intent.expected_revision) return fail(Error::EnrollmentRevisionConflict);
    KEL_TRY_VOID(withdraw(*found, effects));
    Document next = document_;
    next.entries[*found] = std::move(fresh);
    KEL_TRY_VOID(commit(std::move(next)));
    held_[*found] = false;
    return *found;
  }
  std::optional<Slot> vacant;
  for (std::size_t i = 0; i < kSlots; ++i) {
    const auto& e = document_.entries[i];
    if (!e) {
      if (!vacant) vacant = static_cast<Slot>(i);
      continue;
    }
    const wire::Target& t = e->transport.target();
    if (t.kind == target.kind && t.account == target.account && e->home_selector == home_selector) {
      return fail(Error::TargetIdentityConflict);
    }
  }
  if (!vacant) return fail(Error::EnrollmentCapacity);
  Document next = document_;
  next.entries[*vacant] = std::move(fresh);
  KEL_TRY_VOID(commit(std::move(next)));
  held_[*vacant] = false;
  return *vacant;
}

Result<void> Registry::dispatchEnrollment(Slot slot) {
  checkOwner();
  KEL_TRY_VOID(checkRevision(document_.revision));
  const Entry* e = KEL_TRY(present(slot));
  if (!transportEligible(slot)) return fail(Error::EnrollmentSuspended);
  if (std::holds_alternative<Confirmed>(e->enrollment)) return fail(Error::EnrollmentAlreadyConfirmed);
  if (std::holds_alternative<Uncertain>(e->enrollment)) return {};
  Document next = document_;
  next.entries[slot]->enrollment = Uncertain{std::get<Prepared>(e->enrollment).intent};
  return commit(std::move(next));
}

Result<void> Registry::confirmEnrollment(Slot slot, std::uint64_t target_revision) {
  checkOwner();
  KEL_TRY_VOID(checkRevision(document_.revision));
  const Entry* e = KEL_TRY(present(slot));
  if (!transportEligible(slot)) return fail(Error::EnrollmentSuspended);
  const auto intent = pendingIntent(e->enrollment);
  if (!intent) return fail(Error::EnrollmentAlreadyConfirmed);
  if (target_revision == 0 || (target_revision != e->target_revision && target_revision != intent->expected_revision)) {
    return fail(Error::EnrollmentRevisionConflict);
  }
  Document next = document_;
  next.entries[slot]->enrollment = Confirmed{};
  next.entries[slot]->target_revision = target_revision;
  return commit(std::move(next));
}

Result<bool> Registry::checkResume(std::uint64_t expected_revision, Slot slot, const Transport& candidate) const {
  checkOwner();
  KEL_TRY_VOID(checkRevision(expected_revision));
  if (!enabled()) return fail(Error::SourceDisabled);
  const Entry* e = KEL_TRY(present(slot));
  if (!(candidate.target() == e->transport.target())) return fail(Error::TargetIdentityConflict);
  Entry rebuilt = *e;
  rebuilt.transport = candidate;
  rebuilt.lifecycle = Lifecycle::active;
  KEL_TRY_VOID(validateEntry(rebuilt, document_.identity));
  if (transportEligible(slot) && Transport::sameIdentity(candidate, e->transport)) return false;
  if (e->lifecycle == Lifecycle::retired) return true;
  return fail(Error::TransportNotRetired);
}

Result<bool> Registry::resumeTarget(std::uint64_t expected_revision, Slot slot, const Transport& candidate,
                                    const std::function<Result<void>(Slot)>& effect) {
  if (!KEL_TRY(checkResume(expected_revision, slot, candidate))) return false;
  if (effect) KEL_TRY_VOID(effect(slot));
  Document next = document_;
  next.entries[slot]->transport = candidate;
  next.entries[slot]->lifecycle = Lifecycle::active;
  KEL_TRY_VOID(commit(std::move(next)));
  held_[slot] = false;
  return true;
}

Result<void> Registry::checkRecovery(Slot slot, const Transport& candidate) const {
  checkOwner();
  if (!transportEligible(slot)) return fail(Error::EnrollmentSuspended);
  const Entry* e = KEL_TRY(present(slot));
  Entry rebuilt = *e;
  rebuilt.transport = candidate;
  KEL_TRY_VOID(validateEntry(rebuilt, document_.identity));
  if (!Transport::sameIdentity(candidate, e->transport)) return fail(Error::HomeConfigurationConflict);
  return {};
}

}  // namespace kel::home_agent_config
