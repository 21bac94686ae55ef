// Reassembles the exchanges over the FIFO interface (TisFifoModel's register
// set, locality 0) from the bus accesses: the bytes written to TPM_DATA_FIFO_0
// from the first after the last exchange on are one command, tpmGo starts
// it, the bytes read from TPM_DATA_FIFO_0 after that are its response, and
// commandReady written after tpmGo (or before it: the command was dropped)
// closes it. A relinquish written to TPM_ACCESS_0 after the response hands
// the locality back once a read of TPM_ACCESS_0 shows it valid and inactive.
#ifndef ZULSIM_DEVICES_TISFIFODECODER_H_
#define ZULSIM_DEVICES_TISFIFODECODER_H_

#include "sim/devices/BusExchange.h"

namespace zulsim {

class TisFifoDecoder : public ExchangeDecoder {
 public:
  void OnAccess(const BusAccess &access) override;

 private:
  bool open_ = false;        // exchanges_.back() still takes bytes
  bool releasing_ = false;   // relinquish written for exchanges_.back()
};

}  // namespace zulsim

#endif  // ZULSIM_DEVICES_TISFIFODECODER_H_
