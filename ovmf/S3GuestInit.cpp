// The whole user space of the Linux guest of the OVMF S3 scenario: the
// initramfs's /init, linked statically. It has the kernel suspend to RAM
// (ACPI S3) with the RTC set to wake the machine a few seconds later, says
// on the console when it suspends and when it has resumed, and powers the
// machine off. The kernel's TPM driver sends TPM2_Shutdown(STATE) on the way
// down; what the firmware sends on the way back up is what the scenario
// judges.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr const char *WAKE_ALARM = "/sys/class/rtc/rtc0/wakealarm";
constexpr const char *WAKE_AFTER_S = "+3";
constexpr const char *POWER_STATE = "/sys/power/state";

void Say(const char *Text) {
  // The console is init's standard output; nothing to do if it is gone.
  (void)!write(STDOUT_FILENO, Text, std::strlen(Text));
}

bool Put(const char *Path, const char *Text) {
  int Fd = open(Path, O_WRONLY);
  if (Fd < 0) {
    return false;
  }
  bool Written = write(Fd, Text, std::strlen(Text)) == static_cast<ssize_t>(std::strlen(Text));
  return close(Fd) == 0 && Written;
}

}  // namespace

int main() {
  if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
    Say("ZULS3 cannot mount /sys\n");
  } else if (!Put(WAKE_ALARM, WAKE_AFTER_S)) {
    Say("ZULS3 cannot set the RTC wake alarm\n");
  } else {
    Say("ZULS3 suspending\n");
    // Returns once the machine has resumed (or failed to suspend).
    Say(Put(POWER_STATE, "mem") ? "ZULS3 resumed\n" : "ZULS3 suspend refused\n");
  }
  sync();
  reboot(RB_POWER_OFF);
  return 1;
}
