#include "support/started_verb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_words.h"

namespace kel::test {

StartedVerb::StartedVerb(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                         VerbStdin in) {
  const CStrings envp(environmentWith(extra_env));
  const CStrings args(argv);

  int stdin_fd = -1;
  if (in == VerbStdin::held_open) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    stdin_fd = p[0];
    stdin_writer_ = p[1];
  } else {
    stdin_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  const int out = ::open(dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(dir_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (stdin_fd >= 0 && out >= 0 && err >= 0) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(stdin_fd, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(args.first(), args.data(), envp.data());
      ::_exit(127);
    }
  }
  for (int fd : {stdin_fd, out, err}) {
    if (fd >= 0) ::close(fd);
  }
}

StartedVerb::~StartedVerb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdin_writer_ >= 0) ::close(stdin_writer_);
}

std::string StartedVerb::outSoFar() const { return readFile(dir_.file("out")); }

RunResult StartedVerb::finish(std::chrono::milliseconds timeout) {
  RunResult r;
  if (pid_ <= 0) return r;
  int status = 0;
  const bool ended = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    r.status = -1;
  } else {
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_ = -1;
  if (stdin_writer_ >= 0) ::close(stdin_writer_);
  stdin_writer_ = -1;
  r.out = readFile(dir_.file("out"));
  r.err = readFile(dir_.file("err"));
  return r;
}

}  // namespace kel::test
