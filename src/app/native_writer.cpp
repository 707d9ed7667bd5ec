/*
 * Validates each fragment on its own, then against the write in progress; only byte counts and ids
 * are tracked, so the payload is never stored here.
 */
#include "app/native_writer.h"

namespace kel::native_writer {

Result<bool> Receiver::accept(const native_protocol::Fragment& f, native_protocol::InputOrigin origin) {
  auto refuse = [this](Error e) -> Result<bool> {
    state_ = State::failed;
    return fail(e);
  };
  if (f.write_id == 0) return refuse(Error::InvalidIdentity);
  if (f.bytes.empty() || f.bytes.size() > native_protocol::kFragmentMax || f.total == 0) {
    return refuse(Error::InvalidLength);
  }
  // The offset test comes first so the subtraction cannot wrap: with total 10 and offset 8, three
  // bytes exceed the remaining two.
  if (f.offset > f.total || f.bytes.size() > f.total - f.offset) return refuse(Error::InvalidOffset);
  switch (state_) {
    case State::failed:
      return fail(Error::InvalidFragment);
    case State::idle:
      if (f.offset != 0 || f.write_id <= last_id_) return refuse(Error::InvalidFragment);
      state_ = State::writing;
      id_ = f.write_id;
      total_ = f.total;
      received_ = 0;
      origin_ = origin;
      break;
    case State::writing:
      if (origin != origin_ || f.write_id != id_ || f.total != total_ || f.offset != received_) {
        return refuse(Error::InvalidFragment);
      }
      break;
  }
  received_ += f.bytes.size();
  // Offset equals the old count and the size fits the remainder, so the sum never passes total_.
  if (received_ < total_) return false;
  last_id_ = id_;
  state_ = State::idle;
  return true;
}

}  // namespace kel::native_writer
