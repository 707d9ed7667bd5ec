// SSH files of a home that older clients and other processes write, fed to
// their readers. The first byte picks the file, the rest is its bytes, in a
// scratch home emptied before each input:
//
//   even  libkel-sessions.json, the older clients' session registry, read
//         by the host table's one-time import (under the writers' lock)
//   odd   a target's cool-off stamp, read as of now
//   0xfe  the host table every verb loads, from the rest cut at NUL bytes:
//         the home's host registry, the client registry, the user's
//         config.toml (left out when its own reader refuses it, since a
//         verb ends the process on one)
//   0xff  what a home forward's listener path holds, by the next byte: 0
//         nothing, 1 a regular file of the rest, 2 a directory, 3 a bound
//         socket (the forward adopts only a socket, by its inode and ctime)
//
// Invariants: an import that creates the host table writes one the table's
// own reader loads, holding the rows it counted; a stamp read twice as of
// the same moment gives the same record; the host table lists the
// registry's routes first, each of the configuration file's hosts once, and
// a route's sessions only on a connected route.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/config.h"
#include "base/env_vars.h"
#include "base/io_ctx.h"
#include "cli/cli_verbs.h"
#include "fuzz_support.h"
#include "ssh/host_config.h"
#include "ssh/ssh_home_forward.h"
#include "ssh/target_cooloff.h"

namespace {

using fuzz_support::require;
namespace hc = kel::host_config;

void clientRegistry(const fuzz_support::Scratch& s, std::string_view bytes) {
  fuzz_support::writeFile(s.file("libkel-sessions.json"), bytes);
  auto lock = hc::Lock::acquire(s.path());
  require(lock.has_value(), "the host table's lock");
  auto outcome = hc::importLocked(s.path(), hc::ImportSources::none());
  if (!outcome || !outcome->created) return;
  auto observed = hc::readObserved(s.path());
  require(observed.has_value() && observed->config.has_value(), "an imported host table loads");
  require(observed->config->hosts.size() == outcome->count, "an imported host table holds the rows counted");
}

void stamp(const fuzz_support::Scratch& s, std::string_view bytes) {
  const std::string path = s.file("stamp");
  fuzz_support::writeFile(path, bytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  require(fd >= 0, "stamp opens");
  const std::int64_t now = kel::io_ctx::systemClock().wallMs();
  const auto first = kel::target_cooloff::readTargetRecord(fd, now);
  (void)::lseek(fd, 0, SEEK_SET);
  const auto second = kel::target_cooloff::readTargetRecord(fd, now);
  ::close(fd);
  require(first == second, "a stamp read twice as of one moment gives one record");
}

void hostTable(const fuzz_support::Scratch& s, std::string_view bytes) {
  std::string_view parts[3];
  for (auto& part : parts) {
    const std::size_t nul = bytes.find('\0');
    part = bytes.substr(0, nul);
    bytes = nul == std::string_view::npos ? std::string_view{} : bytes.substr(nul + 1);
  }
  // The user's configuration lives under HOME, which stays this directory.
  static const bool home_set = ::setenv(kel::env_vars::name(kel::env_vars::Var::HOME).data(), s.path().c_str(), 1) == 0;
  require(home_set, "HOME");
  const std::string home = s.file("home");
  require(::mkdir(home.c_str(), 0700) == 0, "scratch home");
  if (!parts[0].empty()) fuzz_support::writeFile(home + "/" + std::string(hc::kFilename), parts[0]);
  if (!parts[1].empty()) fuzz_support::writeFile(home + "/libkel-sessions.json", parts[1]);
  const std::string config_path = kel::config::defaultConfigPath();
  require(config_path.starts_with(s.path() + "/"), "the configuration under the scratch HOME");
  if (!parts[2].empty()) {
    std::filesystem::create_directories(std::filesystem::path(config_path).parent_path());
    fuzz_support::writeFile(config_path, parts[2]);
    if (!kel::config::loadConfigFrom(config_path)) (void)::unlink(config_path.c_str());
  }
  const auto table = kel::cli_verbs::loadHostTable(home, kel::cli_verbs::RegistryFault::skip);
  require(table.file.has_value(), "the table holds the configuration file");
  require(table.registered <= table.routes.size(), "the registry's routes come first");
  for (std::size_t i = 0; i < table.routes.size(); ++i) {
    const auto& r = table.routes[i];
    require(r.sessions.empty() || r.connected, "sessions only on a connected route");
    if (i >= table.registered) require(table.file->hosts.contains(r.target.name), "a later route is a file's host");
  }
  for (const auto& [alias, h] : table.file->hosts) {
    std::size_t seen = 0;
    for (std::size_t i = table.registered; i < table.routes.size(); ++i) seen += table.routes[i].target.name == alias;
    bool registered = false;
    for (const auto& r : table.registryRoutes()) registered = registered || r.target.name == alias;
    require(seen == (registered ? 0u : 1u), "each file host is a route once");
  }
}

void listenerPath(const fuzz_support::Scratch& s, std::string_view bytes) {
  using State = kel::ssh::HomeForward::PathState;
  const std::string path = s.file("h");
  const int kind = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % 4;
  int bound = -1;
  if (kind == 1) fuzz_support::writeFile(path, bytes.substr(1));
  if (kind == 2) require(::mkdir(path.c_str(), 0700) == 0, "scratch directory");
  if (kind == 3) {
    bound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    require(bound >= 0 && path.size() < sizeof addr.sun_path, "scratch socket");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    require(::bind(bound, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0, "scratch bind");
  }
  auto state = kel::ssh::HomeForward::readPath(path);
  require(state.has_value(), "a path of the home's own directory is read");
  const State::Kind want = kind == 0 ? State::Kind::absent : kind == 3 ? State::Kind::socket : State::Kind::other;
  require(state->kind == want, "the path's kind is what it holds");
  if (kind == 3) {
    struct stat st {};
    require(::stat(path.c_str(), &st) == 0 && state->instance.inode == st.st_ino, "a socket is named by its inode");
    auto instance = kel::ssh::HomeForward::instance(path);
    require(instance.has_value() && instance->has_value() && **instance == state->instance,
            "the socket's instance is the one read");
    ::close(bound);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  const auto& s = fuzz_support::Scratch::get();
  s.clear();
  const std::string_view rest = fuzz_support::text(data + 1, size - 1);
  if (data[0] == 0xff) {
    listenerPath(s, rest);
  } else if (data[0] == 0xfe) {
    hostTable(s, rest);
  } else if ((data[0] & 1) == 0) {
    clientRegistry(s, rest);
  } else {
    stamp(s, rest);
  }
  return 0;
}
