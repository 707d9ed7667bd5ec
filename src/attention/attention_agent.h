// The attention agent watch: one daemon thread that holds a pidfd for every
// agent process owning something in the attention store and, when such a
// process exits, clears what it owned (attention::Store::clearOwner). Also
// the start-time pruning of owners that are already gone.
//
// The RPC server starts the watch just before it serves and ends it when
// serving ends. The store tells the watch about owner changes through its
// owner observer (onOwnersChanged takes only the watch's own mutex and writes
// one wake byte), so the thread sleeps in one poll until an exit or a change,
// with no periodic polling. At most 512 processes are watched at once; the
// lists are reserved at start and never grow.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "attention/attention.h"
#include "base/error.h"
#include "state/process_birth.h"

namespace kel::attention_agent {

inline constexpr std::size_t kCap = 512;

struct Armed {
  process_birth::Identity identity;
  process_birth::Handle handle;
};

class Watch {
 public:
  // Creates the wake pipe, installs the store's owner observer and starts the
  // thread; on failure logs "attention agent watch not started err=<name>"
  // and returns none (the daemon serves without a watch).
  static std::unique_ptr<Watch> start(attention::Store& store);
  // Stops and joins the thread, removes the observer, closes everything.
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void onOwnersChanged();
  // The identities watched, as the thread last published them; defined in
  // test builds only, where tests read them.
  std::vector<process_birth::Identity> published();

 private:
  explicit Watch(attention::Store& store) : store_(store) {}
  static void* threadMain(void* arg);
  void run();
  // False when the thread must wait without publishing.
  bool reconcile();
  void publish();
  void wakeThread();

  attention::Store& store_;
  std::size_t cap_ = kCap;
  std::optional<pthread_t> thread_;
  std::vector<Armed> armed_;
  std::vector<process_birth::Identity> published_;
  std::mutex mutex_;
  int wake_[2] = {-1, -1};
  bool dirty_ = true;
  bool stopping_ = false;
  bool cap_warned_ = false;
};

// Clears every owner whose process is gone (or whose pid now names another
// process); the first failure ends the pruning and is returned.
Result<void> pruneExitedOwners(attention::Store& store);

}  // namespace kel::attention_agent
