// The requests shell_resolve refuses before it looks at any slot, with the
// exact reply each gets on a home without shells.
#pragma once

#include <string>
#include <vector>

namespace kel::test {

struct ResolveRefusal {
  std::string payload;
  std::string reply;
};

inline std::vector<ResolveRefusal> shellResolveRefusals() {
  auto err = [](const std::string& text) { return "{\"error\":\"" + text + "\"}"; };
  return {
      {"{\"handle\":\"s0\",\"handle\":\"s1\"}", err("invalid JSON payload")},
      {"[]", err("payload must be a JSON object")},
      // Nesting past the strict reader's bound is refused before the shape
      // is looked at, however deep.
      {"{\"handle\":\"s0\",\"x\":[[[[[[[[]]]]]]]]}", err("invalid JSON payload")},
      {std::string(100000, '[') + std::string(100000, ']'), err("invalid JSON payload")},
      {"{\"handle\":\"s0\",\"x\":[[[[[[[]]]]]]]}", err("ShellHandleNotFound")},
      {"{}", err("missing 'handle' field")},
      {"{\"handle\":\"\"}", err("missing 'handle' field")},
      {"{\"handle\":3}", err("'handle' must be a string")},
      {"{\"handle\":\"s0\",\"expect_backing\":3}", err("'expect_backing' must be a string or null")},
      {"{\"handle\":\"s0\",\"answers\":\"disposition-v1\",\"release_token\":3}",
       err("'release_token' must be a string or null")},
      // Without the disposition reply the token is not looked at.
      {"{\"handle\":\"s0\",\"answers\":\"disposition-v2\",\"release_token\":3}", err("ShellHandleNotFound")},
  };
}

}  // namespace kel::test
