/*
 * Supplies the text helpers under the tokenizers: trimming and splitting, UTF-8 decoding and
 * encoding, percent-encoding, compatibility decomposition and the single steps of BasicTokenizer.
 * Strings are handled as bytes except where a function decodes them first. Malformed UTF-8 is
 * treated in two ways: WideCharFromUtf8 reports a replacement character and a length to skip,
 * which lets ValidUtf8 turn any bytes into ASCII, whereas decode_utf8 and _tokenize_chinese_chars
 * throw. BasicTokenizer::tokenize therefore runs ValidUtf8 ahead of those steps.
 */
#include "data/tokenizer_utils.h"

#include <utf8proc.h>

#include <algorithm>
#include <boost/regex/pending/unicode_iterator.hpp>
#include <cstddef>
#include <stdexcept>

// Gives each category its own bit, so several can be combined in one mask. The shift happens
// before the insert: "Lu" gets 2, "Ll" gets 4, and the thirtieth name, "Cn", gets 1 << 30, which
// still fits.
const std::map<std::string, unsigned int> categories = [] {
  static const char* const names[] = {"Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl",
                                      "No", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc",
                                      "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn"};
  std::map<std::string, unsigned int> table;
  unsigned int bit = 1;
  for (const char* name : names) table.emplace(name, bit <<= 1);
  return table;
}();

namespace {

bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Decoder tables. The sequence length is looked up by the lead byte's top five bits; the others
// are indexed by that length, 0 standing for a byte that cannot start a sequence. Its minimum lies
// above anything the assembly can produce, so such a byte always decodes as an error.
const int kSequenceLength[32] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 3, 3, 4, 0};
const unsigned int kLeadMask[5] = {0x00, 0x7F, 0x1F, 0x0F, 0x07};
const unsigned int kMinimum[5] = {4194304, 0, 0x80, 0x800, 0x10000};
// Every sequence is assembled as if it had four bytes, then shifted down by the unused six-bit
// groups. For C3 A9 that is (3 << 18 | 0x29 << 12) >> 12, which is 0xE9.
const int kAssemblyShift[5] = {0, 18, 12, 6, 0};
const int kErrorShift[5] = {0, 6, 4, 2, 0};

const char kHexDigits[] = "0123456789ABCDEF";

std::u32string decode_utf8(const std::string& text) {
  std::u32string wide;
  wide.reserve(text.size());
  const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t code_point = 0;
    // A negative result marks a malformed sequence; otherwise it is the number of bytes consumed,
    // which moves the position on.
    const utf8proc_ssize_t taken = utf8proc_iterate(at, left, &code_point);
    if (taken < 0) {
      throw std::range_error("Invalid UTF-8 sequence at byte " +
                             std::to_string(text.size() - static_cast<size_t>(left)));
    }
    wide.push_back(static_cast<char32_t>(code_point));
    at += taken;
    left -= taken;
  }
  return wide;
}

}  // namespace

std::string ltrim(std::string text) {
  const auto first = std::find_if_not(text.begin(), text.end(), is_trim_space);
  text.erase(text.begin(), first);
  return text;
}

std::string rtrim(std::string text) {
  const auto last = std::find_if_not(text.rbegin(), text.rend(), is_trim_space);
  // base() of the reverse iterator points just past the last kept character; for a text of nothing
  // but white space that is begin(), and everything goes.
  text.erase(last.base(), text.end());
  return text;
}

std::string trim(std::string text) { return ltrim(rtrim(std::move(text))); }

// Neighbouring delimiters give an empty field, a trailing one does not: "a  b " split at blanks
// gives "a", "" and "b". An empty text gives no fields.
std::vector<std::string> split(const std::string& text, char delimiter) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start < text.size()) {
    const size_t found = text.find(delimiter, start);
    if (found == std::string::npos) {
      fields.push_back(text.substr(start));
      break;
    }
    fields.push_back(text.substr(start, found - start));
    start = found + 1;
  }
  return fields;
}

// Trims six kinds of white space but splits at blanks only, so a tab between two letters stays
// inside the word. Double blanks yield empty words, from which the tokenizers make no pieces.
std::vector<std::string> whitespace_tokenize(std::string text) {
  text = trim(std::move(text));
  if (text.empty()) return {};
  return split(text, ' ');
}

bool _is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool _is_control(char) { return false; }

// Covers the four ASCII punctuation ranges. The cast comes first because char may be signed; bytes
// of 128 and above then fall outside every range.
bool _is_punctuation(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 33 && b <= 47) || (b >= 58 && b <= 64) || (b >= 91 && b <= 96) || (b >= 123 && b <= 126);
}

// Decodes one sequence into `out` and returns how many bytes to move on. A null `end` means the
// text is zero-terminated.
int WideCharFromUtf8(unsigned int* out, const char* data, const char* end) {
  const bool terminated = end == nullptr;
  unsigned int b[4] = {0, 0, 0, 0};
  if (terminated || data < end) b[0] = static_cast<unsigned char>(data[0]);
  const int length = kSequenceLength[b[0] >> 3];
  // A byte that cannot start a sequence has length 0 and still counts as one step, so a caller's
  // loop moves past it.
  const int step = length + !length;
  // Only the bytes that exist are read; the ones beyond read as 0, which no continuation byte is.
  const std::ptrdiff_t available = terminated ? step : end - data;
  for (int i = 1; i < 4 && i < available; ++i) {
    // Stops at the terminator, since bytes after it may not belong to the text.
    if (terminated && b[i - 1] == 0) break;
    b[i] = static_cast<unsigned char>(data[i]);
  }

  unsigned int code_point =
      (b[0] & kLeadMask[length]) << 18 | (b[1] & 0x3Fu) << 12 | (b[2] & 0x3Fu) << 6 | (b[3] & 0x3Fu);
  code_point >>= kAssemblyShift[length];
  *out = code_point;

  // Bits 6 to 8 flag an overlong form, a surrogate and a value beyond Unicode; the lower six hold
  // the top two bits of each following byte. The largest shift is 6, so the three flags survive
  // for every length. C0 80, an overlong zero, sets bit 6, which the shift by 4 leaves as 4, and
  // is refused.
  unsigned int error = static_cast<unsigned int>(code_point < kMinimum[length]) << 6;
  error |= static_cast<unsigned int>((code_point & 0xFFFFF800u) == 0xD800u) << 7;
  error |= static_cast<unsigned int>(code_point > 0x10FFFFu) << 8;
  error |= (b[1] & 0xC0u) >> 2 | (b[2] & 0xC0u) >> 4 | b[3] >> 6;
  // Each two-bit field becomes 0 exactly when its byte begins with the bits 10; fields of bytes
  // beyond the sequence are shifted out.
  error = (error ^ 0x2Au) >> kErrorShift[length];
  if (error == 0) return step;

  *out = 0xFFFD;
  // Skips no more bytes than were found: E2 82 at the end of a text expects three but returns 2.
  // The result is at least 1, because a zero lead byte decodes without error and never gets here.
  const int present = (b[0] != 0) + (b[1] != 0) + (b[2] != 0) + (b[3] != 0);
  return std::min(step, present);
}

std::string FormatUtf8(const char* data, unsigned long length) {
  std::string text;
  text.reserve(3 * length);
  for (unsigned long i = 0; i < length; ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    text += '%';
    text += kHexDigits[b >> 4];
    text += kHexDigits[b & 0x0F];
  }
  return text;
}

std::string ValidUtf8(std::string text) {
  std::string ascii;
  ascii.reserve(text.size());
  const char* const end = text.data() + text.size();
  for (const char* at = text.data(); at < end;) {
    if (static_cast<unsigned char>(*at) < 0x80) {
      ascii += *at++;
      continue;
    }
    unsigned int code_point = 0;
    // Only the length is used. The raw bytes are written out, not the code point, so a malformed
    // sequence is encoded like a valid one and nothing throws.
    const int taken = WideCharFromUtf8(&code_point, at, end);
    ascii += FormatUtf8(at, static_cast<unsigned long>(taken));
    at += taken;
  }
  return ascii;
}

// Replaces the text with its compatibility decomposition, going through UTF-8 because utf8proc
// takes its input in that form. Throws std::range_error for surrogates and values above 0x10FFFF.
void nfkd(std::u32string& text) {
  std::string utf8;
  utf8.reserve(text.size());
  for (const char32_t code_point : text) {
    const auto value = static_cast<utf8proc_int32_t>(code_point);
    if (!utf8proc_codepoint_valid(value)) {
      throw std::range_error("Not a Unicode scalar value: " + std::to_string(code_point));
    }
    utf8proc_uint8_t bytes[4];
    utf8.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(utf8proc_encode_char(value, bytes)));
  }
  const auto* source = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  const auto size = static_cast<utf8proc_ssize_t>(utf8.size());
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
  // A decomposition rarely grows past twice the code-point count; when it does, utf8proc reports
  // the size it needs and the second call fits.
  std::vector<utf8proc_int32_t> decomposed(2 * text.size() + 1);
  utf8proc_ssize_t written = 0;
  // A result larger than the buffer means the output did not fit, so the buffer grows to that size
  // and the call is repeated. Only the entries written are copied back, not the whole buffer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    written =
        utf8proc_decompose(source, size, decomposed.data(), static_cast<utf8proc_ssize_t>(decomposed.size()), options);
    if (written < 0) throw std::range_error(utf8proc_errmsg(written));
    if (static_cast<size_t>(written) <= decomposed.size()) break;
    decomposed.resize(static_cast<size_t>(written));
  }
  text.assign(decomposed.begin(), decomposed.begin() + written);
}

// Returns an empty string for zero, negative, surrogate or too large values, so a caller that
// appends the result drops them. 0x4E2D takes the three-byte branch and gives E4 B8 AD.
std::string BasicTokenizer::utf8chr(int code_point) {
  std::string bytes;
  if (code_point <= 0 || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return bytes;
  }
  const auto cp = static_cast<unsigned int>(code_point);
  if (cp < 0x80) {
    bytes += static_cast<char>(cp);
  } else if (cp < 0x800) {
    bytes += static_cast<char>(0xC0 | cp >> 6);
    bytes += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    bytes += static_cast<char>(0xE0 | cp >> 12);
    bytes += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    bytes += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    bytes += static_cast<char>(0xF0 | cp >> 18);
    bytes += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    bytes += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    bytes += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return bytes;
}

bool BasicTokenizer::_is_chinese_char(int cp) {
  if ((cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
      (cp >= 0x20000 && cp <= 0x2A6DF) || (cp >= 0x2A700 && cp <= 0x2CEAF) || (cp >= 0x2F800 && cp <= 0x2FA1F)) {
    return true;
  }
  static const int singles[] = {
      // CJK punctuation
      0x3001, 0x3002, 0x3008, 0x3009, 0x300A, 0x300B, 0x300C, 0x300D, 0x300E, 0x300F, 0x3010, 0x3011, 0x3014, 0x3015,
      // full-width forms
      0xFF01, 0xFF08, 0xFF09, 0xFF0C, 0xFF0E, 0xFF1A, 0xFF1B, 0xFF1F,
      // general punctuation
      0x2013, 0x2014, 0x2018, 0x2019, 0x201C, 0x201D, 0x2026};
  return std::find(std::begin(singles), std::end(singles), cp) != std::end(singles);
}

// The blanks on both sides make each matched character a word of its own when whitespace_tokenize
// splits the text later. Zero characters vanish, since utf8chr returns nothing for them.
std::string BasicTokenizer::_tokenize_chinese_chars(std::string text) {
  std::string spaced;
  if (text.empty()) return spaced;
  // The checking constructors refuse a text that ends inside a sequence, so the iteration never
  // reads past the text.
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  using Utf32 = boost::u8_to_u32_iterator<const char*>;
  for (Utf32 it(begin, begin, end), last(end, begin, end); it != last; ++it) {
    const int code_point = static_cast<int>(*it);
    if (_is_chinese_char(code_point)) {
      spaced += ' ';
      spaced += utf8chr(code_point);
      spaced += ' ';
    } else {
      spaced += utf8chr(code_point);
    }
  }
  return spaced;
}

std::vector<std::string> BasicTokenizer::_run_split_on_punc(std::string token) const {
  if (std::find(keep_whole.begin(), keep_whole.end(), token) != keep_whole.end()) return {token};
  std::vector<std::string> pieces;
  // Starts true so that the first ordinary character opens a piece, and is set again after each
  // punctuation mark. "don't" gives "don", "'" and "t"; "..." gives three pieces.
  bool start_new = true;
  for (const char c : token) {
    if (_is_punctuation(c)) {
      pieces.emplace_back(1, c);
      start_new = true;
    } else {
      if (start_new) pieces.emplace_back();
      pieces.back() += c;
      start_new = false;
    }
  }
  return pieces;
}

// An ASCII word comes back unchanged: its code points have no decomposition and each fits in the
// one byte kept below. Malformed UTF-8 throws std::range_error from decode_utf8.
std::string BasicTokenizer::_run_strip_accents(std::string token) {
  std::u32string wide = decode_utf8(token);
  nfkd(wide);
  std::string narrow;
  narrow.reserve(wide.size());
  for (const char32_t code_point : wide) narrow += static_cast<char>(code_point & 0xFF);
  return narrow;
}

// Works byte by byte, ending the text at the first zero byte and turning tabs and line ends into
// blanks, so "a\tb" becomes "a b". Runs of white space keep their length.
std::string BasicTokenizer::_clean_text(std::string text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (const char c : text) {
    if (c == '\0') break;
    cleaned += _is_whitespace(c) ? ' ' : c;
  }
  return cleaned;
}
