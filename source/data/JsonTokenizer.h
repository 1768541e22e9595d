#pragma once
// Tokenizer definitions in the JSON form that published text models ship ("Tokenizer Type"
// "HF"), as the data pipeline and model assembly use them: one text in, its token ids out.

#include <functional>
#include <string>
#include <vector>

namespace vandel {

// The ids of the tokens of a text, in order, with no special tokens added.
using TextEncoder = std::function<std::vector<int>(const std::string&)>;

// The encoder of the definition file at `path`; it owns the tokenizer, which goes with its last
// copy. Throws std::runtime_error naming the file and the reason: "Cannot open " and the path
// when the file cannot be read, "Cannot make a tokenizer from " and the path, ": " and the
// reason when its text defines no usable tokenizer.
TextEncoder open_json_tokenizer(const std::string& path);

}  // namespace vandel
