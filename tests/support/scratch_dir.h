// Test support: a fresh directory for the files one test writes, removed
// with them when the test ends.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace chorusdeck::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = ::testing::TempDir() + "chorusdeck-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `content` to the file `name` in the directory; returns its path.
  std::string Write(std::string_view name, std::string_view content) const {
    const std::string file = path_ + "/" + std::string(name);
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return file;
  }

  // Makes the FIFO `name` in the directory; returns its path.
  std::string MakeFifo(std::string_view name) const {
    const std::string file = path_ + "/" + std::string(name);
    EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
    return file;
  }

 private:
  std::string path_;
};

// Writes `content` to the first reader of the FIFO at `path`, then closes
// it so that the reader sees the end. `content` fits in a pipe (64 KiB), so
// the write never waits for the reader.
class FifoFeeder {
 public:
  FifoFeeder(std::string path, std::string content)
      : path_(std::move(path)), thread_([this, content = std::move(content)] {
          const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
          if (fd >= 0) {
            (void)!::write(fd, content.data(), content.size());
            ::close(fd);
          }
          done_ = true;
        }) {}
  FifoFeeder(const FifoFeeder&) = delete;
  FifoFeeder& operator=(const FifoFeeder&) = delete;
  // A reader that never came: opening the FIFO here lets the writer go.
  ~FifoFeeder() {
    int fd = -1;
    if (!done_) fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    thread_.join();
    if (fd >= 0) ::close(fd);
  }

 private:
  std::string path_;
  std::atomic<bool> done_ = false;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace chorusdeck::testing
