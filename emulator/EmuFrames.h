// The register's side of both wire formattings: building the answers, data
// frames and EOF frames it sends, and recognising the request, answer, data
// and EOF frames that the driver sends.
#pragma once

#include "EmuOptions.h"
#include "base/Buf.h"

namespace zkr::emu {

constexpr BYTE REQUEST_DATA_SEND = 0xD0;  // 7400 request types
constexpr BYTE REQUEST_DATA_READ = 0xD9;
constexpr BYTE RESPONSE_LEAD = 0xD9;  // first byte of a 7400 response frame
constexpr BYTE STX = 0x02, ETX = 0x03, CR = 0x0D, SUB = 0x1A, ESC = 0x1B;

// `answer` is ACK, NAK or BSY (EcrComm.h).
BUF BuildAnswerFrame(Formatting f, BYTE answer);
BUF BuildDataFrame(Formatting f, const BUF& payload);
// The 6100 EOF frame carries the check value of the data frame it closes.
BUF BuildEofFrame(Formatting f, const BUF& dataFrame);

enum class RequestParse { NotRequest, BadChecks, Ok };

struct Request {
  BYTE type = 0;       // 7400: REQUEST_DATA_SEND or REQUEST_DATA_READ; 6100: 0
  BYTE networkId = 0;  // 7400 only
  BYTE code = 0;
};

// A chunk that has the shape of a request: 5 bytes led by D0/D9 (7400) or
// framed by STX..ETX (6100).
RequestParse ParseRequestFrame(Formatting f, const BUF& chunk, Request& request);
// ACK, NAK, BSY, or GARBAGE for anything else.
BYTE ParseAnswerFrame(Formatting f, const BUF& chunk);
// ACK with `payload` filled, or GARBAGE (bad check bytes, odd letter count).
BYTE ParseDataFrame(Formatting f, const BUF& chunk, BUF& payload);
BYTE ParseEofFrame(Formatting f, const BUF& chunk);

// What the line reader waits for, to know when a chunk of bytes is complete
// without waiting for the line to go quiet.
enum class Expect { Request, Answer, Data, Eof };
// `dataSize` is the 7400 size of the expected data frame (0: unknown).
bool ChunkComplete(Formatting f, const BUF& chunk, Expect expect, int dataSize);

// The byte that a "corrupt" fault flips: one the receiver checks.
DWORD CorruptIndex(Formatting f, const BUF& frame, bool isDataFrame);

}  // namespace zkr::emu
