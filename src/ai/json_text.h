// JSON texts from outside (a service's response, the JSON object in a model's
// reply), read with nlohmann's event (SAX) interface so that memory follows
// what is kept, not the size or the nesting of what is skipped.
//
// Before reading, readableJSON mends what the services send but the JSON
// reader would refuse as a whole: bytes that are not UTF-8 inside strings and
// lone UTF-16 surrogate escapes ("\ud800" without its pair) become U+FFFD, and
// a number beyond the range of a double (1e400) becomes 0. Such a number can
// only stand where a string or nothing is wanted, so reading it as 0 changes
// no outcome: an ignored member stays ignored, a wanted one still has the
// wrong type.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace kelvora::ai {

// The mended text, or nullopt when `text` needs no mending.
std::optional<std::string> readableJSON(std::string_view text);

enum class JSONKind { Null, Boolean, Number, String, Array, Object };

// "null", "boolean", "number", "string", "array" or "object".
const char* jsonKindName(JSONKind kind);

struct JSONValue {
  JSONKind Kind = JSONKind::Null;
  std::string Text;  // the value of a string
};

// The values found at `paths` in the JSON text `text` (mended first), by
// path. A path names members and first elements from the top, separated by
// "/": "" is the whole value, "choices/#0/message" the member "message" of
// the first element of the member "choices". Only first elements ("#0") can be
// named. A member given twice counts as its last occurrence. Fails with the
// JSON reader's text (its bracketed exception name left out) when the text is
// not one well-formed JSON value.
utils::Result<std::map<std::string, JSONValue>> readJSONPaths(std::string_view text,
                                                              const std::vector<std::string>& paths);

// The JSON reader's error text without its bracketed exception name:
// "parse error at line 1, column 1: ...".
std::string jsonErrorText(const std::exception& e);

}  // namespace kelvora::ai
