/*
 * Takes a ZIP archive apart into records and puts it together again, so that entries can be
 * changed in between. Packed bytes pass through unaltered; sizes and checksums are copied as the
 * record states them, not recomputed. write_zip lays out headers and offsets anew, and two makers
 * supply new records, stored or deflated.
 */
#include "ZipEdit.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace vandel::testing {
namespace {

// Little-endian: starts at the highest byte and works down, so 50 4B 05 06 reads as 0x06054b50.
// at() throws std::out_of_range past the end.
uint64_t number(const std::string& bytes, size_t at, int width) {
  uint64_t value = 0;
  for (int i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

void put(std::string& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

ZipArchive read_zip(const std::string& bytes) {
  ZipArchive archive;
  // The end record, found from the end; its comment runs to the end of the file.
  size_t end = bytes.size() < 22 ? std::string::npos : bytes.size() - 22;
  // The length test skips a signature that merely occurs inside the comment. With a 5-byte comment
  // the record starts 27 bytes before the end and its length field must say 5.
  while (end != std::string::npos &&
         !(number(bytes, end, 4) == 0x06054b50 && number(bytes, end + 20, 2) == bytes.size() - end - 22))
    end = end == 0 ? std::string::npos : end - 1;
  if (end == std::string::npos) {
    ADD_FAILURE() << "no ZIP end record";
    return archive;
  }
  archive.comment = bytes.substr(end + 22);
  size_t at = number(bytes, end + 16, 4);
  for (uint64_t i = 0, entries = number(bytes, end + 10, 2); i < entries; ++i) {
    if (number(bytes, at, 4) != 0x02014b50) {
      ADD_FAILURE() << "no directory entry at " << at;
      return archive;
    }
    ZipRecord record;
    record.method = static_cast<uint16_t>(number(bytes, at + 10, 2));
    record.crc = static_cast<uint32_t>(number(bytes, at + 16, 4));
    const auto packed_size = number(bytes, at + 20, 4);
    record.size = number(bytes, at + 24, 4);
    const auto name_length = number(bytes, at + 28, 2);
    const auto skipped = number(bytes, at + 30, 2) + number(bytes, at + 32, 2);
    const auto local = number(bytes, at + 42, 4);
    record.name = bytes.substr(at + 46, name_length);
    // The local header has its own name and extra lengths, which may differ from the directory's.
    // At offset 0 with a 5-byte name and 4 extra bytes, the data starts at 39.
    const auto data = local + 30 + number(bytes, local + 26, 2) + number(bytes, local + 28, 2);
    record.packed = bytes.substr(data, packed_size);
    archive.records.push_back(std::move(record));
    at += 46 + name_length + skipped;
  }
  return archive;
}

std::string write_zip(const ZipArchive& archive) {
  std::string out;
  std::vector<uint64_t> offsets;
  auto header = [&out](const ZipRecord& r) {
    put(out, 20, 2);  // version needed
    put(out, 0, 2);   // flags
    put(out, r.method, 2);
    put(out, 0, 4);  // time and date
    put(out, r.crc, 4);
    put(out, r.packed.size(), 4);
    put(out, r.size, 4);
    put(out, r.name.size(), 2);
  };
  for (const auto& r : archive.records) {
    // Taken before the local header goes out; the directory entry written later points back here.
    offsets.push_back(out.size());
    put(out, 0x04034b50, 4);
    header(r);
    put(out, 0, 2);  // extra
    out += r.name + r.packed;
  }
  const auto directory = out.size();
  for (size_t i = 0; i < archive.records.size(); ++i) {
    const auto& r = archive.records[i];
    put(out, 0x02014b50, 4);
    put(out, 20, 2);  // made by
    header(r);
    put(out, 0, 2);  // extra
    put(out, 0, 2);  // comment
    put(out, 0, 2);  // disk
    put(out, 0, 2);  // internal attributes
    put(out, 0, 4);  // external attributes
    put(out, offsets[i], 4);
    out += r.name;
  }
  // Measured before the end record is appended, which would otherwise count.
  const auto directory_size = out.size() - directory;
  put(out, 0x06054b50, 4);
  put(out, 0, 4);  // disks
  put(out, archive.records.size(), 2);
  put(out, archive.records.size(), 2);
  put(out, directory_size, 4);
  put(out, directory, 4);
  put(out, archive.comment.size(), 2);
  return out + archive.comment;
}

ZipRecord stored_record(const std::string& name, const std::string& bytes) {
  ZipRecord record;
  record.name = name;
  record.crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  record.size = bytes.size();
  record.packed = bytes;
  return record;
}

ZipRecord deflated_zeros(const std::string& name, uint64_t size) {
  constexpr uInt kPiece = 1 << 20;
  const std::string zeros(kPiece, '\0');
  std::string piece(compressBound(kPiece), '\0');
  z_stream stream{};
  // Negative window bits give raw deflate, without the zlib header that a ZIP entry does not have.
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  stream.avail_in = kPiece;
  stream.next_out = reinterpret_cast<Bytef*>(piece.data());
  stream.avail_out = static_cast<uInt>(piece.size());
  // A full flush ends on a byte boundary and forgets earlier data, so this one piece can be
  // repeated and still inflate.
  EXPECT_EQ(deflate(&stream, Z_FULL_FLUSH), Z_OK);
  piece.resize(piece.size() - stream.avail_out);
  // The last block: empty, and final.
  std::string last(16, '\0');
  stream.next_out = reinterpret_cast<Bytef*>(last.data());
  stream.avail_out = static_cast<uInt>(last.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  last.resize(last.size() - stream.avail_out);
  deflateEnd(&stream);

  ZipRecord record;
  record.name = name;
  record.method = 8;
  record.size = size;
  const auto piece_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kPiece);
  uLong crc = crc32(0, Z_NULL, 0);
  // Adds whole pieces of 1 MiB: a size of 3 MiB takes three. `size` must be a multiple of kPiece
  // for the recorded size and checksum to fit the data.
  for (uint64_t done = 0; done < size; done += kPiece) {
    record.packed += piece;
    crc = crc32_combine(crc, piece_crc, kPiece);
  }
  record.packed += last;
  record.crc = static_cast<uint32_t>(crc);
  return record;
}

ZipRecord& record_ending(ZipArchive& archive, const std::string& suffix) {
  for (auto& record : archive.records)
    if (record.name.size() >= suffix.size() &&
        record.name.compare(record.name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return record;
  ADD_FAILURE() << "no record ending in " << suffix;
  // Static, so the reference outlives the call; later misses return the same object, with any
  // edits made to it.
  static ZipRecord none;
  return none;
}

}  // namespace vandel::testing
