/*
 * Watches one boot through observers on the Foundation, the debug output, the bus, the CPU's
 * stalls and the TPM engine, and writes what it sees to the report as events, spans and command
 * records. Debug messages open and close an exchange, bus accesses move it through its phases, and
 * the time between accesses becomes polls. These parts share cpu_from_ps_, where unaccounted CPU
 * time starts, and last_activity_ps_, where an open exchange would end. Finish closes what is
 * still open and assembles the results, so it has to run after the boot and before the report is
 * read.
 */
#include "sim/scenario/BootRecorder.h"

#include <cctype>
#include <cstdio>
#include <iterator>

#include "facts/PlatformFacts.h"
#include "sim/devices/CrbDecoder.h"
#include "sim/devices/TisFifoDecoder.h"
#include "sim/engines/TpmNames.h"

namespace zulsim {

namespace {

struct NamedGuid {
  EFI_GUID guid;
  const char *name;
};
constexpr NamedGuid kGuidNames[] = {
    {kMasterBootModeGuid, "EFI_PEI_MASTER_BOOT_MODE_PPI"},
    {kSkipTpmStartupGuid, "Skip TPM Startup PPI"},
    {kReadOnlyVariable2Guid, "EFI_PEI_READ_ONLY_VARIABLE2_PPI"},
};

// A GUID outside the table is shown by its first three fields only, followed by "-...", which is
// enough to tell entries apart in a log.
std::string GuidName(const EFI_GUID *guid) {
  if (guid == nullptr) {
    return "(no GUID)";
  }
  for (const auto &entry : kGuidNames) {
    if (GuidEquals(entry.guid, *guid)) {
      return entry.name;
    }
  }
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-...", guid->Data1, guid->Data2, guid->Data3);
  return text;
}

namespace fifo = zulfacts::fifo;
namespace crbregs = zulfacts::crb;
namespace limits = zulfacts::limits;

std::string Hex(const std::vector<uint8_t> &bytes) {
  std::string text;
  // Room for the longest piece, a space, two digits and the terminator, as in " 80". The first
  // byte gets no space because the text is still empty then.
  char byte[4];
  for (uint8_t value : bytes) {
    std::snprintf(byte, sizeof(byte), text.empty() ? "%02X" : " %02X", value);
    text += byte;
  }
  return text;
}

// The end is exclusive. PhaseOf relies on this test before it subtracts the base, as an address
// below the window would wrap to a huge offset.
bool InWindow(uint64_t address) {
  return address >= zulfacts::kTpmWindowBase &&
         address < zulfacts::kTpmWindowBase + zulfacts::kTpmWindowSize;
}

// What each register a wait polls is read for, by interface.
struct PolledRegister {
  // Part of the lookup key along with the offset: the two interfaces lay out the same window
  // differently, so an offset alone does not identify a register.
  bool crb;
  uint64_t offset;
  const char *name;
  uint64_t limit;  // the module's limit on the polls of a wait on it
};
// The limits are compared with the number of busy-wait gaps that AccountCpu counts, not with the
// number of register reads. A change to how the module counts its waits has to be matched here, or
// timeouts will be marked wrongly.
constexpr PolledRegister kPolled[] = {
    {false, fifo::kAccess, "activeLocality (TPM_ACCESS_0)", limits::kTisLocalityWaitPolls},
    {false, fifo::kSts, "stsValid and its bit (TPM_STS_0)", limits::kTisValidWaitPolls - 1},
    {false, fifo::kBurstCountLow, "burstCount (TPM_STS_0 bytes 1-2)", limits::kTisBurstWaitPolls},
    {true, crbregs::kLocState, "locAssigned (TPM_LOC_STATE_0)", limits::kCrbLocalityWaitSteps},
    {true, crbregs::kCtrlSts, "tpmIdle (TPM_CRB_CTRL_STS_0)", limits::kCrbReadyWaitSteps},
    {true, crbregs::kCtrlReq, "cmdReady/goIdle acted on (TPM_CRB_CTRL_REQ_0)",
     limits::kCrbReadyWaitSteps},
    {true, crbregs::kCtrlStart, "START clear (TPM_CRB_CTRL_START_0)", limits::kCrbStartWaitSteps},
};

// A debug fragment that belongs to a traffic dump.
bool DumpFragment(const std::string &text) {
  // Bytes of a dump arrive as separate three-character messages such as " 80". OnDebug uses this
  // to keep those bytes and line ends from being taken for the message that ends an exchange. The
  // cast is needed because isxdigit is undefined for negative char values.
  return text == "\n" || text == "\r\n" || text.rfind("TPM Command Buffer:", 0) == 0 ||
         text.rfind("TPM Response Buffer:", 0) == 0 ||
         (text.size() == 3 && text[0] == ' ' && std::isxdigit(static_cast<unsigned char>(text[1])));
}

}  // namespace

const NameTable<ExchangePhase> &ExchangePhaseNames() {
  static constexpr Named<ExchangePhase> kPhases[] = {
      {ExchangePhase::kLocality, "locality", "locality 0 requested and granted"},
      {ExchangePhase::kCommandReady, "command ready", "the TPM brought to Ready"},
      {ExchangePhase::kSend, "send", "the command written"},
      {ExchangePhase::kWait, "wait", "the TPM executing"},
      {ExchangePhase::kReceive, "receive", "the response read"},
      {ExchangePhase::kRelease, "release", "commandReady / goIdle, locality relinquished"},
  };
  static constexpr NameTable<ExchangePhase> table(kPhases);
  return table;
}

// The callbacks hold `this`, so the recorder must stay at one address while attached, and the rig
// and the report must outlive it. The configured interface has to match the rig's device: it picks
// the decoder here, while PollName and PhaseOf ask the rig.
BootRecorder::BootRecorder(BootRig &rig, BootReport &report, FaultSchedule *faults)
    : rig_(rig), report_(report), faults_(rig.platform(), faults) {
  if (report.config.interface == TpmInterface::kFifo) {
    decoder_ = std::make_unique<TisFifoDecoder>();
  } else {
    decoder_ = std::make_unique<CrbDecoder>();
  }
  Platform &platform = rig_.platform();
  PeiFoundationSetObserver(
      platform.foundation(),
      [](VOID *context, const PEI_FOUNDATION_EVENT *event) {
        static_cast<BootRecorder *>(context)->OnFoundation(*event);
      },
      this);
  platform.set_debug_observer([this](const DebugMessage &message) { OnDebug(message); });
  platform.bus().set_observer([this](const BusAccess &access) { OnAccess(access); });
  platform.bus().set_before_access([this]() { BeforeAccess(); });
  platform.cpu().set_stall_observer([this]() { OnStall(); });
  if (rig_.engine() != nullptr) {
    rig_.engine()->set_observer([this](const TpmExchange &exchange) { OnExchange(exchange); });
  }
  // Time before the recorder was attached is not counted as busy-wait.
  cpu_from_ps_ = last_activity_ps_ = platform.clock().now_ps();
}

// Takes every callback back out; one left in place would call into a destroyed recorder if the rig
// is used further.
BootRecorder::~BootRecorder() {
  Platform &platform = rig_.platform();
  PeiFoundationSetObserver(platform.foundation(), nullptr, nullptr);
  platform.set_debug_observer(nullptr);
  platform.bus().set_observer(nullptr);
  platform.bus().set_before_access(nullptr);
  platform.cpu().set_stall_observer(nullptr);
  if (rig_.engine() != nullptr) {
    rig_.engine()->set_observer(nullptr);
  }
}

// Call it once: a second call would append the "module received the response" argument to the TPM
// spans again.
void BootRecorder::Finish() {
  const uint64_t now = rig_.platform().clock().now_ps();
  // Closing runs from the inside out: the last CPU time goes into a poll, the poll is closed, then
  // the exchange around it.
  AccountCpu(now, nullptr);
  ClosePoll();
  CloseExchange();
  BootObservation &seen = report_.observation;
  seen.traffic = decoder_->exchanges();
  seen.exchanges = StartedExchanges(seen.traffic);
  seen.dumps = dumps_.exchanges();
  seen.strays = report_.strays;
  report_.exchanges =
      AssembleExchanges(seen.traffic, *seen.dumps, exchange_failures_, report_.commands);
  // The TPM's spans learn whether the module got the response.
  size_t command = 0;
  // Done only now because OnDebug learns of a failure after OnExchange has written the span.
  // OnExchange adds one "tpm" span and one command together, so the nth such span belongs to the
  // nth command.
  for (SpanRecord &span : report_.spans) {
    if (span.category == "tpm" && command < report_.commands.size()) {
      span.args.emplace_back("module received the response",
                             report_.commands[command++].transport_failed ? "no" : "yes");
    }
  }
}

void BootRecorder::Event(const std::string &category, const std::string &text) {
  report_.events.push_back({rig_.platform().clock().now_ps(), category, text});
}

void BootRecorder::OnStall() {
  if (in_entry_) {
    ++report_.entry_stalls;
  }
  // Held until the next AccountCpu, which reports the count on the wait's span and sets it back to
  // zero.
  ++stalls_pending_;
  // Lets the faults follow virtual time during a long wait, when no register access may come to do
  // it.
  faults_.OnStall();
}

void BootRecorder::BeforeAccess() { faults_.BeforeAccess(); }

// CPU time from the end of the last access to `until_ps` is busy-wait time:
// the module executes CPUID, RDTSC and PAUSE only in StallMicroseconds. It
// is one span, a poll of what `next` reads.
void BootRecorder::AccountCpu(uint64_t until_ps, const BusAccess *next) {
  // Accesses back to back leave no gap. Returning here also keeps the unsigned difference below
  // from wrapping, and leaves an open poll as it is.
  if (until_ps <= cpu_from_ps_) {
    stalls_pending_ = 0;
    return;
  }
  // With no next access, as at a debug message or the end of the boot, the wait cannot be tied to
  // a register. It gets address 0, the name "busy-wait" and no limit, and the poll before it is
  // closed.
  const uint64_t address = next != nullptr ? next->address : 0;
  if (poll_ && (poll_->address != address || next == nullptr)) {
    ClosePoll();
  }
  if (!poll_) {
    poll_ = PollGroup{address, next != nullptr ? PollName(address) : "busy-wait", cpu_from_ps_,
                      until_ps, 0, 0, PollLimit(address)};
  }
  if (report_.config.wait_spans) {
    SpanRecord span{"busy-wait", "wait", cpu_from_ps_, until_ps, {}};
    span.args.emplace_back("stalls", std::to_string(stalls_pending_));
    span.args.emplace_back("polls", poll_->name);
    report_.spans.push_back(std::move(span));
  }
  // Each gap counts as one poll. For an access that ended at 100 us and a read that ends at 131 us
  // with 1 us latency, `until_ps` is 130 us: 30 us go to stall_ps, while the poll itself runs to
  // 131 us, the end of that read.
  ++poll_->polls;
  poll_->stall_ps += until_ps - cpu_from_ps_;
  poll_->end_ps = next != nullptr ? next->time_ps : until_ps;
  stalls_pending_ = 0;
  cpu_from_ps_ = until_ps;
}

void BootRecorder::ClosePoll() {
  if (!poll_) {
    return;
  }
  SpanRecord span{"poll " + poll_->name, "poll", poll_->start_ps, poll_->end_ps, {}};
  span.args.emplace_back("polls", std::to_string(poll_->polls));
  span.args.emplace_back("busy-wait us", std::to_string(poll_->stall_ps / 1'000'000.0));
  // A limit of 0 means that none is known, and such a poll is not marked as timed out. With a
  // limit of 5, the mark comes from the fifth gap on.
  if (poll_->limit != 0 && poll_->polls >= poll_->limit) {
    span.name += " - timed out";
    span.args.emplace_back("timed out", "yes: the module's limit is " +
                                            std::to_string(poll_->limit) + " polls");
    // Stamped with the poll's end rather than the current time, so in the event list it can come
    // after an event with a later time.
    report_.events.push_back({poll_->end_ps, "timeout", "timed out: " + poll_->name});
  }
  report_.spans.push_back(std::move(span));
  poll_.reset();
}

// The same register is polled for different bits in different steps, so the current phase is asked
// first. The table comes after, since it holds the same FIFO registers under more general names
// and would hide the special ones.
std::string BootRecorder::PollName(uint64_t address) const {
  const bool crb = rig_.crb() != nullptr;
  // A plain value beside its flag, as in PhaseOf.
  const bool in_phase = exchange_ && exchange_->phase.has_value();
  const ExchangePhase phase = in_phase ? *exchange_->phase : ExchangePhase::kLocality;
  if (!crb && address == zulfacts::TpmAddress(fifo::kSts) && in_phase) {
    switch (phase) {
      case ExchangePhase::kCommandReady: return "commandReady (TPM_STS_0)";
      case ExchangePhase::kSend: return "stsValid, then Expect (TPM_STS_0)";
      case ExchangePhase::kWait:
      case ExchangePhase::kReceive: return "stsValid, then dataAvail (TPM_STS_0)";
      default: break;
    }
  }
  if (!crb && address == zulfacts::TpmAddress(fifo::kAccess) && in_phase &&
      phase == ExchangePhase::kRelease) {
    return "activeLocality to clear (TPM_ACCESS_0)";
  }
  for (const PolledRegister &polled : kPolled) {
    if (polled.crb == crb && zulfacts::TpmAddress(polled.offset) == address) {
      return polled.name;
    }
  }
  if (address == zulfacts::TpmAddress(fifo::kAccess)) {
    return "tpmRegValidSts (TPM_ACCESS_0)";  // the entry gate's wait
  }
  char text[32];
  std::snprintf(text, sizeof(text), "0x%08llx", static_cast<unsigned long long>(address));
  return text;
}

// The answer depends on the phase as well as the address, so it is true only for the moment of the
// call. AccountCpu stores it when a poll opens, and OnAccess asks again when a poll carries over
// into a new phase.
uint64_t BootRecorder::PollLimit(uint64_t address) const {
  const bool crb = rig_.crb() != nullptr;
  for (const PolledRegister &polled : kPolled) {
    if (polled.crb == crb && zulfacts::TpmAddress(polled.offset) == address) {
      // The dataAvail wait runs valid-bit waits back to back.
      const bool data_avail = !crb && polled.offset == fifo::kSts && exchange_ &&
                              exchange_->phase == ExchangePhase::kWait;
      // Releasing, the FIFO waits for activeLocality to clear, pass by pass.
      const bool release = !crb && polled.offset == fifo::kAccess && exchange_ &&
                           exchange_->phase == ExchangePhase::kRelease;
      return data_avail ? limits::kTisDataAvailWaitPolls - 1
             : release  ? limits::kTisReleaseWaitPasses
                        : polled.limit;
    }
  }
  // Zero tells ClosePoll that there is no limit to compare with.
  return 0;
}

// The phase an access starts, if it starts one: the writes that move a
// transport from one step of the exchange to the next.
std::optional<ExchangePhase> BootRecorder::PhaseOf(const BusAccess &access) const {
  // Accesses outside the TPM window do not move an exchange, and the subtraction below needs an
  // address inside it.
  if (!InWindow(access.address)) {
    return std::nullopt;
  }
  const uint64_t offset = access.address - zulfacts::kTpmWindowBase;
  // The phase the exchange is in; a plain value beside its flag (g++ -O2 and
  // -Os take an optional copied here for one that may be read uninitialized).
  const bool in_phase = exchange_ && exchange_->phase.has_value();
  const ExchangePhase now = in_phase ? *exchange_->phase : ExchangePhase::kLocality;
  const bool waiting = in_phase && now == ExchangePhase::kWait;
  const bool after_send = in_phase && now >= ExchangePhase::kWait;
  if (rig_.crb() != nullptr) {
    if (access.is_read()) {
      // Only the first data read after START counts. Once the phase is kReceive `waiting` is
      // false, and the reads that follow start nothing.
      if (offset >= crbregs::kDataBuffer && waiting) return ExchangePhase::kReceive;
      if (offset == crbregs::kLocState && !in_phase) return ExchangePhase::kLocality;
      return std::nullopt;
    }
    // Any write here reports kLocality, even one late in the exchange; EnterPhase then refuses it
    // because a phase has already begun.
    if (offset == crbregs::kLocCtrl) return ExchangePhase::kLocality;
    // One register serves both ends of an exchange. Before START a write asks for Ready,
    // afterwards it belongs to the release, and only the current phase tells them apart.
    if (offset == crbregs::kCtrlReq) return after_send ? ExchangePhase::kRelease : ExchangePhase::kCommandReady;
    if (offset >= crbregs::kDataBuffer) return ExchangePhase::kSend;
    if (offset == crbregs::kCtrlStart) return ExchangePhase::kWait;
    return std::nullopt;
  }
  if (access.is_read()) {
    // burstCount is polled while sending too, so these reads mean kReceive only when the TPM was
    // executing just before.
    const bool reading = offset == fifo::kDataFifo || offset == fifo::kBurstCountLow;
    if (reading && waiting) return ExchangePhase::kReceive;
    return std::nullopt;
  }
  const uint8_t value = static_cast<uint8_t>(access.value);
  if (offset == fifo::kAccess) {
    // A request for use opens the exchange; any other value written to this register is taken as
    // giving the locality back.
    return value == fifo::kAccessRequestUse ? ExchangePhase::kLocality : ExchangePhase::kRelease;
  }
  if (offset == fifo::kSts && value == fifo::kStsCommandReady) {
    // commandReady is written both before the command and after the response, so the phase decides
    // as it does for the CRB.
    return after_send ? ExchangePhase::kRelease : ExchangePhase::kCommandReady;
  }
  if (offset == fifo::kSts && value == fifo::kStsGo) return ExchangePhase::kWait;
  if (offset == fifo::kDataFifo) return ExchangePhase::kSend;
  return std::nullopt;
}

bool BootRecorder::EnterPhase(ExchangePhase phase, uint64_t at_ps) {
  // The check relies on the enumerators being in the order of the exchange. PhaseOf reports kSend
  // for each data write, for example, and only the first one gets past here. Phases may be
  // skipped.
  if (!exchange_ || (exchange_->phase && *exchange_->phase >= phase)) {
    return false;  // phases only move forward
  }
  // The open poll is closed first so that its wait stays with the old phase. The old phase then
  // ends at the same time as the new one starts, which leaves no gap between their spans.
  ClosePoll();
  ClosePhase(at_ps);
  exchange_->phase = phase;
  exchange_->phase_start_ps = at_ps;
  return true;
}

// Writes the span but leaves the phase set. The caller has to replace it or drop the exchange, or
// the span would be written twice.
void BootRecorder::ClosePhase(uint64_t at_ps) {
  if (!exchange_ || !exchange_->phase) {
    return;
  }
  report_.spans.push_back({std::string(ExchangePhaseNames().Name(*exchange_->phase)), "phase",
                           exchange_->phase_start_ps, at_ps, {}});
}

void BootRecorder::CloseExchange() {
  if (!exchange_) {
    return;
  }
  // The exchange ends at its last access or message, not at the current time, so idle time after
  // it is not counted.
  ClosePhase(last_activity_ps_);
  SpanRecord span{"exchange", "exchange", exchange_->start_ps, last_activity_ps_, {}};
  // The newest dump is still this exchange's own, because OnDebug closes the exchange before it
  // feeds the next command header to dumps_.
  if (!dumps_.exchanges().empty()) {
    // What the module says it sent, as its traffic dump shows it.
    const std::vector<uint8_t> &dumped = dumps_.exchanges().back().command;
    span.name = DescribeCommand(dumped);
    span.args.emplace_back("module dumped", Hex(dumped));
    // What the bus carried since that dump began.
    const std::vector<BusExchange> &bus = decoder_->exchanges();
    // The last exchange on the bus may be an older one if the module failed before writing. It
    // counts only if it began after the dump: with 120 accesses before the dump, one whose first
    // access was 95 gives "nothing written".
    const bool written =
        !bus.empty() && bus.back().first_access >= dumps_.exchanges().back().accesses_before;
    span.args.emplace_back("module sent", written ? Hex(bus.back().command) : "nothing written");
  }
  // The index was the number of commands when the exchange opened. With two recorded then it is 2,
  // which is valid only once a third command has reached the TPM; otherwise the TPM's side is left
  // out.
  if (exchange_->command_index < report_.commands.size()) {
    const CommandRecord &command = report_.commands[exchange_->command_index];
    span.args.emplace_back("TPM received", Hex(command.command));
    span.args.emplace_back("TPM's response", Hex(command.response));
    span.args.emplace_back("response", command.response_name);
  }
  span.args.emplace_back("outcome", exchange_->failure.empty() ? "the module took the response"
                                                               : exchange_->failure);
  if (!exchange_->failure.empty()) {
    span.name += " - failed";
  }
  report_.spans.push_back(std::move(span));
  exchange_.reset();
}

// The order matters: the gap before the access is booked first, under the old phase, and only then
// may the access start a new phase.
void BootRecorder::OnAccess(const BusAccess &access) {
  if (!AccessAllowed(access)) {
    report_.strays.push_back(access);
    report_.stray_indices.push_back(rig_.platform().bus().access_count() - 1);
  }
  decoder_->OnAccess(access);
  // Keeps the values that byte-wide reads of TPM_ACCESS_0 returned while the entry point ran, in
  // the order they were read.
  if (in_entry_ && access.kind == AccessKind::kMmioRead && access.width == 1 &&
      access.address == zulfacts::TpmAddress(zulfacts::fifo::kAccess)) {
    report_.entry_access_reads.push_back(static_cast<uint8_t>(access.value));
  }
  // An access is stamped with its end, so the bus latency is taken off to find where the CPU's own
  // time stopped.
  const uint64_t start = access.time_ps - rig_.platform().bus().latency_ps();
  AccountCpu(start, &access);
  // Has to come after AccountCpu, which still needs the end of the previous access. Moving it to
  // the end of this one keeps the bus latency out of the busy-wait time.
  cpu_from_ps_ = access.time_ps;
  if (std::optional<ExchangePhase> phase = PhaseOf(access)) {
    // A wait whose first read starts the phase (the FIFO's first burstCount
    // wait of the receive) goes on polling the same register in it: one
    // wait, one poll group, counted whole against the module's limit.
    std::optional<PollGroup> same;
    if (access.is_read() && poll_ && poll_->address == access.address) {
      same = std::move(poll_);
      // Moving from an optional leaves it engaged, so without the reset EnterPhase would close the
      // moved-out poll and write a span for it.
      poll_.reset();
    }
    EnterPhase(*phase, start);
    if (same && !poll_) {
      poll_ = std::move(same);
      // The same register can have another limit in the new phase. The poll keeps its count, start
      // and name.
      poll_->limit = PollLimit(access.address);
    }
  }
  last_activity_ps_ = access.time_ps;
}

// Called by the engine with the response already known. The span's end is computed from the
// execution time and so lies ahead of the clock: a start at 5 ms with 20 ms of execution gives an
// end at 25 ms.
void BootRecorder::OnExchange(const TpmExchange &exchange) {
  CommandRecord record;
  record.command = exchange.command;
  record.response = exchange.response;
  record.name = DescribeCommand(exchange.command);
  record.response_code = TpmCode(exchange.response);
  record.response_name = DescribeResponse(exchange.response);
  record.locality = exchange.locality;
  // The command's bytes are on the bus; its tpmGo or START is being written.
  record.exchange = decoder_->exchanges().size();
  record.start_ps = rig_.platform().clock().now_ps();
  record.end_ps = record.start_ps + exchange.execution_ps;
  report_.tpm_ps += exchange.execution_ps;
  SpanRecord span{record.name, "tpm", record.start_ps, record.end_ps, {}};
  span.args.emplace_back("command", Hex(record.command));
  span.args.emplace_back("response", Hex(record.response));
  span.args.emplace_back("response code", record.response_name);
  report_.spans.push_back(std::move(span));
  Event("tpm", record.name + " -> " + record.response_name);
  // Moved in last, as the span and the event above still read from the record. Whether the module
  // got the response is filled in later by OnDebug.
  report_.commands.push_back(std::move(record));
}

// Follows the module by its own messages: the command dump's header opens an exchange, the
// response dump's header marks it as answered, and a failure message or the first text after the
// response dump closes it. Other messages before the response leave it open.
void BootRecorder::OnDebug(const DebugMessage &message) {
  report_.events.push_back({message.time_ps, "debug", message.text});
  if (message.text.rfind("TPM Command Buffer:", 0) == 0) {
    // An exchange still open when the next command starts is closed here, with its last wait
    // booked first, so that two exchanges never overlap.
    AccountCpu(message.time_ps, nullptr);
    ClosePoll();
    CloseExchange();
    // The command index is the place the TPM's next command will take in the report; the phase
    // stays empty until an access starts one.
    exchange_ = Exchange{message.time_ps, report_.commands.size(), std::nullopt, 0, "", false};
    faults_.OnCommandBegun();
  } else if (message.text.rfind("TPM Response Buffer:", 0) == 0 && exchange_) {
    exchange_->response_dumped = true;
  } else if (exchange_ && !DumpFragment(message.text) &&
             (exchange_->response_dumped ||
              message.text.find("communication Failed") != std::string::npos)) {
    // The exchange is over: it failed, or a message after its response dump.
    if (message.text.find("communication Failed") != std::string::npos) {
      // Cuts the line end off, so the text fits on one line as the outcome.
      exchange_->failure = message.text.substr(0, message.text.find_last_not_of("\r\n") + 1);
      // A failure message belongs to the exchange and extends it to this point. An ordinary
      // message after the response dump only closes it and is not counted in its time.
      last_activity_ps_ = message.time_ps;
    }
    AccountCpu(message.time_ps, nullptr);
    ClosePoll();
    CloseExchange();
  }
  if (exchange_) {
    last_activity_ps_ = message.time_ps;
  }
  // Has to follow the closing above: a new command header would otherwise become the newest dump
  // while CloseExchange still looks for the old one. The access count passed along is what
  // CloseExchange later compares with the bus.
  dumps_.Feed(message.text, rig_.platform().bus().access_count());
  // Keeps one failure text per dumped exchange. New places start empty, which means no failure,
  // and the last one belongs to the exchange being dumped.
  exchange_failures_.resize(dumps_.exchanges().size());
  // The exchange failed as the module sees it: a reported failure, or (FIFO)
  // a locality the TPM did not give back, which the response dump follows.
  std::string failure;
  if (message.text.find("communication Failed") != std::string::npos) {
    failure = message.text.substr(0, message.text.find_last_not_of("\r\n") + 1);
  } else if (message.text == "TPM Response Buffer:" && rig_.fifo() &&
             rig_.fifo()->locality_active()) {
    failure = "the TPM did not give locality 0 back";
  }
  if (failure.empty()) {
    return;
  }
  if (!exchange_failures_.empty()) {
    exchange_failures_.back() = failure;
  }
  if (!report_.commands.empty()) {
    report_.commands.back().transport_failed = true;
  }
}

// Turns the Foundation's service calls into events. Those made while in_entry_ is set, between
// dispatch and return of the entry point, also fill entry_calls; kinds without a case are ignored.
void BootRecorder::OnFoundation(const PEI_FOUNDATION_EVENT &event) {
  const std::string status = EfiStatusName(event.Status);
  const std::string injected = event.Injected ? " (injected fault)" : "";
  const uint64_t now = rig_.platform().clock().now_ps();
  switch (event.Kind) {
    case PeiEventDispatch:
      dispatch_start_ps_ = now;
      in_entry_ = true;
      Event("pei", "dispatch TxtTcgPeimEntryPoint");
      break;
    case PeiEventDispatchReturned:
      in_entry_ = false;
      report_.entry_ps = now - dispatch_start_ps_;
      report_.spans.push_back({"TxtTcgPeimEntryPoint", "pei", dispatch_start_ps_, now, {}});
      Event("pei", "entry point returned " + status);
      break;
    case PeiEventLocatePpi:
      // Only the first such call is kept. The test asks whether a status was stored, not what it
      // was, so a stored EFI_SUCCESS also counts and is not overwritten by a later call.
      if (in_entry_ && event.Guid != nullptr && GuidEquals(*event.Guid, kReadOnlyVariable2Guid) &&
          !report_.entry_calls.locate_variable_ppi) {
        report_.entry_calls.locate_variable_ppi = event.Status;
      }
      Event("pei", "LocatePpi " + GuidName(event.Guid) + " -> " + status + injected);
      break;
    case PeiEventGetVariable: {
      std::string name;
      // Keeps the low byte of each character, which is enough for the ASCII names compared below;
      // a null name becomes an empty one.
      for (const CHAR16 *c = event.Name; c != nullptr && *c != 0; ++c) {
        name += static_cast<char>(*c);
      }
      EntryCalls &calls = report_.entry_calls;
      if (in_entry_ && name == "Setup" && !calls.setup) {
        calls.setup = event.Status;
        calls.setup_size = event.ReturnedSize;
      } else if (in_entry_ && name == "CpuSetup" && !calls.cpu_setup) {
        calls.cpu_setup = event.Status;
        calls.cpu_setup_size = event.ReturnedSize;
      }
      Event("pei", "GetVariable \"" + name + "\" (buffer " + std::to_string(event.Size) +
                       " bytes) -> " + status + ", " + std::to_string(event.ReturnedSize) +
                       " bytes" + injected);
      break;
    }
    case PeiEventNotifyPpi:
      if (event.Guid != nullptr && GuidEquals(*event.Guid, kMasterBootModeGuid)) {
        // Noted whatever the status and wherever the call came from, while entry_calls takes only
        // the entry point's first attempt.
        report_.notify_requested = true;
        if (in_entry_ && !report_.entry_calls.notify) {
          report_.entry_calls.notify = event.Status;
        }
      }
      Event("pei", "NotifyPpi on " + GuidName(event.Guid) + " -> " + status + injected);
      break;
    case PeiEventNotifyCalled:
      if (GuidEquals(*event.Guid, kMasterBootModeGuid)) {
        report_.notify_ran = true;
      }
      // Kept for the span that PeiEventNotifyReturned writes, which needs this time as its start.
      notify_start_ps_ = now;
      Event("pei", "notify " + GuidName(event.Guid) + ": calling the module");
      break;
    case PeiEventNotifyReturned:
      // An exchange cannot outlast the module's callback, so whatever is open ends here, before
      // the callback's own span is added.
      AccountCpu(now, nullptr);
      ClosePoll();
      CloseExchange();
      report_.spans.push_back({"OnMasterBootModeInstalled", "pei", notify_start_ps_, now, {}});
      Event("pei", "notify returned " + status);
      break;
    case PeiEventGetBootMode:
      // The event carries the boot mode in Size; after an error it is left out of the text.
      Event("pei", "GetBootMode -> " + status + injected +
                       (EFI_ERROR(event.Status) ? "" : ", mode " + std::to_string(event.Size)));
      break;
    case PeiEventSetBootMode:
      Event("pei", "boot mode set to " + std::to_string(event.Size) +
                       (event.Size == BOOT_ON_S3_RESUME ? " (S3 resume)" : ""));
      break;
    case PeiEventInstallPpi:
      if (event.Guid != nullptr && GuidEquals(*event.Guid, kSkipTpmStartupGuid)) {
        // Stores how many exchanges the decoder had started when the PPI was requested, which
        // places the request among the TPM's traffic. It is recorded even if the installation
        // failed.
        report_.observation.skip_ppi_requests.push_back(decoder_->started());
      }
      Event("pei", "InstallPpi " + GuidName(event.Guid) + " -> " + status + injected);
      break;
  }
}

}  // namespace zulsim
