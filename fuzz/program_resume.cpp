// Program resume readers of outside input: the OSC 7577 report body a
// program writes into its shell (validated against a fixed token), the
// payload grammar alone, the store document a later host reads back, and
// the launch file the host writes and the supervisor and the exec helper read
// back from its private directory, and the resume switch file of a home
// (first byte 0xff). The first byte chooses the reader.
// Invariants: a set verdict's command obeys the report rules (argument 0 a
// program, a reported directory absolute, all within the buffer); a stored
// table that decodes re-encodes to a document that decodes to the same
// records; a launch file that decodes names a program and, with a
// directory, an absolute one.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/sha256.h"
#include "fuzz_support.h"
#include "program/program_resume_switch.h"
#include "program/program_resume.h"
#include "program/program_resume_launch.h"
#include "program/program_resume_store.h"

namespace {

namespace pr = kel::program_resume;
using fuzz_support::require;

constexpr std::string_view kToken = "abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE";
constexpr std::int64_t kNow = 1'700'000'000;

void commandRules(const pr::Command& c) {
  require(c.argc >= 1 && c.argc <= pr::kMaxArgs, "a command has 1 to 256 arguments");
  require(c.used() <= pr::kCommandBytes, "a command fits its buffer");
  const std::string_view program = c.arg(0);
  require(!program.empty() && program != "." && program != "..", "argument 0 names a program");
  if (auto cwd = c.reportedCwd()) require(!cwd->empty() && (*cwd)[0] == '/', "a directory is absolute");
  for (std::size_t i = 0; i < c.argc; ++i) require(pr::isReportableText(c.arg(i)), "arguments are reportable");
}

// The input as a payload signed with the token (so the fuzzer reaches the
// grammar), or as a whole body when it begins with "!".
void report(std::string_view input) {
  static const pr::Token token = *pr::Token::parse(kToken);
  static pr::Marks marks;
  std::string body(input.starts_with('!') ? input.substr(1) : input);
  if (!input.starts_with('!')) {
    const auto d = kel::sha256::digest(body + ":" + std::string(kToken));
    const auto hex = kel::sha256::hex(d);
    body += ":mac=" + std::string(hex.data(), hex.size());
  }
  auto command = std::make_unique<pr::Command>();
  const pr::Verdict v = pr::validate(token, body, kNow, marks, *command);
  if (v.tag == pr::Verdict::Tag::set) commandRules(*command);
  if (v.tag == pr::Verdict::Tag::set || v.tag == pr::Verdict::Tag::clear) {
    require(v.owner && *v.owner > 0, "an accepted report names its owner");
    require(token.verifiesBody(body), "an accepted body verifies");
  }
}

void payload(std::string_view p) {
  auto command = std::make_unique<pr::Command>();
  auto kind = pr::check(p, *command);
  if (kind && *kind == pr::Kind::set) commandRules(*command);
  std::array<char, 512> shown{};
  if (kind && *kind == pr::Kind::set) {
    const std::string_view d = pr::formatDisplayCommand(*command, shown);
    require(d.size() <= shown.size(), "the display fits its buffer");
  }
}

void store(std::string_view bytes) {
  auto table = std::make_unique<pr::Table>();
  auto uid = kel::program_resume_store::decode(bytes, *table);
  if (!uid) {
    require(table->count == 0, "a refused document leaves the table empty");
    return;
  }
  for (const pr::Record& r : table->inUse()) commandRules(r.command);
  if (table->count == 0) return;
  auto again = kel::resume_stage::encodeDocument(*kel::program_resume_store::recordViews(*table), *uid);
  require(again.has_value(), "a decoded table encodes");
  auto back = std::make_unique<pr::Table>();
  auto uid2 = kel::program_resume_store::decode(*again, *back);
  require(uid2 && *uid2 == *uid && back->count == table->count, "the re-encoded document decodes alike");
  for (std::size_t i = 0; i < table->count; ++i) {
    const pr::Record& a = table->records[i];
    const pr::Record& b = back->records[i];
    require(a.owner == b.owner && a.command.argc == b.command.argc && a.cwd() == b.cwd(),
            "records survive a round trip");
  }
}

// The launch file as the host writes it and the exec helper reads it back
// from its private directory, then decodes it.
void launch(std::string_view bytes) {
  namespace launch = kel::program_resume_launch;
  const std::string dir = fuzz_support::Scratch::get().path() + "/launch";
  require(launch::writeLaunchFileAtomic(dir, "L", bytes).has_value(), "the launch file is written");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  require(dfd >= 0, "the launch directory opens");
  auto file = std::make_unique<launch::Bytes16k>();
  const bool read = launch::readPrivateLaunchFile(dfd, "L", *file);
  ::unlinkat(dfd, "L", 0);
  ::close(dfd);
  require(read == (bytes.size() <= launch::kLaunchFileMax), "a private file within the limit is read");
  if (!read) return;
  require(file->view() == bytes, "the read is the file's bytes");
  auto decoded = std::make_unique<launch::DecodedLaunch>();
  if (!launch::decodeLaunchFileFixed(file->view(), *decoded)) return;
  commandRules(decoded->command);
  if (auto cwd = decoded->cwd()) require(!cwd->empty() && (*cwd)[0] == '/', "a launch directory is absolute");
}

// The resume switch file of a home as an attach reads it: "on" or "off"
// and at most a newline turn it on or off; anything else turns it off, and
// no file leaves it on.
void switchFile(std::string_view bytes) {
  const auto& scratch = fuzz_support::Scratch::get();
  fuzz_support::writeFile(scratch.file(kel::program_resume_switch::kFilename), bytes);
  const std::string_view a = kel::program_resume_switch::assignmentForHome(scratch.path());
  std::string_view word = bytes;
  if (word.ends_with('\n')) word.remove_suffix(1);
  const bool on = word == "on";
  require(a == (on ? "KEL_PROGRAM_RESUME=on " : "KEL_PROGRAM_RESUME=off "), "the switch is what the file says");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view p = fuzz_support::text(data + 1, size - 1);
  if (data[0] == 0xff) {
    switchFile(p);
    return 0;
  }
  switch (data[0] % 4) {
    case 0: report(p); break;
    case 1: payload(p); break;
    case 2: store(p); break;
    default: launch(p); break;
  }
  return 0;
}
