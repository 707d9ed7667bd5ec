#include "cli/io_bridge.h"

#include "base/build_order_marker.h"
#include "base/env_vars.h"
#include "base/io_ctx.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>


namespace kel::io_bridge {
namespace {

std::atomic<bool> g_debug{false};

}  // namespace

void ensureInit() { io_ctx::ensureInit(); }

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void dropEnvironName(const char* name) {
  const std::string_view names[] = {name};
  if (!io_ctx::dropEnvironNames(names)) std::abort();  // only fails for lack of memory
}

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

void setStderrLevelFromEnv() {
  auto v = env_vars::get(env_vars::Var::KEL_LOG_LEVEL);
  bool debug = false;
  if (v && v->size() == 5) {
    debug = true;
    constexpr std::string_view kDebug = "debug";
    for (std::size_t i = 0; i < 5; ++i) {
      char c = (*v)[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kDebug[i]) debug = false;
    }
  }
  g_debug.store(debug);
}

bool stderrDebug() { return g_debug.load(); }

void logInfo(std::string_view scope, std::string_view message) {
  if (!stderrDebug()) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = "info (";
  line.append(scope).append("): ").append(stamp).append(" ").append(message).append("\n");
  writeAll(STDERR_FILENO, line);
}

std::int64_t monotonicMs() { return io_ctx::MonotonicMs::now().value(); }

HomeOutcome resolveKelHome() {
  auto raw = env_vars::get(env_vars::Var::KEL_HOME);
  std::optional<std::string_view> value;
  if (raw && !raw->empty()) value = raw;
  auto notAbsolute = [&] {
    return HomeOutcome{std::nullopt,
                       "KEL_HOME must be an absolute path or an existing directory (a leading "
                       "'~' means the shell that set it never expanded it): got '" +
                           std::string(value.value_or("")) + "'"};
  };
  std::string candidate;
  if (value) {
    if ((*value)[0] == '~') return notAbsolute();
    candidate = std::string(*value);
  } else {
    auto home = env_vars::get(env_vars::Var::HOME);
    candidate = home ? std::string(*home) + "/.kel" : std::string("/tmp/.kel");
    if (candidate[0] == '~') return notAbsolute();
  }
  if (candidate[0] != '/') {
    char buf[PATH_MAX];
    if (::realpath(candidate.c_str(), buf) == nullptr) return notAbsolute();
    return HomeOutcome{std::string(buf), {}};
  }
  while (candidate.size() > 1 && candidate.back() == '/') candidate.pop_back();
  return HomeOutcome{candidate, {}};
}

std::string_view version() { return build_order_marker::ownBuild().versionText(); }
std::string_view commitHash() { return build_order_marker::ownBuild().shaText(); }

}  // namespace kel::io_bridge
