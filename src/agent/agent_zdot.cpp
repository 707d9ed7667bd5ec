#include "agent/agent_zdot.h"
#include "base/home_dirs.h"

namespace kel::agent_zdot {

namespace {

constexpr std::string_view kZshenv =
    "# Kel ZDOTDIR wrapper (REQ-AF-007). Sourced because ZDOTDIR points here.\n"
    "_kel_birth_ssh_auth_sock=\"${SSH_AUTH_SOCK-}\"\n"
    "if [[ -n \"${KEL_HOME-}\" ]]; then _kel_birth_cli=\"$KEL_HOME/cli\"; fi\n"
    "'builtin' 'unset' ZDOTDIR\n"
    "_kel_file=\"${HOME}/.zshenv\"\n"
    "if [[ -r \"$_kel_file\" ]]; then 'builtin' 'source' '--' \"$_kel_file\"; fi\n"
    "'builtin' 'unset' _kel_file\n"
    "if [[ -z \"$_kel_birth_ssh_auth_sock\" ]]; then 'builtin' 'unset' _kel_birth_ssh_auth_sock; fi\n"
    "if (( ! ${+_kel_birth_ssh_auth_sock} && ! ${+_kel_birth_cli} )); then\n"
    "  :\n"
    "elif [[ ! -o login && ! -o interactive ]]; then\n"
    "  if (( ${+_kel_birth_ssh_auth_sock} )); then\n"
    "    'builtin' 'export' SSH_AUTH_SOCK=\"$_kel_birth_ssh_auth_sock\"\n"
    "    'builtin' 'unset' _kel_birth_ssh_auth_sock\n"
    "  fi\n"
    "  if (( ${+_kel_birth_cli} )); then\n"
    "    if [[ \":$PATH:\" != *\":$_kel_birth_cli:\"* ]]; then 'builtin' 'export' PATH=\"$_kel_birth_cli:$PATH\"; fi\n"
    "    'builtin' 'unset' _kel_birth_cli\n"
    "  fi\n"
    "else\n"
    "  # Re-export after every start-up file, from a DEBUG trap that needs\n"
    "  # debugbeforecmd; the option is handed back as it was found.\n"
    "  if [[ -o debugbeforecmd ]]; then _kel_dbc=00; else _kel_dbc=11; 'builtin' 'setopt' debugbeforecmd; fi\n"
    "  _kel_dbc_frames=''\n"
    "  'builtin' 'trap' '\n"
    "    if (( ${+_kel_dbc_frames} )); then\n"
    "      _kel_depth=0\n"
    "      if [[ ${zsh_eval_context[1]-} == file* ]]; then\n"
    "        _kel_depth=${#${(M)zsh_eval_context:#shfunc}}\n"
    "      fi\n"
    "      while (( ${#_kel_dbc_frames} / 3 > _kel_depth )); do\n"
    "        if [[ ${_kel_dbc_frames[-1]} == 1 ]]; then _kel_dbc=${_kel_dbc_frames[-3,-2]}; fi\n"
    "        _kel_dbc_frames=${_kel_dbc_frames[1,-4]}\n"
    "      done\n"
    "      while (( ${#_kel_dbc_frames} / 3 < _kel_depth )); do _kel_dbc_frames+=\"${_kel_dbc}0\"; done\n"
    "      if (( _kel_depth > 0 )) && [[ -o localoptions ]]; then _kel_dbc_frames[-1]=1; fi\n"
    "      if [[ ! -o debugbeforecmd ]]; then \\builtin \\setopt debugbeforecmd; _kel_dbc=11;\n"
    "      elif [[ ${_kel_dbc[2]} == 0 ]]; then _kel_dbc=00; fi\n"
    "    fi\n"
    "    if [[ ${zsh_eval_context[1]-} == file* ]]; then\n"
    "      _kel_cmd=${${ZSH_DEBUG_CMD:l}//_/}\n"
    "      if [[ $_kel_dbc == 11 && $_kel_cmd == *debugbeforecmd* ]]; then\n"
    "        _kel_dbc=10; \\builtin \\unsetopt debugbeforecmd\n"
    "      fi\n"
    "      \\builtin \\unset _kel_cmd\n"
    "    else\n"
    "      \\builtin \\unset _kel_dbc_frames _kel_depth\n"
    "      if (( ${+_kel_birth_ssh_auth_sock} )); then\n"
    "        \\builtin \\export SSH_AUTH_SOCK=\"$_kel_birth_ssh_auth_sock\"\n"
    "        \\builtin \\unset _kel_birth_ssh_auth_sock\n"
    "      fi\n"
    "      if (( ${+_kel_birth_cli} )); then\n"
    "        if [[ \":$PATH:\" != *\":$_kel_birth_cli:\"* ]]; then \\builtin \\export PATH=\"$_kel_birth_cli:$PATH\"; fi\n"
    "        \\builtin \\unset _kel_birth_cli\n"
    "      fi\n"
    "      if (( ${#funcstack} == 0 )); then\n"
    "        if [[ ${_kel_dbc[1]} == 1 ]]; then \\builtin \\unsetopt debugbeforecmd; fi\n"
    "        \\builtin \\unset _kel_dbc\n"
    "        \\builtin \\trap - DEBUG\n"
    "      fi\n"
    "    fi' DEBUG\n"
    "fi\n";

}  // namespace

Result<std::string> zdotPath(std::string_view home) {
  std::string p = std::string(home) + "/" + std::string(home_dirs::kZdot.name);
  if (p.size() >= 4096) return fail(Error::BufferTooSmall);
  return p;
}

std::string_view zshenvText() { return kZshenv; }

}  // namespace kel::agent_zdot
