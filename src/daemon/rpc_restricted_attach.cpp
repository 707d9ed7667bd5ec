/*
 * Reads one length-prefixed request frame and answers it with at most one frame, every read and
 * write held to the same deadline.
 */
#include "daemon/rpc_restricted_attach.h"

#include <array>
#include <string>

#include "daemon/rpc_admission.h"
#include "daemon/rpc_deadline_wire.h"
#include "daemon/rpc_shell_resolution.h"
#include "rpc/rpc_wire.h"

namespace kel::rpc_restricted_attach {

Result<void> serve(std::string_view home, std::string_view build_hash, int fd, std::int64_t deadline_ms) {
  std::array<char, rpc_wire::kHeaderLen> header{};
  KEL_TRY_VOID(rpc_deadline_wire::readExact(fd, header, deadline_ms));
  // Going through unsigned char keeps a byte above 0x7F from sign-extending into the higher bits.
  auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])); };
  // Big-endian, counting the method byte plus the payload: 00 00 00 05 means four payload bytes.
  std::uint32_t n = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // Zero must be refused here, or n - 1 below would wrap to a huge size.
  if (n == 0 || n > rpc_wire::kMaxFrameLen) return fail(Error::MessageTooLarge);
  std::string payload(n - 1, '\0');
  if (!payload.empty()) KEL_TRY_VOID(rpc_deadline_wire::readExact(fd, payload, deadline_ms));
  auto method = static_cast<std::uint8_t>(header[4]);
  if (method == static_cast<std::uint8_t>(rpc_wire::MethodId::shell_resolve)) {
    // A failed resolve returns its error with no frame written.
    auto reply = KEL_TRY(rpc_shell_resolution::resolveBy(home, payload, deadline_ms));
    return rpc_deadline_wire::write(fd, method, reply, deadline_ms);
  }
  return rpc_deadline_wire::write(fd, static_cast<std::uint8_t>(rpc_wire::MethodId::version),
                                  rpc_admission::refusal(build_hash), deadline_ms);
}

}  // namespace kel::rpc_restricted_attach
