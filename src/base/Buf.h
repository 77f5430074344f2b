// BUF: the growable byte buffer in which payloads, frames and BCD fields are
// built and received. 16-bit values are appended low byte first.
#pragma once

#include <string>
#include <vector>

#include "base/Types.h"

namespace zkr {

class BUF {
 public:
  BUF() = default;
  BUF(const BUF& b) = default;
  explicit BUF(const std::string& str);
  // REQUIRES: buf is not null.
  BUF(const BYTE* buf, DWORD blen);

  BUF& operator=(const BUF& b) = default;
  BUF& operator=(const std::string& str);

  // Index must be below GetSize(); otherwise an internal error (code 99).
  BYTE& operator[](DWORD n);
  const BYTE& operator[](DWORD n) const;

  void AddBYTE(BYTE b, WORD count = 1);
  void AddWORD(WORD w);
  void AddString(const std::string& str);
  void AddBytes(const BYTE* buf, DWORD blen);
  void AddBUF(const BUF& b);

  void RemoveAll();
  void RemoveAt(DWORD index, DWORD count);
  DWORD GetSize() const;
  DWORD CopyTo(BYTE* buf, DWORD buflen) const;

  // The bytes, for callers that hand them to a system call.
  const BYTE* Data() const { return bytes.data(); }

  // Debugging aids: a hex dump, and the raw bytes.
  void SerializeText(const std::string& filename) const;
  void SerializeBinary(const std::string& filename) const;

  bool operator==(const BUF& other) const { return bytes == other.bytes; }
  bool operator!=(const BUF& other) const { return bytes != other.bytes; }

 private:
  std::vector<BYTE> bytes;
};

}  // namespace zkr
