/*
 * Rebuilds the response of each exchange from single bus reads. FIFO bytes are appended as they
 * come. CRB bytes count only after a 4-byte read of the response address in the same exchange, and
 * are placed by their offset from it.
 */
#include "sim/scenario/ResponseReader.h"

#include "facts/PlatformFacts.h"

namespace zulsim {

std::vector<uint8_t> &ResponseReader::Slot(size_t index) {
  if (responses_.size() <= index) {
    responses_.resize(index + 1);
  }
  if (!responses_[index]) {
    responses_[index].emplace();
  }
  return *responses_[index];
}

void ResponseReader::OnAccess(const BusAccess &access, size_t exchange) {
  if (exchange == 0 || access.kind != AccessKind::kMmioRead) {
    return;
  }
  const size_t index = exchange - 1;
  const uint8_t byte = static_cast<uint8_t>(access.value);
  if (interface_ == TpmInterface::kFifo) {
    if (access.width == 1 && access.address == zulfacts::TpmAddress(zulfacts::fifo::kDataFifo)) {
      Slot(index).push_back(byte);
    }
    return;
  }
  if (access.width == 4 && access.address == zulfacts::TpmAddress(zulfacts::crb::kRspLowAddress)) {
    crb_address_ = access.value;
    crb_exchange_ = exchange;
    return;
  }
  if (!crb_address_ || crb_exchange_ != exchange || access.width != 1 ||
      access.address < *crb_address_ ||
      access.address >= *crb_address_ + zulfacts::crb::kModuleBufferSize) {
    return;
  }
  // Each pass starts at the first byte; the last pass is what the module kept.
  const uint64_t offset = access.address - *crb_address_;
  std::vector<uint8_t> &bytes = Slot(index);
  if (offset == 0) {
    bytes.clear();
  }
  // Only the next byte in order is kept: with 3 bytes held, offset 3 is appended, while offset 2
  // or 5 changes nothing.
  if (offset == bytes.size()) {
    bytes.push_back(byte);
  }
}

}  // namespace zulsim
