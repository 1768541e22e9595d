/*
 * Wraps Oniguruma: a Pattern compiles its expression once in the constructor, and find_all runs it
 * over a text and returns byte ranges. Copies of a Pattern share one compiled regex, which is
 * freed with the last of them. The library is initialised before the first compilation, and its
 * error codes become std::runtime_error.
 */
#include "data/tokenizers/Pattern.h"

#include <oniguruma.h>

#include <mutex>
#include <stdexcept>

namespace tokenizers {

namespace {

void initialise_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

std::string error_text(int code, OnigErrorInfo* info) {
  OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
  if (info != nullptr) {
    // The extra argument fills in details of a compile error; a search error has none, so find_all
    // passes null.
    onig_error_code_to_str(message, code, info);
  } else {
    onig_error_code_to_str(message, code);
  }
  return reinterpret_cast<const char*>(message);
}

struct RegionDeleter {
  // The 1 frees the region itself as well as its arrays.
  void operator()(OnigRegion* region) const { onig_region_free(region, 1); }
};

}  // namespace

struct Pattern::Compiled {
  regex_t* regex = nullptr;
  ~Compiled() {
    if (regex != nullptr) onig_free(regex);
  }
};

Pattern::Pattern(const std::string& source, bool literal) {
  initialise_oniguruma();
  auto compiled = std::make_shared<Compiled>();
  const auto* begin = reinterpret_cast<const OnigUChar*>(source.data());
  OnigErrorInfo info;
  const int code = onig_new(&compiled->regex, begin, begin + source.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                            literal ? ONIG_SYNTAX_ASIS : ONIG_SYNTAX_ONIGURUMA, &info);
  if (code != ONIG_NORMAL) {
    // Keeps ~Compiled from freeing a regex that was not built when the throw destroys it.
    compiled->regex = nullptr;
    throw std::runtime_error("invalid regular expression \"" + source + "\": " + error_text(code, &info));
  }
  compiled_ = std::move(compiled);
}

Pattern Pattern::literal(const std::string& text) { return Pattern(text, true); }

Pattern Pattern::regex(const std::string& expression) { return Pattern(expression, false); }

// For "a*" on "baac" this gives 0-0, 1-3 and 4-4: the empty match at 3 is skipped because the
// match before it ended there.
std::vector<Range> Pattern::find_all(const std::string& text) const {
  std::vector<Range> found;
  std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  size_t from = 0;
  bool matched_before = false;
  size_t last_match_end = 0;
  // Uses <= so that an empty match at the very end is still found.
  while (from <= text.size()) {
    // begin stays at the start of the text while only the search position moves, so lookbehind and
    // anchors see what comes before.
    const int at = onig_search(compiled_->regex, begin, end, begin + from, end, region.get(), ONIG_OPTION_NONE);
    if (at == ONIG_MISMATCH) break;
    if (at < 0) throw std::runtime_error("regular expression search failed: " + error_text(at, nullptr));
    const auto start = static_cast<size_t>(region->beg[0]);
    const auto stop = static_cast<size_t>(region->end[0]);
    if (start == stop && matched_before && stop == last_match_end) {
      // Step over one whole character so the next search cannot find this empty match again.
      if (from >= text.size()) break;
      const auto lead = static_cast<unsigned char>(text[from]);
      from += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      continue;
    }
    found.push_back({start, stop});
    from = stop;
    matched_before = true;
    last_match_end = stop;
  }
  return found;
}

}  // namespace tokenizers
