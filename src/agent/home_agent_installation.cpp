#include "agent/home_agent_installation.h"

#include <sodium.h>

#include <limits>

#include "base/assert.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/strict_json.h"

namespace kel::home_agent_installation {

namespace wire = home_agent_wire;

namespace {

struct Shape {
  std::uint32_t version = 0;
  wire::SourceId source{};
  std::array<std::uint8_t, 32> seed{};
  std::uint64_t source_epoch = 0;
  std::uint64_t master_generation = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(strict_json::field<&Shape::version>("version"), strict_json::field<&Shape::source>("source"),
                           strict_json::field<&Shape::seed>("seed"),
                           strict_json::field<&Shape::source_epoch>("source_epoch"),
                           strict_json::field<&Shape::master_generation>("master_generation"));
  }
};

// Overwrites a secret's bytes before its memory goes back.
void wipe(std::string& s) {
  ::sodium_memzero(s.data(), s.size());
  s.clear();
}

struct KeyPair {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  ~KeyPair() { ::sodium_memzero(sk.data(), sk.size()); }
};

Result<void> derive(const std::array<std::uint8_t, 32>& seed, KeyPair& kp) {
  if (::sodium_init() < 0) return fail(Error::Unexpected);
  if (::crypto_sign_seed_keypair(kp.pk.data(), kp.sk.data(), seed.data()) != 0) return fail(Error::Unexpected);
  return {};
}

}  // namespace

Result<std::unique_ptr<Installation>> Installation::openLocked(const std::string& path,
                                                               home_agent_document::Lock lock) {
  auto text = KEL_TRY(
      home_agent_document::read(path, kDocumentMax, Error::InvalidInstallation, Error::InstallationTooLarge));
  if (!text) return fail(Error::FileNotFound);
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe(s); }
  } wipe_text{*text};
  auto shape = strict_json::parse<Shape>(*text, strict_json::Options{.depth_max = 2});
  if (!shape) return fail(shape.error());
  struct WipeShape {
    Shape& s;
    ~WipeShape() { ::sodium_memzero(s.seed.data(), s.seed.size()); }
  } wipe_shape{*shape};
  if (shape->version != 1) return fail(Error::UnsupportedInstallation);
  if (shape->source_epoch == 0) return fail(Error::InvalidInstallation);
  KeyPair kp;
  KEL_TRY_VOID(derive(shape->seed, kp));
  std::unique_ptr<Installation> in(new Installation());
  in->path_ = path;
  in->lock_ = std::move(lock);
  in->document_ = Document{shape->version, shape->source, shape->seed, shape->source_epoch, shape->master_generation};
  return in;
}

Result<std::unique_ptr<Installation>> Installation::load(const std::string& home) {
  const std::string path = home_dirs::kLocal.at(home) + "/" + std::string(kFileName);
  auto lock = KEL_TRY(home_agent_document::acquireLock(path, Error::InstallationAlreadyOpen));
  return openLocked(path, std::move(lock));
}

namespace {

std::string serialize(const wire::SourceId& source, const std::array<std::uint8_t, 32>& seed, std::uint64_t epoch,
                      std::uint64_t generation) {
  std::string out = R"({"version":1,"source":)";
  wire::appendJsonBytes(out, source);
  out += R"(,"seed":)";
  wire::appendJsonBytes(out, seed);
  out += R"(,"source_epoch":)";
  out += std::to_string(epoch);
  out += R"(,"master_generation":)";
  out += std::to_string(generation);
  out += '}';
  return out;
}

}  // namespace

Result<std::unique_ptr<Installation>> Installation::create(const std::string& home) {
  const std::string dir = KEL_TRY(home_agent_document::localDirectory(home));
  const std::string path = dir + "/" + std::string(kFileName);
  auto lock = KEL_TRY(home_agent_document::acquireLock(path, Error::InstallationAlreadyOpen));
  wire::SourceId source;
  std::array<std::uint8_t, 32> seed;
  io_ctx::randomBytes(source.data(), source.size());
  io_ctx::randomBytes(seed.data(), seed.size());
  std::string text = serialize(source, seed, 1, 0);
  ::sodium_memzero(seed.data(), seed.size());
  auto published = home_agent_document::publish(path, text, home_agent_document::Mode::create);
  wipe(text);
  KEL_TRY_VOID(published);
  return openLocked(path, std::move(lock));
}

Installation::~Installation() {
  for (auto* t : transports_) KEL_ASSERT(t == nullptr);
  ::sodium_memzero(document_.seed.data(), document_.seed.size());
}

Result<void> Installation::commitLocked(const Document& next) {
  const Phase remembered = phase_;
  phase_ = Phase::publication_unknown;
  std::string text = serialize(next.source, next.seed, next.source_epoch, next.master_generation);
  if (text.size() > kDocumentMax) {
    wipe(text);
    return fail(Error::InstallationTooLarge);
  }
  auto published =
      home_agent_document::publish(path_, text, home_agent_document::Mode::replace, after_publish_);
  wipe(text);
  KEL_TRY_VOID(published);
  document_ = next;
  phase_ = remembered;
  return {};
}

#if defined(KEL_TEST_SEAMS)
void Installation::setAfterPublish(home_agent_document::AfterPublish after) { after_publish_ = std::move(after); }
#endif

Result<void> Installation::start() {
  std::lock_guard g(mutex_);
  if (phase_ == Phase::publication_unknown) return fail(Error::PublicationUnknown);
  KEL_ASSERT(phase_ == Phase::inactive);
  for (auto* t : transports_) KEL_ASSERT(t == nullptr);
  if (document_.source_epoch == std::numeric_limits<std::uint64_t>::max()) return fail(Error::CounterExhausted);
  Document next = document_;
  next.source_epoch += 1;
  auto r = commitLocked(next);
  ::sodium_memzero(next.seed.data(), next.seed.size());
  KEL_TRY_VOID(r);
  phase_ = Phase::active;
  return {};
}

Identity Installation::identity() {
  std::lock_guard g(mutex_);
  Identity id;
  id.source = document_.source;
  KeyPair kp;
  if (derive(document_.seed, kp)) std::copy(kp.pk.begin(), kp.pk.end(), id.public_key.begin());
  return id;
}

#if defined(KEL_TEST_SEAMS)
std::uint64_t Installation::sourceEpoch() {
  std::lock_guard g(mutex_);
  return document_.source_epoch;
}

std::uint64_t Installation::masterGeneration() {
  std::lock_guard g(mutex_);
  return document_.master_generation;
}
#endif

Result<std::unique_ptr<Transport>> Installation::beginSshTransport(const wire::Target& target,
                                                                   std::uint64_t revision,
                                                                   const ssh::HomeReceipt& receipt) {
  const ssh::HomeTransportRecord record = KEL_TRY(receipt.verify());
  {
    std::lock_guard g(mutex_);
    if (record.source != document_.source) return fail(Error::SourceIdentityConflict);
  }
  return issue(target, revision, &receipt);
}

Result<std::unique_ptr<Transport>> Installation::issue(const wire::Target& target, std::uint64_t revision,
                                                       const ssh::HomeReceipt* receipt) {
  std::lock_guard g(mutex_);
  if (phase_ != Phase::active) return fail(Error::SourceNotActive);
  KEL_TRY_VOID(wire::Target::validate(target));
  if (revision == 0) return fail(Error::InvalidEnrollment);
  std::optional<std::size_t> free;
  for (std::size_t i = 0; i < kTransportsMax; ++i) {
    const Transport* t = transports_[i];
    if (!t) {
      if (!free) free = i;
      continue;
    }
    if (t->target_ == target) return fail(Error::TransportStillLive);
  }
  if (!free) return fail(Error::EnrollmentCapacity);
  if (document_.master_generation == std::numeric_limits<std::uint64_t>::max()) return fail(Error::CounterExhausted);
  std::optional<ssh::HomeReceipt> kept;
  if (receipt) kept = KEL_TRY(receipt->dupe());
  Document next = document_;
  next.master_generation += 1;
  auto r = commitLocked(next);
  ::sodium_memzero(next.seed.data(), next.seed.size());
  KEL_TRY_VOID(r);
  std::unique_ptr<Transport> t(
      new Transport(this, *free, target, revision, {document_.source_epoch, document_.master_generation}, std::move(kept)));
  transports_[*free] = t.get();
  return t;
}

void Installation::release(std::size_t slot) {
  std::lock_guard g(mutex_);
  transports_[slot] = nullptr;
}

Transport::~Transport() { owner_->release(slot_); }

Result<wire::Hello> Transport::hello(wire::Purpose purpose, const wire::Challenge& challenge) {
  std::lock_guard g(owner_->mutex_);
  if (owner_->phase_ != Installation::Phase::active) return fail(Error::SourceNotActive);
  if (receipt_) KEL_TRY_VOID(receipt_->verify());
  wire::Hello h;
  h.purpose = purpose;
  h.source = owner_->document_.source;
  h.target = wire::TargetView{static_cast<wire::TargetKind>(target_.kind), target_.account, target_.home};
  h.enrollment_revision = revision_;
  h.source_epoch = counters_.source_epoch;
  h.master_generation = counters_.master_generation;
  h.broker_epoch = challenge.broker_epoch;
  const wire::Digest digest = KEL_TRY(wire::continuityDigest(h, challenge));
  KeyPair kp;
  KEL_TRY_VOID(derive(owner_->document_.seed, kp));
  if (::crypto_sign_detached(h.proof.data(), nullptr, digest.data(), digest.size(), kp.sk.data()) != 0) {
    return fail(Error::Unexpected);
  }
  return h;
}

#if defined(KEL_TEST_SEAMS)
const home_agent::Counters& Transport::counters() const { return counters_; }
#endif

}  // namespace kel::home_agent_installation
