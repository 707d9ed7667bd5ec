#include "ssh/ssh_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "ssh/ssh_owner_wire.h"
#include "ssh/ssh_target.h"

namespace kel::ssh_command {
namespace ssh_command_test {

using V = std::vector<std::string>;
using agent_selection::Posture;

ssh_executable::Image pinnedSsh() {
  auto img = ssh_executable::Image::capture("/usr/bin/ssh");
  EXPECT_TRUE(img) << "the tests need /usr/bin/ssh";
  return *img;
}

TEST(SshCommandInvocation, ExecutablePrefixes) {
  const auto img = pinnedSsh();
  struct Case {
    AgentEnv env;
    Posture posture;
    V want;
  };
  const Case cases[] = {
      {AgentEnv::inherited(), Posture::ordinary, {img.path}},
      {AgentEnv::setTo("/a.sock"), Posture::ordinary, {"/usr/bin/env", "SSH_AUTH_SOCK=/a.sock", img.path}},
      {AgentEnv::removed(), Posture::ordinary, {"/usr/bin/env", "-u", "SSH_AUTH_SOCK", img.path}},
      {AgentEnv::setTo("/a.sock"), Posture::opted_out, {"/usr/bin/env", "-u", "SSH_AUTH_SOCK", img.path}},
  };
  for (const auto& c : cases) {
    SshCommandBuilder b;
    b.executable = img;
    b.host = "box";
    b.agent_env = c.env;
    b.agent_posture = c.posture;
    auto w = b.buildWords(std::nullopt, false);
    ASSERT_TRUE(w) << errorName(w.error());
    EXPECT_EQ(V(w->argv.begin(), w->argv.begin() + static_cast<long>(w->control_at)), c.want);
    EXPECT_EQ(w->argv[w->host_index], "box");
    EXPECT_EQ(w->argv[w->host_index - 1], "--");
  }
  SshCommandBuilder none;
  none.host = "box";
  EXPECT_EQ(none.buildWithEnv().error(), Error::OwnerUnsupported);
}

TEST(SshCommandBuilder, OwnerMasterFormIsExact) {
  const auto img = pinnedSsh();
  auto sock = ssh::ControlSocket::mint("/h/ssh/o2/0123456789abcdef.sock", {});
  SshCommandBuilder b;
  b.executable = img;
  b.host = "box";
  b.control = {Control::Kind::master, &*sock};
  b.no_command = true;
  b.key_only_auth = true;
  b.control_persist = "no";
  b.foreground_master = true;
  b.connect_timeout = "14";
  auto c = b.buildWithEnv();
  ASSERT_TRUE(c) << errorName(c.error());
  const V want{img.path, "-M", "-S", sock->path, "-o", "ServerAliveInterval=3", "-o", "ServerAliveCountMax=2",
               "-o", "RemoteCommand=none", "-o", "ControlPersist=no", "-o", "ForkAfterAuthentication=no",
               "-o", "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no",
               "-o", "NumberOfPasswordPrompts=0", "-o", "ConnectTimeout=14", "-o", "StreamLocalBindMask=0177",
               "-o", "StreamLocalBindUnlink=yes", "-N", "--", "box"};
  EXPECT_EQ(c->argv, want);
}

bool has(const V& v, std::string_view w) { return std::find(v.begin(), v.end(), w) != v.end(); }

TEST(SshCommandBuilder, AgentAndMuxOnlyRules) {
  const auto img = pinnedSsh();
  SshCommandBuilder out;
  out.executable = img;
  out.host = "box";
  out.forward_agent = true;
  out.agent_posture = Posture::opted_out;
  auto o = out.buildWords(std::nullopt, false);
  ASSERT_TRUE(o);
  EXPECT_FALSE(has(o->argv, "-A"));
  const V tail{"-a", "-o", "ForwardAgent=no", "-o", "ProxyJump=none", "-o", "ProxyCommand=none", "-o",
               "IdentityAgent=none"};
  EXPECT_NE(std::search(o->argv.begin(), o->argv.end(), tail.begin(), tail.end()), o->argv.end());

  SshCommandBuilder mux;
  mux.executable = img;
  mux.host = "box";
  mux.ssh_config = "/cfg";
  mux.key_only_auth = true;
  mux.mux_target = MuxOnlyTarget{"127.0.0.1", "me", 2222};
  auto m = mux.buildWords(std::nullopt, true);
  ASSERT_TRUE(m);
  const V head{"-F", "none", "-a", "-o", "IdentityAgent=none", "-o", "HostName=127.0.0.1", "-o", "User=me",
               "-o", "Port=2222", "-o", "ProxyJump=none"};
  EXPECT_EQ(V(m->argv.begin() + 5, m->argv.begin() + 5 + static_cast<long>(head.size())), head);
  EXPECT_FALSE(has(m->argv, "/cfg"));
  EXPECT_EQ(std::count(m->argv.begin(), m->argv.end(), "PasswordAuthentication=no"), 1);
  EXPECT_EQ(std::count(m->argv.begin(), m->argv.end(), "NumberOfPasswordPrompts=0"), 1);

  SshCommandBuilder fwd;
  fwd.executable = img;
  fwd.host = "box";
  fwd.forward_agent = true;
  fwd.refuse_pty = true;
  auto f = fwd.buildWords(std::nullopt, false);
  ASSERT_TRUE(f);
  EXPECT_TRUE(has(f->argv, "-A") && has(f->argv, "IdentityAgent=SSH_AUTH_SOCK") && has(f->argv, "-T"));

  // Every form of command that does not forward: a session (a remote
  // command, riding or with a terminal of its own, run as a child or as
  // the launch's final exec) withholds the agent over whatever the user's
  // config says, and keeps the user's agent for its own login; a master, a
  // control request and a forwarding request open no session and carry
  // neither word.
  struct Form {
    const char* name;
    std::function<void(SshCommandBuilder&)> set;
    bool withheld;
  };
  auto sock = ssh::ControlSocket::mint("/h/ssh/o2/0123456789abcdef.sock", {});
  const Form forms[] = {
      {"riding session", [](SshCommandBuilder& b) { b.remote_command = "true"; b.refuse_pty = true; }, true},
      {"empty command", [](SshCommandBuilder& b) { b.remote_command = ""; }, true},
      {"terminal session", [](SshCommandBuilder& b) { b.remote_command = "x"; b.allocate_pty = true; }, true},
      {"final exec", [](SshCommandBuilder& b) { b.remote_command = "x"; b.invocation = Invocation::final_exec; },
       true},
      {"master", [&](SshCommandBuilder& b) { b.no_command = true; b.control = {Control::Kind::master, &*sock}; },
       false},
      {"check", [](SshCommandBuilder& b) { b.control_op = ControlOperation::check; }, false},
      {"forward", [](SshCommandBuilder& b) { b.mux_command = ForwardOperation::forward; b.remote_command = "x"; },
       false},
  };
  const V withheld{"-a", "-o", "ForwardAgent=no"};
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    SshCommandBuilder b;
    b.executable = img;
    b.host = "box";
    form.set(b);
    auto r = b.buildWords(std::nullopt, false);
    ASSERT_TRUE(r) << errorName(r.error());
    const bool found = std::search(r->argv.begin(), r->argv.end(), withheld.begin(), withheld.end()) != r->argv.end();
    EXPECT_EQ(found, form.withheld);
    EXPECT_FALSE(has(r->argv, "-A") || has(r->argv, "IdentityAgent=none"));
    if (!form.withheld) {
      EXPECT_FALSE(has(r->argv, "-a"));
    }
    // Asked to forward, the same command forwards.
    b.forward_agent = true;
    auto f = b.buildWords(std::nullopt, false);
    ASSERT_TRUE(f);
    EXPECT_TRUE(has(f->argv, "-A") && !has(f->argv, "-a"));
  }

  SshCommandBuilder pty;
  pty.executable = img;
  pty.host = "box";
  pty.allocate_pty = true;
  auto p = pty.buildWithEnv();
  ASSERT_TRUE(p);
  EXPECT_EQ(V(p->argv.begin() + 1, p->argv.begin() + 5), (V{"-o", "ControlPath=none", "-o", "ControlMaster=no"}));
  EXPECT_TRUE(has(p->argv, "-t"));
}

TEST(SshCommandBuilder, RefusalsAndCommandWords) {
  const auto img = pinnedSsh();
  for (std::string_view host : {"-oProxyCommand=x", "a b", "a\tb", "a\x7f", ""}) {
    SshCommandBuilder b;
    b.executable = img;
    b.host = std::string(host);
    EXPECT_EQ(b.buildWithEnv().error(), Error::UnusableDestination) << host;
  }
  SshCommandBuilder utf8;
  utf8.executable = img;
  utf8.host = "h\xc3\xa9";
  EXPECT_TRUE(utf8.buildWithEnv());

  SshCommandBuilder persist;
  persist.executable = img;
  persist.host = "box";
  persist.control_persist = std::string(113, '1');
  EXPECT_TRUE(persist.buildWithEnv());
  persist.control_persist = std::string(114, '1');
  EXPECT_EQ(persist.buildWithEnv().error(), Error::NameTooLong);

  SshCommandBuilder both;
  both.executable = img;
  both.host = "box";
  both.control_op = ControlOperation::check;
  both.mux_command = ForwardOperation::forward;
  EXPECT_EQ(both.buildWords(std::nullopt, false).error(), Error::ConflictingMuxOperation);
  SshCommandBuilder fwd;
  fwd.executable = img;
  fwd.host = "box";
  fwd.mux_command = ForwardOperation::cancel;
  fwd.local_forward = "1:2";
  fwd.remote_command = "x";
  fwd.no_command = true;
  EXPECT_EQ(fwd.buildWithEnv().error(), Error::MissingControlSocket);
  auto fw = fwd.buildWords(std::nullopt, false);
  ASSERT_TRUE(fw);
  EXPECT_FALSE(has(fw->argv, "RemoteCommand=none") || has(fw->argv, "-N") || has(fw->argv, "x"));
  EXPECT_TRUE(has(fw->argv, "cancel") && has(fw->argv, "1:2"));
  EXPECT_EQ(fw->argv.back(), "box");

  SshCommandBuilder empty_cmd;
  empty_cmd.executable = img;
  empty_cmd.host = "box";
  empty_cmd.remote_command = "";
  auto e = empty_cmd.buildWithEnv();
  ASSERT_TRUE(e);
  EXPECT_TRUE(has(e->argv, "RemoteCommand=none"));
  EXPECT_EQ(e->argv.back(), "");
  EXPECT_EQ(e->argv[e->argv.size() - 2], "box");

  const std::string gates = std::filesystem::temp_directory_path() / ("kel-gates-" + std::to_string(::getpid()));
  agent_gate::Options unsafe_dir;
  unsafe_dir.gate_dir = gates + "/a;b";
  unsafe_dir.start_thread = false;
  auto unsafe_gate = agent_gate::AgentGate::initWithOptions(unsafe_dir);
  ASSERT_TRUE(unsafe_gate);
  EXPECT_EQ((*unsafe_gate)->reserve("box").error(), Error::InvalidTokenPath);
  agent_gate::Options own;
  own.gate_dir = gates + "/g";
  own.start_thread = false;
  auto gate = agent_gate::AgentGate::initWithOptions(own);
  ASSERT_TRUE(gate);
  auto ok = (*gate)->reserve("box");
  ASSERT_TRUE(ok);
  SshCommandBuilder admitted;
  admitted.executable = img;
  admitted.host = "box";
  admitted.auth_admission = ok->get();
  auto a = admitted.buildWithEnv();
  ASSERT_TRUE(a);
  EXPECT_TRUE(has(a->argv, "PermitLocalCommand=yes") &&
              has(a->argv, "LocalCommand=/usr/bin/touch " + (*ok)->evidencePath()));
  ok->reset();
  gate->reset();
  unsafe_gate->reset();
  std::filesystem::remove_all(gates);
}

TEST(SshCommandBuilder, RidingUsesTheCreatorAndNeedsAMuxTarget) {
  const auto img = pinnedSsh();
  auto dir = std::filesystem::temp_directory_path() / ("kel-ssh-copy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file("/usr/bin/ssh", dir / "ssh", std::filesystem::copy_options::overwrite_existing);
  auto copy = ssh_executable::Image::capture((dir / "ssh").string());
  ASSERT_TRUE(copy);
  auto sock = *ssh::ControlSocket::mint("/h/ssh/o2/x.sock", {});
  sock.creator = ssh_executable::Binding{*copy, {}};
  SshCommandBuilder b;
  b.executable = img;
  b.host = "box";
  auto r = b.buildRiding({&sock, Role::session});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->words[0], copy->path);
  EXPECT_EQ(b.buildRiding({&sock, Role::mux_only}).error(), Error::MissingMuxTarget);
  std::filesystem::remove_all(dir);
}

TEST(SshTargetCommand, VerboseQueryWithAConfig) {
  ssh_target::ConfigQuery q;
  q.executable = pinnedSsh();
  q.alias = "box";
  q.config_path = "/cfg";
  q.verbose = true;
  auto c = ssh_target::resolveCommandAlloc(q);
  ASSERT_TRUE(c);
  EXPECT_EQ(V(c->argv.end() - 6, c->argv.end()), (V{"-vvv", "-G", "-F", "/cfg", "--", "box"}));
  for (std::string_view bad : {"-oProxyCommand=x", "a b", ""}) {
    q.alias = std::string(bad);
    EXPECT_EQ(ssh_target::resolveCommandAlloc(q).error(), Error::UnusableDestination);
  }
}

TEST(SshOwnerWire, ConnectionErrorTexts) {
  auto f = ssh_owner_wire::FailureText::connectionError("/home/me/.kel", Error::OwnerUnsupported);
  EXPECT_EQ(f.text,
            "OwnerUnsupported: the local daemon lacks SSH owner support. Upgrade it with kel daemon --ensure "
            "--home /home/me/.kel");
  auto q = ssh_owner_wire::FailureText::connectionError("/h o", Error::OwnerUnsupported);
  EXPECT_TRUE(q.text.ends_with("--home '/h o'"));
  auto d = ssh_owner_wire::FailureText::connectionError("/h", Error::OwnerDisconnected);
  EXPECT_EQ(d.text, "OwnerDisconnected");
  ssh::EstablishFailure rec;
  rec.recordConnectionError("/h", Error::OwnerDisconnected);
  EXPECT_TRUE(rec.attempted);
  EXPECT_EQ(rec.text(), "OwnerDisconnected");
  ASSERT_TRUE(rec.ssh_error);
  EXPECT_EQ(rec.ssh_error->code(), "OwnerDisconnected");
}

TEST(SshRemoteCommand, EncodingAndLimits) {
  EXPECT_EQ(ssh::EncodedRemoteCommand::init("")->bytes, "\n");
  EXPECT_EQ(ssh::EncodedRemoteCommand::init("A'")->bytes, "\\101\\047\n");
  EXPECT_EQ(ssh::EncodedRemoteCommand::init(std::string(65536, 'x'))->bytes.size(), 262145u);
  EXPECT_EQ(ssh::EncodedRemoteCommand::init(std::string(65537, 'x')).error(), Error::RemoteCommandTooLong);
  EXPECT_EQ(ssh::EncodedRemoteCommand::init(std::string("a\0b", 3)).error(), Error::InvalidRemoteCommand);
}

}  // namespace
}  // namespace kel::ssh_command
