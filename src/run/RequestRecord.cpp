#include "run/RequestRecord.h"

#include <cerrno>
#include <cstdlib>

#include "base/Common.h"

namespace zkr {

namespace {

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

void AddStatus(std::string& text, const std::string& prefix, const RequestStatus& s) {
  if (!s.taken) return;
  text += prefix + "ReceiptNumber=" + Format("%lld", (long long)s.receiptNumber) + "\n";
  text += prefix + "ReceiptOpen=" + (s.receiptOpen ? "1" : "0") + "\n";
  text += prefix + "FiscalMode=" + (s.fiscalMode ? "1" : "0") + "\n";
  text += prefix + "LastSeq=" + Format("%u", unsigned(s.lastSeq)) + "\n";
}

bool ToNumber(const std::string& text, long long& number) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  number = strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

// One "key=value" line into the record; false for an unknown key or a bad number.
bool SetField(RequestRecord& r, const std::string& key, const std::string& value) {
  if (key == "Id") {
    r.id = value;
    return true;
  }
  if (key == "Port") {
    r.port = value;
    return true;
  }
  if (key == "Digest") {
    r.digest = value;
    return true;
  }
  if (key == "Result") {
    r.result = Unescape(value);
    return true;
  }
  long long n = 0;
  if (!ToNumber(value, n)) return false;
  struct {
    const char* prefix;
    RequestStatus* status;
  } statuses[] = {{"Connection", &r.atConnection}, {"BeforeLeaving", &r.beforeLeaving}};
  for (auto& s : statuses) {
    const std::string prefix = s.prefix;
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string field = key.substr(prefix.size());
    s.status->taken = true;
    if (field == "ReceiptNumber")
      s.status->receiptNumber = n;
    else if (field == "ReceiptOpen")
      s.status->receiptOpen = n != 0;
    else if (field == "FiscalMode")
      s.status->fiscalMode = n != 0;
    else if (field == "LastSeq")
      s.status->lastSeq = WORD(n);
    else
      return false;
    return true;
  }
  if (key == "FirstSeq")
    r.firstSeq = WORD(n);
  else if (key == "NextSeq")
    r.nextSeq = WORD(n);
  else if (key == "FirstFiscalSeq")
    r.firstFiscalSeq = WORD(n);
  else if (key == "LastAckedSeq")
    r.lastAckedSeq = WORD(n);
  else if (key == "LastAckedCommand")
    r.lastAckedCmd = BYTE(n);
  else if (key == "ResultCode")
    r.resultCode = int(n);
  else if (key == "Verdict")
    r.verdict = RequestVerdict(n);
  else if (key == "VerdictReceipt")
    r.verdictReceipt = n;
  else
    return false;
  return true;
}

}  // namespace

std::string FormatRequestRecord(const RequestRecord& r) {
  std::string text =
      "Id=" + r.id + "\nPort=" + Escape(r.port) + "\nDigest=" + r.digest + "\n";
  AddStatus(text, "Connection", r.atConnection);
  text += Format("FirstSeq=%u\nNextSeq=%u\nFirstFiscalSeq=%u\n", unsigned(r.firstSeq),
                 unsigned(r.nextSeq), unsigned(r.firstFiscalSeq));
  text += Format("LastAckedSeq=%u\nLastAckedCommand=%u\n", unsigned(r.lastAckedSeq),
                 unsigned(r.lastAckedCmd));
  AddStatus(text, "BeforeLeaving", r.beforeLeaving);
  text += Format("ResultCode=%d\n", r.resultCode);
  text += "Result=" + Escape(r.result) + "\n";
  text += Format("Verdict=%d\nVerdictReceipt=%lld\n", int(r.verdict),
                 (long long)r.verdictReceipt);
  return text;
}

bool ParseRequestRecord(const std::string& text, RequestRecord& record) {
  RequestRecord r;
  size_t start = 0;
  bool ended = false;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) return false;  // cut short: no record
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos || !SetField(r, line.substr(0, eq), line.substr(eq + 1)))
      return false;
    ended = line.compare(0, 15, "VerdictReceipt=") == 0;
  }
  if (!ended || r.id.empty()) return false;
  r.port = Unescape(r.port);
  record = r;
  return true;
}

}  // namespace zkr
