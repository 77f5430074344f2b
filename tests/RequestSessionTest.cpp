// The run under a request ID in process: the session over a state directory
// of its own and the device wrapper over the fake register, so that what is
// on record before and after each command can be looked at command by
// command.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FakeEcrDevice.h"
#include "TestSupport.h"
#include "base/Commands.h"
#include "base/DriverException.h"
#include "base/ErrorCodes.h"
#include "base/Sha256.h"
#include "config/Config.h"
#include "log/Logger.h"
#include "run/RequestRecord.h"
#include "run/RequestSession.h"
#include "run/RequestStore.h"

using namespace zkr;

namespace {

const std::string kReceipt = "SALE: DEPTNR=1; AMOUNT=1\nTENDER\n";
// The device commands a check pass builds for kReceipt, and for a comment
// in front of it.
const std::vector<EcrDevice_DryRun::Command> kReceiptCommands = {
    {CMD_DEPT_SALE, BUF(), true}, {CMD_TENDER, BUF(), true}};
const std::vector<EcrDevice_DryRun::Command> kCommentedCommands = {
    {CMD_PRINT_COMMENT, BUF(), true},
    {CMD_DEPT_SALE, BUF(), true},
    {CMD_TENDER, BUF(), true}};

std::vector<std::string> FilesIn(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  closedir(dir);
  return names;
}

class RequestSessionTest : public ::testing::Test {
 protected:
  RequestSessionTest()
      : ini_("ZKR_KASB_INI", dir_.Ini()),
        logs_("ZKR_KASB_LOG_DIR", dir_.LogDir()),
        state_("ZKR_KASB_STATE_DIR", dir_.StateDir()) {
    dir_.WriteIni({"ComDevice=/dev/ttyS9"});
    mkdir(dir_.StateDir().c_str(), 0755);
    dir_.Write("cmd.txt", kReceipt);
    // Each sale opens receipt 8, its tender closes it.
    ecr_.status.receiptNumber = 7;
    ecr_.afterCommand = [](BYTE cmd, EcrStatus& status) {
      if (cmd == CMD_DEPT_SALE && !status.receiptInProgress)
        status.receiptNumber = INT64(status.receiptNumber) + 1;
      FakeEcrDevice::RegisterRules(cmd, status);
    };
    ecr_.outSeq = 40;
    ecr_.inSeq = 39;
  }

  // The session of one call, settled against the fake: true when its
  // outcome was known and nothing is to be sent.
  bool Start(RequestSession& session, std::string& result,
             const std::vector<EcrDevice_DryRun::Command>& document = kReceiptCommands) {
    session.Begin("pos-1", ReadConfig(dir_.Ini()), log_);
    session.CheckFile(FiscalCommandFile(dir_.File("cmd.txt")));
    return session.Settle(ecr_, document, false, result);
  }

  // The record file's inode: a new one for every record written.
  ino_t RecordInode() {
    for (const std::string& name : FilesIn(dir_.StateDir())) {
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".rec") != 0) continue;
      struct stat st;
      if (stat((dir_.StateDir() + "/" + name).c_str(), &st) == 0) return st.st_ino;
    }
    ADD_FAILURE() << "no record";
    return 0;
  }

  RequestRecord Record() {
    for (const std::string& name : FilesIn(dir_.StateDir())) {
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".rec") != 0) continue;
      RequestRecord r;
      EXPECT_TRUE(ParseRequestRecord(dir_.Read("state/" + name), r));
      return r;
    }
    ADD_FAILURE() << "no record";
    return RequestRecord();
  }

  // The record's file replaced by a directory that no rename can replace.
  void BlockRecord() {
    for (const std::string& name : FilesIn(dir_.StateDir())) {
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".rec") != 0) continue;
      const std::string path = dir_.StateDir() + "/" + name;
      ASSERT_EQ(unlink(path.c_str()), 0);
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
      WriteFileText(path + "/keep", "");
    }
  }

  static void Receipt(IEcrDevice& ecr) {
    ecr.SendCommand(CMD_ENTER_FISCAL_MODE, BUF(), false);
    ecr.SendCommand(CMD_DEPT_SALE, BUF(), true);
    ecr.SendCommand(CMD_TENDER, BUF(), true);
    ecr.SendCommand(CMD_EXIT_FISCAL_MODE, BUF(), false);
  }

  TempDir dir_;
  ScopedEnv ini_, logs_, state_;
  FakeEcrDevice ecr_{EcrType_ZKR4200T};
  NullLogger log_;
};

// Everything a run may send is on record before its first command: the
// commands in order and the numbers they go out under. Sending them as
// planned writes nothing more; the status before fiscal mode is left and the
// outcome are written once each, however long the receipt. The resend
// repeats that outcome and sends nothing.
TEST_F(RequestSessionTest, EverythingARunMaySendIsOnRecordBeforeItsFirstCommand) {
  {
    RequestSession session;
    std::string result;
    ASSERT_FALSE(Start(session, result));
    RequestRecord r = Record();
    EXPECT_EQ(r.id, "pos-1");
    EXPECT_EQ(r.digest, Sha256Hex(kReceipt));
    EXPECT_EQ(r.atConnection.lastSeq, 39);
    EXPECT_EQ(r.atConnection.receiptNumber, 7);
    EXPECT_EQ(r.receiptBefore, 7);
    EXPECT_EQ(r.documentLength, 2);
    EXPECT_EQ(r.opensReceipt, 0);
    EXPECT_EQ(r.doneBefore, 0);
    EXPECT_EQ(r.plan,
              (std::vector<BYTE>{CMD_ENTER_FISCAL_MODE, CMD_DEPT_SALE, CMD_TENDER}));
    EXPECT_EQ(r.firstSeq, 40);
    EXPECT_EQ(r.firstFiscalSeq, 41) << "the sale's number";
    EXPECT_EQ(r.nextSeq, 43) << "leaving fiscal mode";
    const ino_t planned = RecordInode();

    EcrDevice_Request ecr(ecr_, session);
    ecr.SendCommand(CMD_ENTER_FISCAL_MODE, BUF(), false);
    ecr.SendCommand(CMD_DEPT_SALE, BUF(), true);
    ecr.SendCommand(CMD_TENDER, BUF(), true);
    EXPECT_EQ(RecordInode(), planned) << "a command as planned is written again";
    ecr.SendCommand(CMD_EXIT_FISCAL_MODE, BUF(), false);
    r = Record();
    ASSERT_TRUE(r.beforeLeaving.taken);
    EXPECT_TRUE(r.beforeLeaving.fiscalMode);
    EXPECT_FALSE(r.beforeLeaving.receiptOpen);
    EXPECT_EQ(r.beforeLeaving.receiptNumber, 8);
    EXPECT_EQ(r.beforeLeaving.lastSeq, 42) << "the tender's number";
    EXPECT_TRUE(r.renumbered.empty());
    EXPECT_FALSE(r.offPlan);
    EXPECT_EQ(r.resultCode, -1) << "no outcome before Finish";
    session.Finish(0, "Message=OK\nLastReceiptNo=8");
    EXPECT_EQ(Record().resultCode, 0);
  }
  ecr_.sent.clear();
  RequestSession resend;
  std::string result;
  ASSERT_TRUE(Start(resend, result));
  EXPECT_EQ(result, "Message=OK\nLastReceiptNo=8\nRepeated=1");
  EXPECT_TRUE(ecr_.sent.empty());
  resend.End();

  // The same ID with another file is the file's fault (the run ends 1).
  dir_.Write("cmd.txt", "SALE: DEPTNR=1; AMOUNT=2\nTENDER\n");
  RequestSession other;
  try {
    Start(other, result);
    ADD_FAILURE() << "another file was taken for the request";
  } catch (const DriverException& e) {
    EXPECT_EQ(e.ErrorCode, ERR_REQUEST_OTHER_FILE);
    EXPECT_EQ(ErrorKindOf(e), ErrorKind_CommandFile);
  }
  EXPECT_TRUE(ecr_.sent.empty());
}

// A command that goes out under another number than the plan's, or that
// the plan does not hold there, is recorded before it goes out, and not sent
// when that cannot be written: a resend could not tell it may have reached
// the register. Leaving fiscal mode is the exception, the register must not
// be left locked; the resend then finds the outcome undecided rather than
// wrong.
TEST_F(RequestSessionTest, ACommandOffItsPlannedNumberIsRecordedFirstOrNotSent) {
  RequestSession session;
  std::string result;
  ASSERT_FALSE(Start(session, result));
  EcrDevice_Request ecr(ecr_, session);
  ecr.SendCommand(CMD_ENTER_FISCAL_MODE, BUF(), false);
  ecr_.outSeq = 70;  // the link numbered on after a lost numbering
  ecr.SendCommand(CMD_DEPT_SALE, BUF(), true);
  RequestRecord r = Record();
  ASSERT_EQ(r.renumbered.size(), 1u);
  EXPECT_EQ(r.renumbered[0].position, 1);
  EXPECT_EQ(r.renumbered[0].seq, 70);
  EXPECT_EQ(r.nextSeq, 72);
  EXPECT_EQ(RequestRecord_PositionOf(r, 71), 2) << "the tender's";

  ecr_.outSeq = 90;
  BlockRecord();
  try {
    ecr.SendCommand(CMD_TENDER, BUF(), true);
    ADD_FAILURE() << "the tender went out unrecorded";
  } catch (const DriverException& e) {
    EXPECT_EQ(e.ErrorCode, 50) << e.Message;
  }
  ASSERT_EQ(ecr_.sent.size(), 2u);
  EXPECT_NO_THROW(ecr.SendCommand(CMD_EXIT_FISCAL_MODE, BUF(), false));
  ASSERT_EQ(ecr_.sent.size(), 3u);
  EXPECT_EQ(ecr_.sent[2].cmd, CMD_EXIT_FISCAL_MODE);
}

TEST_F(RequestSessionTest, ACommandThePlanDoesNotHoldThereIsRecordedFirst) {
  RequestSession session;
  std::string result;
  ASSERT_FALSE(Start(session, result));
  EcrDevice_Request ecr(ecr_, session);
  ecr.SendCommand(CMD_ENTER_FISCAL_MODE, BUF(), false);
  ecr.SendCommand(CMD_PRINT_COMMENT, BUF(), true);
  EXPECT_TRUE(Record().offPlan);
}

// Killed after the comment in front of the receipt printed, with the
// register still in fiscal mode: the resend goes on after the comment. It
// is given every command again (the processor runs the whole file) and
// sends only what did not run. Killed again inside the receipt, the next
// resend goes on in the open receipt and closes it.
TEST_F(RequestSessionTest, AResendSendsOnlyWhatDidNotRun) {
  dir_.Write("cmd.txt", "COMMENT: TEXT=Hi\n" + kReceipt);
  auto sendAll = [](IEcrDevice& ecr, size_t upTo) {
    const BYTE file[] = {CMD_PRINT_COMMENT, CMD_DEPT_SALE, CMD_TENDER};
    for (size_t i = 0; i < upTo; ++i) ecr.SendCommand(file[i], BUF(), true);
  };
  {
    RequestSession first;
    std::string result;
    ASSERT_FALSE(Start(first, result, kCommentedCommands));
    EcrDevice_Request ecr(ecr_, first);
    ecr.SendCommand(CMD_ENTER_FISCAL_MODE, BUF(), false);
    sendAll(ecr, 1);
  }  // killed: no outcome, no leaving
  ASSERT_EQ(ecr_.sent.size(), 2u);
  ecr_.sent.clear();
  {
    RequestSession second;
    std::string result;
    ASSERT_FALSE(Start(second, result, kCommentedCommands));
    EXPECT_EQ(second.ResumeFrom(), 1);
    EXPECT_FALSE(second.ResumeInReceipt());
    const RequestRecord r = Record();
    EXPECT_EQ(r.doneBefore, 1);
    EXPECT_EQ(r.plan, (std::vector<BYTE>{CMD_DEPT_SALE, CMD_TENDER}))
        << "still in fiscal mode: not entered again";
    EcrDevice_Request ecr(ecr_, second);
    sendAll(ecr, 2);
  }  // killed inside the receipt
  ASSERT_EQ(ecr_.sent.size(), 1u);
  EXPECT_EQ(ecr_.sent[0].cmd, CMD_DEPT_SALE);
  ecr_.sent.clear();
  RequestSession third;
  std::string result;
  ASSERT_FALSE(Start(third, result, kCommentedCommands));
  EXPECT_EQ(third.ResumeFrom(), 2);
  EXPECT_TRUE(third.ResumeInReceipt());
  EXPECT_EQ(Record().receiptBefore, 7) << "the open receipt 8 is the document's";
  EcrDevice_Request ecr(ecr_, third);
  sendAll(ecr, 3);
  ecr.SendCommand(CMD_EXIT_FISCAL_MODE, BUF(), false);
  ASSERT_EQ(ecr_.sent.size(), 2u);
  EXPECT_EQ(ecr_.sent[0].cmd, CMD_TENDER);
  EXPECT_EQ(ecr_.status.receiptNumber.ToString(), "8");
  EXPECT_FALSE(ecr_.status.receiptInProgress);
}

// Giving up: a receipt the request left open in fiscal mode goes to the
// cashier and no later resend sends anything; one that the evidence shows
// printed is answered as printed instead.
TEST_F(RequestSessionTest, GivingUpHandsTheOpenReceiptToTheCashier) {
  {
    RequestSession first;
    std::string result;
    ASSERT_FALSE(Start(first, result));
    EcrDevice_Request ecr(ecr_, first);
    ecr.SendCommand(CMD_ENTER_FISCAL_MODE, BUF(), false);
    ecr.SendCommand(CMD_DEPT_SALE, BUF(), true);
  }
  ecr_.sent.clear();
  {
    RequestSession giveUp;
    giveUp.Begin("pos-1", ReadConfig(dir_.Ini()), log_);
    ASSERT_TRUE(giveUp.GiveUpNeedsRegister());
    EXPECT_EQ(giveUp.GiveUp(&ecr_, false), "Message=Request given up");
    ASSERT_EQ(ecr_.sent.size(), 1u);
    EXPECT_EQ(ecr_.sent[0].cmd, CMD_EXIT_FISCAL_MODE);
    EXPECT_EQ(Record().verdict, RequestVerdict_GivenUp);
  }
  {
    RequestSession again;  // a second give-up needs no register
    again.Begin("pos-1", ReadConfig(dir_.Ini()), log_);
    EXPECT_FALSE(again.GiveUpNeedsRegister());
    EXPECT_EQ(again.GiveUp(nullptr, true), "OK\nRequest given up");
  }
  ecr_.sent.clear();
  RequestSession resend;
  std::string result;
  try {
    Start(resend, result);
    ADD_FAILURE() << "a request given up ran again";
  } catch (const DriverException& e) {
    EXPECT_EQ(e.ErrorCode, ERR_REQUEST_GIVEN_UP) << e.Message;
  }
  EXPECT_TRUE(ecr_.sent.empty());
  resend.End();

  // Another request, killed after its tender: giving it up says it printed.
  ecr_.status.receiptInProgress = false;  // the cashier closed receipt 8
  dir_.Write("cmd.txt", "SALE: DEPTNR=1; AMOUNT=3\nTENDER\n");
  {
    RequestSession first;
    first.Begin("pos-2", ReadConfig(dir_.Ini()), log_);
    first.CheckFile(FiscalCommandFile(dir_.File("cmd.txt")));
    ASSERT_FALSE(first.Settle(ecr_, kReceiptCommands, false, result));
    EcrDevice_Request ecr(ecr_, first);
    ecr.SendCommand(CMD_ENTER_FISCAL_MODE, BUF(), false);
    ecr.SendCommand(CMD_DEPT_SALE, BUF(), true);
    ecr.SendCommand(CMD_TENDER, BUF(), true);
  }
  ecr_.sent.clear();
  RequestSession late;
  late.Begin("pos-2", ReadConfig(dir_.Ini()), log_);
  EXPECT_EQ(late.GiveUp(&ecr_, false), "Message=OK\nLastReceiptNo=9\nRepeated=1");
  EXPECT_TRUE(ecr_.sent.empty());
}

// Once the first fiscal command's number is on record, a progress write
// that fails (the disk full) only leaves the record shorter: it is logged
// and the receipt goes on, where it used to stop halfway.
TEST_F(RequestSessionTest, AProgressWriteThatFailsIsLoggedAndTheRunGoesOn) {
  RequestSession session;
  std::string result;
  ASSERT_FALSE(Start(session, result));
  EcrDevice_Request ecr(ecr_, session);
  ecr.SendCommand(CMD_ENTER_FISCAL_MODE, BUF(), false);
  ecr.SendCommand(CMD_DEPT_SALE, BUF(), true);
  BlockRecord();
  EXPECT_NO_THROW(ecr.SendCommand(CMD_TENDER, BUF(), true));
  EXPECT_NO_THROW(ecr.SendCommand(CMD_EXIT_FISCAL_MODE, BUF(), false));
  ASSERT_EQ(ecr_.sent.size(), 4u);
  EXPECT_EQ(ecr_.sent[2].cmd, CMD_TENDER);
}

// The register is marked for the request from the moment its run may send
// something until the request is settled or a resend decides it; one that
// ended in doubt keeps the mark. A register without a readable state
// directory has no mark.
TEST_F(RequestSessionTest, TheRegisterIsMarkedWhileTheRequestIsInDoubt) {
  const std::string port = RequestStore_PortKey(ReadConfig(dir_.Ini()));
  EXPECT_EQ(RequestStore_UnsettledRequest(port, &log_), "");
  {
    RequestSession session;
    std::string result;
    ASSERT_FALSE(Start(session, result));
    EXPECT_EQ(RequestStore_UnsettledRequest(port, &log_), "pos-1");
    EcrDevice_Request ecr(ecr_, session);
    ecr.SendCommand(CMD_ENTER_FISCAL_MODE, BUF(), false);
    ecr.SendCommand(CMD_DEPT_SALE, BUF(), true);
    session.Finish(101, "Message=ECR response lost\nErrorCode=150");
    EXPECT_EQ(RequestStore_UnsettledRequest(port, &log_), "pos-1");
  }
  {
    // The sale's receipt left at the keyboard (fiscal mode left by hand):
    // the resend cannot decide it, but decided it is, and the mark goes.
    ecr_.status.inFiscalMode = false;
    RequestSession resend;
    std::string result;
    try {
      Start(resend, result);
      ADD_FAILURE() << "the receipt at the keyboard was taken for the request's";
    } catch (const DriverException& e) {
      EXPECT_EQ(e.ErrorCode, ERR_REQUEST_UNDECIDED) << e.Message;
    }
    EXPECT_EQ(RequestStore_UnsettledRequest(port, &log_), "");
  }
  {
    // A run that ends without anything in doubt leaves no mark.
    dir_.Write("cmd.txt", "SALE: DEPTNR=1; AMOUNT=3\nTENDER\n");
    RequestSession other;
    other.Begin("pos-2", ReadConfig(dir_.Ini()), log_);
    other.CheckFile(FiscalCommandFile(dir_.File("cmd.txt")));
    std::string result;
    ASSERT_FALSE(other.Settle(ecr_, kReceiptCommands, false, result));
    EXPECT_EQ(RequestStore_UnsettledRequest(port, &log_), "pos-2");
    other.Finish(2, "Message=ECR is missing or in OFF state\nErrorCode=100");
    EXPECT_EQ(RequestStore_UnsettledRequest(port, &log_), "");
  }
  ScopedEnv unreadable("ZKR_KASB_STATE_DIR", dir_.File("cmd.txt"));
  EXPECT_EQ(RequestStore_UnsettledRequest(port, &log_), "");
}

// A link to the port names the same register as the device itself.
TEST_F(RequestSessionTest, ALinkToThePortNamesTheSameRegister) {
  dir_.Write("ttyX", "");
  ASSERT_EQ(symlink(dir_.File("ttyX").c_str(), dir_.File("by-id").c_str()), 0);
  dir_.WriteIni({"ComDevice=" + dir_.File("by-id")});
  const std::string viaLink = RequestStore_PortKey(ReadConfig(dir_.Ini()));
  dir_.WriteIni({"ComDevice=" + dir_.File("ttyX")});
  EXPECT_EQ(RequestStore_PortKey(ReadConfig(dir_.Ini())), viaLink);
  EXPECT_EQ(viaLink, "serial:" + dir_.File("ttyX"));
}

// A record being written by a run that was killed leaves its temporary
// file; it goes with the settled records once past the retention, while a
// recent one (perhaps another run's, being written now) and files that are
// no request's stay.
TEST_F(RequestSessionTest, TemporaryRecordsLeftBehindArePrunedAfterTheRetention) {
  const std::string state = dir_.StateDir() + "/";
  const timeval old[2] = {{time(nullptr) - time_t(8) * 24 * 3600, 0},
                          {time(nullptr) - time_t(8) * 24 * 3600, 0}};
  for (const char* name : {"request-0123456789abcdef.tmp.Ab12Cd",
                           "request-fresh.tmp.Xy34Zw", "other.tmp.Ab12Cd"}) {
    WriteFileText(state + name, "Id=x\n");
    if (std::string(name) != "request-fresh.tmp.Xy34Zw") {
      ASSERT_EQ(utimes((state + name).c_str(), old), 0);
    }
  }
  RequestSession session;
  std::string result;
  ASSERT_FALSE(Start(session, result));
  EXPECT_FALSE(PathExists(state + "request-0123456789abcdef.tmp.Ab12Cd"));
  EXPECT_TRUE(PathExists(state + "request-fresh.tmp.Xy34Zw"));
  EXPECT_TRUE(PathExists(state + "other.tmp.Ab12Cd"));
}

// Without an ID the wrapper only passes the commands on and nothing is
// written to the state directory.
TEST_F(RequestSessionTest, WithoutAnIdNothingIsRecorded) {
  RequestSession session;
  session.Begin("", Config(), log_);
  session.CheckFile(FiscalCommandFile(dir_.File("cmd.txt")));
  std::string result;
  EXPECT_FALSE(session.Settle(ecr_, kReceiptCommands, false, result));
  EcrDevice_Request ecr(ecr_, session);
  Receipt(ecr);
  session.Finish(0, "Message=OK");
  EXPECT_EQ(ecr_.sent.size(), 4u);
  EXPECT_TRUE(FilesIn(dir_.StateDir()).empty());
}

}  // namespace
