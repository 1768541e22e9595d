/*
 * Turns the JSON text of a tokenizer definition into a pipeline of normalizer, pre-tokenizer,
 * model and added tokens, and runs texts through it to get ids. The readers at the top check the
 * truncation, padding and added-token settings and refuse malformed ones by throwing. The
 * constructor does all the parsing, so encoding works on a finished, constant pipeline.
 * EncodeMasked repairs the UTF-8, splits off the added tokens, sends the remaining segments
 * through pre-tokenizer and model, then truncates, pads and builds the mask. Encode is the same
 * path with no limit on the padding.
 */
#include "data/tokenizers/Tokenizer.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "VdHelpers.h"
#include "data/tokenizers/AddedTokens.h"
#include "data/tokenizers/Definition.h"
#include "data/tokenizers/Models.h"
#include "data/tokenizers/Normalizers.h"
#include "data/tokenizers/PreTokenizers.h"
#include "data/tokenizers/Unicode.h"

namespace tokenizers {

namespace {

namespace def = definition;

struct Truncation {
  size_t max_length;
  bool keep_end;  // "Left": the first ids are dropped
};

struct Padding {
  std::optional<size_t> fixed;  // none: pad to the text's own length ("BatchLongest")
  size_t multiple;              // 0: no rounding
  bool at_start;                // "Left"
  int pad_id;
};

// True means "Left". An absent direction counts as "Right", and the comparison is exact, so "left"
// in lower case is refused.
bool read_direction(const Json& object, const std::string& part) {
  const std::string direction = def::text(object, "direction", part, "Right");
  if (direction != "Right" && direction != "Left") {
    def::fail("\"direction\" of " + part + " must be \"Right\" or \"Left\", not \"" + direction + "\"");
  }
  return direction == "Left";
}

size_t read_size(const Json& object, const char* key, const std::string& part, long long fallback) {
  const long long value = def::integer(object, key, part, fallback);
  // This check has to precede the cast: -1 turned into a size_t would be the largest possible
  // length.
  if (value < 0) def::fail("\"" + std::string(key) + "\" of " + part + " must not be negative");
  return static_cast<size_t>(value);
}

std::optional<Truncation> read_truncation(const Json& definition) {
  const Json* truncation = def::find(definition, "truncation");
  if (truncation == nullptr) return std::nullopt;
  const std::string part = "the truncation";
  if (!truncation->is_object()) def::fail(part + " must be an object or null");
  // A missing length is refused here because the fallback of 0 in the read below would cut every
  // text to nothing.
  if (def::find(*truncation, "max_length") == nullptr) def::fail(part + " has no \"max_length\"");
  return Truncation{read_size(*truncation, "max_length", part, 0), read_direction(*truncation, part)};
}

// No result means no padding at all, while a result whose `fixed` is empty still rounds up to
// `multiple`.
std::optional<Padding> read_padding(const Json& definition) {
  const Json* padding = def::find(definition, "padding");
  if (padding == nullptr) return std::nullopt;
  const std::string part = "the padding";
  if (!padding->is_object()) def::fail(part + " must be an object or null");
  Padding out{std::nullopt, read_size(*padding, "pad_to_multiple_of", part, 0), read_direction(*padding, part),
              static_cast<int>(def::integer(*padding, "pad_id", part, 0))};
  // Without a strategy `fixed` stays empty, which is the same as "BatchLongest".
  if (const Json* strategy = def::find(*padding, "strategy")) {
    if (strategy->is_object() && strategy->contains("Fixed")) {
      out.fixed = read_size(*strategy, "Fixed", part, 0);
    } else if (*strategy != "BatchLongest") {
      def::fail("\"strategy\" of " + part + " must be \"BatchLongest\" or {\"Fixed\": length}, not " +
                strategy->dump());
    }
  }
  return out;
}

std::vector<AddedToken> read_added_tokens(const Json& definition) {
  std::vector<AddedToken> tokens;
  const Json* list = def::find(definition, "added_tokens");
  if (list == nullptr) return tokens;
  if (!list->is_array()) def::fail("\"added_tokens\" must be a list");
  for (const Json& entry : *list) {
    const std::string part = "an added token";
    if (!entry.is_object()) def::fail(part + " must be an object, not " + entry.dump());
    AddedToken token;
    const auto content = def::optional_text(entry, "content", part);
    if (!content) def::fail(part + " has no \"content\"");
    token.content = *content;
    token.special = def::flag(entry, "special", part, false);
    token.single_word = def::flag(entry, "single_word", part, false);
    token.lstrip = def::flag(entry, "lstrip", part, false);
    token.rstrip = def::flag(entry, "rstrip", part, false);
    // Unless the entry says otherwise, ordinary added tokens are normalized and special ones are
    // not, so `special` must be read before this line.
    token.normalized = def::flag(entry, "normalized", part, !token.special);
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// Returns a reference, so an absent member needs a null value that outlives the call; the static
// one serves every caller.
const Json& member_or_null(const Json& object, const char* key) {
  static const Json null;
  const Json* value = def::find(object, key);
  return value != nullptr ? *value : null;
}

}  // namespace

// The pre-tokenizer may be null, and a segment then reaches the model as one word. The model and
// the added vocabulary are used without a null check.
struct HFTokenizer::Pipeline {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<AddedVocabulary> added;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
};

HFTokenizer::HFTokenizer(const std::string& json) {
  // Filled through a local because pipeline_ points to a const Pipeline; a throw on the way
  // destroys the half-built parts.
  auto pipeline = std::make_unique<Pipeline>();
  try {
    // Measured on the raw text before parsing, so a definition that is too deep never reaches the
    // parser or the functions that read nested parts.
    const size_t depth = def::nesting_depth(json);
    if (depth > kMaxDefinitionDepth) {
      def::fail("the definition is nested " + std::to_string(depth) + " levels deep; expected at most " +
                std::to_string(kMaxDefinitionDepth));
    }
    const Json definition = Json::parse(json);
    if (!definition.is_object()) def::fail("the definition must be a JSON object");
    // The post-processor and the decoder are not read: they only add special tokens and turn ids
    // back into text, and Encode does neither.
    pipeline->normalizer = make_normalizer(member_or_null(definition, "normalizer"));
    pipeline->pre_tokenizer = make_pre_tokenizer(member_or_null(definition, "pre_tokenizer"));
    pipeline->model = make_model(member_or_null(definition, "model"));
    // The added vocabulary is made from the model and the normalizer, so both have to be built
    // before it.
    pipeline->added =
        std::make_unique<AddedVocabulary>(read_added_tokens(definition), *pipeline->model, pipeline->normalizer.get());
    // Such a tokenizer would turn every text into padding alone, or refuse every text for want of
    // an unknown token, which an empty vocabulary cannot hold.
    if (pipeline->model->vocab_size() == 0 && pipeline->added->empty()) {
      def::fail(
          "the model's vocabulary is empty and no token is added, so no text can be encoded; expected at "
          "least one token");
    }
    pipeline->truncation = read_truncation(definition);
    pipeline->padding = read_padding(definition);
  } catch (const Json::parse_error& error) {
    // A parse_error is also a Json::exception, so this handler must come first to give syntax
    // errors their own prefix.
    throw DefinitionError(std::string("not valid JSON: ") + error.what());
  } catch (const Json::exception& error) {
    throw DefinitionError(error.what());
  }
  pipeline_ = std::move(pipeline);
}

// Defined here and not in the header because deleting pipeline_ needs the complete Pipeline type.
HFTokenizer::~HFTokenizer() = default;

Encoding HFTokenizer::EncodeMasked(const std::string& text, size_t max_length) {
  const Pipeline& p = *pipeline_;
  std::vector<int> ids;
  std::vector<Word> words;
  // Repairing the bytes comes first because the code-point walk used downstream does not check its
  // input.
  for (Segment& segment : p.added->extract_and_normalize(unicode::well_formed(text), p.normalizer.get())) {
    // A segment with an id of 0 or more is an added token: its id is taken as it is, bypassing
    // pre-tokenizer and model.
    if (segment.id >= 0) {
      ids.push_back(segment.id);
      continue;
    }
    words.clear();
    words.push_back({std::move(segment.text), segment.at_origin});
    if (p.pre_tokenizer) p.pre_tokenizer->pre_tokenize(words);
    // The model appends to `ids`, so the ids of words and added tokens stay in text order.
    for (const Word& word : words) p.model->tokenize(word.text, ids);
  }
  if (p.truncation && ids.size() > p.truncation->max_length) {
    // With 5 ids and a max_length of 3, `extra` is 2: "Left" erases the first two ids, "Right" the
    // last two.
    const size_t extra = ids.size() - p.truncation->max_length;
    ids.erase(p.truncation->keep_end ? ids.begin() : ids.end() - static_cast<std::ptrdiff_t>(extra),
              p.truncation->keep_end ? ids.begin() + static_cast<std::ptrdiff_t>(extra) : ids.end());
  }
  size_t length = ids.size();
  if (p.padding) {
    // Both terms stay below 2^63, so rounding up cannot wrap.
    length = p.padding->fixed.value_or(ids.size());
    // Rounding also applies to a fixed length: with a multiple of 8, a fixed length of 12 gives 12
    // + (8 - 4) = 16, and 16 stays 16.
    if (p.padding->multiple > 0 && length % p.padding->multiple != 0) {
      length += p.padding->multiple - length % p.padding->multiple;
    }
  }
  // Padding past the first max_length entries is never made.
  const size_t pads = length > ids.size() ? length - ids.size() : 0;
  const bool at_start = p.padding && p.padding->at_start;
  // Leading pads are capped by max_length itself, not by the room left, since they fill the first
  // entries. With 3 ids, a length of 10 and a max_length of 4, there are 7 pads to make and 4 are
  // kept.
  const size_t leading_pads = at_start ? std::min(pads, max_length) : 0;
  const size_t room = max_length > ids.size() ? max_length - ids.size() : 0;
  // Trailing pads begin after the ids, so only the rest up to max_length counts: in the same case
  // the room is 1 and one pad is made. Ids that already reach max_length get none.
  const size_t trailing_pads = at_start ? 0 : std::min(pads, room);
  const int pad_id = p.padding ? p.padding->pad_id : 0;

  Encoding out;
  out.ids.assign(leading_pads, pad_id);
  out.ids.insert(out.ids.end(), ids.begin(), ids.end());
  out.ids.insert(out.ids.end(), trailing_pads, pad_id);
  // The mask is built in the same three runs as the ids, which keeps both lists equal in length
  // and aligned.
  out.attention_mask.assign(leading_pads, 0);
  out.attention_mask.insert(out.attention_mask.end(), ids.size(), 1);
  out.attention_mask.insert(out.attention_mask.end(), trailing_pads, 0);
  return out;
}

std::vector<int> HFTokenizer::Encode(const std::string& text) {
  // With the largest size_t as the limit, neither cap on the pads can take effect, so the full
  // padding is kept.
  return EncodeMasked(text, std::numeric_limits<size_t>::max()).ids;
}

std::unique_ptr<Tokenizer> Tokenizer::FromBlobJSON(const std::string& json) {
  return std::make_unique<HFTokenizer>(json);
}

}  // namespace tokenizers

namespace vandel {

std::unique_ptr<tokenizers::Tokenizer> load_json_tokenizer(const std::string& path) {
  // Loaded outside the try block, so a failure to read the file keeps its own message.
  const std::string json = LoadBytesFromFile(path);
  try {
    return tokenizers::Tokenizer::FromBlobJSON(json);
  } catch (const std::exception& error) {
    throw std::runtime_error("Cannot make a tokenizer from " + path + ": " + error.what());
  }
}

}  // namespace vandel
