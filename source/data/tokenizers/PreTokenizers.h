#pragma once
// Pre-tokenizers: how a normalised text is cut into the words the model encodes one by one.

#include <memory>
#include <string>
#include <vector>

#include "data/tokenizers/Definition.h"

namespace tokenizers {

struct Piece {
  std::string text;
  // The piece begins where the encoded text begins (Metaspace's "first" scheme depends on it).
  bool at_origin = false;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Replaces every piece by the pieces it splits into, in order; empty pieces are dropped.
  virtual void pre_tokenize(std::vector<Piece>& pieces) const = 0;
};

// The pre-tokenizer `definition` describes; nullptr for a null definition (each piece is one word).
// Throws DefinitionError for an unknown type or a malformed field.
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json& definition);

}  // namespace tokenizers
