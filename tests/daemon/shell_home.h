// A home for the shell-method tests: an epoch stamp, slots written into
// keld-state.json, the state store claimed, the real server running, and on
// request a spawner of real session hosts (/bin/sh under a pseudo-terminal).
// Header only, for this folder's tests.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/daemon_state.h"
#include "rpc_test_client.h"
#include "session_host/cfg.h"
#include "session_host/host_loop.h"
#include "session_host/host_record.h"
#include "session_host/ipc.h"
#include "state/session_state.h"
#include "support/own_peer.h"
#include "state/watch.h"
#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/no_kill_receipts.h"
#include "support/shell_hosts.h"
#include "support/temp_home.h"

namespace kel::test {

using session_state::ShellSlot;

inline std::string bootId() { return readFile("/proc/sys/kernel/random/boot_id").substr(0, 36); }
inline const std::string kSlotToken = "0123456789abcdef0123456789abcdef";
// The epoch stamp every ShellHome writes.
inline std::string homeStamp() { return bootId() + "~" + std::string(32, 'c'); }

inline shell_birth::Record preparedBirth() {
  shell_birth::Record r;
  r.phase = shell_birth::Prepared{shell_birth::Unavailable{shell_birth_protocol::Reason::unsupported}};
  return r;
}

// A home with an epoch stamp, the given slots in keld-state.json, its state
// store claimed and the server running.
class ShellHome {
 public:
  explicit ShellHome(std::vector<ShellSlot> slots = {}, bool spawner = false, const char* persist_ms = "0",
                     const session_liveness::WorkloadReceipts& receipts = test::noKillReceipts()) {
    ::mkdir(dod().c_str(), 0700);
    writeFile(dod() + "/epoch", stamp);
    session_state::SessionState state;
    state.shell_slots = std::move(slots);
    writeFile(home.file("keld-state.json"), *session_state::serializeDaemonDoc(state));
    if (spawner) {
      // The hosts' shells start quietly; persistence is off unless asked for.
      env.set("PS1", "P> ");
      env.unset("ENV");
      env.set("KEL_PERSIST_INTERVAL_MS", persist_ms);
      hosts = std::make_unique<HostSpawner>(home.path(), bareHost);
    }
    auto claimed = daemon_state::claim(home.path());
    EXPECT_TRUE(claimed) << errorName(claimed.error());
    store = claimed ? *claimed : nullptr;
    served = std::make_unique<ServedHome>(home.path(), 16, 5000, receipts);
  }
  ~ShellHome() {
    served.reset();
    daemon_state::release(store);
  }
  std::string dod() const { return home.path() + "/dod"; }
  std::string sock(const std::string& id) const { return dod() + "/" + id; }
  std::string call(std::uint8_t method, const std::string& payload) const { return served->call(method, payload); }
  std::vector<ShellSlot> slots() const { return *store->snapshotShellSlots(); }
  session_state::SessionState disk() const { return *session_state::readDaemonState(home.path()); }
  ShellSlot slot(const std::string& id, bool materialized = true) const { return makeSlot(id, materialized); }
  ShellSlot successor(const std::string& id, const std::string& from) const { return makeSuccessor(id, from); }
  static ShellSlot makeSlot(const std::string& id, bool materialized = true) {
    ShellSlot s;
    s.backing_id = id;
    s.handle = id.substr(0, id.find('.'));
    s.creation_epoch = homeStamp();
    s.materialized = materialized;
    if (!materialized) {
      s.release_token = kSlotToken;
      s.birth = preparedBirth();
    }
    return s;
  }
  static ShellSlot makeSuccessor(const std::string& id, const std::string& from) {
    ShellSlot s = makeSlot(id, false);
    s.resurrected_from = from;
    return s;
  }

  test::EnvGuard env{"PS1", "ENV", "KEL_PERSIST_INTERVAL_MS"};
  TempHome home;
  std::string stamp = homeStamp();
  std::unique_ptr<HostSpawner> hosts;
  daemon_state::Store* store = nullptr;
  std::unique_ptr<ServedHome> served;
};

// One session-host connection: frames out, output frames gathered; none
// (ok() false) to a listener of another account.
class HostConn {
 public:
  explicit HostConn(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !peerIsThisAccount(fd_)) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    auto r = ipc::encodeResize(ipc::Resize{24, 80, 0, 0});
    if (!ipc::send(fd_, ipc::Tag::Init, std::string_view(r.data(), r.size()))) output += "[init not sent]";
  }
  ~HostConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void type(std::string_view text) {
    if (!ipc::send(fd_, ipc::Tag::Input, text)) output += "[input not sent]";
  }
  // Reads until the output holds `needle` or 30 s passed.
  bool waitFor(std::string_view needle) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (output.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        output += n == 0 ? "[eof]" : "[read error " + std::to_string(errno) + "]";
        return false;
      }
      raw_.append(buf, static_cast<std::size_t>(n));
      while (raw_.size() >= ipc::kHeaderSize) {
        std::uint32_t len = 0;
        std::memcpy(&len, raw_.data() + 1, 4);
        if (raw_.size() < ipc::kHeaderSize + len) break;
        if (static_cast<std::uint8_t>(raw_[0]) == static_cast<std::uint8_t>(ipc::Tag::Output))
          output += raw_.substr(ipc::kHeaderSize, len);
        raw_.erase(0, ipc::kHeaderSize + len);
      }
    }
    return true;
  }
  std::string output;

 private:
  int fd_ = -1;
  std::string raw_;
};

}  // namespace kel::test
