// The dispatcher: one decoded request to one reply body or one named error,
// and the methods the daemon answers from its own state. Runs on every
// worker thread at once; holds no lock of its own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "app/presentation_wire.h"
#include "base//build_order_marker.h"
#include "base/ascii.h"
#include "base/env_vars.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/log.h"
#include "base/net_compat.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/slug.h"
#include "base/text_sanitize.h"
#include "daemon/project_root.h"
#include "daemon/rpc_server.h"
#include "daemon/rpc_shell_resolution.h"
#include "state/owned_files.h"
#include "state/shell_identity.h"

namespace kel::rpc_server {

namespace {

using name_refusal::Refused;
using rpc_wire::MethodId;
using Kind = strict_json::Value::Kind;

constexpr std::size_t kWorkspaceReadMax = 4u << 20;

std::string fixed(std::string_view text) { return jsonError(text); }
std::string named(Error e) { return jsonError(errorName(e)); }

bool validWorkspaceSlug(std::string_view slug) {
  if (slug.empty() || slug.size() > 250) return false;
  for (char c : slug) {
    if (!slug::isSlugCharacter(c)) return false;
  }
  return true;
}

// Counts the session sockets under <home>/dod that accept a connection
// within a second (a socket that refuses is a dead shell's leftover).
std::size_t countAnsweringSockets(const std::string& home) {
  std::string dir = home_dirs::kDod.at(home);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::size_t count = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (!shell_identity::parseSplitBackingId(name)) continue;
    if (net_compat::unixListenerAt(path)) ++count;
  }
  ::closedir(d);
  return count;
}

constexpr std::string_view kWorkspaceTemporaryPrefix = ".roster-";
constexpr std::string_view kWorkspaceTemporarySuffix = ".tmp";

// <home>/workspaces/<slug>.json replaced atomically: temporary sibling,
// flush, rename, flush of the directory. The temporary's name does not
// carry the slug (private_file's fresh names are short), so that the
// longest slug's file name (255 bytes) has a temporary too; the leading dot
// keeps it apart from every slug's file. The directory is opened as a
// private one and written through its handle: a link at its name is
// refused and named, never written through.
Refused<void> writeWorkspace(const std::string& home, std::string_view slug, std::string_view text) {
  const std::string dir_path = home + "/workspaces";
  const fs_compat::Dir dir = KEL_TRY(owned_files::openPrivateDir(dir_path));
  KEL_TRY_VOID(owned_files::writeReplacingIn(dir, dir_path, std::string(slug) + ".json", text, /*durable=*/true));
  KEL_TRY_VOID(posix_compat::fsync(dir.fd()));
  return {};
}

// Removes <home>/workspaces/<slug>.json through the directory opened
// without following a link: a link at the directory's name is refused and
// named, and nothing of what it points at is removed.
Refused<void> deleteWorkspace(const std::string& home, std::string_view slug) {
  const std::string dir_path = home + "/workspaces";
  const int fd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    static constexpr errno_error::Override kLink[] = {{ELOOP, Error::NotDir}};
    return fail(name_refusal::atDirectory(dir_path, errno_error::fromErrno(errno_error::Family::open, errno, kLink)));
  }
  const fs_compat::Dir dir(fd);
  const std::string name = std::string(slug) + ".json";
  if (::unlinkat(dir.fd(), name.c_str(), 0) != 0 && errno != ENOENT)
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  return {};
}

// The reply for a failed workspace write or delete: the sentence naming
// what lay at a name of the home, else the error's name.
std::string refusedReply(const name_refusal::Refusal& r) {
  std::string told = refusalReply(r);
  return told.empty() ? named(r.error) : told;
}

}  // namespace

namespace {

constexpr auto sweep_log = log::scoped("rpc");

// ".roster-<digits>-<digits>.tmp" and "<slug>.json.tmp-<digits>-<digits>",
// as daemons of earlier builds named them (writeWorkspace's own are
// private_file's temporaries).
bool isWorkspaceTemporary(std::string_view name) {
  auto digitPair = [](std::string_view rest) {
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) return false;
    auto digits = [](std::string_view d) {
      return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
  };
  if (private_file::isTemporaryName(name)) return true;
  // The shapes older kels left.
  if (name.starts_with(kWorkspaceTemporaryPrefix) && name.ends_with(kWorkspaceTemporarySuffix)) {
    return digitPair(name.substr(kWorkspaceTemporaryPrefix.size(), name.size() - kWorkspaceTemporaryPrefix.size() -
                                                                        kWorkspaceTemporarySuffix.size()));
  }
  const auto at = name.find(".json.tmp-");
  if (at == std::string_view::npos || at == 0 || !validWorkspaceSlug(name.substr(0, at))) return false;
  return digitPair(name.substr(at + 10));
}

}  // namespace

void sweepWorkspaceTemporaries(std::string_view home) {
  const std::string dir = std::string(home) + "/workspaces";
  // Opened without following a link, and every entry removed through this
  // descriptor: a link at the name must not have the sweep remove files of
  // the directory it points at.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* d = dir_fd < 0 ? nullptr : ::fdopendir(dir_fd);
  if (d == nullptr) {
    if (errno != ENOENT) {
      sweep_log.warn("workspace temporary cleanup skipped err={}",
                     errorName(errno_error::fromErrno(errno_error::Family::open, errno)));
    }
    if (dir_fd >= 0) ::close(dir_fd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    if (!isWorkspaceTemporary(e->d_name)) continue;
    if (::unlinkat(dir_fd, e->d_name, 0) != 0 && errno != ENOENT) {
      sweep_log.warn("workspace temporary cleanup failed name={} err={}", text_sanitize::escapeControlsForLog(e->d_name),
               errorName(errno_error::fromErrno(errno_error::Family::open, errno)));
    }
  }
  ::closedir(d);
}

Result<std::string> RpcServer::handleRequestWithAllocator(MethodId method, std::string_view payload, int peer_fd) {
  Refused<std::string> reply = fail(Error::Unexpected);
  switch (method) {
    case MethodId::version: reply = versionReply(payload); break;
    case MethodId::status: reply = statusReply(); break;
    case MethodId::project_config_read: reply = std::string("{\"empty\":true}"); break;
    case MethodId::project_config_fingerprint:
      reply = std::string("{\"kel_toml_ms\":0,\"env_file_ms\":null,\"ext_signal\":0}");
      break;
    case MethodId::resolve_project_root: reply = resolveProjectRootReply(payload); break;
    case MethodId::machine_name: reply = machineNameReply(); break;
    case MethodId::shell_watch: reply = fixed("shell_watch is streaming-only"); break;
    case MethodId::presentation: reply = named(Error::PresentationRequiresConnection); break;
    case MethodId::program_dismiss: reply = named(Error::ProgramRequestRequiresConnection); break;
    case MethodId::program_status_sync: reply = programReceipt(Error::ProgramRequestRequiresConnection); break;
    case MethodId::program_attention_read: reply = programAttentionReadReply(payload); break;
    case MethodId::workspace_read:
    case MethodId::workspace_write:
    case MethodId::workspace_delete: reply = workspaceReply(method, payload); break;
    case MethodId::attention_submit: reply = handleAttentionSubmit(payload, peer_fd); break;
    case MethodId::push_register: reply = pushRegisterReply(payload); break;
    case MethodId::push_unregister: reply = pushUnregisterReply(payload); break;
    case MethodId::push_status: reply = pushStatusReply(); break;
    case MethodId::app_list:
    case MethodId::app_request: reply = appMethodReply(method, payload); break;
    case MethodId::app_mint: reply = appMintReply(payload); break;
    // Attention and presence (rpc_server_attention.cpp).
    case MethodId::presence_submit:
      reply = handlePresenceSubmit(payload, peer_fd >= 0 ? std::optional<int>(peer_fd) : std::nullopt);
      break;
    case MethodId::presence: {
      auto outcome = handlePresence(payload, std::nullopt);
      if (!outcome) return fail(outcome.error());
      reply = std::move(*outcome->response);
      break;
    }
    // Shell-slot methods.
    case MethodId::shell_resolve: reply = rpc_shell_resolution::resolveBy(kel_home_, payload, std::nullopt); break;
    case MethodId::shell_list: reply = handleShellList(payload); break;
    case MethodId::doctor_shells: reply = handleDoctorShells(payload); break;
    case MethodId::shell_kill: reply = handleShellKill(payload); break;
    case MethodId::shell_kill_batch: reply = handleShellKillBatch(payload); break;
    case MethodId::shell_release_unmaterialized: reply = handleShellReleaseUnmaterialized(payload); break;
    case MethodId::shell_materialize: reply = handleShellMaterialize(payload); break;
    case MethodId::shell_create: {
      reply = handleShellCreate(payload);
      break;
    }
    case MethodId::shell_birth: reply = handleShellBirth(payload); break;
    case MethodId::shell_resurrect: reply = handleShellResurrect(payload); break;
    case MethodId::shell_label: reply = handleShellLabel(payload); break;
    case MethodId::lifecycle_resolve: reply = rpc_shell_resolution::lifecycleResolve(kel_home_, payload); break;
    default:
      // The SSH owner's methods on the wrong socket, and the methods whose
      // services this daemon does not run yet.
      reply = named(Error::UnknownMethod);
      break;
  }
  // A request refused for what lay at the name of one of the home's files
  // answers with the sentence naming that file, so the user can move it
  // aside.
  if (!reply) {
    if (std::string told = refusalReply(reply.error()); !told.empty()) reply = std::move(told);
  }
  if (reply) noteRefusal(method, *reply);
  if (!reply) return fail(reply.error().error);
  return std::move(*reply);
}

std::string RpcServer::appMethodReply(MethodId method, std::string_view payload) {
  auto broker = desktopBroker();
  if (!broker) return app_broker::errorJson(broker.error());
  auto reply = method == MethodId::app_list ? (*broker)->list(payload) : (*broker)->request(payload);
  return reply ? std::move(*reply) : app_broker::errorJson(reply.error());
}

Result<std::string> RpcServer::versionReply(std::string_view payload) const {
  const auto& build = build_order_marker::ownBuild();
  auto tree = strict_json::parseTree(payload);
  if (tree && tree->root().kind == Kind::Object) {
    const auto& root = tree->root();
    if (const auto* v = root.find("expected_version"); v && v->kind == Kind::String && !v->text.empty()) {
      if (v->text != build.versionText()) return fail(Error::VersionMismatch);
    }
    if (const auto* h = root.find("expected_build_hash"); h && h->kind == Kind::String && !h->text.empty()) {
      if (!ascii::equalsIgnoringCase(buildHash(), h->text)) return fail(Error::VersionMismatch);
    }
  }
  std::string out;
  out.reserve(327);
  out += "{\"version\":\"";
  out += build.versionText();
  out += "\",\"build_hash\":\"";
  out += buildHash();
  out += "\",\"git_sha\":\"";
  out += build.shaText();
  out += "\",\"commit_epoch\":" + std::to_string(build.commit_epoch);
  out += ",\"build_epoch\":" + std::to_string(build.build_epoch);
  out += ",\"lifecycle_restore_v1\":true,\"native_relay_v1\":true,\"shell_birth_v1\":true,\"birth_refusal_v1\":true";
  std::string_view program = hasProgramBroker() ? "true" : "false";
  out += ",\"program_status_v1\":";
  out += program;
  out += ",\"program_attention_read_v1\":";
  out += program;
  out += ",\"program_dismiss_v1\":";
  out += program;
  if (hasPresenceLease()) out += ",\"presence_v1\":true";
  if (presentation_) {
    std::array<char, presentation_wire::kCapabilityMax> cap;
    auto text = presentation_wire::encodeCapability(presentation_->instance(), cap);
    if (text) {
      out += ",\"presentation_v1\":";
      out += *text;
    }
  }
  out += ",\"detached_agent_grant_v1\":true,\"source_id\":\"";
  out += sourceId();
  out += "\"";
  if (auto name = machine_.reported()) {
    out += ",\"host_name\":\"";
    out += *name;
    out += "\"";
  }
  out += "}";
  return out;
}

Result<std::string> RpcServer::statusReply() const {
  auto uptime = io_ctx::systemClock().wallSeconds() - start_time_;
  std::string out;
  out.reserve(72);
  out += "{\"pid\":" + std::to_string(::getpid());
  out += ",\"uptime_seconds\":" + std::to_string(uptime);
  out += ",\"active_shells\":" + std::to_string(countAnsweringSockets(kel_home_));
  out += ",\"source_id\":\"" + sourceId() + "\"}";
  return out;
}

std::string RpcServer::resolveProjectRootReply(std::string_view payload) const {
  auto tree = strict_json::parseTree(payload);
  if (!tree) return fixed("invalid JSON payload");
  const auto& root = tree->root();
  if (root.kind != Kind::Object) return fixed("payload must be a JSON object");
  const auto* raw_v = root.find("raw_project_root");
  if (!raw_v) return fixed("missing 'raw_project_root' field");
  if (raw_v->kind != Kind::String) return fixed("'raw_project_root' must be a string");
  std::string_view raw = raw_v->text;
  std::string_view home = env_vars::get(env_vars::Var::HOME).value_or("");
  auto resolved = project_root::resolveAgainstHome(raw, home);
  if (!resolved) return jsonResolveError(errorName(resolved.error()), raw, std::nullopt);
  int fd = ::open(resolved->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return jsonResolveError(errorName(Error::NotADirectory), raw, std::string_view{*resolved});
  posix_compat::close(fd);
  return jsonResolvedSuccess(*resolved);
}

std::string RpcServer::machineNameReply() const {
  auto observed = machine_name::observe(kel_home_);
  return machine_name::encode(observed ? *observed : machine_);
}

std::string RpcServer::workspaceReply(MethodId method, std::string_view payload) {
  std::lock_guard lock(workspace_mu_);
  // Its requests are one object of strings: deeper nesting is refused
  // before a tree of it is built.
  if (!strict_json::bounded(payload, kRequestDepthMax)) return fixed("invalid JSON payload");
  auto tree = strict_json::parseTree(payload);
  if (!tree) return fixed("invalid JSON payload");
  const auto& root = tree->root();
  if (root.kind != Kind::Object) return fixed("payload must be a JSON object");
  const auto* slug_v = root.find("slug");
  if (!slug_v) return fixed("missing 'slug' field");
  if (slug_v->kind != Kind::String) return fixed("'slug' must be a string");
  std::string_view slug = slug_v->text;
  if (!validWorkspaceSlug(slug)) return named(Error::InvalidWorkspaceSlug);
  std::string path = kel_home_ + "/workspaces/" + std::string(slug) + ".json";
  if (method == MethodId::workspace_read) {
    std::string text;
    auto opened = owned_files::openRead(path);
    if (!opened) {
      if (opened.error() == Error::FileNotFound) return "{\"json\":null}";
      return named(opened.error().error);
    }
    int fd = *opened;
    char buf[65536];
    while (true) {
      auto n = posix_compat::read(fd, buf);
      if (!n) {
        posix_compat::close(fd);
        return named(n.error());
      }
      if (*n == 0) break;
      text.append(buf, *n);
      if (text.size() > kWorkspaceReadMax) {
        posix_compat::close(fd);
        return named(Error::StreamTooLong);
      }
    }
    posix_compat::close(fd);
    return "{\"json\":" + jsonEscapeAlloc(text) + "}";
  }
  if (method == MethodId::workspace_write) {
    const auto* json_v = root.find("json");
    if (!json_v) return fixed("missing 'json' field");
    if (json_v->kind != Kind::String) return fixed("'json' must be a string");
    // A roster that is not JSON never replaces the stored one.
    if (!strict_json::parseTree(json_v->text)) return named(Error::InvalidJson);
    auto wrote = writeWorkspace(kel_home_, slug, json_v->text);
    if (!wrote) return refusedReply(wrote.error());
    return "{\"ok\":true}";
  }
  if (auto deleted = deleteWorkspace(kel_home_, slug); !deleted) return refusedReply(deleted.error());
  return "{\"ok\":true}";
}

}  // namespace kel::rpc_server
