// Structured documents of the service's API: a JSON receipt, report or cash
// movement turned into one canonical command file, so that two
// serialisations of the same document give the same file. Numbers are taken
// from the JSON text as written, never through binary floating point.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zkr::service {

constexpr int maxJsonDepth = 16;

// A JSON value as parsed: numbers keep their text.
struct JsonNode {
  enum class Kind { Null, Bool, Number, String, Object, Array };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a number's text, or a string's content (UTF-8)
  std::vector<std::pair<std::string, JsonNode>> members;  // Object, in order
  std::vector<JsonNode> items;                            // Array
};

// A document the service refuses; `field` names where ("receipt.items[0].price",
// "" for the body as a whole).
struct DocumentError {
  std::string field;
  std::string message;
};

// Parses JSON text into `out`. False with `error` set for text that is no
// JSON, nests deeper than maxJsonDepth or repeats a key in an object.
bool ParseJson(const std::string& text, JsonNode& out, DocumentError& error);

// Turns a JSON document into its canonical command file. False with `error`
// naming the field for anything the schema does not allow.
bool BuildCommandFile(const std::string& json, std::string& commandFile,
                      DocumentError& error);

// A decimal as written in JSON (string or number): digits with at most one
// point, no sign, no exponent; canonical: no leading zeros before the point,
// no trailing zeros after it. False when `text` is no such decimal.
bool CanonicalDecimal(const std::string& text, std::string& canonical);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(const std::string& text);

}  // namespace zkr::service
