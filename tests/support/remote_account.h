// The far side of the remote road for tests that run as root: a throwaway
// login account whose home (<root>/rhome) lies in a private temporary
// directory, so whatever kel leaves there (~/.kel-t, ~/.terminfo) goes with
// the test, and the loopback sshd that logs in as it, with its ssh-agent
// holding the login key. Its remote commands get PATH=/usr/bin:/bin through
// ~/.ssh/environment. The account, its files and the server go when the
// object dies. Tests that are not root cannot make the account; ready()
// then stays false.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "support/build_paths.h"
#include "support/loopback_sshd.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace kel::test {

class RemoteAccount {
 public:
  // `stem`: the account is named <stem><pid> (a stem of at most 5
  // characters keeps the name within the 8 that ps and ls show whole).
  explicit RemoteAccount(const std::string& stem) {
    if (::geteuid() != 0) {
      error_ = "needs root to create the remote account";
      return;
    }
    char tmpl[] = "/tmp/kel-remote-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0755);
    user_ = stem + std::to_string(::getpid() % 100000);
    shell("userdel -f " + user_ + " >/dev/null 2>&1");
    if (!shell("useradd -M -d " + home() + " -s /bin/sh " + user_ + " && usermod -p '*' " + user_)) {
      error_ = "useradd failed";
      return;
    }
    made_ = true;
    std::filesystem::create_directories(home() + "/.ssh");
    writeFile(home() + "/.ssh/environment", "PATH=/usr/bin:/bin\n");
    chownToUser(home());
    sshd_ = std::make_unique<LoopbackSshd>(user_);
    if (!sshd_->ready()) error_ = sshd_->error();
  }
  ~RemoteAccount() {
    sshd_.reset();
    if (made_) {
      // Nothing the account ran outlives it (a shell's session host, its
      // shell): an orphan of a deleted account shows under the next one
      // given the same uid, as if that account's own.
      (void)waitUntil(
          [&] {
            (void)shell("pkill -KILL -u " + user_ + " >/dev/null 2>&1");
            return !shell("pgrep -u " + user_ + " >/dev/null 2>&1");
          },
          std::chrono::seconds(10));
      shell("userdel -f " + user_ + " >/dev/null 2>&1");
    }
    if (!root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }
  RemoteAccount(const RemoteAccount&) = delete;
  RemoteAccount& operator=(const RemoteAccount&) = delete;

  bool ready() const { return sshd_ && sshd_->ready(); }
  const std::string& error() const { return error_; }
  const LoopbackSshd& sshd() const { return *sshd_; }
  // The private directory above the account's home.
  const std::string& root() const { return root_; }
  std::string home() const { return root_ + "/rhome"; }
  const std::string& user() const { return user_; }

  // A kel home of the account's own (0700) at `path` under its home, with a
  // bin directory; its bin/keld is a copy of the built kel unless
  // `with_keld` is false.
  void addKelHome(const std::string& path, bool with_keld = true) const {
    std::filesystem::create_directories(path + "/bin");
    if (with_keld) {
      std::filesystem::copy_file(KEL_BINARY, path + "/bin/keld", std::filesystem::copy_options::overwrite_existing);
      ::chmod((path + "/bin/keld").c_str(), 0755);
    }
    chownToUser(path);
    ::chmod(path.c_str(), 0700);
  }
  // Writes the server's client config to <root>/ssh_config with its Host
  // line naming `hosts` (e.g. "lo") instead, and returns that path.
  std::string writeSshConfig(const std::string& hosts) const {
    std::string config = readFile(sshd_->config());
    config.replace(config.find("Host box loop"), 13, "Host " + hosts);
    const std::string path = root_ + "/ssh_config";
    writeFile(path, config);
    return path;
  }
  // This side's environment for a test whose private home is `home`: HOME
  // and TMPDIR (0700) below it, the server's client config (writeSshConfig),
  // a plain PATH and shell, no runtime directory, `remote_home` as the kel
  // home there, and the agent, as a user's login has it.
  void clientEnvironment(EnvGuard& env, const std::string& home, const std::string& remote_home) const {
    std::filesystem::create_directories(home + "/account");
    std::filesystem::create_directories(home + "/tmp");
    ::chmod((home + "/tmp").c_str(), 0700);
    env.set("HOME", home + "/account");
    env.set("TMPDIR", home + "/tmp");
    env.set("KEL_SSH_CONFIG", root_ + "/ssh_config");
    env.set("PATH", "/usr/bin:/bin");
    env.set("SHELL", "/bin/sh");
    env.unset("XDG_RUNTIME_DIR");
    env.set("KEL_REMOTE_HOME", remote_home);
    sshd_->useAgent(env);
  }
  // `command` run by /bin/sh as the account, from /, with its own HOME, the
  // kel home `kel_home` and PATH=/usr/bin:/bin.
  RunResult as(const std::string& command, const std::string& kel_home) const {
    return run({"/bin/su", "-s", "/bin/sh", user_, "-c",
                "cd / && unset TMPDIR && HOME=" + home() + " KEL_HOME=" + kel_home + " PATH=/usr/bin:/bin " +
                    command});
  }
  void chownToUser(const std::string& path) const { shell("chown -R " + user_ + " " + path); }
  // Ends what a test left running in the account's kel home `kel_home` (a
  // path of this machine): its shells, then its daemon. A home without a
  // launcher has neither.
  void endKelHome(const std::string& kel_home) const {
    if (!std::filesystem::exists(kel_home + "/bin/keld")) return;
    (void)as(kel_home + "/bin/keld kill --all localhost --yes", kel_home);
    (void)as(kel_home + "/bin/keld daemon --stop", kel_home);
  }

 private:
  static bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

  std::string root_, user_, error_;
  bool made_ = false;
  std::unique_ptr<LoopbackSshd> sshd_;
};

}  // namespace kel::test
