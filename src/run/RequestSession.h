// The run under a request ID: the request's lock, its record loaded and
// kept as the run goes, and the device that records each command. The
// entry point begins a session and hands it to the run, which calls it at
// its few points; every call but Begin does nothing when no ID was given.
#pragma once

#include <string>

#include "fiscal/EcrDevice.h"
#include "fiscal/FiscalCommandFile.h"
#include "run/RequestRecord.h"

namespace zkr {

class RequestSession {
 public:
  RequestSession() = default;
  ~RequestSession() { End(); }
  RequestSession(const RequestSession&) = delete;
  RequestSession& operator=(const RequestSession&) = delete;

  // Takes the request's lock (waiting `RequestLockWait` seconds at most, else
  // code 164), prunes settled records past `RequestRetentionDays`, and loads
  // the request's record. An empty `id` means no request.
  void Begin(const std::string& id);
  // Refuses (code 1 phase, error 163) a file that does not make exactly one
  // receipt, and takes the digest of the bytes it was parsed from.
  void CheckFile(const FiscalCommandFile& commands);
  // After connecting, with the status read then, before anything is sent.
  // True when the request's outcome is known: `resultBody` is then the
  // result to write (exit 0) and nothing may be sent. Raises for an open
  // receipt, an outcome that cannot be decided (both exit 2) and another
  // command file (exit 1). False when the file is to run: the attempt is
  // then recorded.
  bool Settle(IEcrDevice& device, bool oldResultFileFormat, std::string& resultBody);
  // Records the run's outcome; called before the result file is written.
  void Finish(int resultCode, const std::string& resultBody);
  // Releases the lock and forgets the request (the destructor does the same).
  void End();

 private:
  friend class EcrDevice_Request;

  bool active_ = false;
  std::string id_;
  std::string port_;
  std::string basePath_;  // the request's files, no suffix (RequestStore.h)
  int lockFd_ = -1;
  bool hadRecord_ = false;
  RequestRecord stored_;  // as loaded, when hadRecord_
  std::string digest_;
  bool running_ = false;
  RequestRecord record_;  // the attempt's record
};

// The device of a run under a request ID: records each command the register
// accepted, and the status just before fiscal mode is left, before going on.
// Without a request it only passes every call on.
class EcrDevice_Request : public IEcrDevice {
 public:
  EcrDevice_Request(IEcrDevice& inner, RequestSession& session)
      : inner_(inner), session_(session) {}
  const EcrSettings& Settings() override { return inner_.Settings(); }
  const EcrStatus& Status() override { return inner_.Status(); }
  void SendCommand(BYTE cmd, const BUF& cmdData, bool fiscalCommand) override;
  void SetCmdTimeout(CommandType type) override { inner_.SetCmdTimeout(type); }
  void Sleep(DWORD milliseconds) override { inner_.Sleep(milliseconds); }
  bool FiscalCommandSent() const override { return inner_.FiscalCommandSent(); }
  WORD OutFrameSeq() const override { return inner_.OutFrameSeq(); }
  WORD InFrameSeq() const override { return inner_.InFrameSeq(); }
  void ExpectSubtotal(const Decimal& before, const Decimal& after) override {
    inner_.ExpectSubtotal(before, after);
  }

 private:
  IEcrDevice& inner_;
  RequestSession& session_;
};

}  // namespace zkr
