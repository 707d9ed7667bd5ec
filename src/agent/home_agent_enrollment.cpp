/*
 * Turns the enrollment document into checked values and back, and changes it through a registry. A
 * change first compares the caller's expected revision, then builds a complete next document and
 * passes it to commit, which publishes it and replaces the copy in memory last. The running gate
 * calls back into persist, so its high waters go through the same commit. Commits that raise the
 * revision stop the gate; high-water updates leave it running.
 */
#include "agent/home_agent_enrollment.h"

#include <unistd.h>

#include <limits>

#include "base/assert.h"
#include "base/log.h"

namespace kel::home_agent_enrollment {

namespace wire = home_agent_wire;
using home_agent::Counters;

namespace {

constexpr auto log = log::scoped("home_agent");

}  // namespace

namespace shape {

// A purpose without counters stays empty instead of becoming a pair of zeros, which parse would
// refuse.
home_agent::HighWaters highWaters(const HighWaters& h) {
  home_agent::HighWaters out;
  for (std::size_t k = 0; k < 2; ++k) {
    if (h[k]) out[k] = home_agent::Counters{h[k]->source_epoch, h[k]->master_generation};
  }
  return out;
}

}  // namespace shape

Result<Document> parse(std::string_view bytes) {
  if (bytes.size() > kDocumentMax) return fail(Error::EnrollmentTooLarge);
  auto d = KEL_TRY(strict_json::parse<shape::Document>(bytes, strict_json::Options{.depth_max = kDepthMax}));
  if (d.version != 1) return fail(Error::UnsupportedEnrollment);
  Document out;
  out.version = d.version;
  out.revision = d.revision;
  if (d.enrollment) {
    const auto& e = *d.enrollment;
    // Revision 0 stands for a home never enrolled, so an enrollment beside it contradicts itself.
    if (d.revision == 0) return fail(Error::InvalidEnrollment);
    Enrollment en;
    en.target = e.target.value();
    KEL_TRY_VOID(wire::Target::validate(en.target));
    if (!home_agent::canonicalKey(e.public_key)) return fail(Error::NonCanonical);
    en.high_waters = shape::highWaters(e.high_waters);
    for (const auto& h : en.high_waters) {
      if (h) KEL_TRY_VOID(Counters::validate(*h));
    }
    en.source = e.source;
    en.public_key = e.public_key;
    en.enabled = e.enabled;
    out.enrollment = std::move(en);
  }
  return out;
}

void appendTarget(std::string& out, const wire::Target& target) {
  out += R"({"kind":)";
  // Any kind but ssh comes out as "local", so an out-of-range kind would not survive a round trip.
  out += target.kind == static_cast<std::uint8_t>(wire::TargetKind::ssh) ? "\"ssh\"" : "\"local\"";
  out += R"(,"account":)";
  strict_json::writeString(out, target.account, strict_json::string_policy::kBytes);
  out += R"(,"home":)";
  strict_json::writeString(out, target.home, strict_json::string_policy::kBytes);
  out += '}';
}

void appendCounters(std::string& out, const std::optional<Counters>& counters) {
  if (!counters) {
    out += "null";
    return;
  }
  out += R"({"source_epoch":)";
  out += std::to_string(counters->source_epoch);
  out += R"(,"master_generation":)";
  out += std::to_string(counters->master_generation);
  out += '}';
}

void appendHighWaters(std::string& out, const home_agent::HighWaters& high_waters) {
  out += '[';
  appendCounters(out, high_waters[0]);
  out += ',';
  appendCounters(out, high_waters[1]);
  out += ']';
}

// Keys are written by hand in the documented order. A default Document gives exactly the bytes of
// kEmptyDocument.
std::string serialize(const Document& document) {
  std::string out = R"({"version":)";
  out += std::to_string(document.version);
  out += R"(,"revision":)";
  out += std::to_string(document.revision);
  out += R"(,"enrollment":)";
  if (!document.enrollment) {
    out += "null}";
    return out;
  }
  const Enrollment& e = *document.enrollment;
  out += R"({"target":)";
  appendTarget(out, e.target);
  out += R"(,"source":)";
  wire::appendJsonBytes(out, e.source);
  out += R"(,"public_key":)";
  wire::appendJsonBytes(out, e.public_key);
  out += R"(,"enabled":)";
  out += e.enabled ? "true" : "false";
  out += R"(,"high_waters":)";
  appendHighWaters(out, e.high_waters);
  out += "}}";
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
  // The lock comes before the read: a document read earlier could be replaced by another registry
  // before this one holds the lock, and the next commit would then undo that change.
  r->lock_ = KEL_TRY(home_agent_document::acquireLock(r->path_, Error::EnrollmentAlreadyOpen));
  auto text = KEL_TRY(
      home_agent_document::read(r->path_, kDocumentMax, Error::InvalidEnrollment, Error::EnrollmentTooLarge));
  r->document_ = KEL_TRY(parse(text ? std::string_view(*text) : kEmptyDocument));
  // A document copied in from another home is refused here, even though it parses.
  if (r->document_.enrollment && r->document_.enrollment->target.home != r->home_) {
    return fail(Error::TargetHomeMismatch);
  }
  return r;
}

// The gate's effects use this registry and its closer, so the gate is revoked while the members
// still exist.
Registry::~Registry() { stop(); }

// A forked child inherits the descriptor and the flock with it, so the lock alone cannot tell it
// from the parent; the process id can.
void Registry::checkOwner() const { KEL_ASSERT(::getpid() == owner_pid_); }

std::uint64_t Registry::revision() const { return document_.revision; }

std::optional<home_agent::Pin> Registry::pin() const {
  if (!document_.enrollment) return std::nullopt;
  const Enrollment& e = *document_.enrollment;
  return home_agent::Pin{e.target, document_.revision, e.source, e.public_key};
}

// False while a publication's outcome is unknown, even if the document in memory still says
// enabled.
bool Registry::enabled() const {
  return !publication_unknown_ && document_.enrollment && document_.enrollment->enabled;
}

bool Registry::publicationUnknown() const { return publication_unknown_; }

home_agent::HighWaters Registry::highWaters() const {
  if (!document_.enrollment) return {};
  return document_.enrollment->high_waters;
}

const Document& Registry::document() const { return document_; }

// A caller that read revision 4 and asks for a change after another one made it 5 gets a conflict
// instead of overwriting what it has not seen.
Result<void> Registry::expected(std::uint64_t revision) const {
  if (publication_unknown_) return fail(Error::PublicationUnknown);
  if (revision != document_.revision) return fail(Error::EnrollmentRevisionConflict);
  return {};
}

Result<void> Registry::enroll(std::uint64_t expected_revision, const wire::Target& target,
                              const wire::SourceId& source, const wire::PublicKey& key) {
  checkOwner();
  KEL_TRY_VOID(expected(expected_revision));
  // Enrolling again may re-enable the same source and key, but replacing either one takes
  // transfer. This holds for a disabled enrollment too.
  if (const auto& e = document_.enrollment; e && (e->source != source || e->public_key != key)) {
    return fail(Error::SourceConflict);
  }
  return apply(expected_revision, target, source, key);
}

Result<void> Registry::transfer(std::uint64_t expected_revision, const wire::SourceId& source,
                                const wire::PublicKey& key) {
  checkOwner();
  KEL_TRY_VOID(expected(expected_revision));
  if (!document_.enrollment) return fail(Error::EnrollmentAbsent);
  // A copy, because commit assigns document_ while apply still holds its reference to the target.
  const wire::Target target = document_.enrollment->target;
  return apply(expected_revision, target, source, key);
}

Result<void> Registry::disable(std::uint64_t expected_revision) {
  checkOwner();
  KEL_TRY_VOID(expected(expected_revision));
  if (!document_.enrollment || !document_.enrollment->enabled) return {};
  // One more step would wrap the revision to 0, which parse refuses for an enrollment.
  if (document_.revision == std::numeric_limits<std::uint64_t>::max()) return fail(Error::CounterExhausted);
  Document next = document_;
  next.revision += 1;
  next.enrollment->enabled = false;
  return commit(next);
}

Result<void> Registry::apply(std::uint64_t expected_revision, const wire::Target& target,
                             const wire::SourceId& source, const wire::PublicKey& key) {
  KEL_TRY_VOID(expected(expected_revision));
  KEL_TRY_VOID(wire::Target::validate(target));
  if (target.home != home_) return fail(Error::TargetHomeMismatch);
  if (!home_agent::canonicalKey(key)) return fail(Error::NonCanonical);
  if (const auto& e = document_.enrollment) {
    // The target stays fixed after the first enrollment, whether enabled or not.
    if (e->target != target) return fail(Error::TargetIdentityConflict);
    // Repeating what already holds succeeds without a write, so the revision stays and a running
    // gate is not stopped.
    if (e->enabled && e->source == source && e->public_key == key) return {};
  }
  if (document_.revision == std::numeric_limits<std::uint64_t>::max()) return fail(Error::CounterExhausted);
  Document next;
  next.version = 1;
  next.revision = document_.revision + 1;
  // High waters start empty, also when a disabled enrollment is enabled again: from revision 5,
  // disabled, the result is revision 6, enabled, with both high waters null.
  next.enrollment = Enrollment{target, source, key, true, {}};
  return commit(next);
}

Result<void> Registry::commit(const Document& next) {
  const std::string text = serialize(next);
  // Proves that the next open can read this text, size bound included. It runs before the flag is
  // set, so a refusal here leaves the registry usable and the gate running.
  KEL_TRY_VOID(parse(text));
  // Set ahead of the publication so that an early return leaves it set. A failure can come after
  // the rename, when the file may hold either document and the one in memory can no longer be
  // relied on.
  publication_unknown_ = true;
  // Live channels are closed before the new revision reaches the disk, so none outlives the
  // enrollment it was opened under. If publishing then fails, the gate stays stopped.
  if (next.revision != document_.revision) stop();
  KEL_TRY_VOID(home_agent_document::publish(path_, text, home_agent_document::Mode::replace, after_publish_));
  document_ = next;
  publication_unknown_ = false;
  return {};
}

#if defined(KEL_TEST_SEAMS)
void Registry::setAfterPublish(home_agent_document::AfterPublish after) { after_publish_ = std::move(after); }
#endif

Result<void> Registry::start(std::uint64_t broker_epoch, Closer closer) {
  checkOwner();
  if (publication_unknown_) return fail(Error::PublicationUnknown);
  // Also covers a home without an enrollment, which is why the pin can be dereferenced below.
  if (!enabled()) return fail(Error::EnrollmentDisabled);
  if (gate_) return fail(Error::GateAlreadyStarted);
  home_agent::Effects effects;
  effects.persist = [this](wire::Purpose p, const Counters& c) { return persist(p, c); };
  // Reads closer_ at the time of the call, so it finds the closer installed after init and does
  // nothing once stop has cleared it.
  effects.close = [this](wire::Purpose p, home_agent::Channel ch) {
    if (closer_) closer_(p, ch);
  };
  gate_ = KEL_TRY(home_agent::Continuity::init(*pin(), broker_epoch, highWaters(), std::move(effects)));
  closer_ = std::move(closer);
  return {};
}

void Registry::stop() {
  if (gate_) {
    // Revoking runs the close effect for each live channel, so the closer
    // must still be installed while the gate goes.
    auto gate = std::move(gate_);
    gate->revoke();
    gate.reset();
  }
  closer_ = nullptr;
}

Result<void> Registry::persist(wire::Purpose purpose, const Counters& counters) {
  checkOwner();
  if (publication_unknown_) return fail(Error::PublicationUnknown);
  // The gate that calls this starts only with an enrollment, and no change removes one; disable
  // just clears its flag.
  KEL_ASSERT(document_.enrollment.has_value());
  // A reconnection with exactly the persisted counters would write the
  // same bytes again: the high water on disk already holds, so nothing is
  // synced for it.
  if (document_.enrollment->high_waters[home_agent::purposeIndex(purpose)] == counters) return {};
  // The revision is kept, so commit does not call stop, which would free the gate in the middle of
  // its own callback. At revision 5, wake counters going from 7 and 3 to 7 and 4 leave the
  // revision at 5.
  Document next = document_;
  next.enrollment->high_waters[home_agent::purposeIndex(purpose)] = counters;
  if (auto r = commit(next); !r) {
    // Revoked but not freed, since the gate may still be running the call that led here; a later
    // stop frees it.
    if (gate_) gate_->revoke();
    return r;
  }
  return {};
}

}  // namespace kel::home_agent_enrollment
