// The daemon's reaper of abandoned snapshot endpoints: a session host that
// died without retiring its claim leaves an endpoint socket and claim files
// in the home's snapshot storage; the reaper walks the storage's view
// directory and then its claims directory and retires every claim whose
// owner is gone (the ownership rules themselves are the snapshot storage's).
//
// A scan is requested (the events cleanup cursor moved) and then driven in
// small steps by the daemon's maintenance thread, once a second, each step
// bounded by an entry count and a time budget, so one tick never stalls on a
// large storage. The scan keeps its place between steps. Owned by the
// maintenance thread; request() may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kel::snapshot_reaper {

inline constexpr std::size_t kEntriesPerStep = 64;
inline constexpr std::uint64_t kStepBudgetNs = 50'000'000;

class Reaper {
 public:
  explicit Reaper(std::string home);
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // The next step starts a scan when none is running.
  void request();
  // One bounded step; returns the number of directory entries read.
  std::size_t step();
  // Defined in test builds only, where tests read it.
  bool scanning() const;

 private:
  struct Scan;
  void startScan();

  std::string home_;
  mutable std::mutex mu_;
  bool requested_ = false;
  std::unique_ptr<Scan> scan_;
};

}  // namespace kel::snapshot_reaper
