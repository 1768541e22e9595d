/*
 * Checks the word-piece tokenizer from vocabulary file to encoded row. A file goes through
 * read_vocab and add_vocab into the tokenizer's tables and the copy its word-piece step uses. A
 * text is then split by the basic step, cut into word pieces, truncated if it is one of a pair,
 * turned into ids and padded, while encode also prints the tokens. The steps are tested one by one
 * with tables of cases, then together, and last against a real vocabulary. Loading has to come
 * before encoding, and a failed load must leave the earlier vocabulary in use.
 */
#include "data/tokenizer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <fstream>
#include <stdexcept>

#include "Expect.h"
#include "RefusalWithin.h"
#include "TempDir.h"

namespace {

using Tokens = std::vector<std::string>;
using Ids = std::vector<long long>;
using vandel::testing::TempDirTest;
using vandel::testing::write_file;

// The vocabulary of the worked examples.
const char kHelloWorld[] = "[CLS] 101\n[SEP] 102\nhello 7\nworld 8\n";
// The UTF-8 byte-order mark, U+FEFF.
const std::string kMark = "\xEF\xBB\xBF";

// Writes vocabulary texts to files in the test's temporary folder and loads tokenizers from them.
class VocabularyTest : public TempDirTest {
 protected:
  // A second call with the same name overwrites the first file. That does no harm to a tokenizer
  // already loaded, which works from its own tables.
  std::string vocabulary(const std::string& lines, const std::string& name = "vocab.txt") {
    const std::string path = file(name);
    write_file(path, lines);
    return path;
  }
  BertTokenizer loaded(const std::string& lines) {
    BertTokenizer tokenizer;
    tokenizer.add_vocab(vocabulary(lines).c_str());
    return tokenizer;
  }
};

// Runs `encode`, keeping what it writes to standard output and standard error.
struct Encoded {
  Ids ids, mask, types;
  std::string out, err;
};

// Do not call this while the output is already being captured: GoogleTest allows one capture for
// each stream at a time.
Encoded encode(BertTokenizer& tokenizer, const std::string& first, const std::string& second, int max,
               const char* strategy, bool special) {
  Encoded e;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  tokenizer.encode(first, second, e.ids, e.mask, e.types, max, strategy, special);
  e.err = ::testing::internal::GetCapturedStderr();
  e.out = ::testing::internal::GetCapturedStdout();
  return e;
}

// --- vocabulary files -------------------------------------------------------------------------

struct VocabCase {
  // Becomes the last part of the test's name, so it has to be unique within its table and made of
  // letters and digits.
  std::string name;
  std::string lines;
  std::map<std::string, int> expected;
};

class ReadVocabTest : public VocabularyTest, public ::testing::WithParamInterface<VocabCase> {};

TEST_P(ReadVocabTest, ReadsLinesOfExactlyTwoBlankSeparatedFields) {
  const auto& c = GetParam();
  // Compares the whole map, so a line that should have been skipped shows up as an extra entry.
  EXPECT_EQ(read_vocab(vocabulary(c.lines).c_str()), c.expected);
}

// A line is split at each single blank, and it counts only with exactly two fields. "a  5" has
// three, the middle one empty, and is skipped; so is "z  -1". " 5" has two, an empty token and the
// id 5. A blank at the end adds no field, so "a 5 " still loads. The id is read from the front of
// its field, which is why "5x" gives 5 and the "\r" of a Windows line end does no harm.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadVocabTest,
    ::testing::Values(
        VocabCase{"WorkedExample", kHelloWorld, {{"[CLS]", 101}, {"[SEP]", 102}, {"hello", 7}, {"world", 8}}},
        VocabCase{"LastLineOfATokenWins", "hello 5\nhello 7\n", {{"hello", 7}}},
        VocabCase{"CarriageReturnIgnored", "a 5\r\nb 6\r\n", {{"a", 5}, {"b", 6}}},
        VocabCase{"EmptyToken", " 5\nb 6\n", {{"", 5}, {"b", 6}}},
        VocabCase{"ThreeFieldsSkipped", "a  5\n a 5\na 5 6\nb 6\n", {{"b", 6}}},
        VocabCase{"TrailingBlankAddsNoField", "a 5 \n", {{"a", 5}}},
        VocabCase{"OneFieldAndEmptyLinesSkipped", "\nlonely\n\nb 6\n\n", {{"b", 6}}},
        VocabCase{"NoFinalLineFeed", "a 1\nb 2", {{"a", 1}, {"b", 2}}},
        VocabCase{"TabInsideAToken", "a\tb 3\n", {{"a\tb", 3}}},
        VocabCase{"TrailingCharactersAfterTheDigits", "a 5x\n", {{"a", 5}}},
        VocabCase{"SignedAndExtremeIds", "x -4\ny 2147483647\nz  -1\n", {{"x", -4}, {"y", INT_MAX}}},
        VocabCase{"SharedAndSparseIds", "a 9\nb 9\nc 1000000\n", {{"a", 9}, {"b", 9}, {"c", 1000000}}},
        // A byte-order mark is skipped at the start of the file only; anywhere else its bytes are
        // part of a token like any others.
        VocabCase{"ByteOrderMarkAtTheStartSkipped", kMark + "[CLS] 1\r\nhello 7\r\n", {{"[CLS]", 1}, {"hello", 7}}},
        VocabCase{"ByteOrderMarkBeforeABlankLeavesTheEmptyToken", kMark + " 5\n", {{"", 5}}},
        VocabCase{"ByteOrderMarkAfterTheStartKept",
                  "a 1\n" + kMark + "b 2\n" + kMark + kMark + "c 3\n",
                  {{"a", 1}, {kMark + "b", 2}, {kMark + kMark + "c", 3}}},
        VocabCase{"OnlyTheFirstOfTwoMarksSkipped", kMark + kMark + "a 1\n", {{kMark + "a", 1}}}),
    [](const auto& info) { return info.param.name; });

// Vocabularies without a single usable line. They are refused as a whole, so there is no line
// number to expect.
struct BadVocabCase {
  std::string name;
  std::string lines;
};

class BadVocabTest : public VocabularyTest, public ::testing::WithParamInterface<BadVocabCase> {};

// Such a vocabulary would map every word to "[UNK]" and every id to 0 without a word of warning.
TEST_P(BadVocabTest, IsAnErrorNamingThePath) {
  // The message ends with the path, unlike the refusal of a single bad line, which goes on to name
  // the line and the reason.
  const std::string path = vocabulary(GetParam().lines);
  EXPECT_THROWS_WITH(read_vocab(path.c_str()), std::runtime_error, "Could not load " + path);
}

// Each line of the last case has three fields: "a  1" through its empty middle one, " 1 2" through
// its empty first one. Skipped lines alone do not make a vocabulary, just as an empty file does
// not.
INSTANTIATE_TEST_SUITE_P(Cases, BadVocabTest,
                         ::testing::Values(BadVocabCase{"OneTokenPerLine", "[PAD]\n[UNK]\n[CLS]\nhello\n"},
                                           BadVocabCase{"EmptyFile", ""}, BadVocabCase{"OnlyBlankLines", "\n\n\r\n"},
                                           BadVocabCase{"OnlySkippedLines", "a  1\nb 2 3\n 1 2\n"}),
                         [](const auto& info) { return info.param.name; });

// A folder needs a case of its own: on Linux opening one for reading can succeed, and the failure
// comes only with the first read.
TEST_F(VocabularyTest, MissingFileOrFolderIsAnErrorNamingThePath) {
  for (const std::string& path : {file("missing.txt"), dir().string()}) {
    BertTokenizer tokenizer;
    EXPECT_THROWS_WITH(tokenizer.add_vocab(path.c_str()), std::runtime_error, "Could not load " + path);
  }
}

// Opening a FIFO for reading would wait for a writer that never comes.
TEST_F(VocabularyTest, AFifoOrADeviceIsAnErrorNamingThePathWithoutWaiting) {
  const std::string fifo = file("vocab.fifo");
  // The mode lets the owner read and write, so a refusal cannot be put down to missing permission.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // /dev/zero opens at once but never ends and never holds a line feed, so reading a line from it
  // would go on until memory runs out.
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    // The helper returns the text of the error, or "no refusal" if the load went through, so one
    // comparison covers both. A load that hangs ends the test program after a second.
    EXPECT_EQ(vandel::testing::refusal_within_a_second("loading a special file",
                                                       [&] { BertTokenizer().add_vocab(path.c_str()); }),
              "Could not load " + path);
  }
}

// With the mark left in, "[CLS]" would be a token no text matches and get the padding id 0.
TEST_F(VocabularyTest, AByteOrderMarkAtTheStartGivesTheIdsOfTheFileWithoutIt) {
  const std::string lines = "[CLS] 1\n[SEP] 2\nhello 7\n";
  // Both calls write the same vocab.txt, one after the other. The first tokenizer has read its
  // file by the time the second overwrites it.
  BertTokenizer marked = loaded(kMark + lines);
  BertTokenizer plain = loaded(lines);
  const Encoded with_mark = encode(marked, "hello", "", 4, "only_first", true);
  // [CLS] 1, hello 7, [SEP] 2 and one padding 0. An unmatched "[CLS]" would put a 0 in front
  // instead of the 1.
  EXPECT_EQ(with_mark.ids, (Ids{1, 7, 2, 0}));
  EXPECT_EQ(with_mark.ids, encode(plain, "hello", "", 4, "only_first", true).ids);
  EXPECT_EQ(marked.token_ids, plain.token_ids);
}

// Files in which a line has two fields but no usable id. Such a line is an error, where a line
// with another number of fields is only skipped.
struct BadLineCase {
  std::string name;
  std::string lines;
  std::string refusal;  // after "Could not load <path>: "
};

class BadVocabLineTest : public VocabularyTest, public ::testing::WithParamInterface<BadLineCase> {};

// Lines count from 1, skipped and empty lines included; the tokenizer keeps the vocabulary it had.
TEST_P(BadVocabLineTest, IsRefusedNamingTheFileAndTheLine) {
  const auto& c = GetParam();
  // A good vocabulary is loaded first so that the last check can tell whether the refused one left
  // traces.
  BertTokenizer tokenizer = loaded(kHelloWorld);
  const std::string path = vocabulary(c.lines, "bad.txt");
  EXPECT_THROWS_WITH(tokenizer.add_vocab(path.c_str()), std::runtime_error,
                     "Could not load " + path + ": " + c.refusal);
  // Goes through encode, so both the ids and the copy of the vocabulary in the word-piece step
  // have to be the old ones.
  EXPECT_EQ(encode(tokenizer, "hello world", "", 4, "only_first", true).ids, (Ids{101, 7, 8, 102}));
}

// Both texts start with a blank because they follow "line N" in the expected message.
const char kNoId[] = " holds no id after its token; expected a whole number";
const char kOutside[] = " holds an id outside -2147483648 to 2147483647";

INSTANTIATE_TEST_SUITE_P(
    Cases, BadVocabLineTest,
    ::testing::Values(BadLineCase{"IdThatIsAWord", "hello 7\na x\n", std::string("line 2") + kNoId},
                      BadLineCase{"IdThatIsASign", "a -\n", std::string("line 1") + kNoId},
                      BadLineCase{"IdThatIsACarriageReturn", "a 1\n\nb 2\nc \r\n", std::string("line 4") + kNoId},
                      BadLineCase{"AfterSkippedLines", "one\nt w o\n\nx y\n", std::string("line 4") + kNoId},
                      BadLineCase{"FirstLineAfterAByteOrderMark", kMark + "a x\n", std::string("line 1") + kNoId},
                      BadLineCase{"IdAboveTheRange", "a 1\nb 2147483648\n", std::string("line 2") + kOutside},
                      BadLineCase{"IdBelowTheRange", "a -2147483649\n", std::string("line 1") + kOutside},
                      BadLineCase{"IdOfManyDigits", "a 99999999999999999999999\n", std::string("line 1") + kOutside}),
    [](const auto& info) { return info.param.name; });

// Covers three ways to fail: no file, a bad line and no usable line at all.
TEST_F(VocabularyTest, FailedLoadKeepsThePreviousVocabulary) {
  BertTokenizer tokenizer = loaded(kHelloWorld);
  EXPECT_THROW(tokenizer.add_vocab(file("missing.txt").c_str()), std::runtime_error);
  // The good line comes before the bad one on purpose. If entries went straight into the
  // tokenizer's table, "world" would now have the id 3 in place of 8.
  EXPECT_THROW(tokenizer.add_vocab(vocabulary("world 3\nbad id\n", "bad.txt").c_str()), std::runtime_error);
  EXPECT_THROW(tokenizer.add_vocab(vocabulary("one\nper\nline\n", "lines.txt").c_str()), std::runtime_error);
  EXPECT_EQ(encode(tokenizer, "hello world", "", 4, "only_first", true).ids, (Ids{101, 7, 8, 102}));
  // The word-piece step keeps its own copy of the vocabulary, and the two must not drift apart
  // after a failure.
  EXPECT_EQ(tokenizer.wordpiece.token_ids, tokenizer.token_ids);
}

// token_ids leads from token to id and id_tokens back. They need not mirror each other, because
// several tokens may share an id while the reverse table has room for one of them.
TEST_F(VocabularyTest, LoadingFillsBothTablesAndTheWordPieceCopy) {
  BertTokenizer tokenizer = loaded("b 1\na 1\nc 2\n");
  EXPECT_EQ(tokenizer.token_ids, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 2}}));
  // Of two tokens sharing an id, the later in token order holds.
  EXPECT_EQ(tokenizer.id_tokens, (std::map<int, std::string>{{1, "b"}, {2, "c"}}));
  EXPECT_TRUE(tokenizer.vocab_loaded);
  EXPECT_TRUE(tokenizer.basic_first);
  EXPECT_EQ(tokenizer.max_length, 512);
  EXPECT_EQ(tokenizer.wordpiece.token_ids, tokenizer.token_ids);
  // Loading sets this text; before the first load it is empty, as the next test shows.
  EXPECT_EQ(tokenizer.wordpiece.unknown_token, "[UNK]");
  EXPECT_EQ(tokenizer.wordpiece.max_word_chars, 100);

  // A second load replaces the vocabulary and only adds to the reverse table.
  tokenizer.add_vocab(vocabulary("d 2\ne 3\n", "second.txt").c_str());
  // Tokens of the first file are gone from here, so "a", "b" and "c" are unknown from now on.
  EXPECT_EQ(tokenizer.token_ids, (std::map<std::string, int>{{"d", 2}, {"e", 3}}));
  EXPECT_EQ(tokenizer.wordpiece.token_ids, tokenizer.token_ids);
  // Id 2 changes from "c" to "d" and 3 is new, but 1 still leads to "b", which the vocabulary no
  // longer holds. After a second load the reverse table can therefore name tokens that have no id.
  EXPECT_EQ(tokenizer.id_tokens, (std::map<int, std::string>{{1, "b"}, {2, "d"}, {3, "e"}}));
}

// The empty unknown_token shows that a tokenizer is not ready for use until a vocabulary is
// loaded.
TEST(BertTokenizerTest, StartsEmptyWithTheSpecialTokensKeptWhole) {
  const BertTokenizer tokenizer;
  EXPECT_TRUE(tokenizer.token_ids.empty());
  EXPECT_TRUE(tokenizer.id_tokens.empty());
  EXPECT_TRUE(tokenizer.wordpiece.token_ids.empty());
  EXPECT_EQ(tokenizer.wordpiece.unknown_token, "");
  EXPECT_FALSE(tokenizer.basic.lower_case);
  EXPECT_EQ(tokenizer.basic.keep_whole, (Tokens{"[UNK]", "[SEP]", "[PAD]", "[CLS]", "[MASK]"}));
}

// --- basic pipeline ---------------------------------------------------------------------------

struct BasicCase {
  // Also names the test, like the names in the other tables.
  std::string name;
  std::string text;
  bool lower_case;
  Tokens expected;
};

class BasicTokenizeTest : public ::testing::TestWithParam<BasicCase> {};

TEST_P(BasicTokenizeTest, SplitsIntoAsciiWordsAndPunctuation) {
  const auto& c = GetParam();
  BasicTokenizer tokenizer;
  // Lower-casing is a setting of the tokenizer object and has to be set before tokenize is called.
  tokenizer.lower_case = c.lower_case;
  EXPECT_EQ(tokenizer.tokenize(c.text), c.expected);
}

// Bytes outside ASCII are first written as percent codes and then split like other text. "é" is C3
// A9, becomes "%C3%A9" and ends as "%", "C3", "%", "A9", because "%" is punctuation. Lower-casing
// comes after that step, so it turns "C3" into "c3". The special tokens are matched by exact case:
// "[MASK]" stays whole, while "[Mask]" falls apart at its brackets. Words end at blanks; a tab
// inside a word stays in it, but a tab standing alone gives no token.
INSTANTIATE_TEST_SUITE_P(
    Cases, BasicTokenizeTest,
    ::testing::Values(
        BasicCase{"Words", "hello world", false, {"hello", "world"}},
        BasicCase{"PunctuationAndEmptyWords", "  Hello,  World! ", false, {"Hello", ",", "World", "!"}},
        BasicCase{"Apostrophe", "it's", false, {"it", "'", "s"}},
        BasicCase{"AccentIsPercentEncoded", "caf\xC3\xA9", false, {"caf", "%", "C3", "%", "A9"}},
        BasicCase{"CjkIsPercentEncoded",
                  "\xE4\xB8\xAD\xE6\x96\x87",
                  false,
                  {"%", "E4", "%", "B8", "%", "AD", "%", "E6", "%", "96", "%", "87"}},
        BasicCase{"InvalidUtf8", "x\xC3", false, {"x", "%", "C3"}},
        BasicCase{
            "SpecialTokensKeptWhole", "[MASK] and [mask] [CLS]", false, {"[MASK]", "and", "[", "mask", "]", "[CLS]"}},
        BasicCase{"TabStaysInsideAWord", "a\tb c", false, {"a\tb", "c"}},
        BasicCase{"NulBytesDropped", std::string("a\0b", 3), false, {"ab"}}, BasicCase{"Empty", "", false, {}},
        BasicCase{"OnlyBlanks", " \t ", false, {}}, BasicCase{"LowerCased", "HeLLo WORLD", true, {"hello", "world"}},
        BasicCase{"LowerCasingSparesSpecialTokens", "[MASK] [Mask]", true, {"[MASK]", "[", "mask", "]"}},
        BasicCase{"LowerCasingReachesPercentDigits", "Caf\xC3\xA9", true, {"caf", "%", "c3", "%", "a9"}}),
    [](const auto& info) { return info.param.name; });

// --- truncation -------------------------------------------------------------------------------

struct TruncateCase {
  // first and second are the lists before the call, the "_after" members what has to be left of
  // them. maximum applies to the two lists together.
  std::string name;
  Tokens first, second;
  std::string strategy;
  int maximum;
  Tokens first_after, second_after;
  bool warns;
};

class TruncateSequencesTest : public ::testing::TestWithParam<TruncateCase> {};

TEST_P(TruncateSequencesTest, RemovesTokensFromTheEnds) {
  // A copy, because truncation shortens the lists in place and the parameter itself is const.
  auto c = GetParam();
  ::testing::internal::CaptureStderr();
  BasicTokenizer::truncate_sequences(c.first, c.second, c.strategy.c_str(), c.maximum);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.first, c.first_after);
  EXPECT_EQ(c.second, c.second_after);
  // Compared in full, including the line end and the two blanks in the middle. A known strategy
  // has to stay silent.
  EXPECT_EQ(err, c.warns ? "invalid truncation strategy.  skipping trancation\n" : "");
}

// Three tokens each, so together they are six and start out as a tie.
const Tokens abc = {"a", "b", "c"};
const Tokens xyz = {"x", "y", "z"};

// With "longest_first" the longer list gives up its last token each time. For a limit of 4, the
// tie at 3 and 3 costs the second list "z", then the longer first list loses "c", leaving 2 and 2.
// A limit of 0 or less empties both lists and stops there. The one-sided strategies never touch
// the other list, so the limit may be missed: two tokens and three with a limit of 1 and
// "only_first" leave the three. Strategy names have to match exactly; an unknown one warns and
// changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, TruncateSequencesTest,
    ::testing::Values(
        // On a tie the second list loses a token.
        TruncateCase{"LongestFirstTie", abc, xyz, "longest_first", 4, {"a", "b"}, {"x", "y"}, false},
        TruncateCase{"LongestFirstTieByOne", abc, xyz, "longest_first", 5, abc, {"x", "y"}, false},
        TruncateCase{"LongestFirstEmptyFirst", {}, xyz, "longest_first", 1, {}, {"x"}, false},
        TruncateCase{
            "LongestFirstLongFirst", {"a", "b", "c", "d", "e"}, {"x"}, "longest_first", 3, {"a", "b"}, {"x"}, false},
        TruncateCase{"LongestFirstToNothing", {"a"}, {"x"}, "longest_first", 0, {}, {}, false},
        TruncateCase{"LongestFirstNegative", {"a"}, {"x"}, "longest_first", -2, {}, {}, false},
        TruncateCase{"LongestFirstWithinLimit", abc, xyz, "longest_first", 6, abc, xyz, false},
        TruncateCase{"OnlyFirst", abc, {"x", "y"}, "only_first", 3, {"a"}, {"x", "y"}, false},
        TruncateCase{"OnlyFirstEmpty", {}, xyz, "only_first", 1, {}, xyz, false},
        TruncateCase{"OnlyFirstRunsOut", {"a", "b"}, xyz, "only_first", 1, {}, xyz, false},
        TruncateCase{"OnlySecond", {"a", "b"}, xyz, "only_second", 3, {"a", "b"}, {"x"}, false},
        TruncateCase{"OnlySecondEmpty", abc, {}, "only_second", 1, abc, {}, false},
        TruncateCase{"DoNotTruncate", abc, xyz, "do_not_truncate", 1, abc, xyz, false},
        TruncateCase{"UnknownStrategy", abc, xyz, "longest-first", 1, abc, xyz, true},
        TruncateCase{"EmptyStrategy", abc, xyz, "", 1, abc, xyz, true},
        TruncateCase{"CaseMatters", abc, xyz, "Only_First", 1, abc, xyz, true}),
    [](const auto& info) { return info.param.name; });

// --- word pieces ------------------------------------------------------------------------------

struct WordpieceCase {
  // The cases share the vocabulary built in the test below, so text and expected pieces are to be
  // read against it.
  std::string name;
  std::string text;
  Tokens expected;
};

class WordpieceTokenizeTest : public ::testing::TestWithParam<WordpieceCase> {};

TEST_P(WordpieceTokenizeTest, TakesTheLongestPiecesFirst) {
  WordpieceTokenizer tokenizer;
  // The entries overlap so that a shorter match is at hand: "un" and "unaff" both start
  // "unaffable", and "##a" competes with "##able". An entry beginning with "##" can only continue
  // a word.
  tokenizer.add_vocab(
      {{"un", 1}, {"##aff", 2}, {"##able", 3}, {"unaff", 4}, {"a", 5}, {"##a", 6}, {std::string(101, 'b'), 7}});
  EXPECT_EQ(tokenizer.tokenize(GetParam().text), GetParam().expected);
}

// "unaffable" takes "unaff" over "un" and then "##able". "unaffx" finds "unaff" too, but nothing
// covers the "x", so the whole word becomes one "[UNK]" and the piece already found is dropped.
// "able" fails in the same way: "##able" cannot start a word, and after "a" nothing matches "ble".
// Only blanks separate words, so a tab inside one makes it unknown, and no case is folded here.
INSTANTIATE_TEST_SUITE_P(Cases, WordpieceTokenizeTest,
                         ::testing::Values(WordpieceCase{"LongestMatchFirst", "unaffable", {"unaff", "##able"}},
                                           WordpieceCase{"WholeWord", "un", {"un"}},
                                           WordpieceCase{"Continuation", "unable", {"un", "##able"}},
                                           WordpieceCase{"NoMatchAtTheStart", "xunaff", {"[UNK]"}},
                                           WordpieceCase{"PiecesFoundSoFarDropped", "unaffx", {"[UNK]"}},
                                           WordpieceCase{"ContinuationIsNoStart", "able", {"[UNK]"}},
                                           WordpieceCase{
                                               "SeveralWords", "unaffable  un xx", {"unaff", "##able", "un", "[UNK]"}},
                                           WordpieceCase{"Empty", "", {}}, WordpieceCase{"OnlyBlanks", "   ", {}},
                                           WordpieceCase{"TabInsideAWord", "un\tun", {"[UNK]"}},
                                           WordpieceCase{"CaseMatters", "UN", {"[UNK]"}}),
                         [](const auto& info) { return info.param.name; });

// The length is checked before the vocabulary is consulted, so a long word is unknown even when it
// is an entry.
TEST(WordpieceLimitTest, SplitsAHundredBytesButNotAHundredAndOne) {
  WordpieceTokenizer tokenizer;
  tokenizer.add_vocab({{"a", 5}, {"##a", 6}, {std::string(101, 'b'), 7}});
  Tokens hundred = {"a"};
  // One starting piece and 99 continuations cover the 100 bytes.
  hundred.insert(hundred.end(), 99, "##a");
  EXPECT_EQ(tokenizer.tokenize(std::string(100, 'a')), hundred);
  EXPECT_EQ(tokenizer.tokenize(std::string(101, 'a')), Tokens{"[UNK]"});
  // Too long even though the vocabulary holds it.
  EXPECT_EQ(tokenizer.tokenize(std::string(101, 'b')), Tokens{"[UNK]"});
}

// The basic step has to come first: without it "unaffable," would be one word with a comma that no
// piece covers, and so would be unknown as a whole.
TEST_F(VocabularyTest, BertTokenizeRunsTheBasicStepsBeforeTheWordPieces) {
  BertTokenizer tokenizer = loaded("un 1\n##aff 2\n##able 3\nunaff 4\n, 5\n! 6\n");
  EXPECT_EQ(tokenizer.tokenize("unaffable, unable!"), (Tokens{"unaff", "##able", ",", "un", "##able", "!"}));
  // Five parts arrive from the basic step, "caf", "%", "C3", "%" and "A9", and each turns into its
  // own "[UNK]". The text "[UNK]" is used although this vocabulary has no such entry.
  EXPECT_EQ(tokenizer.tokenize("caf\xC3\xA9"), (Tokens{"[UNK]", "[UNK]", "[UNK]", "[UNK]", "[UNK]"}));
}

// "Hello" gives 0, not the 100 of "[UNK]". This function does not replace tokens; the word-piece
// step has done that before the ids are looked up. A 0 in the ids can therefore mean a missing
// token as well as padding.
TEST_F(VocabularyTest, IdsOfMissingTokensAreZero) {
  BertTokenizer tokenizer = loaded("hello 7\n[UNK] 100\n");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(tokenizer.convert_tokens_to_ids({"hello", "[CLS]", "[UNK]", "Hello", ""}), (Ids{7, 0, 100, 0, 0}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // Looking up missing tokens must not add them, as operator[] of std::map would.
  EXPECT_EQ(tokenizer.token_ids.size(), 2u);
}

// The limit itself is still quiet: 512 ids print nothing and 513 print the warning. The ids are
// not cut, so the caller receives all 513.
TEST_F(VocabularyTest, WarnsWithoutLineEndAboveFiveHundredTwelveIds) {
  BertTokenizer tokenizer = loaded(kHelloWorld);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(tokenizer.convert_tokens_to_ids(Tokens(512, "hello")).size(), 512u);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(tokenizer.convert_tokens_to_ids(Tokens(513, "world")), Ids(513, 8));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Token indices sequence length is longer than the specified maximum");
}

// --- encoding ---------------------------------------------------------------------------------

struct EncodeCase {
  // The name is followed by the arguments of encode, the three expected lists and the printed
  // text.
  std::string name;
  std::string first, second;
  int max;
  std::string strategy;
  bool special;
  Ids ids, mask, types;
  // The tokens as encode prints them, each followed by a blank. The line end is left out here and
  // added in the test.
  std::string line;
  // Has a default so that only the case with an unknown strategy for a pair needs to set it.
  bool warns = false;
};

class EncodeTest : public VocabularyTest, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(EncodeTest, FillsIdsMaskAndTypes) {
  const auto& c = GetParam();
  BertTokenizer tokenizer = loaded(kHelloWorld);
  const Encoded e = encode(tokenizer, c.first, c.second, c.max, c.strategy.c_str(), c.special);
  EXPECT_EQ(e.ids, c.ids);
  EXPECT_EQ(e.mask, c.mask);
  EXPECT_EQ(e.types, c.types);
  // encode prints its token line on each call, even when there are no tokens; then only the line
  // end remains.
  EXPECT_EQ(e.out, c.line + "\n");
  EXPECT_EQ(e.err, c.warns ? "invalid truncation strategy.  skipping trancation\n" : "");
}

// Pairs are cut to max - 3 tokens even without the outer special tokens. In
// "PairOnlySecondToNothing" that leaves room for 2, so all three tokens of the second text go and
// the [SEP] between the texts stays. Types are 0 up to and including that [SEP], 1 for the second
// text with its own [SEP], and 0 for padding. A max below the number of ids adds no padding and
// cuts nothing further. The mask separates an unknown word's 0 from a padding 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeTest,
    ::testing::Values(
        EncodeCase{"Special",
                   "hello world",
                   "",
                   8,
                   "only_first",
                   true,
                   {101, 7, 8, 102, 0, 0, 0, 0},
                   {1, 1, 1, 1, 0, 0, 0, 0},
                   Ids(8, 0),
                   "[CLS] hello world [SEP] "},
        EncodeCase{"NoSpecial",
                   "hello world",
                   "",
                   8,
                   "only_first",
                   false,
                   {7, 8, 0, 0, 0, 0, 0, 0},
                   {1, 1, 0, 0, 0, 0, 0, 0},
                   Ids(8, 0),
                   "hello world "},
        EncodeCase{"PairNoSpecial",
                   "hello",
                   "world hello",
                   8,
                   "only_first",
                   false,
                   {7, 102, 8, 7, 0, 0, 0, 0},
                   {1, 1, 1, 1, 0, 0, 0, 0},
                   {0, 0, 1, 1, 0, 0, 0, 0},
                   "hello [SEP] world hello "},
        EncodeCase{"PairSpecial",
                   "hello",
                   "world",
                   8,
                   "only_first",
                   true,
                   {101, 7, 102, 8, 102, 0, 0, 0},
                   {1, 1, 1, 1, 1, 0, 0, 0},
                   {0, 0, 0, 1, 1, 0, 0, 0},
                   "[CLS] hello [SEP] world [SEP] "},
        // 3 + 2 pieces cut to max - 3 = 3: the first list loses one, then on the tie the second.
        EncodeCase{"PairLongestFirst",
                   "hello world hello",
                   "world world",
                   6,
                   "longest_first",
                   true,
                   {101, 7, 8, 102, 8, 102},
                   Ids(6, 1),
                   {0, 0, 0, 0, 1, 1},
                   "[CLS] hello world [SEP] world [SEP] "},
        EncodeCase{"PairOnlySecondToNothing",
                   "hello world",
                   "world hello world",
                   5,
                   "only_second",
                   false,
                   {7, 8, 102, 0, 0},
                   {1, 1, 1, 0, 0},
                   Ids(5, 0),
                   "hello world [SEP] "},
        EncodeCase{"PairOnlyFirst",
                   "hello world hello",
                   "world",
                   5,
                   "only_first",
                   true,
                   {101, 7, 102, 8, 102},
                   Ids(5, 1),
                   {0, 0, 0, 1, 1},
                   "[CLS] hello [SEP] world [SEP] "},
        EncodeCase{"PairUnknownStrategy",
                   "hello world",
                   "hello",
                   4,
                   "bogus",
                   false,
                   {7, 8, 102, 7},
                   Ids(4, 1),
                   {0, 0, 0, 1},
                   "hello world [SEP] hello ",
                   true},
        // A single text is never truncated, whatever the strategy.
        EncodeCase{"LongerThanMax",
                   "hello world hello world",
                   "",
                   3,
                   "bogus",
                   true,
                   {101, 7, 8, 7, 8, 102},
                   Ids(6, 1),
                   Ids(6, 0),
                   "[CLS] hello world hello world [SEP] "},
        EncodeCase{"MaxZero", "hello", "", 0, "only_first", false, {7}, {1}, {0}, "hello "},
        EncodeCase{"MaxNegative", "hello", "", -5, "only_first", false, {7}, {1}, {0}, "hello "},
        EncodeCase{"UnknownWordGetsIdZero",
                   "hello there",
                   "",
                   6,
                   "only_first",
                   true,
                   {101, 7, 0, 102, 0, 0},
                   {1, 1, 1, 1, 0, 0},
                   Ids(6, 0),
                   "[CLS] hello [UNK] [SEP] "},
        EncodeCase{"PunctuationAndAccent",
                   "hello,caf\xC3\xA9",
                   "",
                   4,
                   "only_first",
                   false,
                   {7, 0, 0, 0, 0, 0, 0},
                   Ids(7, 1),
                   Ids(7, 0),
                   "hello [UNK] [UNK] [UNK] [UNK] [UNK] [UNK] "},
        EncodeCase{"EmptyTexts", "", "", 3, "only_first", true, {101, 102, 0}, {1, 1, 0}, Ids(3, 0), "[CLS] [SEP] "},
        EncodeCase{"EmptyWithoutSpecial", " ", "", 2, "only_first", false, {0, 0}, {0, 0}, {0, 0}, ""}),
    [](const auto& info) { return info.param.name; });

// A caller that reuses its vectors has to clear mask and types itself, or they grow out of step
// with ids.
TEST_F(VocabularyTest, EncodeAppendsToMaskAndTypesButReplacesIds) {
  BertTokenizer tokenizer = loaded(kHelloWorld);
  // ids starts longer than the result and types starts with an entry, so replacing and appending
  // can be told apart.
  Ids ids = {55, 55, 55, 55}, mask, types = {9};
  ::testing::internal::CaptureStdout();
  tokenizer.encode("hello", "", ids, mask, types, 3, "only_first", false);
  tokenizer.encode("world", "", ids, mask, types, 3, "only_first", false);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ids, (Ids{8, 0, 0}));
  EXPECT_EQ(mask, (Ids{1, 0, 0, 1, 0, 0}));
  // The 9 from before the calls comes first, followed by three zeros for each call, seven entries
  // in all.
  EXPECT_EQ(types, (Ids{9, 0, 0, 0, 0, 0, 0}));
}

// Since the warning has no line end, it runs straight into the token line. Anything that reads
// this output line by line sees both as one.
TEST_F(VocabularyTest, EncodeWarnsRightBeforeTheTokenLineAboveFiveHundredTwelveIds) {
  BertTokenizer tokenizer = loaded(kHelloWorld);
  std::string words;
  // 511 words and the two special tokens make 513 ids, one above the limit.
  for (int i = 0; i < 511; ++i) words += "hello ";
  std::string line = "[CLS] " + words + "[SEP] \n";
  // 510 words and the two special tokens are 512 ids: no warning yet.
  const Encoded at_limit = encode(tokenizer, words.substr(6), "", 8, "only_first", true);
  // substr(6) takes off one "hello " of six characters. The max of 8 plays no part, because a
  // single text is not cut.
  EXPECT_EQ(at_limit.ids.size(), 512u);
  EXPECT_EQ(at_limit.out, "[CLS] " + words.substr(6) + "[SEP] \n");
  // The second call uses the same tokenizer, so the warning depends on the text's own count and
  // not on earlier calls.
  const Encoded above = encode(tokenizer, words, "", 8, "only_first", true);
  EXPECT_EQ(above.ids.size(), 513u);
  EXPECT_EQ(above.out, "Token indices sequence length is longer than the specified maximum" + line);
}

// "[mask]" is not in the list of tokens kept whole, so it turns into "[", "mask" and "]" with the
// ids 10, 9 and 11, while "[MASK]" gives 103. The brackets and the lower-case word have entries
// here so that the split shows in the ids.
TEST_F(VocabularyTest, EncodeKeepsMaskWholeAndSplitsItsLowerCaseForm) {
  BertTokenizer tokenizer = loaded("[MASK] 103\nhello 7\nmask 9\n[ 10\n] 11\n");
  EXPECT_EQ(encode(tokenizer, "hello [MASK] [mask]", "", 0, "only_first", false).ids, (Ids{7, 103, 10, 9, 11}));
}

// --- a real vocabulary ------------------------------------------------------------------------

// The published BERT base uncased vocabulary lists one token per line, its id being the line
// number from 0; the test converts it to "token id" lines. The expected ids are the ones the
// published tokenizer gives for these texts (checked against the line numbers of the tokens in the
// vocabulary). That tokenizer lower-cases by itself; this one leaves it to its caller, so the
// texts are already lower case.
class RealVocabularyTest : public VocabularyTest {
 protected:
  // A fatal failure here keeps the test body from running, so a missing fixture is reported as
  // such and not as wrong ids.
  void SetUp() override {
    std::ifstream in(std::string(VANDEL_FIXTURES_DIR) + "/tokenizers/bert-base-uncased-vocab.txt");
    ASSERT_TRUE(in) << "missing vocabulary fixture";
    std::string lines, token;
    // The number rises for each line read, so the ids stay equal to the line numbers: the first
    // token gets 0.
    for (int id = 0; std::getline(in, token); ++id) lines += token + " " + std::to_string(id) + "\n";
    converted_ = vocabulary(lines, "bert-ids.txt");
  }
  std::string converted_;
};

// Each line holds a single field and would be skipped, which leaves no entry and makes the load
// fail. This is why SetUp converts the file first.
TEST_F(RealVocabularyTest, TheOneTokenPerLineFileItselfDoesNotLoad) {
  const std::string original = std::string(VANDEL_FIXTURES_DIR) + "/tokenizers/bert-base-uncased-vocab.txt";
  BertTokenizer tokenizer;
  EXPECT_THROW(tokenizer.add_vocab(original.c_str()), std::runtime_error);
}

TEST_F(RealVocabularyTest, ReproducesThePublishedTokenizer) {
  BertTokenizer tokenizer;
  tokenizer.add_vocab(converted_.c_str());
  // Shows that the conversion lost nothing: a token containing a blank would have made three
  // fields and been skipped, and a repeated one would have been merged.
  EXPECT_EQ(tokenizer.token_ids.size(), 30522u);
  // The expected ids include 101 and 102 at the ends, the special tokens that encode adds. In the
  // price "$3.50" the basic step splits at the punctuation, giving 1002, 1017, 1012 and 2753 for
  // "$", "3", "." and "50".
  const struct {
    std::string text;
    Ids ids;
  } cases[] = {
      {"hello, my dog is cute", {101, 7592, 1010, 2026, 3899, 2003, 10140, 102}},
      // una ##ffa ##ble: the longest first piece wins over "un".
      {"unaffable", {101, 14477, 20961, 3468, 102}},
      {"the quick brown fox jumps over the lazy dog.",
       {101, 1996, 4248, 2829, 4419, 14523, 2058, 1996, 13971, 3899, 1012, 102}},
      // token ##ization isn ' t hard !
      {"tokenization isn't hard!", {101, 19204, 3989, 3475, 1005, 1056, 2524, 999, 102}},
      {"supercalifragilisticexpialidocious",
       {101, 3565, 9289, 10128, 29181, 24411, 4588, 10288, 19312, 21273, 10085, 6313, 102}},
      {"in 1998, 42 people paid $3.50 for embeddings",
       {101, 1999, 2687, 1010, 4413, 2111, 3825, 1002, 1017, 1012, 2753, 2005, 7861, 8270, 4667, 2015, 102}},
      {"the [MASK] sat on the mat", {101, 1996, 103, 2938, 2006, 1996, 13523, 102}},
  };
  for (const auto& c : cases) {
    // A max of 0 keeps padding out, so the lists can be compared with the ids of the text alone.
    Encoded e = encode(tokenizer, c.text, "", 0, "only_first", true);
    EXPECT_EQ(e.ids, c.ids) << c.text;
  }
  // Walked through the vocabulary by hand: it holds no upper-case letter, so "QQ" is "[UNK]" (100);
  // padding is 0. Non-ASCII text is percent-encoded first, so "caf\xC3\xA9" becomes caf (24689),
  // % (1003), C3 ("[UNK]"), %, A9 ("[UNK]"), where the published tokenizer strips the accent.
  EXPECT_EQ(encode(tokenizer, "hello QQ", "", 6, "only_first", false).ids, (Ids{7592, 100, 0, 0, 0, 0}));
  // The hexadecimal digits stay in upper case, as nothing lower-cases after the percent encoding
  // here, and so both miss the vocabulary.
  EXPECT_EQ(encode(tokenizer, "caf\xC3\xA9", "", 0, "only_first", false).ids, (Ids{24689, 1003, 100, 1003, 100}));
}

}  // namespace
