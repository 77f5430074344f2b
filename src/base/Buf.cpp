#include "base/Buf.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/DriverException.h"
#include "base/Scoped.h"

namespace zkr {

BUF::BUF(const std::string& str) { AddString(str); }

BUF::BUF(const BYTE* buf, DWORD blen) { AddBytes(buf, blen); }

BUF& BUF::operator=(const std::string& str) {
  RemoveAll();
  AddString(str);
  return *this;
}

BYTE& BUF::operator[](DWORD n) {
  if (n >= bytes.size()) THROW_INTERNAL_ERROR();
  return bytes[n];
}

const BYTE& BUF::operator[](DWORD n) const {
  if (n >= bytes.size()) THROW_INTERNAL_ERROR();
  return bytes[n];
}

void BUF::AddBYTE(BYTE b, WORD count) { bytes.insert(bytes.end(), count, b); }

void BUF::AddWORD(WORD w) {
  bytes.push_back(BYTE(w & 0xFF));
  bytes.push_back(BYTE(w >> 8));
}

void BUF::AddString(const std::string& str) {
  bytes.insert(bytes.end(), str.begin(), str.end());
}

void BUF::AddBytes(const BYTE* buf, DWORD blen) {
  if (buf == nullptr) THROW_INTERNAL_ERROR();
  bytes.insert(bytes.end(), buf, buf + blen);
}

void BUF::AddBUF(const BUF& b) {
  bytes.insert(bytes.end(), b.bytes.begin(), b.bytes.end());
}

void BUF::RemoveAll() { bytes.clear(); }

void BUF::RemoveAt(DWORD index, DWORD count) {
  if (UINT64(index) + count > bytes.size()) THROW_INTERNAL_ERROR();
  bytes.erase(bytes.begin() + index, bytes.begin() + index + count);
}

DWORD BUF::GetSize() const { return DWORD(bytes.size()); }

DWORD BUF::CopyTo(BYTE* buf, DWORD buflen) const {
  if (buf == nullptr) THROW_INTERNAL_ERROR();
  DWORD count = buflen < bytes.size() ? buflen : DWORD(bytes.size());
  std::copy(bytes.begin(), bytes.begin() + count, buf);
  return count;
}

void BUF::SerializeText(const std::string& filename) const {
  ScopedFile file(fopen(filename.c_str(), "wt"));
  if (!file) return;
  for (size_t line = 0; line < bytes.size(); line += 16) {
    std::string hex, text;
    for (size_t i = line; i < bytes.size() && i < line + 16; ++i) {
      char digits[4];
      snprintf(digits, sizeof digits, "%02X ", bytes[i]);
      hex += digits;
      text += bytes[i] < 0x20 ? '.' : char(bytes[i]);
    }
    fprintf(file.get(), "  %-48s  %s\n", hex.c_str(), text.c_str());
  }
}

void BUF::SerializeBinary(const std::string& filename) const {
  ScopedFile file(fopen(filename.c_str(), "wb"));
  if (!file) return;
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), file.get());
}

}  // namespace zkr
