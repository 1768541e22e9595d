#pragma once
// What the Split pre-tokenizer and the Replace normaliser look for in a text: a literal string or an
// Oniguruma regular expression (Oniguruma syntax, UTF-8), found left to right without overlap.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tokenizers {

struct Range {
  size_t start;
  size_t end;
};

class Pattern {
 public:
  // Throws std::runtime_error naming the expression and Oniguruma's reason when it does not compile.
  static Pattern literal(const std::string& text);
  static Pattern regex(const std::string& expression);

  // Every match in `text` in order. An empty match right where the previous match ended is
  // skipped, so each position yields at most one empty match.
  std::vector<Range> find_all(const std::string& text) const;

 private:
  struct Compiled;
  Pattern(const std::string& source, bool literal);
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace tokenizers
