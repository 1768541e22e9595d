// libFuzzer target over checkpoint files, loaded as a host loads them. Each input is one byte that
// picks the file of the set (_tnet.pt, _optim.pt or _linp.pt, see CheckpointSet.h) and the bytes
// of that file. The target gives the file's stored records their checksums anew and the set's stamp
// for its comment, as someone who edits a file on purpose would, so that the fuzzer reaches past
// the checksums into what the records say; the file then takes its place in a set the target
// saved, which VdLoadModel loads into the target's trainer. A refusal is an error the engine
// reports, not a finding, as long as it names the file in printable text and leaves the trainer
// as it was; a load that succeeds gives a model that predicts finite values, and the saved set
// loads back after it.

#include <ATen/Parallel.h>
#include <stdlib.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CheckpointSet.h"
#include "FuzzCheck.h"

namespace {

vandel::fuzz::CheckpointSet* trainer = nullptr;
std::string folder;
std::string stamp;
std::vector<float> before;

uint64_t number(const std::string& bytes, size_t at, int width) {
  uint64_t value = 0;
  for (int i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void put(std::string& bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

bool fits(const std::string& bytes, uint64_t at, uint64_t length) {
  return at <= bytes.size() && bytes.size() - at >= length;
}

// The last end record of `bytes`, npos for none.
size_t end_record(const std::string& bytes) {
  for (size_t at = bytes.size() < 22 ? std::string::npos : bytes.size() - 22; at != std::string::npos; --at) {
    if (number(bytes, at, 4) == 0x06054b50) return at;
    if (at == 0) break;
  }
  return std::string::npos;
}

// `bytes` with `comment` for the comment of their last end record, and every stored record the
// directory lists within the bytes given the CRC-32 of its bytes in its entry and its local header.
// Bytes that hold no end record stay as they are.
std::string resealed(std::string bytes, const std::string& comment) {
  const auto end = end_record(bytes);
  if (end == std::string::npos) return bytes;
  bytes.resize(end + 22);
  put(bytes, end + 20, comment.size(), 2);
  bytes += comment;
  uint64_t at = number(bytes, end + 16, 4);
  for (uint64_t i = 0, entries = number(bytes, end + 10, 2); i < entries; ++i) {
    if (!fits(bytes, at, 46) || number(bytes, at, 4) != 0x02014b50) break;
    const uint64_t packed = number(bytes, at + 20, 4);
    const uint64_t local = number(bytes, at + 42, 4);
    if (number(bytes, at + 10, 2) == 0 && fits(bytes, local, 30)) {
      const uint64_t data = local + 30 + number(bytes, local + 26, 2) + number(bytes, local + 28, 2);
      if (fits(bytes, data, packed)) {
        const auto crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + data), static_cast<uInt>(packed));
        put(bytes, at + 16, crc, 4);
        put(bytes, local + 14, crc, 4);
      }
    }
    at += 46 + number(bytes, at + 28, 2) + number(bytes, at + 30, 2) + number(bytes, at + 32, 2);
  }
  return bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

bool is_printable(const std::string& text) {
  for (const char c : text)
    if (c < 0x20 || c >= 0x7F) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The engine writes its model summary to standard output.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  // One core per target, as the other targets take: libtorch would start a thread per core.
  at::set_num_threads(1);
  char made[] = "/tmp/vandel-fuzz-checkpoint-XXXXXX";
  FUZZ_CHECK(mkdtemp(made) != nullptr);
  folder = made;
  std::atexit([] { std::filesystem::remove_all(folder); });
  trainer = new vandel::fuzz::CheckpointSet();
  FUZZ_CHECK(trainer->save(folder, "good") == 0);
  FUZZ_CHECK(trainer->save(folder, "fuzz") == 0);
  const auto good = read_file(folder + "/good_linp.pt");
  const auto end = end_record(good);
  FUZZ_CHECK(end != std::string::npos);
  stamp = good.substr(end + 22);
  FUZZ_CHECK(trainer->predict(before) == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t part = data[0] % 3;
  const std::string path = folder + "/fuzz" + vandel::fuzz::kSuffixes[part];
  write_file(path, resealed(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), stamp));
  std::vector<float> outputs;
  if (trainer->load(folder, "fuzz") != 0) {
    const auto error = trainer->error();
    FUZZ_CHECK(is_printable(error));
    FUZZ_CHECK(error.find(path) != std::string::npos);
    FUZZ_CHECK(trainer->predict(outputs) == 0);
    FUZZ_CHECK(outputs == before);
  } else {
    FUZZ_CHECK(trainer->predict(outputs) == 0);
    for (const float value : outputs) FUZZ_CHECK(std::isfinite(value));
    FUZZ_CHECK(trainer->load(folder, "good") == 0);
  }
  write_file(path, read_file(folder + "/good" + vandel::fuzz::kSuffixes[part]));
  return 0;
}
