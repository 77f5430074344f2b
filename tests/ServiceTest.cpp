// zkr_kasbd end to end: the real service running the real driver against
// emulators, judged at the register's side (what it printed) and by the
// answers a POS gets: every endpoint, every error status, the queue, two
// registers at once, TLS and tokens, Host and origin, the limits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "DriverRunFixture.h"
#include "ServiceHttp.h"
#include "ServiceRig.h"
#include "TestSupport.h"
#include "base/Version.h"

namespace {

// The documents of till1, the register ID the fixtures below configure. Tests append "/" and a key
// to ask for one document, or a query such as ?wait=0 to post without waiting.
const std::string docs = "/v1/registers/till1/documents";

// A cash receipt for two pieces of one item. The name and price are pasted into the JSON
// unescaped, so neither may hold a quote or a backslash. The price stays a string, which lets a
// test hand over a malformed one such as 1,50 and see the service refuse it.
std::string Receipt(const std::string& name, const std::string& price = "1.50") {
  return R"({"receipt": {"items": [{"name": ")" + name +
         R"(", "department": 1, "price": ")" + price +
         R"(", "quantity": "2"}], "payments": [{"media": "CASH"}]}})";
}

// Asks up to 600 times with 20 ms between, so at least 12 seconds pass before it gives up. It then
// returns the last reply instead of failing, which is why callers check the state themselves. A
// status other than 200 ends the wait at once.
Reply WaitForState(httplib::Client& c, const std::string& location,
                   const std::string& state) {
  Reply r;
  for (int i = 0; i < 600; ++i) {
    r = Get(c, location);
    if (r.status != 200 || r.json.value("state", "") == state) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return r;
}

// One register on a 4200T emulator behind a service allowing one origin.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest()
      : emu_(dir_, {"--model", "4200T"}),
        service_(dir_, ServiceSection({"AllowedOrigins=https://pos.example"}) +
                           RegisterSection("till1", emu_.Device(), {"Model=4200T"})) {}

  // The start is checked here and not in the constructor, because a fatal assertion has to return
  // from a function of type void. If it fails, GoogleTest skips the test body and nothing uses the
  // null client_.
  void SetUp() override {
    ASSERT_TRUE(service_.Running()) << service_.Err();
    client_ = ServiceClient(service_.Port());
  }

  std::string Journal() {
    emu_.Settle();
    return emu_.Journal();
  }

  // The order of these members matters: the emulator needs the directory, and the service's
  // configuration needs the emulator's device. Destruction runs backwards, so the service is
  // stopped while its register and its directory still exist.
  TempDir dir_;
  Emulator emu_;
  ServiceProcess service_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ServiceTest, AReceiptPrintsOnceUnderItsKeyAndItsStateIsKept) {
  Reply r = PostDocument(*client_, docs, "sale:1", Receipt("Bread"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.value("exit", -1), 0) << r.body;
  EXPECT_EQ(r.json.value("message", ""), "OK");
  ASSERT_TRUE(r.json.contains("receiptNo") && r.json["receiptNo"].is_number_integer())
      << r.body;
  const int receiptNo = r.json["receiptNo"];
  // The default handed to value() is the failing answer, here and in the checks like it: a reply
  // that lacks the field counts as repeated and fails, instead of passing unnoticed.
  EXPECT_FALSE(r.json.value("repeated", true));
  EXPECT_FALSE(r.json.contains("errorCode"));
  EXPECT_EQ(r.json.value("next", ""), "none") << r.body;

  // The same document serialised otherwise: the driver repeats the answer,
  // nothing is printed again.
  const std::string again =
      R"({"receipt":{"payments":[{"media":"cash"}],"items":[{"quantity":2,"price":1.5,"name":"Bread","department":1}]}})";
  // This body differs in member order, in the case of the media and in numbers where the first had
  // strings (1.5 for "1.50"). The key can only be found to match if the documents are compared by
  // content and not by their bytes.
  r = PostDocument(*client_, docs, "sale:1", again);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.value("exit", -1), 0);
  EXPECT_TRUE(r.json.value("repeated", false)) << r.body;
  EXPECT_EQ(r.json.value("receiptNo", -1), receiptNo);

  // Another document under the key: refused, nothing queued.
  r = PostDocument(*client_, docs, "sale:1", Receipt("Milk"));
  // The conflict must leave the first document untouched: the reads below still find its outcome
  // and receipt number under the key, and Milk is absent from the journal.
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.json.value("field", ""), "Idempotency-Key");

  r = Get(*client_, docs + "/sale:1");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json.value("state", ""), "done");
  EXPECT_EQ(r.json["outcome"].value("receiptNo", -1), receiptNo);
  EXPECT_EQ(Get(*client_, docs + "/sale:1").body, r.body) << "reading deletes nothing";
  EXPECT_EQ(Get(*client_, docs + "/sale:2").status, 404);

  const std::string journal = Journal();
  EXPECT_EQ(Count(journal, "Bread"), 1u) << journal;
  EXPECT_EQ(Count(journal, "Milk"), 0u) << journal;
}

TEST_F(ServiceTest, AGiveUpIsTheDriversAndKeepsAnOutcomeItDidNotDecide) {
  Reply r = PostDocument(*client_, docs, "give:1", Receipt("Given"));
  ASSERT_EQ(r.status, 200) << r.body;
  // A copy, because r is overwritten by the answer to the give-up, and the document may have to be
  // compared with what it held before.
  const nlohmann::json printed = r.json;
  r = ToReply(client_->Post((docs + "/give:1/give-up").c_str()));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(r.json.contains("exit")) << r.body;
  const nlohmann::json document = Get(*client_, docs + "/give:1").json["outcome"];
  // The driver's give-up decides where it wrote a result; else the
  // document keeps the outcome it had.
  if (r.json.contains("errorCode") || r.json.value("exit", -1) == 0)
    EXPECT_EQ(document, r.json);
  else
    EXPECT_EQ(document, printed) << r.body;
  EXPECT_EQ(Count(Journal(), "Given"), 1u);
}

// Every kind of ending names the POS's next step, the driver's own word, and
// the register shows what the outcome says. In order on one register: a
// refusal sends nothing; a run cut off inside its receipt leaves it open in
// fiscal mode for the resend; while it is in doubt another document is
// refused before anything is sent; given up, its receipt goes to the
// cashier; once the cashier closed it, documents print again.
TEST_F(ServiceTest, EveryOutcomeNamesTheNextStepAndTheRegisterShowsIt) {
  // The rows depend on each other and must stay in this order. The second leaves a receipt open,
  // the third is refused because of it, and the fourth gives up the key of the second. Each row
  // also states how the register must look afterwards, so a wrong step shows at its own row and
  // not only at the end.
  struct Step {
    const char* name;
    const char* key;
    std::string body;   // empty: the key's document is given up
    const char* fault;  // armed for this step only
    int exit;
    int errorCode;  // -1: none
    const char* next;
    bool fiscalMode, receiptOpen;  // the register afterwards
  } steps[] = {
      {"refused by the driver", "next:1",
       R"({"receipt": {"items": [{"department": 100, "amount": "1"}],
                       "payments": [{"media": "CASH"}]}})",
       "", 1, 1, "fix-input", false, false},
      {"cut off in its receipt", "next:2", Receipt("Held"), "fault nak@request/BC:1+",
       101, 102, "resend", true, true},
      {"another while that one is in doubt", "next:3", Receipt("Other"), "", 2, 166,
       "resend", true, true},
      {"the one in doubt given up", "next:2", "", "", 0, -1, "none", false, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (*step.fault != '\0') emu_.Control(step.fault);
    const Reply r =
        step.body.empty()
            ? ToReply(client_->Post((docs + "/" + step.key + "/give-up").c_str()))
            : PostDocument(*client_, docs, step.key, step.body);
    // The fault is cleared before the first assertion, so a failing row cannot leave it armed, and
    // the state below is read without it.
    if (*step.fault != '\0') emu_.Control("fault clear");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json.value("exit", -1), step.exit) << r.body;
    // A reply without an errorCode reads as -1, which is what the row for the give-up expects. An
    // unexpected code therefore fails there just as a missing one does in the other rows.
    EXPECT_EQ(r.json.value("errorCode", -1), step.errorCode) << r.body;
    EXPECT_EQ(r.json.value("next", ""), step.next) << r.body;
    const std::string state = emu_.State();
    EXPECT_EQ(JsonValue(state, "fiscal_mode"), step.fiscalMode ? "true" : "false");
    EXPECT_EQ(JsonValue(state, "receipt_open"), step.receiptOpen ? "true" : "false");
  }
  // Giving the document up ended the doubt and fiscal mode but left the receipt open, as the last
  // row states. It has to be closed on the register before the next document can print.
  emu_.Control("close-receipt");  // the cashier finishes it
  const Reply free = PostDocument(*client_, docs, "next:4", Receipt("Free"));
  EXPECT_EQ(free.json.value("exit", -1), 0) << free.body;
  EXPECT_EQ(free.json.value("next", ""), "none") << free.body;
  const std::string journal = Journal();
  // Held got onto the paper once before its run was cut off, and the give-up did not print it
  // again. Other was refused while that receipt was in doubt, so it must not appear at all.
  EXPECT_EQ(Count(journal, "Held"), 1u) << journal;
  EXPECT_EQ(Count(journal, "Other"), 0u) << journal;
  EXPECT_EQ(Count(journal, "Free"), 1u) << journal;
}

TEST_F(ServiceTest, ACommandFileWithoutWaitingIsAskedForAtItsLocation) {
  Reply r =
      PostDocument(*client_, docs + "?wait=0", "plain:1",
                   "SALE: DEPTNR=1; NAME=Milk; PRICE=0.89; QNTY=1\nTENDER: MEDIA=CASH\n",
                   "text/plain; charset=utf-8");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.Header("Location"), docs + "/plain:1");
  // Both states are right: the register is idle, so the run may or may not have begun by the time
  // the answer is written.
  EXPECT_TRUE(r.json.value("state", "") == "queued" ||
              r.json.value("state", "") == "running");
  // The address is taken from the reply and not built here, so the test also proves that the
  // Location header can be used as it stands.
  r = WaitUntilDone(*client_, r.Header("Location"));
  EXPECT_EQ(r.json.value("state", ""), "done") << r.body;
  EXPECT_EQ(r.json["outcome"].value("exit", -1), 0) << r.body;
  EXPECT_EQ(Count(Journal(), "Milk"), 1u);
}

TEST_F(ServiceTest, AReportRunsWithTheRulesOfTheDriver) {
  const Reply r =
      PostDocument(*client_, docs, "report:1", R"({"report": {"type": "X"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // This one flag selects the expectations below, so the test holds for either kind of driver. It
  // still fails when answer and paper disagree: exit 0 without an X REPORT in the journal, or a
  // refusal with one.
  const bool printed = r.json.value("exit", -1) == 0;
  // A driver that takes no request ID for a report refuses it (163) and
  // sends nothing; one that does prints it once.
  if (!printed) {
    EXPECT_EQ(r.json.value("exit", -1), 1) << r.body;
    EXPECT_EQ(r.json.value("errorCode", -1), 163) << r.body;
  }
  EXPECT_EQ(Count(Journal(), "X REPORT"), printed ? 1u : 0u) << r.body;
}

// The counterpart of the 400 cases in the next test: department 100 has a valid form, so the
// service passes it on, and the refusal comes back in a reply with status 200. A price of 1,50
// breaks the form and is refused by the service itself.
TEST_F(ServiceTest, TheDriversRefusalIsAnOutcomeNotAnHttpError) {
  // A department out of range is the driver's to judge: exit 1, its
  // message naming the line, nothing printed.
  Reply r = PostDocument(*client_, docs, "bad:1",
                         R"({"receipt": {"items": [{"department": 100, "amount": "1"}],
                                         "payments": [{"media": "CASH"}]}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.value("exit", -1), 1);
  EXPECT_EQ(r.json.value("errorCode", -1), 1);
  EXPECT_NE(r.json.value("message", "").find("DEPTNR"), std::string::npos) << r.body;
  EXPECT_EQ(Count(Journal(), "RECEIPT"), 0u);
}

TEST_F(ServiceTest, EveryBadRequestHasItsOwnStatusAndNothingPrints) {
  // An empty `field` means that the reply need not name one, as for an unknown register or a body
  // that is too large. The other rows require the exact name, down to the path of the item inside
  // the receipt.
  struct Case {
    std::string name;
    std::string path;
    std::string key;
    std::string body;
    std::string contentType;
    int status;
    std::string field;
  } cases[] = {
      {"no key", docs, "", Receipt("A"), "application/json", 400, "Idempotency-Key"},
      {"bad key", docs, "-starts-with-dash", Receipt("A"), "application/json", 400,
       "Idempotency-Key"},
      {"bad wait", docs + "?wait=soon", "k1", Receipt("A"), "application/json", 400,
       "wait"},
      {"wait too long", docs + "?wait=301", "k1", Receipt("A"), "application/json", 400,
       "wait"},
      {"no JSON", docs, "k2", "{receipt", "application/json", 400, "body"},
      {"schema", docs, "k3", Receipt("A", "1,50"), "application/json", 400,
       "receipt.items[0].price"},
      {"too deep", docs, "k4", std::string(40, '[') + std::string(40, ']'),
       "application/json", 400, "body"},
      {"empty file", docs, "k5", "\n \n", "text/plain", 400, "body"},
      {"not UTF-8", docs, "k10", "COMMENT: TEXT=caf\xE9\n", "text/plain", 400, "body"},
      {"media type", docs, "k6", "<receipt/>", "application/xml", 415, "Content-Type"},
      {"charset", docs, "k7", "TENDER\n", "text/plain; charset=iso-8859-1", 415,
       "Content-Type"},
      {"register", "/v1/registers/till9/documents", "k8", Receipt("A"),
       "application/json", 404, ""},
      {"too large", docs, "k9", std::string(size_t(70) * 1024, ' '), "text/plain", 413,
       ""},
  };
  // Some rows are near misses. The 40 nested brackets are well-formed JSON and fail by depth
  // alone; the byte E9 opens a longer UTF-8 sequence that the line feed after it cannot continue;
  // the large body is 71680 spaces. The key k1 serves two rows, since a request with a bad wait is
  // refused before its document is taken.
  for (const Case& c : cases) {
    const Reply r = PostDocument(*client_, c.path, c.key, c.body, c.contentType);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.field.empty()) {
      EXPECT_EQ(r.json.value("field", ""), c.field) << c.name << ": " << r.body;
    }
    EXPECT_TRUE(r.json.contains("error")) << c.name << ": " << r.body;
  }
  EXPECT_EQ(Get(*client_, "/v2/registers").status, 404);
  EXPECT_EQ(Get(*client_, "/v1/registers/till9/status").status, 404);
  EXPECT_EQ(ToReply(client_->Post((docs + "/nokey/give-up").c_str())).status, 404);
  // One look at the journal after all the requests covers every row, including those whose receipt
  // would have been printable under a proper key or path.
  EXPECT_EQ(Count(Journal(), "RECEIPT"), 0u);
}

TEST_F(ServiceTest, RegistersStatusHealthMetricsAndThePage) {
  Reply r = Get(*client_, "/v1/registers");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(r.json.is_array() && r.json.size() == 1) << r.body;
  EXPECT_EQ(r.json[0].value("id", ""), "till1");
  EXPECT_EQ(r.json[0].value("model", ""), "4200T");
  EXPECT_EQ(r.json[0].value("device", ""), emu_.Device());
  EXPECT_EQ(r.json[0].value("state", ""), "idle");

  r = Get(*client_, "/v1/registers/till1/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json.value("answered", false)) << r.body;
  EXPECT_FALSE(r.json.value("receiptOpen", true));
  EXPECT_EQ(r.json.value("keylock", ""), "REG");
  EXPECT_TRUE(r.json["readAt"].is_string());
  // The number is compared with itself before and after one receipt, so the test does not depend
  // on where the emulator starts counting. Were it missing both times, the check would compare -1
  // with 0 and fail.
  const int before = r.json.value("lastReceiptNo", -1);

  ASSERT_EQ(PostDocument(*client_, docs, "m:1", Receipt("Tea")).status, 200);
  r = Get(*client_, "/v1/registers/till1/status");
  EXPECT_EQ(r.json.value("lastReceiptNo", -1), before + 1) << r.body;

  EXPECT_EQ(Get(*client_, "/healthz").json.value("status", ""), "ok");
  r = Get(*client_, "/readyz");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json.value("ready", false));
  r = Get(*client_, "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.Header("Content-Type").find("text/plain"), std::string::npos);
  // The totals can be exact because each test gets a service of its own and this one has printed a
  // single document. Another post added above would change this count and the one for
  // document_seconds.
  EXPECT_NE(
      r.body.find("zkr_kasbd_documents_total{register=\"till1\",exit=\"0\",code=\"\"} 1"),
      std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("zkr_kasbd_register_up{register=\"till1\"} 1"),
            std::string::npos);
  EXPECT_NE(r.body.find("zkr_kasbd_document_seconds_count{register=\"till1\"} 1"),
            std::string::npos);
  r = Get(*client_, "/v1/registers/till1/documents");
  ASSERT_TRUE(r.json.is_array()) << r.body;
  EXPECT_EQ(r.json[0].value("key", ""), "m:1");
  r = Get(*client_, "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Print a test receipt"), std::string::npos);
  EXPECT_EQ(Count(Journal(), "Tea"), 1u);
}

TEST_F(ServiceTest, AForeignHostOrOriginIsRefusedAndCorsIsExact) {
  // The connection goes to the service's real port and only the Host header names another machine,
  // which is what a browser sends after DNS rebinding. The refusal can therefore rest on the
  // header alone.
  Reply r = PostDocument(*client_, docs, "h:1", Receipt("Rebound"), "application/json",
                         {{"Host", "evil.example:8631"}});
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.json.value("field", ""), "Host");
  // A Host that is not even UTF-8 is refused the same way, never a fault.
  r = Get(*client_, "/v1/registers", {{"Host", "\xFF\xFE.example"}});
  EXPECT_EQ(r.status, 403) << r.body;
  r = PostDocument(*client_, docs, "o:1", Receipt("Foreign"), "application/json",
                   {{"Origin", "https://evil.example"}});
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.json.value("field", ""), "Origin");
  // Without this header a browser withholds the answer from the foreign page; the refusal must not
  // carry it either.
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");

  r = Get(*client_, "/v1/registers", {{"Origin", "https://pos.example"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "https://pos.example");
  // A script from another origin can read Location only if it is listed here, and it needs it to
  // ask for a document posted with wait=0.
  EXPECT_NE(r.Header("Access-Control-Expose-Headers").find("Location"),
            std::string::npos);

  // The preflight a browser sends before such a post, since a JSON body and the Idempotency-Key
  // header both go beyond a simple request. It carries no document, hence 204 and only the
  // permissions.
  r = ToReply(client_->Options(
      docs.c_str(), {{"Origin", "https://pos.example"},
                     {"Access-Control-Request-Method", "POST"},
                     {"Access-Control-Request-Headers", "content-type,idempotency-key"},
                     {"Access-Control-Request-Private-Network", "true"}}));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "https://pos.example");
  EXPECT_NE(r.Header("Access-Control-Allow-Headers").find("Idempotency-Key"),
            std::string::npos);
  EXPECT_EQ(r.Header("Access-Control-Allow-Private-Network"), "true");
  // The allowed origin is a prefix of this one, so a comparison of the beginning alone would let
  // it through.
  r = ToReply(client_->Options(docs.c_str(), {{"Origin", "https://pos.example.evil"}}));
  EXPECT_EQ(r.status, 403);

  // The service's own page may call it.
  r = Get(*client_, "/v1/registers",
          {{"Origin", "http://127.0.0.1:" + std::to_string(service_.Port())}});
  // This origin is not in AllowedOrigins. It has to be recognised from the port, which is known
  // only once the service listens.
  EXPECT_EQ(r.status, 200);
  const std::string journal = Journal();
  EXPECT_EQ(Count(journal, "Rebound") + Count(journal, "Foreign"), 0u) << journal;
}

// A register whose every answer to a command comes late, so that a
// document stays running long enough to queue others behind it.
class SlowRegisterTest : public ::testing::Test {
 protected:
  // Starts the service within the test, because each test brings its own queue keys. The emulator
  // already runs by then, and its device goes into the register section.
  void Start(const std::vector<std::string>& serviceKeys) {
    service_ = std::make_unique<ServiceProcess>(
        dir_, ServiceSection(serviceKeys) + RegisterSection("till1", emu_.Device()));
    ASSERT_TRUE(service_->Running()) << service_->Err();
    client_ = ServiceClient(service_->Port());
  }

  // The emulator is built from dir_ and must stay declared after it. The service comes later
  // still, so it is stopped before the emulator goes away.
  TempDir dir_;
  Emulator emu_{dir_, {"--model", "4200T", "--fault", "delay=400@data:1+"}};
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(SlowRegisterTest, TheQueueIsBoundedAndADocumentTooOldNeverStarts) {
  // The running document does not count towards QueueLength: q:a runs, q:b takes the single place
  // in the queue, and q:c finds it full.
  Start({"QueueLength=1", "QueueMaxAge=1"});
  Reply a = PostDocument(*client_, docs + "?wait=0", "q:a", Receipt("First"));
  ASSERT_EQ(a.status, 202) << a.body;
  // Posting q:b must wait until q:a really runs. While q:a was still queued it would hold the only
  // place, and q:b would be refused instead of queued.
  ASSERT_EQ(WaitForState(*client_, docs + "/q:a", "running").json.value("state", ""),
            "running");

  // Asked while a receipt runs, the status is the last one read, at once.
  Reply s = Get(*client_, "/v1/registers/till1/status");
  EXPECT_EQ(s.status, 200);
  EXPECT_TRUE(s.json["readAt"].is_string()) << s.body;
  EXPECT_EQ(Get(*client_, "/v1/registers").json[0].value("state", ""), "busy");

  Reply b = PostDocument(*client_, docs + "?wait=0", "q:b", Receipt("Second"));
  EXPECT_EQ(b.status, 202) << b.body;
  EXPECT_EQ(b.json.value("state", ""), "queued");
  // The same key joins; another is refused while the queue is full.
  EXPECT_EQ(PostDocument(*client_, docs + "?wait=0", "q:b", Receipt("Second")).status,
            202);
  Reply c = PostDocument(*client_, docs + "?wait=0", "q:c", Receipt("Third"));
  // The refusal comes from the service and concerns the queue alone, so it is an HTTP error with a
  // hint when to try again and not an outcome stored under q:c.
  EXPECT_EQ(c.status, 503) << c.body;
  EXPECT_EQ(c.Header("Retry-After"), "5");

  a = WaitUntilDone(*client_, docs + "/q:a");
  EXPECT_EQ(a.json["outcome"].value("exit", -1), 0) << a.body;
  // The first receipt takes seconds; the second waited longer than
  // QueueMaxAge meanwhile and never starts.
  b = WaitUntilDone(*client_, docs + "/q:b");
  // A document that expired in the queue ends as done with started false, and next says that
  // sending it again is right. Nothing reached the register, which the journal confirms below.
  EXPECT_EQ(b.json["outcome"].value("started", true), false) << b.body;
  EXPECT_EQ(b.json["outcome"].value("next", ""), "retry");
  emu_.Settle();
  EXPECT_EQ(Count(emu_.Journal(), "First"), 1u);
  EXPECT_EQ(Count(emu_.Journal(), "Second"), 0u) << emu_.Journal();

  // Sent again under its key it runs, once.
  b = PostDocument(*client_, docs + "?wait=120", "q:b", Receipt("Second"));
  EXPECT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(b.json.value("exit", -1), 0) << b.body;
  emu_.Settle();
  EXPECT_EQ(Count(emu_.Journal(), "Second"), 1u) << emu_.Journal();
}

TEST_F(SlowRegisterTest, ADocumentSentAgainThatNeverRunsKeepsWhatItDid) {
  Start({"QueueMaxAge=1"});
  // This first answer is kept whole, because the outcome stored at the end has to equal it in
  // every field.
  const Reply first =
      PostDocument(*client_, docs + "?wait=120", "again:a", Receipt("Once"));
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(first.json.value("exit", -1), 0) << first.body;
  ASSERT_EQ(PostDocument(*client_, docs + "?wait=0", "again:b", Receipt("Long")).status,
            202);
  // again:b must be running before again:a is sent the second time; otherwise again:a might start
  // at once and be answered by the driver, and the wait in the queue would not be tested.
  ASSERT_EQ(WaitForState(*client_, docs + "/again:b", "running").json.value("state", ""),
            "running");
  // Sent again behind a long receipt, it waits longer than QueueMaxAge and
  // does not run: its outcome is still the receipt it printed.
  EXPECT_EQ(PostDocument(*client_, docs + "?wait=0", "again:a", Receipt("Once")).status,
            202);
  WaitUntilDone(*client_, docs + "/again:b");
  const Reply a = WaitUntilDone(*client_, docs + "/again:a");
  // An outcome with started false in its place would tell the POS that nothing was printed,
  // although the receipt is on the paper. Comparing the whole object catches that as well as a
  // changed receipt number.
  EXPECT_EQ(a.json["outcome"], first.json) << a.body;
  emu_.Settle();
  EXPECT_EQ(Count(emu_.Journal(), "Once"), 1u);
}

TEST_F(SlowRegisterTest, AQueuedDocumentGivenUpNeverStarts) {
  Start({});
  ASSERT_EQ(PostDocument(*client_, docs + "?wait=0", "g:a", Receipt("Kept")).status, 202);
  ASSERT_EQ(WaitForState(*client_, docs + "/g:a", "running").json.value("state", ""),
            "running");
  ASSERT_EQ(PostDocument(*client_, docs + "?wait=0", "g:b", Receipt("Dropped")).status,
            202);
  // g:a still occupies the register, so g:b is waiting in the queue when it is given up. The
  // answer says that it never started, and its state is done from then on.
  Reply r = ToReply(client_->Post((docs + "/g:b/give-up?wait=5").c_str()));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.json.value("started", true)) << r.body;
  EXPECT_EQ(Get(*client_, docs + "/g:b").json.value("state", ""), "done");
  // The journal is read only after g:a has ended. Earlier, a missing Dropped could just mean that
  // its turn had not come yet.
  WaitUntilDone(*client_, docs + "/g:a");
  emu_.Settle();
  EXPECT_EQ(Count(emu_.Journal(), "Kept"), 1u);
  EXPECT_EQ(Count(emu_.Journal(), "Dropped"), 0u);
}

TEST(ServiceTwoRegistersTest, TwoRegistersPrintAtOnce) {
  // Each emulator gets a directory of its own. The service runs in the first one, so the logs of
  // both registers are looked for there.
  TempDir dir;
  TempDir dir2;
  // The first register answers slowly: its receipt is still running when
  // the second register's is done.
  Emulator slow(dir, {"--model", "4200T", "--fault", "delay=600@data:1+"});
  Emulator fast(dir2, {"--model", "4200T"});
  ServiceProcess service(dir, ServiceSection() + RegisterSection("till1", slow.Device()) +
                                  RegisterSection("till2", fast.Device()));
  ASSERT_TRUE(service.Running()) << service.Err();
  auto client = ServiceClient(service.Port());
  ASSERT_EQ(PostDocument(*client, docs + "?wait=0", "p:1", Receipt("Slow")).status, 202);
  ASSERT_EQ(WaitForState(*client, docs + "/p:1", "running").json.value("state", ""),
            "running");
  const Reply fastDone = PostDocument(*client, "/v1/registers/till2/documents?wait=120",
                                      "p:2", Receipt("Fast"));
  ASSERT_EQ(fastDone.status, 200) << fastDone.body;
  EXPECT_EQ(fastDone.json.value("exit", -1), 0);
  // This is the proof that they run side by side: the second receipt was posted later and is done
  // while the first still runs. It rests on the 600 ms delay, which must keep the slow receipt
  // going longer than a whole fast one.
  EXPECT_EQ(Get(*client, docs + "/p:1").json.value("state", ""), "running")
      << "the second register waited behind the first";
  const Reply slowDone = WaitUntilDone(*client, docs + "/p:1");
  EXPECT_EQ(slowDone.json["outcome"].value("exit", -1), 0) << slowDone.body;
  slow.Settle();
  fast.Settle();
  EXPECT_EQ(Count(slow.Journal(), "Slow"), 1u);
  // The name must be missing from the other journal too, or a document sent to the wrong register
  // would go unnoticed.
  EXPECT_EQ(Count(slow.Journal(), "Fast"), 0u);
  EXPECT_EQ(Count(fast.Journal(), "Fast"), 1u);
  // Each register's runs keep their logs apart.
  EXPECT_TRUE(PathExists(dir.LogDir() + "/till1")) << dir.LogDir();
  EXPECT_TRUE(PathExists(dir.LogDir() + "/till2"));
}

// A throw-away certificate for localhost, made with openssl.
void MakeCertificate(const TempDir& dir) {
  // The option -nodes leaves the key without a passphrase, so the service can load it with nobody
  // there to type one. One day of validity is enough, as the files are made anew for each test
  // that uses them.
  const RunResult r = RunProgram(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.File("key.pem"),
       "-out", dir.File("cert.pem"), "-days", "1", "-subj", "/CN=localhost"},
      dir.Path(), {});
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

TEST(ServiceSecurityTest, TlsAndTokensLimitedToRegisters) {
  TempDir dir;
  MakeCertificate(dir);
  // A token alone on its line is good for all registers; one followed by an ID is limited to that
  // register. So token-two may use till2 but not till1.
  dir.Write("tokens", "# tokens\ntoken-all\ntoken-two till2\n");
  // The file must be closed to other users: the start test below gives a token file the mode 0644
  // and expects the service to refuse it.
  chmod(dir.File("tokens").c_str(), 0600);
  Emulator emu(dir, {"--model", "4200T"});
  ServiceProcess service(dir, ServiceSection({"Certificate=" + dir.File("cert.pem"),
                                              "PrivateKey=" + dir.File("key.pem"),
                                              "TokenFile=" + dir.File("tokens")}) +
                                  RegisterSection("till1", emu.Device()) +
                                  RegisterSection("till2", "/dev/null"));
  ASSERT_TRUE(service.Running()) << service.Err();
  auto tls = ServiceClient(service.Port(), true);
  // The health check and the page are served without a token, whereas the register list and the
  // metrics below ask for one.
  EXPECT_EQ(Get(*tls, "/healthz").status, 200);
  EXPECT_EQ(Get(*tls, "/").status, 200);

  Reply r = Get(*tls, "/v1/registers");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Header("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(Get(*tls, "/metrics").status, 401);
  // All but the last letter of token-all: a token has to match in full, not just as far as it
  // goes.
  EXPECT_EQ(Get(*tls, "/v1/registers", {{"Authorization", "Bearer token-al"}}).status,
            401);
  r = PostDocument(*tls, docs, "t:1", Receipt("Locked"), "application/json",
                   {{"Authorization", "Bearer token-two"}});
  // The token is known but not for this register, hence 403, where a missing or unknown one gives
  // 401.
  EXPECT_EQ(r.status, 403) << r.body;
  // The key t:1 is used again with other contents. Had the refused request left its document
  // there, this one would be answered with 409.
  r = PostDocument(*tls, docs, "t:1", Receipt("Open"), "application/json",
                   {{"Authorization", "Bearer token-all"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.value("exit", -1), 0) << r.body;

  // Plain HTTP gets no answer on the TLS port.
  auto plain = ServiceClient(service.Port());
  // Keeps the test from hanging for long if the TLS port leaves the plain request unanswered.
  plain->set_read_timeout(5, 0);
  EXPECT_NE(Get(*plain, "/healthz").status, 200);

  // Both tokens begin with these letters, so one search covers them, whether accepted, refused or
  // cut short like token-al.
  EXPECT_EQ(service.Err().find("token-"), std::string::npos) << "a token in the log";
  emu.Settle();
  EXPECT_EQ(Count(emu.Journal(), "Open"), 1u);
  EXPECT_EQ(Count(emu.Journal(), "Locked"), 0u);
}

TEST(ServiceStartTest, AConfigurationThatCannotServeIsRefusedNamingTheKey) {
  TempDir dir;
  MakeCertificate(dir);
  dir.Write("tokens", "token\n");
  chmod(dir.File("tokens").c_str(), 0644);
  // A valid register follows each broken part, so the start can fail only because of the key named
  // in the table.
  const std::string reg = RegisterSection("till1", "/dev/null");
  const struct {
    std::string service;
    std::string named;
  } table[] = {
      {"[Service]\nListen=0.0.0.0:0\n", "Certificate"},
      {"[Service]\nListen=0.0.0.0:0\nCertificate=" + dir.File("cert.pem") +
           "\nPrivateKey=" + dir.File("key.pem") + "\n",
       "TokenFile"},
      {"[Service]\nListen=127.0.0.1:0\nTokenFile=" + dir.File("tokens") + "\n",
       "TokenFile"},
      {"[Service]\nListen=127.0.0.1:0\nCertificate=" + dir.File("tokens") +
           "\nPrivateKey=" + dir.File("tokens") + "\n",
       "Certificate"},
      {"[Service]\nListen=127.0.0.1:0\nQueueLength=many\n", "QueueLength"},
      {"[Service]\nListen=127.0.0.1:0\n[Register "
       "till2]\nComDevice=/dev/null\nCodePage=1257\n",
       "CodePage"},
  };
  // Listening beyond loopback asks for a certificate first and, once that is there, for tokens as
  // well. The other rows cover a token file open to other users, a token file given as
  // certificate, a length that is no number and a code page the register cannot have. All of them
  // must end with exit code 1 and name the key.
  for (const auto& c : table) {
    dir.Write("bad.ini", c.service + reg);
    const RunResult r = RunServiceProgram(dir, {"--config", dir.File("bad.ini")});
    EXPECT_EQ(r.exitCode, 1) << c.service << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << c.service << " -> " << r.err;
  }
  const RunResult missing = RunServiceProgram(dir, {"--config", dir.File("none.ini")});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("none.ini"), std::string::npos) << missing.err;
  // An unknown option is an error of the command line and not of the configuration, and has an
  // exit code of its own.
  EXPECT_EQ(RunServiceProgram(dir, {"--colour"}).exitCode, 2);
}

TEST(ServiceStartTest, HelpAndVersion) {
  TempDir dir;
  RunResult r = RunServiceProgram(dir, {"--version"});
  EXPECT_EQ(r.exitCode, 0);
  // The whole output is compared, so an extra line on standard output fails the test too.
  EXPECT_EQ(r.out, std::string("zkr_kasbd version ") + zkr::ProjectVersion + "\n");
  r = RunServiceProgram(dir, {"--help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("--config PATH"), std::string::npos) << r.out;
}

TEST(ServiceLimitsTest, RequestRateAndHeaderLines) {
  TempDir dir;
  ServiceProcess service(
      dir, ServiceSection({"RequestRate=1"}) + RegisterSection("till1", "/dev/null"));
  ASSERT_TRUE(service.Running()) << service.Err();
  auto client = ServiceClient(service.Port());
  int limited = 0;
  // Ten requests in a row against a rate of 1. How many are refused depends on how fast the loop
  // runs, so only the first refusal is required and not a number.
  for (int i = 0; i < 10; ++i) {
    const Reply r = Get(*client, "/healthz");
    if (r.status == 429) {
      ++limited;
      EXPECT_EQ(r.Header("Retry-After"), "1");
    }
  }
  EXPECT_GT(limited, 0);
}

// A connection to the service that sends nothing: it holds a thread until
// the service's read time-out.
int SilentConnection(int port) {
  // The caller owns the descriptor and closes it to free the place in the service; -1 means that
  // there is no connection.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(ServiceLimitsTest, ConnectionsBeyondTheLimitAreRefusedAtOnce) {
  TempDir dir;
  ServiceProcess service(
      dir, ServiceSection({"MaxConnections=1"}) + RegisterSection("till1", "/dev/null"));
  ASSERT_TRUE(service.Running()) << service.Err();
  // One connection served, one waiting: the next is refused.
  const int served = SilentConnection(service.Port());
  ASSERT_GE(served, 0);
  // connect returns once the kernel has completed the handshake, before the service has accepted
  // anything. The pause gives it time to take this connection up, so that the next one is the one
  // left waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int waiting = SilentConnection(service.Port());
  ASSERT_GE(waiting, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto client = ServiceClient(service.Port());
  const Reply refused = Get(*client, "/healthz");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  close(served);
  close(waiting);
  // Once they are gone, a connection is served again.
  Reply r;
  // The service needs a moment to notice that the two are closed, so this tries up to 100 times
  // with 100 ms between. Every try uses a new client and thus a new connection, since the limit
  // applies when one is made.
  for (int i = 0; i < 100 && r.status != 200; ++i) {
    auto fresh = ServiceClient(service.Port());
    r = Get(*fresh, "/healthz");
    if (r.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST(ServiceLimitsTest, TooManyHeaderLines) {
  TempDir dir;
  ServiceProcess service(dir, ServiceSection() + RegisterSection("till1", "/dev/null"));
  ASSERT_TRUE(service.Running()) << service.Err();
  auto client = ServiceClient(service.Port());
  httplib::Headers many;
  // The 80 names differ and the values are short, so it is the number of lines that goes over the
  // limit. The plain request after it shows that the service goes on serving.
  for (int i = 0; i < 80; ++i) many.emplace("X-Filler-" + std::to_string(i), "1");
  EXPECT_EQ(Get(*client, "/healthz", many).status, 431);
  EXPECT_EQ(Get(*client, "/healthz").status, 200);
  // No register answers on /dev/null: alive, not ready.
  const Reply ready = Get(*client, "/readyz");
  EXPECT_EQ(ready.status, 503) << ready.body;
  EXPECT_EQ(ready.json["notReady"], nlohmann::json::array({"till1"})) << ready.body;
}

}  // namespace
