#pragma once
// Checkpoint files taken apart and put together again, as an attacker would edit them: records
// read from a ZIP archive's directory, changed, and written into a new archive whose headers and
// CRC-32 checksums all agree with the new contents.

#include <cstdint>
#include <string>
#include <vector>

namespace vandel::testing {

struct ZipRecord {
  std::string name;
  uint16_t method = 0;  // 0 stored, 8 deflated
  uint32_t crc = 0;     // of the unpacked bytes
  uint64_t size = 0;    // unpacked
  std::string packed;   // as the archive holds it
};

struct ZipArchive {
  std::vector<ZipRecord> records;
  std::string comment;
};

// The records of the archive `bytes` (no ZIP64 records; every archive a test saves is one). Fails
// the test and gives nothing when `bytes` are no such archive.
ZipArchive read_zip(const std::string& bytes);

// The archive of `archive`: each record's local header, its bytes, the directory and the end
// record with the comment, all numbers taken from the records.
std::string write_zip(const ZipArchive& archive);

// A stored record of `bytes`, its checksum computed.
ZipRecord stored_record(const std::string& name, const std::string& bytes);

// A deflated record of `size` zero bytes (a multiple of 1 MiB), made without holding them: one
// MiB of zeros deflated after a full flush packs to the same bytes wherever it stands.
ZipRecord deflated_zeros(const std::string& name, uint64_t size);

// The record named `name` ending in `suffix`: the record of the archive whose name ends with it
// ("data.pkl"). Fails the test when there is none.
ZipRecord& record_ending(ZipArchive& archive, const std::string& suffix);

// The archive `bytes` with the stored record ending in `suffix` replaced by `edit` of its bytes,
// its checksum recomputed.
template <typename Edit>
std::string with_record_edited(const std::string& bytes, const std::string& suffix, Edit edit) {
  auto archive = read_zip(bytes);
  auto& record = record_ending(archive, suffix);
  std::string content = record.packed;
  edit(content);
  record = stored_record(record.name, content);
  return write_zip(archive);
}

}  // namespace vandel::testing
