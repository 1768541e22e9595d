/*
 * Builds fixed-length token rows from parameter store settings. The constructor loads just one of
 * the two tokenizers, and encode later uses the same one, chosen by json_. Both paths pad short
 * rows with zeros and leave long ones uncut, so first_entries can then take a row's first length()
 * values.
 */
#include "data/TextRowEncoder.h"

#include <stdexcept>

#include "common/Params.h"

namespace vandel {
namespace {

std::string text_or_empty(ParamStore params, const std::string& key) {
  const auto found = params.values.find(key);
  return found == params.values.end() ? std::string() : found->second;
}

}  // namespace

int max_seq_length_param(ParamStore params) {
  const int max = param_int(params, "Max Seq Length");
  if (max < 1) throw std::invalid_argument("Max Seq Length: " + std::to_string(max) + " given, expected 1 or more");
  return max;
}

// The clone matters because from_blob only borrows the vector's memory, which may be gone before
// the tensor is.
at::Tensor first_entries(const std::vector<long long>& values, int length) {
  // from_blob asks for a writable pointer; only the clone is made from it.
  return torch::from_blob(const_cast<long long*>(values.data()), {length}, torch::kInt64).clone();
}

TextRowEncoder::TextRowEncoder(ParamStore params)
    : json_(text_or_empty(params, "Tokenizer Type") == "HF"),
      special_(text_or_empty(params, "Tokenizer CLS") == "true"),
      appended_(text_or_empty(params, "Tokenizer Append")) {
  const std::string path = text_or_empty(params, "Tokenizer Path");
  if (json_)
    json_encoder_ = open_json_tokenizer(path);
  else
    wordpiece_.add_vocab(path.c_str());
  length_ = max_seq_length_param(params);
}

TextRow TextRowEncoder::encode(const std::string& text) {
  const auto width = static_cast<size_t>(length_);
  TextRow row;
  if (json_) {
    const tokenizers::Encoding found = json_encoder_(text, width);
    row.ids.assign(found.ids.begin(), found.ids.end());
    row.mask.assign(found.attention_mask.begin(), found.attention_mask.end());
    // Only short rows are resized, because resize would also cut a longer one.
    if (row.ids.size() < width) {
      row.ids.resize(width, 0);
      row.mask.resize(width, 0);
    }
  } else {
    std::vector<long long> types;
    // The row must be fresh here, since this call appends to the mask. With an empty second text
    // it skips truncation, so "only_first" plays no part.
    wordpiece_.encode(text, "", row.ids, row.mask, types, length_, "only_first", special_);
  }
  return row;
}

}  // namespace vandel
