/*
 * Forwards process-level services to the base modules and adds a little of its own: the write
 * loop, the abort on a failed environment removal and the wording of a refused home. It holds no
 * state; environment, log level and build identity stay with the modules behind it. Resolving the
 * home hands the raw variable to admission and turns a refusal into an owned sentence.
 */
#include "cli/io_bridge.h"

#include <unistd.h>

#include <cstdlib>

#include "base/build_order_marker.h"
#include "base/env_vars.h"
#include "base/home_admission.h"
#include "base/io_ctx.h"
#include "base/kel_home.h"
#include "base/log_sink.h"

namespace kel::io_bridge {

void ensureInit() { io_ctx::ensureInit(); }

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // EINTR leaves `bytes` unchanged, so the same span is tried again.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void dropEnvironName(env_vars::Var var) {
  const std::string_view names[] = {env_vars::name(var)};
  if (!io_ctx::dropEnvironNames(names)) std::abort();  // only fails for lack of memory
}

std::optional<std::string_view> env(env_vars::Var var) { return env_vars::get(var); }

void setStderrLevelFromEnv() { log_sink::setStderrLevelFromEnvironment(); }

bool stderrDebug() { return log_sink::stderrLevel() == log_sink::Level::debug; }

void logInfo(std::string_view scope, std::string_view message) {
  log_sink::logFn(log_sink::Level::info, scope, "{}", message);
}


HomeOutcome resolveKelHome() {
  auto raw = env_vars::get(env_vars::Var::KEL_HOME);
  auto admitted = home_admission::resolve(raw);
  if (admitted) return HomeOutcome{admitted->path(), {}};
  if (admitted.error() == Error::OutOfMemory) {
    return HomeOutcome{std::nullopt, "failed to resolve kel home: out of memory"};
  }
  kel_home::RefusalBuffer buffer;
  std::optional<std::string_view> selected;
  // An empty KEL_HOME counts as unset here, so the message gets no selected path.
  if (raw && !raw->empty()) selected = raw;
  return HomeOutcome{std::nullopt,
                     std::string(kel_home::refusalMessageFor(buffer, selected, admitted.error()))};
}

std::string_view version() { return build_order_marker::ownBuild().versionText(); }
std::string_view commitHash() { return build_order_marker::ownBuild().shaText(); }

}  // namespace kel::io_bridge
