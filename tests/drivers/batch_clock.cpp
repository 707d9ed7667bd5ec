// Runs one ctest entry (a test executable and its arguments) and records its
// wall time and the CPU time of every process it started, the daemons, watch
// hubs, session hosts and shells that left its process tree included.
//
//   kel_batch_clock DIR NAME -- EXECUTABLE ARGS...
//
// When the directory DIR exists (scripts/test makes it for a run), one line
// "NAME<TAB>wall s<TAB>CPU s<TAB>exit status<TAB>executable's file name" is
// appended to DIR/times.tsv;
// otherwise nothing is written. The clock is the subreaper of the entry's
// processes, so an orphan that ends is reaped here at once (its CPU counts,
// and no test sees it linger as a zombie); processes still running when the
// entry ends are left to run and their CPU is not counted. The entry's exit
// status, or its signal, is passed on unchanged, so ctest judges the entry as
// if it ran alone.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace batch_clock {

pid_t g_child = 0;

void forward(int sig) {
  if (g_child > 0) ::kill(g_child, sig);
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double monotonic() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace batch_clock
using namespace batch_clock;

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: kel_batch_clock DIR NAME -- EXECUTABLE ARGS...\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string name = argv[2];
  const double start = monotonic();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  g_child = ::fork();
  if (g_child < 0) {
    std::perror("kel_batch_clock: fork");
    return 2;
  }
  if (g_child == 0) {
    ::execv(argv[4], argv + 4);
    std::perror("kel_batch_clock: exec");
    ::_exit(127);
  }
  struct sigaction sa{};
  sa.sa_handler = forward;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);

  int status = 0;
  bool ended = false;
  // Every child the entry leaves behind is reaped as it ends; once the entry
  // itself has ended, only those already ended.
  for (;;) {
    int st = 0;
    const pid_t pid = ::waitpid(-1, &st, ended ? WNOHANG : 0);
    if (pid < 0 && errno == EINTR) continue;
    if (pid <= 0) break;
    if (pid == g_child) {
      status = st;
      ended = true;
    }
  }
  const double wall = monotonic() - start;
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  const double cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    const std::string path = dir + "/times.tsv";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // Names hold no tab or newline (test names never do); one write, so
      // lines of entries ending together never mix.
      char figures[96];
      std::snprintf(figures, sizeof figures, "\t%.1f\t%.1f\t%d\t", wall, cpu, code);
      const std::string exe = argv[4];
      const std::string line = name + figures + exe.substr(exe.rfind('/') + 1) + "\n";
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  return code;
}
