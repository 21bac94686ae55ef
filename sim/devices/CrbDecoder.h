// Reassembles the exchanges over the CRB interface (CrbModel's register set,
// locality 0) from the bus accesses: the command buffer and the response
// buffer are where TPM_CRB_CTRL_CMD_LADDR_0 and TPM_CRB_CTRL_RSP_ADDR_0 were
// last read or written to point; the bytes written into the command buffer
// from its first byte on are one command (until the first byte is written
// again), START starts it, and the bytes
// read from the response buffer after that are its response (each pass from
// the buffer's first byte replaces the one before once it holds a whole
// header, 10 bytes, or when there was none: the last such pass is what the
// reader kept; a read of the first byte alone, as of a register that shares
// its address, replaces nothing). After the response the TPM is handed back unless a
// goIdle is asked for and no later TPM_CRB_CTRL_STS_0 read shows it idle or
// in its error state (the first goIdle that is seen to work settles it: a
// TPM sent to idle again before the next command is that command's).
#ifndef ZULSIM_DEVICES_CRBDECODER_H_
#define ZULSIM_DEVICES_CRBDECODER_H_

#include <optional>
#include <vector>

#include "sim/devices/BusExchange.h"

namespace zulsim {

class CrbDecoder : public ExchangeDecoder {
 public:
  void OnAccess(const BusAccess &access) override;

 private:
  // What an access means: TPM_CRB_CTRL_CMD_LADDR_0 or TPM_CRB_CTRL_RSP_ADDR_0
  // read or written (OnBufferAddress says whether it was either), a control
  // register read or written (START, goIdle), a command byte written, a
  // response byte read. index is the access's number among all those fed in,
  // as first_access counts them.
  bool OnBufferAddress(const BusAccess &access);
  void OnControlRead(const BusAccess &access);
  void OnControlWrite(const BusAccess &access, uint64_t index);
  void OnStart(uint64_t index);
  void OnGoIdle();
  void OnCommandWrite(const BusAccess &access, uint64_t index);
  void OnResponseRead(const BusAccess &access);
  // A new exchange from the access at first_access on, no response pass yet.
  void BeginExchange(uint64_t first_access);

  bool open_ = false;  // exchanges_.back() still takes command bytes
  std::optional<uint64_t> command_address_;
  std::optional<uint64_t> response_address_;
  bool into_response_ = false;    // the pass under way is the response
  std::vector<uint8_t> pending_;  // a later pass, until it holds a whole header
  bool going_idle_ = false;  // goIdle asked for after exchanges_.back()'s response
  bool settled_ = false;     // ... and seen idle: later goIdles are the next command's
};

}  // namespace zulsim

#endif  // ZULSIM_DEVICES_CRBDECODER_H_
