// The daemon RPC frame, spoken on <home>/kel.sock (and, with the same
// framing, on ssh-owner.sock and by app control). Both directions:
//
//   offset  width                      field
//   0       4 bytes, unsigned, BE      N = payload length + 1 (the method byte counts)
//   4       1 byte                     method (MethodId)
//   5       N - 1 bytes                payload: one JSON document, UTF-8, may be empty
//
// N is 1 .. 0x100000, so a payload holds at most 0xFFFFF bytes. A reply carries
// the method id of the request it answers; an error reply is the payload
// {"error":"<name>"}, where ServerBusy is spelled "server-busy".
//
// parseHeader is the one decoder: nothing reads a frame body before the header
// went through it, and checkPayload holds the body to UTF-8 before any reader
// of it sees it. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace kel::rpc_wire {

inline constexpr std::size_t kHeaderLen = 5;
inline constexpr std::uint32_t kMaxFrameLen = 0x100000;         // N
inline constexpr std::uint32_t kMaxPayloadLen = kMaxFrameLen - 1;  // 0xFFFFF

enum class MethodId : std::uint8_t {
  shell_list = 1,
  shell_kill = 2,
  shell_kill_batch = 3,
  workspace_read = 4,
  workspace_write = 5,
  workspace_delete = 6,
  version = 7,
  status = 8,
  project_config_read = 9,
  resolve_project_root = 10,
  shell_watch = 11,
  project_config_fingerprint = 12,
  attention_submit = 13,
  presence_submit = 14,
  shell_create = 15,
  shell_release_unmaterialized = 16,
  shell_resurrect = 17,
  doctor_shells = 18,
  push_register = 19,
  push_unregister = 20,
  shell_resolve = 21,
  shell_materialize = 22,
  shell_label = 23,
  app_register = 24,
  app_list = 25,
  app_request = 26,
  push_status = 27,
  machine_name = 28,
  app_mint = 29,
  program_status_sync = 36,
  program_dismiss = 37,
  program_attention_read = 38,
  presentation = 41,
  shell_birth = 42,
  presence = 43,
  lifecycle_resolve = 44,
  ssh_owner_acquire = 200,
  ssh_owner_release = 201,
  ssh_owner_disconnect = 202,
  ssh_owner_inspect = 203,
  home_agent_target = 204,
  home_agent_source = 205,
  fleet_hosts = 206,
  fleet_watch = 207,
  ssh_owner_hold = 208,
};

// The header is the length word and the method byte, nothing else.
static_assert(kHeaderLen == sizeof(std::uint32_t) + sizeof(MethodId));
static_assert(sizeof(MethodId) == 1);
static_assert(kMaxFrameLen == 0x100000 && kMaxPayloadLen == 0xFFFFF);

// The method a byte names, or none.
std::optional<MethodId> methodFromByte(std::uint8_t byte);

// The method's name as the wire tables spell it ("shell_list", ...).
std::string_view methodName(MethodId method);

struct ParsedHeader {
  std::uint32_t payload_len = 0;  // N - 1
  MethodId method = MethodId::version;
};

// N = 0 → InvalidMessage; N > 0x100000 → MessageTooLarge; a method byte that
// names no method → UnknownMethod.
Result<ParsedHeader> parseHeader(std::span<const std::uint8_t, kHeaderLen> header);

// A payload is UTF-8 (no overlong form, surrogate or value above U+10FFFF);
// otherwise the fault of its first invalid sequence (Utf8InvalidStartByte,
// Utf8ExpectedContinuation for one cut short, ...). Its JSON readers copy
// bytes from 0x80 up as they come, so this is where a stray byte is refused.
Result<void> checkPayload(std::string_view payload);

// The five header bytes for a payload of `payload_len` bytes (at most
// kMaxPayloadLen; the writers check before calling).
std::array<std::uint8_t, kHeaderLen> encodeHeader(std::uint8_t method, std::uint32_t payload_len);

}  // namespace kel::rpc_wire
