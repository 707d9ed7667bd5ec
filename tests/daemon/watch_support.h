// Shared pieces of the watch tests: a home with an epoch stamp, materialized
// slots and fake session hosts; a supervisor that starts hubs from the built
// kel executable; and a hub client speaking IPC frames of tag 11.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_hash.h"
#include "rpc_test_client.h"
#include "daemon/watch_hub.h"
#include "state/epoch.h"
#include "state/session_state.h"
#include "support/build_paths.h"
#include "support/fake_session_host.h"
#include "support/temp_home.h"

namespace kel::test {

inline std::string bootIdText() {
  auto id = epoch::readBootId();
  return id ? *id : std::string(36, '0');
}

// A home whose daemon state names `names` as materialized slots, each with
// a fake host answering Info on its socket.
class WatchHome {
 public:
  explicit WatchHome(const std::vector<std::string>& names = {}) {
    ::mkdir(dod().c_str(), 0700);
    writeFile(dod() + "/epoch", stamp + "\n");
    session_state::SessionState state;
    for (const auto& n : names) {
      session_state::ShellSlot s;
      s.backing_id = n;
      s.handle = n.substr(0, n.find('.'));
      s.creation_epoch = stamp;
      s.shell_prefix = "pre-" + s.handle;
      s.materialized = true;
      state.shell_slots.push_back(s);
      FakeSessionHost::Options o;
      o.info.pid = ::getpid();
      o.info.cmd = "/bin/sh";
      o.info.cwd = "/tmp/" + n;
      o.info.created_at = 1000;
      o.info.clients_len = 1;
      hosts.push_back(std::make_unique<FakeSessionHost>(dod() + "/" + n, o));
    }
    writeFile(home.file("keld-state.json"), *session_state::serializeDaemonDoc(state));
  }
  std::string dod() const { return home.path() + "/dod"; }
  std::string hubSock() const { return dod() + "/watch/hub.sock"; }

  TempHome home;
  std::string stamp = bootIdText() + "~" + std::string(32, 'c');
  std::vector<std::unique_ptr<FakeSessionHost>> hosts;
};

// The built kel executable, held open the way the daemon holds its own.
inline watch_hub::Image kelImage() {
  watch_hub::Image image;
  image.file = fs_compat::File(::open(KEL_BINARY, O_RDONLY | O_CLOEXEC));
  auto id = build_hash::fileIdentity(image.file.handle());
  EXPECT_TRUE(id.has_value());
  if (id) image.identity = *id;
  auto digest = build_hash::hashFile(KEL_BINARY);
  EXPECT_TRUE(digest.has_value());
  if (digest) image.digest = *digest;
  return image;
}

// Frames of tag 11 on a hub connection.
class HubClient : public FrameSocket {
 public:
  explicit HubClient(int fd) : FrameSocket(fd) {}
  static std::optional<HubClient> dial(const std::string& path, Peer peer = Peer::own) {
    int fd = dialUnix(path, peer);
    if (fd < 0) return std::nullopt;
    return HubClient(fd);
  }
  void send(std::string_view payload, std::uint8_t tag = 11) {
    std::string f(1, char(tag));
    auto n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) f += char((n >> (8 * i)) & 0xFF);
    f.append(3, '\0');
    f += payload;
    sendAll(f);
  }
  // None at end of stream (or after the receive timeout).
  std::optional<std::string> read() {
    char h[8];
    if (!readExact(h, 8)) return std::nullopt;
    std::uint32_t n = 0;
    std::memcpy(&n, h + 1, 4);
    std::string p(n, '\0');
    if (n && !readExact(p.data(), n)) return std::nullopt;
    return p;
  }
};

inline std::string procComm(pid_t pid) {
  std::string c = readFile("/proc/" + std::to_string(pid) + "/comm");
  while (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

inline bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace kel::test
