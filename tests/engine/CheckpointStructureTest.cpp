/*
 * Tests the check that reads a checkpoint archive's structure before libtorch loads it, and the
 * rule that a tensor's sizes, strides and offset must fit its storage. The helpers build pickles
 * out of single instructions, wrap them in a module, and pack that into an in-memory zip archive
 * whose other records are well formed, so that a refusal can be traced to the one thing a case
 * changes. An accepted archive yields the name of its main pickle record; a refused one throws
 * DamagedArchive with a text that the cases compare. The layout rule is called directly and
 * returns its fault as an optional text instead of throwing.
 */
#include "engine/CheckpointStructure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Expect.h"
#include "ZipEdit.h"

namespace vandel {
namespace {

using ::testing::HasSubstr;
using Numbers = std::vector<int64_t>;

// Element places worked by hand: the last element of sizes s and strides t from offset o is
// o + sum (s_d - 1) t_d.
TEST(TensorLayoutFault, TakesDenseTensorsWithinTheirStorageOnly) {
  struct Case {
    const char* what;
    Numbers sizes, strides;
    int64_t offset, elements;
    // No value here means that the layout must be accepted; the loop below branches on it.
    std::optional<std::string> fault;  // a part of it
  };
  // Several cases sit on a boundary. Sizes [2, 3] with strides [3, 1] end at element 1 * 3 + 2 * 1
  // = 5, so a storage of 6 fits and one of 5 does not. The interleaved case puts its elements at
  // 0, 3, 2, 5, 4 and 7, all distinct and within 8, and is still refused, so the rule is stricter
  // than having no shared element. The last two cases pass the range of int64_t: 2^40 * 2^40
  // elements, and a last place of 2^62 + 2^62 = 2^63.
  const Case cases[] = {
      {"contiguous", {2, 3}, {3, 1}, 0, 6, std::nullopt},
      {"transposed", {2, 3}, {1, 2}, 0, 6, std::nullopt},
      {"a slice with a gap", {2, 2}, {4, 1}, 0, 6, std::nullopt},
      {"no elements, strides past the storage", {0, 5}, {100, 1}, 0, 0, std::nullopt},
      {"a dimension of one with stride 0", {1, 4}, {0, 1}, 0, 4, std::nullopt},
      {"one element short", {2, 3}, {3, 1}, 0, 5, "reach element 5 of a storage of 5 elements"},
      {"offset one too far", {2, 3}, {3, 1}, 1, 6, "reach element 6 of a storage of 6 elements"},
      {"stride 254", {3, 8}, {8, 254}, 0, 24, "reach element 1794 of a storage of 24 elements"},
      {"a broadcast dimension", {3}, {0}, 0, 1, "overlaps itself"},
      {"interleaved strides", {3, 2}, {2, 3}, 0, 8, "overlaps itself or interleaves its dimensions"},
      {"a negative stride", {2}, {-1}, 1, 2, "has a negative size, stride or offset"},
      {"a negative offset", {2}, {1}, -1, 2, "has a negative size, stride or offset"},
      {"elements past any count",
       {int64_t{1} << 40, int64_t{1} << 40},
       {1, 1},
       0,
       1,
       "has more elements than a tensor can hold"},
      {"a place past any count", {2, 2}, {int64_t{1} << 62, int64_t{1} << 62}, 0, 1, "reaches past its storage ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto fault = tensor_layout_fault(c.sizes, c.strides, c.offset, c.elements);
    if (!c.fault) {
      // The streamed *fault is evaluated only when the expectation fails, which is when the
      // optional holds a text, so an accepted layout never dereferences an empty optional.
      EXPECT_EQ(fault, std::nullopt) << *fault;
      continue;
    }
    // A fatal assertion, because the next line dereferences the optional; when it fails, the cases
    // after this one do not run.
    ASSERT_TRUE(fault.has_value());
    EXPECT_THAT(*fault, HasSubstr(*c.fault));
  }
}

// Pickles written instruction by instruction, as libtorch's writer writes them.
std::string byte(int value) { return std::string(1, static_cast<char>(value)); }
// BININT1 carries one unsigned byte, so the value must lie in 0 to 255; the cast in byte() would
// silently drop higher bits. Element counts, sizes, strides and source offsets given to these
// helpers have to stay in that range.
std::string int1(int value) { return "K" + byte(value); }
// BINUNICODE: the length as four bytes, lowest first, then the characters with no terminator.
// text("w") is X 01 00 00 00 w, six bytes, which matters when counting the byte positions in the
// expected errors.
std::string text(const std::string& s) {
  std::string out = "X";
  for (int i = 0; i < 4; ++i) out += byte(static_cast<int>((s.size() >> (8 * i)) & 0xFF));
  return out + s;
}
// GLOBAL ends both of its names with a newline and stores no length, so a pickle cut before the
// second newline leaves a name without an end.
std::string global(const std::string& module, const std::string& name) { return "c" + module + "\n" + name + "\n"; }
// MARK, the numbers, then TUPLE, which collects what was pushed since the mark. An empty list
// gives "(t", the empty tuple.
std::string ints(const Numbers& numbers) {
  std::string out = "(";
  for (const auto n : numbers) out += int1(static_cast<int>(n));
  return out + "t";
}
// PROTO 2. These two bytes count in the positions that errors report, so the first instruction
// after them is at byte 2.
const std::string kProto = "\x80\x02";

// A float tensor of storage `key` (`elements` elements) with `sizes` and `strides`.
std::string tensor(const std::string& key, int elements, const Numbers& sizes, const Numbers& strides) {
  // The stack holds the rebuild function, then a marked tuple of its arguments: the storage,
  // offset 0, sizes, strides, requires_grad true (0x88) and an empty OrderedDict made by calling
  // the global with (). The inner tuple describes the storage and Q (BINPERSID) turns it into a
  // storage reference. The closing t ends the arguments and the last R makes the call. `elements`
  // is only what the pickle claims; the archive's record decides whether it is true.
  return global("torch._utils", "_rebuild_tensor_v2") + "((" + text("storage") + global("torch", "FloatStorage") +
         text(key) + text("cpu") + int1(elements) + "tQ" + int1(0) + ints(sizes) + ints(strides) + "\x88" +
         global("collections", "OrderedDict") + ")Rt" + "R";
}

// A module holding `value` under "w": GLOBAL __torch__ Module, (), NEWOBJ, {"w": value}, BUILD.
std::string module_of(const std::string& value) {
  return kProto + global("__torch__", "Module") + ")\x81}(" + text("w") + value + "ub.";
}

// A module archive in folder "a" with `data` for data.pkl, a storage "0" of 6 floats, and `more`.
std::string archive_of(const std::string& data, const std::vector<testing::ZipRecord>& more = {}) {
  testing::ZipArchive archive;
  // Storage 0 has 24 bytes, which is 6 floats of 4 bytes. A tensor helper call with another key or
  // element count therefore disagrees with the archive, which some cases rely on.
  archive.records = {
      testing::stored_record("a/data.pkl", data), testing::stored_record("a/data/0", std::string(24, '\0')),
      testing::stored_record("a/constants.pkl", kProto + ")."), testing::stored_record("a/version", "3\n")};
  // Extra records are appended and replace nothing, so passing a name already listed above would
  // give the archive two records of that name.
  archive.records.insert(archive.records.end(), more.begin(), more.end());
  return testing::write_zip(archive);
}

// The structure of a module archive of torch::serialize, or with `declarations_only` false of a
// TorchScript body.
std::string checked(const std::string& bytes, bool declarations_only = true) {
  return check_structure(CheckedArchive(bytes), declarations_only);
}

TEST(CheckStructure, TakesWhatLibtorchWritesAndNamesItsStructure) {
  // Sizes [2, 3] with strides [3, 1] fill the six floats of storage 0 exactly.
  const auto bytes = archive_of(module_of(tensor("0", 6, {2, 3}, {3, 1})));
  EXPECT_EQ(checked(bytes), "a/data.pkl");
}

// Structures libtorch's unpickler would index past its stacks with, or that name what no
// checkpoint holds: each refused naming the record, and the instruction's byte where it has one.
TEST(CheckStructure, RefusesAStructureLibtorchsUnpicklerCannotTakeSafely) {
  const auto good_tensor = tensor("0", 6, {2, 3}, {3, 1});
  // A tuple memoized and taken twice, 23 times over: 2^23 values unfolded.
  std::string doubling = kProto + "N";
  // Each round stores the top value in memo entry 0, fetches it again and pairs the two with
  // TUPLE2, so five bytes double the count. Reusing entry 0 keeps the memo at one entry. After 23
  // rounds 118 bytes stand for 8388608 values, past the limit of 4194304.
  for (int i = 0; i < 23; ++i) doubling += "q" + byte(0) + "h" + byte(0) + "\x86";
  struct Case {
    const char* what;
    std::string data;
    std::string error;
  };
  // The parenthesis stays open because the reason follows it; cases that end with ")" also pin the
  // byte position, the others leave it out.
  const std::string unreadable = "is damaged: its record a/data.pkl cannot be read (";
  // Positions name the byte where the faulty instruction starts, not where reading stopped. In the
  // cut name, the protocol takes bytes 0 to 1, the module global 2 to 19, four single-byte
  // instructions 20 to 23 and the text "w" 24 to 29, so the tensor's GLOBAL starts at 30, though
  // the cut is at 60. Operands holding zero bytes are built with an explicit length, since a plain
  // literal would end at the first zero; E8 03 00 00 is memo entry 1000.
  const Case cases[] = {
      {"no protocol", module_of(good_tensor).substr(2), unreadable + "it does not start as a pickle of protocol 2"},
      {"cut inside a name", module_of(good_tensor).substr(0, 60), unreadable + "a name has no end, at byte 30)"},
      {"cut inside an instruction", kProto + "K", unreadable + "it ends inside an instruction, at byte 2)"},
      {"a name of other characters", kProto + global("__torch__", "Mod ule") + ".",
       unreadable + "a name is no qualified Python name, at byte 2)"},
      {"a tuple without its mark", kProto + "Nt.", unreadable + "a container is closed without its mark, at byte 3)"},
      {"a tuple of values it lacks", kProto + "\x85.",
       unreadable + "an instruction takes more values than it has, at byte 2)"},
      {"a pop across a mark", kProto + "N(\x85.",
       unreadable + "an instruction takes more values than it has, at byte 4)"},
      {"a memo entry it lacks", kProto + "h" + byte(5) + ".", unreadable + "its memo has no entry 5, at byte 2)"},
      {"a memo entry out of turn", kProto + "Nr" + std::string("\xE8\x03\0\0", 4) + ".",
       unreadable + "a memo entry is numbered out of turn, at byte 3)"},
      {"an instruction of another writer", kProto + "S'x'\n.",
       unreadable + "instruction 83 is none that libtorch's writer writes, at byte 2)"},
      {"two values at the end", kProto + "NN.", unreadable + "it ends with other than one value"},
      {"bytes after the end", kProto + "N.N", unreadable + "bytes follow its end"},
      {"a dict key without a value", kProto + "}(Nu.", unreadable + "a dict is given a key without a value"},
      {"a memoized list filled", kProto + "]q" + byte(0) + "(Ne.",
       unreadable + "values are added to what is no open container"},
      {"a long text past the end", kProto + "X" + std::string("\xFF\xFF\xFF\x7F", 4) + "ab.",
       unreadable + "it ends inside an instruction"},
      {"a sparse tensor", kProto + global("torch._utils", "_rebuild_sparse_tensor") + ".",
       "is damaged: its record a/data.pkl holds torch._utils._rebuild_sparse_tensor, which no checkpoint of this "
       "engine holds"},
      {"a quantized storage", kProto + global("torch", "QInt8Storage") + ".",
       "is damaged: its record a/data.pkl holds torch.QInt8Storage, which no checkpoint of this engine holds"},
      {"a storage on a meta device",
       module_of(global("torch._utils", "_rebuild_tensor_v2") + "((" + text("storage") +
                 global("torch", "FloatStorage") + text("0") + text("meta") + int1(6) + "tQ" + int1(0) + ints({6}) +
                 ints({1}) + "\x88" + global("collections", "OrderedDict") + ")RtR"),
       "is damaged: its record a/data.pkl keeps a storage on a device libtorch does not load to"},
      {"a tensor of other arguments", module_of(global("torch._utils", "_rebuild_tensor_v2") + "(NtR"),
       unreadable + "a tensor is given in a form libtorch does not write for a dense tensor"},
      {"a call of what is no global", kProto + "N)R.", unreadable + "a call has nothing to call"},
      {"values that unfold too far", doubling + ".",
       "is damaged: its record a/data.pkl unfolds into more than 4194304 values"},
      {"a tensor past its storage", module_of(tensor("0", 6, {2, 3}, {3, 2})),
       "is damaged: its record a/data.pkl holds a tensor that reaches past its storage: sizes [2, 3], strides [3, 2] "
       "and storage offset 0 reach element 7 of a storage of 6 elements"},
      {"a storage larger than its record", module_of(tensor("0", 7, {7}, {1})),
       "is damaged: its record a/data.pkl gives the storage a/data/0 7 elements of 4 bytes; that record holds 24 "
       "bytes"},
      {"a storage of no record", module_of(tensor("1", 6, {6}, {1})),
       "is damaged: its record a/data.pkl names the record a/data/1, which the archive does not hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only data.pkl differs between the cases.
    EXPECT_THROWS_WITH(checked(archive_of(c.data)), DamagedArchive, HasSubstr(c.error));
  }
}

// The source positions beside the code: libtorch's reader indexes their string table with the
// numbers it reads, and quotes the code from a range.
TEST(CheckStructure, RefusesSourcePositionsPastTheirTextsOrTheirCode) {
  // ("FORMAT_WITH_STRING_TABLE", (texts...), ((offset, ((pieces, file, line), start, end), tag),))
  auto positions = [](const std::string& texts, const Numbers& pieces, int file, int start, int end) {
    // The pieces are a call of build_intlist on a list: EMPTY_LIST, MARK, the numbers, APPENDS
    // (e), then TUPLE and REDUCE. Each piece is an index into the string table, as is the file
    // number below.
    std::string list = global("torch.jit._pickle", "build_intlist") + "(](";
    for (const auto p : pieces) list += int1(static_cast<int>(p));
    list += "etR";
    const auto source = "(" + list + int1(file) + int1(1) + "t";
    const auto range = "(" + source + int1(start) + int1(end) + "t";
    const auto line = "(" + int1(0) + range + int1(0) + "t";
    // The first t closes the tuple of lines, here with a single line, and the second closes the
    // outer tuple of format name, texts and lines.
    return kProto + "(" + text("FORMAT_WITH_STRING_TABLE") + texts + "(" + line + "tt.";
  };
  const auto texts = "(" + text("def f():\n") + text("  return 1\n") + "t";  // 9 and 11 bytes
  auto with_positions = [](const std::string& debug) {
    // The module and its code record are ones the check accepts, so a refusal can only come from
    // the positions record beside the code.
    return archive_of(module_of(tensor("0", 6, {6}, {1})),
                      {testing::stored_record("a/code/__torch__.py", "class Module(Module):\n  w : Tensor\n"),
                       testing::stored_record("a/code/__torch__.py.debug_pkl", debug)});
  };
  // Pieces 0 and 1 join to 9 + 11 = 20 bytes of code, and a range may end exactly there.
  EXPECT_EQ(checked(with_positions(positions(texts, {0, 1}, 0, 0, 20))), "a/data.pkl");
  struct Case {
    const char* what;
    std::string debug;
    std::string error;
  };
  const std::string record = "is damaged: its record a/code/__torch__.py.debug_pkl ";
  // With two texts the valid indices are 0 and 1, so 2 is the first one refused, both as a piece
  // and as a file name. A range end of 21 is refused although the code record itself is 35 bytes
  // long: the bound is the text joined from the pieces. The last case names a storage in the form
  // data.pkl may use, which this record may not.
  const Case cases[] = {
      {"a piece past the texts", positions(texts, {0, 2}, 0, 0, 1),
       record + "holds source positions in a form libtorch does not write"},
      {"a file name past the texts", positions(texts, {0}, 2, 0, 1),
       record + "holds source positions in a form libtorch does not write"},
      {"a range past the code", positions(texts, {0, 1}, 0, 0, 21),
       record + "holds a source position past the end of its code"},
      {"a range ending before it starts", positions(texts, {0, 1}, 0, 5, 4),
       record + "holds a source position past the end of its code"},
      {"a table without lines", kProto + "(" + text("FORMAT_WITH_STRING_TABLE") + texts + "t.",
       record + "holds source positions in a form libtorch does not write"},
      {"a storage",
       kProto + "((" + text("storage") + global("torch", "FloatStorage") + text("0") + text("cpu") + int1(6) +
           "tQ\x85.",
       record + "cannot be read (it names a storage, which this record never holds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROWS_WITH(checked(with_positions(c.debug)), DamagedArchive, HasSubstr(c.error));
  }
}

// The code of a module archive of torch::serialize declares what its module holds, as libtorch
// writes it; anything else is refused naming the line before libtorch's compiler reads it. A
// TorchScript body's code is left to libtorch.
TEST(CheckStructure, TakesOnlyTheDeclarationsLibtorchWritesForAModuleArchive) {
  auto with_code = [](const std::string& code) {
    return archive_of(module_of(tensor("0", 6, {6}, {1})), {testing::stored_record("a/code/__torch__.py", code)});
  };
  // The accepted form includes a comma after the last name of a list, a quoted annotation name
  // that is no identifier, type arguments nested three deep and an empty last line.
  const std::string written =
      "class Module(Module):\n"
      "  __parameters__ = [\"weight\", \"bias\", ]\n"
      "  __buffers__ = []\n"
      "  __annotations__ = []\n"
      "  __annotations__[\"0x55da9872cae0\"] = __torch__.___torch_mangle_1.Module\n"
      "  weight : Tensor\n"
      "  betas : Tuple[float, float]\n"
      "  step : Optional[Dict[str, List[int]]]\n"
      "\n";
  EXPECT_EQ(checked(with_code(written)), "a/data.pkl");
  struct Case {
    const char* what;
    std::string line;
  };
  const Case cases[] = {
      {"a constant", "  w : Tensor = 3"},
      {"a final attribute", "  w : Final[int]"},
      {"an unknown type", "  w : Any"},
      {"a method", "  def forward(self, x):"},
      {"a class of another base", "class Module(object):"},
      {"a type nested too deep", "  w : List[List[List[List[List[int]]]]]"},
      {"an unclosed list of names", "  __parameters__ = [\"w\", "},
      {"a name with a quote", "  __annotations__[\"a\"b\"] = Tensor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto code = "class Module(Module):\n" + c.line + "\n";
    EXPECT_THROWS_WITH(checked(with_code(code)), DamagedArchive,
                       "is damaged: its record a/code/__torch__.py holds code no checkpoint of this engine holds, in "
                       "line 2");
    // The same archive passes once declarations are not required, which shows that the refusal
    // above came from the declaration rule and not from another part of the archive.
    EXPECT_EQ(checked(with_code(code), /*declarations_only=*/false), "a/data.pkl");
  }
  EXPECT_THROWS_WITH(checked(with_code("class Module(Module):")), DamagedArchive,
                     "is damaged: its record a/code/__torch__.py does not end its last line");
}

// What the load would read and the archive lacks, a record of libtorch's first layout, and a
// deflated record the load would unpack whole that its headers make larger than 64 MiB.
TEST(CheckStructure, RefusesMissingRecordsAnEarlierLayoutAndADeflatedRecordTooLargeToRead) {
  // Rewrites a valid archive less the record of exactly this name. A name that matches nothing
  // leaves the archive whole, and the expected throw then fails the test.
  auto without = [](const std::string& name) {
    auto archive = testing::read_zip(archive_of(module_of(tensor("0", 6, {6}, {1}))));
    archive.records.erase(
        std::remove_if(archive.records.begin(), archive.records.end(), [&](const auto& r) { return r.name == name; }),
        archive.records.end());
    return testing::write_zip(archive);
  };
  EXPECT_THROWS_WITH(checked(without("a/constants.pkl")), DamagedArchive,
                     "is damaged: it has no record a/constants.pkl");
  EXPECT_THROWS_WITH(checked(without("a/version")), DamagedArchive, "is damaged: it has no record a/version");
  // The record is named in capitals while the expected text has lower case, so the check must
  // recognize the name whatever its case here.
  EXPECT_THROWS_WITH(
      checked(archive_of(module_of(tensor("0", 6, {6}, {1})), {testing::stored_record("a/MODEL.json", "{}")})),
      DamagedArchive, "is not a checkpoint archive of this engine (it holds a model.json record)");
  // 65 MiB is 65 * 1048576 = 68157440 bytes, just over the limit of 64 MiB, 67108864. Deflated
  // zeros keep the archive itself small, so what counts is the unpacked size in the headers.
  const auto big =
      archive_of(module_of(tensor("0", 6, {6}, {1})), {testing::deflated_zeros("a/code/big.py", 65u << 20)});
  EXPECT_THROWS_WITH(checked(big), DamagedArchive,
                     "is too large to read: its record a/code/big.py unpacks to 68157440 bytes by its headers, more "
                     "than the 67108864 bytes a deflated record of a checkpoint may hold");
  // The same record where the load never reads it is only checked.
  const auto aside =
      archive_of(module_of(tensor("0", 6, {6}, {1})), {testing::deflated_zeros("a/extra/big", 65u << 20)});
  EXPECT_EQ(checked(aside), "a/data.pkl");
}

}  // namespace
}  // namespace vandel
