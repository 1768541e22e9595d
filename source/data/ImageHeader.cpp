/*
 * Finds the width and height an image file declares by reading its header fields, without decoding
 * pixels. image_header_extent matches the first bytes against known signatures and hands the
 * stream to one parser per format, which positions the stream itself and reads on from there.
 * Parsers pass their raw numbers through extent, so a returned size has both sides at least 1, and
 * a malformed, truncated or unsupported header yields nothing. The stream's position and error
 * flags are shared state: a parser clears the flags before its first seek, since a short file
 * leaves them set.
 */
#include "data/ImageHeader.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vandel {
namespace {

using Extent = std::optional<ImageExtent>;

// Larger values only need to be known as too large.
constexpr long long kHuge = 1LL << 40;

// The gate for parsed sizes: zero or negative sides give nothing. read_image_file divides by the
// height, so a zero must not get through.
Extent extent(long long width, long long height) {
  if (width < 1 || height < 1) return std::nullopt;
  return ImageExtent{width, height};
}

// `count` bytes at `offset` of `file`, or nothing when the file ends before them.
std::optional<std::vector<unsigned char>> bytes_at(std::istream& file, uint64_t offset, size_t count) {
  // An earlier read past the end leaves failure flags that would make the seek and the read fail,
  // even for bytes that exist.
  file.clear();
  file.seekg(static_cast<std::streamoff>(offset));
  std::vector<unsigned char> out(count);
  if (!file.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count))) return std::nullopt;
  return out;
}

// Starts from the last byte, the most significant: 80 02 gives 0x0280 = 640. At most 8 bytes fit
// the result.
uint64_t little_endian(const unsigned char* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

// The first byte is the most significant: 02 80 gives 640. At most 8 bytes fit the result.
uint64_t big_endian(const unsigned char* p, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | p[i];
  return value;
}

// Reinterprets the low 32 bits as signed, then widens: 0xFFFFFE20 becomes -480. The wide result
// lets callers negate or subtract without overflowing 32 bits.
long long signed32(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// Takes what istream::get returns, or a char cast to unsigned char; std::isspace is undefined for
// other negative values.
bool is_space(int c) { return c != EOF && std::isspace(c) != 0; }

bool is_digit(int c) { return c != EOF && std::isdigit(c) != 0; }

// Leading blanks, a sign and digits, as atoi and scanf's %d read them; nothing without digits.
std::optional<long long> leading_integer(const std::string& text, size_t& at) {
  while (at < text.size() && is_space(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  // One sign at most is taken, and `at` moves past it whether it is plus or minus.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  const size_t first = at;
  long long value = 0;
  // Capping at kHuge after each digit keeps value * 10 far inside 64 bits however many digits
  // follow, while `at` still passes all of them.
  for (; at < text.size() && is_digit(static_cast<unsigned char>(text[at])); ++at)
    value = std::min(kHuge, value * 10 + (text[at] - '0'));
  // A lone sign or blanks give nothing, though `at` has already moved past them.
  if (at == first) return std::nullopt;
  return negative ? -value : value;
}

// libjpeg's walk: after the start of image, markers (0xFF, fill bytes, a code) are found even
// behind stray bytes; the first frame header gives the size, a scan or the end before it none.
Extent jpeg(std::istream& file) {
  file.clear();
  // Skips the two bytes of the start-of-image marker, which the signature test has already
  // matched.
  file.seekg(2);
  for (;;) {
    int code = 0;
    // Skips to the next 0xFF, then over repeated 0xFF fill bytes to the code. A code of 0 is a
    // stuffed data byte, not a marker, so the search goes on.
    do {
      int c = file.get();
      while (c != EOF && c != 0xFF) c = file.get();
      do c = file.get();
      while (c == 0xFF);
      if (c == EOF) return std::nullopt;
      code = c;
    } while (code == 0);
    // Baseline, extended, progressive and arithmetic frames; the others libjpeg cannot decode.
    if (code == 0xC0 || code == 0xC1 || code == 0xC2 || code == 0xC9 || code == 0xCA) {
      // Two length bytes, one of precision, then height before width: 01 E0 02 80 at the end means
      // 480 high and 640 wide, hence the swapped offsets below.
      unsigned char frame[7];
      if (!file.read(reinterpret_cast<char*>(frame), sizeof frame)) return std::nullopt;
      return extent(static_cast<long long>(big_endian(frame + 5, 2)), static_cast<long long>(big_endian(frame + 3, 2)));
    }
    if ((code >= 0xD0 && code <= 0xD7) || code == 0x01) continue;  // restart markers and TEM carry no length
    const bool skipped = code == 0xC4 || code == 0xCC || code == 0xDB || code == 0xDC || code == 0xDD ||
                         (code >= 0xE0 && code <= 0xEF) || code == 0xFE;
    // What is left includes the start of a scan, the end of the image and the frame types not
    // accepted above; no usable size can follow.
    if (!skipped) return std::nullopt;
    unsigned char length[2];
    if (!file.read(reinterpret_cast<char*>(length), 2)) return std::nullopt;
    const auto bytes = static_cast<long long>(big_endian(length, 2));
    // The length counts its own two bytes, already read: a segment of length 16 has 14 more to
    // skip. A seek past the end shows up as EOF in the next search.
    if (bytes > 2) file.seekg(bytes - 2, std::ios::cur);
  }
}

Extent png(std::istream& file) {
  // Offset 8 is just behind the signature. The 16 bytes are the chunk's length, its type, the
  // width and the height, and the first chunk has to be IHDR.
  const auto header = bytes_at(file, 8, 16);
  if (!header || std::memcmp(header->data() + 4, "IHDR", 4) != 0) return std::nullopt;
  return extent(static_cast<long long>(big_endian(header->data() + 8, 4)),
                static_cast<long long>(big_endian(header->data() + 12, 4)));
}

Extent bmp(std::istream& file) {
  // Offset 14 is behind the file header, where the information header starts with its own size;
  // that size decides how wide the fields are.
  const auto header = bytes_at(file, 14, 12);
  if (!header) return std::nullopt;
  const uint64_t size = little_endian(header->data(), 4);
  // These headers hold signed 32-bit sides. A negative height marks rows stored top to bottom, so
  // -480 counts as 480.
  if (size >= 36)
    return extent(std::abs(signed32(little_endian(header->data() + 4, 4))),
                  std::abs(signed32(little_endian(header->data() + 8, 4))));
  // The old 12-byte header holds unsigned 16-bit sides instead.
  if (size == 12)
    return extent(static_cast<long long>(little_endian(header->data() + 4, 2)),
                  static_cast<long long>(little_endian(header->data() + 6, 2)));
  return std::nullopt;
}

// The canvas of an extended file, else the frame of its one lossy or lossless bitstream.
Extent webp(std::istream& file) {
  // Starts behind "RIFF", the file length and "WEBP", so c[0] to c[3] name the first chunk and its
  // payload begins at c[8].
  const auto chunk = bytes_at(file, 12, 18);
  if (!chunk) return std::nullopt;
  const unsigned char* c = chunk->data();
  // The canvas sides are stored less one in three bytes each: 7F 02 00 is 639, so 640.
  if (std::memcmp(c, "VP8X", 4) == 0)
    return extent(static_cast<long long>(little_endian(c + 12, 3)) + 1,
                  static_cast<long long>(little_endian(c + 15, 3)) + 1);
  // The three fixed bytes are the key frame's start code. The mask keeps the 14 size bits and
  // drops the two scaling bits above them.
  if (std::memcmp(c, "VP8 ", 4) == 0 && c[11] == 0x9D && c[12] == 0x01 && c[13] == 0x2A)
    return extent(static_cast<long long>(little_endian(c + 14, 2) & 0x3FFF),
                  static_cast<long long>(little_endian(c + 16, 2) & 0x3FFF));
  if (std::memcmp(c, "VP8L", 4) == 0 && c[8] == 0x2F) {
    // Both sides are packed less one into 28 bits, width in the low 14 and height in the next 14.
    const uint64_t bits = little_endian(c + 9, 4);
    return extent(static_cast<long long>(bits & 0x3FFF) + 1, static_cast<long long>(bits >> 14 & 0x3FFF) + 1);
  }
  return std::nullopt;
}

// The data window of the file's one part; of several, the widest and the highest.
Extent exr(std::istream& file) {
  // This read also leaves the stream at byte 8, where the first attribute starts; the loop below
  // depends on that position.
  const auto version = bytes_at(file, 4, 4);
  if (!version) return std::nullopt;
  const bool multipart = (little_endian(version->data(), 4) & 0x1000) != 0;
  const auto text = [&file]() -> std::optional<std::string> {
    std::string out;
    // Reads a zero-terminated string of up to 255 characters; a longer one or the end of the file
    // gives nothing, which bounds the memory used.
    for (int c = file.get(); c != 0; c = file.get()) {
      if (c == EOF || out.size() == 255) return std::nullopt;
      out += static_cast<char>(c);
    }
    return out;
  };
  Extent largest;
  for (;;) {
    std::optional<std::string> name = text();
    if (!name) return std::nullopt;
    if (name->empty()) {
      // The end of a header; of a multipart file the list of headers ends with an empty one.
      if (!multipart || file.peek() == 0) break;
      // The next part's header follows directly, so the loop carries on with its first attribute.
      continue;
    }
    const std::optional<std::string> type = text();
    unsigned char size_bytes[4];
    if (!type || !file.read(reinterpret_cast<char*>(size_bytes), 4)) return std::nullopt;
    const long long size = signed32(little_endian(size_bytes, 4));
    // A negative size would move the stream backwards over attributes already read.
    if (size < 0) return std::nullopt;
    if (*name == "dataWindow" && *type == "box2i" && size == 16) {
      unsigned char box[16];
      if (!file.read(reinterpret_cast<char*>(box), 16)) return std::nullopt;
      // The box holds its first and last pixel, both included: 0 to 1919 is 1919 - 0 + 1 = 1920
      // wide. The window may start at a negative position.
      const Extent part = extent(signed32(little_endian(box + 8, 4)) - signed32(little_endian(box, 4)) + 1,
                                 signed32(little_endian(box + 12, 4)) - signed32(little_endian(box + 4, 4)) + 1);
      if (!part) return std::nullopt;
      // Sides are combined separately: parts of 100 x 50 and 60 x 80 give 100 x 80, which covers
      // both.
      largest = largest ? extent(std::max(largest->width, part->width), std::max(largest->height, part->height)) : part;
    } else {
      // Other attributes are skipped by their declared size; past the end, the next name cannot be
      // read and the walk gives up.
      file.seekg(size, std::ios::cur);
    }
  }
  return largest;
}

// Header lines, read as fgets reads them into 128 bytes, up to the format line, then a blank line
// and "-Y <height> +X <width>", the one layout the decoder reads.
Extent radiance(std::istream& file) {
  file.clear();
  file.seekg(0);
  const auto line = [&file]() -> std::optional<std::string> {
    std::string out;
    // A longer line comes back in pieces of 127 characters, the rest on the next call.
    while (out.size() < 127) {
      const int c = file.get();
      if (c == EOF) break;
      out += static_cast<char>(c);
      if (c == '\n') break;
    }
    if (out.empty()) return std::nullopt;
    return out;
  };
  std::optional<std::string> text = line();
  for (;;) {
    // A blank line before the format line ends the header early, so there is no size to trust the
    // decoder with.
    if (!text || (*text)[0] == '\0' || (*text)[0] == '\n') return std::nullopt;
    if (*text == "FORMAT=32-bit_rle_rgbe\n") break;
    text = line();
  }
  text = line();
  if (!text || *text != "\n") return std::nullopt;
  text = line();
  if (!text) return std::nullopt;
  // Text after a zero byte is dropped, as a C string would end there.
  const std::string size = text->substr(0, text->find('\0'));
  if (size.compare(0, 2, "-Y") != 0) return std::nullopt;
  size_t at = 2;
  const auto height = leading_integer(size, at);
  if (!height) return std::nullopt;
  while (at < size.size() && is_space(static_cast<unsigned char>(size[at]))) ++at;
  // `at` never exceeds the length, so compare cannot throw. For "-Y 480 +X 640" it is 7 here, and
  // 9 when the width is read.
  if (size.compare(at, 2, "+X") != 0) return std::nullopt;
  at += 2;
  const auto width = leading_integer(size, at);
  if (!width) return std::nullopt;
  return extent(*width, *height);
}

Extent sun_raster(std::istream& file) {
  // Width and height follow the four signature bytes as big-endian 32-bit numbers; negative ones
  // are refused by extent.
  const auto header = bytes_at(file, 4, 8);
  if (!header) return std::nullopt;
  return extent(signed32(big_endian(header->data(), 4)), signed32(big_endian(header->data() + 4, 4)));
}

// A number of a PBM, PGM or PPM header: blanks and '#' comments before it, digits to the next
// other byte, which is taken with them.
std::optional<long long> netpbm_number(std::istream& file) {
  int c = file.get();
  while (!is_digit(c)) {
    // A comment runs to the line end; the byte after that is fetched so that the loop judges it
    // afresh, be it another comment, a blank or a digit.
    if (c == '#') {
      do c = file.get();
      while (c != '\n' && c != '\r' && c != EOF);
      if (c == EOF) return std::nullopt;
      c = file.get();
    } else if (is_space(c)) {
      while (is_space(c)) c = file.get();
    } else {
      return std::nullopt;
    }
  }
  long long value = 0;
  for (; is_digit(c); c = file.get()) {
    value = value * 10 + (c - '0');
    // Refusing as soon as the limit is passed also keeps the multiplication from overflowing.
    if (value > INT32_MAX) return std::nullopt;
  }
  return value;
}

Extent netpbm(std::istream& file) {
  file.clear();
  // Behind "P" and the digit. The two calls below must stay in order, as each reads on from where
  // the one before stopped.
  file.seekg(2);
  const auto width = netpbm_number(file);
  if (!width) return std::nullopt;
  const auto height = netpbm_number(file);
  if (!height) return std::nullopt;
  return extent(*width, *height);
}

// Header lines "WIDTH 640" and the like up to "ENDHDR"; a field the decoder does not know ends it
// without a size.
Extent pam(std::istream& file) {
  file.clear();
  file.seekg(2);
  // A field that never appears leaves its side at 0, which extent refuses.
  long long width = 0, height = 0;
  for (;;) {
    int c = file.get();
    while (is_space(c)) c = file.get();
    if (c == EOF) return std::nullopt;
    if (c == '#') {
      while (c != '\n' && c != '\r' && c != EOF) c = file.get();
      continue;
    }
    std::string field;
    // The cut at 16 characters loses nothing: the longest known name has 8, so a longer field is
    // refused anyway.
    for (; c != EOF && !is_space(c) && field.size() < 16; c = file.get()) field += static_cast<char>(c);
    if (field == "ENDHDR") break;
    std::string value;
    // If the line ended right after the field name there is no value, and reading on would swallow
    // the next line.
    if (c != '\n' && c != '\r') {
      while (is_space(c)) c = file.get();
      for (; c != EOF && c != '\n' && c != '\r' && value.size() < 255; c = file.get()) value += static_cast<char>(c);
    }
    size_t at = 0;
    const long long number = leading_integer(value, at).value_or(0);
    if (field == "WIDTH") {
      // Of repeated fields the largest counts, so a small later value cannot hide a large earlier
      // one.
      width = std::max(width, number);
    } else if (field == "HEIGHT") {
      height = std::max(height, number);
    } else if (field != "DEPTH" && field != "MAXVAL" && field != "TUPLTYPE") {
      return std::nullopt;
    }
  }
  return extent(width, height);
}

// "PF" or "Pf", a line break, then the width and the height, each up to the next blank.
Extent pfm(std::istream& file) {
  file.clear();
  file.seekg(2);
  // Exactly one line feed must follow the two letters; a space or carriage return is refused.
  if (file.get() != '\n') return std::nullopt;
  long long sides[2];
  for (long long& side : sides) {
    std::string token;
    // The blank that ends a token is consumed with it, so two blanks in a row make an empty token
    // and give no size.
    for (int c = file.get(); !is_space(c); c = file.get()) {
      if (c == EOF || token.size() == 2048) return std::nullopt;
      token += static_cast<char>(c);
    }
    size_t at = 0;
    const auto number = leading_integer(token, at);
    if (!number || *number > INT32_MAX) return std::nullopt;
    side = *number;
  }
  return extent(sides[0], sides[1]);
}

// The width and length fields of the first directory, which is the image the decoder reads.
Extent tiff(std::istream& file, bool little, bool big_tiff) {
  // The byte order chosen by the file's first two letters applies to the numbers read below.
  const auto number = [little](const unsigned char* p, int bytes) {
    return little ? little_endian(p, bytes) : big_endian(p, bytes);
  };
  const auto header = bytes_at(file, 0, 16);
  uint64_t directory = 0;
  if (big_tiff) {
    // BigTIFF states its offset size, which must be 8, then a zero, before the 64-bit offset of
    // the first directory.
    if (!header || number(header->data() + 4, 2) != 8 || number(header->data() + 6, 2) != 0) return std::nullopt;
    directory = number(header->data() + 8, 8);
  } else {
    // The classic form needs only these four bytes, so the 16-byte read above may fail without
    // harm.
    const auto start = bytes_at(file, 4, 4);
    if (!start) return std::nullopt;
    directory = number(start->data(), 4);
  }
  const int count_bytes = big_tiff ? 8 : 2;
  const int entry_bytes = big_tiff ? 20 : 12;
  const auto count_field = bytes_at(file, directory, static_cast<size_t>(count_bytes));
  if (!count_field) return std::nullopt;
  const uint64_t count = number(count_field->data(), count_bytes);
  // Bounds the allocation below: 65535 entries of 20 bytes are about 1.3 MB.
  if (count > 0xFFFF) return std::nullopt;
  const auto entries = bytes_at(file, directory + static_cast<uint64_t>(count_bytes), count * entry_bytes);
  if (!entries) return std::nullopt;
  long long sides[2] = {0, 0};
  for (uint64_t i = 0; i < count; ++i) {
    const unsigned char* entry = entries->data() + i * entry_bytes;
    const uint64_t tag = number(entry, 2);
    if (tag != 256 && tag != 257) continue;
    const uint64_t type = number(entry + 2, 2);
    // With more than one value the field could hold an offset instead of the number itself.
    if (number(entry + 4, count_bytes == 8 ? 8 : 4) != 1) return std::nullopt;
    // The value follows tag, type and count: 2 + 2 + 4 = 8 bytes, or 2 + 2 + 8 = 12 in BigTIFF.
    const unsigned char* value = entry + (big_tiff ? 12 : 8);
    long long side = 0;
    switch (type) {
      case 1:  // BYTE
        side = value[0];
        break;
      case 3:  // SHORT
        side = static_cast<long long>(number(value, 2));
        break;
      case 4:  // LONG
        side = static_cast<long long>(number(value, 4));
        break;
      case 6:  // SBYTE
        side = static_cast<signed char>(value[0]);
        break;
      case 8:  // SSHORT
        side = static_cast<int16_t>(number(value, 2));
        break;
      case 9:  // SLONG
        side = signed32(number(value, 4));
        break;
      case 16:  // LONG8, inline in BigTIFF only
        if (!big_tiff) return std::nullopt;
        // Capped before the cast, since a value above the signed range would turn negative and
        // look like no size.
        side = static_cast<long long>(std::min<uint64_t>(number(value, 8), kHuge));
        break;
      default:
        return std::nullopt;
    }
    // Tag 256 is the width and lands in sides[0], 257 the height in sides[1]; of duplicates the
    // larger is kept.
    long long& kept = sides[tag - 256];
    kept = std::max(kept, side);
  }
  return extent(sides[0], sides[1]);
}

// The image area of the SIZ segment that follows the start of a code stream at `at`.
Extent j2k_codestream(std::istream& file, uint64_t at) {
  const auto siz = bytes_at(file, at, 24);
  // The start-of-codestream marker must be followed at once by the SIZ marker.
  if (!siz || big_endian(siz->data(), 4) != 0xFF4FFF51) return std::nullopt;
  const auto value = [&siz](int offset) { return static_cast<long long>(big_endian(siz->data() + offset, 4)); };
  // The image area is the grid's extent less its offset: 1000 with an offset of 200 is 800 wide.
  return extent(value(8) - value(16), value(12) - value(20));
}

// The boxes of a JP2 file, up to its code stream.
Extent jp2(std::istream& file) {
  uint64_t at = 0;
  for (;;) {
    const auto box = bytes_at(file, at, 16);
    // A short box at the very end may leave fewer than 16 bytes, so the plain 8-byte header is
    // tried as well.
    const auto head = box ? box : bytes_at(file, at, 8);
    if (!head) return std::nullopt;
    uint64_t length = big_endian(head->data(), 4);
    uint64_t header = 8;
    // A length of 1 means the real length is in the 8 bytes after the type, which makes the header
    // 16 bytes long.
    if (length == 1) {
      if (!box) return std::nullopt;
      length = big_endian(head->data() + 8, 8);
      header = 16;
    }
    // Tested before the length, because the code stream's box may have length 0, meaning it runs
    // to the end of the file.
    if (std::memcmp(head->data() + 4, "jp2c", 4) == 0) return j2k_codestream(file, at + header);
    if (length < header) return std::nullopt;
    at += length;
  }
}

// The length is passed in because some signatures contain zero bytes, at which strlen would stop.
bool starts_with(const std::string& head, const char* magic, size_t length) {
  return head.size() >= length && std::memcmp(head.data(), magic, length) == 0;
}

}  // namespace

std::optional<ImageExtent> image_header_extent(std::istream& file) {
  std::string head(132, '\0');
  file.clear();
  file.seekg(0);
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Cut to the bytes really read, so that a short file cannot match a signature through the zero
  // padding.
  head.resize(static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  // Positions beyond a short file read as 0, which matches none of the letter or blank tests
  // below.
  const auto at = [&head](size_t i) { return i < head.size() ? static_cast<unsigned char>(head[i]) : 0; };

  if (starts_with(head, "BM", 2)) return bmp(file);
  if (starts_with(head, "#?RGBE", 6) || starts_with(head, "#?RADIANCE", 10)) return radiance(file);
  if (starts_with(head, "\xFF\xD8\xFF", 3)) return jpeg(file);
  if (starts_with(head, "RIFF", 4) && head.size() >= 12 && head.compare(8, 4, "WEBP") == 0) return webp(file);
  if (starts_with(head, "\x76\x2F\x31\x01", 4)) return exr(file);
  if (starts_with(head, "\x89PNG\r\n\x1A\n", 8)) return png(file);
  // DICOM files are recognised by the mark behind their 128-byte preamble and give no size.
  if (head.size() >= 132 && head.compare(128, 4, "DICM") == 0) return std::nullopt;
  if (starts_with(head, "\x59\xA6\x6A\x95", 4)) return sun_raster(file);
  // "P" alone is a weak signature, so a blank must follow the second character.
  if (at(0) == 'P' && is_space(at(2))) {
    if (at(1) >= '1' && at(1) <= '6') return netpbm(file);
    if (at(1) == '7') return pam(file);
    if (at(1) == 'F' || at(1) == 'f') return pfm(file);
  }
  // The two flags are little-endian and BigTIFF: "II" or "MM" sets the byte order, '*' or '+' the
  // layout.
  if (starts_with(head, "II*\0", 4)) return tiff(file, true, false);
  if (starts_with(head, "MM\0*", 4)) return tiff(file, false, false);
  if (starts_with(head, "II+\0", 4)) return tiff(file, true, true);
  if (starts_with(head, "MM\0+", 4)) return tiff(file, false, true);
  if (starts_with(head, "\xFF\x4F\xFF\x51", 4)) return j2k_codestream(file, 0);
  if (starts_with(head, "\0\0\0\x0CjP  \r\n\x87\n", 12)) return jp2(file);
  return std::nullopt;
}

}  // namespace vandel
