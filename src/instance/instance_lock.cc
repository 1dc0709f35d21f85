#include "instance/instance_lock.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <utility>

#include "ascii/ascii.h"
#include "auth/store.h"
#include "console/console.h"
#include "os/process.h"
#include "settings/settings.h"

namespace chorusdeck {
namespace {

// The chat service's own endpoint, which keeps the file's name short.
constexpr std::string_view kServiceServer = "irc.chat.twitch.tv:6697";
constexpr std::string_view kRecordSuffix = ".pid";
constexpr std::string_view kServiceLine = "service";
// More than a process id and "service" ever take.
constexpr std::size_t kMaxRecordBytes = 64;
// Twitch names are at most 25 bytes long.
constexpr std::size_t kMaxNameBytes = 25;
// Opens that find the file removed by a bot that ended meanwhile, before
// this one gives up.
constexpr int kTakeTries = 10;

// 16 hexadecimal digits for `text` (64-bit FNV-1a): the same on every
// system and in every run, as a file name must be.
std::string hashed(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) out[i] = kDigits[hash & 0xf];
  return out;
}

bool plainName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  // Lowered already: no capital is left.
  return std::ranges::all_of(name, IsLoginByte);
}

std::string namePart(std::string_view name) {
  std::string low = AsciiLowered(name);
  return plainName(low) ? low : hashed(low);
}

// The base folder is one the user alone may use, as XDG_RUNTIME_DIR must
// be (mode 0700): else the lock goes in the state folder.
bool usableBase(const std::string& base) {
  const auto info = InfoOf(base, "");
  return info && *info && (*info)->kind == FileKind::kDirectory &&
         (*info)->ownedByMe && ((*info)->permissions & kGroupOrOthersAny) == 0;
}

// Who holds the lock, as the record says; a process id of 0 when there is
// no record that can be read (not written yet, or removed as it ended).
LockHolder holderIn(const Directory& dir, const std::string& name) {
  OpenOptions options;
  options.followLinks = false;
  options.wait = false;
  const auto fd = OpenIn(dir, name, options, "");
  if (!fd) return {};
  const auto st = InfoOf(fd->get(), "");
  if (!st || st->kind != FileKind::kRegular || !st->ownedByMe) return {};
  char buf[kMaxRecordBytes];
  const auto n = ReadSome(fd->get(), buf, sizeof buf, "");
  if (!n) return {};
  return ParseHolder(std::string_view(buf, *n));
}

Status writeRecord(const Directory& dir, const std::string& name,
                   const LockHolder& self) {
  const std::string context = "lock " + JoinPath(dir.path, name);
  const auto fd = OpenLockFile(dir, name, context);
  if (!fd) return std::unexpected(fd.error());
  // A record a crash left behind may be longer than this one.
  if (auto ok = TruncateFile(fd->get(), 0, context); !ok) return ok;
  return WriteFully(fd->get(), HolderText(self), context);
}

}  // namespace

Result<InstanceLock> LockOneBot(std::string_view nick, std::string_view channel,
                                std::string_view server) {
  const std::string runtime = RuntimeDirectory();
  const auto folder = LockFolder(
      runtime, !runtime.empty() && usableBase(runtime), StateDirectory());
  if (!folder) {
    return Fail(kWindows ? "lock: LOCALAPPDATA is not set, so there is no "
                           "folder for the lock"
                         : "lock: neither XDG_RUNTIME_DIR nor HOME is set, so "
                           "there is no folder for the lock");
  }
  // systemd sets INVOCATION_ID for every unit it starts.
  const LockHolder self{ProcessId(),
                        !kWindows && !EnvValue("INVOCATION_ID").empty()};
  auto attempt =
      TakeInstanceLock(*folder, LockFileName(nick, channel, server), self);
  if (!attempt) return std::unexpected(attempt.error());
  if (!attempt->lock) {
    return Fail(RefusalLine(nick, channel, attempt->holder, kWindows));
  }
  return std::move(*attempt->lock);
}

InstanceLock::InstanceLock(Directory dir, std::string name, Fd fd)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      path_(JoinPath(dir_.path, name_)),
      fd_(std::move(fd)) {}

InstanceLock::~InstanceLock() {
  if (!fd_.valid()) return;  // moved from
  // Removed while the lock is held: a bot that opened the file meanwhile
  // finds, once it has the lock, that the name holds another file or none,
  // and starts over.
  (void)RemoveIn(dir_, name_ + std::string(kRecordSuffix), "");
  (void)RemoveIn(dir_, name_, "");
}

Result<LockAttempt> TakeInstanceLock(const std::string& folder,
                                     const std::string& name,
                                     const LockHolder& self) {
  const std::string context = "lock " + JoinPath(folder, name);
  auto dir = OpenPrivateFolder(folder, context);
  if (!dir) return std::unexpected(dir.error());
  const std::string record = name + std::string(kRecordSuffix);
  for (int tries = 1;; ++tries) {
    auto fd = OpenLockFile(*dir, name, context);
    if (!fd) return std::unexpected(fd.error());
    const auto taken =
        LockWithin(fd->get(), std::chrono::nanoseconds(0), context);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return LockAttempt{std::nullopt, holderIn(*dir, record)};
    // The lock counts only on the file that is still at the name.
    const auto opened = InfoOf(fd->get(), context);
    if (!opened) return std::unexpected(opened.error());
    const auto entry = HoldEntry(*dir, name, context);
    if (!entry || !*entry || (*entry)->info.id != opened->id) {
      if (tries < kTakeTries) continue;
      if (!entry) return std::unexpected(entry.error());
      return Fail(context + ": it was replaced again and again meanwhile");
    }
    if (auto ok = writeRecord(*dir, record, self); !ok) {
      return std::unexpected(ok.error());
    }
    LockAttempt attempt;
    attempt.lock.emplace(InstanceLock(std::move(*dir), name, std::move(*fd)));
    return attempt;
  }
}

std::string LockFileName(std::string_view nick, std::string_view channel,
                         std::string_view server) {
  std::string name = namePart(nick) + "." + namePart(channel);
  const std::string where = AsciiLowered(server);
  if (where != kServiceServer) name += "." + hashed(where);
  return name + ".lock";
}

std::optional<std::string> LockFolder(std::string_view runtime,
                                      bool runtimeUsable,
                                      std::string_view state) {
  if (!runtime.empty() && runtimeUsable)
    return JoinPath(runtime, kProgramFolder);
  if (!state.empty()) return JoinPath(state, kProgramFolder);
  return std::nullopt;
}

std::string HolderText(const LockHolder& holder) {
  std::string text = std::to_string(holder.pid) + "\n";
  if (holder.service) text += std::string(kServiceLine) + "\n";
  return text;
}

LockHolder ParseHolder(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return {};
  const std::string_view digits = text.substr(0, end);
  long pid = 0;
  const auto [at, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || at != digits.data() + digits.size() ||
      digits.empty() || digits[0] == '-' || pid <= 0) {
    return {};
  }
  const std::string_view rest = text.substr(end + 1);
  return {pid, rest == std::string(kServiceLine) + "\n"};
}

std::string RefusalLine(std::string_view nick, std::string_view channel,
                        const LockHolder& holder, bool windows) {
  std::string line = "Another chorusdeck already runs as " + VisibleText(nick) +
                     " in #" + VisibleText(channel) + " on this machine";
  if (holder.pid <= 0) return line + "; stop it before starting this one.";
  const std::string pid = std::to_string(holder.pid);
  if (windows) {
    return line + ": process " + pid +
           "; close its window, or stop it with taskkill /PID " + pid;
  }
  if (holder.service) {
    return line + ": the user service, process " + pid +
           "; stop it with systemctl --user stop chorusdeck";
  }
  return line + ": process " + pid + "; stop it with kill " + pid;
}

}  // namespace chorusdeck
