// <windows.h> first: <bcrypt.h> uses its types.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on
#include <fcntl.h>
#include <io.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "os/files.h"
#include "os/windows_text.h"

namespace chorusdeck {
namespace {

// How long LockWithin sleeps between two tries.
constexpr std::chrono::milliseconds kLockRetry{20};
// Names CreateUniqueFile and MakeUniqueDirectory draw before they give up
// on a crowded directory.
constexpr int kNameTries = 100;
// 100 ns ticks from 1601, the start of a FILETIME, to 1970.
constexpr std::int64_t kTicksTo1970 = 116444736000000000;

// The owner of a handle that no descriptor holds yet.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(other.Release()) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

// The errno whose words say what the Windows error `code` says, where the
// C library's own mapping has one; 0 for the others, whose words come from
// the system.
int errnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NOT_A_REPARSE_POINT:
      return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return 0;
  }
}

Cause causeOf(DWORD code) {
  switch (errnoOf(code)) {
    case ENOENT:
      return Cause::kMissing;
    case EEXIST:
      return Cause::kExists;
    default:
      return Cause::kOther;
  }
}

// `context` and the words for the Windows error `code`: the C library's,
// as on POSIX systems, where it has them ("No such file or directory"),
// else the system's.
OsError windowsError(std::string_view context, DWORD code) {
  const int err = errnoOf(code);
  return OsError{
      err != 0 ? ErrnoError(context, err) : SystemError(context, code),
      causeOf(code)};
}

OsError lastError(std::string_view context) {
  return windowsError(context, ::GetLastError());
}

OsError errnoFailure(std::string_view context, int err) {
  return OsError{ErrnoError(context, err)};
}

// The value of the environment variable `name`, in UTF-8; empty when unset.
std::string variable(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(),
                                              static_cast<DWORD>(value.size()));
    if (n == 0) return "";
    if (n < value.size()) {
      value.resize(n);
      return Utf8Text(value);
    }
    value.resize(n);  // n counts the NUL the value needs room for
  }
}

// Shared so that another process may read, write, rename or remove the file
// meanwhile, as on POSIX systems: a file open here never keeps ReplaceFile
// from replacing it.
constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// CreateFileW for the UTF-8 `path`; INVALID_HANDLE_VALUE with the error set
// (ERROR_INVALID_NAME for a path that is not UTF-8).
HANDLE createFile(std::string_view path, DWORD access, DWORD share,
                  DWORD disposition, DWORD flags) {
  const auto name = WidePath(path);
  if (!name) {
    ::SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  return ::CreateFileW(name->c_str(), access, share, nullptr, disposition,
                       flags, nullptr);
}

// A descriptor of the C library that owns `handle`.
OsResult<Fd> descriptorOf(Handle handle, int flags, std::string_view context) {
  const int fd =
      ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags);
  if (fd < 0) return std::unexpected(errnoFailure(context, EMFILE));
  (void)handle.Release();
  return Fd(fd);
}

HANDLE handleOf(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

std::int64_t ticksOf(FILETIME time) {
  return static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
      time.dwLowDateTime);
}

// The reparse tag of the reparse point open at `handle`, 0 when it cannot
// be had.
DWORD reparseTagOf(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag,
                                      sizeof tag)) {
    return 0;
  }
  return tag.ReparseTag;
}

// What is open at `handle`. `entry`: opened with FILE_FLAG_OPEN_REPARSE_POINT,
// so that a link is the link itself; otherwise what a reparse point leads
// to was opened, whatever its attributes say.
Result<FileInfo> infoOf(HANDLE handle, bool entry, std::string_view context) {
  if (handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(ErrnoError(context, EBADF));
  }
  FileInfo info;
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    // A pipe, a console, a device: nothing of it lives in a folder.
    info.kind = FileKind::kOther;
    info.links = 1;
    info.permissions = 0600;
    info.ownedByMe = true;
    return info;
  }
  BY_HANDLE_FILE_INFORMATION file{};
  if (!::GetFileInformationByHandle(handle, &file)) {
    return std::unexpected(lastError(context));
  }
  info.id = {file.dwVolumeSerialNumber,
             (static_cast<std::uint64_t>(file.nFileIndexHigh) << 32) |
                 file.nFileIndexLow};
  info.size = (static_cast<std::uint64_t>(file.nFileSizeHigh) << 32) |
              file.nFileSizeLow;
  info.links = file.nNumberOfLinks;
  FILE_STANDARD_INFO standard{};
  if (::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard,
                                     sizeof standard) &&
      standard.DeletePending) {
    info.links = 0;
  }
  info.modified = std::chrono::nanoseconds(
      (ticksOf(file.ftLastWriteTime) - kTicksTo1970) * 100);
  // Only a reparse point that stands for another name is a link: a
  // symbolic link, a junction. Others (a file kept in the cloud) are the
  // file itself.
  const bool link = entry &&
                    (file.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                    IsReparseTagNameSurrogate(reparseTagOf(handle));
  if (link) {
    info.kind = FileKind::kLink;
    info.permissions = 0600;
  } else if (file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.kind = FileKind::kDirectory;
    info.permissions = 0700;
  } else {
    info.kind = FileKind::kRegular;
    info.permissions =
        (file.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0400 : 0600;
  }
  info.ownedByMe = !link;
  return info;
}

// What is at `path`, looked at through a handle opened for its attributes
// only; `entry`: a link itself.
Result<std::optional<FileInfo>> infoAt(const std::string& path, bool entry,
                                       std::string_view context) {
  const DWORD flags =
      FILE_FLAG_BACKUP_SEMANTICS | (entry ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  const Handle handle(
      createFile(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, flags));
  if (!handle.valid()) {
    const OsError error = lastError(context);
    if (error.cause == Cause::kMissing) return std::nullopt;
    return std::unexpected(error);
  }
  return infoOf(handle.get(), entry, context);
}

// Letters and digits drawn from the system's random numbers; empty when it
// gives none.
std::string randomName(size_t length) {
  constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<unsigned char> bytes(length);
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes.data(),
                                        static_cast<ULONG>(bytes.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return "";
  }
  std::string name;
  for (const unsigned char byte : bytes) {
    name += kAlphabet[byte % kAlphabet.size()];
  }
  return name;
}

// The rights a handle for writing needs: to look at the file too (InfoOf,
// SetPermissions), which writing alone does not give.
constexpr DWORD kWriting = GENERIC_WRITE | FILE_READ_ATTRIBUTES;

DWORD accessOf(const OpenOptions& options) {
  // Appending: the right to add data only, so that every write goes to the
  // end in one piece, whatever the others write meanwhile.
  const DWORD write =
      options.append ? FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES |
                           FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE
                     : kWriting;
  switch (options.access) {
    case OpenOptions::kRead:
      return GENERIC_READ;
    case OpenOptions::kWrite:
      return write;
    case OpenOptions::kReadWrite:
      return GENERIC_READ | write;
  }
  return GENERIC_READ;
}

DWORD dispositionOf(const OpenOptions& options) {
  if (!options.create) return OPEN_EXISTING;
  return options.exclusive ? CREATE_NEW : OPEN_ALWAYS;
}

// Where a missing file may not be written, it is made read-only.
DWORD attributesOf(Permissions permissions) {
  return (permissions & kOwnerWrite) ? FILE_ATTRIBUTE_NORMAL
                                     : FILE_ATTRIBUTE_READONLY;
}

bool isDirectory(const std::string& path) {
  const auto name = WidePath(path);
  if (!name) return false;
  const DWORD attributes = ::GetFileAttributesW(name->c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

Status done(BOOL ok, std::string_view context) {
  if (!ok) return std::unexpected(lastError(context));
  return {};
}

Status withPaths(const std::string& from, const std::string& to,
                 std::string_view context,
                 BOOL (*call)(const wchar_t*, const wchar_t*)) {
  const auto source = WidePath(from);
  const auto target = WidePath(to);
  if (!source || !target) {
    return std::unexpected(ErrnoError(context, EINVAL));
  }
  return done(call(source->c_str(), target->c_str()), context);
}

// The class of SetFileInformationByHandle that renames with flags, which
// the headers name only for a _WIN32_WINNT of Windows 10 1709 and later;
// it follows FileDispositionInfoEx, which follows this one.
static_assert(FileIdExtdDirectoryRestartInfo == 20);
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames `from` over `to` with POSIX semantics, where the file system has
// them (NTFS since Windows 10 1809): a target open elsewhere is replaced
// too, its readers keeping the file they opened. False where it cannot.
bool renameOpenTarget(const std::wstring& from, const std::wstring& to) {
  const Handle source(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                                    kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!source.valid()) return false;
  const size_t nameBytes = to.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->Flags =
      FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(rename->FileName, to.data(), nameBytes);
  return ::SetFileInformationByHandle(source.get(), kFileRenameInfoEx, rename,
                                      static_cast<DWORD>(buffer.size()));
}

// How long MoveFileExW is tried again while the target is open elsewhere,
// where the system cannot replace an open file: a reader of the
// credentials holds them for a moment only.
constexpr std::chrono::milliseconds kReplaceWait{500};

BOOL replace(const wchar_t* from, const wchar_t* to) {
  if (renameOpenTarget(from, to)) return TRUE;
  const auto until = std::chrono::steady_clock::now() + kReplaceWait;
  for (;;) {
    if (::MoveFileExW(from, to,
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return TRUE;
    }
    const DWORD code = ::GetLastError();
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) ||
        std::chrono::steady_clock::now() >= until) {
      return FALSE;
    }
    std::this_thread::sleep_for(kLockRetry);
  }
}

Status withPath(const std::string& path, std::string_view context,
                BOOL (*call)(const wchar_t*)) {
  const auto name = WidePath(path);
  if (!name) return std::unexpected(ErrnoError(context, EINVAL));
  return done(call(name->c_str()), context);
}

// What FSCTL_GET_REPARSE_POINT gives for a symbolic link or a junction
// (REPARSE_DATA_BUFFER of the driver kit's headers): the names' offsets
// and lengths in bytes into the path buffer after the header.
struct ReparseHeader {
  ULONG tag;
  USHORT dataLength;
  USHORT reserved;
  USHORT substituteOffset;
  USHORT substituteLength;
  USHORT printOffset;
  USHORT printLength;
};

}  // namespace

std::string HomeDirectory() { return variable(L"USERPROFILE"); }

std::string_view HomeVariable() { return "USERPROFILE"; }

std::string SystemConfigDirectory() {
  std::string dir = variable(L"ProgramData");
  return dir.empty() ? "C:\\ProgramData" : dir;
}

std::string RuntimeDirectory() { return ""; }

std::string StateDirectory() { return variable(L"LOCALAPPDATA"); }

std::string TemporaryDirectory() {
  wchar_t path[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, path);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::wstring_view dir(path, n);
  // It ends with a backslash, kept only for a root such as C:\ itself.
  if (dir.size() > 3 && dir.ends_with(L'\\')) dir.remove_suffix(1);
  return Utf8Text(dir);
}

Result<std::string> ExecutablePath(std::string_view context) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(),
                                         static_cast<DWORD>(path.size()));
    if (n == 0) return std::unexpected(lastError(context));
    if (n < path.size()) {
      path.resize(n);
      return Utf8Text(path);
    }
    if (path.size() >= 32768) {  // the longest path Windows has
      return std::unexpected(ErrnoError(context, ENAMETOOLONG));
    }
    path.resize(path.size() * 2);
  }
}

Result<std::optional<FileInfo>> InfoOf(const std::string& path,
                                       std::string_view context) {
  return infoAt(path, false, context);
}

Result<std::optional<FileInfo>> EntryInfoOf(const std::string& path,
                                            std::string_view context) {
  return infoAt(path, true, context);
}

Result<FileInfo> InfoOf(int fd, std::string_view context) {
  return infoOf(handleOf(fd), false, context);
}

Result<std::string> RealPath(const std::string& path,
                             std::string_view context) {
  const Handle handle(createFile(path, FILE_READ_ATTRIBUTES, kShareAll,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!handle.valid()) return std::unexpected(lastError(context));
  std::wstring real(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(
        handle.get(), real.data(), static_cast<DWORD>(real.size()),
        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::unexpected(lastError(context));
    if (n < real.size()) {
      real.resize(n);
      break;
    }
    real.resize(n);  // n counts the NUL the path needs room for
  }
  // The answer names the file for the NT layer: \\?\C:\... or
  // \\?\UNC\server\share\...
  std::wstring_view view = real;
  if (view.starts_with(L"\\\\?\\UNC\\")) {
    return "\\\\" + Utf8Text(view.substr(8));
  }
  if (view.starts_with(L"\\\\?\\")) view.remove_prefix(4);
  return Utf8Text(view);
}

OsResult<Fd> OpenFile(const std::string& path, const OpenOptions& options,
                      std::string_view context) {
  DWORD flags = options.create ? attributesOf(options.permissions)
                               : FILE_ATTRIBUTE_NORMAL;
  if (!options.followLinks) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  Handle handle(createFile(path, accessOf(options), kShareAll,
                           dispositionOf(options), flags));
  if (!handle.valid()) {
    const DWORD code = ::GetLastError();
    // Reading a directory fails on POSIX systems as here it fails to open.
    if (code == ERROR_ACCESS_DENIED && isDirectory(path)) {
      return std::unexpected(errnoFailure(context, EISDIR));
    }
    return std::unexpected(windowsError(context, code));
  }
  if (!options.followLinks) {
    auto info = infoOf(handle.get(), true, context);
    if (!info) return std::unexpected(OsError{std::move(info.error())});
    if (info->kind == FileKind::kLink) {
      return std::unexpected(
          OsError{Error{std::string(context) +
                        ": it is a link (a reparse point), which is not "
                        "followed"},
                  Cause::kLink});
    }
  }
  int crtFlags = _O_BINARY;
  if (options.access == OpenOptions::kRead) crtFlags |= _O_RDONLY;
  if (options.append) crtFlags |= _O_APPEND;
  return descriptorOf(std::move(handle), crtFlags, context);
}

Result<Directory> OpenDirectory(std::string path, std::string_view context) {
  // Not shared for removal: while it is open the directory can be neither
  // renamed nor removed, so that its path keeps naming the same entries.
  Handle handle(
      createFile(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                 FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                 FILE_FLAG_BACKUP_SEMANTICS));
  if (!handle.valid()) return std::unexpected(lastError(context));
  auto info = infoOf(handle.get(), false, context);
  if (!info) return std::unexpected(info.error());
  if (info->kind != FileKind::kDirectory) {
    return std::unexpected(ErrnoError(context, ENOTDIR));
  }
  auto fd = descriptorOf(std::move(handle), _O_RDONLY, context);
  if (!fd) return std::unexpected(fd.error());
  return Directory{std::move(*fd), std::move(path)};
}

OsResult<Fd> OpenIn(const Directory& dir, const std::string& name,
                    const OpenOptions& options, std::string_view context) {
  return OpenFile(JoinPath(dir.path, name), options, context);
}

Result<std::optional<Entry>> HoldEntry(const Directory& dir,
                                       const std::string& name,
                                       std::string_view context) {
  Handle handle(createFile(
      JoinPath(dir.path, name), FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!handle.valid()) {
    OsError error = lastError(context);
    if (error.cause == Cause::kMissing) return std::nullopt;
    return std::unexpected(std::move(error));
  }
  auto info = infoOf(handle.get(), true, context);
  if (!info) return std::unexpected(info.error());
  auto fd = descriptorOf(std::move(handle), _O_RDONLY, context);
  if (!fd) return std::unexpected(fd.error());
  return Entry{std::move(*fd), *info};
}

Result<std::string> ReadLink(const Entry& entry, std::string_view context) {
  if (entry.info.kind != FileKind::kLink) {
    return std::unexpected(ErrnoError(context, EINVAL));
  }
  std::vector<unsigned char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!::DeviceIoControl(handleOf(entry.fd.get()), FSCTL_GET_REPARSE_POINT,
                         nullptr, 0, data.data(),
                         static_cast<DWORD>(data.size()), &got, nullptr)) {
    return std::unexpected(lastError(context));
  }
  ReparseHeader header{};
  if (got < sizeof header) return std::unexpected(ErrnoError(context, EINVAL));
  std::memcpy(&header, data.data(), sizeof header);
  // A symbolic link has its flags before the names; a junction has none.
  size_t names = sizeof header;
  if (header.tag == IO_REPARSE_TAG_SYMLINK) {
    names += sizeof(ULONG);
  } else if (header.tag != IO_REPARSE_TAG_MOUNT_POINT) {
    return std::unexpected(ErrnoError(context, EINVAL));
  }
  const auto name = [&](USHORT offset, USHORT length) -> std::wstring {
    if (names + offset + length > got) return L"";
    std::wstring text(length / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), data.data() + names + offset,
                text.size() * sizeof(wchar_t));
    return text;
  };
  std::wstring target = name(header.printOffset, header.printLength);
  if (target.empty()) {
    // Only the name for the NT layer: \??\C:\...
    target = name(header.substituteOffset, header.substituteLength);
    if (target.starts_with(L"\\??\\")) target.erase(0, 4);
  }
  if (target.empty()) return std::unexpected(ErrnoError(context, EINVAL));
  return Utf8Text(target);
}

Status ReplaceFile(const Directory& dir, const std::string& from,
                   const std::string& to, std::string_view context) {
  return ReplaceFile(JoinPath(dir.path, from), JoinPath(dir.path, to), context);
}

Status ReplaceFile(const std::string& from, const std::string& to,
                   std::string_view context) {
  return withPaths(from, to, context, replace);
}

Status RemoveIn(const Directory& dir, const std::string& name,
                std::string_view context) {
  return RemoveFile(JoinPath(dir.path, name), context);
}

Status SyncDirectory(const Directory&, std::string_view) { return {}; }

Result<bool> MakeDirectory(const std::string& path, Permissions,
                           std::string_view context) {
  const auto name = WidePath(path);
  if (!name) return std::unexpected(ErrnoError(context, EINVAL));
  if (::CreateDirectoryW(name->c_str(), nullptr)) return true;
  const OsError error = lastError(context);
  if (error.cause == Cause::kExists) return false;
  return std::unexpected(error);
}

Result<std::string> MakeUniqueDirectory(const std::string& parent,
                                        std::string_view prefix,
                                        std::string_view context) {
  // The new folder inherits its parent's access: under the user's profile
  // (%TEMP% is there) it is the user's alone.
  std::string path = JoinPath(parent, prefix) + "XXXXXX";
  for (int tries = 0; tries < kNameTries; ++tries) {
    const std::string suffix = randomName(6);
    if (suffix.empty()) break;
    path = JoinPath(parent, prefix) + suffix;
    const auto name = WidePath(path);
    if (!name) break;
    if (::CreateDirectoryW(name->c_str(), nullptr)) return path;
    const OsError error = lastError(std::string(context) + " " + path);
    if (error.cause != Cause::kExists) return std::unexpected(error);
  }
  return std::unexpected(ErrnoError(std::string(context) + " " + path, EEXIST));
}

Status RemoveFile(const std::string& path, std::string_view context) {
  return withPath(path, context,
                  [](const wchar_t* name) { return ::DeleteFileW(name); });
}

Status RemoveEmptyDirectory(const std::string& path, std::string_view context) {
  return withPath(path, context,
                  [](const wchar_t* name) { return ::RemoveDirectoryW(name); });
}

Status MakeFifo(const std::string&, Permissions, std::string_view context) {
  return std::unexpected(ErrnoError(context, ENOSYS));
}

Status TruncateFile(int fd, std::uint64_t size, std::string_view context) {
  const HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(ErrnoError(context, EBADF));
  }
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return done(
      ::SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end),
      context);
}

Status SetPermissions(int fd, Permissions permissions,
                      std::string_view context) {
  const HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(ErrnoError(context, EBADF));
  }
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                      sizeof basic)) {
    return std::unexpected(lastError(context));
  }
  DWORD attributes = basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
  if ((permissions & kOwnerWrite) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  if (attributes == basic.FileAttributes) return {};
  FILE_BASIC_INFO changed{};  // times left 0: unchanged
  changed.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  return done(::SetFileInformationByHandle(handle, FileBasicInfo, &changed,
                                           sizeof changed),
              context);
}

Result<UniqueFile> CreateUniqueFile(const Directory& dir,
                                    std::string_view prefix,
                                    Permissions permissions,
                                    std::string_view context) {
  for (int tries = 0; tries < kNameTries; ++tries) {
    const std::string suffix = randomName(12);
    if (suffix.empty()) return std::unexpected(ErrnoError(context, EIO));
    std::string name = std::string(prefix) + suffix;
    // CREATE_NEW makes a new file or fails: it opens nothing that exists, a
    // link included.
    Handle handle(createFile(JoinPath(dir.path, name), kWriting, kShareAll,
                             CREATE_NEW, attributesOf(permissions)));
    if (handle.valid()) {
      auto fd = descriptorOf(std::move(handle), _O_BINARY, context);
      if (!fd) return std::unexpected(fd.error());
      return UniqueFile{std::move(*fd), std::move(name)};
    }
    const OsError error = lastError(context);
    if (error.cause != Cause::kExists) return std::unexpected(error);
  }
  return std::unexpected(ErrnoError(context, EEXIST));
}

Result<bool> LockWithin(int fd, std::chrono::nanoseconds wait,
                        std::string_view context) {
  const HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(ErrnoError(context, EBADF));
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The whole file, as far as it may ever grow.
    OVERLAPPED from{};
    if (::LockFileEx(handle,
                     LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                     MAXDWORD, MAXDWORD, &from)) {
      return true;
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_LOCK_VIOLATION) {
      return std::unexpected(windowsError(context, code));
    }
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(left, kLockRetry));
  }
}

}  // namespace chorusdeck
