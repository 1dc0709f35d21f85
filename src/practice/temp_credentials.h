// The bot's throwaway credentials file and state folder, in a private
// temporary directory.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace chorusdeck::practice {

// The directory and the credentials file in it. Not copyable; the
// destructor removes what Create made, also after a failed Create.
class TempCredentials {
 public:
  TempCredentials() = default;
  TempCredentials(const TempCredentials&) = delete;
  TempCredentials& operator=(const TempCredentials&) = delete;
  ~TempCredentials();

  // Makes a directory of mode 0700 in `parent` and in it oauth.json, of
  // mode 0600, with a password drawn for this run ("oauth:practice-" and 32
  // hex digits), by which the practice chat knows the bot it started from
  // any other local program, and the folder "state" for the bot's state
  // folder. Fails with the step ("random", "mkdtemp", "open", "write",
  // "mkdir"), the path and the system's reason. Call it once. With a
  // `clientId` (ASCII letters, digits and '-'), the file names it as its
  // "client_id" too, for the stand-in's API to know the bot's calls by.
  [[nodiscard]] Status Create(const std::string& parent,
                              std::string_view clientId = {});

  // After Create: writes broadcaster.json beside the credentials file, of
  // mode 0600, for the channel owner's login the channel-point reward
  // takes, with a password of its own drawn for this run and `clientId`
  // as its "client_id". Fails as Create does. Call it once.
  [[nodiscard]] Status CreateBroadcaster(std::string_view clientId);

  // The credentials file's path: set once Create has opened it.
  const std::string& path() const { return path_; }
  // The password in it: set once Create has drawn it.
  const std::string& password() const { return password_; }
  // The state folder: set once Create has made it. What the overlay's key
  // puts in it goes with it.
  const std::string& state() const { return state_; }
  // The owner's file and its password: set once CreateBroadcaster has
  // opened it and drawn it.
  const std::string& broadcasterPath() const { return broadcasterPath_; }
  const std::string& broadcasterPassword() const {
    return broadcasterPassword_;
  }

 private:
  std::string password_;
  std::string dir_;
  std::string path_;
  std::string state_;
  std::string broadcasterPath_;
  std::string broadcasterPassword_;
};

}  // namespace chorusdeck::practice
