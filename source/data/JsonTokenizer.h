#pragma once
// Tokenizer definitions in the JSON form that published text models ship ("Tokenizer Type"
// "HF"), as the data pipeline and model assembly use them: one text in, its token ids out.

#include <functional>
#include <string>

#include "data/tokenizers/Tokenizer.h"

namespace vandel {

// The ids of a text's tokens in order, with no special tokens added, and their mask (0 for the
// definition's padding): tokenizers::Tokenizer::EncodeMasked.
using TextEncoder = std::function<tokenizers::Encoding(const std::string& text, size_t max_length)>;

// The encoder of the definition file at `path`; it owns the tokenizer, which goes with its last
// copy. Throws std::runtime_error naming the file and the reason: "Cannot open " and the path
// when the file cannot be read, "Cannot make a tokenizer from " and the path, ": " and the
// reason when its text defines no usable tokenizer.
TextEncoder open_json_tokenizer(const std::string& path);

}  // namespace vandel
