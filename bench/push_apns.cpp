// The gateway's APNs client against an HTTP/2 server on loopback: sequential
// POSTs on one kept TLS connection, as the gateway sends a burst of wakes.
// bench/push_gateway_peers.sh runs it beside h2load on the same nghttpd and
// prints the ratio; on its own it prints its own figure only.
//
// Usage: kel_bench_push_apns PORT ANCHOR_PEM [REQUESTS]
//   The server must present a certificate for "localhost" that ANCHOR_PEM
//   (a PEM file) signs. Prints "requests=N seconds=S rps=R dials=D
//   failures=F statuses=<first status>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/error.h"
#include "push/push_provider.h"
#include "push/push_transport.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT ANCHOR_PEM [REQUESTS]\n", argv[0]);
    return 2;
  }
  const long port = std::strtol(argv[1], nullptr, 10);
  const long requests = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 1000;
  if (port <= 0 || port > 65535 || requests <= 0) {
    std::fprintf(stderr, "push_apns: bad port or request count\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "push_apns: cannot read %s\n", argv[2]);
    return 2;
  }
  std::string anchors = pem.str();
  anchors.push_back('\0');

  using namespace kel;
  push_transport::TlsDial dial(std::move(anchors), 10'000, 10'000);
  push_transport::ApnsProviderConfig cfg;
  cfg.dial = dial.dial();
  cfg.endpoint = {"localhost", static_cast<std::uint16_t>(port)};
  cfg.topic = "io.example.bench";
  cfg.bearer = "bearer bench";
  push_transport::ApnsProvider apns(std::move(cfg));

  push_provider::ApnsRequest req;
  req.path = "/3/device/abc";
  req.push_type = "alert";
  req.priority = "10";
  req.expiration = 1700000600;
  req.topic = "io.example.bench";
  req.body = R"({"aps":{"alert":{"title":"h","body":"s1 needs you"},"sound":"default"}})";

  long failures = 0;
  int first_status = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < requests; ++i) {
    auto r = apns.send(req);
    if (!r) {
      if (failures++ == 0) std::fprintf(stderr, "push_apns: %s\n", errorName(r.error()).data());
      continue;
    }
    if (first_status == 0) first_status = r->status;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("requests=%ld seconds=%.3f rps=%.0f dials=%llu failures=%ld status=%d\n", requests, seconds,
              static_cast<double>(requests) / seconds, static_cast<unsigned long long>(apns.dials()), failures,
              first_status);
  return failures == 0 ? 0 : 1;
}
