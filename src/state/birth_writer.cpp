#include "state/birth_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/posix_compat.h"
#include "state/host_image.h"

namespace kel::birth_writer {
namespace {

using birth_ledger::Identity;

std::optional<std::string_view> statField(std::string_view rest, int index) {
  // `rest` follows the last ")"; field 3 (the state) has index 0.
  int field = 0;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    if (i == rest.size()) break;
    std::size_t s = i;
    while (i < rest.size() && rest[i] != ' ') ++i;
    if (field++ == index) return rest.substr(s, i - s);
  }
  return std::nullopt;
}

bool holds(const Chain& chain, const Identity& id) {
  for (std::size_t i = 0; i < chain.len; ++i)
    if (chain.ancestors[i] == id) return true;
  return false;
}

}  // namespace

Result<LinuxProcess> linuxProcess(std::int32_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::ProcessIdentityUnknown);
  char buf[4096];
  const posix_compat::Filled got = posix_compat::readUpTo(fd, buf);
  ::close(fd);
  if (got.error != 0 || got.count == sizeof buf) return fail(Error::ProcessIdentityUnknown);
  std::string_view text(buf, got.count);
  auto paren = text.rfind(')');
  if (paren == std::string_view::npos) return fail(Error::ProcessIdentityUnknown);
  auto ppid_text = statField(text.substr(paren + 1), 1);
  if (!ppid_text) return fail(Error::ProcessIdentityUnknown);
  std::int32_t ppid = 0;
  auto [p, ec] = std::from_chars(ppid_text->data(), ppid_text->data() + ppid_text->size(), ppid);
  if (ec == std::errc::result_out_of_range) return fail(Error::Overflow);
  if (ec != std::errc() || p != ppid_text->data() + ppid_text->size() || ppid_text->empty()) {
    return fail(Error::InvalidCharacter);
  }
  auto start = posix_compat::procStartTime(text);
  if (!start) return fail(Error::ProcessIdentityUnknown);
  return LinuxProcess{{*start, pid}, ppid};
}

Result<bool> linuxHostImage(std::int32_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/exe", pid);
  char target[4096];
  ssize_t n = ::readlink(path, target, sizeof target);
  if (n < 1 || n > 4095) return fail(Error::ProcessImageUnknown);
  return host_image::fromPath({target, static_cast<std::size_t>(n)}).has_value();
}

Result<void> Chain::capture() {
  LinuxProcess current = KEL_TRY(linuxProcess(::getpid()));
  process = current;
  len = 0;
  complete = false;
  kel_image = KEL_TRY(linuxHostImage(current.identity.pid));
  for (int step = 0; step < 256; ++step) {
    auto image = linuxHostImage(current.identity.pid);
    if (!image) return {};
    auto again = linuxProcess(current.identity.pid);
    if (!again || !(again->identity == current.identity) || again->parent != current.parent) return {};
    if (*image && len < ancestors.size()) ancestors[len++] = current.identity;
    if (current.parent == 0) {
      complete = true;
      return {};
    }
    auto parent = linuxProcess(current.parent);
    if (!parent || parent->identity.birth > current.identity.birth) return {};
    current = *parent;
  }
  return {};
}

void mergeLinux(Chain& child, const Chain& creator) {
  const Identity& expected = creator.process.identity;
  bool same = child.process.identity == expected;
  if (!same) {
    auto again = linuxProcess(expected.pid);
    if (!again || !(again->identity == expected)) child.complete = false;
  }
  child.complete = child.complete && creator.complete && (same || child.process.parent == expected.pid);
  // Drop the child's own identity, keeping the order of the rest.
  std::uint16_t kept = 0;
  for (std::uint16_t i = 0; i < child.len; ++i) {
    if (child.ancestors[i] == child.process.identity) continue;
    child.ancestors[kept++] = child.ancestors[i];
  }
  child.len = kept;
  for (std::uint16_t i = 0; i < creator.len; ++i) {
    const Identity& a = creator.ancestors[i];
    if (a == child.process.identity) continue;
    if (holds(child, a)) continue;
    if (child.len == child.ancestors.size()) {
      child.complete = false;
      break;
    }
    child.ancestors[child.len++] = a;
  }
}

LinuxPrepared LinuxPrepared::init(birth_ledger::Role role, std::string_view home_path,
                                  std::string_view backing) {
  return initIn({}, role, home_path, backing);
}

LinuxPrepared LinuxPrepared::initIn(std::string_view account_home, birth_ledger::Role role,
                                    std::string_view home_path, std::string_view backing) {
  if (backing.size() > birth_ledger::kMaxBacking) return {Error::NameTooLong};
  Ready ready;
  if (auto r = ready.chain.capture(); !r) return {r.error()};
  auto store = account_home.empty() ? birth_ledger::Store::init()
                                    : birth_ledger::Store::initIn(account_home);
  if (!store) return {store.error()};
  auto fork_store = store->prepareFork();
  if (!fork_store) {
    LinuxPrepared refused{fork_store.error()};
    if (auto r = birth_ledger::directoryRefusal(store->directory.c_str(), fork_store.error()); r.named) refused.unprepared = r;
    return refused;
  }
  ready.store = *fork_store;
  ready.role = role;
  ready.home = birth_ledger::homeDigest(home_path);
  std::memcpy(ready.backing.data(), backing.data(), backing.size());
  ready.backing_len = static_cast<std::uint8_t>(backing.size());
  return {ready};
}

std::expected<void, birth_ledger::Refusal> LinuxPrepared::append() const {
  if (const auto* e = std::get_if<Error>(&state)) {
    if (unprepared) return fail(*unprepared);
    return fail(*e);
  }
  const auto& ready = std::get<Ready>(state);
  Chain child;
  KEL_TRY_VOID(child.capture());
  mergeLinux(child, ready.chain);
  birth_ledger::Root root;
  root.identity = child.process.identity;
  root.backing = {ready.backing.data(), ready.backing_len};
  root.facts = birth_ledger::LinuxFacts{child.list(), child.complete};
  root.role = ready.role;
  root.home = ready.home;
  return ready.store.append(root);
}

}  // namespace kel::birth_writer
