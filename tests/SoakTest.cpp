// The soak: many short command files through registers whose line faults
// frames at random (seeded, the kinds and rates differing by lane), every
// run judged only by what the register executed and the state it was left
// in, against the same file run on a clean register:
//   exit 0    every command of the file executed once and in order, the
//             result's receipt number is the register's, fiscal mode and
//             the receipt as the file leaves them;
//   exit 1    nothing reached the register;
//   exit 2    nothing was printed;
//   exit 101  what executed is a prefix of the file, nothing twice, and the
//             register has left fiscal mode unless KeepEcrBlockedAfterError
//             is set (or the line failed the error path itself, after the
//             last command the register took in);
// never a hang, and never a sequence number that served two commands. A
// repeat that runs again because the register restarted just before it,
// after the status read that showed the command had arrived, is excused and
// counted: no driver can see that coming. The
// lanes run side by side: both formattings, several models and protocol
// versions, both error settings; receipts, reports, cash movements and
// receipts carried open across two files with CONTINUE. After a failed run
// the cashier settles the register at the keyboard. A violation prints the
// lane's seed, the file, and the faults of the run as the emulator options
// that replay them.
//   ZKR_SOAK_FILES  files in all (default 300; bench/soak runs thousands)
//   ZKR_SOAK_SEED   seed of the first lane (default 20240102)
//   ZKR_SOAK_KINDS  the fault kinds (K,K,...; "all": also those awaiting
//                   mends of the link, kFaultKindsAwaitingLinkMends)
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DriverRunFixture.h"
#include "Reliability.h"
#include "TestSupport.h"

namespace {

const char kClock[] = "2024-01-02 10:00";
// The fault kinds the soak plays. Late answers (400 ms) come after the
// driver's time-out (200 ms) and its repeat of the frame, the others
// (late=200: 180 ms) just before it. Answers sent twice (back to back, 3 to
// 45 ms later, or when the driver next writes), in two pieces or with noise
// behind them come out of turn; a register that restarts forgets its
// numbering (also while a frame comes in), or comes back at the numbering
// before its last command, and a status frame may show that number.
// Besides: bytes lost, inserted or all but the first cut off, baud-rate
// garbage, a register busy or a line dead for seconds.
const std::vector<std::string> kPlayedKinds = {
    "silence", "corrupt", "cut",      "nak",        "bsy",         "delay=400", "stale",
    "lost",    "dup",     "split",    "late=200",   "noise",       "restart",   "dup=3",
    "dup=12",  "dup=45",  "dup-held", "noise-held", "bsy=1500",    "dead=1500", "drop",
    "insert",  "cut=1",   "baud",     "old-seq",    "restart-prev"};

// The kinds of this soak: ZKR_SOAK_KINDS names them (K,K,...); "all" adds
// those that await mends of the link (kFaultKindsAwaitingLinkMends: copies
// of status frames the register cannot have sent, stale numbers); without
// it the kinds above.
std::string FaultKinds() {
  const char* env = getenv("ZKR_SOAK_KINDS");
  std::string asked = env != nullptr ? env : "";
  if (!asked.empty() && asked != "all") return asked;
  std::vector<std::string> kinds = kPlayedKinds;
  if (AllFaultKindsAsked())
    kinds.insert(kinds.end(), kFaultKindsAwaitingLinkMends.begin(),
                 kFaultKindsAwaitingLinkMends.end());
  std::string list;
  for (const std::string& k : kinds) list += (list.empty() ? "" : ",") + k;
  return list;
}

// One kind of lane. Models with a journal flush time wait 6 s more for every
// lost answer, so they take a smaller share of the files.
struct LaneKind {
  const char* formatting;
  const char* model;
  const char* protocol;
  bool keepBlockedAfterError;
  double faultRate;  // per frame, each way
  int share;
};

const LaneKind kLanes[] = {
    {"7400", "4200T", "2", false, 0.02, 3}, {"7400", "4200T", "1", true, 0.03, 3},
    {"6100", "4200T", "2", false, 0.03, 3}, {"6100", "4200T", "2", true, 0.02, 3},
    {"7400", "4200T", "2", true, 0.05, 3},  {"6100", "4200T", "1", false, 0.05, 3},
    {"7400", "4200T", "1", false, 0.08, 2}, {"6100", "4200T", "2", true, 0.08, 2},
    {"7400", "7400T", "2", false, 0.01, 1}, {"6100", "6100T", "2", true, 0.01, 1},
    {"7400", "7900T", "1", true, 0.01, 1},  {"7400", "4700T", "2", false, 0.01, 1},
};

enum class FileKind { Ordinary, LeavesReceiptOpen, ContinuesReceipt };

struct SoakFile {
  std::string text;
  FileKind kind = FileKind::Ordinary;
  bool receipt = false;
};

// The command files of a POS day, drawn from a seeded generator: receipts
// most of the time, now and then a report or a cash movement, and receipts
// carried across two files (the first ends with CONTINUE, the second starts
// with it).
class FileGenerator {
 public:
  explicit FileGenerator(unsigned seed) : random_(seed) {}

  SoakFile Next(bool receiptClosedBefore) {
    if (carryOpen_) {
      carryOpen_ = false;
      return {"CONTINUE\n" + Items(1 + Draw(2)) + Tender(), FileKind::ContinuesReceipt,
              true};
    }
    const unsigned draw = Draw(100);
    if (draw < 12) return {Other(receiptClosedBefore), FileKind::Ordinary, false};
    if (draw < 24) {
      carryOpen_ = true;
      return {Items(1 + Draw(3)) + "CONTINUE\n", FileKind::LeavesReceiptOpen, true};
    }
    return {Receipt(), FileKind::Ordinary, true};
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

  std::string Item() {
    static const char* const names[] = {"Bread", "Milk", "Tea", "Soap", "Eggs", "Rice"};
    static const char* const plus[] = {"1", "3", "4", "5", "4751234567890"};
    switch (Draw(10)) {
      case 0:
      case 1:
      case 2:
        return "SALE: PLUNR=" + std::string(plus[Draw(5)]) +
               (Draw(3) == 0 ? "; QNTY=2" : "") + "\n";
      case 3:
      case 4:
        return "SALE: DEPTNR=" + std::to_string(1 + Draw(20)) +
               "; AMOUNT=" + Money(110, 2000) + "\n";
      default:
        return "SALE: DEPTNR=" + std::to_string(1 + Draw(20)) +
               "; NAME=" + names[Draw(6)] + "; PRICE=" + Money(110, 999) +
               "; QNTY=" + std::to_string(1 + Draw(3)) + "\n";
    }
  }

  std::string Items(unsigned count) {
    std::string file;
    if (Draw(5) == 0) file += "COMMENT: TEXT=Welcome\n";
    for (unsigned i = 0; i < count; ++i) file += Item();
    return file;
  }

  std::string Tender() {
    switch (Draw(5)) {
      case 0:
      case 1:
        return "TENDER\n";
      case 2:
        return "TENDER: MEDIA=CASH; AMOUNT=200\n";
      case 3:
        return "PAYMENT: MEDIA=CARD; AMOUNT=0.20\nTENDER\n";
      default:
        return "TENDER: FOREIGNNR=1; AMOUNT=200\n";
    }
  }

  // Every item costs at least 1.10 and adjustments stay small, so that the
  // return, the ticket and the card payment always fit the receipt.
  std::string Receipt() {
    std::string file;
    if (Draw(5) == 0) file += "COMMENT: TEXT=Welcome\n";
    const unsigned items = 1 + Draw(4);
    for (unsigned i = 0; i < items; ++i) {
      file += Item();
      unsigned adjust = Draw(10);
      if (adjust == 0) file += "DISCOUNT: TYPE=ITEM; PERCENTS=" + Money(100, 1000) + "\n";
      if (adjust == 1) file += "MARKUP: TYPE=ITEM; AMOUNT=0.20\n";
    }
    if (Draw(7) == 0) file += "RETURN: DEPTNR=3; NAME=Bottle; PRICE=0.10; QNTY=2\n";
    if (Draw(7) == 0) file += "DISCOUNT: TYPE=SALE; PERCENTS=3\n";
    if (Draw(10) == 0) file += "TICKET: AMOUNT=0.50\n";
    if (Draw(5) == 0) file += "COMMENT: TEXT=\"Thank you\"\n";
    return file + Tender();
  }

  std::mt19937 random_;
  bool carryOpen_ = false;
};

// A register that restarts after the status read that showed a command had
// arrived, and before the repeat that follows, forgets that it ran the
// command: the repeat runs again, and no driver can see it coming. The
// restart comes where the answer to the repeat's request was due, or as the
// register takes in the driver's answer that closes the status read (the
// driver has the whole status by then). A restart at the driver's answer to
// the status data frame looks the same in the fault log, but there the
// status read never ends, and the one after it shows the numbering lost.
bool RestartedRightBefore(const std::vector<std::string>& faults, size_t logLine,
                          const std::string& code) {
  const std::string at = std::to_string(logLine) + " restart@";
  for (const std::string& f : faults)
    if (f.rfind(at + "request/" + code + ":", 0) == 0 ||
        f.rfind(at + "in-answer/D1:", 0) == 0)
      return true;
  return false;
}

// The commands of a run (from line `first` of the command log) as
// FiscalExecuted gives them, without the second runs of repeats after such a
// restart; `excused` counts them.
std::vector<std::string> ExecutedBarRepeatsAfterARestart(
    const std::vector<CommandRecord>& commands, size_t first,
    const std::vector<std::string>& faults, long& excused) {
  std::vector<CommandRecord> kept;
  for (size_t i = 0; i < commands.size(); ++i) {
    const CommandRecord& r = commands[i];
    bool ranBefore = false;
    for (size_t k = 0; k < i; ++k)
      ranBefore =
          ranBefore || (commands[k].kind == "EXEC" && commands[k].code == r.code &&
                        commands[k].seq == r.seq && commands[k].data == r.data);
    if (r.kind == "EXEC" && ranBefore &&
        RestartedRightBefore(faults, first + i, r.code)) {
      ++excused;
      continue;
    }
    kept.push_back(r);
  }
  return FiscalExecuted(kept);
}

bool ExecutedCode(const std::vector<CommandRecord>& commands, const std::string& code) {
  for (const CommandRecord& r : commands)
    if (r.kind == "EXEC" && r.code == code) return true;
  return false;
}

// The figures of one lane, summed over the lanes at the end.
struct SoakFigures {
  long files = 0, runs = 0, skipped = 0;
  double seconds = 0;  // the slowest lane's
  long faultsInjected = 0, duplicates = 0, errorPathsDisturbed = 0;
  long repeatsRunAfterARestart = 0;
  std::vector<std::string> violations;
  OutcomeTally outcomes;

  void Add(const SoakFigures& o) {
    files += o.files, runs += o.runs, skipped += o.skipped;
    seconds = std::max(seconds, o.seconds);
    faultsInjected += o.faultsInjected, duplicates += o.duplicates;
    errorPathsDisturbed += o.errorPathsDisturbed;
    repeatsRunAfterARestart += o.repeatsRunAfterARestart;
    violations.insert(violations.end(), o.violations.begin(), o.violations.end());
    outcomes.Merge(o.outcomes);
  }
};

std::vector<std::string> RegisterArgs(const LaneKind& kind) {
  return {"--model", kind.model, "--protocol",   kind.protocol,
          "--clock", kClock,     "--formatting", kind.formatting};
}

std::vector<std::string> FaultyArgs(const LaneKind& kind, unsigned seed) {
  std::vector<std::string> args = RegisterArgs(kind);
  // A driver that gave up in the middle of a transfer is not waited for
  // long: its time-outs are 200 ms.
  args.insert(args.end(),
              {"--fault-rate", std::to_string(kind.faultRate), "--seed",
               std::to_string(seed), "--fault-kinds", FaultKinds(), "--wait", "1000"});
  return args;
}

class SoakLane {
 public:
  SoakLane(const LaneKind& kind, unsigned seed, long files)
      : kind_(kind),
        seed_(seed),
        files_(files),
        generator_(seed),
        reference_(RegisterArgs(kind)),
        register_(FaultyArgs(kind, seed)) {
    const std::string formattingKey =
        std::string("ProtocolFormatting=") + (kind.formatting[0] == '6' ? "1" : "0");
    referenceKeys_ = PatientLinkKeys();
    referenceKeys_.push_back(formattingKey);
    keys_ = FastLinkKeys();
    keys_.push_back(formattingKey);
    keys_.push_back("DbgErrorLog=1");  // the debug log of failed runs only
    keys_.push_back(std::string("KeepEcrBlockedAfterError=") +
                    (kind.keepBlockedAfterError ? "1" : "0"));
  }

  SoakFigures Run() {
    const auto start = std::chrono::steady_clock::now();
    // The clean register runs the files a step ahead, on a thread of its own.
    std::vector<std::promise<Planned>> planned(static_cast<size_t>(files_));
    std::thread reference([&] {
      for (long i = 0; i < files_; ++i) {
        try {
          planned[size_t(i)].set_value(Plan(i));
        } catch (...) {
          planned[size_t(i)].set_exception(std::current_exception());
        }
      }
    });
    bool carriedReceiptOpen = false;  // the last file left its receipt open here
    try {
      for (long i = 0; i < files_; ++i) {
        const Planned plan = planned[size_t(i)].get_future().get();
        if (!plan.refused.empty()) figures_.violations.push_back(plan.refused);
        ++figures_.files;
        if (plan.file.kind == FileKind::ContinuesReceipt && !carriedReceiptOpen) {
          // Its first half failed here: the cashier has finished the receipt.
          ++figures_.skipped;
          continue;
        }
        carriedReceiptOpen = OneFile(plan.file, plan.expected, i);
      }
    } catch (...) {
      reference.join();
      throw;
    }
    reference.join();
    const std::string state = register_.Emu().State();
    figures_.faultsInjected = atol(JsonValue(state, "faults_injected").c_str());
    figures_.duplicates = atol(JsonValue(state, "duplicates").c_str());
    figures_.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return figures_;
  }

 private:
  std::string Where(long i) const {
    return std::string("lane ") + kind_.formatting + " " + kind_.model + " v" +
           kind_.protocol + (kind_.keepBlockedAfterError ? " keep-blocked" : "") +
           ", seed " + std::to_string(seed_) + ", rate " +
           std::to_string(kind_.faultRate) + ", file " + std::to_string(i) + " (" +
           register_.Dir().Path() + ")";
  }

  // A file and the commands that print or move money, as a clean register
  // executes them for it.
  struct Planned {
    SoakFile file;
    std::vector<std::string> expected;
    std::string refused;  // the clean register refused the file
  };

  Planned Plan(long i) {
    Planned plan;
    plan.file = generator_.Next(referenceClosed_);
    DriverOutcome run = reference_.Run(plan.file.text, referenceKeys_);
    if (run.exitCode != 0)
      plan.refused = Where(i) + ": the clean register refused the file\n" +
                     plan.file.text + run.result;
    const std::string state = reference_.Emu().State();
    referenceClosed_ = JsonValue(state, "receipts_closed") != "0";
    plan.expected = FiscalExecuted(run.commands);
    return plan;
  }

  // Runs the file on the faulty line and judges the run. True when it ended
  // with its receipt left open as the file meant.
  bool OneFile(const SoakFile& file, const std::vector<std::string>& expected, long i) {
    const std::string before = register_.Emu().State();
    const size_t faultsBefore = NonEmptyLines(register_.Emu().Faults()).size();
    const size_t journalBefore = register_.Emu().Journal().size();
    ++figures_.runs;
    const DriverOutcome run = register_.Run(file.text, keys_);
    const std::string state = register_.Emu().State();
    const std::vector<CommandRecord> log = ParseCommandLog(register_.Emu().Commands());
    const std::vector<std::string> faultLines = NonEmptyLines(register_.Emu().Faults());
    const std::vector<std::string> faults(faultLines.begin() + long(faultsBefore),
                                          faultLines.end());
    const std::vector<std::string> executed =
        ExecutedBarRepeatsAfterARestart(run.commands, log.size() - run.commands.size(),
                                        faults, figures_.repeatsRunAfterARestart);
    const bool failed = run.exitCode != 0;
    figures_.outcomes.Add(failed ? "exit " + std::to_string(run.exitCode) + ", error " +
                                       ResultValue(run.result, "ErrorCode")
                                 : "OK");

    std::vector<std::string> wrong;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) wrong.push_back(what);
    };
    check(run.exitCode != -1, "the run did not end");
    check(run.resultWritten &&
              ResultValue(run.result, "ResultCode") == std::to_string(run.exitCode),
          "the result file does not tell the exit code");
    check(IsPrefix(executed, expected), "a command executed twice or out of order");
    const std::string reused =
        NumberServedTwoCommands(log, log.size() - run.commands.size());
    check(reused.empty(), reused);

    const std::string fiscal = JsonValue(state, "fiscal_mode");
    const std::string open = JsonValue(state, "receipt_open");
    if (!failed) {
      check(executed == expected, "exit 0, but not every command executed once");
      if (file.kind == FileKind::LeavesReceiptOpen) {
        check(run.result ==
                  "[ZKR_KASB]\nResultCode=0\nMessage=Receipt not finished\n"
                  "CurrentReceiptNo=" +
                      JsonValue(state, "receipt_number") +
                      "\nSubtotal=" + JsonValue(state, "subtotal") + "\nNext=none",
              "the result does not show the register's open receipt");
        check(open == "true" && fiscal == "true",
              "the receipt carried to the next file is not open in fiscal mode");
      } else {
        check(run.result == "[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=" +
                                JsonValue(state, "receipt_number") + "\nNext=none",
              "the result does not show the register's receipt number");
        check(open == "false" && fiscal == "false",
              "exit 0, but the register is not out of fiscal mode with no receipt open");
      }
    } else if (run.exitCode == 1) {
      check(run.commands.empty(), "exit 1, but a command reached the register");
    } else if (run.exitCode == 2 || run.exitCode == 101) {
      if (run.exitCode == 2) {
        check(executed.empty() && register_.Emu().Journal().size() == journalBefore,
              "exit 2, but something was printed");
      }
      // The error path means to leave fiscal mode; only a line that failed
      // after the last command the register took in (the error path's own
      // status read or leaving fiscal mode) excuses a register left in it.
      bool errorPathDisturbed = false;
      for (const std::string& f : faults)
        if (atol(f.c_str()) >= long(log.size())) errorPathDisturbed = true;
      // A run that failed to connect reached nothing and changed nothing.
      const bool untouched = run.exitCode == 2 && run.commands.empty() &&
                             fiscal == JsonValue(before, "fiscal_mode");
      if (kind_.keepBlockedAfterError) {
        check(!ExecutedCode(run.commands, "B1") || executed == expected,
              "the register left fiscal mode after an error with "
              "KeepEcrBlockedAfterError");
      } else if ((errorPathDisturbed || untouched) && fiscal == "true") {
        ++figures_.errorPathsDisturbed;
      } else {
        check(fiscal == "false", "the register is still in fiscal mode after an error");
      }
    } else if (run.exitCode != -1) {
      check(false, "an unexpected exit code");
    }

    if (!wrong.empty()) Report(i, file, run, before, state, faults, wrong);
    if (failed) Settle();
    return !failed && file.kind == FileKind::LeavesReceiptOpen;
  }

  void Report(long i, const SoakFile& file, const DriverOutcome& run,
              const std::string& before, const std::string& after,
              const std::vector<std::string>& faults,
              const std::vector<std::string>& wrong) {
    std::ostringstream out;
    out << Where(i) << ":\n";
    for (const std::string& w : wrong) out << "  " << w << "\n";
    out << file.text << "exit " << run.exitCode << "\n" << run.result << "\n";
    for (const CommandRecord& r : run.commands)
      out << "  " << r.kind << " " << r.code << " " << r.seq << " " << r.data << "\n";
    out << "replay on a register in the state " << before << ":\n  zkr_ecr_emu";
    for (const std::string& a : RegisterArgs(kind_)) out << " " << a;
    for (const std::string& f : faults) out << " --fault " << f.substr(f.find(' ') + 1);
    out << "\nleft in the state " << after << "\n";
    figures_.violations.push_back(out.str());
  }

  // The cashier after a failed run: acknowledges the register's error and
  // finishes a receipt left open at the keyboard, so that the next file
  // starts on a register without one. The keyboard is locked in fiscal
  // mode, so the cashier takes the register out of it first.
  void Settle() {
    Emulator& emu = register_.Emu();
    emu.Control("clear-error");
    const std::string state = emu.State();
    if (JsonValue(state, "receipt_open") == "true") {
      if (JsonValue(state, "fiscal_mode") == "true") emu.Control("fiscal off");
      emu.Control("close-receipt");
    }
    // The emulator takes its control input in its own time.
    for (int i = 0; i < 100; ++i) {
      const std::string state = emu.State();
      if (JsonValue(state, "receipt_open") == "false" &&
          JsonValue(state, "last_result") == "0")
        return;
      usleep(20 * 1000);
    }
    figures_.violations.push_back(std::string("lane seed ") + std::to_string(seed_) +
                                  ": the register could not be settled: " + emu.State());
  }

  const LaneKind kind_;
  const unsigned seed_;
  const long files_;
  FileGenerator generator_;
  DriverRig reference_;
  DriverRig register_;
  std::vector<std::string> keys_, referenceKeys_;
  bool referenceClosed_ = false;
  SoakFigures figures_;
};

long EnvNumber(const char* name, long fallback) {
  const char* text = getenv(name);
  long n = text != nullptr ? atol(text) : 0;
  return n > 0 ? n : fallback;
}

}  // namespace

// The judge's excuse for a repeat that ran again: only a restart of the
// register between the status read that showed the command and its repeat
// excuses it. A sale (command log lines 10 to 12: fiscal mode, the sale,
// its repeat) under the fault log of each case.
TEST(SoakTest, ARepeatRunAgainIsExcusedOnlyAfterARestartRightBeforeIt) {
  const std::string sale = "0475123456789000200000000000";
  const std::vector<CommandRecord> run = {
      {"EXEC", "B0", "8", "01"}, {"EXEC", "B5", "9", sale}, {"EXEC", "B5", "9", sale}};
  struct Case {
    const char* what;
    std::vector<std::string> faults;
    bool excused;
  };
  const Case cases[] = {
      {"restart instead of the answer to the repeat's request",
       {"12 restart@request/B5:2"},
       true},
      {"restart as the driver's answer closing the status read came in",
       {"11 lost@in-eof/B5:1", "12 restart@in-answer/D1:9"},
       true},
      {"restart as the sale's EOF frame came in: the status read shows it",
       {"12 restart@in-eof/B5:1"},
       false},
      {"restart before the sale's first run", {"11 restart@in-answer/D1:3"}, false},
      {"restart instead of another command's answer", {"12 restart@request/B6:1"}, false},
      {"no restart", {"12 lost@in-answer/D1:9"}, false},
  };
  for (const Case& c : cases) {
    long excused = 0;
    const std::vector<std::string> executed =
        ExecutedBarRepeatsAfterARestart(run, 10, c.faults, excused);
    const std::vector<std::string> once = {"B5" + sale};
    const std::vector<std::string> twice = {"B5" + sale, "B5" + sale};
    EXPECT_EQ(executed, c.excused ? once : twice) << c.what;
    EXPECT_EQ(excused, c.excused ? 1 : 0) << c.what;
  }
}

TEST(SoakTest, EveryRunThroughRandomFaultsIsJudgedAtTheRegister) {
  const long files = EnvNumber("ZKR_SOAK_FILES", SanitizerBuild() ? 120 : 300);
  const unsigned firstSeed = unsigned(EnvNumber("ZKR_SOAK_SEED", 20240102));
  // Every kind of lane four times, with seeds of their own: the runs spend
  // nearly all their time waiting on the line (a fault costs a time-out or
  // the drain of stale input before the next write).
  const size_t kinds = sizeof kLanes / sizeof kLanes[0];
  const size_t lanes = 4 * kinds;
  int shares = 0;
  for (const LaneKind& k : kLanes) shares += 4 * k.share;
  const auto start = std::chrono::steady_clock::now();
  std::vector<SoakFigures> perLane(lanes);
  ParallelFor(lanes, lanes, [&](size_t lane) {
    const LaneKind& kind = kLanes[lane % kinds];
    const long share = std::max(1L, files * kind.share / shares);
    const unsigned seed = firstSeed + unsigned(lane);
    try {
      perLane[lane] = SoakLane(kind, seed, share).Run();
    } catch (const std::exception& e) {
      perLane[lane].violations.push_back("lane seed " + std::to_string(seed) + ": " +
                                         e.what());
    }
  });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  SoakFigures all;
  for (const SoakFigures& f : perLane) all.Add(f);
  for (const std::string& v : all.violations) ADD_FAILURE() << v;

  printf("Soak: %ld files in %zu lanes, seeds %u..%u, %.0f s\n  fault kinds: %s\n",
         all.files, lanes, firstSeed, firstSeed + unsigned(lanes) - 1, seconds,
         FaultKinds().c_str());
  for (size_t lane = 0; lane < lanes; ++lane) {
    const LaneKind& kind = kLanes[lane % kinds];
    printf("  seed %u: %s %s v%s%s, fault rate %.2f: %ld files, %.0f s\n",
           firstSeed + unsigned(lane), kind.formatting, kind.model, kind.protocol,
           kind.keepBlockedAfterError ? ", kept blocked after errors" : "",
           kind.faultRate, perLane[lane].files, perLane[lane].seconds);
  }
  printf("  runs on the faulty line  %ld (%ld second halves skipped: the first failed)\n",
         all.runs, all.skipped);
  printf("  faults injected          %ld\n", all.faultsInjected);
  printf("  repeats suppressed       %ld\n", all.duplicates);
  printf(
      "  failed runs that left fiscal mode on, excused: %ld (the line failed the "
      "error path too, or the run reached nothing)\n",
      all.errorPathsDisturbed);
  printf(
      "  repeats run again, excused: %ld (the register restarted between the status "
      "read that showed the command and its repeat)\n",
      all.repeatsRunAfterARestart);
  printf("%s", all.outcomes.Table("  outcomes").c_str());
  printf("  violations               %zu\n", all.violations.size());
  EXPECT_TRUE(all.violations.empty());
}
