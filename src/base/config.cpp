#include "base/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/assert.h"
#include "base/env_vars.h"
#include "base/fs_compat.h"
#include "base/posix_compat.h"
#include "base/toml.h"

namespace kel::config {

namespace {

constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kFileMax = 1 << 20;
constexpr std::string_view kSuffix = "/.config/kel/config.toml";

std::optional<std::string> accountHome() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !pw.pw_dir || !*pw.pw_dir) return std::nullopt;
    return std::string(pw.pw_dir);
  }
}

bool validTerm(std::string_view t) {
  if (t.size() > 32) return false;
  for (char c : t) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string defaultConfigPath() {
  if (auto home = env_vars::get(env_vars::Var::HOME); home && home->size() + kSuffix.size() < kPathMax) {
    return std::string(*home) + std::string(kSuffix);
  }
  if (auto home = accountHome(); home && home->size() + kSuffix.size() < kPathMax) {
    return *home + std::string(kSuffix);
  }
  return "/tmp/kel-config.toml";
}

Result<KelConfig> loadConfigFrom(std::string_view path) {
  KEL_ASSERT(!path.empty() && path.front() == '/');
  // O_NONBLOCK: a named pipe at the name is opened at once and refused as
  // not regular below instead of stalling every verb; it changes nothing
  // for a regular file. A link is followed: the user's own config file may
  // live in a dotfiles checkout.
  auto fd = posix_compat::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
  if (!fd) {
    if (fd.error() == Error::FileNotFound) return KelConfig{};
    return fail(Error::InvalidConfig);
  }
  fs_compat::File owner(*fd);  // closes it on every return
  auto st = posix_compat::fstat(*fd);
  if (!st || !S_ISREG(st->st_mode) || st->st_uid != ::geteuid() || (st->st_mode & 022) != 0) {
    return fail(Error::InvalidConfig);
  }
  // Sized by the file (one byte over, to see it grow); grown up to one byte
  // past the limit only for a file that grows while it is read.
  std::string text(std::min<std::size_t>(static_cast<std::size_t>(st->st_size), kFileMax) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (text.size() > kFileMax) break;
      text.resize(std::min(text.size() * 2, kFileMax + 1));
    }
    auto n = posix_compat::read(*fd, std::span<char>(text.data() + got, text.size() - got));
    if (!n) return fail(Error::InvalidConfig);
    if (*n == 0) break;
    got += *n;
  }
  if (got > kFileMax) return fail(Error::InvalidConfig);
  text.resize(got);

  auto doc = toml::parseWithErrMsg(text, nullptr);
  if (!doc) return fail(doc.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidConfig);
  KelConfig config;
  auto hosts_it = doc->root.find("hosts");
  if (hosts_it == doc->root.end() || !hosts_it->second.table()) return config;
  for (const auto& [alias, value] : *hosts_it->second.table()) {
    const toml::Table* t = value.table();
    if (!t) continue;
    HostConfig host;
    auto get = [&](std::string_view key) -> const toml::Value* {
      auto it = t->find(key);
      return it == t->end() ? nullptr : &it->second;
    };
    if (const auto* v = get("ssh"); v && v->string()) host.ssh = *v->string();
    if (const auto* v = get("project_root"); v && v->string()) host.project_root = *v->string();
    if (const auto* v = get("forward_agent"); v && v->boolean()) host.forward_agent = *v->boolean();
    if (const auto* v = get("term")) {
      if (!v->string() || !validTerm(*v->string())) return fail(Error::InvalidConfig);
      if (!v->string()->empty()) host.term = *v->string();
    }
    config.hosts.emplace(alias, std::move(host));
  }
  return config;
}

}  // namespace kel::config
