#pragma once
// The container of every checkpoint file: a ZIP archive as libtorch writes it, one record per
// tensor and per pickled structure, each listed in the archive's directory with the CRC-32 of its
// bytes. libtorch's reader never compares those checksums, so a file damaged inside a tensor would
// load as if it were whole: the check here reads every record against its checksum first. The
// archive's comment, which libtorch's readers skip, carries the stamp that ties the files of one
// save together.
//
// The check holds no record whole: a stored record is read where it lies in the file, a deflated
// one is unpacked in pieces that are counted and checksummed and then dropped, so that a record no
// part reads costs time in proportion to its size but no memory, however large its headers say it
// is. Unpacking stops where the headers' size ends.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandel {

// Why bytes are not an intact archive, worded to follow the file's path: "is not a checkpoint
// archive (cut short or damaged)", "is damaged: its record <name> does not match its checksum".
struct DamagedArchive : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ArchiveRecord {
  std::string name;
  uint64_t size = 0;        // unpacked, as the headers give it and as checked
  bool deflated = false;    // false: stored as it is
  std::string_view packed;  // its bytes as the file holds them
};

// An archive whose every record was read against its headers and its checksum.
class CheckedArchive {
 public:
  // Checks that `bytes` hold one whole archive (starting with its first record, nothing cut off,
  // nothing after its end, no name listed twice) whose every record unpacks to the size its
  // headers give and matches its checksum. Throws DamagedArchive. `bytes` must outlive it.
  explicit CheckedArchive(std::string_view bytes);

  // The archive's comment, "" for none.
  const std::string& comment() const { return comment_; }

  // Every record, in the order of the directory.
  const std::vector<ArchiveRecord>& records() const { return records_; }

  // The record named `name`, found as libtorch's reader finds it (letters in either case);
  // nullptr for none.
  const ArchiveRecord* find(std::string_view name) const;

 private:
  std::string comment_;
  std::vector<ArchiveRecord> records_;
  std::vector<std::pair<std::string, size_t>> by_name_;  // folded name, index into records_, sorted
};

// The bytes of `record` of a checked archive, unpacked whole.
std::string unpacked(const ArchiveRecord& record);

// `name` as libtorch's reader compares names: its ASCII letters in lower case.
std::string folded(std::string_view name);

// `name` as a host can read it: printable ASCII as it is, every other byte as \xNN.
std::string printable(std::string_view name);

// Gives an archive as libtorch writes it, which has no comment, the comment `comment`.
void set_archive_comment(std::string& bytes, std::string_view comment);

// The CRC-32 of `bytes`, as ZIP archives keep it.
uint32_t checksum(std::string_view bytes);

}  // namespace vandel
