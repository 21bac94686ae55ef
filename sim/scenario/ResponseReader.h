// The response bytes the module read off the register interface, exchange by
// exchange: the FIFO's data register as it drained it, or the CRB response
// buffer from the address TPM_CRB_CTRL_RSP_ADDR_0 gave it (its last pass:
// the module reads the header, then the whole response). These are the bytes
// the module received, whether or not it then took them as a response.
#ifndef ZULSIM_SCENARIO_RESPONSEREADER_H_
#define ZULSIM_SCENARIO_RESPONSEREADER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/BootChoices.h"
#include "sim/Bus.h"

namespace zulsim {

class ResponseReader {
 public:
  explicit ResponseReader(TpmInterface interface) : interface_(interface) {}

  // One bus access, during the exchange with this number (1 for the first
  // command the module dumped; 0 before any).
  void OnAccess(const BusAccess &access, size_t exchange);

  // Per exchange (index = number - 1): the bytes read, or nullopt when the
  // module read none.
  const std::vector<std::optional<std::vector<uint8_t>>> &responses() const { return responses_; }

 private:
  std::vector<uint8_t> &Slot(size_t index);

  TpmInterface interface_;
  std::vector<std::optional<std::vector<uint8_t>>> responses_;
  size_t crb_exchange_ = 0;                 // the exchange crb_address_ was read in
  std::optional<uint64_t> crb_address_;     // TPM_CRB_CTRL_RSP_ADDR_0 as the module read it
};

}  // namespace zulsim

#endif  // ZULSIM_SCENARIO_RESPONSEREADER_H_
