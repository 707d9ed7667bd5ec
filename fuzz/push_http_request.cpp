// The push gateway's request head parser on arbitrary bytes: never crashes;
// an accepted head names a path that starts with "/", a method and
// header values that lie inside the input; the terminator search resumed
// three bytes back finds what a search from the start finds.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "push/push_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz_support::text(data, size);
  auto inside = [&](std::string_view s) { return s.empty() || (s.data() >= in.data() && s.data() + s.size() <= in.data() + in.size()); };
  std::size_t end = kel::push_server::findHeadEnd(in, 0);
  for (std::size_t cut = 0; cut < size && end != std::string_view::npos && cut <= end + 3; cut += 7) {
    std::size_t first = kel::push_server::findHeadEnd(in.substr(0, cut), 0);
    if (first == std::string_view::npos) {
      fuzz_support::require(kel::push_server::findHeadEnd(in, cut >= 3 ? cut - 3 : 0) == end, "resumed search");
    }
  }
  auto head = kel::push_server::parseHead(end == std::string_view::npos ? in : in.substr(0, end));
  if (head) {
    fuzz_support::require(!head->path.empty() && head->path.front() == '/', "path starts with a slash");
    fuzz_support::require(!head->method.empty(), "method present");
    fuzz_support::require(inside(head->path) && inside(head->method), "texts point into the input");
    if (head->authorization) fuzz_support::require(inside(*head->authorization), "authorization inside");
    if (head->forwarded_for) fuzz_support::require(inside(*head->forwarded_for), "forwarded-for inside");
  }
  return 0;
}
