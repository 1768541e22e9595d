#pragma once
// Listing a class-folder image tree (one sub-folder per class, its samples inside) into a sample
// list. The list tools that sample loading uses and offers to hosts are in VdSampleLists.h.

#include <cstddef>
#include <string>
#include <vector>

#include "VdSampleLists.h"
#include "VdTypes.h"

// The class folders of a tree in label order, and their samples.
struct ClassFolderTree {
  std::vector<std::string> folders;
  VdDataSamples samples;
  int root_error = 0;  // errno of a root that could not be opened; 0 when it was
};

// The class folders under `root` (every sub-folder, hidden and empty ones included) and their
// samples. Class folders are sorted by byte-wise path comparison and labelled 0, 1, 2, ... in that
// order, with or without samples; a root that cannot be opened gives no folders. With more than
// one worker the folders are spread over that many threads, all joined before the call returns
// (or rethrows); the result equals the single-threaded one.
ClassFolderTree scan_class_folder_tree(const std::string& root, const std::string& extension, size_t workers);

// Why `tree`, the scan of `root` for files of `extension`, holds samples of fewer than two
// classes, for a host to act on: "the folder <root> does not exist", "no file under <root> has the
// extension jpg (Data File Extension)", ... Empty when it holds samples of two classes or more.
std::string why_fewer_than_two_classes(const ClassFolderTree& tree, const std::string& root,
                                       const std::string& extension);

// The samples of scan_class_folder_tree.
VdDataSamples load_data_from_class_folder_tree(std::string root, std::string extension, size_t workers);

// One warning record for each of `folders` (in label order) whose label none of `labels` holds: a
// class that nothing trains or validates.
void warn_classes_without_samples(const std::vector<std::string>& folders, const std::vector<Label>& labels);

// The files of each listed folder whose last name extension, lower-cased, equals `extension`
// (taken as given), in directory-listing order, all labelled `label`. Backslashes in the folder
// paths become slashes. A folder that cannot be opened contributes nothing (one warning record).
VdDataSamples load_data_from_folder(const std::vector<std::string>& folders, std::string extension, Label label);

// One scan worker: appends the samples of folders[indexes[0]], folders[indexes[1]], ... to
// `result`, each with its own label.
void load_data_task(const std::vector<std::string>& folders, const std::vector<Label>& labels,
                    const std::vector<size_t>& indexes, VdDataSamples& result, std::string extension, size_t worker);
