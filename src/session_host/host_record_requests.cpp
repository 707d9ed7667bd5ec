// Requests the host framework serves for its event loop: working-directory
// reports, task runs and the Info reply.
#include <cstdio>

#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "session_host/host_record.h"
#include "session_host/util.h"

namespace kel::host_record {
namespace {

bool urlSafe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
}

}  // namespace

void Record::setCwd(std::string_view report) {
  std::string host = util::hostName();
  auto parsed = util::parseOsc7Cwd(report, host);
  if (!parsed) {
    log::default_log.warn("ignoring unusable cwd={}", text_sanitize::escapeControlsForLog(report));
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
  log::default_log.info("set cwd={} path={}", text_sanitize::escapeControlsForLog(cwd), text_sanitize::escapeControlsForLog(cwd_path));
}

Result<void> Record::handleRun(Client& client, std::string_view payload) {
  task_exit_code.reset();
  task_ended_at.reset();
  is_task_mode = true;
  unsigned char id[2];
  io_ctx::randomBytes(id, sizeof id);
  hex::writeByte(id[0], &task_id[0]);
  hex::writeByte(id[1], &task_id[2]);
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
  KEL_TRY_VOID(client.write_buf.appendMessage(ipc::Tag::Ack, ""));
  client.has_pending_output = true;
  has_had_client = true;
  return {};
}

ipc::Info Record::infoFor(const Client* asker) const {
  ipc::Info info;
  for (const auto& c : clients) {
    if (c.get() != asker && c->is_terminal) ++info.clients_len;
  }
  info.pid = pid;
  std::vector<std::string> args;
  if (command && !command->empty()) {
    args = *command;
  } else {
    args = {util::loginArgv0(shell)};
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
  info.unsaved = unsaved;
  return info;
}

}  // namespace kel::host_record
