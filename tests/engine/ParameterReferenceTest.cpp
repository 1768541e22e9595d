// The parameter reference beside the README is what hosts set keys by: it must list exactly the
// keys and defaults the objects are made with, the keys their calls add, and the names the engine
// takes for responses and losses.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "HostData.h"
#include "engine/Handles.h"
#include "engine/ModelKinds.h"

namespace {

using Table = std::map<std::string, std::string>;  // key to default, from the rows of one section

// Parses the reference document into tables and prose by heading, then compares them with live
// objects in both directions, so that a missing entry fails as well as a surplus one. Tables go
// through differences(), whose empty result means agreement. Names that stand in prose or inside a
// row are cut out with part() and quoted_names() and handed to the engine's own lookups. Every
// test reads the document anew and depends on its exact headings, because at() throws for a
// section that is not there.
struct Reference {
  std::map<std::string, Table> sections;    // by heading
  std::map<std::string, std::string> text;  // the prose of each section, by heading
};

Reference read_reference() {
  std::ifstream in(VANDEL_PARAMETER_REFERENCE);
  // EXPECT is used because ASSERT cannot return from a function that has a result. If the file
  // does not open, the loop never runs and the reference comes back empty.
  EXPECT_TRUE(in) << "cannot open " << VANDEL_PARAMETER_REFERENCE;
  Reference reference;
  std::string heading;
  std::string line;
  // | "Key" | "default" | ... or | "Key" | 0 | ...
  const std::regex row(R"re(^\| "([^"]+)" \| ("([^"]*)"|[^|]+?) \|)re");
  while (std::getline(in, line)) {
    // Only second-level headings start a section: "### " has a third # where the blank must be, so
    // such a line stays in the current section's text.
    if (line.rfind("## ", 0) == 0) {
      heading = line.substr(3);
      continue;
    }
    std::smatch cells;
    if (std::regex_search(line, cells, row)) {
      // The row | "Batch Size" | "128" | fills group 3 with 128, while a bare 0 leaves group 3
      // unmatched and is taken from group 2. Asking whether the group matched, not whether it is
      // empty, keeps a default of "" an empty text.
      const std::string value = cells[3].matched ? cells[3].str() : cells[2].str();
      // emplace keeps the first row of a repeated key and reports false for the second. The same
      // key under two headings is allowed.
      EXPECT_TRUE(reference.sections[heading].emplace(cells[1].str(), value).second)
          << "listed twice under " << heading << ": " << cells[1].str();
    }
    // Table rows are added to the text as well, which the search for the "Response Type" row
    // relies on.
    reference.text[heading] += line + "\n";
  }
  return reference;
}

// What tells `listed` and `held` apart, one line per key; empty when they agree.
std::string differences(const Table& listed, const Table& held) {
  std::ostringstream out;
  // This pass finds absent keys and differing defaults. Keys that only the document has need the
  // second pass below.
  for (const auto& [key, value] : held) {
    const auto found = listed.find(key);
    if (found == listed.end())
      out << "not listed: \"" << key << "\"\n";
    else if (found->second != value)
      out << "\"" << key << "\" listed with the default \"" << found->second << "\", made with \"" << value << "\"\n";
  }
  for (const auto& [key, value] : listed)
    if (held.count(key) == 0) out << "listed but not a key: \"" << key << "\"\n";
  return out.str();
}

// Every "quoted" name in `text`.
std::set<std::string> quoted_names(const std::string& text) {
  std::set<std::string> names;
  // The iterator keeps a pointer to the regex, so the regex must be a named object that outlives
  // the loop.
  const std::regex quoted("\"([^\"]+)\"");
  // Quotes are paired from left to right, so a stray one would shift every name after it.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), quoted); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1].str());
  return names;
}

// The part of a section's text from `start` to the next `end`.
std::string part(const std::string& text, const std::string& start, const std::string& end) {
  const auto begin = text.find(start);
  EXPECT_NE(begin, std::string::npos) << "nothing starts with " << start;
  // substr() would throw for a start at npos.
  if (begin == std::string::npos) return "";
  // The start text is part of the result. When no end follows, the count is huge and substr()
  // stops at the end of the text.
  return text.substr(begin, text.find(end, begin) - begin);
}

TEST(ParameterReference, ListsEveryKeyOfAFreshDataSetAndTrainerWithItsDefault) {
  const auto reference = read_reference();
  const VdData data;
  const VdTrainer trainer;
  EXPECT_EQ(differences(reference.sections.at("Data set parameters"), data.params), "");
  EXPECT_EQ(differences(reference.sections.at("Trainer parameters"), trainer.params), "");
}

TEST(ParameterReference, ListsTheTrainerNumbersTheSetterKeepsBesideTheStore) {
  const auto reference = read_reference();
  VdTrainer trainer;
  const Table held{{"Image Model", std::to_string(trainer.image_model)},
                   {"Tabular Model", std::to_string(trainer.tabular_model)},
                   {"Optimizer", std::to_string(trainer.optimizer_id)}};
  const auto& listed = reference.sections.at("Trainer numbers");
  EXPECT_EQ(differences(listed, held), "");
  // A copy taken before the calls, to show that none of them changes the store.
  const auto store = trainer.params;
  for (const auto& [key, value] : listed) {
    EXPECT_EQ(trainer.setParam(key, "1"), 0) << key;
    EXPECT_EQ(trainer.params, store) << key << " went into the store";
  }
  // The members start at 0, so the sum is 3 only if the three keys reached three different
  // members.
  EXPECT_EQ(trainer.image_model + trainer.tabular_model + trainer.optimizer_id, 3);
}

TEST(ParameterReference, ListsTheKeysThatBuildingAndAssemblyAdd) {
  const auto reference = read_reference();
  Table added_data, added_trainer;
  // The second cell of these rows names the store, not a default: "data set" selects the data set
  // and any other text the trainer. Values are left empty on both sides, so that only keys are
  // compared.
  for (const auto& [key, store] : reference.sections.at("Computed keys"))
    (store == "data set" ? added_data : added_trainer).emplace(key, "");

  auto set = vandel::testing::tabular_classes(40, 3, 2, 5);
  ASSERT_EQ(set->build(2, true), 0) << set->error();
  vandel::testing::HostTrainer host;
  host.set("Do Image Model", "false");
  // This has to match the 3 input columns of the set made above.
  host.set("Input Size", "3");
  vandel::testing::begin_console_capture();
  const int prepared = host.prepare(*set);
  // The capture ends before the assertion, which could otherwise leave the test with the console
  // still captured.
  const std::string console = vandel::testing::end_console_capture();
  ASSERT_EQ(prepared, 0) << host.error() << console;

  Table made_data, made_trainer;
  // A key counts as added when a freshly made object does not have it.
  for (const auto& [key, value] : set->handle->object->params)
    if (VdData().params.count(key) == 0) made_data.emplace(key, "");
  for (const auto& [key, value] : host.handle->object->params)
    if (VdTrainer().params.count(key) == 0) made_trainer.emplace(key, "");
  EXPECT_EQ(differences(added_data, made_data), "");
  EXPECT_EQ(differences(added_trainer, made_trainer), "");
}

TEST(ParameterReference, NamesExactlyTheResponseTypesAndLossesTheEngineTakes) {
  const auto reference = read_reference();
  const auto& trainer_text = reference.text.at("Trainer parameters");
  auto responses = quoted_names(part(trainer_text, "| \"Response Type\"", "\n"));
  // The row begins with its own key in quotes, which is no response type.
  responses.erase("Response Type");
  std::set<vandel::ResponseType> kinds;
  for (const auto& name : responses) {
    EXPECT_NE(vandel::response_type(name), vandel::ResponseType::Unknown) << name;
    kinds.insert(vandel::response_type(name));
  }
  // Unknown serves as the number of real types, which holds only while it is the last enumerator
  // and the others count up from 0. The set counts two names for one type once, so a type without
  // a name in the document makes it too small.
  EXPECT_EQ(kinds.size(), static_cast<size_t>(vandel::ResponseType::Unknown));

  std::set<vandel::LossType> losses;
  // The list runs to the first blank line, so a blank line inside it would cut off the names that
  // follow.
  for (const auto& name : quoted_names(part(trainer_text, "Losses by name:", "\n\n"))) {
    EXPECT_NE(vandel::loss_type(name), vandel::LossType::Unknown) << name;
    losses.insert(vandel::loss_type(name));
  }
  EXPECT_EQ(losses.size(), static_cast<size_t>(vandel::LossType::Unknown));
}

}  // namespace
