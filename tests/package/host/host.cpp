// Drives the installed engine as a host does and exits 0 only when every answer is the expected one.

#include <iostream>
#include <string>

#include "Vandel.h"
#include "VdSampleLists.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (ok) return;
  std::cerr << "wrong: " << what << "\n";
  ++failures;
}

}  // namespace

int main() {
  VdDataHandle* data = nullptr;
  check(VdGetDataHandle(&data) == 0 && data != nullptr, "VdGetDataHandle gives a handle");

  const std::string key = "Batch Size";
  const std::string value = "7";
  std::string read;
  check(VdDataSetParam(data, &key, &value) == 0, "VdDataSetParam sets \"Batch Size\"");
  check(VdDataGetParam(data, &key, &read) == 0 && read == "7", "VdDataGetParam reads back 7");

  const std::string missing = "No Such Key";
  std::string error;
  check(VdDataSetParam(data, &missing, &value) == 1, "VdDataSetParam refuses an unknown key");
  check(VdDataGetException(data, &error) == 0 && error == "Data parameter No Such Key not found.",
        "VdDataGetException names the unknown key");
  check(VdFreeDataHandle(data) == 0, "VdFreeDataHandle");

  VdDataSamples samples{{"a/1.jpg", "b/2.jpg", "b/3.jpg"}, {0, 1, 1}};
  VdDataSamples first;
  VdDataSamples second;
  split_data(samples, 1.0, first, second);
  check(first.first.size() == 3 && first.second.size() == 3 && second.first.empty(),
        "split_data with ratio 1 puts every sample first");
  check(count_classes(samples.second) == 2, "count_classes counts two labels");

  if (failures == 0) std::cout << "host: every answer right\n";
  return failures == 0 ? 0 : 1;
}
