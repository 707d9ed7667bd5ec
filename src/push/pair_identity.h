// The host key `kel pair` names for the phone to pin: discovery of the
// locally anchored keys, the selection among them, and the two views of the
// outcome (the --json inspection report and the refusal text).
//
// Discovery gathers OpenSSH public host keys (ECDSA P-256/384/521 and RSA)
// into groups: one `configured` group per installed server program that
// answers "-G" with "hostkey <path>" lines (their ".pub" halves are read;
// private keys never are), one `default` group per well-known directory,
// and one `operator` group for --host-key-pub. A server program of the
// fixed list and a public file of the default directories are used only
// when the file and each parent directory are owned by root or by the
// invoking user, are no symbolic link and are not writable by group or
// others; otherwise the source is a diagnostic "untrusted_owner" (another
// account must not be able to plant the key a phone will pin). Paths the
// operator names (--sshd, --host-key-pub) are taken as given.
//
// Selection takes one of three roads: asserted (--expect-fingerprint names a
// local key; nothing is probed), observed (the dial endpoint is scanned and
// its preferred key must be a local key), automatic (the endpoint cannot be
// reached; the preferred local key, only when the local key sets agree).
// A key is always anchored in a local file; a network observation alone
// never establishes trust.
//
// Limits: 89 keys, 89 sources, 10 groups, 94 diagnostics, 89 warnings
// (InventoryOverflow past them); 16 "hostkey" lines per configuration,
// 65,536 bytes and 5 s per configuration query, 25 s for the five default
// queries, 4,096 bytes per public file. Nothing is written to disk. One
// Discovery per `kel pair` run, on its thread.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "push/pair_probe.h"

namespace kel::pair_identity {

inline constexpr std::size_t kMaxKeys = 89;
inline constexpr std::size_t kMaxSources = 89;
inline constexpr std::size_t kMaxGroups = 10;
inline constexpr std::size_t kMaxDiagnostics = 94;
inline constexpr std::size_t kMaxWarnings = 89;
inline constexpr std::size_t kConfiguredKeysMax = 16;
inline constexpr std::size_t kPublicFileMax = 4096;
inline constexpr std::size_t kConfigOutputMax = 65536;
inline constexpr std::int64_t kConfigQueryMs = 5000;
inline constexpr std::int64_t kCollectBudgetMs = 25000;
inline constexpr std::size_t kJsonMax = 1048576;

// "SHA256:" + 43 unpadded standard base64 characters that decode to 32 bytes
// and encode back to the same text.
std::optional<std::array<std::uint8_t, 32>> canonicalFingerprint(std::string_view text);

enum class Algorithm : std::uint8_t { ecdsa_p256 = 0, ecdsa_p384 = 1, ecdsa_p521 = 2, rsa = 3 };
std::string_view typeText(Algorithm a);

struct Key {
  std::vector<std::uint8_t> blob;
  std::string line;         // "<type> <base64 blob>", no comment
  std::string fingerprint;  // "SHA256:..."
  Algorithm algorithm = Algorithm::rsa;
  std::array<std::uint8_t, 32> digest{};
  bool sameKey(const Key& o) const { return algorithm == o.algorithm && blob == o.blob; }
};

// One line of OpenSSH public-key text (blanks around it, a comment after
// it). InvalidPublicKey; UnsupportedHostKey for another key type.
Result<Key> parseKey(std::string_view text);

// Reads ssh-keyscan text ("<host> <type> <base64>" lines, "#" comments) and
// returns the endpoint's preferred key (P-256, P-384, P-521, then RSA).
// MalformedObservation, ContradictoryObservation (two keys of one type),
// ReachableIncompatibleEndpoint (no ECDSA or RSA key).
Result<Key> parseObservation(std::string_view text);

enum class SourceKind : std::uint8_t { configured = 0, default_ = 1, operator_ = 2 };
std::string_view kindName(SourceKind k);

struct Group {
  std::string name;
  SourceKind kind = SourceKind::default_;
  std::bitset<kMaxKeys> keys;
  bool nonempty() const { return keys.any(); }
};
struct Source {
  std::string path;
  std::size_t group = 0;
  std::size_t key = 0;
  SourceKind kind = SourceKind::default_;
};
struct Diagnostic {
  std::string path;
  std::string reason;
};

enum class DialSource : std::uint8_t { hostname_flag = 0, tailnet = 1, nodename = 2 };
std::string_view dialSourceName(DialSource s);
// "--hostname", "tailnet name", "nodename".
std::string_view dialSourceLabel(DialSource s);

struct Invocation {
  std::string hostname;
  std::string name;
  std::string user;
  std::string kel_home;
  std::optional<std::string> sshd;
  std::optional<std::string> host_key_pub;
  std::optional<std::string> expect_fingerprint;
  std::uint32_t ttl_s = 120;
  std::uint16_t ssh_port = 22;
  std::uint16_t listen_port = 0;
  std::optional<std::uint16_t> advertise_port;
  DialSource hostname_source = DialSource::hostname_flag;
  // The first word of every re-run command: the base name of the executable
  // that was run ("kel" here, "keld" on a remote host), so it runs as pasted.
  std::string program = "keld";
};

struct Evidence {
  enum class Kind : std::uint8_t { observed = 0, asserted = 1 };
  enum class Origin : std::uint8_t { operator_ = 0, automatic = 1 };
  Kind kind = Kind::observed;
  std::string target;  // observed: the numeric target that answered
  Origin origin = Origin::operator_;
  pair_probe::Cause cause = pair_probe::Cause::connections_failed;  // automatic
};

struct Selected {
  Key key;
  std::string source;  // the corroborating file
  Evidence evidence;
  std::vector<std::string> warnings;
};

#define KEL_PAIR_REASONS(X)                                                                                   \
  X(selected) X(InvalidInvocation) X(InvalidFingerprint) X(EmptyAnchors) X(AmbiguousAnchors)                  \
  X(InvalidExplicitPublicFile) X(NamedConfigTimeout) X(TooManyConfiguredKeys) X(MalformedConfiguration)        \
  X(PathLimit) X(InventoryOverflow) X(NamedConfigRestriction) X(UnanchoredAssertion) X(FingerprintCollision)   \
  X(ObservedMismatch) X(MalformedObservation) X(ContradictoryObservation) X(ReachableIncompatibleEndpoint)     \
  X(TooManyProbeTargets) X(MissingIpv6Scope) X(IncompleteReachability) X(ReachableProbeTimeout)                \
  X(ScannerFailed) X(ResolverFailed) X(MalformedResolverOutput) X(ProbeTimeout) X(OutputLimit)                 \
  X(ToolUnavailable) X(OperationalFailure)

enum class Reason : std::uint8_t {
#define KEL_PAIR_REASON_ENUM(name) name,
  KEL_PAIR_REASONS(KEL_PAIR_REASON_ENUM)
#undef KEL_PAIR_REASON_ENUM
};
std::string_view reasonName(Reason r);

// What discovery reaches outside itself. system() is the real machine; tests
// hand in their own programs, directories, trust rule and clock.
struct Environment {
  pair_probe::Runner runner;
  std::vector<std::string> programs;      // queried with "-G" when --sshd is absent
  std::vector<std::string> default_dirs;  // each with its ECDSA, then RSA file
  std::function<bool(std::string_view)> trusted;
  std::function<std::int64_t()> monotonic_ms;
  std::vector<std::string> resolver;  // the hidden resolver child's command
  std::string scanner = "ssh-keyscan";
  static Environment system(pair_probe::Runner runner, std::vector<std::string> resolver);
};

// Whether the file and its parent directories pass the trust rule above.
bool trustedPath(std::string_view path);

class Discovery {
 public:
  // Parts the environment leaves unset take the real machine's (the clock,
  // the trust rule); without a runner no child can be started.
  explicit Discovery(Environment env);

  // Runs the selection; on failure its name is kept in `failure`.
  Result<void> resolve(const Invocation& inv);
  // Collection alone (after the invocation was validated).
  Result<void> collect(const Invocation& inv);

  Reason jsonReason() const;
  bool setsAgree() const;
  bool installationUnknown() const;
  bool unambiguous() const;
  bool eligible(std::size_t key) const;
  std::size_t preferred() const;
  std::vector<std::size_t> sortedKeys() const;

  // The --json report, one minified object without a newline. JsonOutputLimit.
  Result<std::string> json(const Invocation& inv) const;
  // The refusal text for standard error.
  std::string refusal(const Invocation& inv) const;
  // "note: <warning>" and "local source <path>: <reason>" lines.
  std::string warningLines() const;
  // The evidence lines of the selected key, for standard output.
  std::string evidence(const Invocation& inv) const;
  // Writes warningLines() to `fd`, giving up after 25 ms (a stalled standard
  // error must not hold the ceremony; the text may then be cut).
  void writeWarningsBestEffort(int fd) const;

  std::vector<std::string> rerun(const Invocation& inv, std::optional<std::string_view> fingerprint) const;
  static std::string quoteCommand(std::span<const std::string> argv);

  // The pieces of collection, open for tests.
  Result<std::string> absolutePath(std::string_view path) const;
  Result<void> skip(std::string_view path, std::string_view reason);
  Result<void> warn(std::string text);
  Result<std::size_t> group(std::string_view name, SourceKind kind);
  Result<void> addFile(std::string_view path, std::size_t group_index, bool explicit_file);
  Result<void> readConfig(std::string_view program, bool named, std::int64_t allowance_ms);

  std::vector<Key> keys;
  std::vector<Source> sources;
  std::vector<Group> groups;
  std::vector<Diagnostic> skipped;
  std::vector<std::string> warnings;
  std::optional<std::size_t> named_group;
  std::optional<Selected> selected;
  pair_probe::Record probe_record;
  std::optional<std::string> failure;
  bool candidates_complete = false;
  bool config_unreadable = false;

 private:
  Result<void> select(const Invocation& inv);
  Result<std::size_t> observedIndex(std::string_view scan);
  std::string corroboratingSource(std::size_t key) const;
  Result<void> selectionWarnings(std::size_t chosen, const Evidence& evidence);
  Result<std::optional<std::string>> resolveProgram(std::string_view program) const;

  Environment env_;
};

}  // namespace kel::pair_identity
