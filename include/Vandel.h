#pragma once
// The engine's exported functions.
//
// Conventions shared by every function:
// - Result: 0 for success, 1 for failure. A failure's message stays in the object as its last
//   error text ("None" on a new object; read it with VdDataGetException / VdTrainerGetException);
//   fetching it does not clear it. Successful calls leave it as it is, with one exception:
//   VdPrepareModel hands the trainer the text of each configurable model it builds (a CustomConv2d
//   image body; an MLP, FTTransformer, CustomConv1d, RBM or mixed tabular model), which is that
//   model's check of its settings, "None" when they are good. An assembly that builds one thus
//   leaves "None" when it succeeds; one that builds none of them (a LeNet5, EfficientNetB0 or
//   NFNet34 body on a set without tabular columns, which feeds the final layer directly, or a
//   "Tabular Model" outside 0 to 4) leaves the text as it was.
// - No exception and no crash crosses this boundary: a null handle, a handle whose object is
//   gone, or a null argument pointer gives result 1 (with an error text when there is an object
//   to hold it).
// - Handles are created by the Get functions and owned by the host until it passes them to the
//   matching Free function, after which they are spent. Texts are passed by pointer and copied
//   before use; callbacks are copied and called only while the function runs, on the calling
//   thread. Output vectors are owned and sized by the host; the engine writes into their
//   existing storage and never resizes them.
// - Calls come from one host thread, one at a time.
//
// The names are unmangled (C linkage) although the arguments are C++ standard-library types:
// host and engine are built against the same standard library.

#include <string>
#include <vector>

#include "VdExport.h"
#include "VdOptions.h"
#include "VdTypes.h"

// Opaque records, each holding shared ownership of one data-set or trainer object.
struct VdDataHandle;
struct VdTrainerHandle;

extern "C" {

// Completes the bench's options record: CUDA flag, device text ("cuda:0" or "cpu"), canonical
// checkpoint path (when set) and save folder, which is created when it is not a folder.
// Result 0; 1 only for a null record.
VANDEL_API int VdUpdateOptions(VdOptions* options);

// Create a data-set / trainer object with its default parameters and the error text "None", in a
// new handle stored at `*handle`. Result 0; 1 when `handle` is null.
VANDEL_API int VdGetDataHandle(VdDataHandle** handle);
VANDEL_API int VdGetTrainerHandle(VdTrainerHandle** handle);

// Destroy the object (a data set's loaders stop and join their worker threads first) and the
// handle record itself. A null handle is harmless. Result 0.
VANDEL_API int VdFreeDataHandle(VdDataHandle* handle);
VANDEL_API int VdFreeTrainerHandle(VdTrainerHandle* handle);

// Copy the object's last error text into `*out`. Result 0.
VANDEL_API int VdDataGetException(VdDataHandle* handle, std::string* out);
VANDEL_API int VdTrainerGetException(VdTrainerHandle* handle, std::string* out);

// Set an existing parameter. Result 1 with the error text "Data parameter <key> not found." /
// "Trainer parameter <key> not found." for a key that does not exist (keys are case-sensitive);
// the trainer numbers "Image Model", "Tabular Model" and "Optimizer" are kept outside the store,
// and a value without a leading number gives result 1 with the conversion failure's message.
VANDEL_API int VdDataSetParam(VdDataHandle* handle, const std::string* key, const std::string* value);
VANDEL_API int VdTrainerSetParam(VdTrainerHandle* handle, const std::string* key, const std::string* value);

// Copy a parameter's value into `*out`, or leave `*out` as it is when there is no such key. The
// trainer looks the key up in lower case, which finds only computed keys such as "embed_size".
// Result 0.
VANDEL_API int VdDataGetParam(VdDataHandle* handle, const std::string* key, std::string* out);
VANDEL_API int VdTrainerGetParam(VdTrainerHandle* handle, const std::string* key, std::string* out);

// Set the class and sample counts of a data set that the host describes itself. Result 0.
VANDEL_API int VdDataSetNum(VdDataHandle* handle, size_t classes, size_t samples);

// List the class-folder image tree under `*folder` (one sub-folder per class, labelled by the
// sorted order of the folder paths) into `*samples`, replacing its contents, keeping at most
// "Max Samples" samples (0 keeps all) by a random pick seeded from "Seed". Prints the class count
// (every class folder; a warning record names each one without a sample) and the sample count.
// Result 1 with "Cannot train without at least 2 classes" (and `*samples` unchanged) when fewer
// than two classes have samples, or with the refusal of a parameter.
VANDEL_API int VdGetDataFromFiles(VdDataHandle* handle, const std::string* folder, VdDataSamples* samples);

// Build the data set described by `*data` (every image file is read, every array checked against
// its counts and for values that are not finite) and, unless `data->dataset_only`, its random-order
// loader (`data->shuffle`) or its sequential loader, which needs samples, with "Batch Size" (1 or
// more) and "Worker Count" (0 or more, both checked for a dataset-only build too) from the data
// parameters. Image files are decoded on "Worker Count" threads (on the calling thread when it is 0
// or 1) and kept in file order; `progress` is called on the calling thread only and hears {done,
// total} every 1000 images (every text; VdTypes.h lists the messages); a non-zero answer ends the
// build with result 1. Of several files that cannot be read, the first in file order is reported; a
// file that is not a regular file (a FIFO, a device, a folder) is refused before it is opened.
// Labels need `label_columns` 1 or more unless `index_target` is set. The label, tabular, per-row
// and per-column arrays must stay alive and in place until the handle is freed. Result 1 with an
// error text on any refusal or failure.
VANDEL_API int VdBuildLoader(VdDataHandle* handle, VdDataStruct* data, VdProgressCallback progress);

// Assemble the network and the optimizer from the trainer's parameters for the data set, whose
// loader must have been built. One row per module is appended to `*rows` (never cleared) and the
// totals are put at its front. Refused, naming the setting and the values: a class count other
// than the outputs the responses add up to ("Response Size"), a "Layer Sizes" token of no units,
// an "Input Size" that does not fit the data set's tabular columns, a "Pretrained Path" or
// "Pretrained Tabular Path" that names no readable TorchScript body, and a data set's "Image
// Size" that the image model cannot take. Result 0; 1 with the trainer's error text set (and
// printed). The error text is each configurable model's own (see the conventions above): "None"
// after an assembly that builds one and succeeds.
VANDEL_API int VdPrepareModel(VdTrainerHandle* trainer, VdDataHandle* data, VdModelSummary* rows);

// Train the prepared network on `train` (built with the shuffle flag), validate after every epoch
// on `valid` (may be null; built without the shuffle flag), then predict `test` (built without the
// shuffle flag): row r of the test set goes to element r of `*targets`, r x embedding width of
// `*embeddings` and r x output width of `*predictions`. The host sizes the vectors for every row of
// the test set; one that is too short is refused before the first epoch, naming the size it needs.
// `*predictions` holds the network's raw outputs, not probabilities: per "Nominal" response its
// "Response Size" logits (the loss "NLL" takes their log-softmax: the class is the largest output,
// their softmax gives the class probabilities), per "Binary" response one logit (the loss "BCE"
// reads it so: class 1 when it is 0 or more, its sigmoid gives the probability of class 1), per
// "Continuous" response the predicted value itself. `progress` receives the "Train", "Valid" and
// "Predict" messages, field by field in VdTypes.h (the mixed model, "Tabular Model" 4, sends one
// "Train" and one "Valid" per epoch and writes only `*predictions`, one value per row); a non-zero
// answer stops the run with "User cancellation". `unused` is never read or written. Result 0; 1
// with the trainer's error text set, also (when there are epochs to run) for a training set without
// samples, class labels that their loss cannot take and an epoch that could take no optimizer step.
VANDEL_API int VdTrain(VdTrainerHandle* trainer, VdDataHandle* train, VdDataHandle* valid, VdDataHandle* test,
                       std::vector<long>* targets, std::vector<float>* embeddings, std::vector<unsigned char>* unused,
                       std::vector<float>* predictions, VdProgressCallback progress);

// Predict every sample of `data` in sample order: row k (the raw outputs, as VdTrain writes them to
// its predictions, or with `embed` the inputs of the final layer) goes to k x width of `*out`,
// which the host sizes to hold every row; a vector too short is refused before the first batch,
// naming the size it needs. One "Predict" / "Embed" message per batch: phase, epochs, batch, rows
// of the batch, rows so far, samples, percentage with three decimals (VdTypes.h). A non-zero answer
// stops with "User cancellation". Result 0; 1 with the trainer's error text set.
VANDEL_API int VdPredict(VdTrainerHandle* trainer, VdDataHandle* data, std::vector<float>* out, bool embed,
                         VdProgressCallback progress);

// The output for one sample: the first `n` values of `*in` (at most its size; a text sample holds
// pairs of token id and mask; a network without a body takes as many values as its tabular model's
// input width), written from element 0 of `*out`, which must hold the whole output: the raw
// outputs, as VdTrain writes them. Result 0; 1 with the trainer's error text set.
VANDEL_API int VdPredict1(VdTrainerHandle* trainer, std::vector<float>* in, long n, std::vector<float>* out);

// Write / read the checkpoint file set "<directory>/<prefix>_optim.pt", "_inet.pt", "_jnet.pt",
// "_tnet.pt", "_linp.pt" (the files of the parts the trainer holds). The directory must exist.
// A save that fails leaves every earlier file as it was. A load reads and checks every file it
// needs before it changes anything, so a load that fails leaves the trainer as it was: every record
// is checked against its archive's CRC-32, every file must come from the same save (sets of an
// earlier engine, which carry no save stamp, excepted), and a file that is not a regular file is
// refused before it is opened. Result 0; 1 with the error text set, naming the file.
VANDEL_API int VdSaveModel(VdTrainerHandle* trainer, const std::string* directory, const std::string* prefix);
VANDEL_API int VdLoadModel(VdTrainerHandle* trainer, const std::string* directory, const std::string* prefix);

}  // extern "C"
