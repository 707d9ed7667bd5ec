#include "rpc/rpc_wire.h"

#include "base/text_sanitize.h"

namespace kel::rpc_wire {

namespace {

struct Row {
  MethodId id;
  std::string_view name;
};

constexpr Row kMethods[] = {
    {MethodId::shell_list, "shell_list"},
    {MethodId::shell_kill, "shell_kill"},
    {MethodId::shell_kill_batch, "shell_kill_batch"},
    {MethodId::workspace_read, "workspace_read"},
    {MethodId::workspace_write, "workspace_write"},
    {MethodId::workspace_delete, "workspace_delete"},
    {MethodId::version, "version"},
    {MethodId::status, "status"},
    {MethodId::project_config_read, "project_config_read"},
    {MethodId::resolve_project_root, "resolve_project_root"},
    {MethodId::shell_watch, "shell_watch"},
    {MethodId::project_config_fingerprint, "project_config_fingerprint"},
    {MethodId::attention_submit, "attention_submit"},
    {MethodId::presence_submit, "presence_submit"},
    {MethodId::shell_create, "shell_create"},
    {MethodId::shell_release_unmaterialized, "shell_release_unmaterialized"},
    {MethodId::shell_resurrect, "shell_resurrect"},
    {MethodId::doctor_shells, "doctor_shells"},
    {MethodId::push_register, "push_register"},
    {MethodId::push_unregister, "push_unregister"},
    {MethodId::shell_resolve, "shell_resolve"},
    {MethodId::shell_materialize, "shell_materialize"},
    {MethodId::shell_label, "shell_label"},
    {MethodId::app_register, "app_register"},
    {MethodId::app_list, "app_list"},
    {MethodId::app_request, "app_request"},
    {MethodId::push_status, "push_status"},
    {MethodId::machine_name, "machine_name"},
    {MethodId::app_mint, "app_mint"},
    {MethodId::program_status_sync, "program_status_sync"},
    {MethodId::program_dismiss, "program_dismiss"},
    {MethodId::program_attention_read, "program_attention_read"},
    {MethodId::presentation, "presentation"},
    {MethodId::shell_birth, "shell_birth"},
    {MethodId::presence, "presence"},
    {MethodId::lifecycle_resolve, "lifecycle_resolve"},
    {MethodId::ssh_owner_acquire, "ssh_owner_acquire"},
    {MethodId::ssh_owner_release, "ssh_owner_release"},
    {MethodId::ssh_owner_disconnect, "ssh_owner_disconnect"},
    {MethodId::ssh_owner_inspect, "ssh_owner_inspect"},
    {MethodId::home_agent_target, "home_agent_target"},
    {MethodId::home_agent_source, "home_agent_source"},
    {MethodId::fleet_hosts, "fleet_hosts"},
    {MethodId::fleet_watch, "fleet_watch"},
    {MethodId::ssh_owner_hold, "ssh_owner_hold"},
};

}  // namespace

std::optional<MethodId> methodFromByte(std::uint8_t byte) {
  for (const auto& row : kMethods) {
    if (static_cast<std::uint8_t>(row.id) == byte) return row.id;
  }
  return std::nullopt;
}

std::string_view methodName(MethodId method) {
  for (const auto& row : kMethods) {
    if (row.id == method) return row.name;
  }
  return "unknown";
}

Result<ParsedHeader> parseHeader(std::span<const std::uint8_t, kHeaderLen> header) {
  std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                    (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (n == 0) return fail(Error::InvalidMessage);
  if (n > kMaxFrameLen) return fail(Error::MessageTooLarge);
  auto method = methodFromByte(header[4]);
  if (!method) return fail(Error::UnknownMethod);
  return ParsedHeader{n - 1, *method};
}

Result<void> checkPayload(std::string_view payload) {
  std::size_t i = 0;
  while (i < payload.size()) {
    const auto lead = static_cast<std::uint8_t>(payload[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = KEL_TRY(text_sanitize::sequenceLength(lead));
    if (payload.size() - i < len) return fail(Error::Utf8ExpectedContinuation);
    KEL_TRY_VOID(text_sanitize::decodeSequence(payload.substr(i, len)));
    i += len;
  }
  return {};
}

std::array<std::uint8_t, kHeaderLen> encodeHeader(std::uint8_t method, std::uint32_t payload_len) {
  std::uint32_t n = payload_len + 1;
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), method};
}

}  // namespace kel::rpc_wire
