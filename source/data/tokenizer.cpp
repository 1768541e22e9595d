/*
 * Turns text into rows of vocabulary ids in stages: BasicTokenizer cuts words, WordpieceTokenizer
 * cuts each word into vocabulary pieces, and BertTokenizer looks up their ids and adds markers,
 * mask and padding. A vocabulary has to be loaded before encoding. It is held twice, in
 * BertTokenizer for the id look-up and in its wordpiece member for matching, and the two copies
 * must agree, or a matched piece would get id 0.
 */
#include "data/tokenizer.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "common/RegularFile.h"

// With lower_case set, "é" becomes "%C3%A9", then "%c3%a9", and splits at punctuation into "%",
// "c3", "%" and "a9".
std::vector<std::string> BasicTokenizer::tokenize(std::string text) {
  // Percent-encoding first makes the text ASCII, so none of the later steps can meet invalid
  // UTF-8.
  text = _tokenize_chinese_chars(ValidUtf8(std::move(text)));
  std::vector<std::string> pieces;
  for (std::string& word : whitespace_tokenize(std::move(text))) {
    // Words listed in keep_whole skip lower-casing here and are matched again, unchanged, in
    // _run_split_on_punc, which then leaves them unsplit.
    if (lower_case && std::find(keep_whole.begin(), keep_whole.end(), word) == keep_whole.end()) {
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      word = _run_strip_accents(std::move(word));
    }
    for (std::string& piece : _run_split_on_punc(std::move(word))) pieces.push_back(std::move(piece));
  }
  return pieces;
}

void BasicTokenizer::truncate_sequences(std::vector<std::string>& first, std::vector<std::string>& second,
                                        const char* strategy, int maximum) {
  // Signed arithmetic keeps the comparison right when the caller's maximum is negative; the loops
  // then stop once the lists they cut are empty.
  auto total = static_cast<long long>(first.size() + second.size());
  if (std::strcmp(strategy, "longest_first") == 0) {
    for (; total > maximum && !(first.empty() && second.empty()); --total) {
      // On a tie the second text loses a piece. Sizes 5 and 3 with a maximum of 6 become 4 and 3,
      // then 3 and 3.
      if (first.size() > second.size()) {
        first.pop_back();
      } else {
        second.pop_back();
      }
    }
  } else if (std::strcmp(strategy, "only_first") == 0) {
    // Only one list is shortened, so the total stays above the maximum when the other list alone
    // exceeds it.
    for (; total > maximum && !first.empty(); --total) first.pop_back();
  } else if (std::strcmp(strategy, "only_second") == 0) {
    for (; total > maximum && !second.empty(); --total) second.pop_back();
  } else if (std::strcmp(strategy, "do_not_truncate") != 0) {
    std::cerr << "invalid truncation strategy.  skipping trancation" << std::endl;
  }
}

std::map<std::string, int> read_vocab(const char* path) {
  const std::string failure = std::string("Could not load ") + path;
  // Read whole and as a regular file only: a FIFO would wait for a writer, a device never end.
  std::string content;
  try {
    content = vandel::read_regular_file(path);
  } catch (const vandel::FileRefusal&) {
    throw std::runtime_error(failure);
  }
  // Editors on some systems start a UTF-8 text with a byte-order mark; left in place, it would
  // become part of the first token, which then no text could ever match.
  static const std::string byte_order_mark = "\xEF\xBB\xBF";
  if (content.compare(0, byte_order_mark.size(), byte_order_mark) == 0) content.erase(0, byte_order_mark.size());
  std::istringstream in(content);
  std::map<std::string, int> vocab;
  long long number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const std::vector<std::string> fields = split(line, ' ');
    // Two blanks between token and id give three fields, so such a line is skipped, while a single
    // trailing blank adds no field and does no harm.
    if (fields.size() != 2) continue;
    int id;
    try {
      // stoi ignores what follows the digits, so "12\r" from a file with CRLF line ends still
      // reads as 12.
      id = std::stoi(fields[1]);
    } catch (const std::invalid_argument&) {
      throw std::runtime_error(failure + ": line " + std::to_string(number) +
                               " holds no id after its token; expected a whole number");
    } catch (const std::out_of_range&) {
      throw std::runtime_error(failure + ": line " + std::to_string(number) + " holds an id outside " +
                               std::to_string(INT_MIN) + " to " + std::to_string(INT_MAX));
    }
    vocab[fields[0]] = id;
  }
  // An empty vocabulary would map every word to id 0 without a word of warning.
  if (vocab.empty()) throw std::runtime_error(failure);
  return vocab;
}

void WordpieceTokenizer::add_vocab(std::map<std::string, int> vocab) {
  token_ids = std::move(vocab);
  unknown_token = "[UNK]";
  max_word_chars = 100;
}

std::vector<std::string> WordpieceTokenizer::tokenize(std::string text) {
  std::vector<std::string> output;
  for (const std::string& word : whitespace_tokenize(std::move(text))) {
    // The limit is clamped at 0 before the cast, since a negative value would turn into a huge
    // unsigned one and disable the check.
    if (word.size() > static_cast<size_t>(std::max(max_word_chars, 0))) {
      output.push_back(unknown_token);
      continue;
    }
    std::vector<std::string> pieces;
    bool known = true;
    // Tries the longest remaining part first and shortens it byte by byte. With "play" and "##ing"
    // in the vocabulary, "playing" matches "play" at 0, then restarts at 4 and matches "##ing".
    for (size_t start = 0; start < word.size();) {
      size_t end = word.size();
      for (; end > start; --end) {
        std::string candidate = word.substr(start, end - start);
        if (start > 0) candidate.insert(0, "##");
        if (token_ids.count(candidate)) {
          pieces.push_back(std::move(candidate));
          break;
        }
      }
      // The inner loop ran down to an empty candidate, so nothing matches here; pieces already
      // found for this word are dropped.
      if (end == start) {
        known = false;
        break;
      }
      start = end;
    }
    if (known) {
      output.insert(output.end(), pieces.begin(), pieces.end());
    } else {
      output.push_back(unknown_token);
    }
  }
  return output;
}

void BertTokenizer::add_vocab(const char* path) {
  // read_vocab throws before this assignment or any later change, which is what keeps the old
  // vocabulary intact on failure.
  token_ids = read_vocab(path);
  // When several tokens share an id, the last in the map's sorted order wins the reverse entry.
  for (const auto& [token, id] : token_ids) id_tokens[id] = token;
  vocab_loaded = true;
  basic_first = true;
  wordpiece.add_vocab(token_ids);
  max_length = 512;
}

std::vector<std::string> BertTokenizer::tokenize(std::string text) {
  if (!basic_first) return wordpiece.tokenize(std::move(text));
  std::vector<std::string> pieces;
  for (const std::string& word : basic.tokenize(std::move(text))) {
    for (std::string& piece : wordpiece.tokenize(word)) pieces.push_back(std::move(piece));
  }
  return pieces;
}

std::vector<long long> BertTokenizer::convert_tokens_to_ids(std::vector<std::string> tokens) {
  std::vector<long long> ids;
  ids.reserve(tokens.size());
  for (const std::string& token : tokens) {
    const auto found = token_ids.find(token);
    ids.push_back(found == token_ids.end() ? 0 : found->second);
  }
  if (ids.size() > static_cast<size_t>(std::max(max_length, 0))) {
    std::cout << "Token indices sequence length is longer than the specified maximum";
  }
  return ids;
}

void BertTokenizer::encode(std::string first, std::string second, std::vector<long long>& ids,
                           std::vector<long long>& mask, std::vector<long long>& types, int max, const char* strategy,
                           bool special) {
  // Text is cut twice: by this default-constructed tokenizer, then by the basic member inside
  // tokenize() once a vocabulary is loaded. A word with punctuation stays whole only if both keep
  // it.
  BasicTokenizer words;
  const auto pieces_of = [&](std::string text) {
    std::vector<std::string> pieces;
    for (const std::string& word : words.tokenize(std::move(text))) {
      for (std::string& piece : tokenize(word)) pieces.push_back(std::move(piece));
    }
    return pieces;
  };

  std::vector<std::string> tokens = pieces_of(std::move(first));
  if (!second.empty()) {
    std::vector<std::string> second_tokens = pieces_of(std::move(second));
    // The 3 reserves room for "[CLS]" and two "[SEP]". With special set, a max of 8 and
    // "longest_first", 4 and 3 pieces are cut to 3 and 2; the markers make that 5 entries of type
    // 0 and 3 of type 1, exactly 8.
    BasicTokenizer::truncate_sequences(tokens, second_tokens, strategy, max - 3);
    if (special) tokens.insert(tokens.begin(), "[CLS]");
    tokens.push_back("[SEP]");
    types.insert(types.end(), tokens.size(), 0);
    mask.insert(mask.end(), tokens.size(), 1);
    if (special) second_tokens.push_back("[SEP]");
    types.insert(types.end(), second_tokens.size(), 1);
    mask.insert(mask.end(), second_tokens.size(), 1);
    tokens.insert(tokens.end(), second_tokens.begin(), second_tokens.end());
  } else {
    if (special) {
      tokens.insert(tokens.begin(), "[CLS]");
      tokens.push_back("[SEP]");
    }
    types.insert(types.end(), tokens.size(), 0);
    mask.insert(mask.end(), tokens.size(), 1);
  }

  ids = convert_tokens_to_ids(tokens);
  // Padding is counted on ids alone, while mask and types were appended to. They line up with ids
  // only if the caller passed them in empty.
  while (ids.size() < static_cast<size_t>(std::max(max, 0))) {
    ids.push_back(0);
    mask.push_back(0);
    types.push_back(0);
  }

  for (const std::string& token : tokens) std::cout << token << ' ';
  std::cout << std::endl;
}
