#include "sim/scenario/BootRecorder.h"

#include <cstdio>

#include "facts/PlatformFacts.h"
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

}  // namespace

BootRecorder::BootRecorder(BootRig &rig, BootReport &report)
    : rig_(rig), report_(report), responses_(report.config.interface) {
  Platform &platform = rig_.platform();
  PeiFoundationSetObserver(
      platform.foundation(),
      [](VOID *context, const PEI_FOUNDATION_EVENT *event) {
        static_cast<BootRecorder *>(context)->OnFoundation(*event);
      },
      this);
  platform.set_debug_observer([this](const DebugMessage &message) { OnDebug(message); });
  platform.bus().set_observer([this](const BusAccess &access) { OnAccess(access); });
  platform.cpu().set_stall_observer([this]() { OnStall(); });
  if (rig_.engine() != nullptr) {
    rig_.engine()->set_observer([this](const TpmExchange &exchange) { OnExchange(exchange); });
  }
}

BootRecorder::~BootRecorder() {
  Platform &platform = rig_.platform();
  PeiFoundationSetObserver(platform.foundation(), nullptr, nullptr);
  platform.set_debug_observer(nullptr);
  platform.bus().set_observer(nullptr);
  platform.cpu().set_stall_observer(nullptr);
  if (rig_.engine() != nullptr) {
    rig_.engine()->set_observer(nullptr);
  }
}

void BootRecorder::Finish() {
  CloseWait();
  BootObservation &seen = report_.observation;
  seen.exchanges = dumps_.exchanges();
  for (size_t index = 0; index < seen.exchanges.size(); ++index) {
    ObservedExchange &exchange = seen.exchanges[index];
    exchange.succeeded = exchange.response.has_value() && exchange_failures_[index].empty();
  }
  seen.strays = report_.strays;
  report_.exchanges = AssembleExchanges(seen.exchanges, responses_.responses(),
                                        exchange_failures_, report_.commands);
}

void BootRecorder::Event(const std::string &category, const std::string &text) {
  report_.events.push_back({rig_.platform().clock().now_ps(), category, text});
}

void BootRecorder::CloseWait() {
  if (!wait_open_) {
    return;
  }
  char name[64];
  std::snprintf(name, sizeof(name), "busy-wait (%llu stalls)",
                static_cast<unsigned long long>(stalls_in_wait_));
  report_.spans.push_back({name, "wait", wait_start_ps_, wait_last_ps_});
  wait_open_ = false;
}

void BootRecorder::OnStall() {
  const uint64_t now = rig_.platform().clock().now_ps();
  if (in_entry_) {
    ++report_.entry_stalls;
  }
  if (!wait_open_) {
    wait_open_ = true;
    wait_start_ps_ = now;
    stalls_in_wait_ = 0;
  }
  ++stalls_in_wait_;
  accesses_since_stall_ = 0;
  wait_last_ps_ = now;
}

void BootRecorder::OnAccess(const BusAccess &access) {
  if (!AccessAllowed(access)) {
    report_.strays.push_back(access);
    report_.stray_indices.push_back(rig_.platform().bus().access_count() - 1);
  }
  responses_.OnAccess(access, dumps_.exchanges().size());
  if (in_entry_ && access.kind == AccessKind::kMmioRead && access.width == 1 &&
      access.address == zulfacts::TpmAddress(zulfacts::fifo::kAccess)) {
    report_.entry_access_reads.push_back(static_cast<uint8_t>(access.value));
  }
  if (wait_open_) {
    wait_last_ps_ = access.time_ps;
    if (++accesses_since_stall_ > 3) {
      CloseWait();
    }
  }
}

void BootRecorder::OnExchange(const TpmExchange &exchange) {
  CommandRecord record;
  record.command = exchange.command;
  record.response = exchange.response;
  record.name = DescribeCommand(exchange.command);
  record.response_code = TpmCode(exchange.response);
  record.response_name = DescribeResponse(exchange.response);
  record.locality = exchange.locality;
  record.exchange = dumps_.exchanges().size();
  record.start_ps = rig_.platform().clock().now_ps();
  record.end_ps = record.start_ps + exchange.execution_ps;
  report_.tpm_ps += exchange.execution_ps;
  report_.spans.push_back(
      {record.name + " -> " + record.response_name, "tpm", record.start_ps, record.end_ps});
  Event("tpm", record.name + " -> " + record.response_name);
  report_.commands.push_back(std::move(record));
}

void BootRecorder::OnDebug(const DebugMessage &message) {
  report_.events.push_back({message.time_ps, "debug", message.text});
  dumps_.Feed(message.text);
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
      report_.spans.push_back({"TxtTcgPeimEntryPoint", "pei", dispatch_start_ps_, now});
      Event("pei", "entry point returned " + status);
      break;
    case PeiEventLocatePpi:
      Event("pei", "LocatePpi " + GuidName(event.Guid) + " -> " + status + injected);
      break;
    case PeiEventGetVariable: {
      std::string name;
      for (const CHAR16 *c = event.Name; c != nullptr && *c != 0; ++c) {
        name += static_cast<char>(*c);
      }
      Event("pei", "GetVariable \"" + name + "\" (buffer " + std::to_string(event.Size) +
                       " bytes) -> " + status + ", " + std::to_string(event.ReturnedSize) +
                       " bytes" + injected);
      break;
    }
    case PeiEventNotifyPpi:
      if (event.Guid != nullptr && GuidEquals(*event.Guid, kMasterBootModeGuid)) {
        report_.notify_requested = true;
      }
      Event("pei", "NotifyPpi on " + GuidName(event.Guid) + " -> " + status + injected);
      break;
    case PeiEventNotifyCalled:
      if (GuidEquals(*event.Guid, kMasterBootModeGuid)) {
        report_.notify_ran = true;
      }
      notify_start_ps_ = now;
      Event("pei", "notify " + GuidName(event.Guid) + ": calling the module");
      break;
    case PeiEventNotifyReturned:
      CloseWait();
      report_.spans.push_back({"OnMasterBootModeInstalled", "pei", notify_start_ps_, now});
      Event("pei", "notify returned " + status);
      break;
    case PeiEventGetBootMode:
      Event("pei", "GetBootMode -> " + status + injected +
                       (EFI_ERROR(event.Status) ? "" : ", mode " + std::to_string(event.Size)));
      break;
    case PeiEventSetBootMode:
      Event("pei", "boot mode set to " + std::to_string(event.Size) +
                       (event.Size == BOOT_ON_S3_RESUME ? " (S3 resume)" : ""));
      break;
    case PeiEventInstallPpi:
      if (event.Guid != nullptr && GuidEquals(*event.Guid, kSkipTpmStartupGuid)) {
        report_.observation.skip_ppi_requests.push_back(dumps_.exchanges().size());
      }
      Event("pei", "InstallPpi " + GuidName(event.Guid) + " -> " + status + injected);
      break;
  }
}

}  // namespace zulsim
