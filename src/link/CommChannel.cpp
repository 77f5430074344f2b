#include "link/CommChannel.h"

#include "base/DriverException.h"
#include "link/ComPort.h"
#include "link/UDP.h"

namespace zkr {

namespace {

class SerialPortTransport : public ICommTransport {
 public:
  void Open() override { ComPort_Open(); }
  void Close() override { ComPort_Close(); }
  void SetReadTimeout(int timeoutInMs) override {
    ComPort_SetReadTimeout(DWORD(timeoutInMs));
  }
  bool Read(BYTE* block, WORD len) override { return ComPort_ReadBlock(block, len); }
  bool Write(const BYTE* block, WORD len) override {
    return ComPort_WriteBlock(block, len);
  }
  void DiscardStaleInput() override { ComPort_InBufferReadAndIgnore(); }
  DWORD StaleBytesDiscarded() const override { return ComPort_StaleBytesDiscarded(); }
};

class EthernetTransport : public ICommTransport {
 public:
  void Open() override { UDP_Open(); }
  void Close() override { UDP_Close(); }
  void SetReadTimeout(int timeoutInMs) override { UDP_SetReceiveTimeout(timeoutInMs); }
  bool Read(BYTE* block, WORD len) override {
    return UDP_ReceiveBlock(reinterpret_cast<char*>(block), len);
  }
  bool Write(const BYTE* block, WORD len) override {
    return UDP_SendBlock(reinterpret_cast<const char*>(block), len);
  }
};

SerialPortTransport serialPort;
EthernetTransport ethernet;

// The transport of each channel type, indexed by CommChannelType.
ICommTransport* const builtIn[] = {&serialPort, &ethernet};
ICommTransport* transports[] = {&serialPort, &ethernet};
constexpr int transportCount = int(sizeof transports / sizeof transports[0]);

CommChannelType commChannel = CommChannel_SerialPort;
// The transport the last open chose; nullptr for a type that names none.
ICommTransport* transport = &serialPort;

ICommTransport* TransportOf(CommChannelType type) {
  const int index = int(type);
  return index >= 0 && index < transportCount ? transports[index] : nullptr;
}

}  // namespace

void CommChannel_Open(CommChannelType channelType) {
  commChannel = channelType;
  transport = TransportOf(channelType);
  if (transport != nullptr) transport->Open();
}

void CommChannel_Close() {
  if (transport != nullptr) transport->Close();
}

void CommChannel_SetReadTimeout(int timeoutInMs) {
  if (transport != nullptr) transport->SetReadTimeout(timeoutInMs);
}

bool CommChannel_Read(BYTE* block, WORD len) {
  if (transport == nullptr) THROW_INTERNAL_ERROR();
  return transport->Read(block, len);
}

bool CommChannel_Write(const BYTE* block, WORD len) {
  if (transport == nullptr) THROW_INTERNAL_ERROR();
  return transport->Write(block, len);
}

void CommChannel_DiscardStaleInput() {
  if (transport != nullptr) transport->DiscardStaleInput();
}

DWORD CommChannel_StaleBytesDiscarded() {
  return transport != nullptr ? transport->StaleBytesDiscarded() : 0;
}

CommChannelType CommChannel_TEST_GetType() { return commChannel; }

ICommTransport* CommChannel_TEST_ReplaceTransport(CommChannelType channelType,
                                                  ICommTransport* replacement) {
  if (TransportOf(channelType) == nullptr) THROW_INTERNAL_ERROR();
  ICommTransport*& slot = transports[channelType];
  ICommTransport* previous = slot == builtIn[channelType] ? nullptr : slot;
  const bool inUse = transport == slot;
  slot = replacement != nullptr ? replacement : builtIn[channelType];
  if (inUse) transport = slot;  // never left pointing at a transport that is gone
  return previous;
}

}  // namespace zkr
