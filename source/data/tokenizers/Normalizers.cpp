/*
 * Rewrites a UTF-8 string in place, with one small object per kind of rewrite, chosen by the
 * "type" of a JSON definition. make_normalizer reads the options once and stores them in the
 * object; normalize is const, so a result depends on the text and those options alone. The
 * per-character rewrites decode with unicode::next, which moves a byte offset past one character,
 * and copy the bytes between the old and new offset into a fresh string. A Sequence owns its steps
 * and passes the same string through them in order, so a later step sees what the earlier ones
 * left.
 */
#include "data/tokenizers/Normalizers.h"

#include <vector>

#include "data/tokenizers/Unicode.h"

namespace tokenizers {

namespace {

namespace def = definition;

class FormNormalizer final : public Normalizer {
 public:
  explicit FormNormalizer(unicode::Form form) : form_(form) {}
  void normalize(std::string& text) const override { text = unicode::normalize(text, form_); }

 private:
  unicode::Form form_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  void normalize(std::string& text) const override { text = unicode::lowercase(text); }
};

// Keeps the characters `keep` accepts.
template <typename Keep>
void filter(std::string& text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    // next() has moved pos past the character, so start to pos are exactly its bytes and they are
    // copied without being encoded again.
    if (keep(unicode::next(text, pos))) out.append(text, start, pos - start);
  }
  text = std::move(out);
}

// Does not decompose first: a precomposed U+00E9 stays whole unless an earlier step, such as NFD,
// has split it into "e" and the mark U+0301.
class StripAccentsNormalizer final : public Normalizer {
 public:
  void normalize(std::string& text) const override {
    filter(text, [](char32_t cp) { return !unicode::is_nonspacing_mark(cp); });
  }
};

// Finds both cut points as byte offsets and cuts once. With both sides on, "  hi " gives begin 2
// and end 4, so substr(2, 2) leaves "hi".
class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  void normalize(std::string& text) const override {
    size_t begin = 0, end = text.size();
    if (left_) {
      for (size_t pos = 0; pos < end;) {
        if (!unicode::is_whitespace(unicode::next(text, pos))) break;
        // Moves only after a blank, so begin stops at the first other character, or reaches end
        // when the text is all blanks and the result is empty.
        begin = pos;
      }
    }
    if (right_) {
      // Walk forward remembering where the last run of blanks began.
      size_t run = end;
      for (size_t pos = begin; pos < end;) {
        const size_t start = pos;
        if (unicode::is_whitespace(unicode::next(text, pos))) {
          // run == end means that no run is open. Here start is below end, so a real run cannot be
          // mistaken for that, and only the first blank of a run is recorded.
          if (run == end) run = start;
        } else {
          run = end;
        }
      }
      end = run;
    }
    text = text.substr(begin, end - begin);
  }

 private:
  bool left_, right_;
};

class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void normalize(std::string& text) const override {
    // A pattern that can match nothing would find a match even in an empty text and insert the
    // content; this keeps empty text empty.
    if (text.empty()) return;
    std::string out;
    size_t done = 0;
    // The matches are offsets into the unchanged text, so the result is built apart and moved in
    // after the loop. Replacing " " by "_" in "a  b" has matches 1-2 and 2-3 and gives "a__b".
    for (const Range& match : pattern_.find_all(text)) {
      out.append(text, done, match.start - done);
      out += content_;
      done = match.end;
    }
    out.append(text, done, std::string::npos);
    text = std::move(out);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
  void normalize(std::string& text) const override {
    if (!text.empty()) text.insert(0, prefix_);
  }

 private:
  std::string prefix_;
};

class BertNormalizer final : public Normalizer {
 public:
  // Four flags of the same type: a call that swaps two of them still compiles, so keep the order
  // in step with make_normalizer.
  BertNormalizer(bool clean_text, bool chinese_chars, bool strip_accents, bool lowercase)
      : clean_text_(clean_text), chinese_chars_(chinese_chars), strip_accents_(strip_accents), lowercase_(lowercase) {}

  void normalize(std::string& text) const override {
    if (clean_text_) {
      std::string out;
      out.reserve(text.size());
      for (size_t pos = 0; pos < text.size();) {
        const size_t start = pos;
        const char32_t cp = unicode::next(text, pos);
        // Tested before whitespace, so a character that is_control accepts is dropped even if it
        // would also count as a blank.
        if (cp == 0 || cp == 0xFFFD || unicode::is_control(cp)) continue;
        if (unicode::is_whitespace(cp)) {
          out += ' ';
        } else {
          out.append(text, start, pos - start);
        }
      }
      text = std::move(out);
    }
    if (chinese_chars_) {
      std::string out;
      out.reserve(text.size());
      for (size_t pos = 0; pos < text.size();) {
        const size_t start = pos;
        const bool ideograph = unicode::is_cjk_ideograph(unicode::next(text, pos));
        // Both sides get a space without a look at the neighbours, so two adjacent ideographs end
        // up with two spaces between them.
        if (ideograph) out += ' ';
        out.append(text, start, pos - start);
        if (ideograph) out += ' ';
      }
      text = std::move(out);
    }
    if (strip_accents_) {
      // Decomposing first turns U+00E9 into "e" and U+0301, so that the filter can drop the mark.
      // The text is not composed again afterwards.
      text = unicode::normalize(text, unicode::Form::NFD);
      filter(text, [](char32_t cp) { return !unicode::is_nonspacing_mark(cp); });
    }
    if (lowercase_) text = unicode::lowercase(text);
  }

 private:
  bool clean_text_, chinese_chars_, strip_accents_, lowercase_;
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
  void normalize(std::string& text) const override {
    for (const auto& step : steps_) step->normalize(text);
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> steps_;
};

}  // namespace

std::unique_ptr<Normalizer> make_normalizer(const Json& definition) {
  if (definition.is_null()) return nullptr;
  const std::string type = def::type(definition, "the normalizer");
  const std::string part = "the " + type + " normalizer";
  if (type == "NFC") return std::make_unique<FormNormalizer>(unicode::Form::NFC);
  if (type == "NFD") return std::make_unique<FormNormalizer>(unicode::Form::NFD);
  if (type == "NFKC") return std::make_unique<FormNormalizer>(unicode::Form::NFKC);
  if (type == "NFKD") return std::make_unique<FormNormalizer>(unicode::Form::NFKD);
  if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (type == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
  if (type == "Strip") {
    return std::make_unique<StripNormalizer>(def::flag(definition, "strip_left", part, true),
                                             def::flag(definition, "strip_right", part, true));
  }
  if (type == "Replace") {
    return std::make_unique<ReplaceNormalizer>(def::pattern(definition, "pattern", part),
                                               def::text(definition, "content", part, ""));
  }
  if (type == "Prepend") return std::make_unique<PrependNormalizer>(def::text(definition, "prepend", part, ""));
  if (type == "BertNormalizer") {
    const bool lowercase = def::flag(definition, "lowercase", part, true);
    // Accents follow the case setting unless the definition says otherwise.
    return std::make_unique<BertNormalizer>(def::flag(definition, "clean_text", part, true),
                                            def::flag(definition, "handle_chinese_chars", part, true),
                                            def::flag(definition, "strip_accents", part, lowercase), lowercase);
  }
  if (type == "Sequence") {
    const Json* list = def::find(definition, "normalizers");
    if (list == nullptr || !list->is_array()) def::fail(part + " has no list \"normalizers\"");
    std::vector<std::unique_ptr<Normalizer>> steps;
    for (const Json& step : *list) {
      // A null step makes no normalizer and is left out, so normalize can call each stored step
      // without a null check.
      if (auto made = make_normalizer(step)) steps.push_back(std::move(made));
    }
    return std::make_unique<SequenceNormalizer>(std::move(steps));
  }
  // Must not return, as no value follows it.
  def::unsupported("normalizer", type);
}

}  // namespace tokenizers
