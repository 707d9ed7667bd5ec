// One process with many threads, for the tests of a shell's workload whose
// process has more threads than kel's census reads:
//
//   kel_thread_crowd GATE COUNT READY
//
// starts COUNT threads on the smallest stacks the system allows, each
// blocked in pause() (they take no CPU), creates the file READY, then waits
// for a shared lock on the file GATE, which the test holds exclusively: the
// process exits once the test lets go of it (or ends, which closes its
// descriptor), and a signal that ends it, as the remedy under test sends,
// takes every thread with it. Exits 1, creating no READY, when a thread
// cannot be started.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace thread_crowd {

void* blocked(void*) {
  for (;;) ::pause();
  return nullptr;
}

int run(int argc, char** argv) {
  if (argc != 4) return 2;
  const long count = std::strtol(argv[2], nullptr, 10);
  if (count <= 0 || count > 100000) return 2;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0 || ::pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN) != 0) return 1;
  for (long i = 0; i < count; ++i) {
    pthread_t t;
    if (::pthread_create(&t, &attr, blocked, nullptr) != 0) return 1;
  }
  const int ready = ::open(argv[3], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (ready < 0) return 1;
  ::close(ready);
  const int gate = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (gate < 0) return 1;
  (void)::flock(gate, LOCK_SH);
  ::_exit(0);
}

}  // namespace thread_crowd

int main(int argc, char** argv) { return thread_crowd::run(argc, argv); }
