// Token upkeep: keeps a refreshable login alive for the run loop. Before
// each login it hands out a token that is valid (refreshing and saving it
// first when needed); while connected a worker thread validates it hourly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "auth/identity.h"
#include "auth/store.h"
#include "credentials/credentials.h"

namespace chorusdeck {

struct UpkeepTiming {
  std::chrono::nanoseconds validateEvery = 1h;    // while connected
  std::chrono::nanoseconds refreshMargin = 5min;  // refresh this near the end
  std::chrono::nanoseconds retryFirst = 1min;     // after a failed validation
  // The longest wait for the lock another program holds on the credentials
  // file; then the refresh waits for its next occasion.
  std::chrono::nanoseconds lockWait = kLockWait;
  // How long a refresh in flight at a stop request may go on for its
  // answer, which holds the only copy of the new refresh token.
  std::chrono::milliseconds refreshGrace = 3s;
};

// Upkeep is on when the credentials hold both a refresh token and a client
// ID; otherwise every call hands back the credentials as read and no
// request is ever made. Failures print one plain line each, once per streak
// of the same failure; no token ever appears in them. A refresh that finds
// the credentials file locked by another program for all of lockWait is
// skipped with one yellow line (once per streak) and asked again at the
// next occasion: the next login, or the next check while connected.
//
// A stop request on the server's stopFd ends every wait: a validation at
// once, the lock wait at once (the refresh is skipped, and asked again at
// the next start), a refresh in flight after refreshGrace (the file keeps
// the old, still valid login); none of them prints a line then.
class TokenUpkeep {
 public:
  TokenUpkeep(std::string path, OAuthCred cred, AuthServer server,
              UpkeepTiming timing = {});
  ~TokenUpkeep();  // stops the worker
  TokenUpkeep(const TokenUpkeep&) = delete;
  TokenUpkeep& operator=(const TokenUpkeep&) = delete;

  // True when the credentials hold a refresh token and a client ID: the
  // upkeep validates and refreshes. False: every call hands the
  // credentials back as read.
  bool KeepsLoginAlive() const;

  // The credentials to log in with next. Reads the file again when it
  // changed on disk (a regular file only), with upkeep on or off. With
  // upkeep on, also refreshes the token when it has expired or expires
  // within the margin, or when a validation (made unless one was made a
  // moment ago) says it is invalid. A refreshed pair is saved before it is
  // handed out. Blocks for at most lockWait and the identity service's
  // deadlines; with the service unreachable, or the file locked, it hands
  // out what it has.
  const OAuthCred& ForLogin();

  // After the chat service refused the login: a changed file or a refresh.
  // True when a new token is at hand (try again at once), false when not.
  bool AfterRejectedLogin();

  // Starts the worker that validates every validateEvery and refreshes on a
  // 401; stops it. A request in progress is cut short by StopWatching.
  // Between the two, ForLogin and AfterRejectedLogin must not be called.
  void WatchWhileConnected();
  void StopWatching();

 private:
  void rereadIfChanged();
  bool expiring() const;
  bool stopping() const;  // StopWatching or a stop request
  bool validate();        // false when the service could not be asked
  bool refresh();
  // Takes `cred` as the login, read from (or written to) the file when it
  // had `stamp`.
  void adopt(OAuthCred cred, std::optional<FileStamp> stamp);
  // What went wrong last, so that a streak of one failure prints one line.
  enum class Problem {
    kNone,
    kUnreachable,
    kRefused,
    kUnsaved,
    kFile,
    kLocked
  };
  // True when `problem` starts a new streak (and is now the last one).
  bool startsStreak(Problem problem);
  void report(Problem problem, const std::string& line);
  void resolved(Problem problem);
  void watch(std::stop_token stop);

  std::string path_;
  OAuthCred cred_;
  AuthServer server_;
  UpkeepTiming timing_;
  std::optional<FileStamp> stamp_;
  std::optional<std::chrono::system_clock::time_point> expiresAt_;
  std::optional<std::chrono::steady_clock::time_point> lastValidated_;
  bool refreshDue_ = false;  // a validation said 401 and no refresh followed
  bool refreshJustTried_ = false;     // by AfterRejectedLogin
  Problem problem_ = Problem::kNone;  // the last failure reported

  std::atomic<bool> cancel_{false};
  std::mutex waitMutex_;
  std::condition_variable_any wake_;
  std::jthread worker_;
};

}  // namespace chorusdeck
