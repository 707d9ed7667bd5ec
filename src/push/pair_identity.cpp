/*
 * Chooses the SSH host key that a pairing vouches for and explains the choice or the refusal.
 * Discovery::resolve runs select, which first collects local public keys from sshd configurations,
 * default directories and an operator's file, and then picks one by an asserted fingerprint, by a
 * live probe matched against those keys, or, if the endpoint can't be reached, by preference when
 * the local sets agree. Keys, sources and groups live on the Discovery object and refer to each
 * other by index, so entries are appended and not reordered. The text and JSON views read that
 * state, hence resolve runs before them.
 */
#include "push/pair_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>

#include "base/ascii.h"
#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/posix_compat.h"
#include "base/sha256.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"
#include "push/pair.h"
#include "simd/base64.h"

namespace kel::pair_identity {

namespace {

// One accepted key type, with what parseKey needs to check inside its blob.
struct KeyType {
  std::string_view text;
  Algorithm algorithm;
  std::string_view curve;   // ECDSA only
  std::size_t point_bytes;  // ECDSA only
};
// Rows follow the order of the Algorithm values, because typeText uses the value as an index. The
// point sizes are one format byte and two coordinates: 1 + 2 * 32 = 65, 1 + 2 * 48 = 97 and 1 + 2
// * 66 = 133.
constexpr KeyType kKeyTypes[] = {
    {"ecdsa-sha2-nistp256", Algorithm::ecdsa_p256, "nistp256", 65},
    {"ecdsa-sha2-nistp384", Algorithm::ecdsa_p384, "nistp384", 97},
    {"ecdsa-sha2-nistp521", Algorithm::ecdsa_p521, "nistp521", 133},
    {"ssh-rsa", Algorithm::rsa, "", 0},
};
// Caps both the key text and the decoded blob.
constexpr std::size_t kBlobMax = 4096;
// One less than the 4096-byte path buffers, which leaves room for the closing NUL.
constexpr std::size_t kTextMax = 4095;

constexpr std::string_view kPreferenceNote =
    "Assert the highest-preference supported host key the serving sshd offers to the phone: ECDSA P-256 > P-384 > "
    "P-521 > RSA. The phone negotiates this order independently; asserting RSA on a server offering ECDSA will fail.";

std::string_view trimWith(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The next token of `rest`, separated by any byte of `seps`; empty when none.
std::string_view nextToken(std::string_view& rest, std::string_view seps) {
  std::size_t start = rest.find_first_not_of(seps);
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  // The separator stays at the front of rest; the next call skips it. "ssh-rsa AAAA" gives
  // "ssh-rsa" and leaves " AAAA".
  std::size_t end = rest.find_first_of(seps);
  std::string_view token = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return token;
}

// One RFC 4253 string at `offset`, which it advances.
std::optional<std::span<const std::uint8_t>> sshString(std::span<const std::uint8_t> blob, std::size_t& offset) {
  // Four length bytes, high byte first, then the contents: 00 00 00 07 and "ssh-rsa" move the
  // offset from 0 to 11. The span points into the blob.
  if (offset > blob.size() || blob.size() - offset < 4) return std::nullopt;
  std::uint32_t n = (std::uint32_t{blob[offset]} << 24) | (std::uint32_t{blob[offset + 1]} << 16) |
                    (std::uint32_t{blob[offset + 2]} << 8) | std::uint32_t{blob[offset + 3]};
  offset += 4;
  // The offset has already passed the length here, so after a failure it is of no use and callers
  // give up on the blob.
  if (blob.size() - offset < n) return std::nullopt;
  auto s = blob.subspan(offset, n);
  offset += n;
  return s;
}

bool equalText(std::span<const std::uint8_t> bytes, std::string_view text) {
  return bytes.size() == text.size() && std::equal(bytes.begin(), bytes.end(), text.begin(),
                                                   [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

// Works on the text alone, without resolving links: "/etc/ssh/a.pub" gives "/etc/ssh", and a name
// without a slash gives ".".
std::string dirPart(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return std::string(path.substr(0, slash));
}

// ---- JSON writing ---------------------------------------------------------

// A string, or the array of its byte values when it is not valid UTF-8
// (a path may hold any bytes).
void jsonText(std::string& out, std::string_view text) {
  if (strict_json::validUtf8(text)) {
    strict_json::writeString(out, text, strict_json::string_policy::kBytes);
    return;
  }
  // The bytes 2f ff become [47,255]. Readers of the JSON must therefore accept an array wherever a
  // text may stand.
  out += '[';
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(static_cast<unsigned char>(text[i]));
  }
  out += ']';
}

// Writes the key without escaping it, so it is meant for fixed names.
void jsonKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void jsonTextOrNull(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    jsonText(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

// ---- texts ------------------------------------------------------------------

std::string_view typeText(Algorithm a) { return kKeyTypes[static_cast<std::size_t>(a)].text; }

std::string_view kindName(SourceKind k) {
  switch (k) {
    case SourceKind::configured: return "configured";
    case SourceKind::default_: return "default";
    case SourceKind::operator_: return "operator";
  }
  return "default";
}

std::string_view dialSourceName(DialSource s) {
  switch (s) {
    case DialSource::hostname_flag: return "hostname_flag";
    case DialSource::tailnet: return "tailnet";
    case DialSource::nodename: return "nodename";
  }
  return "nodename";
}

std::string_view dialSourceLabel(DialSource s) {
  switch (s) {
    case DialSource::hostname_flag: return "--hostname";
    case DialSource::tailnet: return "tailnet name";
    case DialSource::nodename: return "nodename";
  }
  return "nodename";
}

std::string_view reasonName(Reason r) {
  switch (r) {
// The enumerator's name doubles as its JSON text, and jsonReason finds a reason by comparing these
// names with errorName. Renaming one changes the output and may break that match.
#define KEL_PAIR_REASON_NAME(name) \
  case Reason::name: return #name;
    KEL_PAIR_REASONS(KEL_PAIR_REASON_NAME)
#undef KEL_PAIR_REASON_NAME
  }
  return "OperationalFailure";
}

// ---- keys ---------------------------------------------------------------------

std::optional<std::array<std::uint8_t, 32>> canonicalFingerprint(std::string_view text) {
  constexpr std::string_view kPrefix = "SHA256:";
  // 50 is the 7-character prefix and 43 base64 characters without padding.
  if (text.size() != 50 || !text.starts_with(kPrefix)) return std::nullopt;
  auto b64 = text.substr(kPrefix.size());
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::array<std::uint8_t, 32> out{};
  std::uint32_t acc = 0;
  int nbits = 0;
  std::size_t n = 0;
  for (char c : b64) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Old bits run off the top of the 32-bit value, which does no harm: just the lowest nbits are
    // still to be used.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      if (n == out.size()) return std::nullopt;
      out[n++] = static_cast<std::uint8_t>(acc >> nbits);
    }
  }
  // 43 characters carry 258 bits: the two left over must be zero, or the
  // digest would re-encode to a different text.
  if (n != 32 || (acc & ((1u << nbits) - 1)) != 0) return std::nullopt;
  return out;
}

// Parses "type base64 [comment]" and checks the blob against the type named in front of it. The
// result holds a normalized line, type and re-encoded blob without the comment, so the same key
// read from different files gives the same text.
Result<Key> parseKey(std::string_view text) {
  if (text.empty() || text.size() > kBlobMax) return fail(Error::InvalidPublicKey);
  text = trimWith(text, " \t\r\n");
  // The ends are already trimmed, so a line break here means a second line.
  if (text.find_first_of("\r\n") != std::string_view::npos) return fail(Error::InvalidPublicKey);
  std::string_view rest = text;
  std::string_view type = nextToken(rest, " \t");
  if (type.empty()) return fail(Error::InvalidPublicKey);
  const KeyType* kt = nullptr;
  for (const auto& row : kKeyTypes) {
    if (row.text == type) kt = &row;
  }
  // Kept apart from InvalidPublicKey: parseObservation passes over key types it doesn't support
  // but stops at a broken key.
  if (!kt) return fail(Error::UnsupportedHostKey);
  std::string_view b64 = nextToken(rest, " \t");
  if (b64.empty() || b64.size() % 4 != 0) return fail(Error::InvalidPublicKey);
  // The padding fixes the decoded size before decoding: "AAA=" is 4 / 4 * 3 - 1 = 2 bytes. The
  // size is bounded before the buffer is allocated, and the decoder has to arrive at the same
  // number.
  std::size_t pads = (b64.back() == '=') + (b64[b64.size() - 2] == '=');
  std::size_t decoded_len = b64.size() / 4 * 3 - pads;
  if (decoded_len < 1 || decoded_len > kBlobMax) return fail(Error::InvalidPublicKey);
  std::vector<std::uint8_t> buf(simd::base64::maxLength(b64) + 1);
  auto decoded = simd::base64::decodeStrict(b64, buf, simd::base64::Padding::required);
  if (!decoded || decoded->size() != decoded_len) return fail(Error::InvalidPublicKey);
  std::vector<std::uint8_t> blob(decoded->begin(), decoded->end());
  std::span<const std::uint8_t> b(blob);
  std::size_t at = 0;
  auto name = sshString(b, at);
  // The blob carries its own type name. If it differs from the word in front, the line describes
  // two different keys.
  if (!name || !equalText(*name, kt->text)) return fail(Error::InvalidPublicKey);
  if (kt->algorithm == Algorithm::rsa) {
    // Exponent first, then modulus, as they stand in the blob; the modulus is read only if the
    // exponent was.
    auto e = sshString(b, at);
    auto n = e ? sshString(b, at) : std::nullopt;
    if (!e || !n || e->empty() || n->empty()) return fail(Error::InvalidPublicKey);
  } else {
    auto curve = sshString(b, at);
    if (!curve || !equalText(*curve, kt->curve)) return fail(Error::InvalidPublicKey);
    auto point = sshString(b, at);
    // 0x04 marks an uncompressed point, the form whose length the table gives.
    if (!point || point->size() != kt->point_bytes || (*point)[0] != 0x04) return fail(Error::InvalidPublicKey);
  }
  // Bytes left over would change the fingerprint without being part of the key that was checked.
  if (at != blob.size()) return fail(Error::InvalidPublicKey);
  Key key;
  key.algorithm = kt->algorithm;
  // The fingerprint covers the whole blob, including the type name, as OpenSSH's SHA256
  // fingerprints do.
  auto d = sha256::digest(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  std::copy(d.begin(), d.end(), key.digest.begin());
  key.fingerprint = pair::fingerprintFromDigest(key.digest);
  key.line = std::string(kt->text) + " " + simd::base64::encode(blob, simd::base64::Alphabet::standard, true);
  // Moved last, since the digest and the line above are made from it.
  key.blob = std::move(blob);
  return key;
}

// Reads scan output, "host type base64" on each line, and returns the key of the most preferred
// algorithm. The host word is skipped and not compared.
Result<Key> parseObservation(std::string_view text) {
  std::optional<Key> slots[4];
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trimWith(text.substr(0, nl), " \t\r");
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    auto sep = line.find_first_of(" \t");
    if (sep == std::string_view::npos) return fail(Error::MalformedObservation);
    std::string_view rest = line.substr(sep + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    auto key = parseKey(rest);
    if (!key) {
      // A server may offer key types this program doesn't use; those lines are passed over, while
      // a damaged key of a known type rejects the whole scan.
      if (key.error() == Error::UnsupportedHostKey) continue;
      if (key.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
      return fail(Error::MalformedObservation);
    }
    auto& slot = slots[static_cast<std::size_t>(key->algorithm)];
    if (!slot) {
      slot = std::move(*key);
    } else if (slot->blob != key->blob) {
      return fail(Error::ContradictoryObservation);
    }
  }
  // Slots are indexed by algorithm, so the first filled one has the lowest value: P-256 and RSA in
  // the scan give P-256, whatever the line order.
  for (auto& slot : slots) {
    if (slot) return std::move(*slot);
  }
  return fail(Error::ReachableIncompatibleEndpoint);
}

// True if the file and every directory above it belong to root or the effective user, none is a
// link, and none is writable by group or others. For /etc/ssh/a.pub it looks at the file,
// /etc/ssh, /etc and /. Whoever can write to a parent directory could swap the file, so checking
// the file alone would not do. A relative path ends in false, because it never arrives at "/".
bool trustedPath(std::string_view path) {
  const uid_t me = ::geteuid();
  std::string p(path);
  for (;;) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != me) return false;
    if ((st.st_mode & 022) != 0) return false;
    if (p == "/") return true;
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return false;
    p = slash == 0 ? std::string("/") : p.substr(0, slash);
  }
}

Environment Environment::system(pair_probe::Runner runner, std::vector<std::string> resolver) {
  Environment env;
  env.runner = std::move(runner);
  env.resolver = std::move(resolver);
  // The bare name is looked up through PATH by resolveProgram; the others are tried as they stand.
  env.programs = {"sshd", "/usr/sbin/sshd", "/opt/homebrew/sbin/sshd", "/usr/local/sbin/sshd",
                  "/home/linuxbrew/.linuxbrew/sbin/sshd"};
  env.default_dirs = {"/etc/ssh", "/opt/homebrew/etc/ssh", "/usr/local/etc/ssh", "/home/linuxbrew/.linuxbrew/etc/ssh"};
  env.trusted = trustedPath;
  env.monotonic_ms = [] { return posix_compat::monotonicMs(); };
  return env;
}

// ---- collection -----------------------------------------------------------------

Discovery::Discovery(Environment env) : env_(std::move(env)) {
  if (!env_.monotonic_ms) env_.monotonic_ms = [] { return posix_compat::monotonicMs(); };
  if (!env_.trusted) env_.trusted = trustedPath;
  // Without a runner, programs look as if they were not there, and readConfig records that as an
  // unavailable configuration.
  if (!env_.runner) {
    env_.runner = [](std::span<const std::string>, std::uint32_t, std::size_t) -> Result<pair_probe::RunOutput> {
      return fail(Error::FileNotFound);
    };
  }
}

// Puts the working directory in front of a relative path. It does not resolve "..", "." or links.
Result<std::string> Discovery::absolutePath(std::string_view path) const {
  if (path.empty() || path.size() > kTextMax) return fail(Error::PathLimit);
  if (path.front() == '/') return std::string(path);
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) {
    if (errno == ERANGE) return fail(Error::PathLimit);
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  std::string joined = std::string(cwd) + "/" + std::string(path);
  if (joined.size() >= 4096) return fail(Error::PathLimit);
  return joined;
}

// Records why a source was left out and succeeds, so callers can return its result directly. A
// full list is an error: dropping an entry silently would make the report look complete.
Result<void> Discovery::skip(std::string_view path, std::string_view reason) {
  if (skipped.size() == kMaxDiagnostics) return fail(Error::InventoryOverflow);
  skipped.push_back({std::string(path), std::string(reason)});
  return {};
}

Result<void> Discovery::warn(std::string text) {
  if (warnings.size() == kMaxWarnings) return fail(Error::InventoryOverflow);
  warnings.push_back(std::move(text));
  return {};
}

// Returns an index, since a reference into the vector could dangle when a later group is added.
Result<std::size_t> Discovery::group(std::string_view name, SourceKind kind) {
  if (groups.size() == kMaxGroups) return fail(Error::InventoryOverflow);
  groups.push_back({std::string(name), kind, {}});
  return groups.size() - 1;
}

// Loads one public key file into a group. A file that can't be used is noted in skipped and the
// collection goes on, unless the operator named it, in which case the call fails.
Result<void> Discovery::addFile(std::string_view path, std::size_t group_index, bool explicit_file) {
  std::string abs = KEL_TRY(absolutePath(path));
  auto read = [&]() -> Result<Key> {
    // O_NONBLOCK keeps the open from hanging on a FIFO at this name, and O_NOCTTY keeps a terminal
    // from becoming the controlling one. The type is then checked on the open file, so it can't
    // change between check and read.
    int fd = KEL_TRY(posix_compat::open(abs, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0));
    fs_compat::File file(fd, true);
    auto st = KEL_TRY(file.stat());
    if (st.kind != fs_compat::Kind::file) return fail(Error::NonRegularPublicFile);
    std::string text = KEL_TRY(file.readToEndAlloc(kPublicFileMax));
    file.close();
    return parseKey(text);
  };
  auto key = read();
  std::optional<std::string_view> reason;
  if (!key) {
    if (key.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
    reason = errorName(key.error());
  } else if (groups[group_index].kind == SourceKind::default_ && !env_.trusted(abs)) {
    reason = "untrusted_owner";
  }
  if (reason) {
    KEL_TRY_VOID(skip(abs, *reason));
    if (explicit_file) return fail(Error::InvalidExplicitPublicFile);
    return {};
  }
  // The same key found in two files stays one entry in keys with two sources; the index starts at
  // the place a new key would get.
  std::size_t index = keys.size();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].sameKey(*key)) index = i;
  }
  if (index == keys.size()) {
    if (keys.size() == kMaxKeys) return fail(Error::InventoryOverflow);
    keys.push_back(std::move(*key));
  }
  if (sources.size() == kMaxSources) return fail(Error::InventoryOverflow);
  sources.push_back({abs, group_index, index, groups[group_index].kind});
  // The group's bit set is what setsAgree compares and eligible consults.
  groups[group_index].keys.set(index);
  return {};
}

// The program's absolute path; nothing when it is not installed. A program
// that exists but may not be run still counts as installed.
Result<std::optional<std::string>> Discovery::resolveProgram(std::string_view program) const {
  auto probe = [](const std::string& path) -> Result<bool> {
    if (::access(path.c_str(), X_OK) == 0) return true;
    int e = errno;
    // A refusal to run it still proves that the name exists. ENOENT means not there, and another
    // error stops the search.
    if (e == EACCES || e == EPERM) return true;
    if (e == ENOENT) return false;
    return fail(errno_error::fromErrno(errno_error::Family::open, e));
  };
  // As in a shell, a name with a slash is a path and is not looked up in PATH.
  if (program.find('/') != std::string_view::npos) {
    std::string abs = KEL_TRY(absolutePath(program));
    if (!KEL_TRY(probe(abs))) return std::optional<std::string>();
    return std::optional<std::string>(std::move(abs));
  }
  auto path = env_vars::get(env_vars::Var::PATH);
  if (!path) return std::optional<std::string>();
  if (path->size() > 65536) return fail(Error::PathLimit);
  std::string_view rest = *path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    // Empty PATH entries are skipped, so the working directory isn't searched on their account.
    if (!entry.empty()) {
      std::string candidate = std::string(entry) + "/" + std::string(program);
      if (candidate.size() >= 4096) return fail(Error::PathLimit);
      if (KEL_TRY(probe(candidate))) return std::optional<std::string>(KEL_TRY(absolutePath(candidate)));
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::optional<std::string>();
}

// Asks one sshd for its effective configuration and loads the public halves of the host keys it
// lists. named means the operator chose this program: it is run without the ownership check, a
// timeout is fatal, and the keys it lists become the limit for the choice. The allowance is the
// time the query may take, in milliseconds.
Result<void> Discovery::readConfig(std::string_view program, bool named, std::int64_t allowance_ms) {
  if (allowance_ms <= 0) {
    config_unreadable = true;
    KEL_TRY_VOID(skip(program, "config_budget_expired_unqueried"));
    if (named) return fail(Error::NamedConfigTimeout);
    return {};
  }
  auto resolved = KEL_TRY(resolveProgram(program));
  // Not installed is different from unreadable: config_unreadable stays as it was, and other
  // sources can still settle the choice.
  if (!resolved) return skip(program, "config_unavailable");
  if (!named && !env_.trusted(*resolved)) return skip(program, "untrusted_owner");
  const std::string argv[] = {*resolved, "-G"};
  auto ran = env_.runner(argv, static_cast<std::uint32_t>(allowance_ms), kConfigOutputMax);
  if (!ran) {
    Error e = ran.error();
    if (e == Error::AccessDenied || e == Error::FileNotFound || e == Error::InvalidExe) {
      config_unreadable = true;
      return skip(program, "config_unavailable");
    }
    // Output cut off by the timeout could lack some HostKey lines, so none of it is used.
    if (e == Error::ExecTimeout) {
      config_unreadable = true;
      KEL_TRY_VOID(skip(program, "config_timeout_partial_output_discarded"));
      if (named) return fail(Error::NamedConfigTimeout);
      return {};
    }
    return fail(e);
  }
  // A non-zero exit, a signal or empty output is treated as no answer. No group is created, so a
  // failed query doesn't look like an installation without keys.
  if (ran->term.kind != process_compat::Term::Kind::exited || ran->term.value != 0 ||
      trimWith(ran->out, " \t\r\n").empty()) {
    config_unreadable = true;
    return skip(program, "config_unavailable");
  }
  std::size_t g = KEL_TRY(group(program, SourceKind::configured));
  // Set once the configuration has been read. If a named program gives no readable configuration,
  // no restriction applies.
  if (named) named_group = g;
  std::string_view text = ran->out;
  std::size_t accepted = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view rest = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::string_view first = nextToken(rest, " \t\r");
    // Configuration keywords may be written in either case.
    if (!ascii::equalsIgnoringCase(first, "hostkey")) continue;
    // One line too many ends the collection, since a shortened list could pass for a complete one.
    if (accepted == kConfiguredKeysMax) {
      KEL_TRY_VOID(skip(program, "configured_hostkey_limit_16"));
      return fail(Error::TooManyConfiguredKeys);
    }
    ++accepted;
    std::string_view key_path = nextToken(rest, " \t\r");
    if (key_path.empty()) return fail(Error::MalformedConfiguration);
    // The 4 is the length of ".pub", added below.
    if (key_path.size() + 4 > kTextMax) return fail(Error::PathLimit);
    // For "/etc/ssh/ssh_host_rsa_key" this opens "/etc/ssh/ssh_host_rsa_key.pub"; the private key
    // file is not touched.
    KEL_TRY_VOID(addFile(std::string(key_path) + ".pub", g, false));
  }
  return {};
}

// Fills keys, sources and groups in a fixed order: configurations, default directories, then the
// operator's file. An error leaves candidates_complete false, and the views then offer no rerun
// commands.
Result<void> Discovery::collect(const Invocation& inv) {
  const std::int64_t deadline = env_.monotonic_ms() + kCollectBudgetMs;
  // A named sshd replaces the list of known programs instead of joining it.
  if (inv.sshd) {
    KEL_TRY_VOID(readConfig(*inv.sshd, true, kConfigQueryMs));
  } else {
    for (const auto& program : env_.programs) {
      // The programs share one budget. With 3000 ms of it left and a query limit of 2000, the next
      // gets 2000 and, if it uses that up, the one after it 1000. At zero readConfig notes the
      // program without running it.
      std::int64_t allowance = std::min(std::max<std::int64_t>(deadline - env_.monotonic_ms(), 0), kConfigQueryMs);
      KEL_TRY_VOID(readConfig(program, false, allowance));
    }
  }
  for (const auto& dir : env_.default_dirs) {
    std::size_t g = KEL_TRY(group(dir, SourceKind::default_));
    KEL_TRY_VOID(addFile(dir + "/ssh_host_ecdsa_key.pub", g, false));
    KEL_TRY_VOID(addFile(dir + "/ssh_host_rsa_key.pub", g, false));
  }
  if (inv.host_key_pub) {
    std::size_t g = KEL_TRY(group(*inv.host_key_pub, SourceKind::operator_));
    KEL_TRY_VOID(addFile(*inv.host_key_pub, g, true));
  }
  candidates_complete = true;
  return {};
}

// ---- predicates -------------------------------------------------------------------

bool Discovery::eligible(std::size_t key) const { return !named_group || groups[*named_group].keys.test(key); }

// True if one configuration could not be read while another one gave keys. The keys that were
// found may then belong to an sshd that isn't the one serving.
bool Discovery::installationUnknown() const {
  if (!config_unreadable) return false;
  return std::any_of(groups.begin(), groups.end(),
                     [](const Group& g) { return g.kind == SourceKind::configured && g.nonempty(); });
}

// Decides whether the local files describe one set of host keys. Two keys of the same algorithm
// already contradict each other. After that the non-empty configured groups, or the default
// directories if there are none, must hold identical sets.
bool Discovery::setsAgree() const {
  if (keys.empty()) return false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i].algorithm == keys[j].algorithm) return false;
    }
  }
  auto tierOf = [&](SourceKind kind) {
    std::vector<const Group*> tier;
    for (const auto& g : groups) {
      if (g.kind == kind && g.nonempty()) tier.push_back(&g);
    }
    return tier;
  };
  auto tier = tierOf(SourceKind::configured);
  SourceKind tier_kind = SourceKind::configured;
  if (tier.empty()) {
    tier = tierOf(SourceKind::default_);
    tier_kind = SourceKind::default_;
  }
  // Nothing but the operator's file gave keys, so there is nothing for it to contradict.
  if (tier.empty()) return true;
  const auto& reference = tier.front()->keys;
  for (const Group* g : tier) {
    if (g->keys != reference) return false;
  }
  for (const auto& g : groups) {
    if (static_cast<std::uint8_t>(g.kind) <= static_cast<std::uint8_t>(tier_kind)) continue;
    // Lower-ranked groups may hold fewer keys than the reference but none beyond it. With P-256
    // and RSA configured, a default directory with RSA alone agrees; one that adds P-384 does not.
    if ((g.keys & ~reference).any()) return false;
  }
  return true;
}

bool Discovery::unambiguous() const { return !installationUnknown() && setsAgree(); }

// Lower algorithm values are preferred. With no keys this returns 0, which is not a valid index,
// so select rules out an empty list first.
std::size_t Discovery::preferred() const {
  std::size_t best = 0;
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i].algorithm < keys[best].algorithm) best = i;
  }
  return best;
}

// Indices into keys, by preference and then fingerprint, so the output does not depend on the
// order in which files were found. keys itself stays put, because sources and group bits refer to
// its positions.
std::vector<std::size_t> Discovery::sortedKeys() const {
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (keys[a].algorithm != keys[b].algorithm) return keys[a].algorithm < keys[b].algorithm;
    return keys[a].fingerprint < keys[b].fingerprint;
  });
  return order;
}

// Maps the stored failure text to a reason for the JSON. A name shared with a Reason is taken
// directly; a few system errors are grouped, and the rest become OperationalFailure. With no
// failure stored the answer is "selected".
Reason Discovery::jsonReason() const {
  if (!failure) return Reason::selected;
  for (std::uint8_t r = 0; r <= static_cast<std::uint8_t>(Reason::OperationalFailure); ++r) {
    if (reasonName(static_cast<Reason>(r)) == *failure) return static_cast<Reason>(r);
  }
  auto is = [&](Error e) { return *failure == errorName(e); };
  if (is(Error::ExecTimeout)) return Reason::ProbeTimeout;
  if (is(Error::StdoutStreamTooLong) || is(Error::StderrStreamTooLong)) return Reason::OutputLimit;
  if (is(Error::FileNotFound) || is(Error::InvalidExe)) return Reason::ToolUnavailable;
  return Reason::OperationalFailure;
}

// ---- selection ------------------------------------------------------------------------

Result<void> Discovery::resolve(const Invocation& inv) {
  // Keeps the error's name in failure, from which refusal and json explain it later.
  auto r = select(inv);
  if (!r) failure = std::string(errorName(r.error()));
  return r;
}

// Finds the local key equal to the one the server showed. A key that is only seen on the network
// is never added: it leads to a warning and ObservedMismatch, because the scan alone does not
// prove who answered.
Result<std::size_t> Discovery::observedIndex(std::string_view scan) {
  Key observed = KEL_TRY(parseObservation(scan));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].sameKey(observed)) return i;
  }
  KEL_TRY_VOID(warn("Untrusted observed key: " + std::string(typeText(observed.algorithm)) + " " +
                    observed.fingerprint +
                    "; no local anchor for this identity. Supply its trusted local public file with --host-key-pub; "
                    "assertion cannot help until it is anchored."));
  return fail(Error::ObservedMismatch);
}

// The file to name as proof for a key: the operator's if it holds that key, otherwise the smallest
// path in byte order, so the answer doesn't depend on the search order.
std::string Discovery::corroboratingSource(std::size_t key) const {
  const Source* best = nullptr;
  for (const auto& s : sources) {
    if (s.key != key) continue;
    if (s.kind == SourceKind::operator_) return s.path;
    if (!best || s.path < best->path) best = &s;
  }
  return best ? best->path : std::string();
}

// Adds notes about a choice that stands. An operator's file holding a different key is mentioned
// however the key was chosen; the comparison below concerns keys that were not seen live.
Result<void> Discovery::selectionWarnings(std::size_t chosen, const Evidence& evidence) {
  const Key& c = keys[chosen];
  for (const auto& s : sources) {
    if (s.kind != SourceKind::operator_ || s.key == chosen) continue;
    const Key& k = keys[s.key];
    KEL_TRY_VOID(warn("the supplied public file " + s.path + " (" + std::string(typeText(k.algorithm)) + ", " +
                      k.fingerprint + ") was loaded but did not corroborate the selected key."));
  }
  if (evidence.kind != Evidence::Kind::asserted) return {};
  for (std::size_t k = 0; k < keys.size(); ++k) {
    // Skips keys of equal or lower preference; a phone that prefers them less would not pick them
    // over the chosen one.
    if (keys[k].algorithm >= c.algorithm) continue;
    for (const auto& s : sources) {
      if (s.key != chosen) continue;
      for (const auto& t : sources) {
        if (t.key != k) continue;
        // A higher-preference key from the same configuration or directory probably belongs to the
        // same server, which would then offer it first.
        bool shared = (s.group == t.group && s.kind == SourceKind::configured) || dirPart(s.path) == dirPart(t.path);
        if (!shared) continue;
        KEL_TRY_VOID(warn("asserted local anchor " + std::string(typeText(c.algorithm)) + " " + c.fingerprint +
                          " from " + s.path + "; higher-preference local anchor " +
                          std::string(typeText(keys[k].algorithm)) + " " + keys[k].fingerprint + " from " + t.path +
                          " shares its directory/config. The phone will reject the asserted pin if that higher "
                          "algorithm is offered."));
      }
    }
  }
  return {};
}

// Goes from invocation to selected key, in this order: check the input, collect local keys,
// choose, apply the limits of a named sshd, add warnings. A choice is always one of the collected
// keys, whichever way it was made.
Result<void> Discovery::select(const Invocation& inv) {
  // A NUL would cut the text short when it is passed to a program or a system call.
  auto textOk = [](std::string_view t) { return t.size() <= kTextMax && t.find('\0') == std::string_view::npos; };
  bool valid = textOk(inv.hostname) && textOk(inv.name) && textOk(inv.user) && textOk(inv.kel_home) &&
               (!inv.sshd || textOk(*inv.sshd)) && (!inv.host_key_pub || textOk(*inv.host_key_pub)) &&
               !inv.hostname.empty() && inv.hostname.size() <= 255 && inv.ssh_port != 0;
  if (!valid) return fail(Error::InvalidInvocation);
  std::optional<std::array<std::uint8_t, 32>> asserted;
  if (inv.expect_fingerprint) {
    // Parsed before collecting, so a mistyped fingerprint fails without running any sshd.
    asserted = canonicalFingerprint(*inv.expect_fingerprint);
    if (!asserted) return fail(Error::InvalidFingerprint);
  }
  KEL_TRY_VOID(collect(inv));
  // The named configuration was read but gave no usable key. Keys from other places could not pass
  // eligible, so this fails here with the fitting reason.
  if (named_group && !groups[*named_group].nonempty()) return fail(Error::NamedConfigRestriction);
  if (keys.empty()) return fail(Error::EmptyAnchors);

  std::size_t chosen = 0;
  Evidence evidence;
  if (asserted) {
    std::size_t matches = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].digest == *asserted) {
        chosen = i;
        ++matches;
      }
    }
    // An assertion picks among local keys and can't introduce one. The endpoint is not probed on
    // this path.
    if (matches == 0) return fail(Error::UnanchoredAssertion);
    if (matches > 1) return fail(Error::FingerprintCollision);
    evidence.kind = Evidence::Kind::asserted;
    evidence.origin = Evidence::Origin::operator_;
  } else {
    auto outcome = pair_probe::run(env_.runner, env_.resolver, env_.scanner, inv.hostname, inv.ssh_port, probe_record);
    if (!outcome) {
      probe_record.cause = std::string(errorName(outcome.error()));
      // The incomplete state says more than failed, so it is kept.
      if (probe_record.state != pair_probe::State::incomplete) probe_record.state = pair_probe::State::failed;
      return fail(outcome.error());
    }
    // No connection is not a mismatch: the host may be unreachable from itself. The choice falls
    // back to the local files, and the warning tells the operator how to compare fingerprints from
    // elsewhere.
    if (outcome->kind == pair_probe::Outcome::Kind::cannot_connect) {
      const std::string port = std::to_string(inv.ssh_port);
      const std::string scan[] = {"ssh-keyscan", "-T", "5", "-p", port, "-t", "ecdsa,rsa", "--", inv.hostname};
      KEL_TRY_VOID(warn("Could not reach advertised SSH endpoint " + inv.hostname + ":" + port +
                        " from this machine (" + std::string(pair_probe::causeName(outcome->cause)) +
                        "). Check --hostname/--port; forwarded endpoints may not allow hairpin connections. From "
                        "another machine that can reach the host, inspect served fingerprints:\n  " +
                        quoteCommand(scan) +
                        " | ssh-keygen -lf - -E sha256\nCompare with the trusted local candidates before using "
                        "--expect-fingerprint; ssh-keyscan alone does not establish trust. The phone must still "
                        "verify the key."));
      // Without a live answer, guessing between competing sets could pin the wrong key, so the
      // files have to agree.
      if (!unambiguous()) return fail(Error::AmbiguousAnchors);
      chosen = preferred();
      evidence.kind = Evidence::Kind::asserted;
      evidence.origin = Evidence::Origin::automatic;
      evidence.cause = outcome->cause;
    } else {
      auto index = observedIndex(outcome->scan);
      if (!index) {
        probe_record.state = pair_probe::State::failed;
        probe_record.cause = std::string(errorName(index.error()));
        return fail(index.error());
      }
      chosen = *index;
      evidence.kind = Evidence::Kind::observed;
      // The last target tried is reported as the one that gave the key.
      evidence.target = probe_record.tried.empty() ? std::string() : probe_record.tried.back().target;
    }
  }
  // Applies to all three ways of choosing: even a key seen live is refused if the named
  // configuration doesn't list it.
  if (!eligible(chosen)) return fail(Error::NamedConfigRestriction);
  KEL_TRY_VOID(selectionWarnings(chosen, evidence));
  // Copies the warnings, so the ones added just above have to be in place first.
  selected = Selected{keys[chosen], corroboratingSource(chosen), evidence, warnings};
  return {};
}

// ---- views ----------------------------------------------------------------------------

std::vector<std::string> Discovery::rerun(const Invocation& inv, std::optional<std::string_view> fingerprint) const {
  // Builds a full command line, with defaults spelled out, so that a rerun doesn't depend on what
  // would be detected then. With a fingerprint it asserts that key; without one it asks for the
  // JSON report.
  std::vector<std::string> argv = {inv.program,
                                   "pair",
                                   "--hostname",
                                   inv.hostname,
                                   "--port",
                                   std::to_string(inv.ssh_port),
                                   "--name",
                                   inv.name,
                                   "--user",
                                   inv.user,
                                   "--kel-home",
                                   inv.kel_home,
                                   "--ttl",
                                   std::to_string(inv.ttl_s),
                                   "--listen-port",
                                   std::to_string(inv.listen_port)};
  if (inv.advertise_port) {
    argv.push_back("--advertise-port");
    argv.push_back(std::to_string(*inv.advertise_port));
  }
  if (inv.sshd) {
    argv.push_back("--sshd");
    argv.push_back(*inv.sshd);
  }
  if (inv.host_key_pub) {
    argv.push_back("--host-key-pub");
    argv.push_back(*inv.host_key_pub);
  }
  if (fingerprint) {
    argv.push_back("--expect-fingerprint");
    argv.push_back(std::string(*fingerprint));
  } else {
    argv.push_back("--json");
  }
  return argv;
}

std::string Discovery::quoteCommand(std::span<const std::string> argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    out += '\'';
    for (char c : argv[i]) {
      if (c == '\'') {
        // Inside single quotes a POSIX shell has no escape, so the quote is closed, an escaped one
        // is added and the quote opens again: it's becomes 'it'\''s'. An empty argument comes out
        // as '' and isn't lost.
        out += "'\\''";
      } else {
        out += c;
      }
    }
    out += '\'';
  }
  return out;
}

std::string Discovery::warningLines() const {
  std::string out;
  for (const auto& w : warnings) out += "note: " + w + "\n";
  for (const auto& d : skipped) out += "local source " + d.path + ": " + d.reason + "\n";
  return out;
}

// The text for a successful selection, and empty without one. It keeps a key seen on the network
// apart from one that was asserted, where the phone is the first to check it.
std::string Discovery::evidence(const Invocation& inv) const {
  if (!selected) return {};
  const auto& s = *selected;
  std::string out = "Endpoint " + inv.hostname + ":" + std::to_string(inv.ssh_port) + "; local anchor " + s.source +
                    " (" + std::string(typeText(s.key.algorithm)) + ", " + s.key.fingerprint + ")\n";
  if (s.evidence.kind == Evidence::Kind::observed) {
    out += "Observed preferred host key at numeric target " + s.evidence.target +
           "; corroborated by the local public file.\n";
  } else {
    if (s.evidence.origin == Evidence::Origin::operator_) {
      out += "operator asserted; endpoint not probed from this machine.\n";
    } else {
      out += "automatically selected from one local key set; endpoint not probed from this machine (" +
             std::string(pair_probe::causeName(s.evidence.cause)) +
             ").\nReachability was attempted; no endpoint key was verified; the phone must verify this key before "
             "enrollment.\n";
    }
    out += std::string(kPreferenceNote) + "\n";
  }
  for (const auto& w : s.warnings) out += "note: " + w + "\n";
  return out;
}

// The text for a failed selection: the error, advice that fits it, then the local candidates with
// their sources and a command that would assert each eligible one.
std::string Discovery::refusal(const Invocation& inv) const {
  const Reason reason = jsonReason();
  std::string out = "pair: " + failure.value_or("identity_unavailable") + " for " + inv.hostname + ":" +
                    std::to_string(inv.ssh_port) + "; identity selection refused before listener/token creation.\n";
  if (installationUnknown())
    out += "An installed sshd configuration could not be read; live observation must match a local anchor before "
           "automatic selection.\n";
  if (keys.empty())
    out += "no readable local anchor; --expect-fingerprint cannot help without a local anchor. Supply the serving "
           "host's trusted public-key file with --host-key-pub <path>.\n";
  if (reason == Reason::NamedConfigRestriction)
    out += "Correct the named installation/configuration; an extra public file cannot bypass a readable --sshd "
           "restriction.\n";
  if (reason == Reason::UnanchoredAssertion)
    out += "The asserted fingerprint has no local anchor; supply its trusted local public file with --host-key-pub "
           "<path> before asserting that identity.\n";
  out += warningLines();
  out += std::string(kPreferenceNote) + "\nLocally anchored candidates (not network observations):\n";
  for (std::size_t k : sortedKeys()) {
    out += "  " + std::string(typeText(keys[k].algorithm)) + " " + keys[k].fingerprint;
    if (named_group && !groups[*named_group].keys.test(k)) out += " (ineligible under readable named config)";
    out += "\n";
    for (const auto& s : sources) {
      if (s.key != k) continue;
      out += "    " + s.path + " [" + std::string(kindName(s.kind)) + " group " + groups[s.group].name + "]\n";
    }
    // Offered when the collection ran to its end and the key is allowed by the named
    // configuration; otherwise the command would lead to another refusal.
    if (candidates_complete && eligible(k)) out += "    rerun: " + quoteCommand(rerun(inv, keys[k].fingerprint)) + "\n";
  }
  for (const auto& a : probe_record.tried) out += "  tried " + a.target + ": " + a.outcome + "\n";
  for (const auto& t : probe_record.untried) out += "  untried " + t + "\n";
  out += "Correct --hostname/--port if needed. Read-only inspection: " + quoteCommand(rerun(inv, std::nullopt)) + "\n";
  return out;
}

Result<std::string> Discovery::json(const Invocation& inv) const {
  // Groups by name, then kind; a group's id is its place in that order.
  std::vector<std::size_t> group_order(groups.size());
  std::iota(group_order.begin(), group_order.end(), 0);
  std::stable_sort(group_order.begin(), group_order.end(), [&](std::size_t a, std::size_t b) {
    if (groups[a].name != groups[b].name) return groups[a].name < groups[b].name;
    return groups[a].kind < groups[b].kind;
  });
  std::vector<std::size_t> group_id(groups.size());
  // Inverts the order, from position in groups to id: an order of 2, 0, 1 gives group 2 the id 0,
  // group 0 the id 1 and group 1 the id 2. Sources refer to groups by these ids.
  for (std::size_t i = 0; i < group_order.size(); ++i) group_id[group_order[i]] = i;
  const auto key_order = sortedKeys();

  std::string out = "{\"schema_version\":1,\"status\":";
  // "refused" means the local sources were searched completely and no key was chosen; "error"
  // means the run stopped before that.
  out += selected ? "\"ready\"" : candidates_complete ? "\"refused\"" : "\"error\"";
  out += ",\"reason\":\"";
  out += reasonName(jsonReason());
  out += "\",\"endpoint\":{";
  jsonKey(out, "hostname");
  jsonText(out, inv.hostname);
  out += ",\"hostname_source\":\"";
  out += dialSourceName(inv.hostname_source);
  out += "\",\"ssh_port\":" + std::to_string(inv.ssh_port) + "},\"selected\":";
  if (selected) {
    const auto& s = *selected;
    out += "{\"algorithm\":\"";
    out += typeText(s.key.algorithm);
    out += "\",\"fingerprint\":\"" + s.key.fingerprint + "\",";
    jsonKey(out, "source");
    jsonText(out, s.source);
    const bool observed = s.evidence.kind == Evidence::Kind::observed;
    // Both forms carry the same members: an observed key has a null origin, an asserted one a null
    // numeric target.
    out += observed ? ",\"evidence\":\"observed\",\"origin\":null,\"numeric_target\":"
                    : ",\"evidence\":\"asserted\",\"origin\":";
    if (observed) {
      jsonText(out, s.evidence.target);
    } else {
      out += s.evidence.origin == Evidence::Origin::operator_ ? "\"operator\"" : "\"automatic\"";
      out += ",\"numeric_target\":null";
    }
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"candidates\":[";
  for (std::size_t n = 0; n < key_order.size(); ++n) {
    const std::size_t k = key_order[n];
    const Key& key = keys[k];
    if (n) out += ',';
    out += "{\"algorithm\":\"";
    out += typeText(key.algorithm);
    out += "\",\"fingerprint\":\"" + key.fingerprint +
           "\",\"preference_rank\":" + std::to_string(static_cast<int>(key.algorithm)) + ",\"sources\":[";
    std::vector<const Source*> mine;
    for (const auto& s : sources) {
      if (s.key == k) mine.push_back(&s);
    }
    // Sorted by path and then group id, so equal findings give equal output.
    std::stable_sort(mine.begin(), mine.end(), [&](const Source* a, const Source* b) {
      if (a->path != b->path) return a->path < b->path;
      return group_id[a->group] < group_id[b->group];
    });
    for (std::size_t i = 0; i < mine.size(); ++i) {
      if (i) out += ',';
      out += '{';
      jsonKey(out, "path");
      jsonText(out, mine[i]->path);
      out += ",\"kind\":\"";
      out += kindName(mine[i]->kind);
      out += "\",\"group\":" + std::to_string(group_id[mine[i]->group]) + "}";
    }
    out += "],\"named_eligible\":";
    out += eligible(k) ? "true" : "false";
    if (candidates_complete && eligible(k)) {
      auto argv = rerun(inv, key.fingerprint);
      out += ",\"rerun_argv\":[";
      for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) out += ',';
        jsonText(out, argv[i]);
      }
      out += "],";
      jsonKey(out, "rerun_command");
      jsonText(out, quoteCommand(argv));
    } else {
      out += ",\"rerun_argv\":null,\"rerun_command\":null";
    }
    out += '}';
  }
  out += "],\"groups\":[";
  for (std::size_t i = 0; i < group_order.size(); ++i) {
    const Group& g = groups[group_order[i]];
    if (i) out += ',';
    out += "{\"id\":" + std::to_string(i) + ",\"kind\":\"";
    out += kindName(g.kind);
    out += "\",";
    jsonKey(out, "name");
    jsonText(out, g.name);
    out += ",\"fingerprints\":[";
    bool first = true;
    for (std::size_t k : key_order) {
      if (!g.keys.test(k)) continue;
      if (!first) out += ',';
      first = false;
      out += "\"" + keys[k].fingerprint + "\"";
    }
    out += "]}";
  }
  out += "],\"unambiguous\":{\"value\":";
  out += unambiguous() ? "true" : "false";
  out += ",\"reason\":\"";
  // Tested in this order because each answer rules out the ones before it: if the sets agree but
  // the result is still not unambiguous, an unreadable installation is the cause.
  out += keys.empty()            ? "empty"
         : unambiguous()         ? "one_local_key_set"
         : setsAgree()           ? "unknown_installation"
                                 : "competing_local_key_sets";
  out += "\"},\"candidates_complete\":";
  out += candidates_complete ? "true" : "false";
  out += ",\"has_more\":false,\"probe\":{\"status\":\"";
  out += pair_probe::stateName(probe_record.state);
  out += "\",";
  jsonKey(out, "cause");
  jsonTextOrNull(out, probe_record.cause);
  out += ",\"scope_skipped\":";
  out += probe_record.scope_skipped ? "true" : "false";
  out += ",\"tried\":[";
  for (std::size_t i = 0; i < probe_record.tried.size(); ++i) {
    if (i) out += ',';
    out += '{';
    jsonKey(out, "target");
    jsonText(out, probe_record.tried[i].target);
    out += ',';
    jsonKey(out, "outcome");
    jsonText(out, probe_record.tried[i].outcome);
    out += '}';
  }
  out += "],\"untried\":[";
  for (std::size_t i = 0; i < probe_record.untried.size(); ++i) {
    if (i) out += ',';
    jsonText(out, probe_record.untried[i]);
  }
  out += "],\"elapsed_ms\":" + std::to_string(probe_record.elapsed_ms) + "},\"warnings\":[";
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    if (i) out += ',';
    jsonText(out, warnings[i]);
  }
  out += "],\"skipped_sources\":[";
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    if (i) out += ',';
    out += '{';
    jsonKey(out, "path");
    jsonText(out, skipped[i].path);
    out += ',';
    jsonKey(out, "reason");
    jsonText(out, skipped[i].reason);
    out += '}';
  }
  out += "]}";
  // Too much output is refused as a whole, since JSON cut at the limit could not be parsed.
  if (out.size() > kJsonMax) return fail(Error::JsonOutputLimit);
  return out;
}

// Prints the warnings without letting a blocked descriptor delay the caller for long.
void Discovery::writeWarningsBestEffort(int fd) const {
  // The warnings quote the operator's words and hosts' answers: each line
  // takes the terminal-safe form before it reaches standard error.
  std::string text;
  const std::string lines = warningLines();
  std::string_view raw_lines = lines;
  // Cut into lines first, so that the line breaks are added here and don't pass through the
  // sanitizer.
  while (!raw_lines.empty()) {
    auto nl = raw_lines.find('\n');
    (void)text_sanitize::writeTerminalSafe(raw_lines.substr(0, nl), [&](std::string_view piece) -> Result<void> {
      text.append(piece);
      return {};
    });
    if (nl == std::string_view::npos) break;
    text += '\n';
    raw_lines.remove_prefix(nl + 1);
  }
  if (text.empty()) return;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Held by the thread as well, because it may still be writing after this function has returned.
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, fd, text = std::move(text)] {
      std::string_view rest = text;
      while (!rest.empty()) {
        auto n = posix_compat::write(fd, rest);
        if (!n || *n == 0) break;
        rest.remove_prefix(*n);
      }
      std::lock_guard lock(shared->mu);
      shared->done = true;
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return;
  }
  std::unique_lock lock(shared->mu);
  // Waits up to 25 ms, enough for a descriptor that accepts the text at once. After that the
  // thread goes on alone, so the descriptor should stay open.
  shared->cv.wait_for(lock, std::chrono::milliseconds(25), [&] { return shared->done; });
}

}  // namespace kel::pair_identity
