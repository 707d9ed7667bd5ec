// The hidden verb `kel _ssh-launch-v1` through the real binary: refused
// words, admitted roles without a ticket, and a control request riding the
// master the test owner built for "box" (loopback sshd), with the checks
// that stop it before any ssh starts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "agent_gate/admission_exchange.h"
#include "base/io_ctx.h"
#include "daemon_ssh/ssh_master_owner.h"
#include "session_host/release_authority.h"
#include "ssh/ssh_launch.h"
#include "ssh/ssh_pool.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/loopback_sshd.h"
#include "support/own_peer.h"
#include "support/ssh_process_support.h"
#include "support/temp_home.h"

namespace kel::ssh_launch {
namespace ssh_launch_verb_test {

namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs kel with the words (base64url and paths: no shell quoting needed).
Ran runKel(const std::string& dir, const std::string& env_prefix, const std::vector<std::string>& words) {
  // env_prefix goes before the binary in the shell command, so a caller passes "env NAME=value"
  // there. Output goes to dir/out and dir/err, which each run overwrites; system() waits for the
  // end, so both are complete when they are read.
  std::string cmd = env_prefix + " " + KEL_BINARY + " _ssh-launch-v1";
  for (const auto& w : words) cmd += " '" + w + "'";
  cmd += " >" + dir + "/out 2>" + dir + "/err </dev/null";
  int st = std::system(cmd.c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, kel::test::readFile(dir + "/out"), kel::test::readFile(dir + "/err")};
}

// Splits the document the way kel takes its arguments, with no shell line in between. render() is
// not involved, so neither its checks nor the view option apply; a test adds the option itself.
std::vector<std::string> wordsOf(const PreparedSshLaunch& record) {
  std::string text = encodeBase64Url(record.document());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); i += kWordMax) out.push_back(text.substr(i, kWordMax));
  return out;
}

// Gives each test a home directory of its own, with a bin directory for an ssh copy or a recorder.
// The out, err and argv files land in home too, so removing it in TearDown clears up after the
// runs.
class LaunchVerbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = ssh::test::tempDir();
    fs::create_directories(home + "/bin");
  }
  void TearDown() override { fs::remove_all(home); }
  kel::test::PrivateRuntimeDir runtime;  // the agent gate's records are this test's own
  kel::test::EnvGuard env;
  std::string home;
};

TEST_F(LaunchVerbTest, RefusedWordsAndAdmittedRolesWithoutTicket) {
  // stderr is compared whole. "refused" is the wording for words that give no usable record; a
  // record that decodes and is stopped later is reported as "ran nothing".
  auto refusedWords = [&](const std::vector<std::string>& words, const char* what) {
    auto r = runKel(home, "", words);
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.err, "kel: ssh launch refused: InvalidPreparedSshLaunch\n") << what;
  };
  refusedWords({"!!!!"}, "not base64url");
  refusedWords(std::vector<std::string>(25, "AAAA"), "25 words");

  PreparedSshLaunch record;
  record.home = home;
  auto img = ssh_executable::Image::capture("/usr/bin/ssh");
  ASSERT_TRUE(img);
  record.creator = {*img, {41, 1, {}}};
  record.role.kind = Role::Kind::independent_pty;
  record.role.offer = {home + "/gate.sock", {}};
  record.options.host = "box";
  record.options.allocate_pty = true;
  record.remote.complete = "true";
  ASSERT_TRUE(record.validate());
  auto words = wordsOf(record);
  // A record rendered without a view, given one.
  auto with_view = words;
  // The option and its value are two arguments in front of the document words. The 32 letters are
  // a well-formed view, so the refusal comes from the mismatch with the record.
  with_view.insert(with_view.begin(), {"--kel-internal-presentation-view-v1", std::string(32, 'a')});
  refusedWords(with_view, "a view the record was not rendered with");
  // No ticket, a ticket of zeros and one of only 15 digits. env first takes out an inherited
  // value, then sets the one given, if there is one.
  for (const char* ticket : {"", "KEL_INTERNAL_SSH_START_V1=0000000000000000",
                             "KEL_INTERNAL_SSH_START_V1=000000000000001"}) {
    auto ran = runKel(home, std::string("env -u KEL_INTERNAL_SSH_START_V1 ") + ticket, words);
    EXPECT_EQ(ran.status, 1) << ticket;
    EXPECT_EQ(ran.err, "kel: ssh launch ran nothing: PreparedLaunchAdmissionRefused\n") << ticket;
  }
}

TEST_F(LaunchVerbTest, ControlRequestRidesTheOwnersMaster) {
  env.set("PATH", "/usr/bin:/bin");
  kel::test::LoopbackSshd sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  fs::copy_file("/usr/bin/ssh", home + "/bin/ssh");
  ::chmod((home + "/bin/ssh").c_str(), 0755);
  env.set("PATH", home + "/bin:/usr/bin:/bin");
  sshd.useAgent(env);
  // Started before the pool, which gets its binding from it: the epoch compared below is this
  // service's.
  auto owner = ssh_master_owner::Service::start(home, io_ctx::systemClock());
  ASSERT_TRUE(owner) << errorName(owner.error());
  ssh::Pool pool(ssh::PoolRole::client, home);
  pool.ssh_config = sshd.config();
  auto leased = pool.ensureMasterWithSelection("box");
  ASSERT_TRUE(leased) << errorName(leased.error());
  auto binding = pool.creatorFor("box");
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->token.epoch, (*owner)->epoch());
  auto socket = *pool.controlSocketFor("box");

  PreparedSshLaunch record;
  record.home = home;
  record.creator = *binding;
  record.agent = ssh_command::AgentEnv::setTo(sshd.agentSocket());
  // A control request needs neither an offer nor a ticket; it gets to the master through the
  // proof, the socket path and digest taken from the pool.
  record.role.kind = Role::Kind::control_request;
  record.role.proof = {socket->path, socket->digest, std::nullopt};
  record.options.host = "box";
  record.options.refuse_pty = true;
  record.remote.complete = "echo hi";
  ASSERT_TRUE(record.validate());
  const std::string base_env = "env HOME=" + home + " PATH=" + home + "/bin:/usr/bin:/bin";
  auto ran = runKel(home, base_env, wordsOf(record));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "hi\n");

  // An upload rides the master only while its proof's instance is there.
  {
    auto upload = record;
    upload.role.kind = Role::Kind::image_upload;
    upload.role.offer = {home + "/gate.sock", {}};
    upload.options.mux_target = ssh_command::MuxOnlyTarget{"127.0.0.1", sshd.user(), static_cast<std::uint16_t>(sshd.port())};
    const auto seen = socket->check();
    ASSERT_EQ(seen.kind, ssh::control_receipt::Outcome::Kind::verified);
    // With the instance just seen on the socket, the upload may ride the master. A changed byte or
    // no instance gives upload_independent instead: not an error, but a connection of its own.
    upload.role.proof.instance = seen.instance;
    ASSERT_TRUE(upload.validate());
    const auto soon = io_ctx::MonotonicMs::now().plus(5000).value();
    EXPECT_EQ(kindAtBegin(upload.document(), soon), admission_exchange::Kind::upload_mux_only);
    upload.role.proof.instance->at(0) ^= 1;
    EXPECT_EQ(kindAtBegin(upload.document(), soon), admission_exchange::Kind::upload_independent);
    upload.role.proof.instance.reset();
    EXPECT_EQ(kindAtBegin(upload.document(), soon), admission_exchange::Kind::upload_independent);
  }

  // A creator that records what it was given, argv[0] included, into
  // $T/argv and $T/env instead of running.
  const std::string rec = home + "/bin/rec";
  fs::copy_file(ARGV_RECORDER, rec);
  ::chmod(rec.c_str(), 0755);
  {
    auto client = ssh_owner_client::Client::connectWithSelection(home, io_ctx::MonotonicMs::now().plus(5000).value());
    ASSERT_TRUE(client);
    // An intent of its own: the service keeps the first file it pinned
    // for an intent.
    auto intent = binding->token.intent;
    intent[0] ^= 0xff;
    auto b = client->creator(rec, intent, io_ctx::MonotonicMs::now().plus(5000).value(),
                             io_ctx::systemClock().wallMs() + 60000);
    ASSERT_TRUE(b) << errorName(b.error());
    // From here on the record starts the recorder in place of ssh, so an exit status of 0 no
    // longer shows that sshd was reached; the argv and env files are the evidence.
    record.creator = *b;
  }
  // Neither variable is of use to a control request: the nonce 00 is too short for an upload, yet
  // the launch succeeds. What matters is that neither reaches the environment of ssh.
  const std::string internal = " KEL_INTERNAL_SSH_START_V1=00000000000000ff KEL_INTERNAL_UPLOAD_STATUS_V1=/tmp/u:00";
  ran = runKel(home, base_env + internal, wordsOf(record));
  EXPECT_EQ(ran.status, 0) << ran.err;
  // The whole list is compared, order included. -S carries the proof's socket, -T comes from
  // refuse_pty, and -- keeps the host from being read as an option. There are no LocalCommand
  // options, since a control request brings no evidence token.
  EXPECT_EQ(kel::test::readFile(home + "/argv"), rec + "\n-o\nControlMaster=no\n-S\n" + socket->path +
                                       "\n-o\nServerAliveInterval=3\n-o\nServerAliveCountMax=2\n-a\n-o\nForwardAgent=no"
                                       "\n-o\nRemoteCommand=none\n-T\n--\nbox\necho hi\n");
  const std::string recorded_env = kel::test::readFile(home + "/env");
  EXPECT_EQ(recorded_env.find("KEL_INTERNAL_SSH_START_V1"), std::string::npos);
  EXPECT_EQ(recorded_env.find("KEL_INTERNAL_UPLOAD_STATUS_V1"), std::string::npos);
  EXPECT_NE(recorded_env.find("SSH_AUTH_SOCK=" + sshd.agentSocket() + "\n"), std::string::npos) << recorded_env;
  // Agents switched off: no socket whatever the record says.
  ran = runKel(home, base_env + internal + " KEL_AGENT=none SSH_AUTH_SOCK=/tmp/x", wordsOf(record));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(kel::test::readFile(home + "/env").find("SSH_AUTH_SOCK"), std::string::npos);

  // Each check stops the launch before any ssh starts.
  auto refused = [&](const std::string& want) {
    // An argv file left by an earlier launch would look like a start, so it goes first. record is
    // captured by reference: a change made to it between calls is what the next call sends.
    fs::remove(home + "/argv");
    auto r = runKel(home, base_env, wordsOf(record));
    EXPECT_EQ(r.status, 1);
    // The last line is the verdict (an unverified socket is also warned of).
    EXPECT_TRUE(r.err.ends_with("kel: ssh launch ran nothing: " + want + "\n")) << r.err;
    EXPECT_FALSE(fs::exists(home + "/argv"));
  };
  // A binding the service never issued.
  const auto issued = record.creator;
  record.creator.token.generation += 100;
  refused("OwnerGenerationChanged");
  // Put back so that the next refusal has a single cause; the receipt and the socket below are
  // restored for the same reason.
  record.creator = issued;
  const std::string receipt = kel::test::readFile(socket->path + ".identity");
  fs::remove(socket->path + ".identity");
  refused("ControlSocketUnverified");
  // The temporary stream closes at the end of this statement, so the receipt is complete before
  // the next launch reads it.
  std::ofstream(socket->path + ".identity", std::ios::binary) << receipt;
  fs::rename(socket->path, socket->path + ".away");
  refused("ControlMasterAbsent");
  fs::rename(socket->path + ".away", socket->path);
  // Only the times of the file change; its bytes and its mode 0755 stay as they were. That is
  // enough for kel to treat the pinned executable as a changed one.
  struct timespec ts[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ::utimensat(AT_FDCWD, rec.c_str(), ts, 0);
  ::chmod(rec.c_str(), 0755);
  refused("SshExecutableChanged");
}

// A gate's offer endpoint standing in for the agent gate: answers the
// metadata and evidence requests of one launch (id and manifest checked)
// the way the test sets, on a thread of its own.
class FakeOffer {
 public:
  // The test thread sets these while the worker runs, hence the atomics. kind is cast without a
  // check, so a test can send an admission that does not suit the role.
  std::atomic<int> kind{0};             // admission kind answered
  std::atomic<std::int64_t> ahead{60000};  // admission deadline from now
  std::atomic<bool> evidence{true};     // answer the evidence request
  std::atomic<int> requests{0};
  // Not atomic: the test writes expected and token_path only between launches, while no request is
  // on its way. expected has to follow a change of the record, because it holds the digest of the
  // document.
  admission_exchange::Metadata expected;
  std::string token_path;

  FakeOffer() {
    auto s = admission_exchange::Server::init();
    EXPECT_TRUE(s) << errorName(s.error());
    server = std::move(*s);
    // Started last, when the server and the stop flag exist. The loop serves what has come in,
    // then sleeps 2 ms, so a stop is noticed soon. The destructor joins it before the server goes
    // away.
    thread = std::thread([this] {
      while (!stop) {
        server->tick(io_ctx::systemClock().wallMs(), [this](const admission_exchange::Request& r, std::int64_t now)
                                                   -> std::optional<admission_exchange::Answer> {
          ++requests;
          if (!(r.metadata == expected)) return std::nullopt;
          // With ahead = -1000 the deadline lies one second in the past, while the time given with
          // the answer remains 60 seconds ahead.
          const std::int64_t deadline = now + ahead.load();
          if (r.operation == admission_exchange::Operation::metadata) {
            auto bytes = admission_exchange::encodeMetadataReply(
                {deadline, static_cast<admission_exchange::Kind>(kind.load())});
            return admission_exchange::Answer{std::string(bytes.data(), bytes.size()), now + 60000};
          }
          // Metadata is answered above, so with evidence off a launch gets its admission and fails
          // at the second step.
          if (!evidence) return std::nullopt;
          return admission_exchange::Answer{*admission_exchange::encodeEvidenceReply(r.ticket, token_path),
                                            now + 60000};
        });
        io_ctx::sleepMs(2);
      }
    });
  }
  ~FakeOffer() {
    stop = true;
    thread.join();
  }
  std::string path() const { return std::string(server->path()); }

 private:
  std::unique_ptr<admission_exchange::Server> server;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// An upload status peer: reads the 24-byte frame, answers with `phase`,
// then `extra` bytes, and closes.
class FakeUploadPeer {
 public:
  explicit FakeUploadPeer(std::string path, std::uint8_t phase, std::string extra = {}) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies the terminating zero as well; path and zero have to fit into sun_path.
    std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // Serves a single connection. If none comes, the shutdown in the destructor makes accept()
    // fail and the thread ends; without it join() would wait for ever.
    thread_ = std::thread([this, phase, extra] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (test::closedAsStranger(c)) return;
      char frame[24];
      std::size_t got = 0;
      // A stream may deliver the frame in pieces. End of input or an error ends the loop early,
      // and received then holds only what came.
      while (got < sizeof frame) {
        ssize_t n = ::read(c, frame + got, sizeof frame - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      received.assign(frame, got);
      // Byte 20 is the phase. The other 23 go back as they came, and received was filled before
      // the change, so it still shows the phase kel sent.
      frame[20] = static_cast<char>(phase);
      std::string answer(frame, sizeof frame);
      answer += extra;
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    });
  }
  // The order matters: wake accept(), join, and only then close the descriptor the thread was
  // using. Unlinking the path lets the next peer bind it again.
  ~FakeUploadPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string received;

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

TEST_F(LaunchVerbTest, AdmittedLaunchesAskTheGateFirst) {
  env.unset("KEL_AGENT");
  auto owner = ssh_master_owner::Service::start(home, io_ctx::systemClock());
  ASSERT_TRUE(owner) << errorName(owner.error());
  const std::string rec = home + "/bin/rec";
  // Writes each argument on a line of its own, without the program's own path. The stream closes
  // at the end of the statement, so the script is complete before the service is asked about it.
  std::ofstream(rec) << "#!/bin/sh\nfor a; do printf '%s\\n' \"$a\"; done > " << home << "/argv\n";
  ::chmod(rec.c_str(), 0755);
  PreparedSshLaunch record;
  record.home = home;
  {
    auto client = ssh_owner_client::Client::connectWithSelection(home, io_ctx::MonotonicMs::now().plus(5000).value());
    ASSERT_TRUE(client);
    auto b = client->creator(rec, ssh_executable::Intent{1}, io_ctx::MonotonicMs::now().plus(5000).value(),
                             io_ctx::systemClock().wallMs() + 60000);
    ASSERT_TRUE(b) << errorName(b.error());
    record.creator = *b;
  }
  FakeOffer offer;
  offer.token_path = home + "/evidence-token";
  record.role.kind = Role::Kind::independent_pty;
  record.role.offer = {offer.path(), {}};
  record.role.offer.id.fill(7);
  record.options.host = "box";
  record.options.allocate_pty = true;
  record.remote.complete = "true";
  ASSERT_TRUE(record.validate());
  // The digest covers the whole document, so this follows the last change to the record; a later
  // change needs a new value here, as in the upload part.
  offer.expected = {record.role.offer.id, digest(record.document())};
  const std::string ticket = "env KEL_INTERNAL_SSH_START_V1=00000000000000ab";

  auto ran = runKel(home, ticket, wordsOf(record));
  ASSERT_EQ(ran.status, 0) << ran.err;
  // The evidence options come right after the executable.
  EXPECT_TRUE(kel::test::readFile(home + "/argv").starts_with("-o\nPermitLocalCommand=yes\n-o\nLocalCommand=/usr/bin/touch " +
                                                offer.token_path + "\n"))
      << kel::test::readFile(home + "/argv");

  auto refused = [&](const std::string& prefix, const std::string& want, const char* what) {
    fs::remove(home + "/argv");
    auto r = runKel(home, prefix, wordsOf(record));
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.err, "kel: ssh launch ran nothing: " + want + "\n") << what;
    EXPECT_FALSE(fs::exists(home + "/argv")) << what;
  };
  offer.kind = 1;
  refused(ticket, "PreparedLaunchAdmissionRefused", "an upload kind for a session");
  offer.kind = 0;
  offer.ahead = -1000;
  refused(ticket, "PreparedLaunchAdmissionRefused", "an admission already over");
  offer.ahead = 60000;
  offer.evidence = false;
  refused(ticket, "PreparedLaunchAdmissionRefused", "no evidence");
  offer.evidence = true;
  // runKel() has waited for each launch, so the count is at rest here. The error text is the same
  // as for a refusal by the gate; only the count tells that it was not asked.
  const int asked = offer.requests;
  refused("env -u KEL_INTERNAL_SSH_START_V1", "PreparedLaunchAdmissionRefused", "no ticket");
  EXPECT_EQ(offer.requests, asked) << "without a ticket the gate is never asked";

  // An image upload on a connection of its own: the status peer hears
  // phase 1 and must answer phase 2, nothing more.
  record.role.kind = Role::Kind::image_upload;
  // The test makes no socket at this path and the proof has no instance, so the upload cannot ride
  // a master; kind 2 is the admission that fits.
  record.role.proof = {home + "/ssh/o2/0000000000000000.sock", {}, std::nullopt};
  record.options.allocate_pty = false;
  record.options.mux_target = ssh_command::MuxOnlyTarget{"127.0.0.1", "u", 22};
  ASSERT_TRUE(record.validate());
  offer.expected = {record.role.offer.id, digest(record.document())};
  offer.kind = 2;
  const std::string peer_path = home + "/upload.sock";
  const std::string nonce(32, 'c');
  const std::string upload = ticket + " KEL_INTERNAL_UPLOAD_STATUS_V1=" + peer_path + ":" + nonce;
  {
    FakeUploadPeer peer(peer_path, 2);
    ran = runKel(home, upload, wordsOf(record));
    ASSERT_EQ(ran.status, 0) << ran.err;
    ASSERT_EQ(peer.received.size(), 24u);
    EXPECT_EQ(peer.received.substr(0, 4), "SUI1");
    EXPECT_EQ(peer.received[20], 1);
    EXPECT_TRUE(kel::test::readFile(home + "/argv").starts_with("-o\nPermitLocalCommand=yes\n"));
  }
  {
    FakeUploadPeer peer(peer_path, 1);
    refused(upload, "InvalidUploadStatus", "a peer answering phase 1");
  }
  {
    FakeUploadPeer peer(peer_path, 2, "x");
    refused(upload, "InvalidUploadStatus", "a 25th byte");
  }
  // No peer listens for these last three, since the value itself is what is refused. The longest
  // path is 1 + 103 = 104 bytes.
  refused(ticket + " KEL_INTERNAL_UPLOAD_STATUS_V1=" + peer_path + ":" + std::string(32, 'C'), "InvalidUploadStatus",
          "upper-case nonce");
  refused(ticket + " KEL_INTERNAL_UPLOAD_STATUS_V1=rel.sock:" + nonce, "InvalidUploadStatus", "relative path");
  refused(ticket + " KEL_INTERNAL_UPLOAD_STATUS_V1=/" + std::string(103, 'p') + ":" + nonce, "InvalidUploadStatus",
          "104-byte path");
}

// A launch that stages a release token: the token goes once, over the
// master, to the remote stage command, whose reference the main command
// then names; a stage the remote refuses, or one that answers no
// reference, runs nothing; a consumed transfer cannot be staged again.
TEST_F(LaunchVerbTest, ReleaseStagingHandsTheTokenOverTheMaster) {
  kel::test::LoopbackSshd sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  fs::copy_file("/usr/bin/ssh", home + "/bin/ssh");
  ::chmod((home + "/bin/ssh").c_str(), 0755);
  env.set("PATH", home + "/bin:/usr/bin:/bin");
  sshd.useAgent(env);
  auto owner = ssh_master_owner::Service::start(home, io_ctx::systemClock());
  ASSERT_TRUE(owner) << errorName(owner.error());
  ssh::Pool pool(ssh::PoolRole::client, home);
  pool.ssh_config = sshd.config();
  auto leased = pool.ensureMasterWithSelection("box");
  ASSERT_TRUE(leased) << errorName(leased.error());
  auto binding = pool.creatorFor("box");
  ASSERT_TRUE(binding);
  auto socket = *pool.controlSocketFor("box");

  const std::string canonical = fs::canonical(home).string();
  // Prepares a transfer for target s1 and returns only its reference; the token itself does not
  // enter the record. The authority is dropped once prepare() is done with it, also when that
  // failed.
  auto transfer = [&](std::string_view token) {
    auto* authority = *release_authority::ReleaseAuthority::acquire(token);
    auto prepared = release_authority::prepare(*authority, {canonical, "s1", std::nullopt}, io_ctx::systemClock().wallMs());
    authority->drop();
    EXPECT_TRUE(prepared) << errorName(prepared.error());
    return prepared->exportReference();
  };
  // The reference the remote side answers with. It is not the one that names the local transfer,
  // which transfer() returns.
  const std::string reference = "0123456789abcdef0123456789abcdef";
  auto staged = [&](const release_authority::Reference& ref, const std::string& stage_command) {
    PreparedSshLaunch record;
    record.home = canonical;
    record.creator = *binding;
    record.role.kind = Role::Kind::control_request;
    record.role.proof = {socket->path, socket->digest, std::nullopt};
    record.options.host = "box";
    record.options.refuse_pty = true;
    record.remote.kind = Remote::Kind::release_slot;
    // complete and the suffix stay empty: the main command is the prefix followed by the remote's
    // reference, so "echo staged=" prints it back.
    record.remote.prefix = "echo staged=";
    Stage stage;
    stage.reference = ref;
    stage.target = "s1";
    stage.proof = record.role.proof;
    stage.options = record.options;
    // The stage rides the master as a mux-only client of the same endpoint.
    stage.options.mux_target =
        ssh_command::MuxOnlyTarget{"127.0.0.1", sshd.user(), static_cast<std::uint16_t>(sshd.port())};
    stage.remote_command = stage_command;
    record.stage = std::move(stage);
    EXPECT_TRUE(record.validate());
    return record;
  };
  const std::string base_env = "env HOME=" + home + " PATH=" + home + "/bin:/usr/bin:/bin";
  // $(cat) reads the token from standard input, so the command line does not carry it. The
  // reference is printed only if the token is tok-1, so a right answer proves that it arrived.
  const std::string checks_token = "t=$(cat); [ \"$t\" = tok-1 ] && echo " + reference;

  const auto ref = transfer("tok-1");
  auto record = staged(ref, checks_token);
  auto ran = runKel(home, base_env, wordsOf(record));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "staged=" + reference + "\n");
  // The transfer went with it: the same record stages nothing.
  ran = runKel(home, base_env, wordsOf(record));
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.err.ends_with("kel: ssh launch ran nothing: ReleaseTransferMissing\n")) << ran.err;
  EXPECT_EQ(ran.out, "");

  struct Case {
    const char* what;
    std::string command;
  };
  // Three ways to fail with one error: a non-zero status, a status of 0 with an answer that is no
  // reference, and a token that does not match, where nothing is printed. The first two read the
  // token before they end.
  for (const Case& c : {Case{"a remote that refuses", "cat >/dev/null; echo no >&2; exit 3"},
                        Case{"no reference", "cat >/dev/null; echo not-a-reference"},
                        Case{"another token", "t=$(cat); [ \"$t\" = tok-2 ] && echo " + reference}}) {
    // A fresh transfer for each case; a used one would end in ReleaseTransferMissing instead.
    ran = runKel(home, base_env, wordsOf(staged(transfer("tok-1"), c.command)));
    EXPECT_EQ(ran.status, 1) << c.what;
    EXPECT_TRUE(ran.err.ends_with("kel: ssh launch ran nothing: ReleaseTransferStageRefused\n")) << c.what << ran.err;
    EXPECT_EQ(ran.out, "") << c.what;
  }
}

}  // namespace
}  // namespace kel::ssh_launch
