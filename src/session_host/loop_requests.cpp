// Requests the host framework serves for its event loop: working-directory
// reports, task runs and the Info reply.
#include <cstdio>

#include "base/io_ctx.h"
#include "base/log.h"
#include "session_host/loop.h"
#include "session_host/util.h"

namespace kel::loop {
namespace {

// Reports come from shells and clients: control bytes never reach the log raw.
std::string escapeControls(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool urlSafe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
}

}  // namespace

void Daemon::setCwd(std::string_view report) {
  std::string host = util::hostName();
  auto parsed = util::parseOsc7Cwd(report, host);
  if (!parsed) {
    log::default_log.warn("ignoring unusable cwd={}", escapeControls(report));
    return;
  }
  std::string url;
  if (!report.empty() && report[0] == '/') {
    url = "file://" + host;
    for (unsigned char c : parsed->path) {
      if (urlSafe(c)) {
        url += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        url += buf;
      }
    }
  } else {
    url = std::string(report);
  }
  if (url.size() > 4096) return;
  cwd = std::move(url);
  cwd_path = parsed->is_local ? parsed->path : std::string();
  log::default_log.info("set cwd={} path={}", escapeControls(cwd), escapeControls(cwd_path));
}

Result<void> Daemon::handleRun(Client& client, std::string_view payload) {
  task_exit_code.reset();
  task_ended_at.reset();
  is_task_mode = true;
  unsigned char id[2];
  io_ctx::randomBytes(id, sizeof id);
  static constexpr char kHex[] = "0123456789abcdef";
  task_id = {kHex[id[0] >> 4], kHex[id[0] & 15], kHex[id[1] >> 4], kHex[id[1] & 15]};
  if (payload.empty()) return {};

  std::string marker = KEL_TRY(util::getTaskExitMarker(std::string_view(task_id.data(), task_id.size())));
  std::string plain = "; echo " + marker + "$?\r";
  std::string heredoc = "\r\necho " + marker + "$?\r";
  const std::string& suffix = payload.find("<<") != std::string_view::npos ? heredoc : plain;
  std::string_view body = payload;
  if (payload == "\r") {
    body = {};
  } else if (payload.back() == '\r') {
    body.remove_suffix(1);
  }
  // Body and suffix go in together or not at all: a command typed without
  // its marker, or a marker without its command, would mislead the client.
  std::string typed = std::string(body) + (payload == "\r" ? plain : suffix);
  if (embedder::tryQueuePtyInput(pty_write_buf, typed) == embedder::PtyInputQueueResult::queue_full) {
    log::default_log.warn("pty input dropped {} bytes (buffer full, shell not reading)", typed.size());
    return fail(Error::InputQueueFull);
  }
  KEL_TRY_VOID(ipc::appendMessage(client.write_buf, ipc::Tag::Ack, ""));
  client.has_pending_output = true;
  has_had_client = true;
  return {};
}

ipc::Info Daemon::infoFor(const Client* asker) const {
  ipc::Info info;
  for (const auto& c : clients) {
    if (c.get() != asker && c->is_terminal) ++info.clients_len;
  }
  info.pid = pid;
  std::vector<std::string> args;
  if (command && !command->empty()) {
    args = *command;
  } else {
    auto slash = shell.rfind('/');
    args = {"-" + (slash == std::string::npos ? shell : shell.substr(slash + 1))};
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) info.cmd += ' ';
    info.cmd += args[i];
  }
  if (info.cmd.size() > ipc::kInfoFieldMax) info.cmd.resize(ipc::kInfoFieldMax);
  info.cwd = cwd.substr(0, ipc::kInfoFieldMax);
  info.created_at = created_at;
  info.task_ended_at = task_ended_at.value_or(0);
  info.task_exit_code = task_exit_code.value_or(0);
  return info;
}

}  // namespace kel::loop
