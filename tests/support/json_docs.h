// The --json documents and --progress=json lines that tests produce, kept
// for the independent check against docs/update.schema.json: the ctest
// test json_schema_check (tests/json/check_documents.py, python3-jsonschema)
// runs after the unit tests and validates every file kept.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace upd::test {

// Where the files go: $UPDATE_JSON_DOCS_DIR, else the build's directory
// compiled in (UPDATE_JSON_DOCS_DIR), which the test json_docs_clear empties
// before a ctest run.
std::string json_docs_dir();

// Keeps one document (standard output of a --json run) as
// TEST.N.doc.json, TEST being the running test's suite and name.
void keep_json_document(const std::string& document);

// Keeps the JSON progress lines of one run as TEST.N.progress.jsonl.
void keep_progress_lines(const std::string& lines);

// `value` without its ISO 8601 dates ("date_iso" beside "date",
// "installed_date_iso" beside "installed_date"), at any depth, after
// checking each against the text beside it: "2023/1/1" must be
// "2023-01-01", and a text that names no calendar day (0/0/0, 2023/2/30)
// null. For comparing documents with expectations written in the texts.
nlohmann::json without_iso_dates(const nlohmann::json& value);

}  // namespace upd::test
