/*
 * Cuts words into smaller words by the rule that a JSON definition names. Most rules work in two
 * stages: a pattern or a character test yields byte ranges, and split_word turns these into new
 * words according to a Behavior. split_each runs such a rule over the whole list and replaces the
 * list with the result, so steps in a Sequence build on each other. The at_origin flag travels
 * along and survives only on a piece that starts at byte 0 of a word that had it.
 * make_pre_tokenizer reads all options up front.
 */
#include "data/tokenizers/PreTokenizers.h"

#include <algorithm>
#include <array>

#include "data/tokenizers/Unicode.h"

namespace tokenizers {

namespace {

namespace def = definition;

// What happens to the matched parts of a word when it is split.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// A missing "behavior" gives the caller's fallback, but an unknown name is an error. The names are
// compared with exact case.
Behavior read_behavior(const Json& object, const std::string& part, Behavior fallback) {
  const auto name = def::optional_text(object, "behavior", part);
  if (!name) return fallback;
  if (*name == "Removed") return Behavior::Removed;
  if (*name == "Isolated") return Behavior::Isolated;
  if (*name == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (*name == "MergedWithNext") return Behavior::MergedWithNext;
  if (*name == "Contiguous") return Behavior::Contiguous;
  def::fail("unsupported \"behavior\" \"" + *name + "\" of " + part);
}

// A half-open byte range of the word. Any inversion is already applied to the matched flag, so the
// code that reads spans need not know about it.
struct Span {
  size_t start, end;
  bool matched;
};

// The word as alternating unmatched and matched spans that cover it.
std::vector<Span> cover(size_t length, const std::vector<Range>& matches, bool invert) {
  std::vector<Span> spans;
  size_t done = 0;
  // Needs the matches in order and without overlap. For length 5 and one match 1-2 the spans are
  // 0-1, 1-2 and 2-5, with only the middle one matched, or only the outer two when inverted.
  for (const Range& match : matches) {
    if (done < match.start) spans.push_back({done, match.start, invert});
    // Matches that touch stay separate spans, which is what lets Isolated and Contiguous differ.
    spans.push_back({match.start, match.end, !invert});
    done = match.end;
  }
  if (done < length) spans.push_back({done, length, invert});
  return spans;
}

// Each character `is_delimiter` accepts is a match of its own.
template <typename Predicate>
std::vector<Range> character_matches(const std::string& text, Predicate is_delimiter) {
  std::vector<Range> matches;
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    // The end of the range is the offset that next() has just moved to, so a multi-byte character
    // is covered whole.
    if (is_delimiter(unicode::next(text, pos))) matches.push_back({start, pos});
  }
  return matches;
}

// Appends the pieces of one word to out. Each behavior first picks or joins ranges in kept; the
// text is cut only at the end. In the examples below the word is "a--b" and each "-" is a match.
void split_word(const Word& word, const std::vector<Range>& matches, bool invert, Behavior behavior,
                std::vector<Word>& out) {
  const std::vector<Span> spans = cover(word.text.size(), matches, invert);
  std::vector<Range> kept;
  switch (behavior) {
    case Behavior::Removed:
      for (const Span& span : spans) {
        if (!span.matched) kept.push_back({span.start, span.end});
      }
      break;
    case Behavior::Isolated:
      for (const Span& span : spans) kept.push_back({span.start, span.end});
      break;
    // Joins neighbouring spans of the same kind: "a", "--", "b".
    case Behavior::Contiguous: {
      bool previous = false;
      for (const Span& span : spans) {
        if (!kept.empty() && span.matched == previous) {
          kept.back().end = span.end;
        } else {
          kept.push_back({span.start, span.end});
        }
        previous = span.matched;
      }
      break;
    }
    // A match joins the piece before it only if that piece is unmatched, so the result is "a-",
    // "-", "b". A match at the start of the word has nothing to join and stands alone.
    case Behavior::MergedWithPrevious: {
      bool previous = false;
      for (const Span& span : spans) {
        if (!kept.empty() && span.matched && !previous) {
          kept.back().end = span.end;
        } else {
          kept.push_back({span.start, span.end});
        }
        previous = span.matched;
      }
      break;
    }
    case Behavior::MergedWithNext: {
      // The mirror image of MergedWithPrevious: walk from the end.
      bool previous = false;
      for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
        if (!kept.empty() && span->matched && !previous) {
          // Going backwards, the piece added last is the one that follows in the text, so it grows
          // at its start. The result is "a", "-", "-b".
          kept.back().start = span->start;
        } else {
          kept.push_back({span->start, span->end});
        }
        previous = span->matched;
      }
      // The pieces were collected last to first; words must come out in text order.
      std::reverse(kept.begin(), kept.end());
      break;
    }
  }
  for (const Range& range : kept) {
    // Empty matches can leave empty ranges, and no empty word may be passed on.
    if (range.start == range.end) continue;
    // The first kept piece is not always at the origin: when a leading blank is removed, the next
    // piece starts after byte 0 and loses the flag.
    out.push_back({word.text.substr(range.start, range.end - range.start), word.at_origin && range.start == 0});
  }
}

// Applies `split_one(word, out)` to every word.
template <typename SplitOne>
void split_each(std::vector<Word>& words, SplitOne split_one) {
  std::vector<Word> out;
  out.reserve(words.size());
  // The callback holds a reference into words, so the list is replaced only after the loop.
  for (const Word& word : words) split_one(word, out);
  words = std::move(out);
}

// The printable characters that stand for each byte, so that a byte-level vocabulary holds only
// visible text: printable Latin-1 bytes stand for themselves, the others for U+0100 onwards.
const std::array<std::string, 256>& byte_characters() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> characters;
    char32_t next_free = 0x100;
    for (int byte = 0; byte < 256; ++byte) {
      // Of the bytes from 0xA1 up only 0xAD, the invisible soft hyphen, is left out.
      const bool visible = (byte >= '!' && byte <= '~') || (byte >= 0xA1 && byte <= 0xAC) || byte >= 0xAE;
      // next_free moves on only for bytes that are not visible, so the numbering follows byte
      // order: bytes 0 to 32 take U+0100 to U+0120, which makes the space U+0120, and 0x7F takes
      // U+0121. The vocabulary relies on this exact order.
      unicode::append(characters[byte], visible ? static_cast<char32_t>(byte) : next_free++);
    }
    return characters;
  }();
  return table;
}

// Splits on the real text and then spells each byte as a visible character. With both options on,
// "Hello world" becomes " Hello world", splits into " Hello" and " world", and each leading space
// turns into U+0120.
class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(bool add_prefix_space, bool use_regex)
      : add_prefix_space_(add_prefix_space), use_regex_(use_regex) {}

  void pre_tokenize(std::vector<Word>& words) const override {
    // Compiled once, on first use. The order of the alternatives matters: a space is taken along
    // with the letters, digits or symbols after it, and \s+(?!\S) leaves the last blank of a run
    // for the next word, so "a  b" gives "a", " " and " b".
    static const Pattern rule =
        Pattern::regex(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
    const auto& characters = byte_characters();
    split_each(words, [&](const Word& word, std::vector<Word>& out) {
      Word spaced = word;
      // Applies to each word in the list, not just the one at the origin. The empty test must come
      // first because front() needs a character.
      if (add_prefix_space_ && (spaced.text.empty() || spaced.text.front() != ' ')) spaced.text.insert(0, 1, ' ');
      // Marks where this word's pieces begin in the shared output; mapping from 0 would map the
      // pieces of earlier words a second time.
      const size_t first = out.size();
      if (use_regex_) {
        split_word(spaced, rule.find_all(spaced.text), false, Behavior::Isolated, out);
      } else {
        out.push_back(std::move(spaced));
      }
      for (size_t i = first; i < out.size(); ++i) {
        std::string mapped;
        // The mapped characters all lie below U+0800 and take at most two bytes each.
        mapped.reserve(out[i].text.size() * 2);
        // Without the cast, a byte from 0x80 up could be negative as a char and index outside the
        // table.
        for (const char byte : out[i].text) mapped += characters[static_cast<unsigned char>(byte)];
        out[i].text = std::move(mapped);
      }
    });
  }

 private:
  bool add_prefix_space_, use_regex_;
};

// Two passes: blanks split words and vanish, then each punctuation character becomes a word. "Hi,
// you!" gives "Hi,", "you!" and then "Hi", ",", "you", "!".
class BertPreTokenizer final : public PreTokenizer {
 public:
  void pre_tokenize(std::vector<Word>& words) const override {
    split_each(words, [](const Word& word, std::vector<Word>& out) {
      split_word(word, character_matches(word.text, unicode::is_whitespace), false, Behavior::Removed, out);
    });
    split_each(words, [](const Word& word, std::vector<Word>& out) {
      split_word(word, character_matches(word.text, unicode::is_punctuation), false, Behavior::Isolated, out);
    });
  }
};

// Runs of word characters and runs of other visible characters; blanks go.
class WhitespacePreTokenizer final : public PreTokenizer {
 public:
  void pre_tokenize(std::vector<Word>& words) const override {
    split_each(words, [](const Word& word, std::vector<Word>& out) {
      const std::string& text = word.text;
      enum class Kind { Blank, Word, Other };
      size_t run_start = 0;
      // Starting as Blank means that the first visible character opens a run, while close() has
      // nothing to add for the stretch before it.
      Kind run = Kind::Blank;
      const auto close = [&](size_t end) {
        if (run != Kind::Blank && end > run_start) {
          out.push_back({text.substr(run_start, end - run_start), word.at_origin && run_start == 0});
        }
      };
      for (size_t pos = 0; pos < text.size();) {
        const size_t start = pos;
        const char32_t cp = unicode::next(text, pos);
        // The word test comes first, so a character that both tests accept counts as part of a
        // word.
        const Kind kind = unicode::is_word_character(cp) ? Kind::Word
                          : unicode::is_whitespace(cp)   ? Kind::Blank
                                                         : Kind::Other;
        if (kind != run) {
          close(start);
          run = kind;
          run_start = start;
        }
      }
      // The last run has no change of kind after it, so it must be closed here.
      close(text.size());
    });
  }
};

// Cuts at blanks alone, so punctuation stays attached: "Hi, you" gives "Hi," and "you".
class WhitespaceSplitPreTokenizer final : public PreTokenizer {
 public:
  void pre_tokenize(std::vector<Word>& words) const override {
    split_each(words, [](const Word& word, std::vector<Word>& out) {
      split_word(word, character_matches(word.text, unicode::is_whitespace), false, Behavior::Removed, out);
    });
  }
};

// With invert, the text between matches counts as matched. For \d+ on "a12b" with Removed, the
// result is "a" and "b", or just "12" when inverted.
class SplitPreTokenizer final : public PreTokenizer {
 public:
  SplitPreTokenizer(Pattern pattern, Behavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  void pre_tokenize(std::vector<Word>& words) const override {
    split_each(words, [this](const Word& word, std::vector<Word>& out) {
      split_word(word, pattern_.find_all(word.text), invert_, behavior_, out);
    });
  }

 private:
  Pattern pattern_;
  Behavior behavior_;
  bool invert_;
};

// Each punctuation character is its own match, so "!!" becomes two words when Isolated and one
// when Contiguous.
class PunctuationPreTokenizer final : public PreTokenizer {
 public:
  explicit PunctuationPreTokenizer(Behavior behavior) : behavior_(behavior) {}
  void pre_tokenize(std::vector<Word>& words) const override {
    split_each(words, [this](const Word& word, std::vector<Word>& out) {
      split_word(word, character_matches(word.text, unicode::is_punctuation), false, behavior_, out);
    });
  }

 private:
  Behavior behavior_;
};

class DigitsPreTokenizer final : public PreTokenizer {
 public:
  explicit DigitsPreTokenizer(bool individual) : individual_(individual) {}
  void pre_tokenize(std::vector<Word>& words) const override {
    // "a12" gives "a", "1", "2" when individual, and "a", "12" otherwise.
    const Behavior behavior = individual_ ? Behavior::Isolated : Behavior::Contiguous;
    split_each(words, [behavior](const Word& word, std::vector<Word>& out) {
      split_word(word, character_matches(word.text, unicode::is_numeric), false, behavior, out);
    });
  }

 private:
  bool individual_;
};

// Makes spaces visible by writing a marker character for each one, may add a marker in front, and
// can then cut before the markers. With "_" as the marker and prepending on, "a  b" becomes
// "_a__b" and splits into "_a", "_", "_b".
class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  enum class Prepend { Always, First, Never };
  MetaspacePreTokenizer(char32_t replacement, Prepend prepend, bool split)
      : replacement_(replacement), prepend_(prepend), split_(split) {
    // The same character is kept in two forms: UTF-8 text to insert and a code point to compare
    // with when splitting.
    unicode::append(replacement_text_, replacement);
  }

  void pre_tokenize(std::vector<Word>& words) const override {
    split_each(words, [this](const Word& word, std::vector<Word>& out) {
      Word marked{"", word.at_origin};
      marked.text.reserve(word.text.size() + 8);
      // Going byte by byte works because an ASCII space cannot occur inside a multi-byte UTF-8
      // character. Tabs and line breaks are left alone.
      for (const char c : word.text) {
        if (c == ' ') {
          marked.text += replacement_text_;
        } else {
          marked.text += c;
        }
      }
      // True for a marker made from a leading space and for one already in the text, so neither
      // gets a second marker.
      const bool starts_marked = marked.text.compare(0, replacement_text_.size(), replacement_text_) == 0;
      // With First, pieces cut off by an earlier step get no marker unless they still start at the
      // origin.
      if (!starts_marked && (prepend_ == Prepend::Always || (prepend_ == Prepend::First && word.at_origin))) {
        marked.text.insert(0, replacement_text_);
      }
      if (split_) {
        const auto is_replacement = [this](char32_t cp) { return cp == replacement_; };
        split_word(marked, character_matches(marked.text, is_replacement), false, Behavior::MergedWithNext, out);
      } else {
        out.push_back(std::move(marked));
      }
    });
  }

 private:
  char32_t replacement_;
  std::string replacement_text_;
  Prepend prepend_;
  bool split_;
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> steps) : steps_(std::move(steps)) {}
  void pre_tokenize(std::vector<Word>& words) const override {
    // Order matters: a step after ByteLevel sees its mapped characters, not the original spaces.
    for (const auto& step : steps_) step->pre_tokenize(words);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

std::unique_ptr<PreTokenizer> make_metaspace(const Json& definition, const std::string& part) {
  const std::string replacement = def::text(definition, "replacement", part, "\xE2\x96\x81");
  size_t pos = 0;
  const char32_t cp = replacement.empty() ? 0 : unicode::next(replacement, pos);
  // One decoded character must use up the whole string; pos short of the size means more follow.
  // The empty string is caught separately, before anything is decoded.
  if (replacement.empty() || pos != replacement.size()) {
    def::fail("\"replacement\" of " + part + " must be one character, not \"" + replacement + "\"");
  }
  // Older definitions say "add_prefix_space" where newer ones give a scheme.
  auto prepend = def::flag(definition, "add_prefix_space", part, true) ? MetaspacePreTokenizer::Prepend::Always
                                                                       : MetaspacePreTokenizer::Prepend::Never;
  // A scheme, when present, overrides the older flag. With neither field the result is Always.
  if (const auto scheme = def::optional_text(definition, "prepend_scheme", part)) {
    if (*scheme == "always") {
      prepend = MetaspacePreTokenizer::Prepend::Always;
    } else if (*scheme == "first") {
      prepend = MetaspacePreTokenizer::Prepend::First;
    } else if (*scheme == "never") {
      prepend = MetaspacePreTokenizer::Prepend::Never;
    } else {
      def::fail("unsupported \"prepend_scheme\" \"" + *scheme + "\" of " + part);
    }
  }
  return std::make_unique<MetaspacePreTokenizer>(cp, prepend, def::flag(definition, "split", part, true));
}

}  // namespace

std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json& definition) {
  if (definition.is_null()) return nullptr;
  const std::string type = def::type(definition, "the pre-tokenizer");
  const std::string part = "the " + type + " pre-tokenizer";
  if (type == "ByteLevel") {
    return std::make_unique<ByteLevelPreTokenizer>(def::flag(definition, "add_prefix_space", part, true),
                                                   def::flag(definition, "use_regex", part, true));
  }
  if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (type == "Whitespace") return std::make_unique<WhitespacePreTokenizer>();
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplitPreTokenizer>();
  if (type == "Split") {
    return std::make_unique<SplitPreTokenizer>(def::pattern(definition, "pattern", part),
                                               read_behavior(definition, part, Behavior::Isolated),
                                               def::flag(definition, "invert", part, false));
  }
  if (type == "Punctuation") {
    return std::make_unique<PunctuationPreTokenizer>(read_behavior(definition, part, Behavior::Isolated));
  }
  if (type == "Digits") {
    return std::make_unique<DigitsPreTokenizer>(def::flag(definition, "individual_digits", part, false));
  }
  if (type == "Metaspace") return make_metaspace(definition, part);
  if (type == "Sequence") {
    const Json* list = def::find(definition, "pretokenizers");
    if (list == nullptr || !list->is_array()) def::fail(part + " has no list \"pretokenizers\"");
    std::vector<std::unique_ptr<PreTokenizer>> steps;
    for (const Json& step : *list) {
      // Null steps are left out, so the sequence holds no null pointers. Sequences may be nested,
      // as each step goes through this same function.
      if (auto made = make_pre_tokenizer(step)) steps.push_back(std::move(made));
    }
    return std::make_unique<SequencePreTokenizer>(std::move(steps));
  }
  def::unsupported("pre-tokenizer", type);
}

}  // namespace tokenizers
