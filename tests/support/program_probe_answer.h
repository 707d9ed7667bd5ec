// The answer a live session host gives the program-status sender probe: the
// request's nonce echoed, the table instance and the surface key, and the
// last output time when the request is the extended (activity) one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "program/program_status_control.h"

namespace kel::test {

inline std::string programProbeAnswer(std::string_view request, std::string_view key, std::string_view instance,
                                      std::int64_t activity = 1234) {
  namespace psc = program_status_control;
  const bool extended = request.size() == 57;
  std::string a;
  psc::appendLe(a, 60 + key.size() + (extended ? 8 : 0), 4);
  psc::appendLe(a, 1, 2);
  psc::appendLe(a, 24, 2);
  psc::appendLe(a, 8, 2);
  a.append(request.substr(8, 16));
  a.append(instance);
  psc::appendLe(a, key.size(), 2);
  a.append(key);
  if (extended) psc::appendLe(a, static_cast<std::uint64_t>(activity), 8);
  return a;
}

}  // namespace kel::test
