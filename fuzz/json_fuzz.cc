// Parses arbitrary input, reads it into a record with nested objects, maps and vectors,
// writes both back and checks that writing then reading again gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_utf8.h"

namespace json = base::json;

namespace {

struct Leaf {
  std::string s;
  int64_t i = 0;
  bool b = false;
  std::optional<uint16_t> u;
  void fields(json::Fields& f) {
    f("s", s);
    f("i", i);
    f("b", b);
    f("u", u);
  }
};

struct Record {
  std::string type;
  int k = 0;
  Leaf leaf;
  std::optional<Leaf> opt;
  std::vector<Leaf> list;
  std::map<std::string, std::vector<std::string>> headers;
  std::map<std::string, Leaf> named;
  std::vector<int64_t> nums;
  json::Value any;
  void fields(json::Fields& f) {
    f("type", type);
    f("k", k);
    f("leaf", leaf);
    f("opt", opt);
    f("list", list);
    f("headers", headers);
    f("named", named);
    f("nums", nums);
    f("any", any);
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Any value that parses writes out as text that parses to the same written form.
  if (auto tree = json::parse(text); tree.ok()) {
    const std::string written = json::write(*tree);
    auto again = json::parse(written);
    check(again.ok());
    check(json::write(*again) == written);
    json::Value copy = *tree;
    check(copy == *tree);
  }

  // A record that reads writes out as text that reads back to the same record.
  Record record;
  if (!json::read(text, record)) {
    const std::string written = json::writeFields(record);
    Record back;
    check(!json::read(written, back));
    check(json::writeFields(back) == written);
  }

  // Any bytes quote into one JSON string that decodes to the repaired bytes.
  std::string quoted;
  json::appendQuoted(quoted, text);
  auto str = json::parse(quoted);
  check(str.ok());
  std::string repaired;
  json::utf8::appendRepaired(repaired, text);
  check(str->asString() == repaired);
  return 0;
}
