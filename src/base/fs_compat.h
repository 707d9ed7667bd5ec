// The file-system layer: the file and directory handles of the whole system
// (File, Dir) and the decisions kel relies on everywhere:
// - directories are created with explicit permissions, all parents included,
//   and an entry already at a path to be created is accepted only when it is
//   a real directory (a symbolic link to one is refused with NotDir);
// - whole-file reads carry a hard byte cap and fail with StreamTooLong
//   beyond it, returning nothing (never a truncated file);
// - the whole-file readers (readFileAlloc, readFileIfPresent,
//   readFileUnsizedAbsolute) never wait on a named pipe at the name: it is
//   PrivateFileNotRegular at once. They follow links and read /proc and
//   devices, so they serve names kel does not own (a file the user names,
//   /proc, /etc). A file kel owns in a home or the account's state is opened
//   through private_file instead, which also refuses links, directories,
//   other owners' files and, for writing, hard links;
// - the *Absolute operations accept only absolute paths (anything else is a
//   bug and aborts);
// - the running executable's own path comes from /proc/self/exe.
//
// Errors are the names of posix_compat (FileNotFound, AccessDenied,
// PathAlreadyExists, NotDir, IsDir, SymLinkLoop, NameTooLong, ...). Handles
// are owned by whoever opened them and closed by their destructor (or
// close()); one thread uses a handle at a time. Every operation ensures the
// I/O context first. Descriptors are opened close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::fs_compat {

enum class Kind : std::uint8_t {
  block_device,
  character_device,
  directory,
  named_pipe,
  sym_link,
  file,
  unix_domain_socket,
  unknown,
};

// What the stat operations return; times are nanoseconds since the epoch.
struct Metadata {
  std::optional<std::int64_t> atime;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t nlink = 0;
  std::uint32_t permissions = 0;  // mode & 07777
  std::uint32_t block_size = 0;
  std::uint32_t uid = 0;
  Kind kind = Kind::unknown;
};

enum class Lock : std::uint8_t { none, shared, exclusive };

// Defaults: files 0666, directories 0777, both less the umask.
inline constexpr mode_t kDefaultFileMode = 0666;
inline constexpr mode_t kDefaultDirMode = 0777;

// A create is exclusive, always: it makes a new file and fails with
// PathAlreadyExists on anything at the name (a final link is never
// followed), so it never truncates or writes through what lay there. To
// replace a file at a name, write through private_file's one write by
// rename (writeOwnedAt, Replacement).
struct CreateFlags {
  mode_t permissions = kDefaultFileMode;
  bool read = false;
  Lock lock = Lock::none;
  bool lock_nonblocking = false;  // a held lock is WouldBlock
  bool resolve_beneath = false;   // the sub-path may not leave the directory
};

// The common instance.
inline constexpr CreateFlags kCreateExclusivePrivate{.permissions = 0600, .read = true};

enum class OpenMode : std::uint8_t { read_only, write_only, read_write };

struct OpenFlags {
  OpenMode mode = OpenMode::read_only;
  bool allow_directory = true;
  bool path_only = false;
  Lock lock = Lock::none;
  bool lock_nonblocking = false;
  bool allow_ctty = false;
  bool follow_symlinks = true;
  bool resolve_beneath = false;
};

struct OpenDirOptions {
  bool access_sub_paths = true;
  bool iterate = false;
  bool follow_symlinks = true;
};

struct DirPathOptions {
  mode_t permissions = kDefaultDirMode;
  OpenDirOptions open{};
};

class File {
 public:
  File() = default;
  explicit File(int handle, bool nonblocking = false) : handle_(handle), nonblocking_(nonblocking) {}
  ~File() { close(); }
  File(File&& o) noexcept : handle_(o.handle_), nonblocking_(o.nonblocking_) { o.handle_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int handle() const { return handle_; }
  bool isOpen() const { return handle_ >= 0; }
  // Closes the descriptor (a failing close is not reported).
  void close();
  // Gives the descriptor up to the caller.
  int release() {
    int h = handle_;
    handle_ = -1;
    return h;
  }

  Result<std::size_t> read(std::span<char> buffer);
  // Reads until the buffer is full or end of file; returns how much it got.
  Result<std::size_t> readAll(std::span<char> buffer);
  // Repeats short writes until every byte is written.
  Result<void> writeAll(std::string_view bytes);

  Result<Metadata> stat() const;
  Result<std::uint64_t> getEndPos() const;
  Result<void> setEndPos(std::uint64_t length);
  Result<void> seekTo(std::uint64_t pos);
  Result<void> sync();
  Result<void> chmod(mode_t mode);

  // The rest of the file, at most max_bytes; StreamTooLong beyond it (a file
  // of exactly max_bytes is accepted), with nothing returned.
  Result<std::string> readToEndAlloc(std::size_t max_bytes);

 private:
  int handle_ = -1;
  bool nonblocking_ = false;
};

Result<std::string> readStdinToEndAlloc(std::size_t max_bytes);

// A streaming writer over a descriptor that stages bytes in N bytes of its
// own (no allocation) and writes whole buffers; flush() writes the rest.
// Nothing is flushed on destruction: the owner flushes and sees the error.
template <std::size_t N>
class BufferedWriter {
 public:
  explicit BufferedWriter(int fd) : fd_(fd) {}
  Result<void> write(std::string_view bytes) {
    while (!bytes.empty()) {
      if (len_ == N) KEL_TRY_VOID(flush());
      std::size_t n = bytes.size() < N - len_ ? bytes.size() : N - len_;
      bytes.copy(buf_ + len_, n);
      len_ += n;
      bytes.remove_prefix(n);
    }
    return {};
  }
  Result<void> flush() {
    File borrowed(fd_);
    auto r = borrowed.writeAll(std::string_view(buf_, len_));
    borrowed.release();
    len_ = 0;
    return r;
  }

 private:
  int fd_;
  std::size_t len_ = 0;
  char buf_[N];
};

struct DirEntry {
  std::string name;
  Kind kind = Kind::unknown;
};

class Dir {
 public:
  Dir() = default;
  explicit Dir(int fd) : fd_(fd) {}
  ~Dir() { close(); }
  Dir(Dir&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // The working directory (never closed).
  static Dir cwd();

  int fd() const { return fd_; }
  // Hands the descriptor to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close();

  // One listing of the directory ("." and ".." left out). The Dir must
  // outlive the iterator and should be opened with `iterate`.
  class Iterator {
   public:
    explicit Iterator(int fd) : fd_(fd) {}
    Result<std::optional<DirEntry>> next();

   private:
    int fd_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool first_ = true;
    alignas(8) char buf_[8192];
  };
  Iterator iterate() const { return Iterator(fd_); }

  Result<Dir> openDir(std::string_view sub_path, OpenDirOptions options = {}) const;
  Result<File> openFile(std::string_view sub_path, OpenFlags flags = {}) const;
  Result<File> createFile(std::string_view sub_path,
                          CreateFlags flags = kCreateExclusivePrivate) const;
  // Following symbolic links.
  Result<Metadata> statFile(std::string_view sub_path) const;
  Result<Metadata> stat() const;
  Result<void> access(std::string_view sub_path) const;
  Result<void> deleteFile(std::string_view sub_path) const;
  Result<void> deleteDir(std::string_view sub_path) const;
  Result<void> rename(std::string_view old_sub_path, std::string_view new_sub_path) const;
  Result<void> symLink(std::string_view target, std::string_view link_name) const;
  Result<void> chmod(mode_t mode) const;
  // Removes the entry and everything below it; a missing entry is success.
  Result<void> deleteTree(std::string_view sub_path) const;
  Result<std::string> readFileAlloc(std::string_view sub_path, std::size_t max_bytes) const;
  // The whole file, up to one byte more than a stat reports; nullopt when it
  // does not exist at either step, so "absent" stays apart from "failed".
  // The one reader of a file that may be absent.
  Result<std::optional<std::string>> readFileIfPresent(std::string_view sub_path) const;
  // The canonical absolute path; "" or "." is the directory itself.
  Result<std::string> realpath(std::string_view sub_path) const;

 private:
  int fd_ = -1;
};

// Creates sub_path and all missing parents with `permissions` (less umask);
// directories that already existed keep their modes. An existing entry on
// the way must be a real directory (NotDir otherwise, a symbolic link to a
// directory included). "" or "/" alone is BadPathName.
Result<void> createDirPathWithPermissions(const Dir& dir, std::string_view sub_path,
                                          mode_t permissions);

// Opens the directory; when that reports FileNotFound, creates the path with
// options.permissions and opens it again.
Result<Dir> createDirPathOpenWithOptions(const Dir& dir, std::string_view sub_path,
                                         DirPathOptions options);

// Success only when the entry (not following a final link) is a directory.
Result<void> requireDirectory(const Dir& dir, std::string_view sub_path);

// ---- absolute paths (non-empty, beginning with "/"; else the process aborts)

Result<File> openFileAbsolute(std::string_view path, OpenFlags flags = {});
Result<Dir> openDirAbsolute(std::string_view path, OpenDirOptions options = {});
Result<void> makeDirAbsolute(std::string_view path, mode_t mode = kDefaultDirMode);
// The directory at `path`, created with its parents when missing, opened
// without following a final link (NotDir for a link or anything else but a
// directory) and refused when another account owns it
// (AccessDenied); its mode is then made 0700 on the opened directory, never
// through its name, so a link at the name changes no other directory.
Result<Dir> privateDirAbsolute(std::string_view path);

// What privateDir says when what lies at the name is not a directory of
// this account: `not_dir` for a link or anything else but a directory,
// `foreign` for another account's directory.
struct PrivateDirRefusal {
  Error not_dir = Error::NotDir;
  Error foreign = Error::AccessDenied;
};
// privateDirAbsolute for any path (a relative one from the working
// directory), with the caller's own refusals. Every directory kel keeps
// private is made so here: its mode is only ever set on the handle it was
// opened by.
Result<Dir> privateDir(std::string_view path, PrivateDirRefusal refusal = {});
// mkdir of one directory whose mode is exactly 0700 whatever the umask:
// the new directory is opened without following a link and its mode set
// on that handle, never through the name. PathAlreadyExists when something
// already lies at the name (left as it is); NotDir when the new directory
// was replaced before it could be opened.
Result<void> makePrivateDir(std::string_view path);
Result<void> accessAbsolute(std::string_view path);
Result<std::string> readLinkAbsolute(std::string_view path);
Result<void> deleteFileAbsolute(std::string_view path);
Result<void> deleteDirAbsolute(std::string_view path);
Result<void> deleteTreeAbsolute(std::string_view path);
Result<void> renameAbsolute(std::string_view old_path, std::string_view new_path);

// Reads until end of file or a full buffer; when the buffer is full it reads
// once more and any further byte is StreamTooLong. Returns the count.
Result<std::size_t> readAllFd(int fd, std::span<char> buffer);
// Opens read-only, reads whole into the caller's buffer (readAllFd), closes.
Result<std::size_t> readFileUnsizedAbsolute(std::string_view path, std::span<char> buffer);

// ---- the running executable

Result<std::string> selfExePath();
Result<std::string> selfExeDirPath();

}  // namespace kel::fs_compat
