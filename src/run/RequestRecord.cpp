/*
 * Turns a request record into text with one "key=value" line per field, reads it back, and works
 * out which frame number each planned command goes out under. Writing and reading mirror each
 * other: FormatRequestRecord joins the helpers' pieces, and ParseRequestRecord cuts the text at
 * newlines and passes each line to SetField. VerdictReceipt has to stay the last line written,
 * because the reader takes it as proof that the text is whole. Both lookups between position and
 * number go through WalkNumbers, so they agree on renumberings and on the wrap of the numbers.
 */
#include "run/RequestRecord.h"

#include <cerrno>
#include <cstdlib>

#include "base/Common.h"

namespace zkr {

namespace {

// Keeps a value on one line, since a raw newline would end its field. The backslash is doubled so
// that Unescape can tell a written backslash from the start of an escape.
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
    // A lone backslash at the very end has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

// A status that was not taken writes no lines; their absence is what leaves `taken` false when the
// record is read back.
void AddStatus(std::string& text, const std::string& prefix, const RequestStatus& s) {
  if (!s.taken) return;
  text += prefix + "ReceiptNumber=" + Format("%lld", (long long)s.receiptNumber) + "\n";
  text += prefix + "ReceiptOpen=" + (s.receiptOpen ? "1" : "0") + "\n";
  text += prefix + "FiscalMode=" + (s.fiscalMode ? "1" : "0") + "\n";
  text += prefix + "LastSeq=" + Format("%u", unsigned(s.lastSeq)) + "\n";
  text += prefix + "LastResult=" + Format("%u", unsigned(s.lastResult)) + "\n";
}

// Two hex digits per code, so 0x0A and 0x1F give "0A,1F"; an empty plan gives an empty value,
// which ParsePlan reads back as empty.
std::string FormatPlan(const std::vector<BYTE>& plan) {
  std::string text;
  for (BYTE code : plan) text += Format(text.empty() ? "%02X" : ",%02X", unsigned(code));
  return text;
}

// Written as position:number in the order held, for example "2:50,7:1". WalkNumbers applies the
// entries in that order, so positions must not decrease.
std::string FormatRenumbered(const std::vector<RequestRenumbering>& renumbered) {
  std::string text;
  for (const RequestRenumbering& r : renumbered)
    text += Format(text.empty() ? "%d:%u" : ",%d:%u", r.position, unsigned(r.seq));
  return text;
}

// The comma-separated items of `text`, each through `item`; false when one
// is refused.
template <typename Item>
bool ForEachItem(const std::string& text, const Item& item) {
  // The loop below would miss a trailing comma: after "0A," `start` equals the size and it ends.
  // An empty item in the middle, as in "0A,,1F", does reach `item`.
  if (!text.empty() && text.back() == ',') return false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (!item(text.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

bool ParsePlan(const std::string& text, std::vector<BYTE>& plan) {
  plan.clear();
  return ForEachItem(text, [&plan](const std::string& item) {
    char* end = nullptr;
    unsigned long code = strtoul(item.c_str(), &end, 16);
    // The empty test is needed because strtoul reads "" as 0 and leaves `end` on the terminator,
    // which would pass for a valid code.
    if (item.empty() || *end != '\0' || code > 0xFF) return false;
    plan.push_back(BYTE(code));
    return true;
  });
}

bool ParseRenumbered(const std::string& text, std::vector<RequestRenumbering>& out) {
  out.clear();
  return ForEachItem(text, [&out](const std::string& item) {
    RequestRenumbering r;
    char* end = nullptr;
    long position = strtol(item.c_str(), &end, 10);
    if (end == item.c_str() || *end != ':' || position < 0) return false;
    const char* seqText = end + 1;
    unsigned long seq = strtoul(seqText, &end, 10);
    if (end == seqText || *end != '\0' || seq > 0xFFFF) return false;
    r.position = int(position);
    r.seq = WORD(seq);
    out.push_back(r);
    return true;
  });
}

bool ToNumber(const std::string& text, long long& number) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would make a
  // good number look bad.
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
  // Kept escaped here; ParseRequestRecord unescapes it once every line is in.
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
  if (key == "Plan") return ParsePlan(value, r.plan);
  if (key == "Renumbered") return ParseRenumbered(value, r.renumbered);
  // The text fields are dealt with above, so from here on a value that is not a whole decimal
  // number refuses the line.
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
    // `taken` has no line of its own: one line with the status's prefix is enough to set it.
    s.status->taken = true;
    if (field == "ReceiptNumber")
      s.status->receiptNumber = n;
    else if (field == "ReceiptOpen")
      s.status->receiptOpen = n != 0;
    else if (field == "FiscalMode")
      s.status->fiscalMode = n != 0;
    else if (field == "LastSeq")
      s.status->lastSeq = WORD(n);
    else if (field == "LastResult")
      s.status->lastResult = BYTE(n);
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
  else if (key == "DocumentLength")
    r.documentLength = int(n);
  else if (key == "OpensReceipt")
    r.opensReceipt = int(n);
  else if (key == "ReceiptBefore")
    r.receiptBefore = n;
  else if (key == "DoneBefore")
    r.doneBefore = int(n);
  else if (key == "OffPlan")
    r.offPlan = n != 0;
  else if (key == "Completed")
    r.completed = int(n);
  else if (key == "NextMayHaveRun")
    r.nextMayHaveRun = n != 0;
  else if (key == "LastAckedSeq" || key == "LastAckedCommand")
    ;  // progress kept by earlier versions: the plan says more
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
  text +=
      Format("DocumentLength=%d\nOpensReceipt=%d\nReceiptBefore=%lld\nDoneBefore=%d\n",
             r.documentLength, r.opensReceipt, (long long)r.receiptBefore, r.doneBefore);
  text += "Plan=" + FormatPlan(r.plan) + "\n";
  text += Format("FirstSeq=%u\nNextSeq=%u\nFirstFiscalSeq=%u\n", unsigned(r.firstSeq),
                 unsigned(r.nextSeq), unsigned(r.firstFiscalSeq));
  text += "Renumbered=" + FormatRenumbered(r.renumbered) + "\n";
  text += Format("OffPlan=%d\n", r.offPlan ? 1 : 0);
  AddStatus(text, "BeforeLeaving", r.beforeLeaving);
  text +=
      Format("Completed=%d\nNextMayHaveRun=%d\n", r.completed, r.nextMayHaveRun ? 1 : 0);
  text += Format("ResultCode=%d\n", r.resultCode);
  text += "Result=" + Escape(r.result) + "\n";
  text += Format("Verdict=%d\nVerdictReceipt=%lld\n", int(r.verdict),
                 (long long)r.verdictReceipt);
  return text;
}

// Fills a local record and copies it out at the end, so `record` is untouched when the text is
// refused.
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
    // Holds for the latest line read, so after the loop it tells whether the text ended with
    // VerdictReceipt. That catches a text cut exactly between two lines, and an empty one.
    ended = line.compare(0, 15, "VerdictReceipt=") == 0;
  }
  if (!ended || r.id.empty()) return false;
  r.port = Unescape(r.port);
  record = r;
  return true;
}

// 0xFFFE is followed by 1, as 0xFFFF is skipped; 0xFFFF itself overflows to 0 and gives 1 too.
WORD NextRequestSeq(WORD seq) {
  WORD next = WORD(seq + 1);
  return next == 0 || next == 0xFFFF ? 1 : next;
}

namespace {

// Calls `at(position, seq)` for the positions 0..plan size (the last one
// is that of leaving fiscal mode) with their numbers, until it returns true.
template <typename At>
void WalkNumbers(const RequestRecord& r, const At& at) {
  WORD seq = r.firstSeq;
  size_t next = 0;  // the next renumbering to apply
  // With firstSeq 10, a plan of 4 commands and a renumbering to 50 at position 2, the positions 0
  // to 4 get 10, 11, 50, 51, 52. When several renumberings share a position, the last one counts.
  for (int p = 0; p <= int(r.plan.size()); ++p) {
    while (next < r.renumbered.size() && r.renumbered[next].position <= p)
      seq = r.renumbered[next++].seq;
    if (at(p, seq)) return;
    seq = NextRequestSeq(seq);
  }
}

}  // namespace

// Gives 0 when the record has no first number. A position beyond the plan's size gets the number
// of leaving fiscal mode, where the walk ends.
WORD RequestRecord_SeqOf(const RequestRecord& r, int position) {
  if (r.firstSeq == 0) return 0;
  WORD found = 0;
  WalkNumbers(r, [&](int p, WORD seq) {
    found = seq;
    return p == position;
  });
  return found;
}

// The result can equal the plan's size, which is leaving fiscal mode and no index into `plan`.
int RequestRecord_PositionOf(const RequestRecord& r, WORD seq) {
  if (seq == 0 || r.firstSeq == 0) return -1;
  // A number used twice (renumbered back) counts at its latest position:
  // that is the one it went out under last.
  int found = -1;
  // Walks to the end instead of stopping at the first match: with firstSeq 10 and a renumbering
  // back to 10 at position 2, the number 10 is found at 0 and then at 2, and 2 is returned.
  WalkNumbers(r, [&](int p, WORD s) {
    if (s == seq) found = p;
    return false;
  });
  return found;
}

}  // namespace zkr
