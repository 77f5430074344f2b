#include "LogFile.h"

#include <sys/types.h>
#include <unistd.h>

#include <memory>

#include "Common.h"
#include "DriverException.h"
#include "Scoped.h"

LogFile::LogFile(const std::string& filename) : log(nullptr), filename(filename) {
  if (filename.empty()) THROW_INTERNAL_ERROR();
  log = fopen(filename.c_str(), "ae");
  if (log == nullptr)
    throw DriverException(GetSystemErrorMessage("Can't open file '" + filename + "'"),
                          50);
  fseeko(log, 0, SEEK_END);
}

LogFile::~LogFile() {
  off_t position = ftello(log);
  fclose(log);
  // A log left empty does not stay behind.
  if (position == 0) DeleteFile(filename);
}

void LogFile::StartFragment() {
  fflush(log);
  fragments.push_back(INT64(ftello(log)));
}

void LogFile::EndFragment(bool saveFragment) {
  if (fragments.empty()) return;
  INT64 start = fragments.back();
  fragments.pop_back();
  if (saveFragment || start < 0) return;
  // Every line is flushed when written, so the file's length is all there is
  // to cut; failures are ignored, a log never stops the run.
  fflush(log);
  if (ftruncate(fileno(log), off_t(start)) == 0) fseeko(log, off_t(start), SEEK_SET);
}

void LogFile::AddMessage(const std::string& message, bool addTime) {
  if (addTime) fprintf(log, "%s  ", GetCurTime().c_str());
  fprintf(log, "%s\n", message.c_str());
  fflush(log);
}

void LogFile::AddFile(const std::string& filename) {
  if (filename.empty()) THROW_INTERNAL_ERROR();
  ScopedFile file(fopen(filename.c_str(), "re"));
  if (file == nullptr)
    throw DriverException(GetSystemErrorMessage("Can't open file '" + filename + "'"),
                          50);
  // One line of the file is one log line, however long it is.
  std::string line;
  while (GetWholeLine(file.get(), line)) {
    if (Trim(line).empty()) continue;
    AddMessage("\t" + TrimRight(line), false);
  }
}

std::string LogFile::GetCurTime() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return Format("%02d.%02d.%04d %02d:%02d:%02d.%03d", now.wDay, now.wMonth, now.wYear,
                now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
}
