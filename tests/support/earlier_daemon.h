// What a daemon of an earlier build answers on <home>/kel.sock, for the
// end-to-end stand-ins of one: the version frame as that build (another
// commit, an earlier commit time), every other request as a build that
// lacks its method, which answers under the version method. The answers
// are whole RPC frames, one list of turns per method.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/build_order_marker.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_wire.h"

namespace kel::test {

// A version answer as the daemon words it, of a build of commit `sha` at
// `commit_epoch`.
inline std::string versionAnswer(const std::string& sha, std::uint64_t commit_epoch) {
  const auto& own = build_order_marker::ownBuild();
  return R"({"version":")" + std::string(own.versionText()) + R"(","build_hash":")" + std::string(64, 'e') +
         R"(","git_sha":")" + sha + R"(","commit_epoch":)" + std::to_string(commit_epoch) + R"(,"build_epoch":0})";
}

inline std::array<std::vector<std::string>, 256> earlierBuildAnswers() {
  constexpr auto kVersion = static_cast<std::uint8_t>(rpc_wire::MethodId::version);
  const std::string version = versionAnswer(std::string(40, 'e'), build_order_marker::ownBuild().commit_epoch - 1);
  const std::string lacking = R"({"error":"UnknownMethod"})";
  std::array<std::vector<std::string>, 256> answers;
  for (std::size_t m = 0; m < answers.size(); ++m) {
    answers[m] = {rpc_client::frameOf(kVersion, m == kVersion ? version : lacking)};
  }
  return answers;
}

}  // namespace kel::test
