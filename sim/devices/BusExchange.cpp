/*
 * Judges a reassembled exchange from its recorded bytes and flags alone; ExchangeWorked builds on
 * ResponseWhole.
 */
#include "sim/devices/BusExchange.h"

#include "facts/PlatformFacts.h"
#include "sim/engines/TpmEngine.h"

namespace zulsim {

bool ResponseWhole(const std::optional<std::vector<uint8_t>> &response) {
  if (!response || response->size() < zulfacts::tpm::kHeaderSize) {
    return false;
  }
  // The length test above ensures a full header is there to parse. With 10 bytes read, a claim of
  // 10 passes, while 9 and 11 fail.
  const uint32_t claimed = TpmSize(*response);
  return claimed >= zulfacts::tpm::kHeaderSize && claimed <= response->size();
}

bool ExchangeWorked(const BusExchange &exchange) {
  return exchange.started && ResponseWhole(exchange.response) && exchange.handed_back;
}

}  // namespace zulsim
