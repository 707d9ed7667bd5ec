/*
 * Turns the policy file into one Snapshot for a session home and vets the socket that snapshot
 * names. load finds the account home, loadFrom opens and checks the file, and parse judges its
 * text. Problems along that path do not come back as errors but as a snapshot with status invalid
 * and a Failure. admissionPath is separate: it runs per connection, because the file system may
 * have changed since the snapshot was taken.
 */
#include "agent/host_signing_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <vector>

#include "agent_gate/home_agent_wire.h"
#include "base/account_home.h"
#include "base/errno_error.h"
#include "base/home_dirs.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/strict_json.h"

namespace kel::host_signing_policy {

namespace {

using strict_json::Value;

Snapshot invalid(std::string home, Failure f) {
  Snapshot s;
  s.home = std::move(home);
  s.status = Snapshot::Status::invalid;
  s.failure = f;
  return s;
}

// The whole text must be consumed, so "1.0" and "1e3" give nothing, as do "-1" and 4294967296,
// which do not fit the type.
std::optional<std::uint32_t> u32Of(const Value& v) {
  if (v.kind != Value::Kind::Number) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ec != std::errc{} || end != v.text.data() + v.text.size()) return std::nullopt;
  return n;
}

// Exactly these members, each of its kind.
bool shaped(const Value& obj, std::initializer_list<std::pair<std::string_view, Value::Kind>> keys) {
  // With the member count equal to the number of keys and each key found below, there is no room
  // for an unknown member.
  if (obj.kind != Value::Kind::Object || obj.count != keys.size()) return false;
  for (const auto& [name, kind] : keys) {
    const Value* v = obj.find(name);
    if (!v || v->kind != kind) return false;
  }
  return true;
}

// A path that does not resolve is kept as given, so a home that does not exist yet can still be
// matched by its text.
std::string realOr(std::string_view path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(std::string(path).c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string(path);
}

}  // namespace

std::string_view failureName(Failure f) {
  // Indexed by the enum's value, so the order must follow Failure exactly; a new failure needs its
  // name at the same position.
  static constexpr std::string_view kNames[] = {
      "account_unavailable", "unreadable",          "not_regular",      "wrong_owner",
      "wrong_mode",          "oversized",           "invalid_document", "unsupported_version",
      "account_mismatch",    "invalid_home",        "invalid_socket",   "recursive_socket"};
  return kNames[static_cast<std::size_t>(f)];
}

std::string_view statusName(Snapshot::Status s) {
  // The same rule holds here, with Snapshot::Status numbered 0 to 3.
  static constexpr std::string_view kNames[] = {"absent", "disabled", "invalid", "enabled"};
  return kNames[static_cast<std::size_t>(s)];
}

bool validPath(std::string_view path) { return home_agent_wire::validPath(path); }

// The whole document is judged, not just the caller's entry: a bad path or consent in another
// home's entry makes the policy invalid for this home too.
Snapshot parse(std::string_view bytes, uid_t euid, std::string_view session_home) {
  const std::string home(session_home);
  if (bytes.size() > kDocumentMax) return invalid(home, Failure::oversized);
  if (!strict_json::validUtf8(bytes) || !strict_json::bounded(bytes, 4)) return invalid(home, Failure::invalid_document);
  auto tree = strict_json::parseTree(bytes);
  if (!tree) return invalid(home, Failure::invalid_document);
  const Value& root = tree->root();
  using K = Value::Kind;
  // Shapes are checked first, here and for the entries below, so the later find calls can be
  // dereferenced without a null test.
  if (!shaped(root, {{"version", K::Number}, {"account_uid", K::Number}, {"homes", K::Array}}))
    return invalid(home, Failure::invalid_document);
  const Value& homes = *root.find("homes");
  for (std::size_t i = 0; i < homes.count; ++i) {
    if (!shaped(homes.items[i],
                {{"session_home", K::String}, {"enabled", K::Bool}, {"agent_socket", K::String}, {"consent", K::String}}))
      return invalid(home, Failure::invalid_document);
  }
  const auto version = u32Of(*root.find("version"));
  const auto uid = u32Of(*root.find("account_uid"));
  if (!version || !uid) return invalid(home, Failure::invalid_document);
  // The version is looked at only after the shape, so a later version with other members is
  // reported as invalid_document, not as unsupported_version.
  if (*version != 1) return invalid(home, Failure::unsupported_version);
  if (*uid != euid) return invalid(home, Failure::account_mismatch);
  if (homes.count > kHomesMax) return invalid(home, Failure::invalid_document);
  const Value* mine = nullptr;
  std::vector<std::string_view> seen;
  for (std::size_t i = 0; i < homes.count; ++i) {
    const Value& e = homes.items[i];
    const std::string_view entry_home = e.find("session_home")->text;
    if (!validPath(entry_home)) return invalid(home, Failure::invalid_home);
    if (!validPath(e.find("agent_socket")->text)) return invalid(home, Failure::invalid_socket);
    if (e.find("consent")->text != kConsent) return invalid(home, Failure::invalid_document);
    // Two entries for one home are refused even when they are identical, so the result never
    // depends on which comes first. The scan is quadratic, but the count was limited to kHomesMax
    // above.
    for (auto s : seen)
      if (s == entry_home) return invalid(home, Failure::invalid_document);
    seen.push_back(entry_home);
    // The loop goes on after a match so that the remaining entries are still checked.
    if (entry_home == session_home) mine = &e;
  }
  Snapshot s;
  s.home = home;
  // No entry for this home leaves the default status, absent, which differs from an entry that is
  // present and switched off.
  if (!mine) return s;
  if (!mine->find("enabled")->boolean) {
    s.status = Snapshot::Status::disabled;
    return s;
  }
  s.status = Snapshot::Status::enabled;
  s.agent_socket = std::string(mine->find("agent_socket")->text);
  return s;
}

Snapshot loadFrom(std::optional<std::string_view> account_home, std::string_view session_home, bool denied) {
  // Resolved first because parse compares text: a home reached through a symbolic link matches
  // only an entry that holds its real path.
  std::string home = realOr(session_home);
  // Comes before the account test, so a denied shell is disabled even when the account is
  // unavailable.
  if (denied) {
    Snapshot s;
    s.home = std::move(home);
    s.status = Snapshot::Status::disabled;
    return s;
  }
  if (!account_home || !validPath(*account_home)) return invalid(home, Failure::account_unavailable);
  const std::string file = std::string(*account_home) + "/" + std::string(kRelativePath);
  auto opened = private_file::openOwnedAt(AT_FDCWD, file.c_str(), O_RDONLY);
  if (!opened) {
    // A missing file means no policy was given, so the status is absent and not invalid.
    if (opened.error() == Error::FileNotFound) {
      Snapshot s;
      s.home = std::move(home);
      return s;
    }
    if (opened.error() == Error::PrivateFileNotRegular) return invalid(home, Failure::not_regular);
    if (opened.error() == Error::PrivateFileNotPrivate) return invalid(home, Failure::wrong_owner);
    return invalid(home, Failure::unreadable);
  }
  const int fd = *opened;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The checks use the open descriptor and not the path, so they describe the same file that is
  // read below, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return invalid(home, Failure::unreadable);
  if (!S_ISREG(st.st_mode)) return invalid(home, Failure::not_regular);
  if (st.st_uid != ::geteuid()) return invalid(home, Failure::wrong_owner);
  // The mode must be exactly 0600: a stricter 0400 fails too, as does a set-user-ID or sticky bit,
  // which the 07777 mask keeps in view.
  if ((st.st_mode & 07777) != 0600) return invalid(home, Failure::wrong_mode);
  // One byte more than the limit is asked for. A larger file then fills 16,385 bytes, which parse
  // reports as oversized, where a read of 16,384 would cut it off unnoticed.
  std::string bytes(kDocumentMax + 1, '\0');
  const posix_compat::Filled got = posix_compat::readUpTo(fd, bytes);
  if (got.error != 0) return invalid(home, Failure::unreadable);
  bytes.resize(got.count);
  return parse(bytes, ::geteuid(), home);
}

Snapshot load(std::string_view session_home, bool denied) {
  if (denied) return loadFrom(std::nullopt, session_home, true);
  auto account = account_home::lookupUid(::geteuid());
  // The view points into account, which lives until the call returns; the snapshot holds strings
  // of its own.
  return loadFrom(account ? std::optional<std::string_view>(*account) : std::nullopt, session_home, false);
}

// Judges text alone and touches no file. For "/home/u/agent/x.sock" the last component is "x.sock"
// and the parent's name is "agent", so the second test matches.
bool recursive(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  const auto pslash = parent.rfind('/');
  const std::string_view parent_name = pslash == std::string_view::npos ? parent : parent.substr(pslash + 1);
  if (last == "agent.sock") return true;
  if (parent_name == home_dirs::kAgent.name && last.ends_with(".sock")) return true;
  // A prefix test on the whole parent, so deeper directories count as well:
  // "/tmp/ssh-ab/c/agent.1" is recursive.
  const bool ssh_dir = parent.starts_with("/tmp/ssh-") || parent.starts_with("/private/tmp/ssh-");
  return ssh_dir && last.starts_with("agent.") && last.size() >= 6;
}

Result<std::string> admissionPath(std::string_view socket, std::string_view own_socket) {
  // Links are resolved first so that the tests below see the real place; a link with a harmless
  // name cannot hide an "agent.sock".
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(std::string(socket).c_str(), nullptr), &std::free);
  if (!real) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  const std::string path(real.get());
  // The longest path let through is 107 bytes, which with its terminating zero fills 108.
  if (!validPath(path) || path.size() >= 108) return fail(Error::InvalidSocketPath);
  if (recursive(path)) return fail(Error::RecursiveSocket);
  struct stat st {}, own {};
  // lstat does not follow a link, so if the last component became one after the resolution it is
  // refused as not being a socket.
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid() || !S_ISSOCK(st.st_mode))
    return fail(Error::InvalidSocketPath);
  // If the shell's own socket cannot be examined the comparison below is impossible, so the
  // connection is refused.
  if (::stat(std::string(own_socket).c_str(), &own) != 0) return fail(Error::InvalidSocketPath);
  // Device and inode together identify the file, which catches the shell's own socket under
  // another name, such as a hard link.
  if (st.st_dev == own.st_dev && st.st_ino == own.st_ino) return fail(Error::RecursiveSocket);
  return path;
}

}  // namespace kel::host_signing_policy
