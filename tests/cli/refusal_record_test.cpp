// The record a detached start's attach child hands its parent: what the
// reader takes as said, and what it takes as not said.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "base/env_vars.h"
#include "cli/refusal_record.h"

namespace kel::refusal_record_test {

using refusal_record::Kind;
using refusal_record::Record;

TEST(RefusalRecord, ReadsEachKindWholeAndNothingElse) {
  const Record kinds[] = {
      {Kind::ledger, Error::ShellBirthNoEffect, ""},
      {Kind::name, Error::NotDir, "/h/dod/sockets dir"},
      {Kind::shell_log, Error::AccessDenied, "/h/dod/logs"},
      {Kind::busy_before_start, Error::DaemonBusy, "s3.g1"},
      {Kind::mint_refused, Error::MintRouteRefused, "s3.g1"},
  };
  for (const Record& r : kinds) {
    const std::string bytes = refusal_record::encode(r);
    SCOPED_TRACE(bytes);
    auto got = refusal_record::decodeRecord(bytes);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->what, r.what);
    EXPECT_EQ(got->error, r.error);
    EXPECT_EQ(got->path, r.path);
    // Every cut short of the whole, and anything after it, is no record.
    for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(refusal_record::decodeRecord(bytes.substr(0, n))) << n;
    EXPECT_FALSE(refusal_record::decodeRecord(bytes + "x"));
    EXPECT_FALSE(refusal_record::decodeRecord(bytes + bytes));
  }
}

TEST(RefusalRecord, RefusesWhatNoChildWrites) {
  const std::string too_long(refusal_record::kPathMax + 1, 'a');
  const std::string longest(refusal_record::kPathMax, 'a');
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"unknown kind", "v1 daemon_gone DaemonBusy 1:x"},
      {"unknown error", "v1 name NoSuchError 1:x"},
      {"other version", "v2 name NotDir 1:x"},
      {"length past the bytes", "v1 name NotDir 9:x"},
      {"length short of the bytes", "v1 name NotDir 1:xy"},
      {"leading zero", "v1 name NotDir 01:x"},
      {"no length", "v1 name NotDir :x"},
      {"sign", "v1 name NotDir -1:x"},
      {"path too long", "v1 name NotDir " + std::to_string(too_long.size()) + ":" + too_long},
      {"oversized", std::string(refusal_record::kRecordMax + 1, 'v')},
      {"words of a sentence", "kel: mint refused for s3.g1 (reservation released, mint-refusal-v1)"},
  };
  for (const auto& c : cases) EXPECT_FALSE(refusal_record::decodeRecord(c.bytes)) << c.name;
  auto longest_path = refusal_record::decodeRecord(refusal_record::encode({Kind::name, Error::NotDir, longest}));
  ASSERT_TRUE(longest_path);
  EXPECT_EQ(longest_path->path, longest);
}

// Through a real pipe, as the start reads it once its child ended: nothing
// written, one record, and more than one record or bytes past the limit.
TEST(RefusalRecord, ReadsAnEndedChildsPipeWithoutWaiting) {
  const std::string one = refusal_record::encode({Kind::shell_log, Error::NotDir, "/h/logs"});
  struct Case {
    const char* name;
    std::string written;
    bool close_writer;
    bool said;
  } cases[] = {
      {"nothing, writer gone", "", true, false},
      {"nothing, writer still open", "", false, false},
      {"one record", one, true, true},
      {"one record, writer still open", one, false, true},
      {"two records", one + one, true, false},
      {"past the limit", std::string(refusal_record::kRecordMax + 2000, 'v'), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = refusal_record::openChannel();
    ASSERT_TRUE(channel);
    ASSERT_EQ(::write(channel->write, c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    if (c.close_writer) ::close(channel->write);
    auto got = refusal_record::readRecord(channel->read);
    EXPECT_EQ(got.has_value(), c.said);
    if (got) {
      EXPECT_EQ(got->path, "/h/logs");
    }
    if (!c.close_writer) ::close(channel->write);
    ::close(channel->read);
  }
}

// A riding start reads a record ssh's connection may still be delivering
// when ssh has ended: given a bound, the reader takes what comes until the
// writer closes or the bound passes, and decides from what it then holds.
TEST(RefusalRecord, WaitsForAWriterStillOpenOnlyWithinItsBound) {
  const std::string one = refusal_record::encode({Kind::name, Error::IsDir, "/h/agent/s0.sock"});
  const std::size_t half = one.size() / 2;
  struct Case {
    const char* name;
    bool rest;    // the second half is written while the reader reads
    bool closes;  // and then the writer closes
    std::int64_t bound_ms;
    bool said;
  } cases[] = {
      {"the rest and the end come while it waits", true, true, 60000, true},
      {"the rest comes, the end never: taken at the bound", true, false, 300, true},
      {"half, and the end never", false, false, 300, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = refusal_record::openChannel();
    ASSERT_TRUE(channel);
    ASSERT_EQ(::write(channel->write, one.data(), half), static_cast<ssize_t>(half));
    std::optional<Record> got;
    std::thread reader([&] { got = refusal_record::readRecord(channel->read, c.bound_ms); });
    if (c.rest) {
      ASSERT_EQ(::write(channel->write, one.data() + half, one.size() - half), static_cast<ssize_t>(one.size() - half));
    }
    if (c.closes) ::close(channel->write);
    reader.join();
    EXPECT_EQ(got.has_value(), c.said);
    if (got) {
      EXPECT_EQ(got->path, "/h/agent/s0.sock");
    }
    if (!c.closes) ::close(channel->write);
    ::close(channel->read);
  }
}

// While the start waits for ssh, the drain reads the connection's output as
// it comes: a host's login that writes more than a pipe holds ahead of the
// record never holds its writer (so never ssh), and what came is then no
// record; a record alone is read whether its writer closes or not.
TEST(RefusalRecord, ADrainReadsWhatComesSoNoWriterIsHeld) {
  const std::string one = refusal_record::encode({Kind::ledger, Error::BirthLedgerDamaged, "/h/ledger"});
  struct Case {
    const char* name;
    std::string written;
    bool closes;
    bool said;
  } cases[] = {
      {"a login's output past a pipe's room, then the record", std::string(200000, 'x') + one, true, false},
      {"the record, and the writer closes", one, true, true},
      {"the record, and the writer stays", one, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = refusal_record::openChannel();
    ASSERT_TRUE(channel);
    std::optional<refusal_record::Drain> drain;
    drain.emplace(channel->read);
    // The writer blocks as a host's would once the pipe is full.
    std::promise<bool> wrote;
    auto written = wrote.get_future();
    std::thread writer([&] {
      std::size_t at = 0;
      while (at < c.written.size()) {
        const ssize_t n = ::write(channel->write, c.written.data() + at, c.written.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      wrote.set_value(at == c.written.size());
    });
    const bool done = written.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(done) << "the writer was held";
    if (c.closes || !done) ::close(channel->write);
    auto got = drain->record(c.closes ? 60000 : 300);
    drain.reset();
    writer.join();
    EXPECT_TRUE(written.get());
    EXPECT_EQ(got.has_value(), c.said);
    if (got) {
      EXPECT_EQ(got->path, "/h/ledger");
    }
    if (!c.closes && done) ::close(channel->write);
    ::close(channel->read);
  }
}

// The child takes only a pipe's write end at the number it is given: a
// number left in its environment that names a file the user opened
// write-only there (a log, say) gets no record written into it.
TEST(RefusalRecord, TheChildTakesOnlyAPipeAtTheNumberItIsGiven) {
  const Record r{Kind::name, Error::NotDir, "/h/peek"};
  const std::string file = ::testing::TempDir() + "refusal-record-log";
  struct Case {
    const char* name;
    bool pipe;
  } cases[] = {{"a pipe's write end", true}, {"a file opened write-only", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int read_end = -1, write_end = -1;
    if (c.pipe) {
      auto channel = refusal_record::openChannel();
      ASSERT_TRUE(channel);
      read_end = channel->read;
      write_end = channel->write;
    } else {
      write_end = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(write_end, 3);
    }
    const std::string variable(env_vars::name(env_vars::Var::KEL_START_REFUSAL_FD));
    ASSERT_EQ(::setenv(variable.c_str(), std::to_string(write_end).c_str(), 1), 0);
    refusal_record::adopt();
    EXPECT_EQ(::getenv(variable.c_str()), nullptr);
    refusal_record::tell(r);
    if (c.pipe) {
      auto got = refusal_record::readRecord(read_end);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->path, "/h/peek");
      ::close(read_end);
    } else {
      // Not taken: still open, and nothing was written through it.
      EXPECT_GE(::fcntl(write_end, F_GETFD), 0);
      ::close(write_end);
      struct stat st{};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, 0);
      ::unlink(file.c_str());
    }
  }
}

}  // namespace kel::refusal_record_test
