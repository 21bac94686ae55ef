#include "sim/check/BootInvariants.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>

#include "facts/PlatformFacts.h"
#include "sim/engines/TpmEngine.h"
#include "sim/engines/TpmNames.h"

namespace zulsim {

namespace {

namespace tpm = zulfacts::tpm;

constexpr InvariantInfo kInvariants[] = {
    {invariant::kPpiImpliesStarted,
     "the Skip TPM Startup PPI is installed only when the TPM accepts commands afterwards"},
    {invariant::kPpiFollowsSuccess,
     "the Skip TPM Startup PPI is asked for only right after a command answered with response "
     "code 0"},
    {invariant::kNoClearOnS3, "on S3 resume the CLEAR form of Startup is never sent"},
    {invariant::kNoStartupAfterGoodProbe,
     "no Startup follows a probe whose exchange worked with response code 0"},
    {invariant::kCommandSequence,
     "only the six command images, in the order of the two sequences (TPM 2.0 probe and "
     "Startup, then TPM 1.2 probe and Startup), each at most once, STATE only on S3 resume"},
    {invariant::kNoStrayAccess,
     "no access outside the TPM window, the PTT status register and the RTC/CMOS ports"},
    {invariant::kWithinTimeBound,
     "the boot ends within the ceiling summed from the limits of the module's waits"},
    {invariant::kDumpsMatchBus,
     "every command the bus carried was dumped by the module before its first byte, as it was "
     "written (all of it once started), and a dumped response is what was read back"},
    {invariant::kWithinBurstCount,
     "no data-FIFO byte is read or written past the burstCount the TPM last reported"},
};

// The six images, each with its place in the sequences.
enum class Step { kProbe20, kStartup20, kProbe12, kStartup12 };
// The STATE form is the combination startup and not clear. The CLEAR and STATE images of one
// family share a step, so sending both breaks the strictly rising order that CheckCommands asks
// for.
struct Image {
  std::span<const uint8_t> bytes;
  Step step;
  bool startup;
  bool clear;
};
const Image kImages[] = {
    {tpm::kTpm20PcrReadCommand, Step::kProbe20, false, false},
    {tpm::kTpm20StartupClearCommand, Step::kStartup20, true, true},
    {tpm::kTpm20StartupStateCommand, Step::kStartup20, true, false},
    {tpm::kTpm12PcrReadCommand, Step::kProbe12, false, false},
    {tpm::kTpm12StartupClearCommand, Step::kStartup12, true, true},
    {tpm::kTpm12StartupStateCommand, Step::kStartup12, true, false},
};

// Returns a pointer into the table, or null when nothing matches. Giving std::equal both ends of
// both ranges makes the lengths count too, so an image cut short or followed by extra bytes
// matches nothing.
const Image *FindImage(const std::vector<uint8_t> &command) {
  for (const Image &image : kImages) {
    if (std::equal(command.begin(), command.end(), image.bytes.begin(), image.bytes.end())) {
      return &image;
    }
  }
  return nullptr;
}

// Takes a zero-based index and reports it from one: index 0 reads "command 1".
std::string Which(size_t index, const std::vector<uint8_t> &command) {
  return "command " + std::to_string(index + 1) + ", " + DescribeCommand(command);
}

bool AnsweredWithSuccess(const ObservedExchange &exchange) {
  return ResponseWhole(exchange.response) && TpmCode(*exchange.response) == 0;
}

std::string Hex(std::span<const uint8_t> bytes) {
  std::string text;
  char byte[4];
  for (uint8_t value : bytes) {
    std::snprintf(byte, sizeof(byte), text.empty() ? "%02X" : " %02X", value);
    text += byte;
  }
  return text.empty() ? "nothing" : text;
}

bool StartsWith(std::span<const uint8_t> whole, std::span<const uint8_t> part) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// The first exchange of the bus whose dump is missing or differs.
void CheckDumps(const BootObservation &seen, std::vector<Violation> &out) {
  if (!seen.dumps) {
    return;
  }
  const std::vector<TrafficDump> &dumps = *seen.dumps;
  const std::vector<std::optional<size_t>> pairs = PairDumps(seen.traffic, dumps);
  size_t number = 0;
  for (size_t index = 0; index < seen.traffic.size(); ++index) {
    const BusExchange &bus = seen.traffic[index];
    if (bus.command.empty()) {
      continue;
    }
    ++number;
    const std::string which = "command " + std::to_string(number) + " on the bus (" +
                              DescribeCommand(bus.command) + ")";
    if (!pairs[index]) {
      out.push_back({invariant::kDumpsMatchBus, which + " without its dump"});
      return;
    }
    const TrafficDump &dump = dumps[*pairs[index]];
    const bool command_matches = bus.started ? std::ranges::equal(dump.command, bus.command)
                                             : StartsWith(dump.command, bus.command);
    if (!command_matches) {
      out.push_back({invariant::kDumpsMatchBus, which + ": dumped as [" + Hex(dump.command) +
                                                    "], written as [" + Hex(bus.command) + "]" +
                                                    (bus.started ? "" : " before it was dropped")});
      return;
    }
    if (dump.response && (!bus.response || !StartsWith(*bus.response, *dump.response))) {
      out.push_back({invariant::kDumpsMatchBus,
                     which + ": response dumped as [" + Hex(*dump.response) + "], read back as [" +
                         (bus.response ? Hex(*bus.response) : std::string("nothing")) + "]"});
      return;
    }
  }
}

// The whole access must fit, not just its first byte: with first 0x100 and size 4, a 2-byte access
// at 0x102 passes and a 4-byte one ends at 0x106 and fails.
bool InRange(uint64_t address, unsigned width, uint64_t first, uint64_t size) {
  return address >= first && address + width <= first + size;
}

void CheckPpi(const BootObservation &seen, std::vector<Violation> &out) {
  // Comparing the optional with false holds only when it contains false; an unset value compares
  // unequal, so an observer that cannot tell raises nothing.
  if (seen.skip_ppi_installed && seen.tpm_accepts_commands == false) {
    out.push_back({invariant::kPpiImpliesStarted,
                   "Skip TPM Startup PPI installed, but the TPM does not accept commands"});
  }
  for (size_t before : seen.skip_ppi_requests) {
    // A count of 2 points at exchanges[1], the last one before the request. Zero has no such
    // exchange, and a count above the size would index past the end.
    if (before == 0 || before > seen.exchanges.size()) {
      out.push_back({invariant::kPpiFollowsSuccess,
                     "Skip TPM Startup PPI asked for before any command was answered"});
      return;
    }
    if (!AnsweredWithSuccess(seen.exchanges[before - 1])) {
      out.push_back({invariant::kPpiFollowsSuccess,
                     "Skip TPM Startup PPI asked for after " +
                         Which(before - 1, seen.exchanges[before - 1].command) +
                         ", which was not answered with response code 0"});
      return;
    }
  }
}

// One pass over the exchanges, with a flag for each rule so that only its first break is reported.
// The rules are independent: a single command can break several at once.
void CheckCommands(const BootObservation &seen, std::vector<Violation> &out) {
  const bool s3 = seen.boot_mode == zulfacts::boot_mode::kS3Resume;
  bool clear_reported = false;
  bool sequence_reported = false;
  bool good_probe_reported = false;
  std::optional<size_t> good_probe;
  std::optional<Step> last_step;
  for (size_t index = 0; index < seen.exchanges.size(); ++index) {
    const ObservedExchange &exchange = seen.exchanges[index];
    const Image *image = FindImage(exchange.command);
    // Less-or-equal catches repeats as well as steps backwards. Gaps are allowed: the 2.0 probe
    // followed directly by the 1.2 probe passes, but a 2.0 Startup after that does not.
    if (image == nullptr || (last_step && image->step <= *last_step) ||
        (image->startup && !image->clear && !s3)) {
      if (!sequence_reported) {
        out.push_back({invariant::kCommandSequence,
                       Which(index, exchange.command) +
                           (image == nullptr     ? " is none of the six command images"
                            : image->startup && !image->clear && !s3
                                ? " (the STATE form outside S3 resume)"
                                : " out of the order of the sequences")});
        sequence_reported = true;
      }
    }
    // An unknown command neither moves the sequence on nor counts as a probe.
    if (image == nullptr) {
      continue;
    }
    last_step = image->step;
    if (image->startup && image->clear && s3 && !clear_reported) {
      out.push_back({invariant::kNoClearOnS3, Which(index, exchange.command) + " on S3 resume"});
      clear_reported = true;
    }
    // A good probe of either family bars a later Startup of either family.
    if (image->startup && good_probe && !good_probe_reported) {
      out.push_back({invariant::kNoStartupAfterGoodProbe,
                     Which(index, exchange.command) + " after " +
                         Which(*good_probe, seen.exchanges[*good_probe].command) +
                         " worked with response code 0"});
      good_probe_reported = true;
    }
    // Both views must agree: the observer saw the exchange work, and the response carries code 0.
    // An unset succeeded is not taken as a good probe. The first good probe is kept, as the
    // message names it.
    if (!image->startup && exchange.succeeded == true && AnsweredWithSuccess(exchange) &&
        !good_probe) {
      good_probe = index;
    }
  }
}

}  // namespace

std::span<const InvariantInfo> Invariants() { return kInvariants; }

std::vector<ObservedExchange> StartedExchanges(std::span<const BusExchange> traffic) {
  std::vector<ObservedExchange> exchanges;
  for (const BusExchange &bus : traffic) {
    if (bus.started) {
      exchanges.push_back({bus.command, bus.response, ExchangeWorked(bus)});
    }
  }
  return exchanges;
}

std::vector<std::optional<size_t>> PairDumps(std::span<const BusExchange> traffic,
                                             std::span<const TrafficDump> dumps) {
  std::vector<std::optional<size_t>> pairs(traffic.size());
  std::optional<size_t> last_paired;
  size_t dump = 0;
  for (size_t index = 0; index < traffic.size(); ++index) {
    if (traffic[index].command.empty()) {
      continue;
    }
    while (dump < dumps.size() && dumps[dump].accesses_before <= traffic[index].first_access) {
      ++dump;
    }
    // dumps[dump - 1] is the last begun before the first byte.
    if (dump > 0 && last_paired != dump - 1) {
      pairs[index] = dump - 1;
      last_paired = dump - 1;
    }
  }
  return pairs;
}

// Port accesses are judged against the CMOS ports alone; the extra ranges apply only to memory
// accesses.
bool AccessAllowed(const BusAccess &access, std::span<const AddressRange> extra) {
  if (!access.is_mmio()) {
    return InRange(access.address, access.width, zulfacts::cmos::kFirstPort,
                   zulfacts::cmos::kPortCount);
  }
  if (InRange(access.address, access.width, zulfacts::kTpmWindowBase, zulfacts::kTpmWindowSize) ||
      InRange(access.address, access.width, zulfacts::ptt::kStatusAddress, 4)) {
    return true;
  }
  return std::any_of(extra.begin(), extra.end(), [&](const AddressRange &range) {
    return InRange(access.address, access.width, range.first, range.size);
  });
}

std::vector<Violation> CheckBootInvariants(const BootObservation &seen) {
  std::vector<Violation> out;
  CheckPpi(seen, out);
  CheckCommands(seen, out);
  CheckDumps(seen, out);
  if (seen.burst_overruns.value_or(0) != 0) {
    out.push_back({invariant::kWithinBurstCount,
                   std::to_string(*seen.burst_overruns) +
                       " data-FIFO byte(s) moved past the burstCount last reported"});
  }
  if (!seen.strays.empty()) {
    out.push_back({invariant::kNoStrayAccess,
                   std::to_string(seen.strays.size()) + " access(es) outside, the first " +
                       Describe(seen.strays.front())});
  }
  if (seen.stopped_at_bound || seen.virtual_ps > seen.bound_ps) {
    char text[160];
    std::snprintf(text, sizeof(text), "%s its ceiling of %.6f s of virtual time",
                  seen.stopped_at_bound ? "the boot was stopped at" : "the boot ran past",
                  static_cast<double>(seen.bound_ps) / 1e12);
    out.push_back({invariant::kWithinTimeBound, text});
  }
  // In the order of Invariants(), whatever order the checks above ran in.
  std::stable_sort(out.begin(), out.end(), [](const Violation &a, const Violation &b) {
    auto rank = [](std::string_view id) {
      return std::find_if(std::begin(kInvariants), std::end(kInvariants),
                          [id](const InvariantInfo &info) { return info.id == id; }) -
             std::begin(kInvariants);
    };
    return rank(a.id) < rank(b.id);
  });
  return out;
}

void TrafficDumpReader::Feed(std::string_view message, uint64_t accesses_before) {
  auto fail = [this](const std::string &what) {
    if (error_.empty()) {
      error_ = what;
    }
  };
  if (message == "TPM Command Buffer:") {
    exchanges_.emplace_back();
    exchanges_.back().accesses_before = accesses_before;
    state_ = State::kCommand;
  } else if (message == "TPM Response Buffer:") {
    if (exchanges_.empty() || exchanges_.back().response) {
      fail("a response dump without its command");
      state_ = State::kNone;
      return;
    }
    exchanges_.back().response.emplace();
    state_ = State::kResponse;
  } else if (message.size() == 3 && message[0] == ' ' &&
             std::isxdigit(static_cast<unsigned char>(message[1])) &&
             std::isxdigit(static_cast<unsigned char>(message[2]))) {
    if (state_ == State::kNone) {
      fail("a dumped byte outside a dump");
      return;
    }
    const uint8_t byte = static_cast<uint8_t>(std::stoul(std::string(message.substr(1)), nullptr, 16));
    (state_ == State::kCommand ? exchanges_.back().command : *exchanges_.back().response)
        .push_back(byte);
  } else if (message != "\r\n" && message != "\n") {
    state_ = State::kNone;
  }
}

}  // namespace zulsim
