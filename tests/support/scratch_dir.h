// Test support: a fresh directory for the files one test writes, removed
// with them when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "os/fd.h"
#include "os/files.h"

namespace chorusdeck::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string parent = ::testing::TempDir();
    if (!parent.empty() && LastSeparator(parent) + 1 == parent.size()) {
      parent.pop_back();  // "/tmp/": the separator comes with the name
    }
    if (auto made = MakeUniqueDirectory(parent, "chorusdeck-", "mkdtemp")) {
      path_ = std::move(*made);
    }
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    namespace fs = std::filesystem;
    std::error_code ignored;
    // Every entry made writable first: Windows removes no read-only file.
    for (auto entry = fs::recursive_directory_iterator(path_, ignored);
         entry != fs::recursive_directory_iterator();
         entry.increment(ignored)) {
      fs::permissions(entry->path(), fs::perms::owner_write,
                      fs::perm_options::add | fs::perm_options::nofollow,
                      ignored);
    }
    fs::remove_all(path_, ignored);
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

  // Makes the FIFO `name` in the directory; returns its path. Only where
  // kPosixFileSystem: Windows has none.
  std::string MakeFifo(std::string_view name) const {
    const std::string file = path_ + "/" + std::string(name);
    const Status made = chorusdeck::MakeFifo(file, 0600, "mkfifo " + file);
    EXPECT_TRUE(made) << made.error().message;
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
          OpenOptions writing;
          writing.access = OpenOptions::kWrite;
          if (auto fd = OpenFile(path_, writing, "open")) {
            (void)WriteFully(fd->get(), content, "write");
          }
          done_ = true;
        }) {}
  FifoFeeder(const FifoFeeder&) = delete;
  FifoFeeder& operator=(const FifoFeeder&) = delete;
  // A reader that never came: opening the FIFO here lets the writer go.
  ~FifoFeeder() {
    OsResult<Fd> reader = std::unexpected(OsError{});
    if (!done_) {
      OpenOptions reading;
      reading.wait = false;
      reader = OpenFile(path_, reading, "open");
    }
    thread_.join();
  }

 private:
  std::string path_;
  std::atomic<bool> done_ = false;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace chorusdeck::testing
