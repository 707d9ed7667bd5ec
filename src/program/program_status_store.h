// The daemon's keeping of one surface's program status: the owner of a
// surface (the snapshot readers are shown, the one durably checkpointed, the
// newest accepted and one held back while a checkpoint is in flight), the
// marks a receipt carries (how far a sequence has got: staged, applied in
// memory, committed to its checkpoint file), the checkpoint file's name and
// document, and the disk jobs of the checkpoint directory
// "<home>/attention-program/".
//
// Owner: a lifecycle change (a record's state, blocked kind or start) is
// shown to readers only once it is durable; a cosmetic one (titles,
// messages, progress) is shown at once and written within 30 s. One
// checkpoint attempt is named by a Token (owner generation, revision,
// sequences, instance): results of superseded attempts match no token and
// are dropped, and the Permit lets one prepared file be renamed at most once.
// Attempt: gate open / phase idle -> preparing (gate protected_prepare when
// the previous attempt was overtaken) -> publishing -> idle on commit, or
// -> durability_unknown when the rename happened and the directory sync
// failed, until a later sync confirms it. Updates arriving while the gate is
// not open are held back and accepted right after the attempt ends.
//
// Checkpoint file, one per surface key: the SHA-256 of the key's bytes as
// 64 lower-case hexadecimal digits, then ".json"; mode 0600 in a 0700
// directory. Content: one compact JSON object
//   {"version":1,"surface_key":K,"program":<snapshot>}
// at most 65,536 bytes. It is written to a fresh temporary beside it
// (private_file::Replacement: created exclusively, synced), renamed into
// place and the directory synced; a reader refuses a document of another
// version or key.
//
// Owners are touched only under the broker's lock; the Disk jobs run on the
// broker's writer thread without it. No lock of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/home_dirs.h"
#include "base/private_file.h"
#include "base/strict_json.h"
#include "program/program_status.h"
#include "state/session_state.h"

namespace kel::program_status_store {

inline constexpr std::size_t kFileMax = 65536;
inline constexpr std::string_view kDirName = home_dirs::kAttentionProgram.name;
inline constexpr std::string_view kQuarantineName = home_dirs::kQuarantine.leaf();
inline constexpr std::int64_t kCosmeticDelayMs = 30000;
inline constexpr std::int64_t kRetryMinMs = 250;
inline constexpr std::int64_t kRetryMaxMs = 30000;
inline constexpr std::uint8_t kCommitsBeforeThrottle = 4;

enum class ReceiptStatus : std::uint8_t {
  committed = 0,
  applied = 1,
  staged = 2,
  absent = 3,
  instance_mismatch = 4,
  retired = 5,
};
std::string_view statusName(ReceiptStatus s);

struct Mark {
  std::uint64_t staged_seq = 0;
  std::uint64_t applied_seq = 0;
  std::uint64_t committed_seq = 0;
  ReceiptStatus status = ReceiptStatus::absent;
};

struct Identity {
  std::uint64_t generation = 0;
  std::string broker_instance;
  std::string surface_key;
};

// One checkpoint attempt.
struct Token {
  Identity identity;
  std::uint64_t revision = 0;
  std::uint64_t seq = 0;           // the latest sequence when prepared
  std::uint64_t baseline_seq = 0;  // the durable sequence when prepared
  std::string instance;            // the durable snapshot's instance
  bool eql(const Token& o) const;
};

enum class GateKind : std::uint8_t { open, protected_prepare, publishing, durability_unknown };
enum class PhaseKind : std::uint8_t { idle, preparing, ready, publishing, durability_unknown };

struct Permit {
  std::optional<Token> token;
  bool consumed = true;
};

struct Preparation {
  Token token;
  program_status::Snapshot snapshot;
};

struct Prepared {
  Token token;
  std::string temporary;
};

class Owner {
 public:
  Owner(Identity identity, const program_status::Snapshot& snapshot);

  // An update from the surface's publisher: ProgramBackingRetired,
  // ProgramInstanceMismatch, ProgramSequenceConflict, else the mark of its
  // sequence. Held back while the gate is not open.
  Result<Mark> receive(const program_status::Snapshot& s, std::int64_t now);
  void accept(const program_status::Snapshot& s, std::int64_t now);
  // The gate must be open and the phase idle.
  Preparation prepare();
  // True when the prepared file may be published (the permit is set).
  bool prepared(const Prepared& p);
  void durabilityUnknown(const Token& t);
  // True when the committed snapshot settled a lifecycle: the wake state is
  // to be evaluated against `durable()`.
  bool committed(const Token& t);
  // True when this failure starts a streak (the caller logs it once).
  bool failed(const Token& t, std::int64_t now);
  void discarded(const Token& t);
  void retire();

  Mark mark(std::string_view instance, std::uint64_t seq) const;
  bool due(std::int64_t now) const;
  // False (and the skip flag cleared) for a throttled owner's turn to sit out.
  bool batchEligible();
  bool current(const Token& t) const;
  bool matches(const Token& t) const;
  Token tokenNow() const;

  const Identity& identity() const { return identity_; }
  const std::string& key() const { return identity_.surface_key; }
  const program_status::Snapshot& durable() const { return durable_; }
  const program_status::Snapshot& applied() const { return applied_; }
  // Defined in test builds only, where tests read them.
  const program_status::Snapshot& latest() const;
  const std::optional<program_status::Snapshot>& received() const;
  std::optional<std::int64_t> dirtyDueMs() const { return dirty_due_ms_; }
  std::int64_t retryMs() const { return retry_ms_; }
  void setRetryMs(std::int64_t t) { retry_ms_ = t; }
  std::uint64_t revision() const { return revision_; }
  GateKind gate() const { return gate_; }
  PhaseKind phase() const { return phase_; }
  const std::optional<Token>& writerToken() const { return writer_token_; }
  const Permit& permit() const { return permit_; }
  void consumePermit() { permit_.consumed = true; }
  bool retired() const { return retired_; }
  bool baselineConfirmed() const { return baseline_confirmed_; }
  void setBaselineConfirmed(bool b) { baseline_confirmed_ = b; }
  // Defined in test builds only, where tests read it.
  bool throttled() const;
  bool dirty() const { return dirty_due_ms_.has_value(); }

 private:
  void admitReceived();
  void dueAt(std::int64_t t);

  Identity identity_;
  program_status::Snapshot durable_;
  program_status::Snapshot applied_;
  program_status::Snapshot latest_;
  std::optional<program_status::Snapshot> received_;
  std::int64_t received_ms_ = 0;
  std::optional<std::int64_t> dirty_due_ms_;
  std::int64_t retry_ms_ = 0;
  std::int64_t retry_delay_ms_ = kRetryMinMs;  // doubles per failure, reset on commit
  bool failing_ = false;                       // a failure streak is under way
  std::uint64_t revision_ = 0;
  GateKind gate_ = GateKind::open;
  PhaseKind phase_ = PhaseKind::idle;
  std::optional<Token> gate_token_;
  std::optional<Token> phase_token_;
  std::optional<Token> writer_token_;
  Permit permit_;
  program_status::Snapshot job_;
  bool protect_next_ = false;
  bool retired_ = false;
  bool baseline_confirmed_ = true;
  std::uint8_t consecutive_commits_ = 0;
  bool throttled_ = false;
  bool skip_next_batch_ = false;
};

// "<sha256 hex>.json".
std::string filename(std::string_view surface_key);
// The document of a checkpoint; ProgramStoreTooLarge beyond 65,536 bytes.
Result<std::string> encodeFile(std::string_view surface_key, const program_status::Snapshot& s);
struct FileValue {
  std::string surface_key;
  program_status::Snapshot program;
};
// A checkpoint's parsed document (its reader bounds the text's size and
// depth first): InvalidProgramStore, UnsupportedProgramStore,
// ProgramStoreKeyMismatch (when `expected_key` is given and differs), or a
// snapshot decode error.
Result<FileValue> decodeFileValue(const strict_json::Value& root, std::optional<std::string_view> expected_key);

// The open checkpoint directory (made 0700 with its parents as needed). Its
// jobs run on one thread at a time.
class Disk {
 public:
  // Creates and opens "<home>/attention-program"; the home (absolute) is
  // synced so the new directory entry is durable. `nonce` is the broker
  // instance every token must carry.
  static Result<Disk> init(std::string_view home, std::string_view nonce, session_state::StateWriteOps ops);
  // Writes and syncs the temporary file of an attempt; its name.
  Result<std::string> prepare(const Token& t, const program_status::Snapshot& s);
  // Renames a prepared file into place, consuming the permit, then syncs the
  // directory: StateDurabilityUnknown when only the sync failed.
  Result<void> publish(const Prepared& p, Permit& permit);
  void discard(const Prepared& p);
  // Deletes the key's file (a missing one is fine) and syncs the directory.
  Result<void> remove(std::string_view surface_key);
  Result<void> reconcile();
  Result<void> syncDirectory();
  int fd() const { return dir_.get(); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::string nonce_;
  session_state::StateWriteOps ops_;
  // Declared after dir_: the temporaries not yet published are removed
  // through the directory before it closes.
  session_state::DirFd dir_;
  // Prepared files by their temporary names, until published or discarded.
  std::map<std::string, private_file::Replacement> pending_;
};

}  // namespace kel::program_status_store
