#pragma once
// Code-point level services of the tokenizer engine: UTF-8 walking, the character classes the
// published tokenizers test, case mapping and the four normalisation forms.

#include <cstddef>
#include <string>

namespace tokenizers::unicode {

// The code point that starts at byte `pos` of well-formed UTF-8 text; `pos` moves past it.
char32_t next(const std::string& text, size_t& pos);

// Appends the UTF-8 bytes of `cp`.
void append(std::string& out, char32_t cp);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal ill-formed
// subpart), so that everything downstream may assume well-formed text.
std::string well_formed(const std::string& text);

// The White_Space property (tab to carriage return, blank, NEL, no-break and other spaces).
bool is_whitespace(char32_t cp);
// General categories N*.
bool is_numeric(char32_t cp);
// What a regular expression's \w accepts: letters, marks, decimal and letter numbers, connector
// punctuation and the two joiners.
bool is_word_character(char32_t cp);
// General categories P*, or any ASCII punctuation or symbol character ("$", "+", "^", ...).
bool is_punctuation(char32_t cp);
// Control, format and private-use characters (Cc, Cf, Co), except tab, line feed and carriage
// return, which count as blanks.
bool is_control(char32_t cp);
// General category Mn: the accents that accent stripping removes.
bool is_nonspacing_mark(char32_t cp);
// The CJK ideograph blocks that the BERT normaliser surrounds with blanks.
bool is_cjk_ideograph(char32_t cp);

// Full lower-case mapping of every character (U+0130 becomes two code points).
std::string lowercase(const std::string& text);

enum class Form { NFC, NFD, NFKC, NFKD };
std::string normalize(const std::string& text, Form form);

}  // namespace tokenizers::unicode
