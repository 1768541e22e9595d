#pragma once
// Files the engine reads (checkpoints, image files) are opened only when they are regular files.
// Opening a FIFO for reading waits for a writer that may never come, and a device such as
// /dev/zero never ends: both would hang the host's call or exhaust its memory.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vandel {

// Why a file could not be opened or read: `reason` is a text a host can show ("No such file or
// directory", "it is a FIFO, not a regular file"); `error` the system's error number, 0 for a
// file of the wrong kind.
struct FileRefusal : std::runtime_error {
  FileRefusal(const std::string& reason, int error) : std::runtime_error(reason), error(error) {}
  int error;
};

// A regular file open for reading. A link is followed; anything else but a regular file (a FIFO,
// a device, a socket, a folder) is refused before it is opened for reading, and a file swapped for
// one between the check and the open is refused on the open descriptor, which never blocks.
class RegularFile {
 public:
  // Throws FileRefusal.
  explicit RegularFile(const std::string& path);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  // The whole content, from the start. Throws FileRefusal when a read fails.
  std::string read_all();

  // The size the file had when it was opened.
  uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// The whole content of the regular file at `path` (see RegularFile). Throws FileRefusal.
std::string read_regular_file(const std::string& path);

// Refuses (FileRefusal) a `path` that does not exist or is not a regular file, without opening it.
void check_regular_file(const std::string& path);

}  // namespace vandel
