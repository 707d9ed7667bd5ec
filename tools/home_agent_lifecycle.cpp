// home_agent_lifecycle: a developer tool that sends one lifecycle request of
// the home agent's source side, read from standard input, to the owner
// service of a home (method 205 on <home>/ssh-owner.sock) and prints the
// reply as the owner service wrote it, re-encoded, on standard output. No
// verb of kel sends enable, enroll, exclude or resume; tests and the
// desktop app do.
//
//   home_agent_lifecycle HOME [TIMEOUT_MS]    (default 5,000 ms)
//
// Exit 0 with the reply; 64 for bad arguments; 65 with "home agent
// lifecycle: <error name>" on standard error when the request does not
// parse or the call fails. Single-threaded.
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "agent/home_agent_lifecycle.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return 64;
  std::uint32_t timeout_ms = 5000;
  if (argc == 3) {
    const std::string_view t = argv[2];
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), timeout_ms);
    if (ec != std::errc() || end != t.data() + t.size()) return 64;
  }
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto request = kel::home_agent_lifecycle::parseRequest(input);
  if (!request) {
    fmt::print(stderr, "home agent lifecycle: {}\n", kel::errorName(request.error()));
    return 65;
  }
  auto reply = kel::home_agent_lifecycle::call(argv[1], *request, timeout_ms);
  if (!reply) {
    fmt::print(stderr, "home agent lifecycle: {}\n", kel::errorName(reply.error()));
    return 65;
  }
  fmt::print("{}\n", kel::home_agent_lifecycle::serializeReply(*reply));
  return 0;
}
