// The resend soak: every command file is sent under its own request ID, and
// sent again until it ends 0 or with a decision ("open", "cannot be
// decided"), through kills at random moments (SIGTERM, SIGKILL), line faults
// and, in half of the lanes, a cashier ringing receipts at the keyboard
// whenever it is free. The files are of every document kind: receipts (some
// with a header comment), X and Z reports, paid-outs and receipt copies.
// Judged at the register from its command log: no file's sale, tender,
// header comment or document command ever ran twice, each ran exactly once
// for every file that ended 0, and an open decision stands for a sale
// without its tender. In lanes without a cashier no outcome may stay
// undecided.
//
// ZKR_REQUEST_SOAK_FILES (files per lane) and ZKR_REQUEST_SOAK_SEED choose
// the size and the schedules; bench/request-soak runs a long one.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DriverRunFixture.h"
#include "Reliability.h"
#include "TestSupport.h"

namespace {

struct SoakFigures {
  long files = 0;
  long calls = 0;
  long resends = 0;
  long sigkills = 0;
  long sigterms = 0;
  long faultedCalls = 0;
  long cashierReceipts = 0;
  long fiscalModeEnded = 0;  // by switching the register off and on
  long endedZero = 0;
  long repeatedPrinted = 0;  // "printed" decided from the evidence
  long open = 0;
  long undecided = 0;
  long undecidedWithoutCashier = 0;
  long documents = 0;  // files that make no receipt
  std::vector<std::string> mismatches;
};

// How often the register ran commands of `code` in `log`.
int TimesRun(const std::string& log, const std::string& code) {
  int n = 0;
  for (const CommandRecord& r : ParseCommandLog(log))
    if (r.kind == "EXEC" && r.code == code) ++n;
  return n;
}

// A file of the soak: its text and the command that is its document, or ""
// for a receipt (judged by its sale and tender).
struct SoakFile {
  std::string text;
  std::string code;
  bool header = false;  // a receipt with a header comment before its sale
};

SoakFile FileFor(long i, const std::string& name) {
  const std::string amount =
      std::to_string(1 + i / 100) + "." + std::to_string(10 + i % 90);
  const std::string receipt = "SALE: DEPTNR=1; NAME=" + name + "; AMOUNT=" + amount +
                              "\nTENDER: MEDIA=CASH; AMOUNT=" + amount + "\n";
  switch (i % 6) {
    case 0:
      return {"COMMENT: TEXT=" + name + "\n" + receipt, "", true};
    case 3:
      return {i % 12 == 3 ? "REPORT: TYPE=X\n" : "REPORT: TYPE=Z\n", "C5"};
    case 4:
      return {"PAID_OUT: AMOUNT=" + amount + "\n", "C3"};
    case 5:
      return {"LAST_RECEIPT_COPY\n", "BB"};
    default:
      return {receipt, ""};
  }
}

long EnvNumber(const char* name, long fallback) {
  const char* text = getenv(name);
  long n = text != nullptr ? atol(text) : 0;
  return n > 0 ? n : fallback;
}

// Kinds and targets of the scripted faults armed before a call: the line's
// faults, a copy of an answer out of turn, and bytes lost, inserted or cut.
const std::vector<std::string> kFaultKinds = {"silence", "corrupt", "cut",  "nak",
                                              "stale",   "dup=12",  "drop", "insert",
                                              "cut=1",   "baud"};
const char* const kFaultTargets[] = {"request", "data", "eof", "status"};
const char* const kFaultCodes[] = {"", "/B0", "/B3", "/BC", "/B1", "/B2", "/C5", "/C3"};

// Per file: how often the register ran its sale and its tender.
struct Printed {
  int sales = 0;
  int tenders = 0;
};

// Every file's sale carries its own name; the tenders that follow a sale
// until the next one are that file's (the cashier's keyboard receipts are
// not in the command log).
std::map<std::string, Printed> CountPrinted(
    const std::string& log, const std::map<std::string, std::string>& byHex) {
  std::map<std::string, Printed> printed;
  std::string current;
  for (const CommandRecord& r : ParseCommandLog(log)) {
    if (r.kind != "EXEC") continue;
    if (r.code == "B3") {
      current.clear();
      for (const auto& [hex, name] : byHex)
        if (r.data.find(hex) != std::string::npos) current = name;
      if (!current.empty()) ++printed[current].sales;
    } else if (r.code == "BC" && !current.empty()) {
      ++printed[current].tenders;
    }
  }
  return printed;
}

class Lane {
 public:
  Lane(int lane, unsigned seed, long files)
      : lane_(lane),
        formatting_(lane % 2),
        cashier_(lane / 2 % 2 == 1),
        files_(files),
        random_(seed),
        rig_(formatting_ == 1
                 ? std::vector<std::string>{"--formatting", "6100", "--model", "6100T"}
                 : std::vector<std::string>{"--model", "4200T"}) {
    keys_ = BaseConfig(rig_.Emu().Device());
    for (const char* key :
         {"CmdTimeout_Default=600", "CmdTimeout_Tender=600", "ComRTTC=600"})
      keys_.push_back(key);
    keys_.push_back("ProtocolFormatting=" + std::to_string(formatting_));
    if (lane / 4 % 2 == 1) keys_.push_back("KeepEcrBlockedAfterError=1");
    rig_.Dir().WriteIni(keys_);
  }

  void Run(SoakFigures& figures) {
    std::map<std::string, std::string> endedWith;  // by file name: "0", "open", ...
    std::map<std::string, std::string> byHex;
    std::set<std::string> documents;  // the files that make no receipt
    for (long i = 0; i < files_; ++i) {
      const std::string name =
          "L" + std::to_string(lane_) + "F" + std::to_string(10000 + i);
      const SoakFile file = FileFor(i, name);
      if (file.code.empty()) byHex[HexText(name, name.size())] = name;
      rig_.Dir().Write("cmd.txt", file.text);
      // The lane's files run one after the other, and the cashier's
      // receipts are not in the command log: what it gains now is this
      // file's.
      const size_t logBefore = rig_.Emu().Commands().size();
      endedWith[name] = Settle(name, figures);
      ++figures.files;
      const std::string ownLog = rig_.Emu().Commands().substr(logBefore);
      const std::string& ended = endedWith[name];
      const std::string own = file.code.empty() ? "B2" : file.code;
      if (!file.code.empty() || file.header) {
        const int times = TimesRun(ownLog, own);
        if (times > 1) Mismatch(name, own + " ran " + std::to_string(times) + " times");
        if (ended == "0" && times != 1)
          Mismatch(name,
                   "ended 0, but " + own + " ran " + std::to_string(times) + " times");
      }
      if (!file.code.empty()) {
        documents.insert(name);
        ++figures.documents;
        CleanUp(figures);
        continue;
      }
      const auto printed = CountPrinted(rig_.Emu().Commands(), byHex);
      const Printed p = printed.count(name) ? printed.at(name) : Printed();
      const std::string& end = endedWith[name];
      if (end == "open" && (p.sales != 1 || p.tenders != 0))
        Mismatch(name, "open, but the register ran its sale " + std::to_string(p.sales) +
                           " and its tender " + std::to_string(p.tenders) + " times");
      CleanUp(figures);
    }
    // The register's whole log, once every file is settled.
    const auto printed = CountPrinted(rig_.Emu().Commands(), byHex);
    for (const auto& [name, end] : endedWith) {
      if (documents.count(name) != 0) continue;  // judged as it ended
      const Printed p = printed.count(name) ? printed.at(name) : Printed();
      if (p.sales > 1 || p.tenders > 1)
        Mismatch(name, "printed twice: sale " + std::to_string(p.sales) + ", tender " +
                           std::to_string(p.tenders));
      if (end == "0" && (p.sales != 1 || p.tenders != 1))
        Mismatch(name, "ended 0, but sale " + std::to_string(p.sales) + ", tender " +
                           std::to_string(p.tenders));
    }
    figures.mismatches.insert(figures.mismatches.end(), mismatches_.begin(),
                              mismatches_.end());
  }

 private:
  // Sends the file under its ID until it ends 0 or with a decision; returns
  // "0", "open", "undecided", or what stopped it.
  std::string Settle(const std::string& name, SoakFigures& figures) {
    const std::vector<std::string> args = {"--request-id", "soak-" + name, "cmd.txt"};
    if (cashier_ && Pick(2) == 0) Cashier(figures);
    std::string lastEnd;
    // The POS's own resends: that is what the soak is about.
    for (int call = 0; call < 12; ++call) {
      if (call > 0) ++figures.resends;
      ++figures.calls;
      // Late calls go undisturbed, so that every file comes to an end.
      const int disturb = call < 8 ? Pick(6) : 5;
      if (disturb <= 1) {
        std::ostringstream spec;
        spec << "fault " << kFaultKinds[size_t(Pick(int(kFaultKinds.size())))] << "@"
             << kFaultTargets[Pick(4)] << kFaultCodes[Pick(int(std::size(kFaultCodes)))]
             << ":" << 1 + Pick(2) << "*" << 1 + Pick(6);
        rig_.Emu().Control(spec.str());
        ++figures.faultedCalls;
      }
      unlink(rig_.Dir().File("result.txt").c_str());
      RunResult run;
      if (disturb == 2) {
        ++figures.sigkills;
        run = RunDriverOnKilledAfter(rig_.Emu(), rig_.Dir(), args, 60 + Pick(450));
      } else if (disturb == 3) {
        ++figures.sigterms;
        run = RunDriverOnSignalled(rig_.Emu(), rig_.Dir(), args,
                                   {{SIGTERM, 60 + Pick(450)}}, 60000);
      } else {
        run = RunDriverOn(rig_.Emu(), rig_.Dir(), args, 60);
      }
      rig_.Emu().Control("fault clear");
      const std::string result =
          PathExists(rig_.Dir().File("result.txt")) ? rig_.Dir().Read("result.txt") : "";
      // A killed run leaves no result of its own.
      const std::string code = run.exitCode >= 0 ? ResultValue(result, "ErrorCode") : "";
      if (run.exitCode == 0) {
        ++figures.endedZero;
        if (ResultValue(result, "Repeated") == "1" && call > 0) ++figures.repeatedPrinted;
        return "0";
      }
      if (run.exitCode == 2 && code == "160") {
        ++figures.open;
        return "open";
      }
      if (run.exitCode == 2 && code == "161") {
        ++figures.undecided;
        if (!cashier_) {
          ++figures.undecidedWithoutCashier;
          Mismatch(name, "cannot be decided without a cashier:\n" + result);
        }
        return "undecided";
      }
      if (code == "162" || code == "163" || code == "165")
        Mismatch(name, "refused: exit " + std::to_string(run.exitCode) + "\n" + result);
      lastEnd = "exit " + std::to_string(run.exitCode) + "\n" + result + "\n" + run.err;
      // The cashier works while the keyboard is free: rings a receipt of
      // their own, or finishes one the driver left open.
      if (cashier_ && Pick(2) == 0) Cashier(figures);
    }
    Mismatch(name, "no end after 12 calls, the last: " + lastEnd);
    return "none";
  }

  void Cashier(SoakFigures& figures) {
    const std::string state = rig_.Emu().State();
    if (JsonValue(state, "fiscal_mode") == "true") {
      // The keyboard is locked; now and then the register is switched off
      // and on, which ends fiscal mode and frees it.
      if (Pick(2) != 0) return;
      rig_.Emu().Control("fiscal off");
      ++figures.fiscalModeEnded;
    }
    if (JsonValue(state, "receipt_open") == "false") {
      rig_.Emu().Control("open-receipt");
      ++figures.cashierReceipts;
    }
    rig_.Emu().Control("close-receipt");
  }

  // After a file's end: the register is made ready for the next file.
  void CleanUp(SoakFigures&) {
    rig_.Emu().Control("clear-error");
    const std::string state = rig_.Emu().State();
    if (JsonValue(state, "receipt_open") == "true") {
      rig_.Emu().Control("fiscal off");
      rig_.Emu().Control("close-receipt");
    }
  }

  int Pick(int n) { return int(random_() % unsigned(n)); }

  void Mismatch(const std::string& name, const std::string& what) {
    mismatches_.push_back("lane " + std::to_string(lane_) + " (formatting " +
                          std::to_string(formatting_) + (cashier_ ? ", cashier" : "") +
                          ") file " + name + ": " + what);
  }

  const int lane_;
  const int formatting_;
  const bool cashier_;
  const long files_;
  std::mt19937 random_;
  DriverRig rig_;
  std::vector<std::string> keys_;
  std::vector<std::string> mismatches_;
};

TEST(RequestSoakTest, EveryResendSettlesWithoutPrintingTwiceOrClaimingAReceipt) {
  const long files = EnvNumber("ZKR_REQUEST_SOAK_FILES", SanitizerBuild() ? 4 : 8);
  const unsigned seed = unsigned(EnvNumber("ZKR_REQUEST_SOAK_SEED", 20261219));
  constexpr int lanes = 8;  // both formattings, with and without a cashier and blocking
  const std::vector<SoakFigures> all =
      RunLanes<SoakFigures>(lanes, [&](int i, SoakFigures& f) {
        Lane lane(i, seed + unsigned(i), files);
        lane.Run(f);
      });
  SoakFigures total;
  for (const SoakFigures& f : all) {
    total.files += f.files;
    total.calls += f.calls;
    total.resends += f.resends;
    total.sigkills += f.sigkills;
    total.sigterms += f.sigterms;
    total.faultedCalls += f.faultedCalls;
    total.cashierReceipts += f.cashierReceipts;
    total.fiscalModeEnded += f.fiscalModeEnded;
    total.endedZero += f.endedZero;
    total.repeatedPrinted += f.repeatedPrinted;
    total.open += f.open;
    total.undecided += f.undecided;
    total.undecidedWithoutCashier += f.undecidedWithoutCashier;
    total.documents += f.documents;
    for (const std::string& m : f.mismatches) ADD_FAILURE() << m;
  }
  printf(
      "  request soak, seed %u: %ld files (%ld reports, paid-outs and copies), %ld calls "
      "(%ld resends), %ld SIGKILL, %ld "
      "SIGTERM, %ld calls with line faults, %ld cashier receipts, fiscal mode ended by "
      "hand %ld times\n"
      "  ended 0: %ld (of them decided printed on a resend: %ld), open: %ld, cannot be "
      "decided: %ld (without a cashier: %ld)\n",
      seed, total.files, total.documents, total.calls, total.resends, total.sigkills,
      total.sigterms, total.faultedCalls, total.cashierReceipts, total.fiscalModeEnded,
      total.endedZero, total.repeatedPrinted, total.open, total.undecided,
      total.undecidedWithoutCashier);
  EXPECT_EQ(total.files, lanes * files);
}

}  // namespace
