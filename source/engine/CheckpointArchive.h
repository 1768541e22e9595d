#pragma once
// The container of every checkpoint file: a ZIP archive as libtorch writes it, one record per
// tensor and per pickled structure, each listed in the archive's directory with the CRC-32 of its
// bytes. libtorch's reader never compares those checksums, so a file damaged inside a tensor would
// load as if it were whole: the check here reads every record against its checksum first. The
// archive's comment, which libtorch's readers skip, carries the stamp that ties the files of one
// save together.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vandel {

// Why bytes are not an intact archive, worded to follow the file's path: "is not a checkpoint
// archive (cut short or damaged)", "is damaged: its record <name> does not match its checksum".
struct DamagedArchive : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Checks that `bytes` hold one whole archive (nothing cut off, nothing after its end) whose every
// record matches its checksum, and returns the archive's comment ("" for none). Throws
// DamagedArchive.
std::string checked_archive_comment(std::string_view bytes);

// Gives an archive as libtorch writes it, which has no comment, the comment `comment`.
void set_archive_comment(std::string& bytes, std::string_view comment);

// The CRC-32 of `bytes`, as ZIP archives keep it.
uint32_t checksum(std::string_view bytes);

}  // namespace vandel
