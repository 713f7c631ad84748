// JSON texts from outside (a service's response, the JSON object in a model's
// reply), read with nlohmann's event (SAX) interface so that memory follows
// what is kept, not the size or the nesting of what is skipped.
//
// The reply reader finds the object in the model's reply text and decodes it
// into the answer record; what becomes of the answer (the configuration, or
// the fallback and why) is the generator's to decide.
//
// Before reading, readableJSON mends what the services send but the JSON
// reader would refuse as a whole: bytes that are not UTF-8 inside strings and
// lone UTF-16 surrogate escapes ("\ud800" without its pair) become U+FFFD, and
// a number beyond the range of a double (1e400) becomes an empty object {}.
// No such number is a value the system can use (a setting, an error code), so
// it reads as a value of the wrong type wherever a value is wanted, and stays
// ignored elsewhere.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/types.h"
#include "utils/error.h"

namespace kelvora::ai {

// The mended text, or nullopt when `text` needs no mending.
std::optional<std::string> readableJSON(std::string_view text);

enum class JSONKind { Null, Boolean, Number, String, Array, Object };

// "null", "boolean", "number", "string", "array" or "object".
const char* jsonKindName(JSONKind kind);

struct JSONValue {
  JSONKind Kind = JSONKind::Null;
  // The value of a string; a number as written ("1", "2.50", "1e3"); "true"
  // or "false".
  std::string Text;
};

// How many elements of an array a "#*" path looks at: the first ones only, so
// that memory stays bounded whatever a service sends.
inline constexpr std::size_t MaxWildcardElements = 4096;

// The values found at `paths` in the JSON text `text` (mended first), by
// path. A path names members and elements from the top, separated by "/": ""
// is the whole value, "choices/#0/message" the member "message" of the first
// element of the member "choices". "#0" names the first element, "#*" every
// element (up to MaxWildcardElements); a value found through "#*" is keyed by
// its actual index ("parts/#*/text" finds "parts/#0/text", "parts/#1/text",
// ...). A member given twice counts as its last occurrence. Fails with the
// JSON reader's text (its bracketed exception name left out) when the text is
// not one well-formed JSON value.
utils::Result<std::map<std::string, JSONValue>> readJSONPaths(std::string_view text,
                                                              const std::vector<std::string>& paths);

// The JSON reader's error text without its bracketed exception name:
// "parse error at line 1, column 1: ...".
std::string jsonErrorText(const std::exception& e);

// What the JSON object in a model's reply is decoded into.
struct ReplyAnswer {
  std::string Description;
  types::StringMap Settings;
  types::StringMap Rationale;
  std::vector<std::string> Warnings;
};

// The reply without a leading block of a thinking model's thoughts:
// "<think>…</think>" or "<thinking>…</thinking>", after blanks at most; the
// reply as it is when it opens with no such block or the block is not closed.
std::string_view withoutThinkingBlock(std::string_view reply);

// The JSON object in a model's reply: from its first "{" to its last "}",
// both included, whatever prose or code-fence lines stand around it; nothing
// when there is no "{" before a "}".
std::optional<std::string_view> replyObject(std::string_view reply);

// The answer decoded from the object's text `text` (mended first), or the
// reader's error text: the JSON reader's for text that is not one JSON value,
// else the first value of a wrong type ("cannot decode number into
// \"rationale.A\": a string is expected").
//
// Members are taken in the order they stand, their names matched exactly and
// otherwise as Unicode simple case folding matches ASCII names ("Settings",
// "SETTINGS"); other members, at any level, are skipped. A setting's value
// may be a JSON number or boolean as well as a string, as models often write
// one: a number becomes its decimal text (1 is "1", 2.0 is "2"), true and
// false "1" and "0", and null drops the setting. A null inside "rationale" or
// "warnings" is the empty text. A member given twice reads as each occurrence
// in turn: a later text replaces an earlier one, a later settings or
// rationale object adds its pairs (a later value of a key wins), a later
// warnings array replaces the list, and null clears settings, rationale or
// warnings but leaves a description as it was.
std::expected<ReplyAnswer, std::string> decodeAnswer(std::string_view text);

}  // namespace kelvora::ai
