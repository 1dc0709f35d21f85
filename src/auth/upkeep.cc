#include "auth/upkeep.h"

#include <algorithm>
#include <utility>

#include "backoff/backoff.h"
#include "console/console.h"
#include "os/net.h"
#include "times/times.h"

namespace chorusdeck {
namespace {

using Clock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

constexpr std::string_view kPrefix = "oauth:";
// A token validated or obtained this recently is not validated again
// before a login (a reconnect at once after a refresh, say).
constexpr std::chrono::nanoseconds kFreshFor = 1min;

bool refreshable(const OAuthCred& cred) {
  return !cred.RefreshToken.empty() && !cred.ClientID.empty();
}

// An answer's lifetime kept within what a time point holds.
SystemClock::time_point endOf(std::chrono::seconds expiresIn) {
  return SystemClock::now() +
         std::clamp<std::chrono::seconds>(expiresIn, 0s, 365 * 24h);
}

// A call that failed: no trusted certificates to check the service with,
// no answer at all (the internet or the service is down), or an answer the
// bot cannot use.
std::string unreachable(const IdentityError& error) {
  if (error.kind == IdentityFailure::kTrustStore) {
    return VisibleText(error.message) +
           "; the bot goes on with the token it has and tries again later.";
  }
  const std::string what =
      NoAnswer(error)
          ? "The identity service cannot be reached: the internet "
            "connection or the service is down ("
          : "The identity service gave an answer the bot cannot use (";
  return what + VisibleText(error.message) +
         "); the bot goes on with the token it has and tries again later.";
}

}  // namespace

TokenUpkeep::TokenUpkeep(std::string path, OAuthCred cred, AuthServer server,
                         UpkeepTiming timing)
    : path_(std::move(path)), server_(std::move(server)), timing_(timing) {
  server_.cancel = &cancel_;
  adopt(std::move(cred), StampOf(path_));
}

TokenUpkeep::~TokenUpkeep() { StopWatching(); }

bool TokenUpkeep::KeepsLoginAlive() const { return refreshable(cred_); }

void TokenUpkeep::adopt(OAuthCred cred, std::optional<FileStamp> stamp) {
  cred_ = std::move(cred);
  stamp_ = stamp;
  expiresAt_ = ParseUtcTime(cred_.ExpiresAt);
  lastValidated_.reset();
  refreshDue_ = false;
}

bool TokenUpkeep::startsStreak(Problem problem) {
  return std::exchange(problem_, problem) != problem;
}

void TokenUpkeep::report(Problem problem, const std::string& line) {
  if (startsStreak(problem)) printPlain(line);
}

void TokenUpkeep::resolved(Problem problem) {
  if (problem_ == problem) problem_ = Problem::kNone;
}

const OAuthCred& TokenUpkeep::ForLogin() {
  // Any file is taken again when it changed, so that a new login written
  // in another terminal mends a running bot; without a refresh token that
  // is all, and no request is made.
  rereadIfChanged();
  if (!KeepsLoginAlive()) return cred_;
  // A refresh that failed a moment ago, after the refused login, is not
  // asked again before the login it was for.
  const bool justTried = std::exchange(refreshJustTried_, false);
  if (refreshDue_ || expiring()) {
    // A failure is reported; the token at hand is tried.
    if (!justTried) (void)refresh();
  } else if (!lastValidated_ || Clock::now() - *lastValidated_ >= kFreshFor) {
    (void)validate();  // likewise
  }
  return cred_;
}

bool TokenUpkeep::AfterRejectedLogin() {
  const std::string rejected = cred_.Password;
  rereadIfChanged();
  if (cred_.Password != rejected) return true;
  if (!KeepsLoginAlive()) return false;
  refreshJustTried_ = true;
  return refresh();
}

void TokenUpkeep::rereadIfChanged() {
  const auto stamp = StampOf(path_);
  // Only a regular file is read again: a pipe (TWITCH_OAUTH_JSON=<(...))
  // was read to its end once, and opening it again would wait forever.
  if (!stamp || !stamp->regular || stamp == stamp_) return;
  auto cred = LoadCredentials(path_);
  if (!cred) {
    report(Problem::kFile,
           VisibleText(cred.error().message) +
               " (the credentials file changed; the bot goes on with the login "
               "it has)");
    return;
  }
  if (cred->Password != cred_.Password ||
      cred->RefreshToken != cred_.RefreshToken) {
    // The stamp from before the read: a change made since is seen next time.
    adopt(std::move(*cred), stamp);
    problem_ = Problem::kNone;  // a new login starts a new streak
  } else {
    stamp_ = stamp;
  }
}

bool TokenUpkeep::expiring() const {
  return expiresAt_ &&
         *expiresAt_ - SystemClock::now() <= timing_.refreshMargin;
}

bool TokenUpkeep::stopping() const {
  return cancel_.load() || StopRequested(server_.stopFd);
}

bool TokenUpkeep::validate() {
  const auto answer = ValidateToken(server_, AccessTokenOf(cred_));
  if (!answer) {
    if (!stopping()) {
      report(Problem::kUnreachable, unreachable(answer.error()));
    }
    return false;
  }
  lastValidated_ = Clock::now();
  if (!answer->valid) {
    if (!refresh()) refreshDue_ = true;
    return true;
  }
  resolved(Problem::kUnreachable);
  // 0 stands for a token that does not expire, or for no answer to that.
  if (answer->expiresIn > 0s) expiresAt_ = endOf(answer->expiresIn);
  if (expiring()) (void)refresh();
  return true;
}

bool TokenUpkeep::refresh() {
  // Bots sharing the file take turns; one that waited finds the pair the
  // other one saved and uses it: a refresh token serves only once.
  auto lock = CredentialsLock::Take(path_, timing_.lockWait, server_.stopFd);
  if (lock && !*lock && StopRequested(server_.stopFd)) return false;
  if (lock && !*lock) {
    // Held by another program for longer than a chat can wait (a bot that
    // hangs in its refresh, a stuck script): the token at hand is used.
    if (startsStreak(Problem::kLocked)) {
      printYellow(
          "[%s] The credentials file is locked by another program; the "
          "refresh waits for the next occasion.\n",
          timeStamp());
    }
    return false;
  }
  // Without the lock the refresh goes on: the write is safe by itself.
  if (!lock) report(Problem::kFile, VisibleText(lock.error().message));
  // Only a file changed since it was read or written last: an unchanged
  // one may hold a pair this bot has already replaced (when its save failed).
  if (const auto stamp = StampOf(path_); stamp != stamp_) {
    auto disk = LoadCredentials(path_);
    if (disk && refreshable(*disk) &&
        disk->RefreshToken != cred_.RefreshToken) {
      adopt(std::move(*disk), stamp);
      problem_ = Problem::kNone;
      return true;
    }
    // The same login: a reward saved in the file meanwhile (SaveRewardId)
    // is written back as it is there, not as it was when read.
    if (disk) cred_.RewardId = disk->RewardId;
  }
  // Not cut short by a reconnect, and by a stop only after the grace: the
  // service may have spent the old refresh token already, and only its
  // answer holds the new one.
  AuthServer uncancelled = server_;
  uncancelled.cancel = nullptr;
  uncancelled.stopGrace = timing_.refreshGrace;
  const auto answer =
      RefreshToken(uncancelled, cred_.ClientID, cred_.RefreshToken);
  if (!answer && answer.error().kind == IdentityFailure::kUnknownClient) {
    report(Problem::kRefused,
           VisibleText(answer.error().message) +
               ". The client ID is the one in " + VisibleText(path_) +
               "; the bot goes on with the token it has. Run chorusdeck-login "
               "--client-id ID with a client ID made there; the bot picks up "
               "the new file by itself.");
    return false;
  }
  if (!answer) {
    if (!StopRequested(server_.stopFd)) {
      report(Problem::kUnreachable, unreachable(answer.error()));
    }
    return false;
  }
  if (answer->kind != TokenAnswer::kGranted) {
    report(Problem::kRefused,
           "The saved Twitch login in " + VisibleText(path_) +
               " has expired or was revoked (the identity service said: " +
               VisibleText(answer->message) +
               "). Run chorusdeck-login again; the bot picks up the new file "
               "by itself.");
    return false;
  }
  OAuthCred next = cred_;
  next.Password = std::string(kPrefix) + answer->tokens.accessToken;
  next.RefreshToken = answer->tokens.refreshToken;
  next.ExpiresAt = UtcTime(endOf(answer->tokens.expiresIn));
  // Saved before it is used: the old refresh token is spent now.
  const Status saved = WriteCredentialsFile(path_, next);
  adopt(std::move(next), StampOf(path_));
  lastValidated_ = Clock::now();
  if (!saved) {
    report(
        Problem::kUnsaved,
        "The refreshed login could not be saved (" +
            VisibleText(saved.error().message) +
            "); the bot uses it until it stops, and chorusdeck-login must be "
            "run again after that.");
  } else {
    problem_ = Problem::kNone;
  }
  return true;
}

void TokenUpkeep::WatchWhileConnected() {
  if (!KeepsLoginAlive() || worker_.joinable()) return;
  cancel_.store(false);
  worker_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

void TokenUpkeep::StopWatching() {
  if (!worker_.joinable()) return;
  cancel_.store(true);  // cuts a request short
  worker_.request_stop();
  worker_.join();
  cancel_.store(false);
}

void TokenUpkeep::watch(std::stop_token stop) {
  int failures = 0;
  while (!stop.stop_requested()) {
    auto due =
        lastValidated_ ? *lastValidated_ + timing_.validateEvery : Clock::now();
    if (failures > 0) {
      due = Clock::now() +
            Backoff(timing_.retryFirst, timing_.validateEvery, failures);
    }
    {
      std::unique_lock lock(waitMutex_);
      if (wake_.wait_until(lock, stop, due, [] { return false; })) return;
    }
    if (stop.stop_requested()) return;
    failures = validate() ? 0 : failures + 1;
  }
}

}  // namespace chorusdeck
