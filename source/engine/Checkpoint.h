#pragma once
// The checkpoint file set: one file per trained part of a trainer, named by a common prefix.
//   "_optim.pt" optimizer state     "_inet.pt" built-in image body
//   "_jnet.pt"  TorchScript body    "_tnet.pt" tabular model       "_linp.pt" final layer
// The trainer's walk over its parts (VdTrainer::for_each_part) names each part's file.
// Module files hold the parameters and buffers under their registered names, so a file set fits
// only a trainer assembled with the same configuration.
//
// A set is written whole or not at all, and read whole before any part changes: a save or a load
// that fails leaves the files, the networks and the optimizer as they were.

#include <stdexcept>
#include <string>
#include <vector>

namespace vandel {

struct FileBytes {
  std::string path;
  std::string bytes;
};

// Writes each file under a temporary name beside it and renames them into place only once every
// one was written completely (and synced), so that a failure leaves every earlier file as it was
// and no temporary behind. A file that is a link is written where the link points (the link
// stays); a path that names a folder, a device or anything else but a regular file is refused.
// Throws with the file's path and the system's reason; only a rename that fails after others
// were done leaves the set part old, part new.
void write_files_together(const std::vector<FileBytes>& files);

// Thrown by read_whole_file when the file cannot be opened at all.
struct CannotOpen : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The whole content of the file at `path`; throws with the path and the system's reason.
std::string read_whole_file(const std::string& path);

}  // namespace vandel
