/*
 * Turns a JSON receipt, report or cash movement into command file text in two passes.
 * BuildCommandFile first calls ParseJson, where a TreeBuilder fed by the parser's events grows a
 * JsonNode tree, then wraps the root in Fields and hands it to the writer for the one kind
 * present. The writers walk the tree in an order fixed by the code, not by the JSON, and append
 * commands to a shared CommandWriter. A helper that dislikes a value throws SchemaError through
 * Refuse, which unwinds to BuildCommandFile and becomes its DocumentError, so half-written text is
 * dropped.
 */
#include "service/JsonDocument.h"

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>

namespace zkr::service {

namespace {

// Builds a JsonNode tree from the parser's events, keeping each number's
// text and refusing deep nesting and repeated keys.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(JsonNode& root) : root_(root) {}

  const DocumentError& Error() const { return error_; }

  bool null() override { return Add(JsonNode{}); }
  bool boolean(bool val) override {
    JsonNode n;
    n.kind = JsonNode::Kind::Bool;
    n.boolean = val;
    return Add(std::move(n));
  }
  // The parser reports negative integers here and the others as unsigned. A 64-bit integer prints
  // back exactly, so no digits are lost; the minus sign survives in the text and CanonicalDecimal
  // refuses it later.
  bool number_integer(number_integer_t val) override {
    return AddNumber(std::to_string(val));
  }
  bool number_unsigned(number_unsigned_t val) override {
    return AddNumber(std::to_string(val));
  }
  // The parsed double is ignored and the token as written is kept: 1.50 stays "1.50" rather than a
  // rounded binary value. Integers too large for 64 bits also arrive here, with their digits
  // intact.
  bool number_float(number_float_t, const string_t& s) override { return AddNumber(s); }
  bool string(string_t& val) override {
    JsonNode n;
    n.kind = JsonNode::Kind::String;
    n.text = val;
    return Add(std::move(n));
  }
  // The interface demands this handler, though the text parser has no binary values to report.
  bool binary(binary_t&) override { return Fail("", "binary values are not JSON text"); }
  bool start_object(std::size_t) override { return Open(JsonNode::Kind::Object); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(JsonNode::Kind::Array); }
  bool end_array() override { return Close(); }
  // Adds the member with a Null placeholder; the value's own event comes next and Place overwrites
  // it through members.back(). The set is needed because members is a plain list that would take
  // the same key twice.
  bool key(string_t& val) override {
    JsonNode& object = *stack_.back();
    if (!keys_.back().insert(val).second)
      return Fail(PathOf(val), "given twice in one object");
    object.members.emplace_back(val, JsonNode{});
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    // Keeps the first error, so a more precise message set by Fail is not replaced by the general
    // one.
    if (error_.message.empty())
      error_ = {"",
                "the body is not valid JSON (at byte " + std::to_string(position) + ")"};
    return false;
  }

 private:
  // Returning false from a handler makes the parser stop, so callers pass this result straight on.
  bool Fail(const std::string& field, const std::string& message) {
    error_ = {field, message};
    return false;
  }

  // Rebuilds the way to `key` from the open containers: each one above the innermost contributes
  // its last member's name or last index, as that is the child still being read. With a second
  // "price" in the first item, the stack gives "receipt", ".items", "[0]", and the result is
  // "receipt.items[0].price".
  std::string PathOf(const std::string& key) const {
    std::string path;
    for (const JsonNode* n : stack_) {
      if (n->kind == JsonNode::Kind::Object && !n->members.empty() && n != stack_.back())
        path += (path.empty() ? "" : ".") + n->members.back().first;
      else if (n->kind == JsonNode::Kind::Array && n != stack_.back())
        path += "[" + std::to_string(n->items.size() - 1) + "]";
    }
    return path.empty() ? key : path + "." + key;
  }

  bool AddNumber(const std::string& text) {
    JsonNode n;
    n.kind = JsonNode::Kind::Number;
    n.text = text;
    return Add(std::move(n));
  }

  // Places `n` into the value being built; returns where it now lives.
  JsonNode* Place(JsonNode n) {
    // With nothing open, the value is the document itself.
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    JsonNode& parent = *stack_.back();
    if (parent.kind == JsonNode::Kind::Array) {
      parent.items.push_back(std::move(n));
      return &parent.items.back();
    }
    // In an object, key() has already added the member, so only its placeholder is filled.
    parent.members.back().second = std::move(n);
    return &parent.members.back().second;
  }

  bool Add(JsonNode n) {
    Place(std::move(n));
    return true;
  }

  bool Open(JsonNode::Kind kind) {
    // Checked before the push, so 16 open containers are allowed and the 17th is refused. The
    // limit also bounds the recursion when the tree is destroyed.
    if (int(stack_.size()) >= maxJsonDepth)
      return Fail("", "nested deeper than " + std::to_string(maxJsonDepth) + " levels");
    JsonNode n;
    n.kind = kind;
    stack_.push_back(Place(std::move(n)));
    // Arrays get a key set too, unused, so that stack_ and keys_ stay the same length and Close
    // can pop both.
    keys_.emplace_back();
    return true;
  }

  bool Close() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }

  JsonNode& root_;
  // The open objects and arrays; a node's address stays valid while it is
  // open, since nothing is added to its parent meanwhile.
  std::vector<JsonNode*> stack_;
  // The keys seen so far in each open container, parallel to stack_.
  std::vector<std::set<std::string>> keys_;
  DocumentError error_;
};

// A refusal while the document is read; caught by BuildCommandFile.
struct SchemaError {
  DocumentError error;
};

// Leaves by exception, so code after a call may rely on the checked condition.
[[noreturn]] void Refuse(const std::string& field, const std::string& message) {
  throw SchemaError{{field, message}};
}

const char* KindName(JsonNode::Kind kind) {
  switch (kind) {
    case JsonNode::Kind::Null:
      return "null";
    case JsonNode::Kind::Bool:
      return "a boolean";
    case JsonNode::Kind::Number:
      return "a number";
    case JsonNode::Kind::String:
      return "a string";
    case JsonNode::Kind::Object:
      return "an object";
    case JsonNode::Kind::Array:
      return "an array";
  }
  return "a value";
}

void Expect(const JsonNode& n, JsonNode::Kind kind, const std::string& field) {
  if (n.kind != kind)
    Refuse(field, std::string("must be ") + KindName(kind) + ", not " + KindName(n.kind));
}

// An object's fields, each looked up by name; a field the schema does not
// know is refused.
class Fields {
 public:
  // Checks kind and field names up front, so the writers need only ask for what they know. An
  // empty `field` marks the root: paths then start with the bare name, and errors about the root
  // itself say "(document)".
  Fields(const JsonNode& n, const std::string& field,
         std::initializer_list<const char*> known)
      : node_(n), field_(field) {
    Expect(n, JsonNode::Kind::Object, field.empty() ? "(document)" : field);
    for (const auto& member : n.members) {
      bool isKnown = false;
      for (const char* name : known) isKnown = isKnown || member.first == name;
      if (!isKnown) Refuse(Path(member.first), "unknown field");
    }
  }

  std::string Path(const std::string& name) const {
    return field_.empty() ? name : field_ + "." + name;
  }

  const JsonNode* Get(const std::string& name) const {
    for (const auto& member : node_.members)
      if (member.first == name) return &member.second;
    return nullptr;
  }

  // Lookup of a required field; the reference points into the tree and is valid as long as the
  // tree is.
  const JsonNode& Need(const std::string& name) const {
    const JsonNode* n = Get(name);
    if (n == nullptr) Refuse(Path(name), "missing");
    return *n;
  }

  bool Has(const std::string& name) const { return Get(name) != nullptr; }

 private:
  // Refers to the caller's node, which must outlive this object.
  const JsonNode& node_;
  std::string field_;
};

// Takes a number or a string, so 1.50 and "1.50" both become "1.5". An exponent such as 1e2 is
// valid JSON but is refused here, because its text is checked rather than its value.
std::string Decimal(const JsonNode& n, const std::string& field) {
  if (n.kind != JsonNode::Kind::Number && n.kind != JsonNode::Kind::String)
    Refuse(field,
           "must be a decimal number (a string such as \"1.50\" or a JSON number)");
  std::string canonical;
  if (!CanonicalDecimal(n.text, canonical))
    Refuse(field, "'" + n.text +
                      "' is not a decimal number: digits with at most one point, "
                      "no sign, no exponent");
  return canonical;
}

// Looks for a point only after canonicalising, so "2.00" passes as "2" while "2.5" is refused.
std::string Whole(const JsonNode& n, const std::string& field) {
  std::string d = Decimal(n, field);
  if (d.find('.') != std::string::npos) Refuse(field, "must be a whole number");
  return d;
}

// A word the driver reads unquoted (a media name, a report type): letters,
// digits and '_' only, upper-cased as the driver would.
std::string Word(const JsonNode& n, const std::string& field) {
  Expect(n, JsonNode::Kind::String, field);
  if (n.text.empty()) Refuse(field, "must not be empty");
  std::string word;
  for (char c : n.text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (c >= '0' && c <= '9') || c == '_';
    // Word values are written without quotes, so a space, ';' or '=' in one would run into the
    // command's own syntax.
    if (!ok) Refuse(field, "letters, digits and '_' only");
    word += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  }
  return word;
}

// A printed text as a quoted value of the command file.
std::string Quoted(const JsonNode& n, const std::string& field) {
  Expect(n, JsonNode::Kind::String, field);
  std::string out = "\"";
  for (char c : n.text) {
    // A line break would split the command, since each one takes a single line. The cast matters
    // where char is signed: UTF-8 bytes from 0x80 up would otherwise be negative and count as
    // control characters.
    if ((unsigned char)c < 0x20 || c == 0x7F)
      Refuse(field, "control characters are not allowed");
    if (c == '"') out += '\\';
    out += c;
  }
  // A final backslash would stand right before the closing quote and turn it into an escaped one,
  // leaving the value open.
  if (!n.text.empty() && n.text.back() == '\\')
    Refuse(field, "must not end with a backslash");
  return out + "\"";
}

bool Boolean(const JsonNode& n, const std::string& field) {
  Expect(n, JsonNode::Kind::Bool, field);
  return n.boolean;
}

const std::vector<JsonNode>& List(const JsonNode& n, const std::string& field,
                                  bool nonEmpty) {
  Expect(n, JsonNode::Kind::Array, field);
  if (nonEmpty && n.items.empty()) Refuse(field, "must hold at least one entry");
  return n.items;
}

std::string Index(const std::string& field, size_t i) {
  return field + "[" + std::to_string(i) + "]";
}

// The command file being written, one command a line.
class CommandWriter {
 public:
  // Begin, any number of Param calls, then End make one line; resetting the count makes the next
  // parameter start with ": " instead of "; ". A command without parameters is just its name.
  void Begin(const std::string& command) {
    text_ += command;
    params_ = 0;
  }
  void Param(const std::string& name, const std::string& value) {
    text_ += (params_++ == 0 ? ": " : "; ") + name + "=" + value;
  }
  void End() { text_ += "\n"; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  int params_ = 0;
};

// Writes one COMMENT line per entry; a missing or empty list writes nothing.
void Comments(CommandWriter& out, const Fields& f, const char* name) {
  const JsonNode* list = f.Get(name);
  if (list == nullptr) return;
  const std::string field = f.Path(name);
  const auto& items = List(*list, field, false);
  for (size_t i = 0; i < items.size(); ++i) {
    out.Begin("COMMENT");
    out.Param("TEXT", Quoted(items[i], Index(field, i)));
    out.End();
  }
}

// A discount or markup: {"percent": ..., "amount": ...}, one of them at least.
void Adjustment(CommandWriter& out, const JsonNode& n, const std::string& field,
                const char* command, const char* type) {
  const Fields f(n, field, {"percent", "amount"});
  // Both may be given, and then both go on the same line; only a document with neither is refused.
  if (!f.Has("percent") && !f.Has("amount"))
    Refuse(field + ".percent", "missing (or amount)");
  out.Begin(command);
  out.Param("TYPE", type);
  if (f.Has("percent"))
    out.Param("PERCENTS", Decimal(f.Need("percent"), f.Path("percent")));
  if (f.Has("amount")) out.Param("AMOUNT", Decimal(f.Need("amount"), f.Path("amount")));
  out.End();
}

// Adjustments of the whole receipt, marked SALE; those of a single item go through Adjustment
// directly, marked ITEM.
void Adjustments(CommandWriter& out, const Fields& f, const char* name,
                 const char* command) {
  const JsonNode* list = f.Get(name);
  if (list == nullptr) return;
  const std::string field = f.Path(name);
  const auto& items = List(*list, field, false);
  for (size_t i = 0; i < items.size(); ++i)
    Adjustment(out, items[i], Index(field, i), command, "SALE");
}

// Writes the sale line, then its discount, markup and comments, so that they directly follow the
// item they belong to. For example, {"quantity": 2, "price": "1.50", "department": 1} gives "SALE:
// DEPTNR=1; PRICE=1.5; QNTY=2", whatever the order of the fields in the JSON.
void Item(CommandWriter& out, const JsonNode& n, const std::string& field) {
  const Fields f(n, field,
                 {"department", "plu", "name", "price", "quantity", "amount", "return",
                  "discount", "markup", "comments"});
  // A missing "return" and an explicit false both mean a sale.
  const bool isReturn = f.Has("return") && Boolean(f.Need("return"), f.Path("return"));
  out.Begin(isReturn ? "RETURN" : "SALE");
  // Equal answers mean both or neither are present; exactly one must be.
  if (f.Has("department") == f.Has("plu"))
    Refuse(f.Path("department"),
           f.Has("plu") ? "department and plu exclude each other" : "missing (or plu)");
  if (f.Has("department")) {
    out.Param("DEPTNR", Whole(f.Need("department"), f.Path("department")));
    if (f.Has("name")) out.Param("NAME", Quoted(f.Need("name"), f.Path("name")));
  } else {
    out.Param("PLUNR", Whole(f.Need("plu"), f.Path("plu")));
    for (const char* deptOnly : {"name", "amount"})
      if (f.Has(deptOnly))
        Refuse(f.Path(deptOnly), "not for an article (plu): the register knows it");
  }
  if (f.Has("price")) out.Param("PRICE", Decimal(f.Need("price"), f.Path("price")));
  if (f.Has("quantity"))
    out.Param("QNTY", Decimal(f.Need("quantity"), f.Path("quantity")));
  if (f.Has("amount")) out.Param("AMOUNT", Decimal(f.Need("amount"), f.Path("amount")));
  out.End();
  if (f.Has("discount"))
    Adjustment(out, f.Need("discount"), f.Path("discount"), "DISCOUNT", "ITEM");
  if (f.Has("markup"))
    Adjustment(out, f.Need("markup"), f.Path("markup"), "MARKUP", "ITEM");
  Comments(out, f, "comments");
}

// The tender or cash movement fields: media or foreign, and an amount.
void MoneyParams(CommandWriter& out, const Fields& f) {
  // Neither is required: without both, the line carries no means of payment, and a missing amount
  // is likewise left out.
  if (f.Has("media") && f.Has("foreign"))
    Refuse(f.Path("foreign"), "media and foreign exclude each other");
  if (f.Has("foreign"))
    out.Param("FOREIGNNR", Whole(f.Need("foreign"), f.Path("foreign")));
  if (f.Has("media")) out.Param("MEDIA", Word(f.Need("media"), f.Path("media")));
  if (f.Has("amount")) out.Param("AMOUNT", Decimal(f.Need("amount"), f.Path("amount")));
}

// Items and payments must each hold at least one entry; the other lists are optional. Payments are
// written last, after everything that belongs to the receipt.
void Receipt(CommandWriter& out, const JsonNode& n) {
  const Fields f(n, "receipt",
                 {"items", "discounts", "markups", "comments", "barcodes", "payments"});
  const auto& items = List(f.Need("items"), f.Path("items"), true);
  for (size_t i = 0; i < items.size(); ++i)
    Item(out, items[i], Index(f.Path("items"), i));
  Adjustments(out, f, "discounts", "DISCOUNT");
  Adjustments(out, f, "markups", "MARKUP");
  Comments(out, f, "comments");
  if (const JsonNode* barcodes = f.Get("barcodes")) {
    const std::string field = f.Path("barcodes");
    const auto& list = List(*barcodes, field, false);
    for (size_t i = 0; i < list.size(); ++i) {
      const Fields b(list[i], Index(field, i), {"data", "type"});
      out.Begin("BARCODE");
      out.Param("DATA", Quoted(b.Need("data"), b.Path("data")));
      if (b.Has("type")) out.Param("TYPE", Word(b.Need("type"), b.Path("type")));
      out.End();
    }
  }
  const std::string field = f.Path("payments");
  const auto& payments = List(f.Need("payments"), field, true);
  for (size_t i = 0; i < payments.size(); ++i) {
    const Fields p(payments[i], Index(field, i), {"media", "foreign", "amount"});
    out.Begin("TENDER");
    MoneyParams(out, p);
    out.End();
  }
}

// Two exclusive forms: "type" alone, or "mode" together with "number".
void Report(CommandWriter& out, const JsonNode& n) {
  const Fields f(n, "report", {"type", "mode", "number"});
  out.Begin("REPORT");
  if (f.Has("type")) {
    for (const char* other : {"mode", "number"})
      if (f.Has(other)) Refuse(f.Path(other), "not with type");
    out.Param("TYPE", Word(f.Need("type"), f.Path("type")));
  } else {
    if (!f.Has("mode")) Refuse(f.Path("type"), "missing (or mode and number)");
    out.Param("MODE", Word(f.Need("mode"), f.Path("mode")));
    out.Param("NUMBER", Whole(f.Need("number"), f.Path("number")));
  }
  out.End();
}

void CashMovement(CommandWriter& out, const JsonNode& n) {
  const Fields f(n, "cashMovement", {"direction", "media", "foreign", "amount"});
  const JsonNode& direction = f.Need("direction");
  Expect(direction, JsonNode::Kind::String, f.Path("direction"));
  if (direction.text != "in" && direction.text != "out")
    Refuse(f.Path("direction"), "must be \"in\" or \"out\"");
  // Called only for its refusal: MoneyParams treats the amount as optional, but a cash movement
  // needs one.
  f.Need("amount");
  out.Begin(direction.text == "in" ? "RCV_ON_ACC" : "PAID_OUT");
  MoneyParams(out, f);
  out.End();
}

}  // namespace

// On failure `out` may hold the part of the tree built so far, so use it only when this returns
// true.
bool ParseJson(const std::string& text, JsonNode& out, DocumentError& error) {
  out = JsonNode{};
  TreeBuilder builder(out);
  if (nlohmann::json::sax_parse(text, &builder)) return true;
  error = builder.Error();
  if (error.message.empty()) error = {"", "the body is not valid JSON"};
  return false;
}

// Splits at the first point and trims both halves as text: "007.50" gives "7.5" and "0.00" gives
// "0". Refused are ".5", "1." and "1.2.3", whose second point lands in the fraction and fails the
// digit check. `canonical` is left alone on failure.
bool CanonicalDecimal(const std::string& text, std::string& canonical) {
  const size_t point = text.find('.');
  const std::string whole = text.substr(0, point);
  std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
  auto digitsOnly = [](const std::string& s) {
    return s.find_first_not_of("0123456789") == std::string::npos;
  };
  // digitsOnly is true for an empty string, so emptiness needs its own tests.
  if (whole.empty() || !digitsOnly(whole) || !digitsOnly(fraction)) return false;
  if (point != std::string::npos && fraction.empty()) return false;
  const size_t firstNonZero = whole.find_first_not_of('0');
  // A whole part of zeros only has no first non-zero digit and keeps a single "0".
  canonical = firstNonZero == std::string::npos ? "0" : whole.substr(firstNonZero);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) canonical += "." + fraction;
  return true;
}

bool IsUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = (unsigned char)text[i];
    size_t length = 0;
    unsigned min = 0;
    unsigned code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte: the sequence's length, the first bits of the code
    // point and the least code point that needs this length.
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      min = 0x80;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      min = 0x800;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      min = 0x10000;
      code = c & 0x07;
    } else {
      // A continuation byte without a lead byte, or 0xF8 and above.
      return false;
    }
    // Catches a sequence cut off by the end of the text, and keeps the loop below within bounds.
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = (unsigned char)text[i + k];
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms fall below `min`: C0 80 decodes to 0, less than 0x80.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

bool BuildCommandFile(const std::string& json, std::string& commandFile,
                      DocumentError& error) {
  JsonNode root;
  if (!ParseJson(json, root, error)) return false;
  try {
    const Fields f(root, "", {"receipt", "report", "cashMovement"});
    // Unknown names were refused just above, so any other count means an empty object or several
    // kinds at once.
    if (root.members.size() != 1)
      Refuse("", "a document holds exactly one of receipt, report and cashMovement");
    CommandWriter out;
    if (f.Has("receipt")) Receipt(out, f.Need("receipt"));
    if (f.Has("report")) Report(out, f.Need("report"));
    if (f.Has("cashMovement")) CashMovement(out, f.Need("cashMovement"));
    // Assigned only once the whole document has passed, so a refusal leaves the caller's string as
    // it was.
    commandFile = out.Text();
    return true;
  } catch (const SchemaError& e) {
    error = e.error;
    return false;
  }
}

}  // namespace zkr::service
