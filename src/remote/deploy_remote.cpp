// The remote deploy road's pure pieces: the inspection answer and the remote
// digest, remote error texts, the free-space answer, the build order checks
// with their refusal records, and the remote command lines.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <mutex>
#include <vector>

#include "base/ascii.h"
#include "base/build_order.h"
#include "base/hex.h"
#include "base/keld_launcher.h"
#include "base/version_verbose.h"
#include "remote/deploy.h"
#include "rpc/shell_escape.h"

namespace kel::deploy {
namespace {

constexpr std::size_t kInspectionMax = 2048;
constexpr std::size_t kDetailMax = 200;
constexpr std::uint64_t kMarginBytes = 32ull * 1024 * 1024;
constexpr std::string_view kStaleRemedy =
    "Update or rebuild the selected payload for that platform (build kel from this checkout, or set "
    "KEL_BINARY_PATH to a current build), or remove the stale payload file, then reconnect.";

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isTrimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && isTrimmed(s.back())) s.remove_suffix(1);
  return s;
}

// Every command names the home bare, so "~/" expands on the host.
Result<void> requireSafeHome(std::string_view home) {
  if (!shell_escape::isSafeHome(home, false)) return fail(Error::UnsafeRemoteHome);
  return {};
}

std::string_view digestTool(bool macos) { return macos ? "shasum -a 256" : "sha256sum"; }

bool identityByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._:/-").find(c) != std::string_view::npos;
}

// "<seconds>.<nine digits>" as nanoseconds; none for anything else (an old
// `stat` or `date` that prints its format back, a negative stamp).
std::optional<std::int64_t> stampNs(std::string_view text) {
  auto dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || text.size() - dot - 1 != 9) return std::nullopt;
  std::int64_t seconds = 0, fraction = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + dot, seconds);
  if (ec != std::errc() || end != text.data() + dot || seconds < 0 || seconds > 4'000'000'000) return std::nullopt;
  auto [end2, ec2] = std::from_chars(text.data() + dot + 1, text.data() + text.size(), fraction);
  if (ec2 != std::errc() || end2 != text.data() + text.size() || fraction < 0) return std::nullopt;
  return seconds * 1'000'000'000 + fraction;
}

// The shell test that the home's launcher is one this account may run as
// its own: a regular file (through the link) of this account that no other
// account may write. Only such a launcher's digest is told: another
// account's file, or one others may change, is never "up to date" whatever
// its bytes, so the upload follows and its publication replaces or refuses
// it by name.
std::string ownedLauncherTest(std::string_view home) {
  return fmt::format("test -f {0} && test -O {0} && test -z \"$(find -L {0} -prune \\( -perm -020 -o -perm -002 \\) "
                     "2>/dev/null)\"",
                     keld_launcher::of(home));
}

// The inspection's "installed" line for a launcher that exists: "foreign"
// for a regular file this account may not run as its own, so that no
// probe runs it, else "present".
std::string installedLine(std::string_view home) {
  return fmt::format("if {0} || ! test -f {1}; then printf 'installed present\\n'; else printf 'installed "
                     "foreign\\n'; fi",
                     ownedLauncherTest(home), keld_launcher::of(home));
}

// The identity of the home's launcher into $i: stat's fields, then the link
// target (empty for a plain file); ":" alone when the file is gone.
std::string identityScript(std::string_view home) {
  return fmt::format("i=$(stat -L -c '%d:%i:%s:%.9Y:%.9Z' {0} 2>/dev/null):$(readlink {0} "
                     "2>/dev/null)",
                     keld_launcher::of(home));
}

bool usableProof(const ProvenDigest& p) {
  return p.digest.size() == 64 && hex::isLowerHex(p.digest) && !p.identity.empty() &&
         std::all_of(p.identity.begin(), p.identity.end(), identityByte);
}

struct DigestMemo {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, ProvenDigest, std::less<>> entries;
};

DigestMemo& digestMemo() {
  static DigestMemo memo;
  return memo;
}

}  // namespace

std::optional<ProvenDigest> provenDigest(std::string_view digest, std::string_view tail) {
  if (digest.size() != 64 || !hex::isLowerHex(digest)) return std::nullopt;
  constexpr std::string_view kId = " id=", kNow = " now=";
  if (!tail.starts_with(kId)) return std::nullopt;
  tail.remove_prefix(kId.size());
  auto at = tail.find(kNow);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view identity = tail.substr(0, at);
  const auto now = stampNs(tail.substr(at + kNow.size()));
  if (!now || identity.empty() || !std::all_of(identity.begin(), identity.end(), identityByte)) return std::nullopt;
  // dev:inode:size:mtime:ctime:target
  std::array<std::string_view, 5> fields;
  std::string_view rest = identity;
  for (auto& f : fields) {
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    f = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (fields[i].empty() || !std::all_of(fields[i].begin(), fields[i].end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
  }
  const auto mtime = stampNs(fields[3]);
  const auto ctime = stampNs(fields[4]);
  if (!mtime || !ctime) return std::nullopt;
  // Whole-second stamps on both: a file system that keeps no finer time.
  const bool coarse = *mtime % 1'000'000'000 == 0 && *ctime % 1'000'000'000 == 0;
  if (*now - *ctime < (coarse ? kSettledCoarseNs : kSettledNs)) return std::nullopt;
  return ProvenDigest{std::string(identity), std::string(digest)};
}

Result<RemoteInspection> parseRemoteInspection(std::string_view output) {
  if (output.size() > kInspectionMax) return fail(Error::RemoteInstalledVersionInspectionUnreadable);
  RemoteInspection out;
  unsigned seen = 0;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (line.empty()) continue;
    auto space = line.find(' ');
    if (space == std::string_view::npos) return fail(Error::RemoteInstalledVersionInspectionUnreadable);
    const std::string_view key = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    unsigned bit = 0;
    if (key == "socket") bit = 1;
    if (key == "installed") bit = 2;
    if (key == "highwater") bit = 4;
    if (key == "hash") bit = 8;
    if (bit == 0 || (seen & bit) != 0) return fail(Error::RemoteInstalledVersionInspectionUnreadable);
    seen |= bit;
    switch (bit) {
      case 1:
        if (value == "absent") break;
        if (value.empty() || value.front() != '/') return fail(Error::RemoteSocketInspectionUnreadable);
        out.socket = std::string(value);
        break;
      case 2:
        // Another account's launcher, or one others may write, is not
        // this account's install: the upload follows, and its publication
        // replaces or refuses the file by name.
        if (value == "present") {
          out.installed = true;
        } else if (value != "absent" && value != "foreign") {
          return fail(Error::RemoteInstalledVersionInspectionUnreadable);
        }
        break;
      case 4:
        if (value == "absent") {
          out.highwater.kind = HighWater::Kind::absent;
        } else if (value.size() + 1 > build_order_marker::kMarkerMax + 1 || value == "unreadable") {
          out.highwater.kind = HighWater::Kind::unreadable;
        } else {
          auto build = build_order_marker::parse(std::string(value) + "\n");
          out.highwater.kind = build ? HighWater::Kind::marked : HighWater::Kind::unreadable;
          if (build) out.highwater.build = *build;
        }
        break;
      case 8:
        out.hash = parseRemoteHash(value);
        if (out.hash) out.proven = provenDigest(*out.hash, trim(value).substr(64));
        break;
    }
  }
  if (seen != 15) return fail(Error::RemoteInstalledVersionInspectionUnreadable);
  return out;
}

std::optional<std::string> parseRemoteHash(std::string_view output) {
  std::string_view t = trim(output);
  if (t.size() < 64) return std::nullopt;
  for (char c : t.substr(0, 64)) {
    if (hex::digitValue(c) < 0) return std::nullopt;
  }
  return std::string(t.substr(0, 64));
}

FailureClass classifyRemoteText(std::string_view text) {
  if (text.empty()) return FailureClass::remote_deploy_failed;
  for (std::string_view full : {"No space left on device", "enospc", "disk quota exceeded"}) {
    if (ascii::containsIgnoringCase(text, full)) return FailureClass::remote_no_space;
  }
  for (std::string_view denied : {"permission denied", "eacces", "Operation not permitted"}) {
    if (ascii::containsIgnoringCase(text, denied)) return FailureClass::remote_permission_denied;
  }
  return FailureClass::remote_deploy_failed;
}

Error classError(FailureClass failure_class) {
  switch (failure_class) {
    case FailureClass::deploy_timeout: return Error::DeployTimeout;
    case FailureClass::remote_no_space: return Error::RemoteNoSpace;
    case FailureClass::remote_permission_denied: return Error::RemotePermissionDenied;
    default: return Error::DeployFailed;
  }
}

std::optional<std::uint64_t> dfAvailableKiB(std::string_view output) {
  std::optional<std::string_view> data;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (ascii::startsWithIgnoringCase(line, "filesystem")) continue;
    data = line;
  }
  if (!data) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = *data;
  while (!rest.empty()) {
    auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \t");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (fields.size() > 32) return std::nullopt;
  for (std::size_t i = fields.size(); i-- > 1;) {
    std::string_view f = fields[i];
    if (f.size() < 2 || f.back() != '%') continue;
    bool digits = true;
    for (char c : f.substr(0, f.size() - 1)) digits = digits && c >= '0' && c <= '9';
    if (!digits) continue;
    std::string_view avail = fields[i - 1];
    std::uint64_t kib = 0;
    auto [end, ec] = std::from_chars(avail.data(), avail.data() + avail.size(), kib);
    if (ec != std::errc() || end != avail.data() + avail.size()) return std::nullopt;
    return kib;
  }
  return std::nullopt;
}

Result<void> checkFreeSpace(std::uint64_t available_kib, std::uint64_t bin_size, FailureOut failure_out) {
  if (bin_size == 0) return {};
  const unsigned __int128 available = static_cast<unsigned __int128>(available_kib) * 1024;
  if (available >= static_cast<unsigned __int128>(bin_size) + kMarginBytes) return {};
  setFailure(failure_out, FailureClass::remote_no_space,
             fmt::format("preflight: home has {} KiB free; need binary+32 MiB margin", available_kib));
  return fail(Error::RemoteNoSpace);
}

Result<std::string> inspectionCommand(std::string_view home, bool macos) {
  KEL_TRY_VOID(requireSafeHome(home));
  return fmt::format(
      "if test -S {0}/kel.sock; then printf 'socket %s\\n' {0}/kel.sock; else printf 'socket absent\\n'; fi; "
      "if test -e {2}; then {4}; printf 'hash '; if {3}; then {1} {2} 2>/dev/null | "
      "head -c 200; fi; printf '\\n'; else printf 'installed absent\\nhash absent\\n'; fi; if test -e "
      "{0}/daemon-build-order; then if test -f {0}/daemon-build-order && test -r {0}/daemon-build-order; then "
      "printf 'highwater '; head -n1 "
      "{0}/daemon-build-order | head -c 135; printf '\\n'; else printf 'highwater unreadable\\n'; fi; else printf "
      "'highwater absent\\n'; fi",
      home, digestTool(macos), keld_launcher::of(home), ownedLauncherTest(home), installedLine(home));
}

Result<std::string> inspectionCommand(std::string_view home, bool macos, const std::optional<ProvenDigest>& known) {
  if (macos) return inspectionCommand(home, macos);
  KEL_TRY_VOID(requireSafeHome(home));
  // Only a regular file is read: a pipe at the name would hold the run
  // until its deadline.
  std::string digest =
      fmt::format("if {1}; then sha256sum {0} 2>/dev/null | head -c 64; fi", keld_launcher::of(home),
                  ownedLauncherTest(home));
  if (known && usableProof(*known)) {
    digest = fmt::format("if test \"$i\" = '{}'; then printf %s {}; else {}; fi", known->identity, known->digest, digest);
  }
  // The clock is read before the file, so a ctime older than the margin
  // before it was already settled when the identity was taken.
  return fmt::format(
      "if test -S {0}/kel.sock; then printf 'socket %s\\n' {0}/kel.sock; else printf 'socket absent\\n'; fi; "
      "if test -e {3}; then {4}; n=$(date +%s.%N); {1}; printf 'hash '; {2}; "
      "printf ' id=%s now=%s\\n' \"$i\" \"$n\"; else printf 'installed absent\\nhash absent\\n'; fi; if test -e "
      "{0}/daemon-build-order; then if test -f {0}/daemon-build-order && test -r {0}/daemon-build-order; then "
      "printf 'highwater '; head -n1 "
      "{0}/daemon-build-order | head -c 135; printf '\\n'; else printf 'highwater unreadable\\n'; fi; else printf "
      "'highwater absent\\n'; fi",
      home, identityScript(home), digest, keld_launcher::of(home), installedLine(home));
}

Result<std::string> gateCommand(std::string_view home, bool macos, const std::optional<ProvenDigest>& known) {
  auto inspection = KEL_TRY(inspectionCommand(home, macos, known));
  return fmt::format("if test -e {0}/app-binding || test -L {0}/app-binding; then echo present; else echo absent; {1}; fi",
                     home, inspection);
}

BindingAnswer bindingAnswer(std::string_view output) {
  const auto nl = output.find('\n');
  if (nl == std::string_view::npos) return {output, {}};
  return {output.substr(0, nl + 1), output.substr(nl + 1)};
}

Result<std::string> provenHashCommand(std::string_view home, const ProvenDigest& proven) {
  KEL_TRY_VOID(requireSafeHome(home));
  if (!usableProof(proven)) return fail(Error::InvalidArgument);
  return fmt::format("{0}; if test \"$i\" = '{1}'; then printf '%s\\n' {2}; elif {4}; then sha256sum {3}; fi",
                     identityScript(home), proven.identity, proven.digest, keld_launcher::of(home),
                     ownedLauncherTest(home));
}

std::optional<std::string> homeSocketPath(std::string_view inspected_socket, std::string_view home) {
  if (!home.starts_with("~/") || inspected_socket.size() > 496) return std::nullopt;
  const std::string suffix = std::string(home.substr(1)) + "/kel.sock";
  if (!inspected_socket.ends_with(suffix)) return std::nullopt;
  const std::string_view base = inspected_socket.substr(0, inspected_socket.size() - suffix.size());
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  if (base.empty() || base.front() != '/' || space(base.back())) return std::nullopt;
  return std::string(inspected_socket);
}

std::optional<ProvenDigest> knownDigest(std::string_view host, std::string_view home) {
  auto& memo = digestMemo();
  std::lock_guard lock(memo.mutex);
  auto it = memo.entries.find(std::pair<std::string, std::string>(host, home));
  if (it == memo.entries.end()) return std::nullopt;
  return it->second;
}

void rememberDigest(std::string_view host, std::string_view home, const std::optional<ProvenDigest>& proven) {
  auto& memo = digestMemo();
  std::lock_guard lock(memo.mutex);
  std::pair<std::string, std::string> key(host, home);
  if (proven && usableProof(*proven)) {
    memo.entries.insert_or_assign(std::move(key), *proven);
  } else {
    memo.entries.erase(key);
  }
}

Result<std::string> installedProbeCommand(std::string_view home) {
  KEL_TRY_VOID(requireSafeHome(home));
  return fmt::format("unset SSH_AUTH_SOCK; HOME={0} KEL_AGENT=none KEL_HOME={0} exec {1} version --verbose",
                     home, keld_launcher::of(home));
}

Result<std::string> hashCommand(std::string_view home, bool macos) {
  KEL_TRY_VOID(requireSafeHome(home));
  // A pipe at the name fails the check at once instead of holding it.
  std::string command =
      fmt::format("{2} && {0} {1}", digestTool(macos), keld_launcher::of(home), ownedLauncherTest(home));
  if (command.size() >= 512) return fail(Error::RemoteHashCheckFailed);
  return command;
}

Result<std::string> writableCommand(std::string_view home) {
  KEL_TRY_VOID(requireSafeHome(home));
  // The home is made private to its account, as a local one is: its sockets
  // and state are no other account's to read.
  return fmt::format("(umask 077 && mkdir -p {0}/bin) && test -w {0}/bin && echo KEL_BIN_WRITABLE", home);
}

Result<std::string> uploadCommand(std::string_view home, std::string_view nonce) {
  KEL_TRY_VOID(requireSafeHome(home));
  for (char c : nonce) {
    if (hex::digitValue(c) < 0) return fail(Error::InvalidArgument);
  }
  return fmt::format(
      "stage={0}/bin/.keld.{1}.tmp; trap 'rm -f \"$stage\"' EXIT; (umask 077 && mkdir -p {0}/bin) && cat > \"$stage\" && chmod +x "
      "\"$stage\" && KEL_HOME={0} \"$stage\" daemon --publish-launcher --from \"$stage\"",
      home, nonce);
}

void setFailure(FailureOut out, FailureClass failure_class, std::string_view detail) {
  if (out == nullptr) return;
  std::string_view t = trim(detail);
  *out = FailureInfo{std::string(t.substr(0, kDetailMax)), failure_class};
}

void setRefusal(FailureOut out, FailureClass failure_class, std::string_view name,
                const std::optional<build_order_marker::Build>& selected,
                const std::optional<build_order_marker::Build>& incumbent, const build_order::Location& location,
                std::string_view remedy) {
  if (out == nullptr) return;
  build_order::Refusal refusal;
  auto label = [](const std::optional<build_order_marker::Build>& b) -> build_order::Label {
    if (b) return *b;
    return build_order::UnknownBuild{};
  };
  refusal.setLabels(name, label(selected), label(incumbent), location, remedy);
  *out = FailureInfo{std::string(refusal.message()), failure_class};
}

Result<void> checkAgainstMarked(const build_order_marker::Build& target, const build_order_marker::Build& incumbent,
                                bool same_hash, const build_order::Location& location, FailureOut out) {
  const auto order = build_order_marker::Build::order(target, incumbent);
  if (order == std::strong_ordering::greater) return {};
  if (order == std::strong_ordering::equal && same_hash) return {};
  const std::string_view name = order == std::strong_ordering::equal ? errorName(Error::DaemonBuildConflict)
                                                                     : errorName(Error::DeployDowngradeRefused);
  setRefusal(out, FailureClass::downgrade_refused, name, target, incumbent, location, kStaleRemedy);
  return fail(Error::DeployDowngradeRefused);
}

Result<void> checkHighWater(const build_order_marker::Build& target, const HighWater& water,
                            const build_order::Location& location, FailureOut out) {
  if (water.kind != HighWater::Kind::marked) return {};
  if (build_order_marker::Build::order(target, water.build) != std::strong_ordering::less) return {};
  setRefusal(out, FailureClass::downgrade_refused, errorName(Error::DeployDowngradeRefused), target, water.build,
             location, kStaleRemedy);
  return fail(Error::DeployDowngradeRefused);
}

Result<void> checkVersionOrder(FailureOut out, std::string_view payload_version, std::string_view remote_version) {
  if (!build_order_marker::isSemver(payload_version)) return fail(Error::PayloadVersionUnreadable);
  if (remote_version.size() > 32 || !build_order_marker::isSemver(remote_version)) {
    return fail(Error::RemoteVersionUnreadable);
  }
  if (build_order_marker::semverOrder(payload_version, remote_version) != std::strong_ordering::less) return {};
  setFailure(out, FailureClass::downgrade_refused,
             fmt::format("{}: payload v{} is older than remote v{}. Update or rebuild the selected payload, then "
                         "reconnect.",
                         errorName(Error::DeployDowngradeRefused), payload_version, remote_version));
  return fail(Error::DeployDowngradeRefused);
}

Result<void> checkAppHome(const build_order_marker::Build& target, std::string_view how, std::string_view output,
                          std::string_view errors, const build_order::Location& location, FailureOut out) {
  auto refuse = [&](FailureClass c, Error name, const std::optional<build_order_marker::Build>& incumbent,
                    std::string_view remedy) -> Result<void> {
    setRefusal(out, c, errorName(name), target, incumbent, location, remedy);
    return fail(c == FailureClass::downgrade_refused ? Error::DeployDowngradeRefused : Error::DeployVersionCheckFailed);
  };
  if (!how.empty()) {
    const std::string remedy = fmt::format(
        "This home belongs to Kel.app, and its backend did not run ({}: {}). Open Kel.app on that host to repair the "
        "home, then reconnect.",
        how, trim(errors.substr(0, 120)));
    return refuse(FailureClass::version_check_failed, Error::DeployVersionCheckFailed, std::nullopt, remedy);
  }
  auto observed = version_verbose::parse(output);
  const auto* served = observed ? std::get_if<build_order_marker::Build>(&observed->order) : nullptr;
  if (served == nullptr) {
    return refuse(FailureClass::version_check_failed, Error::DeployVersionCheckFailed, std::nullopt,
                  "This home belongs to Kel.app, and its backend reported no build. Open Kel.app on that host to "
                  "repair the home, then reconnect.");
  }
  const auto order = build_order_marker::Build::order(target, *served);
  if (order == std::strong_ordering::equal && target == *served) return {};
  if (order == std::strong_ordering::equal) {
    return refuse(FailureClass::downgrade_refused, Error::DaemonBuildConflict, *served,
                  "This home belongs to Kel.app, which serves another build of the same order. Use the client build "
                  "Kel.app serves on that host, then reconnect.");
  }
  if (order == std::strong_ordering::less) {
    return refuse(FailureClass::downgrade_refused, Error::DeployDowngradeRefused, *served,
                  "This home belongs to Kel.app, which serves a newer build. Update this client to the build Kel.app "
                  "serves on that host, then reconnect.");
  }
  return refuse(FailureClass::version_check_failed, Error::DeployVersionCheckFailed, *served,
                "This home belongs to Kel.app, which serves an older build. Update Kel.app on that host, then "
                "reconnect.");
}

}  // namespace kel::deploy
