// libFuzzer target over the word-piece tokenizer's text steps and UTF-8 functions. Each input is
// one text; the checks below are properties that hold for every text.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "FuzzCheck.h"
#include "data/tokenizer.h"

namespace {

BertTokenizer* tokenizer = nullptr;

bool is_ascii(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void check_decoder(const char* data, size_t size) {
  for (size_t at = 0; at < size; ++at) {
    unsigned int code_point = 0;
    const int taken = WideCharFromUtf8(&code_point, data + at, data + size);
    FUZZ_CHECK(taken >= 1 && taken <= 4 && static_cast<size_t>(taken) <= size - at);
    FUZZ_CHECK(code_point <= 0x10FFFF);
    if (code_point != 0xFFFD && code_point != 0) {
      FUZZ_CHECK(BasicTokenizer::utf8chr(static_cast<int>(code_point)) == std::string(data + at, taken));
    }
  }
  // The same bytes as a NUL-terminated text in a buffer of exactly that size: a read past the
  // terminator is a heap overflow the address sanitizer reports.
  std::unique_ptr<char[]> terminated(new char[size + 1]);
  std::memcpy(terminated.get(), data, size);
  terminated[size] = '\0';
  for (size_t at = 0; at <= size; ++at) {
    unsigned int code_point = 0;
    const int taken = WideCharFromUtf8(&code_point, terminated.get() + at, nullptr);
    FUZZ_CHECK(taken >= 1 && taken <= 4 && static_cast<size_t>(taken) <= size + 1 - at);
  }
}

void check_pieces(const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    FUZZ_CHECK(!piece.empty());
    FUZZ_CHECK(piece.find(' ') == std::string::npos);
    FUZZ_CHECK(is_ascii(piece));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // encode writes the tokens of every text to standard output.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  char path[] = "/tmp/vandel-fuzz-vocab-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::abort();
  close(fd);
  {
    std::ofstream out(path);
    int id = 0;
    for (const char* special : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"}) out << special << ' ' << id++ << '\n';
    for (int c = 33; c < 127; ++c) {
      out << static_cast<char>(c) << ' ' << id++ << '\n';
      out << "##" << static_cast<char>(c) << ' ' << id++ << '\n';
    }
    for (const char* word : {"un", "##aff", "##able", "unaff", "hello", "world", "C3", "A9", "##ing"}) {
      out << word << ' ' << id++ << '\n';
    }
  }
  tokenizer = new BertTokenizer;
  tokenizer->add_vocab(path);
  std::remove(path);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const auto* data = reinterpret_cast<const char*>(bytes);
  const std::string text(data, size);

  check_decoder(data, size);

  const std::string ascii = ValidUtf8(text);
  FUZZ_CHECK(is_ascii(ascii) && ascii.size() >= size);
  FUZZ_CHECK(FormatUtf8(data, size).size() == 3 * size);

  BasicTokenizer basic;
  check_pieces(basic.tokenize(text));
  basic.lower_case = true;
  check_pieces(basic.tokenize(text));

  try {
    const std::string spaced = BasicTokenizer::_tokenize_chinese_chars(text);
    // Its output is re-encoded UTF-8, so it must pass again.
    BasicTokenizer::_tokenize_chinese_chars(spaced);
  } catch (const std::out_of_range&) {
  }
  try {
    FUZZ_CHECK(BasicTokenizer::_run_strip_accents(text).size() >= (text.empty() ? 0u : 1u));
  } catch (const std::range_error&) {
  }
  for (const std::string& piece : basic._run_split_on_punc(text)) FUZZ_CHECK(!piece.empty());
  FUZZ_CHECK(BasicTokenizer::_clean_text(text).size() <= size);
  const std::string trimmed = trim(text);
  FUZZ_CHECK(trimmed.size() <= size && ltrim(rtrim(text)) == trimmed);
  for (const std::string& field : whitespace_tokenize(text)) FUZZ_CHECK(field.find(' ') == std::string::npos);
  FUZZ_CHECK(split(text, ',').size() <= size);

  // First byte: strategy and flags; then the first text up to a '|', the second after it.
  if (size > 0) {
    static const char* const strategies[] = {"longest_first", "only_first", "only_second", "do_not_truncate", "bogus"};
    const auto control = static_cast<unsigned char>(data[0]);
    const std::string rest = text.substr(1);
    const size_t bar = rest.find('|');
    const std::string first = rest.substr(0, bar);
    const std::string second = bar == std::string::npos ? std::string() : rest.substr(bar + 1);
    const int max = control % 64 - 8;
    std::vector<long long> ids, mask, types;
    tokenizer->encode(first, second, ids, mask, types, max, strategies[control % 5], control & 0x80);
    FUZZ_CHECK(ids.size() == mask.size() && ids.size() == types.size());
    FUZZ_CHECK(max <= 0 || ids.size() >= static_cast<size_t>(max));
    for (const long long id : ids) FUZZ_CHECK(id >= 0 && id < 400);
  }
  return 0;
}
