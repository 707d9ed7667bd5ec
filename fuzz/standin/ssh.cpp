// A stand-in for the OpenSSH client, for the SSH owner service's fuzz target:
// the service pins it as the creator of its masters and runs it as it runs
// ssh, and it answers without a network, the same way every time.
//
//   -G HOST            prints a fixed configuration (user, hostname, port)
//   -M -S PATH ...     the master: listens on PATH until a client sends it
//                      the exit byte, it is signalled, or the process that
//                      started it ends; it removes PATH as it goes
//   -S PATH -O check   "Master running (pid=N)" when a master listens there
//   -S PATH -O exit    sends that master the exit byte
//   -S PATH ... HOST COMMAND
//                      a session over the master: "true" exits 0, and the
//                      look at a home's live backing ids lists none
// Everything else, and a session with no master listening, exits 255 as
// ssh does when it cannot connect.
//
// It is built without coverage or sanitizers: the replays name one profile
// file for the whole target, which a child writing its own at exit would
// overwrite. It ends with _exit for the same reason.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kExitByte = 'x';

// ssh's options that take a value.
bool takesValue(char c) { return std::strchr("BbcDEeFIiJLlmOoPpQRSWw", c) != nullptr; }

struct Words {
  bool config_dump = false;  // -G
  bool master = false;       // -M
  std::string socket;        // -S
  std::string operation;     // -O
  std::vector<std::string> rest;  // the host, then the remote command
};

Words parse(int argc, char** argv) {
  Words w;
  int i = 1;
  for (; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-' || a[1] == '\0') break;
    if (std::strcmp(a, "--") == 0) {
      ++i;
      break;
    }
    for (const char* p = a + 1; *p; ++p) {
      if (*p == 'G') w.config_dump = true;
      if (*p == 'M') w.master = true;
      if (!takesValue(*p)) continue;
      const char* value = p[1] ? p + 1 : (i + 1 < argc ? argv[++i] : "");
      if (*p == 'S') w.socket = value;
      if (*p == 'O') w.operation = value;
      break;
    }
  }
  for (; i < argc; ++i) w.rest.emplace_back(argv[i]);
  return w;
}

[[noreturn]] void finish(int status, const std::string& err = {}) {
  if (!err.empty()) (void)!::write(2, err.data(), err.size());
  ::_exit(status);
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) finish(255, "ControlPath too long\r\n");
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// A connection to the master at `path`, or -1.
int dialMaster(const std::string& path) {
  if (path.empty()) return -1;
  const sockaddr_un a = addressOf(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

[[noreturn]] void noMaster(const std::string& path) {
  finish(255, "Control socket connect(" + path + "): No such file or directory\r\n");
}

const char* socket_path = nullptr;
void onSignal(int) {
  if (socket_path) ::unlink(socket_path);
  ::_exit(0);
}

[[noreturn]] void runMaster(const Words& w) {
  if (w.socket.empty()) finish(255, "no ControlPath\r\n");
  // The process that started it: a master outlives no fuzzing run.
  const int parent = static_cast<int>(::syscall(SYS_pidfd_open, ::getppid(), 0));
  // Bound under a name of its own and listening before it is linked to the
  // control path, as ssh does: a client that finds the path finds a master
  // that answers, and a path already taken is refused.
  const std::string bound = w.socket + ".standin";
  const sockaddr_un a = addressOf(bound);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(bound.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::link(bound.c_str(), w.socket.c_str()) != 0) {
    ::unlink(bound.c_str());
    finish(255, "ControlSocket " + w.socket + " already exists, disabling multiplexing\r\n");
  }
  ::unlink(bound.c_str());
  socket_path = w.socket.c_str();
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  for (int s : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(s, &sa, nullptr);
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {parent, POLLIN, 0}};
    if (::poll(p, parent >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (parent >= 0 && p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    char b = 0;
    const ssize_t n = ::read(c, &b, 1);
    ::close(c);
    if (n == 1 && b == kExitByte) break;
  }
  ::unlink(w.socket.c_str());
  finish(0);
}

[[noreturn]] void runOperation(const Words& w) {
  const int fd = dialMaster(w.socket);
  if (fd < 0) noMaster(w.socket);
  if (w.operation == "check") {
    ucred peer{};
    socklen_t len = sizeof peer;
    (void)::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len);
    finish(0, "Master running (pid=" + std::to_string(peer.pid) + ")\r\n");
  }
  if (w.operation == "exit") {
    (void)!::write(fd, &kExitByte, 1);
    finish(0, "Exit request sent.\r\n");
  }
  finish(0);
}

[[noreturn]] void runSession(const Words& w) {
  const int fd = dialMaster(w.socket);
  if (fd < 0) noMaster(w.socket.empty() ? "none" : w.socket);
  ::close(fd);
  std::string command;
  for (std::size_t i = 1; i < w.rest.size(); ++i) command += (i > 1 ? " " : "") + w.rest[i];
  if (command == "true" || command.find("--backing-ids") != std::string::npos) finish(0);
  finish(255, "stand-in ssh runs no such command\r\n");
}

}  // namespace

int main(int argc, char** argv) {
  const Words w = parse(argc, argv);
  if (w.config_dump) {
    const std::string host = w.rest.empty() ? "" : w.rest[0];
    const std::string config = "host " + host + "\nuser kel\nhostname " + host +
                               "\nport 22\nconnecttimeout none\nidentityagent SSH_AUTH_SOCK\n";
    (void)!::write(1, config.data(), config.size());
    finish(0);
  }
  if (w.master) runMaster(w);
  if (!w.operation.empty()) runOperation(w);
  if (w.rest.size() >= 2) runSession(w);
  finish(255, "ssh: Could not resolve hostname: Name or service not known\r\n");
}
