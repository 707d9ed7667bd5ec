#include "app/presentation_host.h"

#include <system_error>

#include "app/presentation_id.h"

namespace kel::presentation_host {

namespace {
std::string freshInstance() {
  auto id = presentation_id::randomText();
  return std::string(id.data(), id.size());
}
}  // namespace

Host::Host(std::string kel_home) : owner_(freshInstance()), kel_home_(std::move(kel_home)) {}

Host::~Host() {
  owner_.stop();
  std::optional<std::thread> timer;
  {
    std::lock_guard lock(timer_mutex_);
    timer.swap(timer_);
  }
  if (timer && timer->joinable()) timer->join();
}

void Host::runTimer() {
  std::unique_lock lock(owner_.mutex());
  owner_.changed().wait(lock, [&] { return owner_.stoppingLocked(); });
}

Result<void> Host::ensureTimer() {
  std::lock_guard lock(timer_mutex_);
  if (timer_) return {};
  try {
    timer_.emplace([this] { runTimer(); });
  } catch (const std::system_error&) {
    return fail(Error::SystemResources);
  }
  return {};
}

Result<std::string> Host::subscribe(std::string_view app_run, std::optional<int> wake_fd) {
  KEL_TRY_VOID(ensureTimer());
  return owner_.subscribe(app_run, wake_fd);
}

}  // namespace kel::presentation_host
