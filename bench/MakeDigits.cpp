// make_digits: writes a small ten-class image set to try the bench on, in the class-folder layout
// the engine loads: <folder>/train/<digit>/ and <folder>/valid/<digit>/, 28 x 28 JPEG files, each
// one light digit glyph on a dark ground, drawn with a random font, size, thickness, position
// and tilt, then blurred a little and covered with noise. The same seed writes the same files.
//
// Usage: make_digits <folder> [training images per class (500)] [validation images per class (60)] [seed (1)]
//        make_digits -h|--help

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kSide = 28;

constexpr char kUsage[] =
    "Usage: make_digits <folder> [training images per class] [validation images per class] [seed]\n";
constexpr char kHelp[] =
    "Writes ten class folders of 28 x 28 JPEG digit images under <folder>/train and <folder>/valid:\n"
    "500 training and 60 validation images per class unless given, drawn from the seed (1 unless given).\n"
    "Options:\n"
    "  -h,--help  Print this help message and exit\n";

// A dash followed by a digit starts a number, which the count check refuses with its own message.
bool is_option(const std::string& argument) {
  return argument.size() > 1 && argument[0] == '-' && !std::isdigit(static_cast<unsigned char>(argument[1]));
}

int count_argument(int argc, char** argv, int index, int fallback, const char* what) {
  if (index >= argc) return fallback;
  const std::string text = argv[index];
  size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || value < 1)
    throw std::invalid_argument(std::string(what) + ": \"" + text + "\" given, expected a whole number of 1 or more");
  return value;
}

cv::Mat draw_digit(int digit, cv::RNG& rng) {
  static const int kFonts[] = {cv::FONT_HERSHEY_SIMPLEX, cv::FONT_HERSHEY_DUPLEX, cv::FONT_HERSHEY_COMPLEX,
                               cv::FONT_HERSHEY_TRIPLEX};
  const std::string glyph = std::to_string(digit);
  const int font = kFonts[rng.uniform(0, 4)];
  const int thickness = rng.uniform(1, 3);
  double scale = rng.uniform(0.7, 1.0);
  int baseline = 0;
  cv::Size size = cv::getTextSize(glyph, font, scale, thickness, &baseline);
  // A thick glyph of a wide font may not fit at the scale drawn.
  while (size.width > kSide - 2 || size.height > kSide - 2) {
    scale *= 0.9;
    size = cv::getTextSize(glyph, font, scale, thickness, &baseline);
  }

  cv::Mat image = cv::Mat::zeros(kSide, kSide, CV_8UC1);
  const cv::Point origin(rng.uniform(0, kSide - size.width), rng.uniform(size.height + 1, kSide));
  cv::putText(image, glyph, origin, font, scale, cv::Scalar(rng.uniform(170, 256)), thickness, cv::LINE_AA);

  const cv::Mat tilt = cv::getRotationMatrix2D(cv::Point2f(kSide / 2.0f, kSide / 2.0f), rng.uniform(-10.0, 10.0), 1.0);
  cv::warpAffine(image, image, tilt, image.size());
  cv::GaussianBlur(image, image, cv::Size(3, 3), rng.uniform(0.1, 0.8));

  cv::Mat noise(image.size(), CV_16SC1);
  rng.fill(noise, cv::RNG::NORMAL, 0, rng.uniform(5.0, 20.0));
  cv::Mat noisy;
  image.convertTo(noisy, CV_16SC1);
  noisy += noise;
  noisy.convertTo(image, CV_8UC1);  // saturates to 0..255
  return image;
}

void write_set(const std::filesystem::path& root, int per_class, cv::RNG& rng) {
  for (int digit = 0; digit < 10; ++digit) {
    const auto folder = root / std::to_string(digit);
    std::filesystem::create_directories(folder);
    for (int i = 0; i < per_class; ++i) {
      const auto path = folder / (std::to_string(digit) + "_" + std::to_string(i) + ".jpg");
      if (!cv::imwrite(path.string(), draw_digit(digit, rng)))
        throw std::runtime_error("cannot write the image " + path.string());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // A help request wins over anything else on the line, unknown options included.
    if (std::any_of(arguments.begin(), arguments.end(),
                    [](const std::string& argument) { return argument == "-h" || argument == "--help"; })) {
      std::cout << kUsage << kHelp;
      return 0;
    }
    const auto option = std::find_if(arguments.begin(), arguments.end(), is_option);
    if (option != arguments.end()) {
      std::cerr << "make_digits: unknown option \"" << *option << "\", expected -h or --help\n" << kUsage;
      return 2;
    }
    if (argc < 2 || argc > 5) {
      std::cerr << kUsage;
      return 2;
    }
    const std::filesystem::path root = argv[1];
    const int train = count_argument(argc, argv, 2, 500, "training images per class");
    const int valid = count_argument(argc, argv, 3, 60, "validation images per class");
    cv::RNG rng(static_cast<uint64_t>(count_argument(argc, argv, 4, 1, "seed")));
    write_set(root / "train", train, rng);
    write_set(root / "valid", valid, rng);
    std::cout << "Wrote " << 10 * train << " training and " << 10 * valid << " validation images under "
              << root.string() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "make_digits: " << e.what() << std::endl;
    return 1;
  }
}
