#pragma once
// Image file headers made by hand, shared by the tests of the header reader and of the file reader.

#include <cstdint>
#include <string>

namespace vandel::testing {

inline std::string big_endian(uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xFF);
  return out;
}

inline std::string little_endian(uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
  return out;
}

// Header bytes of each format, laid out by hand from the format's own description, for a
// `width` x `height` image and without any pixel data.
inline std::string png_header(uint32_t width, uint32_t height) {
  return std::string("\x89PNG\r\n\x1A\n", 8) + big_endian(13, 4) + "IHDR" + big_endian(width, 4) +
         big_endian(height, 4) + std::string("\x08\x02\x00\x00\x00", 5) + big_endian(0, 4);
}

inline std::string jpeg_frame(int code, uint16_t width, uint16_t height) {
  return std::string("\xFF") + static_cast<char>(code) + big_endian(17, 2) + "\x08" + big_endian(height, 2) +
         big_endian(width, 2) + std::string("\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00", 10);
}

inline const std::string kJpegStart("\xFF\xD8", 2);

}  // namespace vandel::testing
