/*
 * Keeps --json documents and progress lines as files named after the running test, and strips ISO
 * date fields from documents after checking them. keep writes to a name from next_path, which
 * takes the directory from json_docs_dir and numbers files with one counter. without_iso_dates
 * walks arrays and objects recursively and compares each ISO field with iso_of of its text field.
 */
#include "support/json_docs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace upd::test {

namespace {

#ifndef UPDATE_JSON_DOCS_DIR
#define UPDATE_JSON_DOCS_DIR "json-docs"
#endif

// A file name for the running test's next kept file with `suffix`.
std::string next_path(const char* suffix) {
  // Shared by every test in the process, so numbers keep rising across tests: two keeps of one
  // test get different names, such as .3 and .4.
  static int counter = 0;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // With no running test the name is "outside".
  std::string name = info == nullptr ? "outside" : std::string(info->test_suite_name()) + "." + info->name();
  for (char& ch : name) {
    if (ch == '/') ch = '_';  // parameterised names
  }
  const std::string dir = json_docs_dir();
  std::filesystem::create_directories(dir);
  return dir + "/" + name + "." + std::to_string(++counter) + suffix;
}

void keep(const std::string& text, const char* suffix) {
  std::ofstream out(next_path(suffix), std::ios::binary);
  out << text;
  // A failed open or write of the stream is reported as a nonfatal failure.
  EXPECT_TRUE(out.good()) << "could not keep " << suffix << " in " << json_docs_dir();
}

// The ISO form a date text must have: "YYYY-MM-DD", or null when the text
// names no day of the calendar.
nlohmann::json iso_of(const std::string& text) {
  unsigned y = 0, m = 0, d = 0;
  char end = 0;
  // Exactly three numbers with nothing after them are needed, because a trailing character makes
  // sscanf return 4. Any other shape gives the marker string instead of null.
  if (std::sscanf(text.c_str(), "%u/%u/%u%c", &y, &m, &d, &end) != 3) return "not a date text";
  // Gregorian leap years: 2023 gives 28, 2024 gives 29, 1900 gives 28, 2000 gives 29.
  const unsigned days[] = {31, (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 29u : 28u, 31, 30, 31, 30,
                           31, 31, 30, 31, 30, 31};
  // The month is checked before days[m - 1], so 0/0/0 never indexes outside the table and gives
  // null. 2023/2/30 also gives null, since 30 > 28.
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > days[m - 1]) return nullptr;
  char iso[48];
  std::snprintf(iso, sizeof iso, "%04u-%02u-%02u", y, m, d);
  return iso;
}

}  // namespace

nlohmann::json without_iso_dates(const nlohmann::json& value) {
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : value) out.push_back(without_iso_dates(v));
    return out;
  }
  if (!value.is_object()) return value;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, v] : value.items()) {
    for (const char* text_key : {"date", "installed_date"}) {
      if (key != std::string(text_key) + "_iso") continue;
      EXPECT_TRUE(value.contains(text_key)) << key;
      // When the text field is missing, the ISO value stands in for it, so only the expectation
      // above reports the gap.
      const nlohmann::json& text = value.contains(text_key) ? value[text_key] : v;
      EXPECT_EQ(v, text.is_string() ? iso_of(text.get<std::string>()) : nlohmann::json(nullptr))
          << key << " beside " << text;
    }
    // Both ISO keys are dropped; every other value is copied through the same recursion.
    if (key != "date_iso" && key != "installed_date_iso") out[key] = without_iso_dates(v);
  }
  return out;
}

std::string json_docs_dir() {
  const char* dir = std::getenv("UPDATE_JSON_DOCS_DIR");
  // An empty environment variable counts as unset.
  return dir != nullptr && dir[0] != '\0' ? dir : UPDATE_JSON_DOCS_DIR;
}

void keep_json_document(const std::string& document) { keep(document, ".doc.json"); }

void keep_progress_lines(const std::string& lines) { keep(lines, ".progress.jsonl"); }

}  // namespace upd::test
