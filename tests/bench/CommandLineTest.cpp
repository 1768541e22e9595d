/*
 * Feeds argument lists to the Korvet command-line parser inside the test process and checks what
 * comes back: the filled record, the exit status and the text written to the two streams. The
 * parsing tests go through one helper that builds an argument array, calls the parser and bundles
 * the results. An empty status means that the program may go on, while a status that is set, even
 * 0, means that it ends with that code. Accepted input is judged by flattening the parsed record
 * and an expected one into name and value pairs, refused input by exit code and message prefix.
 * The last test parses nothing and inspects the registered options directly.
 */
#include "CommandLine.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TempDir.h"

namespace {

using korvet::CommandLine;

// Outcome of one parser call. The status is empty when parsing succeeded, which includes -V and
// -i: those only set a switch in the record. It holds a number for a refusal and for a help
// request, where that number is 0, so test has_value() and not the number alone.
struct Parsed {
  std::optional<int> status;
  CommandLine line;
  std::string out;
  std::string err;
};

// Takes the list by value because the program name is inserted into it; the tables of cases that
// callers pass in stay unchanged.
Parsed parse(std::vector<std::string> args) {
  // CLI11 reads the first element as the program's name and parses from the second on. For {"-E",
  // "5"} the array becomes Korvet, -E, 5 with a count of 3; without this insertion -E would be
  // taken for the name and 5 would be left over.
  args.insert(args.begin(), "Korvet");
  std::vector<const char*> argv;
  // These pointers refer to the characters held by args, so the list must not grow or change from
  // here until the parser has returned. That is why the name is inserted first.
  for (const auto& arg : args) argv.push_back(arg.c_str());
  Parsed parsed;
  std::ostringstream out, err;
  // The record is filled in place and starts from its initial values, so options that are not
  // given keep them. The two string streams stand in for the console, which lets the tests check
  // which stream a text went to.
  parsed.status = korvet::parse_command_line(static_cast<int>(argv.size()), argv.data(), parsed.line, out, err);
  parsed.out = out.str();
  parsed.err = err.str();
  return parsed;
}

// Every field of the record and every switch, by name, so that a comparison names the field that
// differs.
std::vector<std::pair<std::string, std::string>> fields(const CommandLine& line) {
  const VdOptions& o = line.options;
  // Generic, so that one helper serves integers, doubles and switches. Default stream formatting
  // applies: a bool becomes 0 or 1, and a double is written with up to six significant digits, so
  // 0.0001 gives "0.0001" and 1.5e308 gives "1.5e+308".
  auto text = [](auto value) {
    std::ostringstream s;
    s << value;
    return s.str();
  };
  // This list is kept by hand. A field added to the record needs an entry here, or the comparison
  // in the accepted cases cannot see it. The model types are cast to int so that values such as 3
  // or -2 compare by number, and the two betas get an entry each so that a failure tells them
  // apart.
  return {
      {"train_dir", o.train_dir},
      {"valid_dir", o.valid_dir},
      {"extension", o.extension},
      {"device", o.device},
      {"checkpoint", o.checkpoint},
      {"save_dir", o.save_dir},
      {"pretrained", o.pretrained},
      {"max_train_samples", text(o.max_train_samples)},
      {"max_valid_samples", text(o.max_valid_samples)},
      {"batch_size", text(o.batch_size)},
      {"max_epochs", text(o.max_epochs)},
      {"workers", text(o.workers)},
      {"seed", text(o.seed)},
      {"dim", text(o.dim)},
      {"image_size", text(o.image_size)},
      {"cuda_available", text(o.cuda_available)},
      {"lr", text(o.lr)},
      {"clipping", text(o.clipping)},
      {"dampening", text(o.dampening)},
      {"momentum", text(o.momentum)},
      {"epsilon", text(o.epsilon)},
      {"weight_decay", text(o.weight_decay)},
      {"beta1", text(std::get<0>(o.betas))},
      {"beta2", text(std::get<1>(o.betas))},
      {"nesterov", text(o.nesterov)},
      {"amsgrad", text(o.amsgrad)},
      {"image_model", text(static_cast<int>(o.image_model))},
      {"tabular_model", text(static_cast<int>(o.tabular_model))},
      {"verbose", text(line.verbose)},
      {"debug", text(line.debug)},
      {"log_file", line.log_file},
      {"color", text(line.color)},
      {"version", text(line.version)},
      {"info", text(line.info)},
  };
}

// Pins the initial values as literals. The accepted cases compare against a default-constructed
// record, so a changed initial value would shift both of their sides alike; here it fails.
TEST(CommandLine, NoArgumentsKeepTheInitialValues) {
  const Parsed parsed = parse({});
  ASSERT_FALSE(parsed.status.has_value()) << parsed.err;
  const VdOptions& o = parsed.line.options;
  EXPECT_EQ(o.train_dir, "/Users/Shared/MNIST-JPG/MNIST Dataset JPG format/MNIST - JPG - training");
  EXPECT_EQ(o.valid_dir, "/Users/Shared/MNIST-JPG/MNIST Dataset JPG format/MNIST - JPG - testing");
  EXPECT_EQ(o.extension, "jpg");
  EXPECT_EQ(o.device, "cpu");
  EXPECT_EQ(o.checkpoint, "");
  EXPECT_EQ(o.save_dir, "");
  // CLI11 validators run on values given on the command line, not on initial ones. This path is
  // therefore kept without a check on disk, although -p with a missing file is refused.
  EXPECT_EQ(o.pretrained, "D:/dogs-vs-cats/resnet34_without_last_layer.pt");
  // A 0 can only be the initial value here, because --max-train-samples 0 is refused. The same
  // holds for the validation samples and for the seed below.
  EXPECT_EQ(o.max_train_samples, 0);
  EXPECT_EQ(o.max_valid_samples, 0);
  EXPECT_EQ(o.batch_size, 128);
  EXPECT_EQ(o.max_epochs, 3);
  EXPECT_EQ(o.workers, 4);
  EXPECT_EQ(o.seed, 0);
  EXPECT_EQ(o.dim, 25088);
  EXPECT_EQ(o.image_size, 28);
  EXPECT_FALSE(o.cuda_available);
  EXPECT_EQ(o.lr, 0.001);
  // The -1.0 in this and the following optimizer fields lies outside what their options accept:
  // --clipping -1, for one, is a validation error. A value given by the user can therefore be told
  // from one that was never set.
  EXPECT_EQ(o.clipping, -1.0);
  EXPECT_EQ(o.dampening, -1.0);
  EXPECT_EQ(o.momentum, -1.0);
  EXPECT_EQ(o.epsilon, -1.0);
  EXPECT_EQ(o.weight_decay, -1.0);
  EXPECT_EQ(o.betas, std::make_tuple(-1.0, -1.0));
  EXPECT_FALSE(o.nesterov);
  EXPECT_FALSE(o.amsgrad);
  EXPECT_EQ(static_cast<int>(o.image_model), 0);
  EXPECT_EQ(static_cast<int>(o.tabular_model), 0);
  EXPECT_FALSE(parsed.line.verbose);
  EXPECT_FALSE(parsed.line.debug);
  EXPECT_EQ(parsed.line.log_file, "");
  // The one switch that starts out on, so --no-color is what changes the record and --color alone
  // leaves it as it was.
  EXPECT_TRUE(parsed.line.color);
  EXPECT_FALSE(parsed.line.version);
  EXPECT_FALSE(parsed.line.info);
  // A successful parse writes nothing to either stream.
  EXPECT_EQ(parsed.out, "");
  EXPECT_EQ(parsed.err, "");
}

// The temporary folder is needed because options naming a folder or a file are checked against the
// disk while parsing.
class AcceptedTest : public vandel::testing::TempDirTest {};

// Each command line changes exactly the fields its case names; everything else keeps its
// initial value.
TEST_F(AcceptedTest, EachOptionFillsItsOwnField) {
  const std::string folder = dir().string();
  // The explicit this-> is required: the local string named file already hides the fixture's
  // method of that name within its own initializer.
  const std::string file = this->file("weights.pt");
  // The file has to exist for -p and -c to be accepted. Its content does not matter to the parser,
  // so one byte will do.
  vandel::testing::write_file(file, "x");

  struct Case {
    std::vector<std::string> args;
    // Applies the expected change to a record that holds the initial values. An empty body thus
    // says that the arguments leave the record as it started. The capturing lambdas refer to the
    // locals above, which outlive the table.
    std::function<void(CommandLine&)> expect;
  };
  // Short and long spellings get separate cases with different values where possible. A few cases
  // pin finer rules: the -1 after -W and the -2 after --imod are read as values and not as
  // options, --epsilon and --dampening accept 0, and of --no-color followed by --color the later
  // one wins.
  const std::vector<Case> cases = {
      {{"--train", folder}, [&](CommandLine& l) { l.options.train_dir = folder; }},
      {{"--valid", folder}, [&](CommandLine& l) { l.options.valid_dir = folder; }},
      {{"-e", "png"}, [](CommandLine& l) { l.options.extension = "png"; }},
      {{"--extension", "bmp"}, [](CommandLine& l) { l.options.extension = "bmp"; }},
      {{"--max-train-samples", "500"}, [](CommandLine& l) { l.options.max_train_samples = 500; }},
      {{"--max-valid-samples", "7"}, [](CommandLine& l) { l.options.max_valid_samples = 7; }},
      {{"-E", "5"}, [](CommandLine& l) { l.options.max_epochs = 5; }},
      {{"--max-epochs", "1"}, [](CommandLine& l) { l.options.max_epochs = 1; }},
      {{"-B", "32"}, [](CommandLine& l) { l.options.batch_size = 32; }},
      {{"--batch-size", "1"}, [](CommandLine& l) { l.options.batch_size = 1; }},
      {{"-I", "64"}, [](CommandLine& l) { l.options.image_size = 64; }},
      {{"--image-size", "224"}, [](CommandLine& l) { l.options.image_size = 224; }},
      {{"-W", "-1"}, [](CommandLine& l) { l.options.workers = -1; }},
      {{"--workers", "0"}, [](CommandLine& l) { l.options.workers = 0; }},
      {{"-S", "42"}, [](CommandLine& l) { l.options.seed = 42; }},
      {{"--seed", "1"}, [](CommandLine& l) { l.options.seed = 1; }},
      {{"--imod", "3"}, [](CommandLine& l) { l.options.image_model = ImageModelType{3}; }},
      {{"--imod", "-2"}, [](CommandLine& l) { l.options.image_model = ImageModelType{-2}; }},
      {{"-t", "2"}, [](CommandLine& l) { l.options.tabular_model = TabularModelType{2}; }},
      {{"--tmod", "4"}, [](CommandLine& l) { l.options.tabular_model = TabularModelType{4}; }},
      {{"-p", file}, [&](CommandLine& l) { l.options.pretrained = file; }},
      {{"--pretrained", file}, [&](CommandLine& l) { l.options.pretrained = file; }},
      {{"-m", "512"}, [](CommandLine& l) { l.options.dim = 512; }},
      {{"--dim", "1"}, [](CommandLine& l) { l.options.dim = 1; }},
      {{"-c", file}, [&](CommandLine& l) { l.options.checkpoint = file; }},
      {{"--checkpoint", file}, [&](CommandLine& l) { l.options.checkpoint = file; }},
      {{"-s", folder}, [&](CommandLine& l) { l.options.save_dir = folder; }},
      {{"--save-dir", folder}, [&](CommandLine& l) { l.options.save_dir = folder; }},
      {{"--lr", "0.01"}, [](CommandLine& l) { l.options.lr = 0.01; }},
      {{"--epsilon", "0"}, [](CommandLine& l) { l.options.epsilon = 0.0; }},
      {{"--amsgrad", "true"}, [](CommandLine& l) { l.options.amsgrad = true; }},
      {{"--amsgrad", "false"}, [](CommandLine&) {}},
      {{"--weight-decay", "0.0001"}, [](CommandLine& l) { l.options.weight_decay = 0.0001; }},
      {{"--clipping", "0.5"}, [](CommandLine& l) { l.options.clipping = 0.5; }},
      {{"--momentum", "0.9"}, [](CommandLine& l) { l.options.momentum = 0.9; }},
      {{"--dampening", "0"}, [](CommandLine& l) { l.options.dampening = 0.0; }},
      {{"--nesterov", "true"}, [](CommandLine& l) { l.options.nesterov = true; }},
      {{"--betas", "0.9", "0.999"},
       [](CommandLine& l) {
         // One option fills both parts of the pair: it consumes two separate arguments, the first
         // for beta1 and the second for beta2.
         l.options.betas = {0.9, 0.999};
       }},
      // The extremes of the finite numbers stay accepted.
      {{"--lr", "1e-300"}, [](CommandLine& l) { l.options.lr = 1e-300; }},
      {{"--weight-decay", "1.5e308"}, [](CommandLine& l) { l.options.weight_decay = 1.5e308; }},
      {{"-v"}, [](CommandLine& l) { l.verbose = true; }},
      {{"--verbose"}, [](CommandLine& l) { l.verbose = true; }},
      {{"-d"}, [](CommandLine& l) { l.debug = true; }},
      {{"--debug"}, [](CommandLine& l) { l.debug = true; }},
      {{"-l", "run.log"}, [](CommandLine& l) { l.log_file = "run.log"; }},
      {{"--logfile", "/tmp/k.log"}, [](CommandLine& l) { l.log_file = "/tmp/k.log"; }},
      {{"--no-color"}, [](CommandLine& l) { l.color = false; }},
      {{"--color"}, [](CommandLine&) {}},
      {{"--no-color", "--color"}, [](CommandLine&) {}},
      {{"-V"}, [](CommandLine& l) { l.version = true; }},
      {{"--version"}, [](CommandLine& l) { l.version = true; }},
      // The short name -i is the info flag's; it leaves the image model alone.
      {{"-i"}, [](CommandLine& l) { l.info = true; }},
      {{"--info"}, [](CommandLine& l) { l.info = true; }},
      {{"-v", "-d", "-B", "16", "--imod", "1", "-i"},
       [](CommandLine& l) {
         // Switches and options with values are mixed in one call here. The image model becomes 1
         // through --imod, while the final -i still sets only the info switch.
         l.verbose = l.debug = l.info = true;
         l.options.batch_size = 16;
         l.options.image_model = ImageModelType{1};
       }},
  };

  for (const auto& c : cases) {
    std::string shown;
    for (const auto& arg : c.args) shown += arg + " ";
    // Adds the arguments, such as "-B 32 ", to the message of a check that fails in this pass;
    // without it a failure would not tell which case it came from.
    SCOPED_TRACE(shown);
    const Parsed parsed = parse(c.args);
    // A refusal here ends the whole test, so the cases after it do not run, whereas a failed
    // EXPECT below lets the loop go on.
    ASSERT_FALSE(parsed.status.has_value()) << parsed.err;
    EXPECT_EQ(parsed.err, "");
    CommandLine expected;
    c.expect(expected);
    // Comparing the full lists also catches an option that writes into a neighbour's field. For -B
    // 32 the batch_size entries must both read "32" and the remaining entries must show their
    // initial values on both sides.
    EXPECT_EQ(fields(parsed.line), fields(expected));
  }
}

// Provides real paths of the wrong kind, a file where a folder is wanted and the reverse, as well
// as a path that does not exist.
class RefusedTest : public vandel::testing::TempDirTest {};

// CLI11's exit code and the first line of its message (the texts of CLI11's validators and
// errors), followed by its pointer to the help.
TEST_F(RefusedTest, BadValuesEndTheProgramWithCli11sCodeAndMessage) {
  const std::string folder = dir().string();
  const std::string file = this->file("weights.pt");
  // This path is only named and never created, which is what makes the existence checks fail.
  const std::string missing = this->file("missing");
  vandel::testing::write_file(file, "x");

  // The codes are taken from CLI11's enumeration and cast to int, since the parser reports its
  // status as a plain number.
  const int validation = static_cast<int>(CLI::ExitCodes::ValidationError);
  const int mismatch = static_cast<int>(CLI::ExitCodes::ArgumentMismatch);
  const int conversion = static_cast<int>(CLI::ExitCodes::ConversionError);
  const int extras = static_cast<int>(CLI::ExitCodes::ExtrasError);
  // std::to_string of the smallest positive double and of 0.0 alike.
  const std::string positive = " not in range 0.000000 to ";

  struct Case {
    std::vector<std::string> args;
    int status;
    // Only the beginning of the error text is compared, so the upper bound of a range and the
    // wording after "required" stay open.
    std::string message_start;
  };
  // Errors name the long option even when the short one was typed: -E 0 is reported as
  // --max-epochs. Validators see the text before it is converted, so "three" for -E fails the
  // range check with the validation code. -W accepts zero and negative numbers, and "many" gets as
  // far as the conversion error. --amsgrad and --nesterov expect a value, so giving either one
  // alone is an argument mismatch.
  const std::vector<Case> cases = {
      {{"--train", missing}, validation, "--train: Directory does not exist: " + missing},
      {{"--valid", file}, validation, "--valid: Directory is actually a file: " + file},
      {{"--max-train-samples", "0"}, validation, "--max-train-samples: Value 0" + positive},
      {{"--max-valid-samples", "0"}, validation, "--max-valid-samples: Value 0" + positive},
      {{"-E", "0"}, validation, "--max-epochs: Value 0" + positive},
      {{"-B", "-4"}, validation, "--batch-size: Value -4" + positive},
      {{"-I", "0"}, validation, "--image-size: Value 0" + positive},
      {{"-S", "0"}, validation, "--seed: Value 0" + positive},
      {{"-m", "0"}, validation, "--dim: Value 0" + positive},
      {{"--lr", "0"}, validation, "--lr: Value 0" + positive},
      {{"-E", "three"}, validation, "--max-epochs: Value three" + positive},
      {{"-p", missing}, validation, "--pretrained: File does not exist: " + missing},
      {{"-c", folder}, validation, "--checkpoint: File is actually a directory: " + folder},
      {{"-s", missing}, validation, "--save-dir: Directory does not exist: " + missing},
      {{"--epsilon", "-1"}, validation, "--epsilon: Value -1 not in range 0.000000 to "},
      {{"--weight-decay", "-0.5"}, validation, "--weight-decay: Value -0.5 not in range 0.000000 to "},
      {{"--clipping", "-1"}, validation, "--clipping: Value -1 not in range 0.000000 to "},
      {{"--momentum", "-1"}, validation, "--momentum: Value -1 not in range 0.000000 to "},
      {{"--dampening", "-2"}, validation, "--dampening: Value -2 not in range 0.000000 to "},
      {{"--betas", "0", "0.999"}, validation, "--betas: Value 0" + positive},
      {{"--betas", "0.9", "0"}, validation, "--betas: Value 0" + positive},
      // Numbers that are not finite, in every floating option: an infinity lies outside every
      // range, a NaN is refused as not finite.
      {{"--lr", "nan"}, validation, "--lr: Value nan given, expected a finite number"},
      {{"--lr", "inf"}, validation, "--lr: Value inf" + positive},
      {{"--lr", "-inf"}, validation, "--lr: Value -inf" + positive},
      {{"--epsilon", "nan"}, validation, "--epsilon: Value nan given, expected a finite number"},
      {{"--epsilon", "-inf"}, validation, "--epsilon: Value -inf not in range 0.000000 to "},
      {{"--weight-decay", "NaN"}, validation, "--weight-decay: Value NaN given, expected a finite number"},
      {{"--weight-decay", "infinity"}, validation, "--weight-decay: Value infinity not in range 0.000000 to "},
      {{"--clipping", "-nan"}, validation, "--clipping: Value -nan given, expected a finite number"},
      {{"--clipping", "inf"}, validation, "--clipping: Value inf not in range 0.000000 to "},
      {{"--momentum", "nan(1)"}, validation, "--momentum: Value nan(1) given, expected a finite number"},
      {{"--momentum", "1e400"}, validation, "--momentum: Value 1e400 not in range 0.000000 to "},
      {{"--dampening", "nan"}, validation, "--dampening: Value nan given, expected a finite number"},
      {{"--dampening", "-inf"}, validation, "--dampening: Value -inf not in range 0.000000 to "},
      {{"--betas", "nan", "0.999"}, validation, "--betas: Value nan given, expected a finite number"},
      {{"--betas", "0.9", "nan"}, validation, "--betas: Value nan given, expected a finite number"},
      {{"--betas", "0.9", "inf"}, validation, "--betas: Value inf" + positive},
      {{"--betas", "0.9"}, mismatch, "--betas: 2 required "},
      {{"--amsgrad"}, mismatch, "--amsgrad: 1 required "},
      {{"--nesterov"}, mismatch, "--nesterov: 1 required "},
      {{"-E"}, mismatch, "--max-epochs: 1 required "},
      {{"-W", "many"}, conversion, "Could not convert: --workers = many"},
      {{"--amsgrad", "maybe"}, conversion, "Could not convert: --amsgrad = maybe"},
      {{"--unknown"}, extras, "The following argument was not expected: --unknown"},
      // -i is the info flag, which takes no value.
      {{"-i", "3"}, extras, "The following argument was not expected: 3"},
  };

  for (const auto& c : cases) {
    std::string shown;
    for (const auto& arg : c.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    const Parsed parsed = parse(c.args);
    // Has to stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(parsed.status.has_value());
    EXPECT_EQ(*parsed.status, c.status);
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix; the error text is printed if it fails.
    EXPECT_EQ(parsed.err.rfind(c.message_start, 0), 0u) << parsed.err;
    // The leading newline in the pattern requires the pointer to the help to stand on a line of
    // its own after the message.
    EXPECT_NE(parsed.err.find("\nRun with --help for more information.\n"), std::string::npos) << parsed.err;
    // Refusals go to the error stream alone, so standard output must stay empty.
    EXPECT_EQ(parsed.out, "");
  }
}

TEST(CommandLine, HelpRequestWritesTheHelpToStandardOutputAndEndsWithSuccess) {
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    const Parsed parsed = parse({flag});
    ASSERT_TRUE(parsed.status.has_value());
    // The status is set and equals 0: help ends the program, but as a success. An empty status
    // would have let the run continue.
    EXPECT_EQ(*parsed.status, 0);
    EXPECT_EQ(parsed.err, "");
    EXPECT_EQ(parsed.out.rfind("Korvet for training, evaluating and testing Arvont libtorch extensions "
                               "(EfficientNet, NFNet, etc.)\n",
                               0),
              0u)
        << parsed.out;
    // The groups in the order of their declaration, the empty one last.
    size_t previous = 0;
    // Groups with a description are matched together with the line that follows their title, so a
    // description that moved to another group fails as well.
    for (const char* heading :
         {"[Option Group: Training Parameters]\n  Parameters that define behavior of training iterations and data "
          "loading.",
          "[Option Group: Model Parameters]\n  Parameters relevant for model selection and configuration.",
          "[Option Group: Optimizer Hyperparameters]\n  Hyperparameters values employed by the selected optimizer.",
          "[Option Group: Logging Parameters]\n  Control logging options.", "[Option Group: Operation]"}) {
      const size_t at = parsed.out.find(heading);
      // This must come before the order check: npos is the largest size_t and would pass as being
      // greater than the previous position.
      ASSERT_NE(at, std::string::npos) << heading << "\n" << parsed.out;
      // Each heading must start strictly after the one before it. The first is compared with 0,
      // which holds because the program's description occupies the start of the text.
      EXPECT_GT(at, previous) << heading;
      previous = at;
    }
  }
}

// Where every option lives, what its help says and which initial value the help shows.
TEST(CommandLine, OptionsSitInTheirGroupsWithTheirHelpTextsAndShownDefaults) {
  // Declared before the application so that it is destroyed after it; CLI11 options bound to
  // variables keep references to them.
  CommandLine line;
  CLI::App app;
  // Registers the options without parsing, so the checks below read the definitions themselves and
  // not a formatted help text.
  korvet::add_options(app, line);

  struct Case {
    const char* group;  // empty: on the application itself
    const char* name;
    const char* help;
    // Default text attached to the option, empty when the help shows none. It is independent of
    // the initial value: --pretrained starts with a path and --lr with 0.001, yet neither shows a
    // default, while --dim shows 25088.
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"Training Parameters", "--train",
       "Directory where training images categorized by class sub-folders can be loaded from.", ""},
      {"Training Parameters", "--valid",
       "Directory where validation images categorized by class sub-folders can be loaded from.", ""},
      {"Training Parameters", "--extension", "Extension of image files to be considered for loading data.", "jpg"},
      {"Training Parameters", "--max-train-samples",
       "Maximum amount of samples to preserve from available training dataset directory. Consume all available "
       "samples if not specified, 0 or greater than available amount.",
       ""},
      {"Training Parameters", "--max-valid-samples",
       "Maximum amount of samples to preserve from available validation dataset directory. Consume all available "
       "samples if not specified, 0 or greater than available amount.",
       ""},
      {"Training Parameters", "--max-epochs", "Maximum number of training epochs.", "3"},
      {"Training Parameters", "--batch-size", "Batch size of each iteration.", "128"},
      {"Training Parameters", "--image-size", "Image size.", "28"},
      {"Training Parameters", "--workers",
       "Number of data loader workers to employ for data loading. If not specified or negative (default), employ "
       "whichever amount available based on CPU count. If equal to zero, run in single-thread mode (worker will be "
       "on the same thread as main process). Otherwise, a positive integer indicates explicitly how many worker "
       "threads to employ.",
       "4"},
      {"Training Parameters", "--seed", "Seed for initialization of random number generator applied wherever needed.",
       ""},
      {"Model Parameters", "--imod", "Image Model", "0"},
      {"Model Parameters", "--tmod", "Tabular Model", "0"},
      {"Model Parameters", "--pretrained", "Pretrained model to load.", ""},
      {"Model Parameters", "--dim",
       "Dimensions of last layer of pretrained model.  A new final layer of size (dim, num_classes) will be trained.",
       "25088"},
      {"Model Parameters", "--checkpoint", "Model checkpoint to load (must match architecture).", ""},
      {"Model Parameters", "--save-dir", "Save location of intermediate epoch model checkpoints.", ""},
      {"Optimizer Hyperparameters", "--lr", "Learning rate", ""},
      {"Optimizer Hyperparameters", "--epsilon", "Epsilon", ""},
      {"Optimizer Hyperparameters", "--amsgrad", "AMSGrad", ""},
      {"Optimizer Hyperparameters", "--weight-decay", "Weight Decay", ""},
      {"Optimizer Hyperparameters", "--clipping", "Clipping lambda threshold", ""},
      {"Optimizer Hyperparameters", "--momentum", "Momentum", ""},
      {"Optimizer Hyperparameters", "--dampening", "Dampening", ""},
      {"Optimizer Hyperparameters", "--nesterov", "Nesterov", ""},
      {"Optimizer Hyperparameters", "--betas",
       "Beta1 and Beta2 (both requried if option is specified, separated by space).", ""},
      // CLI11 shows a bool default as a number.
      {"Logging Parameters", "--verbose", "Log more verbose messages including function and lines numbers.", "0"},
      {"Logging Parameters", "--debug", "Log additional debug messages.", "0"},
      {"Logging Parameters", "--logfile", "Output log path.", ""},
      {"Logging Parameters", "--color", "Enable/disable color formatting of log entries.", "1"},
      {"", "--version", "Print the version number.", ""},
      {"", "--info",
       "Only display infomation about the environment and parameters (no processing). Additional options provide "
       "will be reported as summary of operations to be applied.",
       ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Looks at the first character of the group name: an empty name selects the application
    // itself, any other the group with that title.
    const CLI::App* owner = *c.group ? app.get_option_group(c.group) : &app;
    // Returns null for a name the owner does not know, so a misplaced option becomes a failed
    // assertion with the option's name in the trace instead of an exception.
    const CLI::Option* option = owner->get_option_no_throw(c.name);
    ASSERT_NE(option, nullptr);
    EXPECT_EQ(option->get_description(), c.help);
    EXPECT_EQ(option->get_default_str(), c.shown);
  }

  // The group is registered although it holds no options of its own, which is why its bare title
  // still appears last in the help.
  const CLI::App* operation = app.get_option_group("Operation");
  EXPECT_EQ(operation->get_description(), "");
  // CLI11 gives every group a copy of the help flag; nothing else is in this one.
  EXPECT_TRUE(operation->get_options([&](const CLI::Option* o) { return o != operation->get_help_ptr(); }).empty());
  // The image model has no short name: -i is the info flag's.
  EXPECT_EQ(app.get_option_group("Model Parameters")->get_option_no_throw("-i"), nullptr);
  // Counterpart of the check above: the short name is known to the application while the model
  // group does not have it.
  EXPECT_NE(app.get_option_no_throw("-i"), nullptr);
}

}  // namespace
