// The service's parts that need no process: structured documents and their
// canonical command files, the configuration and its errors, tokens, Host
// and origin checks, and the outcome made from a driver's result.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TestSupport.h"
#include "service/DocumentStore.h"
#include "service/DriverRun.h"
#include "service/JsonDocument.h"
#include "service/Security.h"
#include "service/ServiceConfig.h"

using namespace zkr::service;

namespace {

// Folds both results of BuildCommandFile into one string, so that a table row compares with a
// single EXPECT_EQ and a refusal that was not expected shows its field and message in the failure
// output. The "ERROR" prefix is what the tests below look for to tell a refusal from a command
// file.
std::string Build(const std::string& json) {
  std::string file;
  DocumentError error;
  if (!BuildCommandFile(json, file, error))
    return "ERROR " + error.field + ": " + error.message;
  return file;
}

// The comparison is byte for byte, so the order of the output is part of the contract. Parameters
// keep a fixed order whatever the order in the JSON: the item with plu, quantity, price comes out
// as PLUNR, PRICE, QNTY. An item's own discount, markup and comments follow it with TYPE=ITEM;
// those of the whole receipt come after the items with TYPE=SALE, then barcodes, and the payments
// close the file.
TEST(JsonDocumentTest, DocumentsBecomeTheirCommandFiles) {
  struct Case {
    const char* json;
    const char* file;
  } cases[] = {
      {R"({"receipt": {"items": [{"name": "Bread", "department": 1, "price": "1.50", "quantity": "2"}],
                       "payments": [{"media": "CASH", "amount": "3.00"}]}})",
       "SALE: DEPTNR=1; NAME=\"Bread\"; PRICE=1.5; QNTY=2\nTENDER: MEDIA=CASH; "
       "AMOUNT=3\n"},
      {R"({"receipt": {"items": [{"plu": 4711, "quantity": 0.5, "price": 2.10, "return": true},
                                 {"department": "02", "amount": "0.10", "name": "Say \"hi\"; A=B",
                                  "discount": {"percent": "10"}, "markup": {"amount": "1", "percent": 5},
                                  "comments": ["fresh", ""]}],
                       "discounts": [{"amount": "0.50"}], "markups": [{"percent": "2.5"}],
                       "comments": ["Ačiū"], "barcodes": [{"data": "4750001000016", "type": "ean"}],
                       "payments": [{"media": "card", "amount": "2"}, {"foreign": 1}]}})",
       "RETURN: PLUNR=4711; PRICE=2.1; QNTY=0.5\n"
       "SALE: DEPTNR=2; NAME=\"Say \\\"hi\\\"; A=B\"; AMOUNT=0.1\n"
       "DISCOUNT: TYPE=ITEM; PERCENTS=10\n"
       "MARKUP: TYPE=ITEM; PERCENTS=5; AMOUNT=1\n"
       "COMMENT: TEXT=\"fresh\"\nCOMMENT: TEXT=\"\"\n"
       "DISCOUNT: TYPE=SALE; AMOUNT=0.5\nMARKUP: TYPE=SALE; PERCENTS=2.5\n"
       "COMMENT: TEXT=\"Ačiū\"\nBARCODE: DATA=\"4750001000016\"; TYPE=EAN\n"
       "TENDER: MEDIA=CARD; AMOUNT=2\nTENDER: FOREIGNNR=1\n"},
      {R"({"report": {"type": "z"}})", "REPORT: TYPE=Z\n"},
      {R"({"report": {"mode": "X", "number": 42}})", "REPORT: MODE=X; NUMBER=42\n"},
      {R"({"cashMovement": {"direction": "out", "amount": "20.00"}})",
       "PAID_OUT: AMOUNT=20\n"},
      {R"({"cashMovement": {"direction": "in", "media": "TENDER2", "amount": 5}})",
       "RCV_ON_ACC: MEDIA=TENDER2; AMOUNT=5\n"},
      // Numbers as written, beyond what a double holds exactly.
      {R"({"report": {"mode": "Z", "number": 12345678901234567890123}})",
       "REPORT: MODE=Z; NUMBER=12345678901234567890123\n"},
      {R"({"cashMovement": {"direction": "in", "amount": 0.30000000000000004441}})",
       "RCV_ON_ACC: AMOUNT=0.30000000000000004441\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Build(c.json), c.file) << c.json;
}

// Member order, letter case of the media and the spelling of numbers must not show in the command
// file, or the same document sent by another JSON library would look like a different one.
TEST(JsonDocumentTest, OneDocumentSerialisedTwoWaysIsOneCommandFile) {
  const std::string a =
      R"({"receipt": {"items": [{"name": "Bread", "department": 1, "price": "1.50", "quantity": "2"}],
                      "payments": [{"media": "CASH", "amount": "3.00"}]}})";
  const std::string b =
      R"({"receipt":{"payments":[{"amount":3,"media":"cash"}],"items":[{"quantity":2.000,"price":1.5,"department":1.0e0,"name":"Bread"}]}})";
  // 1.0e0 is no decimal of the schema: b differs only there from a fair
  // re-serialisation, which is checked without it.
  EXPECT_NE(Build(b).rfind("ERROR", 0), std::string::npos);
  // Compared with a, the payments stand before the items, amounts are JSON numbers instead of
  // strings, and the media is in lower case. Quantity "2" and 2.000 both become 2, and "3.00" and
  // 3 both become 3.
  const std::string c =
      R"({"receipt":{"payments":[{"amount":3,"media":"cash"}],"items":[{"quantity":2.000,"price":1.5,"department":1,"name":"Bread"}]}})";
  EXPECT_EQ(Build(a), Build(c));
  // Two refusals with the same text would also compare equal above; this line makes sure that the
  // equal strings are command files.
  EXPECT_EQ(Build(a).rfind("SALE", 0), 0u);
}

// The field is a path from the top of the document with indices counted from 0, as in
// receipt.items[0].price. It is empty where no single member is to blame: text that does not
// parse, no document kind, or two kinds at once. Where two members exclude each other one of them
// is named: department for department with plu, foreign for media with foreign. A repeated member
// is refused instead of one value winning silently.
TEST(JsonDocumentTest, RefusalsNameTheField) {
  struct Case {
    const char* json;
    // Matched exactly, unlike the message, whose wording stays free.
    const char* field;
  } cases[] = {
      {"not json", ""},
      {R"({"receipt": {"items": []}} trailing)", ""},
      {R"([])", "(document)"},
      {R"({})", ""},
      {R"({"receipt": {}, "report": {}})", ""},
      {R"({"invoice": {}})", "invoice"},
      {R"({"receipt": {"payments": [{}]}})", "receipt.items"},
      {R"({"receipt": {"items": [], "payments": [{}]}})", "receipt.items"},
      {R"({"receipt": {"items": [{"department": 1, "price": "1,50"}], "payments": [{}]}})",
       "receipt.items[0].price"},
      {R"({"receipt": {"items": [{"department": 1, "price": -1}], "payments": [{}]}})",
       "receipt.items[0].price"},
      {R"({"receipt": {"items": [{"department": 1, "price": 1e2}], "payments": [{}]}})",
       "receipt.items[0].price"},
      {R"({"receipt": {"items": [{"department": 1.5, "amount": 1}], "payments": [{}]}})",
       "receipt.items[0].department"},
      {R"({"receipt": {"items": [{"amount": 1}], "payments": [{}]}})",
       "receipt.items[0].department"},
      {R"({"receipt": {"items": [{"department": 1, "plu": 2}], "payments": [{}]}})",
       "receipt.items[0].department"},
      {R"({"receipt": {"items": [{"plu": 2, "name": "x"}], "payments": [{}]}})",
       "receipt.items[0].name"},
      {R"({"receipt": {"items": [{"department": 1, "colour": "red"}], "payments": [{}]}})",
       "receipt.items[0].colour"},
      {R"({"receipt": {"items": [{"department": 1, "name": "a\nb"}], "payments": [{}]}})",
       "receipt.items[0].name"},
      {R"({"receipt": {"items": [{"department": 1, "name": "ends\\"}], "payments": [{}]}})",
       "receipt.items[0].name"},
      {R"({"receipt": {"items": [{"department": 1, "name": 5}], "payments": [{}]}})",
       "receipt.items[0].name"},
      {R"({"receipt": {"items": [{"department": 1, "return": "yes"}], "payments": [{}]}})",
       "receipt.items[0].return"},
      {R"({"receipt": {"items": [{"department": 1, "discount": {}}], "payments": [{}]}})",
       "receipt.items[0].discount.percent"},
      {R"({"receipt": {"items": [{"department": 1}], "payments": []}})",
       "receipt.payments"},
      {R"({"receipt": {"items": [{"department": 1}], "payments": [{"media": "CASH;X"}]}})",
       "receipt.payments[0].media"},
      {R"({"receipt": {"items": [{"department": 1}], "payments": [{"media": "CASH", "foreign": 1}]}})",
       "receipt.payments[0].foreign"},
      {R"({"receipt": {"items": [{"department": 1, "price": 1, "price": 2}], "payments": [{}]}})",
       "receipt.items[0].price"},
      {R"({"report": {"type": "X", "number": 1}})", "report.number"},
      {R"({"report": {}})", "report.type"},
      {R"({"cashMovement": {"direction": "sideways", "amount": 1}})",
       "cashMovement.direction"},
      {R"({"cashMovement": {"direction": "in"}})", "cashMovement.amount"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that a field or message left by one case cannot satisfy the
    // next.
    std::string file;
    DocumentError error;
    EXPECT_FALSE(BuildCommandFile(c.json, file, error)) << c.json;
    EXPECT_EQ(error.field, c.field) << c.json << " -> " << error.message;
    // Needed for the rows whose field is empty, where the message is the caller's sole hint.
    EXPECT_FALSE(error.message.empty()) << c.json;
  }
}

// The limit is inclusive: maxJsonDepth open arrays parse, one more is refused. Both strings are
// balanced, so depth is the one thing wrong with the first.
TEST(JsonDocumentTest, NestingIsLimited) {
  const std::string deep =
      std::string(maxJsonDepth + 1, '[') + std::string(maxJsonDepth + 1, ']');
  JsonNode node;
  DocumentError error;
  EXPECT_FALSE(ParseJson(deep, node, error));
  // Ties the refusal to the depth check; a plain syntax error would also make ParseJson return
  // false.
  EXPECT_NE(error.message.find("nested"), std::string::npos) << error.message;
  const std::string fits =
      std::string(maxJsonDepth, '[') + std::string(maxJsonDepth, ']');
  EXPECT_TRUE(ParseJson(fits, node, error)) << error.message;
}

// Leading zeros go, and so do trailing zeros of the fraction, together with the point when no
// fraction is left: "001.500" gives "1.5" and "100.0" gives "100", while the zero of "10" stays
// because it is not in a fraction. A point needs digits on both sides, and signs, exponents and
// blanks are refused.
TEST(JsonDocumentTest, CanonicalDecimals) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  } cases[] = {{"1.50", "1.5"}, {"001.500", "1.5"}, {"0", "0"},       {"0.000", "0"},
               {"10", "10"},    {"100.0", "100"},   {".5", nullptr},  {"5.", nullptr},
               {"", nullptr},   {"-1", nullptr},    {"1e2", nullptr}, {"1.2.3", nullptr},
               {" 1", nullptr}, {"+1", nullptr}};
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(CanonicalDecimal(c.text, out), c.canonical != nullptr) << c.text;
    // After a refusal the content of out is left unspecified, so it is compared for accepted text
    // alone.
    if (c.canonical != nullptr) {
      EXPECT_EQ(out, c.canonical) << c.text;
    }
  }
}

// The right pattern of lead and continuation bytes is not enough: overlong forms, surrogates and
// code points past U+10FFFF are refused too, along with sequences cut short and lone continuation
// bytes.
TEST(JsonDocumentTest, Utf8Check) {
  struct Case {
    const char* text;
    bool utf8;
  } cases[] = {{"plain", true},         {"A\xC4\x81", true},
               {"\xE2\x82\xAC", true},  {"\xF0\x9F\x98\x80", true},
               {"\xE9", false},         {"\xC0\xAF", false},
               {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
               {"\xE2\x82", false},     {"\x80", false}};
  for (const Case& c : cases) EXPECT_EQ(IsUtf8(c.text), c.utf8) << c.text;
}

// Returns the message of the error, or an empty string when the configuration is accepted;
// searching that for a key finds nothing, so a wrongly accepted text fails its row. The function
// hides the exception class of the same name here, which is why the catch clause spells out the
// namespace.
std::string ConfigError(const std::string& text) {
  try {
    ParseServiceConfig(text);
  } catch (const zkr::service::ConfigError& e) {
    return e.what();
  }
  return "";
}

TEST(ServiceConfigTest, ErrorsNameTheKey) {
  const std::string reg = "[Register till1]\nComDevice=/dev/ttyUSB0\n";
  struct Case {
    std::string text;
    std::string named;  // a part of the message
  } cases[] = {
      {"[Service]\nListen=127.0.0.1\n" + reg, "Listen"},
      {"[Service]\nListen=127.0.0.1:99999\n" + reg, "Listen"},
      {"[Service]\nListen=0.0.0.0:8631\n" + reg, "Certificate"},
      {"[Service]\nListen=0.0.0.0:8631\nCertificate=/c\nPrivateKey=/k\n" + reg,
       "TokenFile"},
      {"[Service]\nCertificate=/c\n" + reg, "PrivateKey"},
      {"[Service]\nQueueLength=0\n" + reg, "QueueLength"},
      {"[Service]\nQueueMaxAge=ten\n" + reg, "QueueMaxAge"},
      {"[Service]\nAllowedOrigins=*\n" + reg, "AllowedOrigins"},
      {"[Service]\nAllowedOrigins=https://pos.example/\n" + reg, "AllowedOrigins"},
      {"[Service]\nDriver=zkr_kasb\n" + reg, "Driver"},
      {"[Service]\nListn=127.0.0.1:1\n" + reg, "Listn"},
      {"[Service]\n", "[Register ID]"},
      {"[Register till 1]\nComDevice=/dev/x\n", "till 1"},
      {"[Register till1]\nBaudRate=9600\n", "ComDevice"},
      {reg + "CodePage=1257\n", "CodePage"},
      {reg + "ResultFileName=r.txt\n", "ResultFileName"},
      {reg + "OldResultFileFormat=1\n", "OldResultFileFormat"},
      {reg + "ComDevice=/dev/x\n", "ComDevice"},
      {reg + "[Register till1]\nComDevice=/dev/y\n", "till1"},
      {"[Printer]\n" + reg, "Printer"},
      {"Listen=1\n" + reg, "Listen"},
      {reg + "no equals sign\n", "line 3"},
  };
  for (const Case& c : cases) {
    const std::string message = ConfigError(c.text);
    EXPECT_NE(message.find(c.named), std::string::npos)
        << c.text << " -> '" << message << "'";
  }
}

// The text sets no Listen, QueueLength or body size, so the values checked for these are the
// defaults. It also mixes both comment signs, blank lines and a double space between hosts, none
// of which may produce an extra entry.
TEST(ServiceConfigTest, DefaultsAndTheDriverConfiguration) {
  const ServiceConfig c = ParseServiceConfig(
      "# comment\n[Service]\n; another\nAllowedHosts=pos.example  till.example\n\n"
      "[Register till1]\nComDevice=/dev/ttyUSB0\nModel=7400T\nRequestRetentionDays=3\n"
      "[Register b]\nComNumber=2\n");
  EXPECT_EQ(c.listen.host, "127.0.0.1");
  EXPECT_EQ(c.listen.port, 8631);
  EXPECT_TRUE(c.listen.loopback);
  EXPECT_EQ(c.queueLength, defaultQueueLength);
  EXPECT_EQ(c.maxBodySize, 65536u);
  ASSERT_EQ(c.allowedHosts.size(), 2u);
  ASSERT_EQ(c.registers.size(), 2u);
  EXPECT_EQ(c.registers[0].model, "7400T");
  EXPECT_EQ(c.registers[0].retentionDays, 3);
  // A register given by ComNumber keeps the whole "key=value" text as its device, whereas
  // ComDevice contributes its path.
  EXPECT_EQ(c.registers[1].device, "ComNumber=2");
  // Model is kept in the register's settings but does not go into the driver's file. CodePage and
  // ResultFileName are added by the service itself, which fits their refusal as register keys in
  // ErrorsNameTheKey.
  EXPECT_EQ(DriverIniText(c.registers[0]),
            "[ZKR_KASB]\nComDevice=/dev/ttyUSB0\nRequestRetentionDays=3\nCodePage=UTF8\n"
            "ResultFileName=result.txt\n");
  // The IPv6 wildcard accepts connections from other machines, so it must not count as loopback.
  // Port 0 is accepted by ParseListen.
  EXPECT_FALSE(ParseListen("[::]:80").loopback);
  EXPECT_TRUE(ParseListen("[::1]:0").loopback);
  EXPECT_TRUE(ParseListen("localhost:1").loopback);
  EXPECT_FALSE(ParseListen("192.168.1.5:8631").loopback);
}

// A token alone on its line is good for every register; one followed by a register ID is good for
// that register. Comment lines and blank lines are skipped. The scheme word matches in any letter
// case, but the token must match exactly: one character short or a trailing blank is Wrong.
TEST(SecurityTest, TokensAreCheckedPerRegister) {
  const TokenSet tokens = TokenSet::Parse("# tokens\nsecret-all\nsecret-one till1\n\n");
  struct Case {
    const char* header;
    // An empty ID stands for a request about no particular register; a token bound to till1 is Ok
    // there, though it gives NotForRegister on till2.
    const char* reg;
    TokenCheck expected;
  } cases[] = {
      {"", "till1", TokenCheck::Missing},
      {"Basic c2VjcmV0", "till1", TokenCheck::Missing},
      {"Bearer ", "", TokenCheck::Missing},
      {"Bearer secret-al", "", TokenCheck::Wrong},
      {"Bearer secret-all ", "", TokenCheck::Wrong},
      {"Bearer secret-all", "till2", TokenCheck::Ok},
      {"bearer secret-all", "", TokenCheck::Ok},
      {"Bearer secret-one", "till1", TokenCheck::Ok},
      {"Bearer secret-one", "till2", TokenCheck::NotForRegister},
      {"Bearer secret-one", "", TokenCheck::Ok},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tokens.Check(c.header, c.reg), c.expected) << c.header << " on " << c.reg;
  // A set without tokens asks for none, so even a missing header is Ok.
  EXPECT_EQ(TokenSet().Check("", "till1"), TokenCheck::Ok);
}

// Load refuses a file that its group can read, and also one that holds no token, since an empty
// set would let requests through without a token.
TEST(SecurityTest, TokenFileMustBeTheOwnersAlone) {
  TempDir dir;
  dir.Write("tokens", "abc\n");
  chmod(dir.File("tokens").c_str(), 0640);
  EXPECT_THROW(TokenSet::Load(dir.File("tokens")), zkr::service::ConfigError);
  chmod(dir.File("tokens").c_str(), 0600);
  EXPECT_TRUE(TokenSet::Load(dir.File("tokens")).Enabled());
  dir.Write("empty", "# none\n");
  // With the mode in order, the exception below can come from the missing tokens alone.
  chmod(dir.File("empty").c_str(), 0600);
  EXPECT_THROW(TokenSet::Load(dir.File("empty")), zkr::service::ConfigError);
}

// Host is compared without its port and in any letter case. Loopback names and addresses pass
// without being listed, the 127.x.x.x range included, but they must be whole addresses: a domain
// name that merely starts with 127 is refused.
TEST(SecurityTest, HostAndOrigin) {
  const std::vector<std::string> hosts = {"pos.example"};
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {{"127.0.0.1:8631", true},
               {"localhost", true},
               {"LOCALHOST:1", true},
               {"[::1]:8631", true},
               {"127.1.2.3", true},
               {"pos.example:443", true},
               {"POS.example", true},
               {"evil.example", false},
               {"127.0.0.1.evil.example", false},
               {"127.evil.example", false},
               {"", false},
               {"[::2]:80", false}};
  for (const Case& c : cases) EXPECT_EQ(HostAllowed(c.host, hosts), c.allowed) << c.host;
  // An origin has to match as a whole: another scheme or an added port makes it a different one.
  // Browsers send "null" for a page without a usable origin, and that is refused like any unlisted
  // value.
  const std::vector<std::string> origins = {"https://pos.example"};
  EXPECT_TRUE(OriginAllowed("https://pos.example", origins));
  EXPECT_FALSE(OriginAllowed("https://pos.example:8443", origins));
  EXPECT_FALSE(OriginAllowed("http://pos.example", origins));
  EXPECT_FALSE(OriginAllowed("null", origins));
}

// The budget is counted per address: ten calls from one address give three passes, and another
// address still has its own allowance afterwards.
TEST(SecurityTest, RateLimitPerAddress) {
  RateLimiter limiter(3);
  int allowed = 0;
  for (int i = 0; i < 10; ++i) allowed += limiter.Allow("10.0.0.1") ? 1 : 0;
  EXPECT_EQ(allowed, 3);
  EXPECT_TRUE(limiter.Allow("10.0.0.2"));
}

// Makes a driver's result without running the driver. Empty text stands for a run that wrote no
// result, so resultWritten follows from it and the two cannot disagree.
DriverResult Result(int exitCode, const std::string& text) {
  DriverResult r;
  r.exitCode = exitCode;
  r.resultWritten = !text.empty();
  r.result = text;
  return r;
}

// The receipt number comes from LastReceiptNo after a success and from ReceiptNo after an error,
// such as the open receipt 96. "repeated" is present even when the driver wrote no Repeated line,
// and lines ending in CR LF read the same as those ending in LF.
TEST(DriverOutcomeTest, OutcomeTakesTheDriversLines) {
  struct Case {
    DriverResult result;
    // The JSON as dump() writes it: no blanks, and keys in alphabetical order because
    // nlohmann::json keeps its objects sorted. Comparing the whole text also catches a field that
    // ought to be absent.
    const char* outcome;
  } cases[] = {
      {Result(0, "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=1234"),
       R"({"exit":0,"message":"OK","receiptNo":1234,"repeated":false})"},
      {Result(0,
              "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=12\nRepeated=1\nNext="
              "none"),
       R"({"exit":0,"message":"OK","next":"none","receiptNo":12,"repeated":true})"},
      {Result(101,
              "[ZKR_KASB]\nResultCode=101\nMessage=ECR response lost\nErrorCode=150\n"
              "Next=resend"),
       R"({"errorCode":150,"exit":101,"message":"ECR response lost","next":"resend","repeated":false})"},
      {Result(2,
              "[ZKR_KASB]\nResultCode=2\nMessage=Receipt 96 of this request is open\n"
              "ErrorCode=160\nReceiptNo=96\nFiscalMode=1\nNext=cashier"),
       R"({"errorCode":160,"exit":2,"fiscalMode":true,"message":"Receipt 96 of this request is open","next":"cashier","receiptNo":96,"repeated":false})"},
      {Result(2,
              "[ZKR_KASB]\nResultCode=2\nMessage=Request ID on this register is not "
              "settled\n"
              "ErrorCode=166\nUnsettledRequest=till1:7\nNext=resend"),
       R"({"errorCode":166,"exit":2,"message":"Request ID on this register is not settled","next":"resend","repeated":false,"unsettledRequest":"till1:7"})"},
      // An error's LastReceiptNo-free result gives no receipt number.
      {Result(1,
              "[ZKR_KASB]\r\nResultCode=1\r\nMessage=Incorrect DEPTNR value (line: "
              "1)\r\nErrorCode=1"),
       R"j({"errorCode":1,"exit":1,"message":"Incorrect DEPTNR value (line: 1)","repeated":false})j"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OutcomeOf(c.result).dump(), c.outcome) << c.result.result;
  // Without a result text the message is taken from the driver's error line, and the exit code is
  // all else that is known.
  DriverResult none = Result(2, "");
  none.errorLine = "Request ID is being worked on by another run";
  EXPECT_EQ(
      OutcomeOf(none).dump(),
      R"({"exit":2,"message":"Request ID is being worked on by another run","repeated":false})");
}

// The time is passed in and comes back as readAt, so the expected text can be fixed. LastReceiptNo
// goes with a closed receipt, CurrentReceiptNo and Subtotal with an open one; the subtotal stays a
// string, which keeps its digits as the driver wrote them.
TEST(DriverOutcomeTest, StatusFromGetStatus) {
  EXPECT_EQ(
      StatusOf(
          Result(0,
                 "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=7\nFiscalMode=0"),
          "T")
          .dump(),
      R"({"answered":true,"fiscalMode":false,"keylock":"REG","lastReceiptNo":7,"lastResult":0,"readAt":"T","receiptOpen":false})");
  EXPECT_EQ(
      StatusOf(Result(0,
                      "[ZKR_KASB]\nResultCode=0\nMessage=Receipt not finished\n"
                      "CurrentReceiptNo=8\nSubtotal=12.85\nFiscalMode=1"),
               "T")
          .dump(),
      R"({"answered":true,"currentReceiptNo":8,"fiscalMode":true,"keylock":"REG","lastResult":0,"readAt":"T","receiptOpen":true,"subtotal":"12.85"})");
  // The lock position is derived from the error: code 104 gives "other", while the successful
  // answers above give "REG".
  EXPECT_EQ(
      StatusOf(Result(2,
                      "[ZKR_KASB]\nResultCode=2\nMessage=Incorrect keylock position. "
                      "Please set keylock in REG position\nErrorCode=104"),
               "T")["keylock"],
      "other");
  // lastResult is a flag, not the driver's code: ResultCode=2 becomes 1 here.
  EXPECT_EQ(
      StatusOf(
          Result(2, "[ZKR_KASB]\nResultCode=2\nMessage=Receipt paper end\nErrorCode=201"),
          "T")["lastResult"],
      1);
}

// One unreadable file must not keep the other records from loading: LoadAll returns the good ones
// and reports the damaged one through its argument.
TEST(DocumentStoreTest, RecordsSurviveAndDamageIsReported) {
  TempDir dir;
  DocumentStore store(dir.File("docs/till1"));
  DocumentRecord r;
  r.key = "k:1";
  r.commandFile = "SALE: DEPTNR=1; AMOUNT=1\nTENDER\n";
  r.state = DocumentState::Done;
  // Not a whole number of seconds, so a store that cut the milliseconds off would fail the
  // comparison below.
  r.acceptedAtMs = 100123;
  r.finishedAt = 200;
  r.everStarted = true;
  r.outcome = {{"exit", 0}};
  store.Save(r);
  // JSON that breaks off in the middle, put directly into the store's directory beside the good
  // record.
  dir.Write("docs/till1/broken.json", "{\"key\": \"broken\", \"state\":");
  std::vector<std::string> damaged;
  const std::vector<DocumentRecord> all = store.LoadAll(damaged);
  ASSERT_EQ(all.size(), 1u);
  // Compared through their JSON form, which covers the fields that RecordToJson writes.
  EXPECT_EQ(RecordToJson(all[0]), RecordToJson(r));
  // A damaged record is reported by its file name without ".json", as its content cannot be relied
  // on for the key.
  EXPECT_EQ(damaged, std::vector<std::string>{"broken"});
  EXPECT_FALSE(PathExists(dir.File("docs/till1/k:1.json.tmp")));
}

}  // namespace
