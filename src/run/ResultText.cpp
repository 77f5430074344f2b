/*
 * Builds result text as plain strings. The body functions add no newline at the end, so
 * ResultText_Repeated and ResultText_Tail can append lines that each start with one, and
 * ResultText_File puts the header in front. One result must use the same `oldFormat` throughout,
 * since the layouts mix badly.
 */
#include "run/ResultText.h"

#include "base/Common.h"
#include "config/Defaults.h"

namespace zkr {

std::string ResultText_File(bool oldFormat, int resultCode, const std::string& body) {
  if (oldFormat) return Format("%d\n", resultCode) + body;
  return std::string("[") + sectionName + "]\n" + Format("ResultCode=%d\n", resultCode) +
         body;
}

std::string ResultText_Ok(bool oldFormat, const std::string& receiptNumber) {
  return oldFormat ? "OK\nReceiptNo: " + receiptNumber
                   : "Message=OK\nLastReceiptNo=" + receiptNumber;
}

// The old layout returns early: it gives no number or subtotal for an open receipt and ignores
// `statusQuery`. In the new one the key tells the cases apart, CurrentReceiptNo for an open
// receipt and LastReceiptNo for a closed one.
std::string ResultText_Success(bool oldFormat, const EcrStatus& status, bool statusQuery,
                               bool receiptNotFinished) {
  const std::string receiptNumber = status.receiptNumber.ToString();
  if (oldFormat)
    return receiptNotFinished ? "OK\nReceipt not finished"
                              : ResultText_Ok(oldFormat, receiptNumber);
  std::string body =
      receiptNotFinished
          ? "Message=Receipt not finished\nCurrentReceiptNo=" + receiptNumber +
                "\nSubtotal=" + status.subtotal.ToString()
          : ResultText_Ok(oldFormat, receiptNumber);
  if (statusQuery) body += Format("\nFiscalMode=%d", status.inFiscalMode ? 1 : 0);
  return body;
}

std::string ResultText_Error(bool oldFormat, const std::string& message, int errorCode) {
  if (oldFormat) return message;
  return "Message=" + message + "\nErrorCode=" + Format("%d", errorCode);
}

std::string ResultText_GivenUp(bool oldFormat) {
  return oldFormat ? "OK\nRequest given up" : "Message=Request given up";
}

std::string ResultText_Repeated(bool oldFormat, const std::string& body) {
  return oldFormat ? body : body + "\nRepeated=1";
}

// For request "A1" and receipt 57 the tail is "\nUnsettledRequest=A1\nReceiptNo=57\nNext=" and the
// step's word; with neither, only the Next line remains.
std::string ResultText_Tail(bool oldFormat, const std::string& unsettledRequest,
                            INT64 ownReceipt, NextStep next) {
  if (oldFormat) return "";
  std::string tail;
  if (!unsettledRequest.empty()) tail += "\nUnsettledRequest=" + unsettledRequest;
  if (ownReceipt != 0) tail += Format("\nReceiptNo=%lld", (long long)ownReceipt);
  return tail + "\nNext=" + NextStep_Word(next);
}

}  // namespace zkr
