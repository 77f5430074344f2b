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
#include "run/RequestRecord.h"
#include "run/RequestSession.h"

using namespace zkr;

namespace {

const std::string kReceipt = "SALE: DEPTNR=1; AMOUNT=1\nTENDER\n";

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
  bool Start(RequestSession& session, std::string& result) {
    session.Begin("pos-1");
    session.CheckFile(FiscalCommandFile(dir_.File("cmd.txt")));
    return session.Settle(ecr_, false, result);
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
};

// What a first call records as it goes is what a resend is decided from:
// the numbers at connection, the first fiscal command's, the status before
// fiscal mode was left, and the outcome. The resend repeats that outcome
// and sends nothing.
TEST_F(RequestSessionTest, TheRecordFollowsEveryCommandAndARepeatSendsNothing) {
  {
    RequestSession session;
    std::string result;
    ASSERT_FALSE(Start(session, result));
    RequestRecord r = Record();
    EXPECT_EQ(r.id, "pos-1");
    EXPECT_EQ(r.digest, Sha256Hex(kReceipt));
    EXPECT_EQ(r.atConnection.lastSeq, 39);
    EXPECT_EQ(r.atConnection.receiptNumber, 7);
    EXPECT_EQ(r.firstSeq, 40);
    EXPECT_EQ(r.firstFiscalSeq, 0);

    EcrDevice_Request ecr(ecr_, session);
    Receipt(ecr);
    r = Record();
    EXPECT_EQ(r.firstFiscalSeq, 41) << "the sale's number";
    EXPECT_EQ(r.lastAckedSeq, 43);
    EXPECT_EQ(r.lastAckedCmd, CMD_EXIT_FISCAL_MODE);
    EXPECT_EQ(r.nextSeq, 44);
    ASSERT_TRUE(r.beforeLeaving.taken);
    EXPECT_TRUE(r.beforeLeaving.fiscalMode);
    EXPECT_FALSE(r.beforeLeaving.receiptOpen);
    EXPECT_EQ(r.beforeLeaving.receiptNumber, 8);
    EXPECT_EQ(r.beforeLeaving.lastSeq, 42) << "the tender's number";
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

// A command whose number cannot be put on record first does not go out: a
// resend could not tell that it may have reached the register. Leaving
// fiscal mode is the exception, the register must not be left locked; the
// resend then finds the outcome undecided rather than wrong.
TEST_F(RequestSessionTest, ACommandThatCannotBeRecordedFirstIsNotSent) {
  RequestSession session;
  std::string result;
  ASSERT_FALSE(Start(session, result));
  EcrDevice_Request ecr(ecr_, session);
  ecr.SendCommand(CMD_ENTER_FISCAL_MODE, BUF(), false);
  BlockRecord();
  try {
    ecr.SendCommand(CMD_DEPT_SALE, BUF(), true);
    ADD_FAILURE() << "the sale went out unrecorded";
  } catch (const DriverException& e) {
    EXPECT_EQ(e.ErrorCode, 50) << e.Message;
  }
  ASSERT_EQ(ecr_.sent.size(), 1u);
  EXPECT_NO_THROW(ecr.SendCommand(CMD_EXIT_FISCAL_MODE, BUF(), false));
  ASSERT_EQ(ecr_.sent.size(), 2u);
  EXPECT_EQ(ecr_.sent[1].cmd, CMD_EXIT_FISCAL_MODE);
}

// A record being written by a run that was killed leaves its temporary
// file; it goes with the settled records once past the retention, while a
// recent one (perhaps another run's, being written now) and files that are
// no request's stay.
TEST_F(RequestSessionTest, TemporaryRecordsLeftBehindArePrunedAfterTheRetention) {
  const std::string state = dir_.StateDir() + "/";
  const timeval old[2] = {{time(nullptr) - 8 * 24 * 3600, 0},
                          {time(nullptr) - 8 * 24 * 3600, 0}};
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
  session.Begin("");
  session.CheckFile(FiscalCommandFile(dir_.File("cmd.txt")));
  std::string result;
  EXPECT_FALSE(session.Settle(ecr_, false, result));
  EcrDevice_Request ecr(ecr_, session);
  Receipt(ecr);
  session.Finish(0, "Message=OK");
  EXPECT_EQ(ecr_.sent.size(), 4u);
  EXPECT_TRUE(FilesIn(dir_.StateDir()).empty());
}

}  // namespace
