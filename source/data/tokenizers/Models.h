#pragma once
// Models: how one word becomes token ids (byte-pair merges, greedy longest sub-words, whole words).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/tokenizers/Definition.h"

namespace tokenizers {

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of `word` (non-empty, well-formed UTF-8). Throws std::runtime_error when the
  // word needs the unknown token and the vocabulary does not hold it.
  virtual void tokenize(const std::string& word, std::vector<int>& ids) const = 0;
  virtual std::optional<int> token_id(const std::string& token) const = 0;
  // The number of entries in the vocabulary.
  virtual size_t vocab_size() const = 0;
};

// The model `definition` describes. Old definitions carry no "type": the fields tell the model.
// Throws DefinitionError for an unknown type, a malformed field or a merge outside the vocabulary.
std::unique_ptr<Model> make_model(const Json& definition);

}  // namespace tokenizers
