// Speed of the word-piece tokenizer on a few thousand sentences with the BERT base vocabulary.
// Reports texts per second and word pieces per second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <streambuf>

#include "data/tokenizer.h"

namespace {

// encode writes every text's tokens to standard output; the benchmark keeps the formatting cost
// but not the terminal's.
class NullBuffer : public std::streambuf {
 protected:
  // Returning the character reports success. An eof result would set badbit on the stream, and
  // later output would then be skipped instead of formatted, so the formatting cost would vanish
  // from the timing.
  int overflow(int c) override { return c; }
  // Claims all n characters as written, since a smaller count would also put the stream into a
  // failed state.
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The vocabulary fixture converted to "token id" lines in a temporary file.
std::string converted_vocabulary() {
  // VANDEL_FIXTURES_DIR is a macro and has to be defined for the build. The file holds one token
  // per line.
  const std::string source = std::string(VANDEL_FIXTURES_DIR) + "/tokenizers/bert-base-uncased-vocab.txt";
  std::ifstream in(source);
  if (!in) throw std::runtime_error("missing " + source);
  const auto path = std::filesystem::temp_directory_path() / "vandel-bench-bert-vocab.txt";
  // Opening truncates an existing file, so a repeated run overwrites the same path. The stream's
  // destructor flushes and closes the file on return, before the caller can open it.
  std::ofstream out(path);
  std::string token;
  // A token's id is its zero-based line number: the first line gets 0, the 101st gets 100. An
  // empty line still uses up an id, so the ids after it stay aligned with the source file.
  for (int id = 0; std::getline(in, token); ++id) out << token << ' ' << id << '\n';
  return path.string();
}

// Lower-case sentences of 6 to 40 words: common words, rarer ones that split into several pieces,
// numbers, punctuation and now and then an accented or CJK word.
std::vector<std::string> sentences(size_t count) {
  // Each entry is equally likely to be drawn, whatever its frequency in real text. Non-ASCII words
  // are spelled as UTF-8 byte escapes, so they don't depend on the encoding of the source file.
  static const char* const words[] = {"the",
                                      "of",
                                      "and",
                                      "to",
                                      "in",
                                      "a",
                                      "is",
                                      "that",
                                      "for",
                                      "it",
                                      "as",
                                      "was",
                                      "with",
                                      "be",
                                      "by",
                                      "on",
                                      "not",
                                      "he",
                                      "this",
                                      "are",
                                      "or",
                                      "his",
                                      "from",
                                      "at",
                                      "which",
                                      "but",
                                      "have",
                                      "an",
                                      "had",
                                      "they",
                                      "you",
                                      "were",
                                      "their",
                                      "one",
                                      "all",
                                      "we",
                                      "can",
                                      "her",
                                      "has",
                                      "there",
                                      "model",
                                      "network",
                                      "training",
                                      "image",
                                      "tokenization",
                                      "embeddings",
                                      "unaffable",
                                      "gradient",
                                      "convolutional",
                                      "hyperparameter",
                                      "regularisation",
                                      "backpropagation",
                                      "transformer",
                                      "classification",
                                      "survival",
                                      "proportional",
                                      "hazards",
                                      "tabular",
                                      "supercalifragilisticexpialidocious",
                                      "isn't",
                                      "don't",
                                      "e.g.",
                                      "u.s.",
                                      "1998",
                                      "42",
                                      "3.50",
                                      "$",
                                      "%",
                                      "(",
                                      ")",
                                      ",",
                                      ".",
                                      "!",
                                      "?",
                                      ";",
                                      ":",
                                      "-",
                                      "caf\xC3\xA9",
                                      "na\xC3\xAFve",
                                      "\xE4\xB8\xAD\xE6\x96\x87",
                                      "[MASK]"};
  // The fixed seed, applied afresh on each call, gives the same texts for the same count, so runs
  // built with the same standard library are comparable and both benchmarks see the same
  // sentences.
  std::mt19937 rng(20240611);
  // Both bounds are inclusive, hence the minus one: 81 entries give picks from 0 to 80.
  std::uniform_int_distribution<size_t> length(6, 40), pick(0, std::size(words) - 1);
  std::vector<std::string> texts(count);
  for (auto& text : texts) {
    // The length is drawn once per text, in the loop's initializer, and then counted down.
    for (size_t n = length(rng); n > 0; --n) {
      text += words[pick(rng)];
      // The space follows the last word too, and sets punctuation entries apart as words of their
      // own.
      text += ' ';
    }
  }
  return texts;
}

// Times the full encoding of a batch of texts. Building the vocabulary file, loading it and
// generating the sentences happen before the loop, so they stay out of the measurement.
void BM_Encode(benchmark::State& state) {
  BertTokenizer tokenizer;
  // The temporary string lives until the end of this statement, which keeps the pointer valid for
  // the whole call.
  tokenizer.add_vocab(converted_vocabulary().c_str());
  const auto texts = sentences(static_cast<size_t>(state.range(0)));
  NullBuffer null;
  // Swaps the buffer of std::cout and keeps the old one. It must be put back before this function
  // returns, because null is a local object and std::cout would otherwise point at a destroyed
  // buffer.
  std::streambuf* const console = std::cout.rdbuf(&null);
  size_t tokens = 0;
  for (auto _ : state) {
    for (const auto& text : texts) {
      // Fresh vectors for every text, so their allocation is part of the measured time.
      std::vector<long long> ids, mask, types;
      tokenizer.encode(text, "", ids, mask, types, 128, "only_first", true);
      // Counts only positions whose mask is not 0, so padding does not inflate the rate: 128 ids
      // with 96 zeros in the mask add 32.
      tokens += ids.size() - static_cast<size_t>(std::count(mask.begin(), mask.end(), 0));
      benchmark::DoNotOptimize(ids.data());
    }
  }
  // Restored after the timed loop, so the library's console report is visible again.
  std::cout.rdbuf(console);
  // kIsRate divides the value by the elapsed time. Ten iterations over 4000 texts give 40000 texts
  // to divide.
  state.counters["texts/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * texts.size()), benchmark::Counter::kIsRate);
  // Already summed over all iterations, so it is not multiplied by their number.
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
// The argument arrives as state.range(0), so one iteration, and the time reported for it, covers
// 4000 texts.
BENCHMARK(BM_Encode)->Arg(4000)->Unit(benchmark::kMillisecond);

// Times the basic tokenizer alone, without a vocabulary.
void BM_BasicTokenize(benchmark::State& state) {
  const auto texts = sentences(static_cast<size_t>(state.range(0)));
  BasicTokenizer basic;
  size_t words = 0;
  for (auto _ : state) {
    // Adding up the sizes feeds the words/s counter and also keeps the result in use.
    for (const auto& text : texts) words += basic.tokenize(text).size();
  }
  state.counters["texts/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * texts.size()), benchmark::Counter::kIsRate);
  state.counters["words/s"] = benchmark::Counter(static_cast<double>(words), benchmark::Counter::kIsRate);
}
// The same count as BM_Encode yields the same sentences, so the two texts/s figures can be set
// side by side.
BENCHMARK(BM_BasicTokenize)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
