// A real OpenSSH server on 127.0.0.1 for tests of the remote road: a free
// high port, fresh host and client keys and configs in a temporary
// directory (key-only, no PAM, StrictModes off), and a client ssh_config
// that names the server "box" (it passes SHLVL=1, so the account's bash
// start-up files are not read for remote commands). As root it creates
// /run/sshd, without which sshd refuses to start. The server runs as a child of the test and is
// stopped (and the directory removed) when the fixture dies, or ended by a
// watcher when the test process dies without its fixture's destructor. Beside it runs
// what most users have: a real ssh-agent holding the login key, which the
// client config lets ssh use (its IdentityFile stays, so a client without
// the agent still logs in); `useAgent` puts it in the environment as a
// user's login does, and the agent ends with the fixture. A client that
// binds kWithholdingAddress (BindAddress in its config) meets the same
// server as one that withholds agent forwarding.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/env_guard.h"
#include "support/real_ssh_agent.h"

namespace kel::test {

class LoopbackSshd {
 public:
  // The client address the server withholds agent forwarding from.
  static constexpr const char* kWithholdingAddress = "127.0.0.2";

  // `user`: the account to log in as (this process's own when empty); such
  // an account may set its own environment in ~/.ssh/environment.
  // `host_keys`: private host-key files to serve instead of a fresh one (for
  // tests that need the machine's own host keys on the wire).
  explicit LoopbackSshd(std::string user = {}, std::vector<std::string> host_keys = {}) {
    char tmpl[] = "/tmp/kel-sshd-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const bool other_user = !user.empty();
    if (other_user) ::chmod(dir_.c_str(), 0755);
    user_ = other_user ? user : ::getpwuid(::geteuid())->pw_name;
    if (::geteuid() == 0) {
      ::mkdir("/run/sshd", 0755);
    }
    if (!run("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/host_key") ||
        !run("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/client_key")) {
      error_ = "ssh-keygen failed";
      return;
    }
    std::filesystem::copy_file(dir_ + "/client_key.pub", dir_ + "/authorized_keys");
    // sshd reads the keys as the account that logs in.
    ::chmod((dir_ + "/authorized_keys").c_str(), other_user ? 0644 : 0600);
    if (host_keys.empty()) host_keys.push_back(dir_ + "/host_key");
    // The port is free when it is picked but not reserved: another process
    // may bind it before sshd does, and then sshd exits ("Address already in
    // use") while the port accepts connections of that other listener. The
    // server is ready only once sshd itself listens there; one that could not
    // bind is started again on another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = freePort();
      writeConfigs(host_keys, other_user);
      pid_ = ::fork();
      if (pid_ == 0) {
        ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir_ + "/sshd_config").c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
      }
      guard_ = pid_ > 0 ? std::make_unique<EndsWithThisProcess>(pid_) : nullptr;
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        if (listensHere()) {
          ready_ = startAgent();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid_ > 0) {
        error_ = "sshd did not listen within 30 s";
        return;
      }
    }
    error_ = "sshd exited at start";
  }
  ~LoopbackSshd() {
    agent_.reset();
    guard_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LoopbackSshd(const LoopbackSshd&) = delete;
  LoopbackSshd& operator=(const LoopbackSshd&) = delete;

  // Runs ssh as a user with an agent does: SSH_AUTH_SOCK names the fixture's
  // agent and KEL_AGENT is unset (both put back when `env` dies).
  void useAgent(EnvGuard& env) const {
    env.set("SSH_AUTH_SOCK", agentSocket());
    env.unset("KEL_AGENT");
  }
  // The same for a child's environment list.
  std::string agentVar() const { return "SSH_AUTH_SOCK=" + agentSocket(); }
  // The agent's socket.
  std::string agentSocket() const { return agent_ ? agent_->path() : std::string(); }

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  std::string config() const { return dir_ + "/ssh_config"; }
  const std::string& user() const { return user_; }
  int port() const { return port_; }
  // The server's process.
  pid_t pid() const { return pid_; }

 private:
  static bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
  // An ssh-agent on <dir>/agent.sock (ready within its own 10 s deadline)
  // holding the login key, offered by the client config. False (with
  // error()) when any step fails.
  bool startAgent() {
    agent_ = std::make_unique<RealSshAgent>(dir_ + "/agent.sock");
    if (!agent_->ready()) {
      error_ = "ssh-agent did not listen within 10 s";
      return false;
    }
    if (!agent_->addKey(dir_ + "/client_key")) {
      error_ = "ssh-add of the login key failed";
      return false;
    }
    with_agent_ = true;
    writeClientConfig();
    return true;
  }
  void writeConfigs(const std::vector<std::string>& host_keys, bool other_user) {
    {
      std::ofstream c(dir_ + "/sshd_config");
      c << "Port " << port_ << "\nListenAddress 127.0.0.1\n";
      for (const auto& k : host_keys) c << "HostKey " << k << "\n";
      c << "AuthorizedKeysFile " << dir_ << "/authorized_keys\nPidFile " << dir_ << "/sshd.pid\n"
        << "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
        << "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nAllowUsers " << user_ << "\n"
        << "LogLevel ERROR\nMaxStartups 100\nMaxSessions 100\nAcceptEnv SHLVL\n"
        // The classic elliptic-curve exchange: the post-quantum hybrid that
        // OpenSSH offers first cost each new connection's client some 50 ms
        // of CPU, nine times this one, and the suite opens thousands.
        << "KexAlgorithms curve25519-sha256,curve25519-sha256@libssh.org\n"
        << (other_user ? "PermitUserEnvironment yes\n" : "")
        // Last: a Match block holds to the end of the file.
        << "Match Address " << kWithholdingAddress << "\n  AllowAgentForwarding no\n";
    }
    writeClientConfig();
  }
  void writeClientConfig() const {
    std::ofstream c(dir_ + "/ssh_config");
    c << "Host box loop\n  HostName 127.0.0.1\n  Port " << port_ << "\n  User " << user_ << "\n"
      << "  IdentityFile " << dir_ << "/client_key\n  IdentitiesOnly yes\n"
      << (with_agent_ ? "" : "  IdentityAgent none\n")
      << "  UserKnownHostsFile " << dir_ << "/known_hosts\n  StrictHostKeyChecking no\n"
      << "  BatchMode yes\n  LogLevel ERROR\n"
      // bash reads ~/.bashrc for a command sshd starts unless it believes
      // it is nested; the account's own start-up files are none of the
      // tests' business (and may wait for things that are not there).
      << "  SetEnv SHLVL=1\n";
  }
  static int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }
  // Whether our sshd holds a socket listening on 127.0.0.1:port_: the
  // listening row of /proc/net/tcp for the port, whose socket inode is one
  // of sshd's descriptors.
  bool listensHere() const {
    char want[16];
    std::snprintf(want, sizeof want, "0100007F:%04X", static_cast<unsigned>(port_));
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::string inode;
    while (std::getline(tcp, line)) {
      std::istringstream row(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, ino;
      if (!(row >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> ino)) continue;
      if (local == want && state == "0A") inode = ino;
    }
    if (inode.empty()) return false;
    const std::string link = "socket:[" + inode + "]";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      std::error_code rec;
      if (std::filesystem::read_symlink(e.path(), rec).string() == link) return true;
    }
    return false;
  }

  std::string dir_;
  std::string user_;
  std::string error_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
  bool with_agent_ = false;
  std::unique_ptr<RealSshAgent> agent_;
  // Declared after pid_: it ends the server should this process die first.
  std::unique_ptr<EndsWithThisProcess> guard_;
};

}  // namespace kel::test
