#pragma once
// The BERT word-piece tokenizer: texts to vocabulary ids, attention masks and token types.

#include <map>
#include <string>
#include <vector>

#include "data/tokenizer_utils.h"

// Reads a vocabulary file of "token id" lines (one blank between the two; every other line is
// skipped, a later line of the same token wins); a UTF-8 byte-order mark at its start is skipped.
// Throws std::runtime_error("Could not load " + path) when the file cannot be opened or read, or
// holds no such line; "Could not load " + path + ": line " and the line's number, 1 for the first,
// and why, when the id of such a line is no number or does not fit in an int.
std::map<std::string, int> read_vocab(const char* path);

// Splits words greedily into the longest pieces found in the vocabulary, continuation pieces
// carrying "##".
class WordpieceTokenizer {
 public:
  void add_vocab(std::map<std::string, int> vocab);
  // The pieces of every blank-separated word, in order. A word longer than max_word_chars bytes,
  // or one with a part no piece matches, becomes unknown_token whole.
  std::vector<std::string> tokenize(std::string text);

  std::map<std::string, int> token_ids;
  std::string unknown_token;
  int max_word_chars = 100;
};

class BertTokenizer {
 public:
  // Replaces the vocabulary with the file's (see read_vocab). On a failure the tokenizer keeps
  // the vocabulary it had.
  void add_vocab(const char* path);
  // Word pieces of the basic tokenizer's words.
  std::vector<std::string> tokenize(std::string text);
  // Vocabulary ids, 0 for a token the vocabulary lacks. Warns on standard output, without a line
  // end, when there are more than max_length ids; all of them are returned.
  std::vector<long long> convert_tokens_to_ids(std::vector<std::string> tokens);
  // Replaces `ids` with the ids of "[CLS]" (when `special`), the first text's pieces and "[SEP]",
  // then, for a non-empty second text, its pieces (and "[SEP]" when `special`) after truncating
  // the pair to max - 3 pieces by `strategy`; appends the matching entries to `mask` and `types`;
  // pads all three with 0 up to `max`. Writes the tokens, each followed by a blank, as one line
  // on standard output.
  void encode(std::string first, std::string second, std::vector<long long>& ids, std::vector<long long>& mask,
              std::vector<long long>& types, int max, const char* strategy, bool special);

  std::map<std::string, int> token_ids;
  // Filled for reverse look-ups; loads only add to it.
  std::map<int, std::string> id_tokens;
  bool vocab_loaded = false;
  bool basic_first = false;
  int max_length = 512;
  BasicTokenizer basic;
  WordpieceTokenizer wordpiece;
};
