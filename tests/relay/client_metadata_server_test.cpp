// The client-metadata storage root and the endpoint server, over real
// directories and a real Unix socket; the server runs on a thread of its
// own, the test plays the reader.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "base/strict_json.h"
#include "relay/client_metadata_server.h"
#include "relay/client_metadata_storage.h"
#include "session_host/ipc.h"
#include "support/host_flood.h"
#include "support/own_peer.h"
#include "support/temp_home.h"

namespace kel {
namespace client_metadata_server_test {

// Provisions a storage root in a temporary home and checks what it refuses, then places a server
// in such a root and reads its replies frame by frame. In the server tests SetUp creates the
// endpoint, run starts a thread that repeats appendPollFds, poll and service, and a Reader on the
// test's own thread sends Info and then a query. FakeSession fills in what the server reports; the
// server's thread reaches it by pointer, so its fields are set before run. TearDown joins that
// thread before it destroys the server.
constexpr std::uint8_t kMembershipTag = static_cast<std::uint8_t>(ipc::Tag::Membership);


namespace fs = std::filesystem;
namespace cms = client_metadata_storage;
using namespace std::chrono_literals;

// The connections a server holds: what its poll set names beside the
// listener, as the host's loop sees them.
std::size_t peersOf(const client_metadata_server::Server& s) {
  std::vector<pollfd> fds;
  s.appendPollFds(fds);
  // The set must hold the listener: an idle server gives one entry and so 0 peers, while an empty
  // set would wrap the unsigned subtraction to a huge count.
  return fds.size() - 1;
}

struct Layout {
  // Declaration order matters here: home is built from dir, and dod and ns from home, so moving
  // one above its source would read a string not yet constructed.
  test::TempDir dir;
  std::string home = dir.path();
  std::string dod = home + "/dod";
  std::string ns = home + "/ns";
  Layout() {
    fs::create_directory(dod);
    fs::create_directory(ns);
  }
  // Creates the root when there is none; open, below, takes only a root that is already there and
  // reports FileNotFound otherwise.
  Result<cms::Root> provision() const { return cms::provision(home, dod, ns); }
  Result<cms::Root> open() const { return cms::Root::open(home, dod, ns); }
};

TEST(ClientMetadataStorage, ProvisionsOnceThenVerifies) {
  Layout l;
  auto first = l.provision();
  ASSERT_TRUE(first) << errorName(first.error());
  EXPECT_EQ(first->selection.root, l.home + "/c");
  // The file is compared byte for byte: a format line, then the source path with no newline after
  // it. The refusal cases below show that one more newline is already a conflict.
  EXPECT_EQ(test::readFile(l.home + "/c/owner"), "kel-clients-v1\n" + l.home + "/dod");
  EXPECT_EQ(fs::status(l.home + "/c").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(l.home + "/.clients-v1-provision.lock").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  struct stat before{}, after{};
  ASSERT_EQ(::lstat((l.home + "/c/owner").c_str(), &before), 0);
  auto again = l.provision();
  ASSERT_TRUE(again) << errorName(again.error());
  ASSERT_EQ(::lstat((l.home + "/c/owner").c_str(), &after), 0);
  // The same inode shows that the second call kept the owner file: writing a temporary file and
  // renaming it over the old one would give the name another inode.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(l.open());
}

TEST(ClientMetadataStorage, RefusesAnythingNotAsProvisioned) {
  struct Case {
    const char* what;
    std::function<void(const Layout&)> spoil;
    Error want;
    bool provision_refused = true;  // a missing lock is simply made again
  };
  const Case cases[] = {
      {"missing root", [](const Layout& l) { fs::remove_all(l.home + "/c"); }, Error::FileNotFound},
      {"root mode 0755", [](const Layout& l) { ::chmod((l.home + "/c").c_str(), 0755); }, Error::StorageConflict},
      {"owner names another source",
       [](const Layout& l) { test::writeFile(l.home + "/c/owner", "kel-clients-v1\n/elsewhere/dod"); },
       Error::StorageConflict},
      {"owner with a trailing newline",
       [](const Layout& l) { test::writeFile(l.home + "/c/owner", "kel-clients-v1\n" + l.dod + "\n"); },
       Error::StorageConflict},
      {"owner mode 0644", [](const Layout& l) { ::chmod((l.home + "/c/owner").c_str(), 0644); },
       Error::StorageConflict},
      {"lock removed", [](const Layout& l) { fs::remove(l.home + "/.clients-v1-provision.lock"); },
       Error::FileNotFound, false},
  };
  for (const Case& c : cases) {
    // A fresh home for each case keeps one case's damage out of the next, so the error seen comes
    // from that case's spoil alone.
    Layout l;
    ASSERT_TRUE(l.provision());
    c.spoil(l);
    auto r = l.open();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what << ": " << errorName(r.error());
    // Provisioning never repairs an existing root either.
    if (fs::exists(l.home + "/c") && c.provision_refused) {
      // The missing root case never gets here, since it leaves no existing root for provisioning
      // to refuse.
      EXPECT_FALSE(l.provision()) << c.what;
    }
  }
}

TEST(ClientMetadataStorage, RootAsSymbolicLinkFails) {
  Layout l;
  test::TempDir elsewhere;
  ASSERT_TRUE(l.provision());
  // The moved directory keeps its mode and its owner file, so what open meets differs only in /c
  // being a link. Both temporary directories must be on one filesystem, because rename does not
  // copy a directory across.
  fs::rename(l.home + "/c", elsewhere.path() + "/c");
  fs::create_directory_symlink(elsewhere.path() + "/c", l.home + "/c");
  EXPECT_FALSE(l.open());
}

TEST(ClientMetadataStorage, SelectionRules) {
  Layout l;
  // A source that resolves to <home>/dod through a link is the same source.
  fs::create_directory_symlink(l.dod, l.home + "/dodlink");
  EXPECT_TRUE(cms::Selection::init(l.home, l.home + "/dodlink", l.ns));
  fs::create_directory(l.home + "/other");
  // The other directory exists and is readable, but it is not <home>/dod, with or without links
  // followed.
  EXPECT_EQ(cms::Selection::init(l.home, l.home + "/other", l.ns).error(), Error::SourceRedirected);
  // The namespace may not be the root itself, lie inside it, or contain it as home contains /c.
  // Nothing is provisioned in this test, so the overlap is reported even while /c does not exist.
  for (const std::string& declared : {l.home + "/c", l.home + "/c/x", l.home}) {
    EXPECT_EQ(cms::Selection::init(l.home, l.dod, declared).error(), Error::NamespaceOverlap) << declared;
  }
}

TEST(ClientMetadataStorage, ProvisionWaitsAtMostHalfASecondForTheLock) {
  Layout l;
  const std::string lock = l.home + "/.clients-v1-provision.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Another process holds it: flock locks belong to the open file.
  const pid_t holder = ::fork();
  // After fork both processes share one open file, and the lock goes with it. The parent closes
  // its descriptor below, which leaves the child's as the last one: killing the child then frees
  // the lock. If the parent kept its own, the final provision would still find the lock held.
  if (holder == 0) {
    ::flock(fd, LOCK_EX);
    ::pause();
    ::_exit(0);
  }
  ::close(fd);
  ASSERT_TRUE(test::waitUntil([&] {
    // A separate open gives the probe an open file of its own, so its flock conflicts with the
    // child's. When the child has not locked yet, the probe gets the lock itself, gives it back by
    // closing, and the wait goes round again.
    const int probe = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    const bool held = ::flock(probe, LOCK_EX | LOCK_NB) != 0;
    ::close(probe);
    return held;
  }));
  // The clock starts only once the lock is known to be held, so the child's start-up does not
  // count towards the measured wait.
  const auto t0 = std::chrono::steady_clock::now();
  auto r = l.provision();
  const auto took = std::chrono::steady_clock::now() - t0;
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::ProvisionTimeout);
  // The wait's deadline is kept in whole milliseconds of the monotonic clock,
  // so it may end up to a millisecond before this finer clock says 500 ms.
  EXPECT_GE(took, 499ms);
  // A call that times out leaves no half-made root behind, and the same home can be provisioned as
  // soon as the holder is gone.
  EXPECT_FALSE(fs::exists(l.home + "/c"));
  EXPECT_TRUE(l.provision());
}

TEST(ClientMetadataStorage, EndpointPaths) {
  // The name is the number after g in 16 hexadecimal digits: 255 becomes ff with 14 zeros before
  // it. The s number leaves no trace, as s3.g1 gives plain 1. A backing without a generation, or
  // of another form such as ../x, gives an error and no path.
  EXPECT_EQ(*cms::endpointPath("/h", "s1.g255"), "/h/c/00000000000000ff");
  EXPECT_EQ(*cms::endpointPath("/h", "s3.g1"), "/h/c/0000000000000001");
  EXPECT_EQ(cms::endpointPath("/h", "s1").error(), Error::InvalidBacking);
  EXPECT_EQ(cms::endpointPath("/h", "../x").error(), Error::InvalidBacking);
  // "/c/" and 16 digits take 19 bytes: a home of 88 bytes reaches 107, 89 bytes 108.
  EXPECT_TRUE(cms::endpointPath("/" + std::string(87, 'h'), "s1.g1"));
  // A Unix socket address on Linux has room for 108 bytes of path, one of them for the terminating
  // NUL, so 107 is the longest that fits.
  EXPECT_EQ(cms::endpointPath("/" + std::string(88, 'h'), "s1.g1").error(), Error::PathTooLong);
}

// ---- the server ------------------------------------------------------------

// A session of `clients` interactive clients.
struct FakeSession {
  std::uint32_t clients = 0;
  bool capture_fails = false;
  // Differs from the default of `clients` so that a test can tell the two callbacks apart: with no
  // clients the Info reply still says 7 while the page says 0.
  std::uint32_t info_clients = 7;

  static void info(void* ctx, ipc::Info* out) {
    *out = ipc::Info{};
    out->clients_len = static_cast<FakeSession*>(ctx)->info_clients;
    out->pid = 4242;
  }
  static Result<void> capture(void* ctx, client_metadata::Snapshot* s) {
    auto* self = static_cast<FakeSession*>(ctx);
    // Fails before the snapshot is touched; the server turns this error into a reply whose state
    // is capacity.
    if (self->capture_fails) return fail(Error::Capacity);
    s->count = self->clients;
    s->sampled_at_ms = 1700000000000;
    for (std::uint32_t k = 0; k < self->clients; ++k) {
      client_metadata::Record r;
      char id[33];
      // 32 hexadecimal digits and the NUL fill the 33 bytes exactly, so client 0 is 32 zeros and
      // client 16 ends in 10.
      std::snprintf(id, sizeof id, "%032x", k);
      r.connection_id = *s->keep(id);
      // Client k attached k milliseconds before the sample, so time and age agree: for k = 5 the
      // age is 5 and the time is the sample's less 5.
      r.attached_at_ms = 1700000000000 - k;
      r.attached_age_ms = k;
      // Only the first client declares anything. The others keep the record's defaults, which lets
      // a test look for the declared values in the first record.
      if (k == 0) {
        r.texts[static_cast<std::size_t>(client_metadata::Text::app_version)] = *s->keep("1.2.3");
        r.client_kind = client_metadata::Kind::desktop;
        r.metadata_status = client_metadata::Status::declared;
        r.last_input_at_ms = 1700000000001;
        r.last_input_age_ms = 5;
      }
      // Nothing here checks for room, so `clients` must stay within what the snapshot can hold;
      // the largest number used in these tests is 17.
      s->records[s->len++] = r;
    }
    return {};
  }
  static Result<void> membership(void* ctx, client_metadata_server::MembershipCapture* out) {
    auto* self = static_cast<FakeSession*>(ctx);
    out->sampled_at_ms = 1700000000000;
    for (std::uint32_t k = 0; k < self->clients; ++k) {
      auto& m = out->members[out->len++];
      // The size of 32 makes snprintf write 31 digits and a NUL in the last place, which the next
      // line overwrites with a letter. The id is thus 32 characters with no terminator: for k = 1,
      // 30 zeros, then 1a.
      std::snprintf(m.connection_id.data(), 32, "%031x", k);
      m.connection_id[31] = 'a';
      ++out->count;
    }
    return {};
  }
  client_metadata_server::Source source(bool with_membership = true) {
    // The source carries this object's address, so the session must outlive any thread that serves
    // it. The 77 is what a membership query's expected_tty_rdev is held against: 77 is answered,
    // 78 gets source_changed.
    return {this, &info, &capture, with_membership ? &membership : nullptr, 77};
  }
};

class Reader {
 public:
  explicit Reader(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address was zeroed and one byte is left out of the copy, so the path ends in a NUL
    // whatever its length.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // Only this account's listener is the metadata server the test means.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && test::peerIsThisAccount(fd_);
  }
  ~Reader() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::uint8_t tag, std::string_view body) {
    auto h = ipc::encodeHeader(tag, static_cast<std::uint32_t>(body.size()));
    std::string f(h.data(), h.size());
    f += body;
    // MSG_NOSIGNAL matters because the server may have closed the connection already: the send
    // then fails and is reported by the check, where SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(fd_, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
  }
  void query(std::string_view backing, std::uint32_t cursor, std::optional<std::string> token) {
    // The backing and the token go in unescaped, so callers must pass text that needs no JSON
    // escapes. No token is written as null, which is what a first page requires.
    send(client_metadata_server::kQueryTag, "{\"version\":1,\"backing_id\":\"" + std::string(backing) +
                                                "\",\"cursor\":" + std::to_string(cursor) +
                                                ",\"snapshot_token\":" + (token ? "\"" + *token + "\"" : "null") +
                                                "}");
  }
  // The next frame, or none at end of stream or after `limit`.
  std::optional<std::pair<std::uint8_t, std::string>> frame(std::chrono::milliseconds limit = 3s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // What is buffered is looked at before closed_, so a frame that arrived together with the
      // end of the stream is still handed out.
      if (buf_.size() >= ipc::kHeaderSize) {
        std::uint32_t len = 0;
        // Byte 0 is the tag and the next four are the body's length in this machine's own byte
        // order. The memcpy is needed because the length starts at an odd offset.
        std::memcpy(&len, buf_.data() + 1, 4);
        if (buf_.size() >= ipc::kHeaderSize + len) {
          std::pair<std::uint8_t, std::string> f{static_cast<std::uint8_t>(buf_[0]),
                                                 buf_.substr(ipc::kHeaderSize, len)};
          // Only this frame is removed; bytes of a following frame that came in the same recv stay
          // for the next call.
          buf_.erase(0, ipc::kHeaderSize + len);
          return f;
        }
      }
      if (closed_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the time left is worked out
      // again, so interruptions cannot stretch the limit.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // An orderly end and an error such as a reset both count as closed. Part of a frame left in
      // the buffer is then never returned.
      if (n <= 0) closed_ = true;
      else buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // True once the server has closed the connection without sending more.
  bool closedQuietly(std::chrono::milliseconds limit = 3s) { return !frame(limit) && closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  // Tells a closed connection from a wait that ran out, since frame returns none for both.
  // closedQuietly therefore calls frame first and looks at this afterwards.
  bool closed_ = false;
  std::string buf_;
};

strict_json::Tree parse(const std::string& body) {
  auto t = strict_json::parseTree(body);
  EXPECT_TRUE(t) << body;
  return std::move(*t);
}

class MetadataServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(layout_.provision());
    auto root = layout_.open();
    ASSERT_TRUE(root);
    auto s = client_metadata_server::Server::init(std::move(*root), "s1.g3");
    ASSERT_TRUE(s) << errorName(s.error());
    server_ = std::move(*s);
    // A copy, because one test destroys the server and then still asks whether the path exists.
    path_ = std::string(server_->path());
  }
  void run(client_metadata_server::Source source) {
    // The source is captured by value, as the caller's is usually a temporary that is gone before
    // the thread has finished.
    thread_ = std::thread([this, source] {
      while (!stop_) {
        // Built anew each round, because service may have accepted or closed connections since the
        // last one.
        std::vector<pollfd> fds;
        server_->appendPollFds(fds);
        // The wait is the server's own timeout but at most 5 ms, so stop_ is noticed soon: 1000
        // becomes 5, 2 stays 2, and no timeout becomes 5. Service is called even when poll reports
        // nothing, which lets deadlines expire on silent connections.
        const auto t = server_->pollTimeoutMs();
        ::poll(fds.data(), fds.size(), static_cast<int>(std::min<std::int64_t>(t.value_or(5), 5)));
        server_->service(source);
      }
    });
  }
  void TearDown() override {
    // The order is needed: the flag ends the loop, the join waits for its last round, and only
    // then may the server go. Tests that never called run have no thread to join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  // Info first, as every reader must.
  void greet(Reader& r) {
    r.send(static_cast<std::uint8_t>(ipc::Tag::Info), "");
    auto f = r.frame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->first, static_cast<std::uint8_t>(ipc::Tag::Info));
    ASSERT_EQ(f->second.size(), ipc::kInfoSize);
  }
  // Info, then the query of the first page of s1.g3: its answer, or none.
  std::optional<std::pair<std::uint8_t, std::string>> firstPage(Reader& r) {
    greet(r);
    r.query("s1.g3", 0, std::nullopt);
    auto page = r.frame();
    // ASSERT macros work only in functions that return void, so a missing page is passed back for
    // the caller to assert on.
    if (page) {
      EXPECT_EQ(page->first, client_metadata_server::kQueryTag);
    }
    return page;
  }

  Layout layout_;
  std::unique_ptr<client_metadata_server::Server> server_;
  std::string path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Read by the server's thread without a lock, so a test sets its fields before it calls run and
  // leaves them alone afterwards.
  FakeSession session_;
};

TEST_F(MetadataServerTest, EndpointIsAPrivateSocketNamedByGeneration) {
  EXPECT_EQ(path_, layout_.home + "/c/0000000000000003");
  struct stat st{};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A second server for the same backing finds the endpoint taken.
  auto again = client_metadata_server::Server::init(*layout_.open(), "s1.g3");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Error::EndpointConflict);
  // No thread was started in this test, so the server can be destroyed here; its socket file must
  // go with it.
  server_.reset();
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(MetadataServerTest, InfoThenOnePageWithNoClients) {
  session_.clients = 0;
  run(session_.source());
  Reader r(path_);
  ASSERT_TRUE(r.connected());
  // A body on the Info request is ignored.
  r.send(static_cast<std::uint8_t>(ipc::Tag::Info), "ignored");
  auto info = r.frame();
  ASSERT_TRUE(info);
  auto decoded = ipc::decodeInfo(info->second);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->clients_len, 7u);
  EXPECT_EQ(decoded->pid, 4242);
  r.query("s1.g3", 0, std::nullopt);
  auto page = r.frame();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->first, client_metadata_server::kQueryTag);
  auto t = parse(page->second);
  EXPECT_EQ(t.root().find("state")->text, "available");
  EXPECT_EQ(t.root().find("client_count")->text, "0");
  // A null next_cursor marks the last page, and the server closes the connection after sending it.
  EXPECT_EQ(t.root().find("next_cursor")->kind, strict_json::Value::Kind::Null);
  EXPECT_EQ(t.root().find("clients")->count, 0u);
  EXPECT_EQ(t.root().find("incarnation_id")->text, server_->incarnation());
  EXPECT_TRUE(r.closedQuietly());
}

TEST_F(MetadataServerTest, SeventeenClientsComeInTwoPagesOfOneSnapshot) {
  session_.clients = 17;
  run(session_.source());
  Reader r(path_);
  auto first = firstPage(r);
  ASSERT_TRUE(first);
  auto t1 = parse(first->second);
  EXPECT_EQ(t1.root().find("cursor")->text, "0");
  // A page holds 16 records and the cursor is the index of its first: 17 clients give records 0 to
  // 15 with next cursor 16, then record 16 alone with none after it.
  EXPECT_EQ(t1.root().find("next_cursor")->text, "16");
  EXPECT_EQ(t1.root().find("clients")->count, 16u);
  EXPECT_EQ(t1.root().find("client_count")->text, "17");
  const std::string token(t1.root().find("snapshot_token")->text);
  EXPECT_EQ(token.size(), 32u);
  // The first record as a reader sees it, members in order.
  const std::string body = first->second;
  const auto rec = body.find("{\"connection_id\":\"00000000000000000000000000000000\"");
  // The searches below start from this offset, so they cannot match text that stands before the
  // first record.
  ASSERT_NE(rec, std::string::npos) << body;
  EXPECT_NE(body.find("\"client_run_id\":null,\"client_kind\":\"desktop\",\"app_version\":\"1.2.3\",\"app_build\":null",
                      rec),
            std::string::npos);
  EXPECT_NE(body.find("\"transport\":\"unknown\",\"attached_at_ms\":1700000000000,\"attached_age_ms\":0,"
                      "\"last_input_at_ms\":1700000000001,\"last_input_age_ms\":5,"
                      "\"input_observation\":\"raw_terminal_input\","
                      "\"focus\":{\"state\":\"unknown\",\"source\":\"unreported\",\"reason\":null},"
                      "\"foreground\":null,\"metadata_status\":\"declared\",\"metadata_error\":null}",
                      rec),
            std::string::npos)
      << body;
  r.query("s1.g3", 16, token);
  auto second = r.frame();
  ASSERT_TRUE(second);
  auto t2 = parse(second->second);
  EXPECT_EQ(t2.root().find("cursor")->text, "16");
  EXPECT_EQ(t2.root().find("next_cursor")->kind, strict_json::Value::Kind::Null);
  EXPECT_EQ(t2.root().find("clients")->count, 1u);
  EXPECT_EQ(t2.root().find("snapshot_token")->text, token);
  EXPECT_TRUE(r.closedQuietly());
}

TEST_F(MetadataServerTest, BadRequestsCloseWithoutAnAnswer) {
  session_.clients = 17;
  run(session_.source());
  struct Case {
    const char* what;
    bool greet;
    std::string query;
  };
  // The first body is well formed and fails only by coming before Info. The others follow a proper
  // Info and are wrong in themselves.
  const Case first_queries[] = {
      {"query before Info", false, "{\"version\":1,\"backing_id\":\"s1.g3\",\"cursor\":0,\"snapshot_token\":null}"},
      {"another backing", true, "{\"version\":1,\"backing_id\":\"s1.g4\",\"cursor\":0,\"snapshot_token\":null}"},
      {"cursor 0 with a token", true, "{\"version\":1,\"backing_id\":\"s1.g3\",\"cursor\":0,\"snapshot_token\":\"x\"}"},
      {"token missing", true, "{\"version\":1,\"backing_id\":\"s1.g3\",\"cursor\":0}"},
      {"version 2", true, "{\"version\":2,\"backing_id\":\"s1.g3\",\"cursor\":0,\"snapshot_token\":null}"},
      {"not JSON", true, "{\"version\":1,"},
  };
  for (const Case& c : first_queries) {
    // A bad request ends its connection, so each case needs a new one; the old reader is closed at
    // the end of its round.
    Reader r(path_);
    if (c.greet) greet(r);
    r.send(client_metadata_server::kQueryTag, c.query);
    EXPECT_TRUE(r.closedQuietly()) << c.what;
  }
  // Later queries must carry the page's token and the next cursor.
  for (int wrong = 0; wrong < 2; ++wrong) {
    Reader r(path_);
    auto first = firstPage(r);
    ASSERT_TRUE(first);
    // The string is copied within this statement because the parsed tree is a temporary that is
    // gone at its end.
    const std::string token(parse(first->second).root().find("snapshot_token")->text);
    // The false token has the real one's length of 32, so it is its value that is refused and not
    // its size.
    if (wrong == 0) r.query("s1.g3", 16, std::string(32, 'f'));
    else r.query("s1.g3", 0, token);
    EXPECT_TRUE(r.closedQuietly()) << (wrong == 0 ? "wrong token" : "stale cursor");
  }
  // A body over 512 bytes.
  Reader big(path_);
  greet(big);
  big.send(client_metadata_server::kQueryTag, std::string(513, ' '));
  EXPECT_TRUE(big.closedQuietly());
}

TEST_F(MetadataServerTest, FailedCaptureAnswersCapacity) {
  session_.capture_fails = true;
  run(session_.source());
  Reader r(path_);
  auto f = firstPage(r);
  ASSERT_TRUE(f);
  auto t = parse(f->second);
  EXPECT_EQ(t.root().find("state")->text, "capacity");
  EXPECT_EQ(t.root().find("error")->text, "capacity");
  EXPECT_EQ(t.root().find("complete")->kind, strict_json::Value::Kind::Bool);
  EXPECT_FALSE(t.root().find("complete")->boolean);
  // Null and not an empty list, so a reader can tell a failed capture from a session without
  // clients.
  EXPECT_EQ(t.root().find("clients")->kind, strict_json::Value::Kind::Null);
  EXPECT_TRUE(r.closedQuietly());
}

TEST_F(MetadataServerTest, SilentReaderIsClosedAfterOneSecond) {
  run(session_.source());
  Reader r(path_);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(r.closedQuietly(30s));
  const auto took = std::chrono::steady_clock::now() - t0;
  // The server may have accepted the connection before t0 was taken, so its second can end a
  // little early by this clock. The upper bound is wide to allow for a busy machine.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
}

// Four readers answered and silent since hold the four places: each
// newcomer takes the place of one silent the longest (readers answered in
// the same millisecond are alike), which is closed without a word, and is
// served.
TEST_F(MetadataServerTest, AFullTableGivesTheLongestSilentPlaceToANewcomer) {
  run(session_.source());
  std::vector<std::unique_ptr<Reader>> held;
  for (int k = 0; k < 4; ++k) {
    held.push_back(std::make_unique<Reader>(path_));
    greet(*held.back());  // served, so it holds a slot
  }
  for (int k = 0; k < 2; ++k) {
    auto extra = std::make_unique<Reader>(path_);
    greet(*extra);
    // Exactly one of those before it gave way; it stays, so the next finds
    // the table full again.
    std::size_t closed = 0;
    ASSERT_TRUE(test::waitUntil([&] {
      for (auto it = held.begin(); it != held.end();) {
        // A pass tries every held reader, waiting up to 10 ms on each open one, and does not stop
        // at the first closed. Two closures found in one pass make the count 2 and fail the check
        // below.
        if ((*it)->closedQuietly(10ms)) {
          ++closed;
          it = held.erase(it);
        } else {
          ++it;
        }
      }
      return closed > 0;
    }, 500ms)) << "extra " << k;
    EXPECT_EQ(closed, 1u) << "extra " << k;
    held.push_back(std::move(extra));
  }
}

// Floods of `HostFlood` run by a child process of its own, as a stuck tool
// of the account would be: their places are another process's than the
// test's readers. Made before any thread of the test starts (a child forked
// beside threads may find a lock held forever); each `flood` lasts until
// the next call or the object's end, and returns once it dialed `count`.
class FloodProcess {
 public:
  FloodProcess(const std::string& path, int count) {
    // One pipe carries commands, a byte for the kind of flood and later a byte to end it; the
    // other brings back y or n once the dialing succeeded or its wait ran out.
    int cmd[2], ready[2];
    if (::pipe(cmd) != 0 || ::pipe(ready) != 0) return;
    pid_ = ::fork();
    // The child closes its copy of the command pipe's write end. While it kept one, its reads
    // would never report the end of the stream and it would not exit.
    if (pid_ == 0) {
      ::close(cmd[1]);
      ::close(ready[0]);
      char kind = 0;
      // A zero byte ends the loop just as a closed pipe does, so a kind must have a value other
      // than 0 to be requested.
      while (::read(cmd[0], &kind, 1) == 1 && kind != 0) {
        // Lives for one round of the loop: the read of the ending byte below keeps it in scope,
        // and its destructor runs before the next kind is read.
        test::HostFlood flood(path, static_cast<test::FloodKind>(kind), count);
        const bool dialed = test::waitUntil([&] { return flood.dialed() >= static_cast<std::uint64_t>(count); });
        (void)!::write(ready[1], dialed ? "y" : "n", 1);
        char done;
        if (::read(cmd[0], &done, 1) != 1) break;  // the flood ends here
      }
      ::_exit(0);
    }
    ::close(cmd[0]);
    ::close(ready[1]);
    cmd_ = cmd[1];
    ready_ = ready[0];
  }
  ~FloodProcess() {
    if (flooding_) (void)!::write(cmd_, "x", 1);
    // Must come before waitpid: the child sits in a read until this end is closed, so waiting
    // first would hang.
    if (cmd_ >= 0) ::close(cmd_);
    if (ready_ >= 0) ::close(ready_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool flood(test::FloodKind kind) {
    if (pid_ <= 0) return false;
    if (flooding_ && ::write(cmd_, "x", 1) != 1) return false;
    const char k = static_cast<char>(kind);
    char answer = 0;
    // Set as soon as the kind is sent, even if the answer turns out to be n, because the child
    // then waits for an ending byte either way.
    flooding_ = ::write(cmd_, &k, 1) == 1;
    return flooding_ && ::read(ready_, &answer, 1) == 1 && answer == 'y';
  }

 private:
  pid_t pid_ = -1;
  int cmd_ = -1, ready_ = -1;
  bool flooding_ = false;
};

// Four times the four places flooded by connections of another process
// that send nothing, or one byte and nothing more, each dialled again when
// dropped: a reader, as the daemon's presentation reads a shell's
// membership, takes the place of the longest silent one and is answered
// within its second, every time. Before, the flood held all four places and
// the reader was closed at accept.
TEST_F(MetadataServerTest, AFloodOfSilentReadersGivesWayToAReader) {
  FloodProcess flood(path_, 4 * static_cast<int>(client_metadata_server::kPeers));
  run(session_.source());
  for (test::FloodKind kind : {test::FloodKind::silent, test::FloodKind::one_byte}) {
    SCOPED_TRACE(test::floodName(kind));
    ASSERT_TRUE(flood.flood(kind));
    for (int run = 0; run < 3; ++run) {
      Reader r(path_);
      ASSERT_TRUE(r.connected());
      r.send(static_cast<std::uint8_t>(ipc::Tag::Info), "");
      // The greet helper would allow 3 s, so Info is sent by hand here and each answer is given
      // 900 ms.
      auto info = r.frame(900ms);
      ASSERT_TRUE(info) << run;
      r.send(kMembershipTag,
             "{\"version\":1,\"backing_id\":\"s1.g3\",\"expected_incarnation_id\":null,\"expected_tty_rdev\":null}");
      auto f = r.frame(900ms);
      ASSERT_TRUE(f) << run;
      EXPECT_EQ(f->first, kMembershipTag);
    }
  }
}

TEST_F(MetadataServerTest, MembershipReplies) {
  session_.clients = 2;
  run(session_.source());
  {
    Reader r(path_);
    greet(r);
    r.send(kMembershipTag, "{\"version\":1,\"backing_id\":\"s1.g3\",\"expected_incarnation_id\":\"" +
                                                       std::string(server_->incarnation()) +
                                                       "\",\"expected_tty_rdev\":77}");
    auto f = r.frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, kMembershipTag);
    auto t = parse(f->second);
    EXPECT_EQ(t.root().find("state")->text, "available");
    EXPECT_EQ(t.root().find("client_count")->text, "2");
    EXPECT_EQ(t.root().find("clients")->count, 2u);
    EXPECT_TRUE(r.closedQuietly());
  }
  struct Case {
    std::string query;
    const char* state;
    const char* error;
  };
  // A null expectation is not checked, while a given one must match the server's incarnation or
  // device number. Unlike a bad page query, which is dropped in silence, each of these gets a
  // reply with a state and an error.
  const Case cases[] = {
      {"{\"version\":1,\"backing_id\":\"s1.g3\",\"expected_incarnation_id\":null,\"expected_tty_rdev\":78}",
       "unavailable", "source_changed"},
      {"{\"version\":1,\"backing_id\":\"s1.g3\",\"expected_incarnation_id\":\"" + std::string(32, '0') +
           "\",\"expected_tty_rdev\":null}",
       "unavailable", "source_changed"},
      {"{\"version\":2,\"backing_id\":\"s1.g3\",\"expected_incarnation_id\":null,\"expected_tty_rdev\":null}",
       "unsupported", "unsupported_version"},
      {"{\"version\":1,\"backing_id\":\"s9.g9\",\"expected_incarnation_id\":null,\"expected_tty_rdev\":null}",
       "unavailable", "target_gone"},
      // Exactly the four members.
      {"{\"version\":1,\"backing_id\":\"s1.g3\"}", "unsupported", "invalid_query"},
  };
  for (const Case& c : cases) {
    Reader r(path_);
    greet(r);
    r.send(kMembershipTag, c.query);
    auto f = r.frame();
    ASSERT_TRUE(f) << c.query;
    auto t = parse(f->second);
    EXPECT_EQ(t.root().find("state")->text, c.state) << c.query;
    EXPECT_EQ(t.root().find("error")->text, c.error) << c.query;
  }
}

TEST_F(MetadataServerTest, MembershipWithoutACaptureFails) {
  // Without the callback the query still passes its own checks, and the failure is reported in a
  // reply instead of by closing.
  run(session_.source(false));
  Reader r(path_);
  greet(r);
  r.send(kMembershipTag,
         "{\"version\":1,\"backing_id\":\"s1.g3\",\"expected_incarnation_id\":null,\"expected_tty_rdev\":null}");
  auto f = r.frame();
  ASSERT_TRUE(f);
  auto t = parse(f->second);
  EXPECT_EQ(t.root().find("state")->text, "unavailable");
  EXPECT_EQ(t.root().find("error")->text, "capture_failed");
}

TEST_F(MetadataServerTest, RefuseOneClosesTheFirstConnection) {
  EXPECT_FALSE(server_->refuseOne());
  FakeSession s;
  Reader r(path_);
  // No thread runs here, so the test knows the server's state between calls. The connect has
  // already completed in the listener's queue, and a single service call is enough to accept it.
  server_->service(s.source());  // accepts it
  EXPECT_EQ(peersOf(*server_), 1u);
  EXPECT_TRUE(server_->refuseOne());
  EXPECT_EQ(peersOf(*server_), 0u);
  EXPECT_TRUE(r.closedQuietly(1s));
}

}  // namespace
}  // namespace kel
