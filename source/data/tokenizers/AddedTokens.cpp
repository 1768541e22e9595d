/*
 * Cuts known token texts out of an input in two passes around normalisation. The constructor gives
 * each non-empty token an id and files it in one of two byte tries, one for raw text and one for
 * normalised text. Extraction runs the raw trie first, normalises only the stretches it left, then
 * runs the second trie over them, so the normaliser does not touch a raw match. Extraction needs
 * the same normaliser as the constructor, or the stored forms would not match the text.
 */
#include "data/tokenizers/AddedTokens.h"

#include <algorithm>
#include <map>

#include "data/tokenizers/Unicode.h"

namespace tokenizers {

namespace {

bool ends_with_word(const std::string& text, size_t end) {
  if (end == 0) return false;
  // Steps back over UTF-8 continuation bytes to the first byte of the last character before `end`.
  size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return unicode::is_word_character(unicode::next(text, start));
}

bool starts_with_word(const std::string& text, size_t start) {
  return start < text.size() && unicode::is_word_character(unicode::next(text, start));
}

}  // namespace

int AddedVocabulary::Matcher::child(int node, unsigned char byte) const {
  for (const auto& [b, index] : nodes_[node].children) {
    if (b == byte) return index;
  }
  return -1;
}

void AddedVocabulary::Matcher::add(const std::string& content, const Entry& entry) {
  if (content.empty()) return;
  int node = 0;
  for (const char c : content) {
    const auto byte = static_cast<unsigned char>(c);
    int next = child(node, byte);
    if (next < 0) {
      next = static_cast<int>(nodes_.size());
      // The link is stored before the new node is appended, because growing nodes_ may move its
      // elements; the walk keeps indices rather than references for the same reason.
      nodes_[node].children.emplace_back(byte, next);
      nodes_.emplace_back();
    }
    node = next;
  }
  // The first of two equal contents wins.
  if (nodes_[node].entry < 0) {
    nodes_[node].entry = static_cast<int>(entries_.size());
    entries_.push_back(entry);
  }
}

// Walks the trie from each position and keeps the last entry passed: with tokens "ab" and "abc",
// the text "abcd" gives the token "abc" and then the plain stretch "d".
void AddedVocabulary::Matcher::split(const Segment& segment, std::vector<Segment>& out) const {
  const std::string& text = segment.text;
  const auto emit = [&](size_t start, size_t end, int id) {
    if (start < end) out.push_back({text.substr(start, end - start), id, segment.at_origin && start == 0});
  };
  size_t done = 0;  // end of the last token taken
  for (size_t pos = 0; entries_.size() > 0 && pos < text.size();) {
    int node = 0, found = -1;
    size_t found_end = 0;
    for (size_t i = pos; i < text.size(); ++i) {
      node = child(node, static_cast<unsigned char>(text[i]));
      if (node < 0) break;
      if (nodes_[node].entry >= 0) {
        found = nodes_[node].entry;
        found_end = i + 1;
      }
    }
    if (found < 0) {
      ++pos;
      continue;
    }
    size_t start = pos, stop = found_end;
    pos = found_end;
    const Entry& entry = entries_[found];
    // A rejected match is skipped whole: `pos` is already past it and `done` stays, so its text
    // joins the surrounding plain stretch and no shorter token is tried there.
    if (entry.single_word && (ends_with_word(text, start) || starts_with_word(text, stop))) continue;
    if (entry.lstrip) {
      size_t blank = start;
      // Stops at `done`, so that blanks already handed to the previous token are not taken twice.
      while (blank > done) {
        size_t back = blank - 1;
        while (back > 0 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
        size_t probe = back;
        if (!unicode::is_whitespace(unicode::next(text, probe))) break;
        blank = back;
      }
      start = blank;
    }
    if (entry.rstrip) {
      for (size_t probe = stop; probe < text.size();) {
        if (!unicode::is_whitespace(unicode::next(text, probe))) break;
        stop = probe;
      }
      pos = stop;
    }
    emit(done, start, -1);
    emit(start, stop, entry.id);
    done = stop;
  }
  emit(done, text.size(), -1);
}

AddedVocabulary::AddedVocabulary(const std::vector<AddedToken>& tokens, const Model& model,
                                 const Normalizer* normalizer) {
  std::map<std::string, int> assigned;
  int highest = -1;
  const int vocab_size = static_cast<int>(model.vocab_size());
  for (const AddedToken& token : tokens) {
    if (token.content.empty()) continue;
    int id;
    if (const auto known = assigned.find(token.content); known != assigned.end()) {
      id = known->second;
    } else if (const auto in_model = model.token_id(token.content)) {
      id = *in_model;
    } else {
      // With 100 entries in the model, new tokens get 100, 101 and so on, even after a token that
      // took id 4 from the model; if the highest id so far is 150, the next one is 151.
      id = highest < 0 ? vocab_size : (highest >= vocab_size || vocab_size == 0 ? highest + 1 : vocab_size);
    }
    assigned.emplace(token.content, id);
    highest = std::max(highest, id);
    const Entry entry{id, token.single_word, token.lstrip, token.rstrip};
    if (!token.normalized) {
      raw_.add(token.content, entry);
    } else {
      std::string content = token.content;
      if (normalizer != nullptr) normalizer->normalize(content);
      normalized_.add(content, entry);
    }
  }
}

std::vector<Segment> AddedVocabulary::extract_and_normalize(const std::string& text,
                                                            const Normalizer* normalizer) const {
  std::vector<Segment> raw;
  raw_.split({text, -1, true}, raw);
  std::vector<Segment> out;
  for (Segment& segment : raw) {
    if (segment.id >= 0) {
      out.push_back(std::move(segment));
      continue;
    }
    if (normalizer != nullptr) normalizer->normalize(segment.text);
    normalized_.split(segment, out);
  }
  return out;
}

}  // namespace tokenizers
