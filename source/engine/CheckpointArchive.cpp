#include "engine/CheckpointArchive.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>
#include <utility>

namespace vandel {
namespace {

// Signatures and fixed sizes of the ZIP records (PKWARE's APPNOTE, sections 4.3.7 to 4.3.16).
constexpr uint64_t kLocalHeader = 0x04034b50;
constexpr uint64_t kDirectoryEntry = 0x02014b50;
constexpr uint64_t kEnd = 0x06054b50;
constexpr uint64_t kEnd64 = 0x06064b50;
constexpr uint64_t kEnd64Locator = 0x07064b50;
constexpr uint64_t kLocalHeaderSize = 30;
constexpr uint64_t kDirectoryEntrySize = 46;
constexpr uint64_t kEndSize = 22;
constexpr uint64_t kEnd64Size = 56;
constexpr uint64_t kEnd64LocatorSize = 20;
constexpr uint64_t kMaxComment = 0xFFFF;
constexpr uint64_t kStored = 0;
constexpr uint64_t kDeflated = 8;
// The ZIP64 field of an entry's extra data, and the 32-bit value that defers to it.
constexpr uint64_t kZip64Field = 0x0001;
constexpr uint64_t kInZip64Field = 0xFFFFFFFF;
// The last version of the format a record may need (6.3).
constexpr uint64_t kLastZipVersion = 63;

[[noreturn]] void not_an_archive() { throw DamagedArchive("is not a checkpoint archive (cut short or damaged)"); }

[[noreturn]] void damaged_record(std::string_view name) {
  throw DamagedArchive("is damaged: its record " + printable(name) + " does not match its checksum");
}

// The little-endian number of `width` bytes at `at`; one that reaches past the end is part of an
// archive cut short.
uint64_t number(std::string_view bytes, uint64_t at, uint64_t width) {
  if (at > bytes.size() || bytes.size() - at < width) not_an_archive();
  uint64_t value = 0;
  for (uint64_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::string_view slice(std::string_view bytes, uint64_t at, uint64_t length) {
  if (at > bytes.size() || bytes.size() - at < length) not_an_archive();
  return bytes.substr(at, length);
}

struct Directory {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t entries = 0;
  uint64_t end_record = 0;  // where the end record starts: its comment runs to the end of the file
};

// The end record is the last record of the file, followed only by its comment; a ZIP64 end record
// and its locator come right before it and hold the numbers that do not fit it. The directory
// ends where they begin.
Directory directory_of(std::string_view bytes) {
  if (bytes.size() < kEndSize) not_an_archive();
  const uint64_t last = bytes.size() - kEndSize;
  uint64_t at = last;
  while (number(bytes, at, 4) != kEnd || number(bytes, at + 20, 2) != last - at) {
    if (at == 0 || last - at == kMaxComment) not_an_archive();
    --at;
  }
  Directory directory;
  directory.end_record = at;
  if (number(bytes, at + 4, 2) != 0 || number(bytes, at + 6, 2) != 0) not_an_archive();  // one disk only
  directory.entries = number(bytes, at + 10, 2);
  directory.size = number(bytes, at + 12, 4);
  directory.offset = number(bytes, at + 16, 4);
  uint64_t directory_end = at;
  if (at >= kEnd64LocatorSize && number(bytes, at - kEnd64LocatorSize, 4) == kEnd64Locator) {
    const uint64_t locator = at - kEnd64LocatorSize;
    const uint64_t end64 = number(bytes, locator + 8, 8);
    if (end64 > locator || locator - end64 < kEnd64Size || number(bytes, end64, 4) != kEnd64) not_an_archive();
    directory.entries = number(bytes, end64 + 32, 8);
    directory.size = number(bytes, end64 + 40, 8);
    directory.offset = number(bytes, end64 + 48, 8);
    directory_end = end64;
  }
  if (directory.offset > directory_end || directory_end - directory.offset != directory.size) not_an_archive();
  return directory;
}

struct Record {
  std::string_view name;
  uint64_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t local_header = 0;
};

// The ZIP64 field replaces, in this order, each of the size, the compressed size and the local
// header's offset that the entry itself gives as 0xFFFFFFFF.
void read_zip64_field(std::string_view extra, Record& record) {
  for (uint64_t at = 0; at + 4 <= extra.size();) {
    const uint64_t id = number(extra, at, 2);
    const uint64_t length = number(extra, at + 2, 2);
    const auto field = slice(extra, at + 4, length);
    at += 4 + length;
    if (id != kZip64Field) continue;
    uint64_t read = 0;
    for (auto* value : {&record.size, &record.compressed_size, &record.local_header}) {
      if (*value != kInZip64Field) continue;
      *value = number(field, read, 8);
      read += 8;
    }
  }
}

// The directory entry at `at`, which the end of the entry is written back to.
Record entry_at(std::string_view bytes, uint64_t& at) {
  if (number(bytes, at, 4) != kDirectoryEntry) not_an_archive();
  Record record;
  record.method = number(bytes, at + 10, 2);
  record.crc = static_cast<uint32_t>(number(bytes, at + 16, 4));
  record.compressed_size = number(bytes, at + 20, 4);
  record.size = number(bytes, at + 24, 4);
  const uint64_t name_length = number(bytes, at + 28, 2);
  const uint64_t extra_length = number(bytes, at + 30, 2);
  const uint64_t comment_length = number(bytes, at + 32, 2);
  record.local_header = number(bytes, at + 42, 4);
  record.name = slice(bytes, at + kDirectoryEntrySize, name_length);
  read_zip64_field(slice(bytes, at + kDirectoryEntrySize + name_length, extra_length), record);
  at += kDirectoryEntrySize + name_length + extra_length + comment_length;
  return record;
}

// The bytes of a record as stored, which lie before the directory.
std::string_view stored_bytes(std::string_view bytes, const Record& record, const Directory& directory) {
  const uint64_t at = record.local_header;
  if (number(bytes, at, 4) != kLocalHeader) not_an_archive();
  const uint64_t name_length = number(bytes, at + 26, 2);
  if (slice(bytes, at + kLocalHeaderSize, name_length) != record.name) not_an_archive();
  const uint64_t data = at + kLocalHeaderSize + name_length + number(bytes, at + 28, 2);
  if (data > directory.offset || directory.offset - data < record.compressed_size) not_an_archive();
  return bytes.substr(data, record.compressed_size);
}

// Unpacks the raw deflate stream `packed` piece by piece, handing each piece to `take`, and stops
// with DamagedArchive as soon as it passes `size` bytes or the stream is broken: a stream that
// does not unpack to the size its headers give is damaged inside.
template <typename Take>
void inflate_pieces(std::string_view name, std::string_view packed, uint64_t size, Take take) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  struct End {
    z_stream* stream;
    ~End() { inflateEnd(stream); }
  } end{&stream};
  unsigned char piece[1 << 16];
  uint64_t produced = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    if (stream.avail_in == 0 && !packed.empty()) {
      const auto length = std::min<size_t>(packed.size(), std::numeric_limits<uInt>::max());
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
      stream.avail_in = static_cast<uInt>(length);
      packed.remove_prefix(length);
    }
    stream.next_out = piece;
    stream.avail_out = sizeof piece;
    status = inflate(&stream, Z_NO_FLUSH);
    const auto count = sizeof piece - stream.avail_out;
    if (status != Z_OK && status != Z_STREAM_END && !(status == Z_BUF_ERROR && count > 0)) damaged_record(name);
    if (count > size - produced) damaged_record(name);
    produced += count;
    take(piece, count);
  }
  if (stream.avail_in != 0 || !packed.empty() || produced != size) damaged_record(name);
}

uint32_t crc_of_deflated(std::string_view name, std::string_view packed, uint64_t size) {
  uLong crc = crc32(0, Z_NULL, 0);
  inflate_pieces(name, packed, size, [&crc](const unsigned char* piece, size_t count) {
    crc = crc32(crc, piece, static_cast<uInt>(count));
  });
  return static_cast<uint32_t>(crc);
}

}  // namespace

std::string folded(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

std::string printable(std::string_view name) {
  std::string text;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      text += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      text += escaped;
    }
  }
  return text;
}

uint32_t checksum(std::string_view bytes) {
  uLong crc = crc32(0, Z_NULL, 0);
  while (!bytes.empty()) {
    const auto length = std::min<size_t>(bytes.size(), std::numeric_limits<uInt>::max());
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(length));
    bytes.remove_prefix(length);
  }
  return static_cast<uint32_t>(crc);
}

CheckedArchive::CheckedArchive(std::string_view bytes) {
  const auto directory = directory_of(bytes);
  // libtorch writes the first record at the start of the file, and takes a file whose bytes 4 to 7
  // read "PTMF" for a module of another format: a ZIP version of at most 6.3 there rules that out.
  if (directory.entries > 0 && (number(bytes, 0, 4) != kLocalHeader || number(bytes, 4, 2) > kLastZipVersion))
    not_an_archive();
  uint64_t at = directory.offset;
  for (uint64_t i = 0; i < directory.entries; ++i) {
    const auto record = entry_at(bytes, at);
    if (at > directory.offset + directory.size) not_an_archive();
    const auto content = stored_bytes(bytes, record, directory);
    if (record.method == kStored) {
      if (content.size() != record.size)
        throw DamagedArchive("is damaged: its record " + printable(record.name) + " holds " +
                             std::to_string(content.size()) + " bytes; its headers give " +
                             std::to_string(record.size));
      if (checksum(content) != record.crc) damaged_record(record.name);
    } else if (record.method == kDeflated) {
      if (crc_of_deflated(record.name, content, record.size) != record.crc) damaged_record(record.name);
    } else {
      not_an_archive();
    }
    records_.push_back({std::string(record.name), record.size, record.method == kDeflated, content});
  }
  if (at != directory.offset + directory.size) not_an_archive();
  for (size_t i = 0; i < records_.size(); ++i) by_name_.emplace_back(folded(records_[i].name), i);
  std::sort(by_name_.begin(), by_name_.end());
  for (size_t i = 1; i < by_name_.size(); ++i)
    if (by_name_[i - 1].first == by_name_[i].first)
      throw DamagedArchive("is damaged: its record " + printable(records_[by_name_[i].second].name) +
                           " is listed twice");
  comment_ = std::string(bytes.substr(directory.end_record + kEndSize));
}

const ArchiveRecord* CheckedArchive::find(std::string_view name) const {
  const auto key = folded(name);
  const auto found = std::lower_bound(by_name_.begin(), by_name_.end(), std::make_pair(key, size_t{0}));
  if (found == by_name_.end() || found->first != key) return nullptr;
  return &records_[found->second];
}

std::string unpacked(const ArchiveRecord& record) {
  if (!record.deflated) return std::string(record.packed);
  std::string bytes;
  bytes.reserve(record.size);
  inflate_pieces(record.name, record.packed, record.size, [&bytes](const unsigned char* piece, size_t count) {
    bytes.append(reinterpret_cast<const char*>(piece), count);
  });
  return bytes;
}

void set_archive_comment(std::string& bytes, std::string_view comment) {
  const uint64_t end = bytes.size() - std::min<uint64_t>(bytes.size(), kEndSize);
  if (bytes.size() < kEndSize || number(bytes, end, 4) != kEnd || number(bytes, end + 20, 2) != 0 ||
      comment.size() > kMaxComment)
    throw std::logic_error("Expected an archive without a comment and a comment of at most 65535 bytes.");
  bytes[end + 20] = static_cast<char>(comment.size() & 0xFF);
  bytes[end + 21] = static_cast<char>(comment.size() >> 8);
  bytes.append(comment);
}

}  // namespace vandel
