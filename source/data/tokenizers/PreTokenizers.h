#pragma once
// Pre-tokenizers: how a normalised text is cut into the words the model encodes one by one.

#include <memory>
#include <string>
#include <vector>

#include "data/tokenizers/Definition.h"

namespace tokenizers {

struct Word {
  std::string text;
  // The word begins where the encoded text begins (Metaspace's "first" scheme depends on it).
  bool at_origin = false;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Replaces every word by the words it splits into, in order; empty words are dropped.
  virtual void pre_tokenize(std::vector<Word>& words) const = 0;
};

// The pre-tokenizer `definition` describes; nullptr for a null definition (each stretch of text
// between added tokens is one word).
// Throws DefinitionError for an unknown type or a malformed field.
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json& definition);

}  // namespace tokenizers
