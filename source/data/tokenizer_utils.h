#pragma once
// Byte-level text utilities of the word-piece tokenizer: trimming and splitting, byte classes, a
// table-driven UTF-8 decoder, percent-encoding of non-ASCII text, and the text steps of
// BasicTokenizer. None of them keeps state between calls.

#include <map>
#include <string>
#include <vector>

// Unicode general-category names ("Lu", "Ll", ... "Cn"), the k-th of the 30 mapped to 1 << k.
extern const std::map<std::string, unsigned int> categories;

// White space here is what the ECMAScript class \s holds in the classic locale: blank, tab, line
// feed, vertical tab, form feed and carriage return.
std::string ltrim(std::string text);
std::string rtrim(std::string text);
std::string trim(std::string text);

// The fields between `delimiter`s: adjacent delimiters and a leading one give empty fields, a
// delimiter at the very end adds none, and an empty text gives no field.
std::vector<std::string> split(const std::string& text, char delimiter);

// The blank-separated fields of the trimmed text (empty fields between adjacent inner blanks
// stay); only blanks separate, a tab inside a word stays in it.
std::vector<std::string> whitespace_tokenize(std::string text);

// Blank, tab, line feed, carriage return.
bool _is_whitespace(char c);
// No byte counts as a control character.
bool _is_control(char c);
// Every printable ASCII byte that is neither a letter, a digit nor the blank.
bool _is_punctuation(char c);

// Decodes the code point at `data` into `*out` and returns how many bytes it takes (1 to 4).
// Bytes at or past `end` read as 0 and are never touched. A null `end` means a NUL-terminated
// input: nothing past its first NUL byte is read. A malformed sequence gives U+FFFD and the
// number of bytes that belong to it.
int WideCharFromUtf8(unsigned int* out, const char* data, const char* end);

// Each byte as "%" and two upper-case hexadecimal digits.
std::string FormatUtf8(const char* data, unsigned long length);

// ASCII bytes copied, every non-ASCII sequence (valid or not) percent-encoded: the result is pure
// ASCII.
std::string ValidUtf8(std::string text);

// Compatibility decomposition (NFKD) in place. Throws std::range_error for a value that is no
// Unicode scalar.
void nfkd(std::u32string& text);

// Splits text into words. Every instance the engine makes leaves lower-casing off and keeps the
// five special tokens whole. The tokenizing pipeline and truncation are in tokenizer.cpp.
class BasicTokenizer {
 public:
  // ValidUtf8, CJK spacing, blank splitting, then the punctuation split of every word (lower-cased
  // and stripped of accents first when lower_case is set).
  std::vector<std::string> tokenize(std::string text);

  // Removes tokens from the ends of the lists until both hold at most `maximum` together, by
  // "longest_first", "only_first", "only_second" or "do_not_truncate".
  static void truncate_sequences(std::vector<std::string>& first, std::vector<std::string>& second,
                                 const char* strategy, int maximum);

  // The UTF-8 form of a Unicode scalar; empty for 0, surrogates, negative and too large values.
  static std::string utf8chr(int code_point);
  static bool _is_chinese_char(int code_point);
  // A blank before and after every CJK character. Throws std::out_of_range on invalid UTF-8.
  static std::string _tokenize_chinese_chars(std::string text);
  // Splits at punctuation bytes, each of which becomes a token; entries of keep_whole stay whole.
  std::vector<std::string> _run_split_on_punc(std::string token) const;
  // NFKD, then the low byte of every code point. Throws std::range_error on invalid UTF-8.
  static std::string _run_strip_accents(std::string token);
  // Up to the first NUL byte, with tab, line feed and carriage return turned into blanks.
  static std::string _clean_text(std::string text);

  bool lower_case = false;
  std::vector<std::string> keep_whole = {"[UNK]", "[SEP]", "[PAD]", "[CLS]", "[MASK]"};
};
