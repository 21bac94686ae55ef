// A command exchange as an observer on the bus sees it, whatever the module
// says about it: the bytes written into the TPM's FIFO or command buffer,
// whether tpmGo or START followed them, the bytes read back out, and
// whether the interface was seen given back afterwards. A decoder beside
// each device model (TisFifoDecoder, CrbDecoder) reassembles these from the
// bus accesses alone, so that the simulator and the fuzzers judge the same
// thing, with a model behind the window or chaotic answers.
#ifndef ZULSIM_DEVICES_BUSEXCHANGE_H_
#define ZULSIM_DEVICES_BUSEXCHANGE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/Bus.h"

namespace zulsim {

struct BusExchange {
  uint64_t first_access = 0;  // accesses the decoder was fed before its first command byte
  std::vector<uint8_t> command;  // written, in order
  bool started = false;          // tpmGo / START written after them
  // Read back after tpmGo / START (CRB: the last pass from the buffer's first
  // byte); nullopt when nothing was.
  std::optional<std::vector<uint8_t>> response;
  // The interface seen handed back after the response: FIFO, the locality
  // relinquished and TPM_ACCESS_0 then read valid with activeLocality clear;
  // CRB, no goIdle asked for, or a TPM_CRB_CTRL_STS_0 read after the last
  // goIdle showing it idle (or in its error state, which also ends the wait).
  bool handed_back = false;

  bool operator==(const BusExchange &) const = default;
};

// Whether the response read back is a whole TPM response: its header's size
// field at least the header and at most the bytes read.
bool ResponseWhole(const std::optional<std::vector<uint8_t>> &response);

// The exchange worked from end to end, as far as the bus shows: started, a
// whole response read back, the interface handed back.
bool ExchangeWorked(const BusExchange &exchange);

class ExchangeDecoder {
 public:
  virtual ~ExchangeDecoder() = default;
  // Every access of the boot, in order (those it does not decode included:
  // they count for first_access).
  virtual void OnAccess(const BusAccess &access) = 0;
  // An access of the boot that belongs to another interface's exchange.
  void Skip() { ++accesses_; }

  const std::vector<BusExchange> &exchanges() const { return exchanges_; }
  // How many of them have been started so far.
  size_t started() const { return started_; }

 protected:
  std::vector<BusExchange> exchanges_;
  size_t started_ = 0;
  uint64_t accesses_ = 0;
};

}  // namespace zulsim

#endif  // ZULSIM_DEVICES_BUSEXCHANGE_H_
