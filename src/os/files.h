// Files and directories: the syntax of paths, the user's and the system's
// folders, looking at files, opening, replacing and removing them, new
// files with names of their own, and locks taken with a deadline. Paths are
// UTF-8 throughout; on Windows they become UTF-16 here, for the W calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "os/fd.h"

// <windows.h> makes ReplaceFile a macro for its ReplaceFileA: here the name
// is this header's.
#ifdef ReplaceFile
#undef ReplaceFile
#endif

namespace chorusdeck {

// True where files have POSIX owners and permission bits and the file
// system holds symbolic links and FIFOs that every user may make; false on
// Windows. For the few callers, tests above all, whose expectations differ.
#ifdef _WIN32
inline constexpr bool kPosixFileSystem = false;
#else
inline constexpr bool kPosixFileSystem = true;
#endif

// Paths.

// The separator JoinPath puts between two parts: '/', '\\' on Windows
// (which takes '/' as well).
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// `dir`, the separator and `name`, as they are: JoinPath("", "x") is "/x"
// and JoinPath("a/", "x") is "a//x".
[[nodiscard]] std::string JoinPath(std::string_view dir, std::string_view name);

// The position of the last separator in `path` ('/', on Windows '\\' too);
// npos when there is none.
[[nodiscard]] std::size_t LastSeparator(std::string_view path);

// The directory part of `path`, what comes before its last separator: "."
// when there is none, and the root itself for a name in it ("/"; on
// Windows "\\" and "C:\\" too).
[[nodiscard]] std::string DirectoryOf(std::string_view path);

// The last part of `path`, what comes after its last separator: all of it
// when there is none, empty when it ends with one.
[[nodiscard]] std::string NameOf(std::string_view path);

// True when `path` does not depend on the directory it is read from: it
// starts with '/' (on Windows also with '\\' or a drive, "C:").
[[nodiscard]] bool IsAbsolutePath(std::string_view path);

// Folders.

// The user's home folder: $HOME; on Windows %USERPROFILE%. Empty when the
// variable is not set. Never fails.
[[nodiscard]] std::string HomeDirectory();

// The name of the variable HomeDirectory reads, for messages: "HOME";
// "USERPROFILE" on Windows.
[[nodiscard]] std::string_view HomeVariable();

// The folder of the settings kept for every user of the machine: "/etc";
// on Windows %ProgramData% ("C:\\ProgramData" when it is not set).
[[nodiscard]] std::string SystemConfigDirectory();

// The folder for files that last while the user is logged in:
// $XDG_RUNTIME_DIR when it is an absolute path, else empty; always empty on
// Windows, which has none. Never fails.
[[nodiscard]] std::string RuntimeDirectory();

// The folder for files a program keeps between its runs, but that are no
// settings: $XDG_STATE_HOME when it is an absolute path, else
// $HOME/.local/state (empty when HOME is not set); on Windows
// %LOCALAPPDATA% (empty when it is not set). Never fails.
[[nodiscard]] std::string StateDirectory();

// Where temporary files go: $TMPDIR when set and not empty, else /tmp; on
// Windows the folder GetTempPathW names (%TMP%, %TEMP%, the profile's
// own), without the separator it ends with.
[[nodiscard]] std::string TemporaryDirectory();

// The running executable's path: with every link resolved
// (/proc/self/exe); on Windows the path it was started from
// (GetModuleFileNameW). Fails with ErrnoError(context), ENAMETOOLONG for a
// path longer than the system allows, or on Windows with the system's
// words.
[[nodiscard]] Result<std::string> ExecutablePath(std::string_view context);

// Looking at files.

enum class FileKind {
  kRegular,
  kDirectory,
  kLink,   // a symbolic link; on Windows a reparse point that stands for
           // another name (a symbolic link, a junction)
  kOther,  // a FIFO, a device, a socket
};

// Which file a name leads to: equal for two names of one file (its device
// and inode; on Windows its volume's serial number and its file index).
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// Permission bits as POSIX writes them (0644), with the set-id and sticky
// bits. Windows files have none of their own: there a file reads as 0600,
// or 0400 when it is read-only, and a directory as 0700. Group and others
// never have a bit there, so every check of what they may do answers that
// they may do nothing: the user's profile folder, where the program keeps
// its files, is the user's alone unless made otherwise.
using Permissions = unsigned;
inline constexpr Permissions kOwnerWrite = 0200;
inline constexpr Permissions kGroupOrOthersWrite = 0022;
inline constexpr Permissions kGroupOrOthersAny = 0077;
inline constexpr Permissions kSticky = 01000;

// What a file is.
struct FileInfo {
  FileKind kind = FileKind::kOther;
  FileId id;
  std::uint64_t size = 0;
  // The names the file has: 0 once it was removed while open (on Windows
  // also while its removal waits for the last handle to close).
  std::uint64_t links = 0;
  // When its content last changed, since 1970, to the nanosecond (to
  // 100 ns on Windows): two writes in one second differ.
  std::chrono::nanoseconds modified{0};
  Permissions permissions = 0;
  // Owned by the effective user. On Windows, where the owner is not looked
  // at, every file and directory counts as the user's, but a link never
  // does: nothing is written through one whose target cannot be vouched
  // for.
  bool ownedByMe = false;
};

// What is at `path`, links followed (stat). None when nothing is there;
// fails with ErrnoError(context) when it cannot be looked at otherwise
// (ENOTDIR for a path through a file).
[[nodiscard]] Result<std::optional<FileInfo>> InfoOf(const std::string& path,
                                                     std::string_view context);

// What the entry at `path` itself is, a link not followed (lstat). None
// and failures as InfoOf.
[[nodiscard]] Result<std::optional<FileInfo>> EntryInfoOf(
    const std::string& path, std::string_view context);

// What the file open at `fd` is (fstat). Fails with ErrnoError(context).
[[nodiscard]] Result<FileInfo> InfoOf(int fd, std::string_view context);

// `path` made absolute, every link on the way and at its end resolved
// (realpath; GetFinalPathNameByHandleW on Windows). Fails with
// ErrnoError(context).
[[nodiscard]] Result<std::string> RealPath(const std::string& path,
                                           std::string_view context);

// Opening files.

// How OpenFile opens a file. Descriptors are never inherited by child
// processes, and on Windows the file may be renamed or removed while open,
// as on POSIX systems.
struct OpenOptions {
  enum Access { kRead, kWrite, kReadWrite };
  Access access = kRead;
  // Every write goes to the end of the file, in one piece however many
  // processes append.
  bool append = false;
  // A missing file is made, with `permissions` less the umask.
  bool create = false;
  // With `create`: a name that is taken fails with the cause kExists, a
  // link at it too (O_EXCL).
  bool exclusive = false;
  Permissions permissions = 0600;
  // False: a link at the name (a reparse point on Windows) is not opened
  // but fails with the cause kLink (O_NOFOLLOW). Links on the way to it are
  // followed either way.
  bool followLinks = true;
  // False: nothing waits (O_NONBLOCK): opening a FIFO that no process
  // reads fails at once with the cause kNoReader, and a write that cannot
  // be taken now fails with kWouldBlock. Windows has no FIFOs in its file
  // systems, and its reads and writes of files do not wait on others.
  bool wait = true;
};

// Opens the file at `path`. Fails with ErrnoError(context) and the cause:
// kMissing, kExists, kLink, kNoReader or kOther.
[[nodiscard]] OsResult<Fd> OpenFile(const std::string& path,
                                    const OpenOptions& options,
                                    std::string_view context);

// Directories.

// An open directory, the base of the *at calls: a name in it stays the
// same entry however the path to the directory changes meanwhile (on
// Windows the directory, held open, can be neither renamed nor removed,
// and its path names the same entries). `path` is for messages, and the
// base of names on Windows.
struct Directory {
  Fd fd;
  std::string path;
};

// Opens the directory at `path` (links on the way followed). Fails with
// ErrnoError(context), ENOTDIR for a path that names no directory.
[[nodiscard]] Result<Directory> OpenDirectory(std::string path,
                                              std::string_view context);

// What Directory.fd is (fstat). Fails with ErrnoError(context).
[[nodiscard]] Result<FileInfo> InfoOf(const Directory& dir,
                                      std::string_view context);

// The file `name` in `dir`, opened as OpenFile opens one.
[[nodiscard]] OsResult<Fd> OpenIn(const Directory& dir, const std::string& name,
                                  const OpenOptions& options,
                                  std::string_view context);

// An entry of a directory held open for looking at only: a link itself,
// not what it leads to (O_PATH | O_NOFOLLOW; on Windows a handle opened
// with FILE_FLAG_OPEN_REPARSE_POINT). What is looked at, and then read
// with ReadLink, is one entry, whatever is put at its name meanwhile.
struct Entry {
  Fd fd;
  FileInfo info;
};

// Holds the entry `name` in `dir`. None when there is no such entry; fails
// with ErrnoError(context).
[[nodiscard]] Result<std::optional<Entry>> HoldEntry(const Directory& dir,
                                                     const std::string& name,
                                                     std::string_view context);

// The text of the link `entry` holds (readlinkat), as written: a relative
// one is relative to the link's directory. On Windows, the path a symbolic
// link or a junction names. Fails with ErrnoError(context), EINVAL for an
// entry that is no link.
[[nodiscard]] Result<std::string> ReadLink(const Entry& entry,
                                           std::string_view context);

// Renames `from` in `dir` to `to` there, in one step replacing what `to`
// was, a link itself and never what it leads to: at no moment is there no
// file at `to` (renameat; on Windows MoveFileExW with
// MOVEFILE_REPLACE_EXISTING and MOVEFILE_WRITE_THROUGH). Fails with
// ErrnoError(context), everything left as it was.
[[nodiscard]] Status ReplaceFile(const Directory& dir, const std::string& from,
                                 const std::string& to,
                                 std::string_view context);

// The same for two paths on one file system.
[[nodiscard]] Status ReplaceFile(const std::string& from, const std::string& to,
                                 std::string_view context);

// Removes the entry `name` in `dir`, a file or a link (unlinkat). Fails
// with ErrnoError(context).
[[nodiscard]] Status RemoveIn(const Directory& dir, const std::string& name,
                              std::string_view context);

// Makes the entries of `dir`, a rename in it above all, reach the disk
// (fsync of the directory). On Windows ReplaceFile wrote through already,
// and there is nothing more to do. Fails with ErrnoError(context).
[[nodiscard]] Status SyncDirectory(const Directory& dir,
                                   std::string_view context);

// Makes the directory `path` with `permissions` less the umask: true. False
// when something is at `path` already, whatever it is. Fails with
// ErrnoError(context).
[[nodiscard]] Result<bool> MakeDirectory(const std::string& path,
                                         Permissions permissions,
                                         std::string_view context);

// Makes a new directory, of mode 0700, named `prefix` and 6 random letters
// and digits in `parent`, and returns its path (mkdtemp). Fails with
// ErrnoError of `context`, a space and the path last tried.
[[nodiscard]] Result<std::string> MakeUniqueDirectory(const std::string& parent,
                                                      std::string_view prefix,
                                                      std::string_view context);

// Removes the file or link at `path` (unlink). Fails with
// ErrnoError(context).
[[nodiscard]] Status RemoveFile(const std::string& path,
                                std::string_view context);

// Removes the empty directory at `path` (rmdir). Fails with
// ErrnoError(context).
[[nodiscard]] Status RemoveEmptyDirectory(const std::string& path,
                                          std::string_view context);

// Makes a FIFO at `path` with `permissions` less the umask (mkfifo). Fails
// with ErrnoError(context); on Windows, whose file systems hold none,
// always (ENOSYS).
[[nodiscard]] Status MakeFifo(const std::string& path, Permissions permissions,
                              std::string_view context);

// Cuts the file open at `fd` for writing to `size` bytes, its position
// left where it was (ftruncate; on Windows SetFileInformationByHandle).
// Fails with ErrnoError(context).
[[nodiscard]] Status TruncateFile(int fd, std::uint64_t size,
                                  std::string_view context);

// Sets the permission bits of the file open at `fd` to exactly
// `permissions`, whatever the umask (fchmod). On Windows only the owner's
// write bit means anything: without it the file is made read-only. Fails
// with ErrnoError(context).
[[nodiscard]] Status SetPermissions(int fd, Permissions permissions,
                                    std::string_view context);

// A file CreateUniqueFile made, open for writing, and its name in the
// directory.
struct UniqueFile {
  Fd fd;
  std::string name;
};

// Creates a new file named `prefix` and 12 random letters and digits in
// `dir`, with `permissions` less the umask. It never opens a file that
// exists nor follows a link (O_EXCL, O_NOFOLLOW; CREATE_NEW on Windows),
// and tries other names while the one drawn is taken. Fails with
// ErrnoError(context).
[[nodiscard]] Result<UniqueFile> CreateUniqueFile(const Directory& dir,
                                                  std::string_view prefix,
                                                  Permissions permissions,
                                                  std::string_view context);

// Takes the exclusive lock on the file open at `fd` (flock; LockFileEx on
// Windows), trying again every few milliseconds while another open file
// description (another handle) holds it, for at most `wait`. True once
// taken; false when it was still held at the end. Taking it again through
// the descriptor that holds it succeeds at once on POSIX systems; on
// Windows it waits like any other. Fails with ErrnoError(context) when the
// lock fails otherwise.
[[nodiscard]] Result<bool> LockWithin(int fd, std::chrono::nanoseconds wait,
                                      std::string_view context);

}  // namespace chorusdeck
