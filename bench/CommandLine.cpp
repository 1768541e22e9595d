/*
 * Turns the program's arguments into a CommandLine record. add_options binds CLI11 options
 * straight to the fields of that record, and parse_command_line builds the app, calls add_options,
 * then parses, so the values land in the fields without a copying step. Range and path checks run
 * inside the parse, and a value they refuse ends it as a CLI::ParseError. That error becomes an
 * exit status for main, which otherwise goes on to logging and the run.
 */
#include "CommandLine.h"

#include <cmath>
#include <ostream>

namespace korvet {

namespace {

// CLI11's ranges let a NaN through, since every comparison with it is false. Without a
// description it adds nothing to the help text.
const CLI::Validator kFinite(
    [](std::string& input) {
      double value = 0.0;
      // CLI11 takes an empty result as a pass and other text as the error. "0.1" passes; "nan"
      // converts but is not finite, so the message below is returned.
      if (CLI::detail::lexical_cast(input, value) && std::isfinite(value)) return std::string();
      return "Value " + input + " given, expected a finite number";
    },
    "");

}  // namespace

// CLI11 keeps references to the fields, so `line` must outlive every parse made with `app`.
void add_options(CLI::App& app, CommandLine& line) {
  VdOptions& o = line.options;

  auto* training = app.add_option_group("Training Parameters",
                                        "Parameters that define behavior of training iterations and data loading.");
  // A check runs only on a value that was given. Without --train the parse still succeeds and the
  // field keeps its initial value.
  training
      ->add_option("--train", o.train_dir,
                   "Directory where training images categorized by class sub-folders can be loaded from.")
      ->check(CLI::ExistingDirectory);
  // run_bench loads this folder twice, as the validation set and as the test set.
  training
      ->add_option("--valid", o.valid_dir,
                   "Directory where validation images categorized by class sub-folders can be loaded from.")
      ->check(CLI::ExistingDirectory);
  // The default comes from the record itself, so the help text shows the same value that stays in
  // force when the option is omitted.
  training->add_option("-e,--extension", o.extension, "Extension of image files to be considered for loading data.")
      ->default_val(o.extension);
  training
      ->add_option("--max-train-samples", o.max_train_samples,
                   "Maximum amount of samples to preserve from available training dataset directory. Consume all "
                   "available samples if not specified, 0 or greater than available amount.")
      ->check(CLI::PositiveNumber);
  training
      ->add_option("--max-valid-samples", o.max_valid_samples,
                   "Maximum amount of samples to preserve from available validation dataset directory. Consume all "
                   "available samples if not specified, 0 or greater than available amount.")
      ->check(CLI::PositiveNumber);
  // Names are case-sensitive: "-e 10" would set the extension, not the epochs. The check is
  // attached after default_val, so it judges given values, not the record's default.
  training->add_option("-E,--max-epochs", o.max_epochs, "Maximum number of training epochs.")
      ->default_val(o.max_epochs)
      ->check(CLI::PositiveNumber);
  training->add_option("-B,--batch-size", o.batch_size, "Batch size of each iteration.")
      ->default_val(o.batch_size)
      ->check(CLI::PositiveNumber);
  training->add_option("-I,--image-size", o.image_size, "Image size.")
      ->default_val(o.image_size)
      ->check(CLI::PositiveNumber);
  // No range check here, since zero and negative numbers have meanings of their own.
  training
      ->add_option("-W,--workers", o.workers,
                   "Number of data loader workers to employ for data loading. If not specified or negative "
                   "(default), employ whichever amount available based on CPU count. If equal to zero, run in "
                   "single-thread mode (worker will be on the same thread as main process). Otherwise, a positive "
                   "integer indicates explicitly how many worker threads to employ.")
      ->default_val(o.workers);
  training
      ->add_option("-S,--seed", o.seed, "Seed for initialization of random number generator applied wherever needed.")
      ->check(CLI::PositiveNumber);

  auto* model = app.add_option_group("Model Parameters", "Parameters relevant for model selection and configuration.");
  // "-i" belongs to the info flag, so the image model has only its long name.
  model->add_option("--imod", o.image_model, "Image Model")->default_val(o.image_model);
  model->add_option("-t,--tmod", o.tabular_model, "Tabular Model")->default_val(o.tabular_model);
  model->add_option("-p,--pretrained", o.pretrained, "Pretrained model to load.")->check(CLI::ExistingFile);
  model
      ->add_option("-m,--dim", o.dim,
                   "Dimensions of last layer of pretrained model.  A new final layer of size (dim, num_classes) will "
                   "be trained.")
      ->default_val(o.dim)
      ->check(CLI::PositiveNumber);
  model->add_option("-c,--checkpoint", o.checkpoint, "Model checkpoint to load (must match architecture).")
      ->check(CLI::ExistingFile);
  // The directory must exist beforehand; a missing one is refused during the parse.
  model->add_option("-s,--save-dir", o.save_dir, "Save location of intermediate epoch model checkpoints.")
      ->check(CLI::ExistingDirectory);

  auto* optimizer = app.add_option_group(
      "Optimizer Hyperparameters",
      "Hyperparameters values employed by the selected optimizer. Omitted options use PyTorch defaults. Not "
      "applicable options for selected optimizer are ignored.");
  // No default_val in this group: an omitted option leaves its field untouched and the help shows
  // no default. Zero is refused here, while the NonNegativeNumber options below accept it.
  optimizer->add_option("--lr", o.lr, "Learning rate")->check(CLI::PositiveNumber)->check(kFinite);
  optimizer->add_option("--epsilon", o.epsilon, "Epsilon")->check(CLI::NonNegativeNumber)->check(kFinite);
  // An option rather than a flag, so it needs a value, as in "--amsgrad true".
  optimizer->add_option("--amsgrad", o.amsgrad, "AMSGrad");
  optimizer->add_option("--weight-decay", o.weight_decay, "Weight Decay")
      ->check(CLI::NonNegativeNumber)
      ->check(kFinite);
  optimizer->add_option("--clipping", o.clipping, "Clipping lambda threshold")
      ->check(CLI::NonNegativeNumber)
      ->check(kFinite);
  optimizer->add_option("--momentum", o.momentum, "Momentum")->check(CLI::NonNegativeNumber)->check(kFinite);
  optimizer->add_option("--dampening", o.dampening, "Dampening")->check(CLI::NonNegativeNumber)->check(kFinite);
  optimizer->add_option("--nesterov", o.nesterov, "Nesterov");
  // The checks apply to each value separately, so "--betas 0.9 nan" fails on the second.
  optimizer
      ->add_option("--betas", o.betas, "Beta1 and Beta2 (both requried if option is specified, separated by space).")
      ->check(CLI::PositiveNumber)
      ->check(kFinite);

  auto* logging = app.add_option_group("Logging Parameters", "Control logging options.");
  logging->add_flag("-v,--verbose", line.verbose, "Log more verbose messages including function and lines numbers.")
      ->default_val(line.verbose);
  // Adds nothing when -v is given too, because max_level tests verbose first.
  logging->add_flag("-d,--debug", line.debug, "Log additional debug messages.")->default_val(line.debug);
  // The path is not checked here, as the file may be new; setup_logging throws if it cannot be
  // opened.
  logging->add_option("-l,--logfile", line.log_file, "Output log path.");
  // The "!" makes --no-color store false in the same field.
  logging->add_flag("--color,!--no-color", line.color, "Enable/disable color formatting of log entries.")
      ->default_val(line.color);

  app.add_option_group("Operation", "");

  app.add_flag("-V,--version", line.version, "Print the version number.");
  app.add_flag("-i,--info", line.info,
               "Only display infomation about the environment and parameters (no processing). Additional options "
               "provide will be reported as summary of operations to be applied.");
}

std::optional<int> parse_command_line(int argc, const char* const* argv, CommandLine& line, std::ostream& out,
                                      std::ostream& err) {
  CLI::App app{"Korvet for training, evaluating and testing Arvont libtorch extensions (EfficientNet, NFNet, etc.)",
               ""};
  // Must come before the parse, which rejects arguments it has no declaration for.
  add_options(app, line);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // A help request arrives here as well, with status 0; real errors give a nonzero one. Some
    // fields of `line` may already have been assigned by then.
    return app.exit(error, out, err);
  }
  // Not 0, because 0 is the status of a help request: main tests whether a status is present, and
  // a present 0 ends the program.
  return std::nullopt;
}

}  // namespace korvet
