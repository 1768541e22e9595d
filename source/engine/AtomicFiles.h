#pragma once
// Files written together or not at all: the checkpoint files of one save.

#include <string>
#include <vector>

namespace vandel {

struct FileBytes {
  std::string path;
  std::string bytes;
};

// Writes each file under a temporary name beside it and renames them into place only once every
// one was written completely (and synced), so that a failure leaves every earlier file as it was
// and no temporary behind; after the renames the folders are synced, so that the new names
// survive a power loss. A temporary name stays within the folder's limit on name length whenever
// the final name does. A file that is a link is written where the link points (the link stays);
// a path that names a folder, a device or anything else but a regular file is refused. Throws
// with the file's path and the system's reason; only a rename that fails after others were done
// leaves the set part old, part new.
void write_files_together(const std::vector<FileBytes>& files);

}  // namespace vandel
