// jsonq: the VM tests' reader of the program's JSON output (busybox has no
// JSON parser). It parses with nlohmann-json, not with the program's own
// code, and prints one value, so a scenario can compare it with what it
// decodes from the flash itself.
//
//   jsonq FILE POINTER      the value at the JSON pointer (RFC 6901, "" for
//                           the whole document): a string as it is (no
//                           quotes, escapes decoded), null as "null",
//                           anything else as compact JSON
//   jsonq -n FILE POINTER   the number of elements of the array or object
//                           there
//
// Status 0; 1 when the pointer names nothing; 2 when FILE is not one JSON
// document (or on a usage error).
// (Named .cc so that the unit-test glob does not take it into update_tests.)
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

int main(int argc, char** argv) {
  bool count = false;
  int a = 1;
  if (argc > 1 && std::strcmp(argv[1], "-n") == 0) {
    count = true;
    a = 2;
  }
  if (argc - a != 2) {
    std::fprintf(stderr, "usage: jsonq [-n] FILE POINTER\n");
    return 2;
  }
  std::ifstream in(argv[a], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "jsonq: cannot read %s\n", argv[a]);
    return 2;
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "jsonq: %s: %s\n", argv[a], e.what());
    return 2;
  }
  nlohmann::json value;
  try {
    value = doc.at(nlohmann::json::json_pointer(argv[a + 1]));
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "jsonq: %s: %s\n", argv[a + 1], e.what());
    return 1;
  }
  if (count) {
    if (!value.is_array() && !value.is_object()) {
      std::fprintf(stderr, "jsonq: %s is neither an array nor an object\n", argv[a + 1]);
      return 1;
    }
    std::cout << value.size() << '\n';
  } else if (value.is_string()) {
    std::cout << value.get<std::string>() << '\n';
  } else {
    std::cout << value.dump() << '\n';
  }
  return 0;
}
