// Writes the seeds of CheckpointFuzz into the folder given: each file of a saved set of the
// target's trainer (CheckpointSet.h), after the byte that picks it.
//   CheckpointSeeds tests/fuzz/seeds/checkpoints

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "CheckpointSet.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  char made[] = "/tmp/vandel-checkpoint-seeds-XXXXXX";
  if (!mkdtemp(made)) return 1;
  vandel::fuzz::CheckpointSet trainer;
  if (trainer.save(made, "seed") != 0) {
    std::fprintf(stderr, "%s\n", trainer.error().c_str());
    return 1;
  }
  const char* const names[] = {"tnet", "optim", "linp"};
  for (char part = 0; part < 3; ++part) {
    const std::string saved = std::string(made) + "/seed" + vandel::fuzz::kSuffixes[static_cast<int>(part)];
    std::ifstream in(saved, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::ofstream out(std::string(argv[1]) + "/" + names[static_cast<int>(part)], std::ios::binary);
    out << part << bytes;
    std::remove(saved.c_str());
    if (!out.good()) return 1;
  }
  std::remove(made);
  return 0;
}
