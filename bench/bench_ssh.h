// What the benchmarks over a loopback sshd (tests/support/loopback_sshd.h)
// share: timing in milliseconds, percentiles of a sample, a private scratch
// directory, and OpenSSH's own cold master, the peer of a cold establishment
// (OpenSSH's commands run bare through runBare of bench_support.h).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

namespace kel::bench {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A fresh 0700 directory /tmp/kel-bench-<name>-XXXXXX; empty when none could
// be made.
inline std::string privateDir(const char* name) {
  std::string tmpl = std::string("/tmp/kel-bench-") + name + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return {};
  ::chmod(tmpl.c_str(), 0700);
  return tmpl;
}

// The process's ssh environment for a bench: `config` as KEL_SSH_CONFIG, and
// no agent of the account running it.
inline void benchSshEnvironment(const std::string& config) {
  ::setenv(env_vars::name(env_vars::Var::KEL_SSH_CONFIG).data(), config.c_str(), 1);
  ::unsetenv(env_vars::name(env_vars::Var::SSH_AUTH_SOCK).data());
  ::unsetenv(env_vars::name(env_vars::Var::KEL_AGENT).data());
}

// `rounds` pairs of one measurement of ours and one of the peer's, each a
// wall time in ms or negative when it failed; a round fails when either did.
struct Paired {
  std::vector<double> ours, theirs;
  int failed = 0;
};
template <class Ours, class Theirs>
Paired pairedRounds(int rounds, Ours ours, Theirs theirs) {
  Paired out;
  for (int i = 0; i < rounds; ++i) {
    const double a = ours();
    const double b = theirs();
    if (a < 0 || b < 0) ++out.failed;
    if (a >= 0) out.ours.push_back(a);
    if (b >= 0) out.theirs.push_back(b);
  }
  return out;
}

// OpenSSH's own cold master on `config`'s alias `host`: `ssh -M -N -f -S
// <sock>` and its `-O check`, timed, then its `-O exit`, not timed. The
// wall time in ms, or a negative value when a step failed.
inline double openSshColdMaster(const std::string& config, const std::string& host) {
  const std::string dir = privateDir("master-peer");
  const std::string sock = dir + "/m.sock";
  const auto t0 = Clock::now();
  bool ok = runBare({"/usr/bin/ssh", "-F", config, "-M", "-N", "-f", "-S", sock, host}) &&
            runBare({"/usr/bin/ssh", "-F", config, "-S", sock, "-O", "check", host});
  const double took = msSince(t0);
  ok = runBare({"/usr/bin/ssh", "-F", config, "-S", sock, "-O", "exit", host}) && ok;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ok ? took : -1;
}

}  // namespace kel::bench
