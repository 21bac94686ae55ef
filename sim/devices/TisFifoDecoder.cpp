/*
 * Turns bus accesses, taken one at a time in bus order, into exchange records. Writes drive the
 * state: data bytes open a record, a status write starts or closes it, and an access-register
 * write begins the release. Reads only fill the response and confirm the hand-back. Both flags
 * refer to the last record, so opening a new one also ends any pending release.
 */
#include "sim/devices/TisFifoDecoder.h"

#include "facts/PlatformFacts.h"

namespace zulsim {

namespace {

namespace fifo = zulfacts::fifo;

bool Covers(const BusAccess &access, uint64_t offset) {
  const uint64_t address = zulfacts::TpmAddress(offset);
  return access.is_mmio() && access.address <= address && address < access.address + access.width;
}

// Needs Covers to hold first, or the unsigned subtraction wraps. A register 2 bytes above the
// access address is shifted down by 16.
uint8_t ByteAt(const BusAccess &access, uint64_t offset) {
  return static_cast<uint8_t>(access.value >> (8 * (zulfacts::TpmAddress(offset) - access.address)));
}

}  // namespace

void TisFifoDecoder::OnAccess(const BusAccess &access) {
  // Non-MMIO accesses count too, so first_access is a position among all accesses seen.
  const uint64_t index = accesses_++;
  if (!access.is_mmio()) {
    return;
  }
  const uint64_t data = zulfacts::TpmAddress(fifo::kDataFifo);
  const bool on_data = access.address >= data && access.address < data + 4;
  if (!access.is_read()) {
    if (on_data) {
      if (!open_ || exchanges_.back().started) {
        exchanges_.push_back({});
        exchanges_.back().first_access = index;
        open_ = true;
        releasing_ = false;
      }
      // Lowest byte first: a 4-byte write of 0x00000180 appends 80 01 00 00.
      for (unsigned byte = 0; byte < access.width; ++byte) {
        exchanges_.back().command.push_back(static_cast<uint8_t>(access.value >> (8 * byte)));
      }
      return;
    }
    if (Covers(access, fifo::kSts)) {
      const uint8_t value = ByteAt(access, fifo::kSts);
      if ((value & fifo::kStsGo) != 0 && open_ && !exchanges_.back().started) {
        exchanges_.back().started = true;
        ++started_;
      }
      // Tested after tpmGo, so a write with both bits starts the exchange, then closes it.
      if ((value & fifo::kStsCommandReady) != 0) {
        open_ = false;
      }
    }
    if (Covers(access, fifo::kAccess) && !exchanges_.empty() && exchanges_.back().started &&
        (ByteAt(access, fifo::kAccess) & fifo::kAccessActiveLocality) != 0) {
      open_ = false;
      releasing_ = true;
      exchanges_.back().handed_back = false;
    }
    return;
  }
  if (on_data) {
    if (open_ && exchanges_.back().started) {
      auto &response = exchanges_.back().response;
      if (!response) {
        response.emplace();
      }
      for (unsigned byte = 0; byte < access.width; ++byte) {
        response->push_back(static_cast<uint8_t>(access.value >> (8 * byte)));
      }
    }
    return;
  }
  if (releasing_ && Covers(access, fifo::kAccess)) {
    const uint8_t value = ByteAt(access, fifo::kAccess);
    // A read still showing the locality active leaves releasing_ set, so later polls can confirm.
    if ((value & fifo::kAccessValid) != 0 && (value & fifo::kAccessActiveLocality) == 0) {
      exchanges_.back().handed_back = true;
      releasing_ = false;
    }
  }
}

}  // namespace zulsim
