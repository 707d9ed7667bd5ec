/*
 * Appends bytes to a caller's string, or copies them into a fixed buffer until it is full.
 */
#include "terminal/format/formatter_writer.h"

#include <algorithm>
#include <cstring>

namespace kel::terminal::formatter {

Result<void> StringWriter::write(std::string_view bytes) {
  out_.append(bytes);
  return {};
}

Result<void> FixedWriter::write(std::string_view bytes) {
  // Cannot underflow, since len_ grows by at most room in each call.
  const std::size_t room = buf_.size() - len_;
  const std::size_t n = std::min(room, bytes.size());
  if (n > 0) std::memcpy(buf_.data() + len_, bytes.data(), n);
  len_ += n;
  if (n < bytes.size()) return fail(Error::WriteFailed);
  return {};
}

}  // namespace kel::terminal::formatter
