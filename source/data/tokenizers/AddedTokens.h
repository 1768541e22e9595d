#pragma once
// Added tokens: texts such as "[MASK]" or "<|endoftext|>" that are cut out of the text whole, before
// the model sees it, and keep their own ids.

#include <string>
#include <vector>

#include "data/tokenizers/Models.h"
#include "data/tokenizers/Normalizers.h"

namespace tokenizers {

struct AddedToken {
  std::string content;
  bool special = false;
  bool single_word = false;  // only between non-word characters
  bool lstrip = false;       // takes the blanks before it along
  bool rstrip = false;       // takes the blanks after it along
  bool normalized = true;    // matched in the normalised text rather than the raw one
};

// A stretch of the text: an added token (`id` >= 0) or normalised text for the pre-tokenizer.
struct Segment {
  std::string text;
  int id = -1;
  bool at_origin = false;
};

class AddedVocabulary {
 public:
  // A token that the model's vocabulary holds keeps the model's id; any other gets the next id
  // after the vocabulary, in the order given. Normalised tokens are matched in their normalised form.
  AddedVocabulary(const std::vector<AddedToken>& tokens, const Model& model, const Normalizer* normalizer);

  // `text` cut at the raw tokens, the rest normalised and cut at the normalised tokens. Empty
  // stretches are dropped.
  std::vector<Segment> extract_and_normalize(const std::string& text, const Normalizer* normalizer) const;

  // No token to cut out: none was given, or each is empty (normalised, for a normalised one).
  bool empty() const { return raw_.empty() && normalized_.empty(); }

 private:
  struct Entry {
    int id;
    bool single_word, lstrip, rstrip;
  };
  // Finds the leftmost, then longest, token at each point of a text.
  class Matcher {
   public:
    void add(const std::string& content, const Entry& entry);
    void split(const Segment& segment, std::vector<Segment>& out) const;
    bool empty() const { return entries_.empty(); }

   private:
    struct Node {
      std::vector<std::pair<unsigned char, int>> children;
      int entry = -1;
    };
    int child(int node, unsigned char byte) const;
    std::vector<Node> nodes_{Node{}};
    std::vector<Entry> entries_;
  };

  Matcher raw_, normalized_;
};

}  // namespace tokenizers
