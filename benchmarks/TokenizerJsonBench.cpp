// Speed of the JSON tokenizer engine on the published definitions: tokens per second of Encode,
// text by text as the data pipeline encodes them, and the time to load a definition.
// Run: build/bin/TokenizerJsonBench

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "VdHelpers.h"
#include "data/tokenizers/Tokenizer.h"

namespace {

std::string fixture(const std::string& name) { return std::string(VANDEL_FIXTURES_DIR) + "/tokenizers/" + name; }

// Short texts of the kind text data sets hold: reviews, titles, notes with numbers and names.
const std::vector<std::string>& texts() {
  // Built once, on the first call. The literal with the accented words is split before "e and"
  // because e is a hexadecimal digit and would otherwise be read as part of the escape \xA9.
  static const std::vector<std::string> texts = {
      "The delivery arrived two days late, but the packaging was intact and the product works as described.",
      "I've been using this blender for 3 months now: it's loud, yet it crushes ice in under 10 seconds!",
      "Patient reports mild headache since Tuesday; BP 128/82, temperature 37.4 C, no known allergies.",
      "Quarterly revenue rose 12.5% to $4.2 billion, beating analysts' estimates of $3.9 billion.",
      "Absolutely terrible customer service. Waited 45 minutes on hold and nobody ever picked up...",
      "The caf\xC3\xA9 near the station serves a decent cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
      "e and strong espresso.",
      "Replace the filter every six weeks (or sooner if the indicator light turns red).",
      "She said, \"We'll see you at the conference in M\xC3\xBCnchen next year,\" and left early.",
      "Meeting notes 2024-03-18: budget approved, hiring freeze lifted, launch moved to Q3.",
      "Great value for money   would buy again   five stars from me and my whole family",
  };
  return texts;
}

// Loads the tokenizer once, outside the timed loop, then encodes all ten texts in each iteration.
// Tokens and bytes accumulate over all iterations.
void encode_texts(benchmark::State& state, const std::string& definition) {
  const auto tokenizer = vandel::load_json_tokenizer(fixture(definition));
  size_t tokens = 0, bytes = 0;
  for (auto _ : state) {
    for (const std::string& text : texts()) {
      const std::vector<int> ids = tokenizer->Encode(text);
      // Marks the ids as used, so the compiler cannot drop the encoding as dead work.
      benchmark::DoNotOptimize(ids.data());
      tokens += ids.size();
      bytes += text.size();
    }
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  // Takes the total over all iterations, from which the library derives bytes per second. These
  // are UTF-8 bytes, not characters: an accented letter such as \xC3\xA9 counts as two.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Reads the file into memory before the loop, so the timing covers parsing and construction but
// not disk access.
void load_definition(benchmark::State& state, const std::string& definition) {
  const std::string json = LoadBytesFromFile(fixture(definition));
  // The result of FromBlobJSON is a temporary that is destroyed at the end of the statement, so
  // each iteration also pays for tearing the tokenizer down.
  for (auto _ : state) benchmark::DoNotOptimize(tokenizers::Tokenizer::FromBlobJSON(json).get());
}

}  // namespace

// The second argument becomes part of the reported name, as in
// encode_texts/WordPiece_bert_base_uncased; the file name is passed on as definition.
BENCHMARK_CAPTURE(encode_texts, WordPiece_bert_base_uncased, "bert-base-uncased-tokenizer.json");
BENCHMARK_CAPTURE(encode_texts, ByteLevelBPE_gpt2, "gpt2-tokenizer.json");
BENCHMARK_CAPTURE(encode_texts, ByteLevelBPE_roberta_base, "roberta-base-tokenizer.json");
// Loading is reported in milliseconds, while the encoding cases above keep the library's default
// of nanoseconds.
BENCHMARK_CAPTURE(load_definition, WordPiece_bert_base_uncased, "bert-base-uncased-tokenizer.json")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(load_definition, ByteLevelBPE_gpt2, "gpt2-tokenizer.json")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
