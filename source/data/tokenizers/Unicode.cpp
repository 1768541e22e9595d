/*
 * Checks, decodes, classifies and rewrites Unicode text held as UTF-8 bytes. Raw text goes through
 * well_formed first; next and everything built on it then rely on complete sequences and do no
 * checks of their own. The character tests combine fixed ranges with utf8proc's general
 * categories, and the normalisation forms are left to utf8proc. The functions share no state.
 */
#include "data/tokenizers/Unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace tokenizers::unicode {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

utf8proc_category_t category(char32_t cp) { return utf8proc_category(static_cast<utf8proc_int32_t>(cp)); }

// Length of the well-formed sequence at `pos`, or 0 when the bytes there are ill-formed; `bad`
// then tells how many bytes form the maximal ill-formed subpart to replace.
size_t sequence_length(const std::string& text, size_t pos, size_t& bad) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  // At least one byte is always consumed, so the loop in well_formed moves on even when the lead
  // byte itself is invalid.
  bad = 1;
  if (lead < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong forms
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    // Stray continuation bytes (80 to BF), C0, C1 and F5 to FF cannot start a sequence; each is
    // replaced on its own.
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    // The text ends inside the sequence; `bad` covers the bytes that were there.
    if (pos + k >= text.size()) return 0;
    const unsigned char b = byte(pos + k);
    const bool fits = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!fits) return 0;
    // Counts the bytes accepted so far. For E2 82 followed by "z", the second byte fits and `bad`
    // becomes 2, then "z" fails: the two bytes become one U+FFFD and "z" is read afresh.
    bad = k + 1;
  }
  return length;
}

// utf8proc_map allocates its result with malloc, so it must be released with free and not with
// delete.
struct FreeDeleter {
  void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

// The length is passed explicitly and the result is built from the returned size, so zero bytes
// inside the text do not end it.
std::string map_with(const std::string& text, int options) {
  utf8proc_uint8_t* raw = nullptr;
  const utf8proc_ssize_t size =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &raw, static_cast<utf8proc_option_t>(options));
  // Takes ownership before the size is tested, so the buffer is freed on the throwing path too.
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(raw);
  if (size < 0) throw std::runtime_error(std::string("Unicode normalisation failed: ") + utf8proc_errmsg(size));
  return std::string(reinterpret_cast<const char*>(raw), static_cast<size_t>(size));
}

}  // namespace

// `pos` must lie inside the text at the start of a sequence; the following bytes are read without
// a bounds check. For E2 82 AC the payload bits 2, 02 and 2C join to U+20AC and `pos` moves by 3.
char32_t next(const std::string& text, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  const char32_t lead = byte(pos);
  if (lead < 0x80) {
    pos += 1;
    return lead;
  }
  // In well-formed text a lead byte below E0 is at least C2, so the upper bound alone identifies
  // the length.
  if (lead < 0xE0) {
    const char32_t cp = ((lead & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
    pos += 2;
    return cp;
  }
  if (lead < 0xF0) {
    const char32_t cp = ((lead & 0x0F) << 12) | ((byte(pos + 1) & 0x3F) << 6) | (byte(pos + 2) & 0x3F);
    pos += 3;
    return cp;
  }
  const char32_t cp =
      ((lead & 0x07) << 18) | ((byte(pos + 1) & 0x3F) << 12) | ((byte(pos + 2) & 0x3F) << 6) | (byte(pos + 3) & 0x3F);
  pos += 4;
  return cp;
}

// Each branch takes the shortest form that holds `cp`: U+0307 gives 0xC0 | 0x0C and 0x80 | 0x07,
// the bytes CC 87. Surrogates and values beyond U+10FFFF are not filtered.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string well_formed(const std::string& text) {
  size_t pos = 0, bad = 0;
  // Most texts are well-formed: copy only when a fault turns up.
  while (pos < text.size()) {
    const size_t length = sequence_length(text, pos, bad);
    if (length == 0) break;
    pos += length;
  }
  if (pos == text.size()) return text;
  // `pos` stands at the first fault, so the part already checked is copied in one go and the loop
  // goes on from there.
  std::string out = text.substr(0, pos);
  while (pos < text.size()) {
    const size_t length = sequence_length(text, pos, bad);
    if (length == 0) {
      append(out, kReplacement);
      pos += bad;
    } else {
      out.append(text, pos, length);
      pos += length;
    }
  }
  return out;
}

// The range from U+2000 stops at U+200A, so the zero-width space U+200B is not a blank here.
bool is_whitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool is_numeric(char32_t cp) {
  const auto c = category(cp);
  return c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO;
}

// The category test relies on the order of utf8proc's constants: LU to NL spans letters, marks,
// decimal digits and letter numbers. Other numbers (NO), such as U+00B2, fall outside.
bool is_word_character(char32_t cp) {
  if (cp == '_' || cp == 0x200C || cp == 0x200D) return true;
  const auto c = category(cp);
  // Circled and squared letters are symbols that count as alphabetic.
  return (c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_NL) || c == UTF8PROC_CATEGORY_PC ||
         (cp >= 0x24B6 && cp <= 0x24E9) || (cp >= 0x1F130 && cp <= 0x1F189);
}

// ASCII is listed by range because Unicode files "$", "+" and "^" under symbols. Beyond ASCII only
// the P categories count, which are contiguous from PC to PO, so the euro sign is not punctuation.
bool is_punctuation(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
           (cp >= 0x7B && cp <= 0x7E);
  }
  const auto c = category(cp);
  return c >= UTF8PROC_CATEGORY_PC && c <= UTF8PROC_CATEGORY_PO;
}

bool is_control(char32_t cp) {
  // These three are in category Cc and would otherwise be reported as control characters.
  if (cp == '\t' || cp == '\n' || cp == '\r') return false;
  const auto c = category(cp);
  return c == UTF8PROC_CATEGORY_CC || c == UTF8PROC_CATEGORY_CF || c == UTF8PROC_CATEGORY_CO;
}

bool is_nonspacing_mark(char32_t cp) { return category(cp) == UTF8PROC_CATEGORY_MN; }

bool is_cjk_ideograph(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x20000 && cp <= 0x2A6DF) ||
         (cp >= 0x2A700 && cp <= 0x2B73F) || (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B920 && cp <= 0x2CEAF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

std::string lowercase(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const char32_t cp = next(text, pos);
    if (cp < 0x80) {
      // ASCII skips the table lookup; a capital and its small letter lie 32 apart.
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else if (cp == 0x130) {
      // The one unconditional lower-case mapping to more than one character.
      append(out, U'i');
      append(out, 0x307);
    } else {
      append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

// The COMPAT flag separates the K forms from the others: the ligature U+FB01 becomes "fi" under
// NFKC and NFKD but stays one character under NFC and NFD.
std::string normalize(const std::string& text, Form form) {
  int options = UTF8PROC_STABLE;
  switch (form) {
    case Form::NFC:
      options |= UTF8PROC_COMPOSE;
      break;
    case Form::NFD:
      options |= UTF8PROC_DECOMPOSE;
      break;
    case Form::NFKC:
      options |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT;
      break;
    case Form::NFKD:
      options |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT;
      break;
  }
  return map_with(text, options);
}

}  // namespace tokenizers::unicode
