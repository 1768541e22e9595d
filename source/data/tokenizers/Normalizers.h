#pragma once
// Normalisers: the text rewrites a definition applies before splitting (Unicode forms, case,
// accents, blanks, replacements, the BERT clean-up).

#include <memory>
#include <string>

#include "data/tokenizers/Definition.h"

namespace tokenizers {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void normalize(std::string& text) const = 0;
};

// The normaliser `definition` describes; nullptr for a null definition (no normalisation).
// Throws DefinitionError for an unknown type or a malformed field.
std::unique_ptr<Normalizer> make_normalizer(const Json& definition);

}  // namespace tokenizers
