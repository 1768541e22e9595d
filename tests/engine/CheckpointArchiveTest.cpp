#include "engine/CheckpointArchive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/script.h>
#include <torch/torch.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Expect.h"
#include "ZipEdit.h"

namespace vandel {
namespace {

using ::testing::HasSubstr;

const char* const kNotAnArchive = "is not a checkpoint archive (cut short or damaged)";

std::string damaged(const std::string& record) {
  return "is damaged: its record " + record + " does not match its checksum";
}

// The check values of CRC-32 (as zlib computes them: python3 -c "import zlib; zlib.crc32(b'...')").
TEST(CheckpointArchive, ChecksumIsZipsCrc32) {
  EXPECT_EQ(checksum(""), 0u);
  EXPECT_EQ(checksum("123456789"), 0xCBF43926u);
  EXPECT_EQ(checksum("hello"), 0x3610A686u);
}

// A ZIP archive of stored records, laid out by hand after PKWARE's APPNOTE: local headers and
// data, the directory, then (as libtorch writes it) a ZIP64 end record and its locator, then the
// end record and its comment.
struct Entry {
  std::string name;
  std::string data;
  uint32_t crc;                 // of `data`, from zlib
  bool sizes_in_zip64 = false;  // sizes and offset given as 0xFFFFFFFF, the numbers in a ZIP64 field
  uint16_t method = 0;
  std::string local_name{};  // "" for `name`
};

void put(std::string& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string zip_of(const std::vector<Entry>& entries, const std::string& comment = "", bool zip64_end = true) {
  std::string out;
  std::vector<uint64_t> offsets;
  for (const auto& e : entries) {
    const auto& local_name = e.local_name.empty() ? e.name : e.local_name;
    offsets.push_back(out.size());
    put(out, 0x04034b50, 4);
    put(out, 20, 2);  // version needed
    put(out, 0, 2);   // flags
    put(out, e.method, 2);
    put(out, 0, 4);  // time and date
    put(out, e.crc, 4);
    put(out, e.data.size(), 4);
    put(out, e.data.size(), 4);
    put(out, local_name.size(), 2);
    put(out, 0, 2);
    out += local_name + e.data;
  }
  const uint64_t directory = out.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::string extra;
    if (e.sizes_in_zip64) {
      put(extra, 0x0001, 2);
      put(extra, 24, 2);
      put(extra, e.data.size(), 8);
      put(extra, e.data.size(), 8);
      put(extra, offsets[i], 8);
    }
    const uint64_t deferred = 0xFFFFFFFF;
    put(out, 0x02014b50, 4);
    put(out, 45, 2);  // made by
    put(out, 45, 2);  // needed
    put(out, 0, 2);
    put(out, e.method, 2);
    put(out, 0, 4);
    put(out, e.crc, 4);
    put(out, e.sizes_in_zip64 ? deferred : e.data.size(), 4);
    put(out, e.sizes_in_zip64 ? deferred : e.data.size(), 4);
    put(out, e.name.size(), 2);
    put(out, extra.size(), 2);
    put(out, 0, 2);  // comment
    put(out, 0, 2);  // disk
    put(out, 0, 2);  // internal attributes
    put(out, 0, 4);  // external attributes
    put(out, e.sizes_in_zip64 ? deferred : offsets[i], 4);
    out += e.name + extra;
  }
  const uint64_t directory_size = out.size() - directory;
  if (zip64_end) {
    const uint64_t end64 = out.size();
    put(out, 0x06064b50, 4);
    put(out, 44, 8);
    put(out, 45, 2);
    put(out, 45, 2);
    put(out, 0, 4);
    put(out, 0, 4);
    put(out, entries.size(), 8);
    put(out, entries.size(), 8);
    put(out, directory_size, 8);
    put(out, directory, 8);
    put(out, 0x07064b50, 4);
    put(out, 0, 4);
    put(out, end64, 8);
    put(out, 1, 4);
  }
  put(out, 0x06054b50, 4);
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, entries.size(), 2);
  put(out, entries.size(), 2);
  put(out, directory_size, 4);
  put(out, directory, 4);
  put(out, comment.size(), 2);
  return out + comment;
}

const Entry kHello{"a/hello", "hello", 0x3610A686};
const Entry kTensor{"a/data/0", "tensor bytes 0123", 0x70B553AE};

std::string flipped(std::string bytes, size_t at) {
  bytes[at] = static_cast<char>(~bytes[at]);
  return bytes;
}

TEST(CheckpointArchive, AWholeArchiveGivesItsComment) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string comment;
  };
  auto zip64_fields = kTensor;
  zip64_fields.sizes_in_zip64 = true;
  const Case cases[] = {
      {"no comment", zip_of({kHello, kTensor}), ""},
      {"a comment", zip_of({kHello, kTensor}, "Vandel checkpoint set _optim.pt=0badf00d"),
       "Vandel checkpoint set _optim.pt=0badf00d"},
      {"no ZIP64 end record", zip_of({kHello, kTensor}, "c", false), "c"},
      {"sizes in a ZIP64 field", zip_of({kHello, zip64_fields}), ""},
      {"no records", zip_of({}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CheckedArchive(c.bytes).comment(), c.comment);
  }
}

TEST(CheckpointArchive, RefusesBytesThatAreNoWholeArchive) {
  const auto whole = zip_of({kHello, kTensor}, "stamp");
  const auto tensor_at = whole.find("tensor bytes");
  auto zip64_fields = kTensor;
  zip64_fields.sizes_in_zip64 = true;
  const auto with_zip64_fields = zip_of({kHello, zip64_fields});
  auto misnamed = kTensor;
  misnamed.local_name = "a/data/1";
  auto compressed = kTensor;
  compressed.method = 12;  // bzip2, which libtorch cannot read either
  struct Case {
    const char* what;
    std::string bytes;
    std::string reason;
  };
  const Case cases[] = {
      {"empty", "", kNotAnArchive},
      {"a line of text", "a line of text\n", kNotAnArchive},
      {"cut to half", whole.substr(0, whole.size() / 2), kNotAnArchive},
      {"cut by one byte", whole.substr(0, whole.size() - 1), kNotAnArchive},
      {"bytes after its end", whole + "x", kNotAnArchive},
      {"its start cut off", whole.substr(10), kNotAnArchive},
      {"a local header of another name", zip_of({kHello, misnamed}), kNotAnArchive},
      {"an unknown method", zip_of({kHello, compressed}), kNotAnArchive},
      {"a record's byte inverted", flipped(whole, tensor_at + 3), damaged("a/data/0")},
      {"a byte inverted in a record with a ZIP64 field", flipped(with_zip64_fields, with_zip64_fields.find("tensor")),
       damaged("a/data/0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROWS_WITH(CheckedArchive{c.bytes}, DamagedArchive, c.reason);
  }
}

std::string saved(const torch::nn::Module& module) {
  std::ostringstream out;
  torch::serialize::OutputArchive archive;
  module.save(archive);
  archive.save_to(out);
  return out.str();
}

// libtorch's readers take an archive with a comment as they take it without: a host still loads
// a stamped final layer into a Linear, and a stamped module archive as a TorchScript module.
TEST(CheckpointArchive, LibtorchReadsAnArchiveWithAComment) {
  torch::manual_seed(3);
  torch::nn::Linear written(4, 2);
  auto bytes = saved(*written);
  EXPECT_EQ(CheckedArchive(bytes).comment(), "");
  set_archive_comment(bytes, "Vandel checkpoint set _linp.pt=12345678");
  EXPECT_EQ(CheckedArchive(bytes).comment(), "Vandel checkpoint set _linp.pt=12345678");

  torch::nn::Linear read(4, 2);
  std::istringstream in(bytes);
  torch::load(read, in);
  EXPECT_TRUE(torch::equal(read->weight, written->weight));
  EXPECT_TRUE(torch::equal(read->bias, written->bias));
  std::istringstream script_in(bytes);
  const auto as_script = torch::jit::load(script_in);
  EXPECT_TRUE(torch::equal(as_script.attr("weight").toTensor(), written->weight));

  EXPECT_THROWS_WITH(set_archive_comment(bytes, "again"), std::logic_error, HasSubstr("without a comment"));
  std::string text = "not an archive";
  EXPECT_THROWS_WITH(set_archive_comment(text, "stamp"), std::logic_error, HasSubstr("without a comment"));
}

// A tensor's bytes inverted in a libtorch archive: the directory is intact, the record is not.
TEST(CheckpointArchive, RefusesALibtorchArchiveWithATensorDamaged) {
  torch::nn::Linear layer(8, 4);
  {
    torch::NoGradGuard no_grad;
    layer->weight.copy_(torch::arange(32, torch::kFloat).reshape({4, 8}));
  }
  auto bytes = saved(*layer);
  const auto weight = layer->weight.contiguous();
  const std::string weight_bytes(static_cast<const char*>(weight.data_ptr()), weight.nbytes());
  const auto at = bytes.find(weight_bytes);
  ASSERT_NE(at, std::string::npos);
  for (size_t i = 0; i < 64; ++i) bytes[at + 32 + i] = static_cast<char>(~bytes[at + 32 + i]);
  EXPECT_THROWS_WITH(CheckedArchive{bytes}, DamagedArchive,
                     ::testing::AllOf(HasSubstr("is damaged: its record "), HasSubstr("/data/")));
}

// The records libtorch deflates are checked too, once unpacked. In this file of an earlier engine
// the record code/__torch__/___torch_mangle_1.py is deflated: its 123 bytes start at 2432 (offsets
// read with python3's zipfile).
TEST(CheckpointArchive, ChecksADeflatedRecordUnpacked) {
  const auto path = std::filesystem::path(VANDEL_FIXTURES_DIR) / "checkpoints" / "mlp_sgdagc_optim.pt";
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(bytes.size(), 5625u);
  EXPECT_EQ(CheckedArchive(bytes).comment(), "");
  EXPECT_THROWS_WITH(CheckedArchive{flipped(bytes, 2432 + 60)}, DamagedArchive,
                     damaged("mlp_sgdagc_optim/code/__torch__/___torch_mangle_1.py"));
}

// Records as libtorch's reader finds them, with their letters in either case: a name listed twice
// so is refused, and a record is found by either.
TEST(CheckpointArchive, FindsRecordsAsLibtorchDoesAndRefusesANameListedTwice) {
  testing::ZipArchive archive;
  archive.records = {testing::stored_record("Arch/Data.pkl", "x"), testing::stored_record("arch/data/0", "yz")};
  const auto bytes = testing::write_zip(archive);
  const CheckedArchive checked(bytes);
  ASSERT_NE(checked.find("arch/data.PKL"), nullptr);
  EXPECT_EQ(checked.find("arch/data.PKL")->name, "Arch/Data.pkl");
  EXPECT_EQ(checked.find("arch/data/0")->packed, "yz");
  EXPECT_EQ(checked.find("arch/data/1"), nullptr);
  archive.records.push_back(testing::stored_record("ARCH/DATA/0", "w"));
  EXPECT_THROWS_WITH(CheckedArchive{testing::write_zip(archive)}, DamagedArchive,
                     "is damaged: its record ARCH/DATA/0 is listed twice");
}

// The sizes a record's headers give are held to what it holds: a stored record of other sizes is
// named with both, a deflated one that unpacks past its size or short of it fails its checksum
// (the check stops where the size ends). Names with bytes no host can show are written out.
TEST(CheckpointArchive, HoldsEachRecordToTheSizeItsHeadersGive) {
  auto one = [](testing::ZipRecord record) {
    testing::ZipArchive archive;
    archive.records = {std::move(record)};
    return testing::write_zip(archive);
  };
  auto stored = testing::stored_record("a/x", "hello");
  stored.size = 10;
  EXPECT_THROWS_WITH(CheckedArchive{one(stored)}, DamagedArchive,
                     "is damaged: its record a/x holds 5 bytes; its headers give 10");
  auto longer = testing::deflated_zeros("a/zeros", 1 << 20);
  longer.size = 1000;
  EXPECT_THROWS_WITH(CheckedArchive{one(longer)}, DamagedArchive, damaged("a/zeros"));
  auto shorter = testing::deflated_zeros("a/zeros", 1 << 20);
  shorter.size = (1 << 20) + 1;
  EXPECT_THROWS_WITH(CheckedArchive{one(shorter)}, DamagedArchive, damaged("a/zeros"));
  const auto whole = testing::deflated_zeros("a/zeros", 64 << 20);
  EXPECT_EQ(CheckedArchive(one(whole)).records().at(0).size, uint64_t{64} << 20);
  auto odd_name = testing::stored_record(std::string("a/\xFF\x01\\"), "hello");
  odd_name.crc ^= 1;
  EXPECT_THROWS_WITH(CheckedArchive{one(odd_name)}, DamagedArchive, damaged("a/\\xFF\\x01\\x5C"));
}

// libtorch reads a file whose bytes 4 to 7 say "PTMF" as a module of another format, whatever
// follows: such a file is no checkpoint archive, nor one that does not start with its first record.
TEST(CheckpointArchive, RefusesAFileThatDoesNotStartWithItsFirstRecord) {
  testing::ZipArchive archive;
  archive.records = {testing::stored_record("a/x", "hello")};
  auto bytes = testing::write_zip(archive);
  EXPECT_EQ(CheckedArchive(bytes).records().size(), 1u);
  auto other_format = bytes;
  other_format.replace(4, 4, "PTMF");
  EXPECT_THROWS_WITH(CheckedArchive{other_format}, DamagedArchive, kNotAnArchive);
  auto moved = bytes;
  moved[0] = 'Q';
  EXPECT_THROWS_WITH(CheckedArchive{moved}, DamagedArchive, kNotAnArchive);
}

}  // namespace
}  // namespace vandel
