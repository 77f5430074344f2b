// The service's clients in examples/ (Python and Java) as a POS runs them:
// their command-line form against the service and a register (the
// emulator), judged by what the client hands back and by what the register
// executed.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "ServiceRig.h"
#include "TestSupport.h"

namespace {

const std::string kPythonClient =
    std::string(ZKR_SOURCE_DIR) + "/docs/examples/python/zkr_kasbd_client.py";
const std::string kJavaClient =
    std::string(ZKR_SOURCE_DIR) + "/docs/examples/java/ZkrKasbdClient.java";

bool Available(const std::vector<std::string>& command) {
  return RunProgram("/usr/bin/env", command, "/", {}, 60).exitCode == 0;
}

struct Language {
  const char* name;
  std::vector<std::string> available;  // a command that works when it is installed
};

// One call of a client: its exit code and the "name=value" lines it printed.
struct Call {
  int exitCode = -1;
  std::map<std::string, std::string> fields;
  std::string out, err;
};

class ClientRig {
 public:
  explicit ClientRig(const std::string& language)
      : language_(language),
        emu_(dir_),
        service_(dir_, ServiceSection() + RegisterSection("till1", emu_.Device())) {
    if (language_ == "Java") {
      // Compiled once, as strictly as javac checks.
      RunResult compiled = RunProgram(
          "/usr/bin/env",
          {"javac", "-Xlint:all", "-Werror", "-d", dir_.File("classes"), kJavaClient},
          dir_.Path(), {}, 180);
      EXPECT_EQ(compiled.exitCode, 0) << compiled.out << compiled.err;
    }
  }

  Emulator& Emu() { return emu_; }
  const ServiceProcess& Service() const { return service_; }

  // Sends `document` (file name `name`: .json for a structured one) under
  // `key` with the client's own options `options`.
  Call Send(const std::string& name, const std::string& document, const std::string& key,
            const std::vector<std::string>& options = {}) {
    dir_.Write(name, document);
    std::vector<std::string> args;
    if (language_ == "Java")
      args = {"java", "-cp", dir_.File("classes"), "ZkrKasbdClient"};
    else
      args = {"python3", kPythonClient};
    args.insert(args.end(), options.begin(), options.end());
    for (const std::string& a : {"http://127.0.0.1:" + std::to_string(service_.Port()),
                                 std::string("till1"), key, dir_.File(name)})
      args.push_back(a);
    RunResult r = RunProgram("/usr/bin/env", args, dir_.Path(), {}, 180);
    emu_.Settle();
    Call call;
    call.exitCode = r.exitCode;
    call.out = r.out;
    call.err = r.err;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) call.fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return call;
  }

 private:
  std::string language_;
  TempDir dir_;
  Emulator emu_;
  ServiceProcess service_;
};

const Language kLanguages[] = {
    {"Python", {"python3", "--version"}},
    {"Java", {"javac", "-version"}},
};

// Runs `body` on a fresh rig (a register and the service) for each client
// whose language is installed.
void ForEachClient(const std::function<void(ClientRig&)>& body) {
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.name);
    if (!Available(language.available)) {
      std::cerr << language.name << " is not installed; scripts/setup.sh installs it\n";
      continue;
    }
    ClientRig rig(language.name);
    ASSERT_TRUE(rig.Service().Running()) << rig.Service().Err();
    body(rig);
  }
}

const std::string kSale =
    R"({"receipt": {"items": [{"name": "Bread", "department": 1, "price": "1.50",
    "quantity": "2"}], "payments": [{"media": "CASH", "amount": "3.00"}]}})";

// A sale prints once and the client hands back its receipt number; the
// same sale sent again under its key prints nothing and says so; a sale the
// service refuses is reported as refused, with nothing printed.
TEST(ServiceClientTest, PrintsOnceAndReportsResendsAndRefusals) {
  ForEachClient([](ClientRig& rig) {
    Call sale = rig.Send("sale.json", kSale, "till1-0001");
    EXPECT_EQ(sale.exitCode, 0) << sale.out << sale.err;
    EXPECT_EQ(sale.fields["exit"], "0") << sale.out;
    EXPECT_EQ(sale.fields["next"], "none");
    EXPECT_EQ(sale.fields["repeated"], "0");
    EXPECT_EQ(sale.fields["receiptNo"], JsonValue(rig.Emu().State(), "receipt_number"))
        << rig.Emu().State();
    EXPECT_EQ(CountOf(rig.Emu().Journal(), "Bread"), 1u);

    Call again = rig.Send("sale.json", kSale, "till1-0001");
    EXPECT_EQ(again.fields["exit"], "0") << again.out << again.err;
    EXPECT_EQ(again.fields["repeated"], "1");
    EXPECT_EQ(again.fields["receiptNo"], sale.fields["receiptNo"]);
    EXPECT_EQ(CountOf(rig.Emu().Journal(), "Bread"), 1u) << rig.Emu().Journal();

    Call bad = rig.Send("bad.json", R"({"receipt": {"items": []}})", "till1-0002");
    EXPECT_EQ(bad.exitCode, 3) << bad.out << bad.err;
    EXPECT_EQ(bad.fields["refused"], "400");
    EXPECT_NE(bad.fields["error"].find("receipt."), std::string::npos) << bad.out;
    // Another document under a key already used: refused, nothing printed.
    Call reused = rig.Send("milk.txt", "SALE: DEPTNR=2; NAME=Milk; AMOUNT=0.80\nTENDER\n",
                           "till1-0001");
    EXPECT_EQ(reused.fields["refused"], "409") << reused.out << reused.err;
    EXPECT_EQ(CountOf(rig.Emu().Journal(), "Milk"), 0u);
    EXPECT_EQ(CountOf(rig.Emu().Commands(), "EXEC B3 "), 1u) << rig.Emu().Commands();
  });
}

// The answer does not come within the client's time: the document is still
// printing (a pause in it). The client sends it again under the same key,
// joins it or learns its outcome, and the register prints it once. The
// tries, their pauses doubling, span minutes: a slow machine only takes
// more of them.
TEST(ServiceClientTest, TimeOutIsResentUnderTheSameKeyAndPrintsOnce) {
  ForEachClient([](ClientRig& rig) {
    Call slow = rig.Send("slow.txt",
                         "SALE: DEPTNR=1; NAME=Bread; AMOUNT=1.50\nPAUSE: SECONDS=3\n"
                         "TENDER: MEDIA=CASH; AMOUNT=1.50\n",
                         "till1-slow", {"--timeout", "1", "--attempts", "9"});
    EXPECT_EQ(slow.exitCode, 0) << slow.out << slow.err;
    EXPECT_EQ(slow.fields["exit"], "0") << slow.out;
    EXPECT_EQ(slow.fields["receiptNo"], JsonValue(rig.Emu().State(), "receipt_number"));
    EXPECT_EQ(CountOf(rig.Emu().Journal(), "Bread"), 1u) << rig.Emu().Journal();
    EXPECT_EQ(CountOf(rig.Emu().Commands(), "EXEC B3 "), 1u) << rig.Emu().Commands();
    // More than one request reached the service under the key.
    EXPECT_GE(CountOf(rig.Service().Err(), "POST /v1/registers/till1/documents "), 2u)
        << rig.Service().Err();
  });
}

}  // namespace
