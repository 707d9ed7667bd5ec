// Helpers shared by the snapshot record tests.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "terminal/snapshot/record.h"

namespace kel::terminal::test {

// One record with any tag around `payload`, framed by the real writer.
inline std::vector<std::uint8_t> framed(std::uint16_t tag, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out;
  snapshot::io::VectorWriter w(out);
  snapshot::record::Writer writer(w);
  writer.beginRaw(tag);
  EXPECT_TRUE(writer.writer().write(payload));
  EXPECT_TRUE(writer.finish());
  return out;
}

}  // namespace kel::terminal::test
