// The soak: many command files of mixed receipts, reports and cash
// movements through a register whose line faults a few percent of the frames
// each way (fixed seeds), reconciled run by run with what the register took
// in, printed and summed. A POS that gets an error asks the register for its
// status and finishes a receipt left open: through the driver (CONTINUE and
// a tender) where the register stays blocked after errors, or at the
// register's keyboard where it does not; half the lanes speak the 6100
// formatting. The number of receipts is ZKR_SOAK_RECEIPTS (default 30;
// bench/soak runs 300), with the other files in between; the fault rate is
// ZKR_SOAK_FAULT_RATE (default 0.02).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "DriverRunFixture.h"
#include "Reliability.h"
#include "TestSupport.h"

namespace {

const char kClock[] = "2024-01-02 10:00";
const char kFaultKinds[] = "silence,corrupt,cut,nak,bsy,delay=400,stale,lost";
constexpr double kDefaultFaultRate = 0.02;
constexpr unsigned kBaseSeed = 20240102;

// One command file of a POS day, drawn from a seeded generator.
class FileGenerator {
 public:
  explicit FileGenerator(unsigned seed) : random_(seed) {}

  // A receipt most of the time; now and then a report or a cash movement.
  std::string Next(bool receiptClosedBefore, bool& isReceipt) {
    isReceipt = Draw(100) >= 12;
    return isReceipt ? Receipt() : Other(receiptClosedBefore);
  }

 private:
  unsigned Draw(unsigned n) { return unsigned(random_() % n); }
  std::string Money(unsigned minCents, unsigned maxCents) {
    unsigned cents = minCents + Draw(maxCents - minCents + 1);
    char text[32];
    snprintf(text, sizeof text, "%u.%02u", cents / 100, cents % 100);
    return text;
  }

  std::string Other(bool receiptClosedBefore) {
    switch (Draw(receiptClosedBefore ? 5 : 4)) {
      case 0:
        return "REPORT: TYPE=X\n";
      case 1:
        return "OPEN_DRAWER\n";
      case 2:
        return "RCV_ON_ACC: AMOUNT=" + Money(500, 2000) + "\n";
      case 3:
        return "PAID_OUT: AMOUNT=" + Money(10, 100) + "\n";
      default:
        return "LAST_RECEIPT_COPY\n";
    }
  }

  // Every item costs at least 1.10 and adjustments stay small, so that the
  // return, the ticket and the card payment always fit the receipt.
  std::string Receipt() {
    static const char* const names[] = {"Bread", "Milk", "Tea", "Soap", "Eggs", "Rice"};
    static const char* const plus[] = {"1", "3", "4", "5", "4751234567890"};
    std::string file;
    if (Draw(5) == 0) file += "COMMENT: TEXT=Welcome\n";
    const unsigned items = 1 + Draw(4);
    for (unsigned i = 0; i < items; ++i) {
      switch (Draw(10)) {
        case 0:
        case 1:
        case 2:
          file += "SALE: PLUNR=" + std::string(plus[Draw(5)]) +
                  (Draw(3) == 0 ? "; QNTY=2" : "") + "\n";
          break;
        case 3:
        case 4:
          file += "SALE: DEPTNR=" + std::to_string(1 + Draw(20)) +
                  "; AMOUNT=" + Money(110, 2000) + "\n";
          break;
        default:
          file += "SALE: DEPTNR=" + std::to_string(1 + Draw(20)) +
                  "; NAME=" + names[Draw(6)] + "; PRICE=" + Money(110, 999) +
                  "; QNTY=" + std::to_string(1 + Draw(3)) + "\n";
      }
      unsigned adjust = Draw(10);
      if (adjust == 0) file += "DISCOUNT: TYPE=ITEM; PERCENTS=" + Money(100, 1000) + "\n";
      if (adjust == 1) file += "MARKUP: TYPE=ITEM; AMOUNT=0.20\n";
    }
    if (Draw(7) == 0) file += "RETURN: DEPTNR=3; NAME=Bottle; PRICE=0.10; QNTY=2\n";
    if (Draw(7) == 0) file += "DISCOUNT: TYPE=SALE; PERCENTS=3\n";
    if (Draw(10) == 0) file += "TICKET: AMOUNT=0.50\n";
    if (Draw(5) == 0) file += "COMMENT: TEXT=\"Thank you\"\n";
    switch (Draw(5)) {
      case 0:
      case 1:
        file += "TENDER\n";
        break;
      case 2:
        file += "TENDER: MEDIA=CASH; AMOUNT=200\n";
        break;
      case 3:
        file += "PAYMENT: MEDIA=CARD; AMOUNT=0.20\nTENDER\n";
        break;
      default:
        file += "TENDER: FOREIGNNR=1; AMOUNT=200\n";
    }
    return file;
  }

  std::mt19937 random_;
};

// What a clean register does with a file: the commands it executes, the
// receipts it closes and the money they add to its total.
struct Expected {
  std::vector<std::string> executed;
  long closes = 0;
  long long total = 0;  // hundredths
};

long Number(const std::string& state, const std::string& key) {
  return atol(JsonValue(state, key).c_str());
}

long long Total(const std::string& state) {
  return Cents(JsonValue(state, "grand_total"));
}

// The figures of one lane, summed over the lanes at the end.
struct SoakFigures {
  long files = 0, receipts = 0, runs = 0, ok = 0, failed = 0;
  long completeButFailed = 0;  // the receipt printed whole, the run reported an error
  long recoveredByDriver = 0, recoveredAtKeyboard = 0;
  long framesFaulted = 0, linkRetries = 0, duplicates = 0, refusals = 0;
  long errorsAcknowledged = 0;  // by the cashier, after a refusal
  long receiptsClosed = 0;
  long long expectedTotal = 0, registerTotal = 0;
  std::vector<std::string> mismatches;
  OutcomeTally outcomes;

  void Add(const SoakFigures& o) {
    files += o.files, receipts += o.receipts, runs += o.runs, ok += o.ok,
        failed += o.failed;
    completeButFailed += o.completeButFailed;
    recoveredByDriver += o.recoveredByDriver,
        recoveredAtKeyboard += o.recoveredAtKeyboard;
    framesFaulted += o.framesFaulted, linkRetries += o.linkRetries;
    duplicates += o.duplicates, receiptsClosed += o.receiptsClosed;
    refusals += o.refusals, errorsAcknowledged += o.errorsAcknowledged;
    expectedTotal += o.expectedTotal, registerTotal += o.registerTotal;
    mismatches.insert(mismatches.end(), o.mismatches.begin(), o.mismatches.end());
    outcomes.Merge(o.outcomes);
  }
};

class SoakLane {
 public:
  SoakLane(int lane, long receipts, double faultRate)
      : lane_(lane),
        receipts_(receipts),
        keepBlocked_(lane % 2 == 1),
        formatting_(lane % 4 >= 2 ? "6100" : "7400"),
        generator_(kBaseSeed + unsigned(lane)),
        reference_({"--model", "4200T", "--clock", kClock, "--formatting", formatting_}),
        register_({"--model", "4200T", "--clock", kClock, "--formatting", formatting_,
                   "--fault-rate", std::to_string(faultRate), "--seed",
                   std::to_string(kBaseSeed + lane), "--fault-kinds", kFaultKinds}) {
    const std::string formattingKey =
        std::string("ProtocolFormatting=") + (formatting_ == "6100" ? "1" : "0");
    referenceKeys_ = PatientLinkKeys();
    referenceKeys_.push_back(formattingKey);
    keys_ = FastLinkKeys();
    keys_.push_back(formattingKey);
    keys_.push_back("DbgErrorLog=1");  // the debug log of failed runs only
    keys_.push_back(std::string("KeepEcrBlockedAfterError=") +
                    (keepBlocked_ ? "1" : "0"));
  }

  SoakFigures Run() {
    posReceiptNo_ = Number(register_.Emu().State(), "receipt_number");
    for (long i = 0; figures_.receipts < receipts_; ++i) OneFile(i);
    const std::string state = register_.Emu().State();
    figures_.framesFaulted = Number(state, "faults_injected");
    figures_.duplicates = Number(state, "duplicates");
    figures_.refusals = Number(state, "refusals");
    figures_.receiptsClosed = Number(state, "receipts_closed");
    figures_.registerTotal = Total(state);
    std::map<std::string, long> io =
        SumIoStatistics(ReadFileText(register_.Dir().StdLog()));
    figures_.linkRetries = io["BSY"] + io["NAK"] + io["LOST"] + io["GARB"];
    if (figures_.registerTotal != figures_.expectedTotal)
      Mismatch("end", "the register's total differs from what the runs printed");
    if (figures_.receiptsClosed != closesExpected_)
      Mismatch("end", "the register closed a different number of receipts");
    return figures_;
  }

 private:
  void Mismatch(const std::string& where, const std::string& what,
                const std::string& detail = "") {
    figures_.mismatches.push_back("lane " + std::to_string(lane_) + " (" +
                                  register_.Dir().Path() + "), " + where + ": " + what +
                                  (detail.empty() ? "" : "\n" + detail));
  }

  Expected Reference(const std::string& file, const std::string& where) {
    const std::string before = reference_.Emu().State();
    DriverOutcome run = RunOnRig(reference_, file, referenceKeys_);
    const std::string after = reference_.Emu().State();
    if (run.exitCode != 0)
      Mismatch(where, "the clean register refused the file", file + run.result);
    return {FiscalExecuted(run.commands),
            Number(after, "receipts_closed") - Number(before, "receipts_closed"),
            Total(after) - Total(before)};
  }

  DriverOutcome Drive(const std::string& file) {
    ++figures_.runs;
    return RunOnRig(register_, file, keys_);
  }

  void OneFile(long i) {
    const std::string where = "file " + std::to_string(i);
    bool isReceipt = false;
    const std::string file = generator_.Next(closesExpected_ > 0, isReceipt);
    const Expected expected = Reference(file, where);
    ++figures_.files;
    if (isReceipt) ++figures_.receipts;

    const std::string before = register_.Emu().State();
    const size_t journalBefore = register_.Emu().Journal().size();
    DriverOutcome run = Drive(file);
    const std::string after = register_.Emu().State();
    const std::string printed = register_.Emu().Journal().substr(journalBefore);
    const std::vector<std::string> executed = FiscalExecuted(run.commands);
    const long closes =
        Number(after, "receipts_closed") - Number(before, "receipts_closed");
    const long long added = Total(after) - Total(before);
    std::ostringstream detail;
    detail << file << "exit " << run.exitCode << "\n" << run.result << "\n";
    for (const CommandRecord& r : run.commands)
      detail << "  " << r.kind << " " << r.code << " " << r.seq << "\n";

    figures_.outcomes.Add(run.exitCode == 0
                              ? "OK"
                              : "exit " + std::to_string(run.exitCode) + ", error " +
                                    ResultValue(run.result, "ErrorCode"));
    if (!IsPrefix(executed, expected.executed))
      Mismatch(where, "a command executed twice or out of order", detail.str());
    if (ResultValue(run.result, "ResultCode") != std::to_string(run.exitCode))
      Mismatch(where, "the result file does not tell the exit code", detail.str());

    if (run.exitCode == 0) {
      ++figures_.ok;
      const std::string number = JsonValue(after, "receipt_number");
      if (run.result != "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=" + number)
        Mismatch(where, "an unexpected result file", detail.str());
      if (executed != expected.executed || closes != expected.closes ||
          added != expected.total)
        Mismatch(where, "reported OK but not printed exactly once and complete",
                 detail.str());
      if (expected.closes == 1 &&
          printed.find("RECEIPT " + number + " CLOSED") == std::string::npos)
        Mismatch(where, "the receipt number reported is not the one printed",
                 detail.str());
      closesExpected_ += closes;
      figures_.expectedTotal += expected.total;
      posReceiptNo_ = atol(number.c_str());
      return;
    }

    ++figures_.failed;
    if (run.exitCode != 2 && run.exitCode != 101)
      Mismatch(where, "a valid file failed with an unexpected exit code", detail.str());
    if (run.exitCode == 2 && AnyFiscalCommand(run.commands))
      Mismatch(where, "result code 2 after a fiscal command reached the register",
               detail.str());
    if (closes > expected.closes)
      Mismatch(where, "more receipts closed than the file has");
    if (closes == 1) {
      // The whole receipt went through; only its last answers went astray.
      ++figures_.completeButFailed;
      if (executed != expected.executed || added != expected.total)
        Mismatch(where, "a receipt closed with other content than the file's",
                 detail.str());
      closesExpected_ += 1;
      figures_.expectedTotal += expected.total;
    } else if (added != 0) {
      Mismatch(where, "money added without a receipt closed", detail.str());
    }
    Recover(where, closes == 1);
  }

  // The POS after an error: learn the register's state; finish a receipt
  // left open.
  // What the manual tells a POS to do after an error, with the receipt
  // number it knows: learn the register's state; an error that the register
  // reports is acknowledged by the cashier; a receipt left open is
  // finished. `closedByRun` says whether the failed run did close a receipt,
  // which the POS must be able to tell from the receipt number.
  void Recover(const std::string& where, bool closedByRun) {
    std::string attempts;
    bool firstLook = true;
    for (int attempt = 0; attempt < 20; ++attempt) {
      DriverOutcome status = Drive("GET_STATUS\n");
      attempts += status.result + "\n";
      const int errorCode = atoi(ResultValue(status.result, "ErrorCode").c_str());
      if (errorCode > 200 && errorCode < 300) {
        register_.Emu().Control("clear-error");
        ++figures_.errorsAcknowledged;
        for (int i = 0;
             i < 100 && JsonValue(register_.Emu().State(), "last_result") != "0"; ++i)
          usleep(20 * 1000);
      }
      if (status.exitCode != 0) continue;
      const std::string state = register_.Emu().State();
      if (ResultValue(status.result, "Message") == "OK") {
        if (JsonValue(state, "receipt_open") != "false")
          Mismatch(where, "the status says no receipt is open, the register has one");
        const long number = atol(ResultValue(status.result, "LastReceiptNo").c_str());
        if (firstLook && (number != posReceiptNo_) != closedByRun)
          Mismatch(where, "the receipt number does not tell whether the receipt printed",
                   status.result + "\n" + state);
        posReceiptNo_ = number;
        return;
      }
      firstLook = false;
      const std::string subtotal = ResultValue(status.result, "Subtotal");
      const long number = atol(ResultValue(status.result, "CurrentReceiptNo").c_str());
      if (std::to_string(number) != JsonValue(state, "receipt_number") ||
          number == posReceiptNo_ || subtotal != JsonValue(state, "subtotal"))
        Mismatch(where, "the status of the open receipt differs from the register's",
                 status.result + "\n" + state);
      const long long before = Total(state);
      if (keepBlocked_) {
        DriverOutcome finish = Drive("CONTINUE\nTENDER\n");
        attempts += finish.result + "\n";
        if (JsonValue(register_.Emu().State(), "receipt_open") == "true") continue;
        ++figures_.recoveredByDriver;
        if (finish.exitCode != 0 && finish.exitCode != 101)
          Mismatch(where, "finishing the receipt failed oddly", finish.result);
      } else {
        register_.Emu().Control("close-receipt");
        ++figures_.recoveredAtKeyboard;
        // The emulator takes its control input in its own time.
        for (int i = 0;
             i < 100 && JsonValue(register_.Emu().State(), "receipt_open") != "false";
             ++i)
          usleep(20 * 1000);
      }
      const std::string closed = register_.Emu().State();
      if (Total(closed) - before != Cents(subtotal))
        Mismatch(where, "the finished receipt added another sum than its subtotal",
                 subtotal + "\n" + closed);
      figures_.expectedTotal += Cents(subtotal);
      closesExpected_ += 1;
      posReceiptNo_ = number;
      // Round again: the next file must start on a register known to be
      // without an open receipt.
    }
    Mismatch(where, "the register's state could not be learnt or settled",
             attempts + register_.Emu().State());
  }

  const int lane_;
  const long receipts_;
  const bool keepBlocked_;
  const std::string formatting_;
  FileGenerator generator_;
  DriverRig reference_;
  DriverRig register_;
  std::vector<std::string> keys_, referenceKeys_;
  long closesExpected_ = 0;
  long posReceiptNo_ = 0;  // the last receipt number the POS knows
  SoakFigures figures_;
};

long SoakReceipts() {
  const char* text = getenv("ZKR_SOAK_RECEIPTS");
  long n = text != nullptr ? atol(text) : 0;
  return n > 0 ? n : 30;
}

double SoakFaultRate() {
  const char* text = getenv("ZKR_SOAK_FAULT_RATE");
  double rate = text != nullptr ? atof(text) : 0;
  return rate > 0 && rate < 1 ? rate : kDefaultFaultRate;
}

}  // namespace

TEST(SoakTest, FilesThroughRandomFaultsReconcileWithTheRegister) {
  const long receipts = SoakReceipts();
  const double faultRate = SoakFaultRate();
  const long lanes = std::max(1L, std::min(16L, receipts / 3));
  std::vector<SoakFigures> perLane(static_cast<size_t>(lanes));
  ParallelFor(size_t(lanes), size_t(lanes), [&](size_t lane) {
    const long share = receipts / lanes + (long(lane) < receipts % lanes ? 1 : 0);
    try {
      perLane[lane] = SoakLane(int(lane), share, faultRate).Run();
    } catch (const std::exception& e) {
      perLane[lane].mismatches.push_back("lane " + std::to_string(lane) + ": " +
                                         e.what());
    }
  });
  SoakFigures all;
  for (const SoakFigures& f : perLane) all.Add(f);
  for (const std::string& m : all.mismatches) ADD_FAILURE() << m;

  printf(
      "Soak: %ld receipts and %ld other files in %ld lanes, fault rate %.2f each way, "
      "seeds %u..%u\n",
      all.receipts, all.files - all.receipts, lanes, faultRate, kBaseSeed,
      kBaseSeed + unsigned(lanes) - 1);
  printf("  driver runs             %ld (status queries and recoveries included)\n",
         all.runs);
  printf("  files OK                %ld\n", all.ok);
  printf("  files failed            %ld (%ld of them printed whole)\n", all.failed,
         all.completeButFailed);
  printf("  receipts finished after an error: %ld by the driver, %ld at the keyboard\n",
         all.recoveredByDriver, all.recoveredAtKeyboard);
  printf("  frames faulted          %ld\n", all.framesFaulted);
  printf("  link retries            %ld (BSY + NAK + LOST + GARB of the driver)\n",
         all.linkRetries);
  printf("  duplicates suppressed   %ld\n", all.duplicates);
  printf("  commands refused        %ld (errors acknowledged at the register: %ld)\n",
         all.refusals, all.errorsAcknowledged);
  printf("  receipts closed         %ld\n", all.receiptsClosed);
  printf("  register total          %lld.%02lld, expected %lld.%02lld\n",
         all.registerTotal / 100, all.registerTotal % 100, all.expectedTotal / 100,
         all.expectedTotal % 100);
  printf("%s", all.outcomes.Table("  outcomes of the files").c_str());
  printf("  mismatches              %zu\n", all.mismatches.size());
  EXPECT_TRUE(all.mismatches.empty());
}
