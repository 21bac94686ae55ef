// The one boot-invariant checker: the rules a user of the module relies on,
// judged from what an observer saw of one boot. The simulator's scenarios,
// the matrix, the soak and the boot fuzzer fill a BootObservation each from
// their own vantage point and hand it here; what an observer cannot know
// (the TPM's own state, for the fuzzer) it leaves unset, and the rules that
// need it are not judged. The commands and responses judged are those the
// bus carried (sim/devices/BusExchange.h), never the module's account of
// them; its traffic dumps are only compared with the bus.
#ifndef ZULSIM_CHECK_BOOTINVARIANTS_H_
#define ZULSIM_CHECK_BOOTINVARIANTS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/Bus.h"
#include "sim/devices/BusExchange.h"

namespace zulsim {

struct InvariantInfo {
  std::string_view id;    // stable: reports and scripts name it
  std::string_view rule;  // one line
};

// Every invariant, in the order they are checked.
std::span<const InvariantInfo> Invariants();

namespace invariant {
inline constexpr std::string_view kPpiImpliesStarted = "ppi-implies-started";
inline constexpr std::string_view kPpiFollowsSuccess = "ppi-follows-success";
inline constexpr std::string_view kNoClearOnS3 = "no-clear-on-s3";
inline constexpr std::string_view kNoStartupAfterGoodProbe = "no-startup-after-good-probe";
inline constexpr std::string_view kCommandSequence = "command-sequence";
inline constexpr std::string_view kNoStrayAccess = "no-stray-access";
inline constexpr std::string_view kWithinTimeBound = "within-time-bound";
inline constexpr std::string_view kDumpsMatchBus = "dumps-match-bus";
inline constexpr std::string_view kWithinBurstCount = "within-burst-count";
}  // namespace invariant

struct Violation {
  std::string_view id;  // one of Invariants()
  std::string message;  // what broke it, in this boot

  bool operator==(const Violation &) const = default;
};

// One command the module started (tpmGo / START), as the bus carried it.
struct ObservedExchange {
  std::vector<uint8_t> command;                  // as written
  std::optional<std::vector<uint8_t>> response;  // as read back, when any was
  // Whether the whole exchange worked (ExchangeWorked: a whole response, the
  // interface handed back); nullopt when the observer cannot tell.
  std::optional<bool> succeeded;
};

// The exchanges the invariants judge: those of the bus that were started.
std::vector<ObservedExchange> StartedExchanges(std::span<const BusExchange> traffic);

// One traffic dump of the module, read back from its debug messages.
struct TrafficDump {
  uint64_t accesses_before = 0;  // bus accesses before its "TPM Command Buffer:"
  std::vector<uint8_t> command;
  std::optional<std::vector<uint8_t>> response;
};

// For each exchange of the bus with command bytes, the dump it belongs to:
// the last dump begun before its first byte, unless an earlier exchange has
// it already; nullopt for none.
std::vector<std::optional<size_t>> PairDumps(std::span<const BusExchange> traffic,
                                             std::span<const TrafficDump> dumps);

struct AddressRange {
  uint64_t first = 0;
  uint64_t size = 0;
};

struct BootObservation {
  uint32_t boot_mode = 0;
  std::vector<ObservedExchange> exchanges;
  // Every command the bus saw written, started or not, and the module's
  // dumps to compare with them (nullopt: not compared).
  std::vector<BusExchange> traffic;
  std::optional<std::vector<TrafficDump>> dumps;
  // For each time the module asked to install the Skip TPM Startup PPI: how
  // many exchanges came before.
  std::vector<size_t> skip_ppi_requests;
  bool skip_ppi_installed = false;            // in the PPI database after the boot
  std::optional<bool> tpm_accepts_commands;  // the TPM's own state after the boot
  std::vector<BusAccess> strays;             // accesses AccessAllowed refuses
  uint64_t virtual_ps = 0;
  uint64_t bound_ps = UINT64_MAX;
  bool stopped_at_bound = false;  // the boot was cut off when it passed the bound
  // Data-FIFO bytes moved past the burstCount last reported, as the FIFO
  // model counted them; nullopt when there is no such model.
  std::optional<uint64_t> burst_overruns;
};

// Whether the module may touch this address: the TPM window, the PTT status
// register, the RTC/CMOS ports, and any extra ranges the observer allows
// (the fuzzer's CRB buffers, which lie wherever its TPM reports them).
bool AccessAllowed(const BusAccess &access, std::span<const AddressRange> extra = {});

std::vector<Violation> CheckBootInvariants(const BootObservation &observation);

// Reads the module's traffic dumps back from its debug messages, in order:
// "TPM Command Buffer:" and "TPM Response Buffer:", each followed by its
// bytes (" %02x" fragments and line ends). Every dump starts with its
// command; a response counts only when dumped.
class TrafficDumpReader {
 public:
  // One message, after this many bus accesses.
  void Feed(std::string_view message, uint64_t accesses_before = 0);
  std::vector<TrafficDump> &exchanges() { return exchanges_; }
  const std::vector<TrafficDump> &exchanges() const { return exchanges_; }
  // The first thing that made no sense (a response dump without its command,
  // a byte outside a dump); empty when none.
  const std::string &error() const { return error_; }

 private:
  enum class State { kNone, kCommand, kResponse };
  State state_ = State::kNone;
  std::vector<TrafficDump> exchanges_;
  std::string error_;
};

}  // namespace zulsim

#endif  // ZULSIM_CHECK_BOOTINVARIANTS_H_
