#pragma once
// Types that cross the engine's boundary. The host and the engine are built against the same
// standard library, so standard containers and std::function pass through unchanged.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

// One label value of a sample (a class index, a regression value, a survival time or event).
using Label = float;

// Parameter key to value text; numbers are parsed where they are used.
using VdParamMap = std::map<std::string, std::string>;

// Sample file paths and their labels, of equal length.
using VdDataSamples = std::pair<std::vector<std::string>, std::vector<Label>>;

// Progress messages: the engine passes the text fields of one message and goes on while the
// callback answers 0; any other answer asks it to stop. Called only on the host's thread.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-qualifiers"
using VdProgressCallback = std::function<int const(std::vector<std::string>)>;
#pragma GCC diagnostic pop

// One row per module with the keys "name", "sizes" and "parms".
using VdModelSummary = std::vector<std::map<std::string, std::string>>;

// The host's description of one data set. The host owns the record and every array it points to;
// a null pointer means that kind of input is absent. The built dataset keeps views into the
// tabular values, the per-row and per-column values and (unless they are survival labels, which
// are copied) the labels: those arrays must stay alive and unchanged until the data object is
// freed.
struct VdDataStruct {
  // Per image three byte planes of width × height bytes each.
  std::vector<std::vector<std::vector<unsigned char>>>* images = nullptr;
  // Per in-memory image: its width (columns), then its height (rows).
  std::vector<std::vector<int>>* image_sizes = nullptr;
  // One text per sample.
  std::vector<std::string>* texts = nullptr;
  // Image files, one per sample; read when `images` is null.
  std::vector<std::string>* image_paths = nullptr;
  size_t rows = 0;                              // rows of the tabular values and of the labels
  size_t columns = 0;                           // tabular values per row
  size_t label_columns = 0;                     // label values per row
  std::vector<float>* tabular = nullptr;        // rows × columns, row after row
  std::vector<Label>* labels = nullptr;         // rows × label_columns, row after row
  void* reserved_values = nullptr;              // not read by the engine
  std::vector<float>* row_values = nullptr;     // one value per row (row weights of the loss)
  std::vector<float>* column_values = nullptr;  // one value per tabular column
  std::string source_kind = "Picture";          // host-side description; not read by the engine
  bool reserved_flag = false;                   // not read by the engine
  bool augment = false;                         // take the augmentation settings from the data parameters
  bool index_target = false;                    // the target of a sample is its index instead of its labels
  bool shuffle = false;                         // build the random-order loader instead of the sequential one
  bool dataset_only = false;                    // build the dataset only, no loader
};
