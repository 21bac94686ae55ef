// zulsim: boots ZulTxtTcgPeim on the simulated platform and shows what it did.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/FixedTpmWindow.h"
#include "sim/Platform.h"

namespace {

std::string Narrow(const CHAR16 *name) {
  std::string text;
  for (; name != nullptr && *name != 0; ++name) {
    text += static_cast<char>(*name);
  }
  return text;
}

struct Printer {
  zulsim::Platform *platform;
  void Event(const PEI_FOUNDATION_EVENT &event) {
    double us = static_cast<double>(platform->clock().now_ps()) / 1e6;
    switch (event.Kind) {
      case PeiEventDispatch: std::printf("%12.3f us  dispatch entry point\n", us); break;
      case PeiEventDispatchReturned:
        std::printf("%12.3f us  entry point returned 0x%llx\n", us,
                    static_cast<unsigned long long>(event.Status));
        break;
      case PeiEventGetVariable:
        std::printf("%12.3f us  GetVariable \"%s\" size %llu -> status 0x%llx, %llu bytes\n", us,
                    Narrow(event.Name).c_str(), static_cast<unsigned long long>(event.Size),
                    static_cast<unsigned long long>(event.Status),
                    static_cast<unsigned long long>(event.ReturnedSize));
        break;
      case PeiEventNotifyPpi:
        std::printf("%12.3f us  NotifyPpi -> status 0x%llx\n", us,
                    static_cast<unsigned long long>(event.Status));
        break;
      default: break;
    }
  }
};

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"zulsim: boot the ZulTxtTcgPeim module on the simulated platform"};
  app.require_subcommand(1);
  CLI::App *boot = app.add_subcommand("boot", "Boot the module once and report what it decided");
  int activation = 1;
  int wait_bypass = 0;
  std::vector<std::string> access_text = {"0x80"};
  boot->add_option("--setup-activation", activation, "Setup byte 8 (0: module inactive)")
      ->check(CLI::Range(0, 255));
  boot->add_option("--wait-bypass", wait_bypass, "CpuSetup byte 151 (non-zero: no wait)")
      ->check(CLI::Range(0, 255));
  boot->add_option("--access", access_text,
                   "Values TPM_ACCESS_0 reads, in order; the last repeats (e.g. 0x81)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &help) {
    return app.exit(help);
  } catch (const CLI::ParseError &error) {
    std::fprintf(stderr, "zulsim: %s\n", error.what());
    return 2;
  }

  std::vector<uint8_t> access;
  for (const std::string &value : access_text) {
    try {
      size_t used = 0;
      unsigned long parsed = std::stoul(value, &used, 0);
      if (used != value.size() || parsed > 0xFF) {
        throw std::out_of_range(value);
      }
      access.push_back(static_cast<uint8_t>(parsed));
    } catch (const std::exception &) {
      std::fprintf(stderr, "zulsim: --access: '%s' is not a byte value\n", value.c_str());
      return 2;
    }
  }

  zulsim::Platform platform;
  zulsim::FixedTpmWindow window(access);
  platform.bus().MapMmio(zulsim::kTpmWindowBase, zulsim::kTpmWindowSize, &window);
  platform.SetSetupVariable(static_cast<uint8_t>(activation));
  platform.SetCpuSetupVariable(static_cast<uint8_t>(wait_bypass));
  platform.bus().set_tracing(true);
  Printer printer{&platform};
  PeiFoundationSetObserver(
      platform.foundation(),
      [](VOID *context, const PEI_FOUNDATION_EVENT *event) {
        static_cast<Printer *>(context)->Event(*event);
      },
      &printer);
  platform.set_debug_observer([&](const zulsim::DebugMessage &message) {
    std::printf("%12.3f us  debug: %s\n", static_cast<double>(message.time_ps) / 1e6,
                message.text.c_str());
  });

  EFI_STATUS status = platform.DispatchModule();
  std::vector<std::string> reads;
  for (const zulsim::BusAccess &access_record : platform.bus().trace()) {
    if (access_record.address == zulsim::kTpmWindowBase && access_record.is_read()) {
      char text[8];
      std::snprintf(text, sizeof(text), "0x%02x", access_record.value);
      reads.emplace_back(text);
    }
  }
  std::printf("\nverdict\n");
  std::printf("  entry status:            0x%llx\n", static_cast<unsigned long long>(status));
  std::printf("  TPM_ACCESS_0 reads:      %zu", reads.size());
  for (size_t i = 0; i < reads.size() && i < 4; ++i) {
    std::printf(" %s", reads[i].c_str());
  }
  std::printf("%s\n", reads.size() > 4 ? " ..." : "");
  std::printf("  stalls (1000 us each):   %llu\n",
              static_cast<unsigned long long>(platform.cpu().leaf15_count()));
  std::printf("  virtual time:            %.3f us\n",
              static_cast<double>(platform.clock().now_ps()) / 1e6);
  std::printf("  boot-mode notification:  %s\n",
              platform.NotifyRegistered(zulsim::kMasterBootModeGuid) ? "registered"
                                                                      : "not registered");
  return 0;
}
