// The program-resume store: the file "program-resume" in the shell's state
// directory, holding the latest committed copy of the host's resume records
// so that a later host of the same shell knows what was running.
//
// The file is one minified JSON document (the loop's staging encoder writes
// it): {"schema":1,"uid":U,"records":[{"owner":{"pid","start","micros",
// "boot"},"accepted_s","ancestry":[...],"argv":[...],"cwd":null or
// {"path","source"}}...]}, records oldest first. It exists exactly when the
// last committed table was not empty. Every write goes to a fresh
// temporary beside it (private_file::writeOwnedAt: 0600, exclusive, no
// symbolic link followed), is synced, renamed over the file and the
// directory synced, so a crash leaves the old document or the new one,
// never a torn one.
//
// The Writer is one background thread of the session host: the loop thread
// stages documents (never touching the disk), the thread commits the newest
// at most once per 250 ms. Staged bytes are overwritten before they are
// freed. The next host's pre-spawn decision reads the file back (read) and
// decodes it into a table (decode).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_start.h"
#include "session_host/resume_stage.h"
#include "program/program_resume.h"

namespace kel::program_resume_store {

inline constexpr std::string_view kFileName = "program-resume";
inline constexpr std::size_t kReadBufferBytes = 262144;
inline constexpr std::int64_t kCommitSpacingMs = 250;

// Work for the writer: a document to write, or the file's removal.
struct Staged {
  enum class Kind : std::uint8_t { write = 0, remove = 1 };
  Kind kind = Kind::remove;
  std::string bytes;  // write
};

// Overwrites the staged bytes and frees them.
void release(Staged& staged);

// The newest work not yet taken and when the writer last took work.
struct Mailbox {
  std::optional<Staged> staged;
  std::optional<std::int64_t> last_commit;  // monotonic ms

  struct Take {
    enum class Kind : std::uint8_t { empty, wait, due };
    Kind kind = Kind::empty;
    std::int64_t wait_ms = 0;  // wait
    std::optional<Staged> work;  // due
  };
  // Replaces the staged work; the replaced one is handed back.
  std::optional<Staged> stage(Staged s);
  // Work that is due at `now_ms` (250 ms after the last commit).
  Take take(std::int64_t now_ms);
  std::optional<Staged> drain();
};

// Performs one piece of work in the open directory `dir`. RecordWriteFailed
// when it did not complete; the file then keeps what it had.
Result<void> commit(int dir, const Staged& staged);

// The file's bytes in `buf`; none when there is no file; RecordReadFailed
// for a file that cannot be read, is not a regular file (a symbolic link is
// not followed) or does not fit the buffer.
Result<std::optional<std::string_view>> read(int dir, std::span<char> buf);

// The table's records as the document encoder reads them, borrowing from
// the table; OutOfMemory.
Result<std::vector<resume_stage::RecordView>> recordViews(const program_resume::Table& table);

// The document's records restored into the empty `table`, and the uid it
// names. InvalidRecordFile for anything but the exact shape (at most 262,144
// bytes, five levels, UTF-8, no duplicate or unknown member, at most eight
// records of distinct owners whose commands pass the report rules);
// UnsupportedSchema for a well-shaped document of another schema. A refusal
// leaves the table empty.
Result<std::uint32_t> decode(std::string_view bytes, program_resume::Table& table);

// Removes the file (an absent one is success) and syncs the directory;
// RecordWriteFailed.
Result<void> remove(int dir);

class Writer {
 public:
  // A writer over the open state directory `dir` (borrowed; it must outlive
  // the writer) with its thread running.
  static Result<std::unique_ptr<Writer>> start(int dir);
  // Stops the thread; what is still staged is dropped.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Loop thread: the newest state replaces whatever was not yet taken.
  void stage(Staged s);
  // Stops and joins the thread, then commits what is still staged here.
  void stopAndFlush();
  // Stops and joins the thread and drops what is still staged.
  void stopAndDiscard();
  std::uint32_t failures() const;

 private:
  explicit Writer(int dir) : dir_(dir) {}
  void run();
  void stop();
  void commitCounted(Staged& s);

  int dir_;
  Mailbox mailbox_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::uint32_t failures_ = 0;
  bool stopping_ = false;
  thread_start::Thread thread_;
};

}  // namespace kel::program_resume_store
