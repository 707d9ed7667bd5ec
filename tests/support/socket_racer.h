// A process of the account that watches directories (inotify) and, the
// moment a socket appears in one, renames a symbolic link to a target file
// over the socket's name: the race against a socket made by a bind and then
// given its mode through its name, which would change the target's mode.
// The target is a file of the racer's own, mode 0644, one per directory;
// `targetMode(dir)` tells whether anything changed it. Runs on a thread of
// the test, from construction to destruction.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kel::test {

class SocketRacer {
 public:
  // `dirs` must exist; each gets a target `<scratch>/target-<i>`. With a
  // `cpu`, the racer runs there at a real-time priority (see run()); the
  // processes raced should be pinned to that CPU too.
  SocketRacer(std::vector<std::string> dirs, const std::string& scratch, int cpu = -1)
      : dirs_(std::move(dirs)), cpu_(cpu), dir_swaps_(dirs_.size()) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (std::size_t i = 0; i < dirs_.size(); ++i) {
      const std::string target = scratch + "/target-" + std::to_string(i);
      const int t = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (t >= 0) ::close(t);
      ::chmod(target.c_str(), 0644);
      targets_[dirs_[i]] = target;
      const int wd = ::inotify_add_watch(fd_, dirs_[i].c_str(), IN_CREATE);
      if (wd >= 0) watched_[wd] = i;
    }
    thread_ = std::thread([this] { run(); });
  }
  SocketRacer(const SocketRacer&) = delete;
  SocketRacer& operator=(const SocketRacer&) = delete;
  ~SocketRacer() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool ready() const { return fd_ >= 0 && watched_.size() == dirs_.size(); }
  // The number of sockets a link was renamed over, in all or in one of the
  // directories.
  int swaps() const { return swaps_.load(); }
  int swaps(const std::string& dir) const {
    for (std::size_t i = 0; i < dirs_.size(); ++i)
      if (dirs_[i] == dir) return dir_swaps_[i].load();
    return 0;
  }
  // Whether the racer got its CPU and real-time priority (root only).
  bool realtime() const { return realtime_.load(); }
  // The permission bits of the directory's target.
  mode_t targetMode(const std::string& dir) const {
    struct stat st {};
    if (::stat(targets_.at(dir).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  const std::string& target(const std::string& dir) const { return targets_.at(dir); }

 private:
  std::string linkIn(const std::string& dir) const { return dir + "/.racer-link"; }
  void prepareLink(const std::string& dir) const {
    ::unlink(linkIn(dir).c_str());
    (void)::symlink(targets_.at(dir).c_str(), linkIn(dir).c_str());
  }

  // A socket's bind and a chmod of its name lie microseconds apart. On the
  // processes' own CPU with a real-time priority, the racer is woken by the
  // bind's event and runs before the process that bound goes on; a link
  // made ahead in each directory leaves it one rename to do.
  void run() {
    if (cpu_ >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu_, &set);
      sched_param prio{};
      prio.sched_priority = 1;
      realtime_ = ::sched_setaffinity(0, sizeof set, &set) == 0 && ::sched_setscheduler(0, SCHED_FIFO, &prio) == 0;
    }
    for (const auto& dir : dirs_) prepareLink(dir);
    alignas(inotify_event) char buf[8192];
    while (!stop_.load(std::memory_order_relaxed)) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        auto watched = watched_.find(e->wd);
        if (watched == watched_.end() || e->len == 0) continue;
        const std::string& dir = dirs_[watched->second];
        const std::string name = dir + "/" + e->name;
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        if (::rename(linkIn(dir).c_str(), name.c_str()) == 0) {
          ++swaps_;
          ++dir_swaps_[watched->second];
        }
        prepareLink(dir);
      }
    }
    for (const auto& dir : dirs_) ::unlink(linkIn(dir).c_str());
  }

  std::vector<std::string> dirs_;
  std::map<std::string, std::string> targets_;
  std::map<int, std::size_t> watched_;  // watch descriptor -> index in dirs_
  int fd_ = -1;
  int cpu_ = -1;
  std::atomic<bool> realtime_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::vector<std::atomic<int>> dir_swaps_;
  std::thread thread_;
};

// The last CPU the calling thread may run on, or -1.
inline int lastAllowedCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  for (int c = CPU_SETSIZE - 1; c >= 0; --c)
    if (CPU_ISSET(c, &set)) return c;
  return -1;
}

}  // namespace kel::test
