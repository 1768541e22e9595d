#pragma once
// Texts to rows of token ids and attention mask, by the tokenizer that a parameter store names: the
// data sets encode their texts with it, and model assembly the probe of a pretrained text body.

#include <torch/torch.h>

#include <string>
#include <vector>

#include "VdTypes.h"
#include "common/Params.h"
#include "data/JsonTokenizer.h"
#include "data/tokenizer.h"

namespace vandel {

// "Max Seq Length": the length of every text's row. Refuses (std::invalid_argument) a value below
// 1, which leaves no first token to hand on.
int max_seq_length_param(ParamStore params);

// One text's token ids and attention mask (1 for a token, 0 for padding), padded with 0 to at
// least the encoder's length; a text of more tokens gives all of them.
struct TextRow {
  std::vector<long long> ids;
  std::vector<long long> mask;
};

// The first `length` entries of `values`, which holds at least that many, as a {length} 64-bit
// tensor that owns its memory.
at::Tensor first_entries(const std::vector<long long>& values, int length);

class TextRowEncoder {
 public:
  // Loads the tokenizer at "Tokenizer Path": the JSON definition when "Tokenizer Type" is exactly
  // "HF", else the word-piece vocabulary, which puts "[CLS]" and "[SEP]" around each text when
  // "Tokenizer CLS" is exactly "true"; then reads the length (max_seq_length_param). A key the
  // store lacks reads as the empty text. Throws std::runtime_error naming the file and the reason
  // when the tokenizer cannot be loaded ("Could not load " and the path for a vocabulary that
  // cannot be read or holds no entry, then the line for a line whose id cannot be read).
  explicit TextRowEncoder(ParamStore params);

  // The row of `text`, taken as it is: the JSON tokenizer adds no special tokens, the word-piece
  // tokenizer writes the text's tokens as one line on standard output.
  TextRow encode(const std::string& text);

  bool json() const { return json_; }
  int length() const { return length_; }
  // "Tokenizer Append": the text that callers put after theirs, each by its own rule.
  const std::string& appended() const { return appended_; }

 private:
  bool json_;
  bool special_;
  std::string appended_;
  TextEncoder json_encoder_;
  BertTokenizer wordpiece_;
  int length_ = 0;
};

}  // namespace vandel
