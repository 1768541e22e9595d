// Normalisers of JSON tokenizer definitions. Each case runs a normaliser in front of a model that
// encodes bytes as themselves, so the ids spell the normalised text. The expected texts were
// produced once by the published tokenizers library from the same definitions.

#include <gtest/gtest.h>

#include "TokenizerDefinitions.h"

namespace vandel::testing {
namespace {

struct NormalizerCase {
  const char* normalizer;
  std::string text;
  std::string normalized;
};

class NormalizerTest : public ::testing::TestWithParam<NormalizerCase> {};

TEST_P(NormalizerTest, RewritesTheTextBeforeTheModel) {
  const NormalizerCase& c = GetParam();
  const Json definition = tokenizer_definition(byte_model(), Json::parse(c.normalizer));
  EXPECT_EQ(as_bytes(encode(definition, c.text)), c.normalized) << c.normalizer;
}

INSTANTIATE_TEST_SUITE_P(Forms, NormalizerTest,
                         ::testing::Values(
                             // Composition joins the accent to its letter; the Angstrom sign becomes the letter.
                             NormalizerCase{R"({"type": "NFC"})", "e\u0301 \u212b A\u030a", "\u00e9 \u00c5 \u00c5"},
                             NormalizerCase{R"({"type": "NFD"})", "\u00e9 \ufb01", "e\u0301 \ufb01"},
                             NormalizerCase{R"({"type": "NFKC"})", "\ufb01 \u00b2 \u216b \uff76 e\u0301",
                                            "fi 2 XII \u30ab \u00e9"},
                             NormalizerCase{R"({"type": "NFKD"})", "\ufb01\u00e9 \u00bd", "fie\u0301 1\u20442"}));

INSTANTIATE_TEST_SUITE_P(
    CaseAndAccents, NormalizerTest,
    ::testing::Values(
        // Dotted capital I lower-cases to two characters; title-case letters have a lower form.
        NormalizerCase{R"({"type": "Lowercase"})", "HeLLo \u00c0\u00c9 \u03a3\u0391\u03a3 \u0130 \u01c5",
                       "hello \u00e0\u00e9 \u03c3\u03b1\u03c3 i\u0307 \u01c6"},
        // Only combining accents go: a precomposed letter keeps its accent without decomposition.
        NormalizerCase{R"({"type": "StripAccents"})", "e\u0301a\u0308 \u00e9", "ea \u00e9"},
        NormalizerCase{R"({"type": "Sequence", "normalizers": [{"type": "NFD"}, {"type": "StripAccents"}]})",
                       "Cr\u00e8me br\u00fbl\u00e9e", "Creme brulee"}));

INSTANTIATE_TEST_SUITE_P(
    Blanks, NormalizerTest,
    ::testing::Values(
        NormalizerCase{R"({"type": "Strip", "strip_left": true, "strip_right": true})", "  \t hi there \n\u3000",
                       "hi there"},
        NormalizerCase{R"({"type": "Strip", "strip_left": true, "strip_right": false})", "  hi  ", "hi  "},
        NormalizerCase{R"({"type": "Strip", "strip_left": false, "strip_right": true})", "  hi  ", "  hi"}));

INSTANTIATE_TEST_SUITE_P(
    Rewrites, NormalizerTest,
    ::testing::Values(NormalizerCase{R"({"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"})",
                                     "a b  c", "a\u2581b\u2581\u2581c"},
                      // A literal pattern: the dot is no wildcard.
                      NormalizerCase{R"({"type": "Replace", "pattern": {"String": "a.b"}, "content": "X"})",
                                     "a.b aab a.b", "X aab X"},
                      NormalizerCase{R"({"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "})",
                                     "a  b     c d", "a b c d"},
                      NormalizerCase{R"({"type": "Prepend", "prepend": "\u2581"})", "hi", "\u2581hi"},
                      NormalizerCase{R"({"type": "Sequence", "normalizers": [{"type": "Lowercase"},
                          {"type": "Replace", "pattern": {"Regex": "[aeiou]"}, "content": ""}]})",
                                     "EDUCATION", "dctn"}));

INSTANTIATE_TEST_SUITE_P(
    Bert, NormalizerTest,
    ::testing::Values(
        // Controls, format characters and U+FFFD vanish (NEL too: a control before it is a blank),
        // blanks become spaces, ideographs get spaces around them; with lower-casing on and
        // accents unset, accents go too.
        NormalizerCase{R"({"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true,
                          "strip_accents": null, "lowercase": true})",
                       std::string("H\u00e9llo") + '\0' + " W\u00f6rld\u00ad\t\u6771\u4eac\u200b!\ufffd\u0085x",
                       "hello world  \u6771  \u4eac !x"},
        NormalizerCase{R"({"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true,
                          "strip_accents": null, "lowercase": false})",
                       "H\u00e9llo \u6771", "H\u00e9llo  \u6771 "},
        NormalizerCase{R"({"type": "BertNormalizer", "clean_text": false, "handle_chinese_chars": false,
                          "strip_accents": true, "lowercase": false})",
                       "H\u00e9llo\001 \u6771", "Hello\001 \u6771"},
        NormalizerCase{R"({"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": false,
                          "strip_accents": false, "lowercase": true})",
                       "H\u00c9LLO\n\u6771", "h\u00e9llo \u6771"}));

}  // namespace
}  // namespace vandel::testing
