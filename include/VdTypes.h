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
// callback answers 0; any other answer asks it to stop. Called only on the host's thread, during
// the call that was given the callback. Numbers are decimal texts; a set's samples are the count
// that VdDataSetNum or VdGetDataFromFiles gave it; a percentage is 100 x rows so far / expected
// rows, each taken as a float ("inf" when the set counts no samples).
//
// VdBuildLoader, while it builds the data set: {done, total}, the count so far and the count of
// the kind being read. Image files: after every 1000th file ({"1000", "2500"}, {"2000", "2500"};
// fewer than 1000 files send none). Images handed over as planes: after the images of index 0,
// 1000, 2000, ... ({"0", "2500"} first). Texts: after every text, counted from 1. A non-zero
// answer ends the build with result 1 ("Data set build stopped by the progress callback (answer
// <n>)"). VdGetDataFromFiles sends none.
//
// VdTrain, "Train" after every training batch (a batch of one row is skipped and sends none) and
// "Valid" after every batch of the validation pass that follows each epoch (when a validation set
// with samples is given). 7 + 2 x responses fields:
//   0  "Train" or "Valid"
//   1  the epoch, from 0
//   2  batches of this pass so far, this one included (1 for the first)
//   3  rows of this batch (with "Mixup Portion", its mixed rows too)
//   4  rows of this pass so far, this batch included
//   5  the rows the pass expects: "Train" the training set's samples x (1 + "Mixup Portion"),
//      truncated; "Valid" the validation set's samples
//   6  the percentage, six decimals ("25.000000")
//   then per response i, in the order of "Response Type":
//   7 + 2i  the mean of its batch losses so far (the loss its type's "... Loss" setting names);
//           "nan" until a batch counts: a batch whose optimizer step was skipped (a loss or
//           gradient that is not finite) adds its rows and metric but not its loss
//   8 + 2i  its metric summed over the rows so far, divided by those rows:
//           "Nominal"     the share of rows whose largest output is the label: the accuracy
//           "Binary"      the share of rows where (output >= 0) agrees with (label >= 0.5): the
//                         accuracy of the output read as a logit
//           "Continuous"  the sum of output x label, divided by the rows: the mean product of
//                         prediction and label, not an accuracy and not an error (for a good fit
//                         it nears the mean square of the labels)
// The mixed model ("Tabular Model" 4) fits the whole set at once: one "Train" and, with a
// validation set, one "Valid" message per epoch, batch 1, with the set's rows as rows of the batch
// and rows so far.
//
// VdTrain, "Predict" after every batch of the final pass over the test set, once its rows are
// written (none for the mixed model); VdPredict, "Predict" (or "Embed" with its embed flag) after
// every batch. 7 fields:
//   0  "Predict" or "Embed"
//   1  the trainer's "Epochs" setting, the same in every message
//   2  batches so far, this one included (1 for the first)
//   3  rows of this batch
//   4  rows written so far, this batch included
//   5  the set's samples
//   6  the percentage: six decimals ("64.000000") from VdTrain, three ("64.000") from VdPredict
//
// A non-zero answer to any message of VdTrain or VdPredict stops the call at once with result 1
// and the error text "User cancellation": no further batch, pass or epoch. A stopped final pass or
// prediction has written the rows up to those of the answered message; on the mixed model no
// final pass runs then.
//
// Korvet shows {done, total} as "Reading images: <done>/<total>", and the other messages as
// "<phase> epoch <1> batch <2> <4>/<5> <6>%", followed for "Train" and "Valid" by " nll <7> acc
// <8>": the first response's mean loss and metric (the engine's default, one "Nominal" response
// with the loss "NLL", makes them its negative log-likelihood and its accuracy).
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
