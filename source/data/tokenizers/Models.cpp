/*
 * Builds a word-to-ids model from its JSON definition and encodes single words with it. make_model
 * picks the kind, reads the options and the vocabulary, and hands them to one of three classes,
 * which do not change them afterwards. WordLevel looks up the whole word, WordPiece takes the
 * longest known piece from the left, and BPE starts from characters and joins neighbouring pairs
 * by rank. Each tokenize appends to the caller's list and leaves what is already there. A faulty
 * definition fails while the model is built, but an unknown token that the vocabulary lacks is
 * only noticed when a word needs it.
 */
#include "data/tokenizers/Models.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <queue>
#include <stdexcept>
#include <unordered_map>

#include "data/tokenizers/Unicode.h"

namespace tokenizers {

namespace {

namespace def = definition;

using Vocabulary = std::unordered_map<std::string, int>;

// Ids may have gaps or repeat, as neither is checked; vocab_size of the models therefore counts
// entries and need not be the highest id plus one.
Vocabulary read_vocabulary(const Json& definition, const std::string& part) {
  const Json* vocab = def::find(definition, "vocab");
  if (vocab == nullptr || !vocab->is_object()) def::fail(part + " has no object \"vocab\"");
  Vocabulary vocabulary;
  vocabulary.reserve(vocab->size());
  for (auto entry = vocab->begin(); entry != vocab->end(); ++entry) {
    const Json& id = entry.value();
    // The JSON parser stores a negative number as signed and a fraction as floating point, so the
    // first test rejects both; the second keeps the id within an int.
    if (!id.is_number_unsigned() || id.get<unsigned long long>() > static_cast<unsigned long long>(INT32_MAX)) {
      def::fail("the id of \"" + entry.key() + "\" in " + part + " must be a whole number from 0, not " + id.dump());
    }
    vocabulary[entry.key()] = id.get<int>();
  }
  return vocabulary;
}

std::optional<int> find_id(const Vocabulary& vocabulary, const std::string& token) {
  const auto it = vocabulary.find(token);
  if (it == vocabulary.end()) return std::nullopt;
  return it->second;
}

[[noreturn]] void missing_unknown(const std::string& model, const std::string& unknown) {
  throw std::runtime_error(model + ": the unknown token \"" + unknown + "\" is not in the vocabulary");
}

class WordLevelModel final : public Model {
 public:
  WordLevelModel(Vocabulary vocabulary, std::string unknown)
      : vocabulary_(std::move(vocabulary)), unknown_(std::move(unknown)) {}

  void tokenize(const std::string& word, std::vector<int>& ids) const override {
    if (const auto id = find_id(vocabulary_, word)) {
      ids.push_back(*id);
    } else if (const auto unknown = find_id(vocabulary_, unknown_)) {
      ids.push_back(*unknown);
    } else {
      missing_unknown("WordLevel", unknown_);
    }
  }
  std::optional<int> token_id(const std::string& token) const override { return find_id(vocabulary_, token); }
  size_t vocab_size() const override { return vocabulary_.size(); }

 private:
  Vocabulary vocabulary_;
  std::string unknown_;
};

class WordPieceModel final : public Model {
 public:
  WordPieceModel(Vocabulary vocabulary, std::string unknown, std::string prefix, size_t max_chars)
      : vocabulary_(std::move(vocabulary)),
        unknown_(std::move(unknown)),
        prefix_(std::move(prefix)),
        max_chars_(max_chars) {}

  // Greedy, longest piece first. With "play" and "##ing" in the vocabulary, "playing" is tried
  // whole, then as "playin" and "playi", until "play" matches; the rest is then looked up as
  // "##ing". An earlier choice is not revisited when the rest fails. An empty word adds no id.
  void tokenize(const std::string& word, std::vector<int>& ids) const override {
    // Character boundaries, so that candidates shrink one character at a time.
    std::vector<size_t> bounds;
    for (size_t pos = 0; pos < word.size();) {
      bounds.push_back(pos);
      unicode::next(word, pos);
    }
    // The end of the word closes the list, so that character k spans bounds[k] to bounds[k + 1],
    // the last one included.
    bounds.push_back(word.size());
    const size_t characters = bounds.size() - 1;
    std::vector<int> parts;
    // The limit counts characters, not bytes; a longer word goes straight to the unknown token
    // without any piece being looked up.
    bool known = characters <= max_chars_;
    std::string candidate;
    for (size_t first = 0; known && first < characters;) {
      std::optional<int> found;
      size_t last = characters;
      for (; last > first; --last) {
        candidate.assign(first > 0 ? prefix_ : std::string());
        candidate.append(word, bounds[first], bounds[last] - bounds[first]);
        if ((found = find_id(vocabulary_, candidate))) break;
      }
      if (!found) {
        // One part without a match makes the whole word unknown: the pieces gathered in `parts`
        // are dropped and a single unknown id is added.
        known = false;
      } else {
        parts.push_back(*found);
        first = last;
      }
    }
    if (known) {
      ids.insert(ids.end(), parts.begin(), parts.end());
    } else if (const auto unknown = find_id(vocabulary_, unknown_)) {
      ids.push_back(*unknown);
    } else {
      missing_unknown("WordPiece", unknown_);
    }
  }
  std::optional<int> token_id(const std::string& token) const override { return find_id(vocabulary_, token); }
  size_t vocab_size() const override { return vocabulary_.size(); }

 private:
  Vocabulary vocabulary_;
  std::string unknown_, prefix_;
  size_t max_chars_;
};

struct BpeOptions {
  // Without a value, characters the vocabulary lacks are left out of the result.
  std::optional<std::string> unknown;
  std::string prefix;  // before every character but the first of a word
  std::string suffix;  // after the last character of a word
  bool fuse_unknown = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
};

class BpeModel final : public Model {
 public:
  struct Merge {
    // Position in the definition's merge list, from 0; the lower rank is applied first.
    int rank;
    int id;  // the merged token
  };

  BpeModel(Vocabulary vocabulary, std::unordered_map<unsigned long long, Merge> merges, BpeOptions options)
      : vocabulary_(std::move(vocabulary)), merges_(std::move(merges)), options_(std::move(options)) {}

  // Puts the left id in the upper 32 bits, so order matters: (1, 2) gives 4294967298 and (2, 1)
  // gives 8589934593. Casting to unsigned first keeps the right id from spreading sign bits into
  // the left half.
  static unsigned long long pair_key(int left, int right) {
    return (static_cast<unsigned long long>(static_cast<unsigned>(left)) << 32) | static_cast<unsigned>(right);
  }

  void tokenize(const std::string& word, std::vector<int>& ids) const override {
    // Only a word that the vocabulary holds whole skips the merges; any other word is still split
    // and merged as usual.
    if (options_.ignore_merges) {
      if (const auto id = find_id(vocabulary_, word)) {
        ids.push_back(*id);
        return;
      }
    }
    std::vector<int> symbols = initial_symbols(word);
    merge_all(symbols);
    ids.insert(ids.end(), symbols.begin(), symbols.end());
  }
  std::optional<int> token_id(const std::string& token) const override { return find_id(vocabulary_, token); }
  size_t vocab_size() const override { return vocabulary_.size(); }

 private:
  // One symbol per character, or per byte where only byte tokens know the character; unknown
  // characters become the unknown token (one for a run of them when fusing) or vanish without one.
  std::vector<int> initial_symbols(const std::string& word) const {
    std::vector<int> symbols;
    // The latest unknown, held back until the next symbol shows whether a run goes on. Three
    // unknown characters in a row give three ids without fusing and one with it.
    std::optional<int> pending_unknown;
    std::string symbol;
    for (size_t pos = 0; pos < word.size();) {
      const size_t start = pos;
      unicode::next(word, pos);
      symbol.assign(start > 0 ? options_.prefix : std::string());
      symbol.append(word, start, pos - start);
      // A word of one character gets the suffix but no prefix; with the suffix "</w>", "ab" is
      // looked up as "a" and "b</w>".
      if (pos == word.size()) symbol += options_.suffix;
      if (const auto id = find_id(vocabulary_, symbol)) {
        // The held unknown comes before this symbol in the word, so it has to be written first.
        if (pending_unknown) symbols.push_back(*pending_unknown);
        pending_unknown.reset();
        symbols.push_back(*id);
        continue;
      }
      if (options_.byte_fallback) {
        std::vector<int> bytes = byte_tokens(symbol);
        if (!bytes.empty()) {
          if (pending_unknown) symbols.push_back(*pending_unknown);
          pending_unknown.reset();
          symbols.insert(symbols.end(), bytes.begin(), bytes.end());
          continue;
        }
      }
      if (!options_.unknown) continue;
      const auto unknown = find_id(vocabulary_, *options_.unknown);
      if (!unknown) missing_unknown("BPE", *options_.unknown);
      // Without fusing, the previous unknown is written now and the new one takes its place; with
      // fusing, the new one simply replaces it and the run stays a single id.
      if (pending_unknown && !options_.fuse_unknown) symbols.push_back(*pending_unknown);
      pending_unknown = unknown;
    }
    // A word that ends in an unknown character still holds one here.
    if (pending_unknown) symbols.push_back(*pending_unknown);
    return symbols;
  }

  // The "<0xNN>" tokens of every byte of `symbol`; none unless the vocabulary has them all.
  std::vector<int> byte_tokens(const std::string& symbol) const {
    std::vector<int> bytes;
    // A name such as "<0xC3>" takes six characters and the closing NUL.
    char name[8];
    for (const char byte : symbol) {
      // The cast to unsigned char keeps a byte from 0x80 up at two digits; a negative char would
      // widen to eight. "é" gives "<0xC3>" and "<0xA9>".
      std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned>(static_cast<unsigned char>(byte)));
      const auto id = find_id(vocabulary_, name);
      // One missing byte token voids the whole symbol, so that the caller falls back to the
      // unknown token and no partial character is written.
      if (!id) return {};
      bytes.push_back(*id);
    }
    return bytes;
  }

  // Merges the pair of lowest rank, the leftmost among equals, until no pair has a merge.
  void merge_all(std::vector<int>& symbols) const {
    const int count = static_cast<int>(symbols.size());
    if (count < 2) return;
    std::vector<int> prev(count), next(count);
    std::vector<bool> alive(count, true);
    for (int i = 0; i < count; ++i) {
      prev[i] = i - 1;
      next[i] = i + 1 < count ? i + 1 : -1;
    }
    struct Candidate {
      int rank, pos, id;
      // std::greater uses this to turn the queue into a min-heap: the lowest rank comes out first,
      // then the leftmost position.
      bool operator>(const Candidate& other) const { return rank != other.rank ? rank > other.rank : pos > other.pos; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> queue;
    // Queues the pair that starts at `left` if it has a merge. It reads the current symbols and
    // links, so both must be up to date before the call.
    const auto offer = [&](int left) {
      const int right = next[left];
      if (right < 0) return;
      const auto merge = merges_.find(pair_key(symbols[left], symbols[right]));
      if (merge != merges_.end()) queue.push({merge->second.rank, left, merge->second.id});
    };
    for (int i = 0; i + 1 < count; ++i) offer(i);
    while (!queue.empty()) {
      const Candidate top = queue.top();
      queue.pop();
      // Skip candidates that earlier merges made stale.
      if (!alive[top.pos] || next[top.pos] < 0) continue;
      const int right = next[top.pos];
      const auto merge = merges_.find(pair_key(symbols[top.pos], symbols[right]));
      // The pair at this position may have changed since it was queued. With merges "b c", "a b"
      // and "a bc" in that order, "abc" first becomes "a", "bc"; the queued "a b" then finds the
      // pair "a bc", whose id differs, and is dropped. The candidate for "a bc" was queued by that
      // first merge.
      if (merge == merges_.end() || merge->second.id != top.id) continue;
      symbols[top.pos] = top.id;
      alive[right] = false;
      next[top.pos] = next[right];
      // The back link must follow as well, or a later merge to the right would offer a pair from a
      // dead position.
      if (next[right] >= 0) prev[next[right]] = top.pos;
      // The new symbol forms new pairs on both sides; the left one starts at the previous live
      // position.
      if (prev[top.pos] >= 0) offer(prev[top.pos]);
      offer(top.pos);
    }
    size_t kept = 0;
    for (int i = 0; i < count; ++i) {
      // `kept` does not run ahead of `i`, so packing the live symbols in place overwrites nothing
      // still to be read.
      if (alive[i]) symbols[kept++] = symbols[i];
    }
    symbols.resize(kept);
  }

  Vocabulary vocabulary_;
  std::unordered_map<unsigned long long, Merge> merges_;
  BpeOptions options_;
};

// The two tokens of a merge, stored as "left right" or as ["left", "right"].
std::pair<std::string, std::string> merge_tokens(const Json& merge, size_t rank) {
  if (merge.is_string()) {
    const std::string text = merge.get<std::string>();
    const size_t blank = text.find(' ');
    // Exactly one blank is accepted, since with two the border between the tokens would be
    // ambiguous; tokens that contain a blank need the list form.
    if (blank != std::string::npos && text.find(' ', blank + 1) == std::string::npos) {
      return {text.substr(0, blank), text.substr(blank + 1)};
    }
  } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
    return {merge[0].get<std::string>(), merge[1].get<std::string>()};
  }
  // Counted from 1 in the message, while ranks start at 0.
  def::fail("merge " + std::to_string(rank + 1) + " of the BPE model must be two tokens, not " + merge.dump());
}

std::unique_ptr<Model> make_bpe(const Json& definition) {
  const std::string part = "the BPE model";
  if (const Json* dropout = def::find(definition, "dropout")) {
    if (!dropout->is_number()) def::fail("\"dropout\" of the BPE model must be a number, not " + dropout->dump());
    // Dropout draws merges at random: the engine only encodes deterministically.
    if (dropout->get<double>() != 0.0) def::fail("unsupported BPE dropout " + dropout->dump());
  }
  BpeOptions options;
  options.unknown = def::optional_text(definition, "unk_token", part);
  options.prefix = def::text(definition, "continuing_subword_prefix", part, "");
  options.suffix = def::text(definition, "end_of_word_suffix", part, "");
  options.fuse_unknown = def::flag(definition, "fuse_unk", part, false);
  options.byte_fallback = def::flag(definition, "byte_fallback", part, false);
  options.ignore_merges = def::flag(definition, "ignore_merges", part, false);
  Vocabulary vocabulary = read_vocabulary(definition, part);

  const Json* list = def::find(definition, "merges");
  if (list == nullptr || !list->is_array()) def::fail(part + " has no list \"merges\"");
  std::unordered_map<unsigned long long, BpeModel::Merge> merges;
  merges.reserve(list->size());
  // Looks in the local vocabulary, so all merges have to be resolved before it is moved into the
  // model at the end.
  const auto id_of = [&](const std::string& token, const std::string& merge) {
    const auto id = find_id(vocabulary, token);
    if (!id)
      def::fail("merge \"" + merge + "\" of the BPE model needs \"" + token + "\", which is not in the vocabulary");
    return *id;
  };
  for (size_t rank = 0; rank < list->size(); ++rank) {
    const auto [left, right] = merge_tokens((*list)[rank], rank);
    const std::string shown = left + " " + right;
    // The right token's continuation prefix disappears inside the merged token.
    const std::string merged = left + right.substr(std::min(options.prefix.size(), right.size()));
    // A pair listed twice keeps the later rank, as the assignment overwrites the earlier entry.
    // The merged token must be in the vocabulary too, or the definition is refused.
    merges[BpeModel::pair_key(id_of(left, shown), id_of(right, shown))] = {static_cast<int>(rank),
                                                                           id_of(merged, shown)};
  }
  return std::make_unique<BpeModel>(std::move(vocabulary), std::move(merges), std::move(options));
}

// The model kind of a definition written before models carried a "type".
std::string implied_type(const Json& definition) {
  // The order of the tests decides: a definition with merges counts as BPE even if it also has a
  // continuation prefix, which BPE reads as well.
  if (def::find(definition, "merges") != nullptr) return "BPE";
  const Json* vocab = def::find(definition, "vocab");
  // make_model has no branch for this kind, so such a definition ends in the "unsupported model"
  // error, which names it, rather than in a complaint about its vocabulary.
  if (vocab != nullptr && vocab->is_array()) return "Unigram";
  if (def::find(definition, "continuing_subword_prefix") != nullptr ||
      def::find(definition, "max_input_chars_per_word") != nullptr) {
    return "WordPiece";
  }
  // What is left when no telling key is present; a missing vocabulary is then reported by
  // read_vocabulary.
  return "WordLevel";
}

}  // namespace

std::unique_ptr<Model> make_model(const Json& definition) {
  if (!definition.is_object()) def::fail("the definition has no object \"model\"");
  // A "type" of null counts as absent and is implied from the other keys, while one that is not a
  // text is an error.
  const std::string type =
      def::find(definition, "type") ? def::type(definition, "the model") : implied_type(definition);
  const std::string part = "the " + type + " model";
  if (type == "BPE") return make_bpe(definition);
  if (type == "WordPiece") {
    const long long max_chars = def::integer(definition, "max_input_chars_per_word", part, 100);
    // Has to come before the cast to size_t, where -1 would turn into a huge limit.
    if (max_chars < 0) def::fail("\"max_input_chars_per_word\" of " + part + " must not be negative");
    return std::make_unique<WordPieceModel>(
        read_vocabulary(definition, part), def::text(definition, "unk_token", part, "[UNK]"),
        def::text(definition, "continuing_subword_prefix", part, "##"), static_cast<size_t>(max_chars));
  }
  if (type == "WordLevel") {
    return std::make_unique<WordLevelModel>(read_vocabulary(definition, part),
                                            def::text(definition, "unk_token", part, "<unk>"));
  }
  def::unsupported("model", type);
}

}  // namespace tokenizers
