// Every writer that replaces a file of a home by a rename, each met by
// what another program of the account may leave at its name: a pipe, a
// link, a directory or another account's file is refused and left as it
// was; a second name of another file is replaced by a file of kel's own
// (or left, by the writers that only ever create the name or read it
// first). The writers whose names are fresh per write (a random transfer
// reference or delivery id) or checked absent under a lock before they are
// written (a screen claim's record, a forward ticket's slot) cannot be met
// so and are not rows.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/home_agent_document.h"
#include "base/fs_compat.h"
#include "daemon/shell_labels.h"
#include "daemon/shell_watch.h"
#include "doctor/doctor_bundle.h"
#include "manager/arrangement_store.h"
#include "program/program_resume_launch.h"
#include "program/program_resume_store.h"
#include "program/program_status_store.h"
#include "relay/operator_beacon.h"
#include "remote/deploy.h"
#include "ssh/machine_name.h"
#include "state/session_state.h"
#include "termio/persisted_scrollback.h"
#include "support/replaced_name.h"
#include "support/temp_home.h"

namespace kel::test {
namespace replaced_names_test {

using replaced_name::Kind;

// One writer: where its name lies below a fresh directory (made ready for
// it), the bytes a file it wrote there may hold, and one write.
struct Writer {
  const char* what;
  bool replaces;  // a second name at the name is replaced, not kept
  std::function<std::string(const std::string& root)> prepare;
  std::string bytes;
  std::function<bool(const std::string& root)> write;
};

int openDir(const std::string& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

bool atDir(const std::string& dir, const std::function<bool(int)>& f) {
  const int fd = openDir(dir);
  if (fd < 0) return false;
  const bool ok = f(fd);
  ::close(fd);
  return ok;
}

std::string made(const std::string& dir) {
  EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
  return dir;
}

program_status::Snapshot snapshot() {
  program_status::Snapshot s;
  s.seq = 1;
  s.instance = std::string(32, 'b');
  s.records.push_back(program_status::Record{1000, 1001, "build", {}, "t", {}, {program_status::State::working, {}, {}}});
  return s;
}

std::vector<Writer> writers() {
  const std::string broker(32, 'c');
  return {
      {"a state document", true, [](const std::string& r) { return r + "/keld-state.json"; }, "{}",
       [](const std::string& r) {
         return atDir(r, [](int fd) {
           return session_state::writeDocAtomic(fd, "keld-state.json", "{}", session_state::defaultWriteOps())
               .has_value();
         });
       }},
      {"a program's checkpoint", true,
       [](const std::string& r) {
         return made(r + "/attention-program") + "/" + program_status_store::filename("s1.g1");
       },
       "{}",
       [broker](const std::string& r) {
         auto disk = program_status_store::Disk::init(r, broker, session_state::defaultWriteOps());
         if (!disk) return false;
         program_status_store::Token t{{1, broker, "s1.g1"}, 1, 1, 0, {}};
         auto tmp = disk->prepare(t, snapshot());
         if (!tmp) return false;
         program_status_store::Permit permit{t, false};
         return disk->publish(program_status_store::Prepared{t, *tmp}, permit).has_value();
       }},
      {"a home agent document", true, [](const std::string& r) { return r + "/enrollment.json"; }, "{}",
       [](const std::string& r) {
         return home_agent_document::publish(r + "/enrollment.json", "{\"new\":1}",
                                             home_agent_document::Mode::replace)
             .has_value();
       }},
      {"a home agent document made once", false, [](const std::string& r) { return r + "/installation.json"; },
       "{}",
       [](const std::string& r) {
         return home_agent_document::publish(r + "/installation.json", "{\"new\":1}",
                                             home_agent_document::Mode::create)
             .has_value();
       }},
      {"the machine name", false, [](const std::string& r) { return r + "/host-name"; }, "box\n",
       [](const std::string& r) { return machine_name::publish(r, r + "/host-name", "renamed").has_value(); }},
      {"the source identity", false, [](const std::string& r) { return r + "/source-uuid"; }, "kept\n",
       [](const std::string& r) {
         auto p = operator_beacon::publishOnce(r, "source-uuid", "minted\n", 0600);
         return p && *p == operator_beacon::Publish::published;
       }},
      {"a scrollback file", true, [](const std::string& r) { return r + "/ready.0.gsnp"; }, "old",
       [](const std::string& r) {
         auto dir = fs_compat::openDirAbsolute(r);
         const std::uint8_t bytes[] = {1, 2, 3};
         return dir && termio::persisted_scrollback::writeFileAtomic(*dir, "ready.0.gsnp", bytes).has_value();
       }},
      {"the watch client id", false, [](const std::string& r) { return r + "/client-id"; },
       "0123456789abcdef0123456789abcdef\n",
       [](const std::string& r) { return shell_watch::durableClientId(r).has_value(); }},
      {"a workspace writer claim", true,
       [](const std::string& r) { return made(r + "/workspace-writers") + "/w-1.writer"; },
       "0123456789abcdef0123456789abcdef\n",
       [](const std::string& r) {
         auto guard = arrangement_store::openWriterGuard(r, "w-1");
         return guard && guard->claim(7).has_value();
       }},
      {"a shell's labels", true, [](const std::string& r) { return r + "/kel-labels"; }, "a=1",
       [](const std::string& r) {
         const shell_labels::Pair pairs[] = {{"b", "2"}};
         return shell_labels::set(r, pairs).has_value();
       }},
      {"the program resume record", true, [](const std::string& r) { return r + "/program-resume"; }, "{}",
       [](const std::string& r) {
         return atDir(r, [](int fd) {
           program_resume_store::Staged staged{program_resume_store::Staged::Kind::write, "{\"schema\":1}"};
           return program_resume_store::commit(fd, staged).has_value();
         });
       }},
      {"a program's launch file", true, [](const std::string& r) { return made(r + "/launch") + "/s1.0123456789abcdef"; },
       "{}",
       [](const std::string& r) {
         return program_resume_launch::writeLaunchFileAtomic(r + "/launch", "s1.0123456789abcdef", "{}").has_value();
       }},
      {"a launcher generation's member", true, [](const std::string& r) { return made(r + "/generation") + "/keld"; },
       "old",
       [](const std::string& r) {
         writeFile(r + "/source", "#!/bin/sh\n");
         auto source = fs_compat::openFileAbsolute(r + "/source");
         return source && deploy::copyGenerationMember(*source, r + "/generation", "keld").has_value();
       }},
      {"a doctor bundle", true, [](const std::string& r) { return r + "/bundle.tar.gz"; }, "old",
       [](const std::string& r) {
         const doctor::Rows rows;
         doctor_bundle::Inputs in;
         in.output = r + "/bundle.tar.gz";
         in.home = r + "/home";
         ::mkdir(in.home.c_str(), 0700);
         in.rows = &rows;
         return doctor_bundle::writeDoctorBundle(in).has_value();
       }},
  };
}

TEST(ReplacedNames, EveryWriterLeavesWhatIsNoFileOfItsOwnAndReplacesASecondName) {
  for (const Writer& w : writers()) {
    for (Kind kind : replaced_name::kKinds) {
      if (!replaced_name::canPlant(kind)) continue;
      SCOPED_TRACE(std::string(w.what) + " met by " + replaced_name::kindName(kind));
      TempDir root;
      TempDir outside;
      const std::string name = w.prepare(root.path());
      const auto planted = replaced_name::plant(kind, name, outside.file("elsewhere"), w.bytes);
      const bool wrote = w.write(root.path());
      replaced_name::expectLeftOrReplaced(planted, wrote, w.replaces);
      // Nothing planted: every writer writes.
      std::filesystem::remove_all(name);
      EXPECT_TRUE(w.write(root.path())) << "the writer failed with nothing at its name";
    }
  }
}

}  // namespace replaced_names_test
}  // namespace kel::test
