"""ovmf/run's S3 traffic check on fabricated swtpm logs: a Startup the module
sends beyond the first boot's commands is refused although the guest's own
commands follow it, and the guest's commands alone are not."""
import importlib.machinery
import importlib.util
import os
import unittest

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
RUNNER = os.path.join(SOURCE, "ovmf", "run")


def load_runner():
    loader = importlib.machinery.SourceFileLoader("ovmf_run", RUNNER)
    spec = importlib.util.spec_from_loader("ovmf_run", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


run = load_runner()

# TPM 2.0 commands and responses as swtpm logs them (hex).
PROBE = ("80 01 00 00 00 0A 00 00 01 81", "80 01 00 00 00 0A 00 00 01 01")  # -> TPM_RC_FAILURE
PCR_READ = "80 01 00 00 00 1A 00 00 01 7E 00 00 00 02 00 04 03 01 00 00 00 0B 03 01 00 00"
STARTUP_CLEAR = "80 01 00 00 00 0C 00 00 01 44 00 00"
STARTUP_STATE = "80 01 00 00 00 0C 00 00 01 44 00 01"
SHUTDOWN_STATE = "80 01 00 00 00 0C 00 00 01 45 00 01"
SHUTDOWN_CLEAR = "80 01 00 00 00 0C 00 00 01 45 00 00"
SELF_TEST = "80 01 00 00 00 0B 00 00 01 43 00"
GET_CAPABILITY = "80 01 00 00 00 16 00 00 01 7A 00 00 00 06 00 00 01 29 00 00 00 01"
RC_SUCCESS = "80 01 00 00 00 0A 00 00 00 00"
RC_INITIALIZE = "80 01 00 00 00 0A 00 00 01 00"
CAPABILITY_ANSWER = ("80 01 00 00 00 1B 00 00 00 00 01 00 00 00 06 00 00 00 01 00 00 01 29 00 "
                     "00 00 6E")

FIRST_BOOT = [PROBE, (PCR_READ, RC_INITIALIZE), (STARTUP_CLEAR, RC_SUCCESS)]
GUEST = [(GET_CAPABILITY, CAPABILITY_ANSWER), (SELF_TEST, RC_SUCCESS)]
SUSPEND = [(SHUTDOWN_STATE, RC_SUCCESS)]
RESUME = [(PCR_READ, RC_INITIALIZE), (STARTUP_STATE, RC_SUCCESS)]
POWER_OFF = [(SHUTDOWN_CLEAR, RC_SUCCESS)]


def swtpm_log(exchanges):
    """A level-20 swtpm log of EXCHANGES: each command a SWTPM_IO_Read, its
    response a SWTPM_IO_Write, 16 bytes a line, between control-channel
    lines as QEMU's own."""
    lines = [" Ctrl Cmd: length 4", " 00 00 00 10 ", " Ctrl Rsp: length 4", " 00 00 00 00 "]
    for command, response in exchanges:
        for kind, data in (("Read", command), ("Write", response)):
            octets = data.split()
            lines.append(f" SWTPM_IO_{kind}: length {len(octets)}")
            lines += [" " + " ".join(octets[i:i + 16]) + " " for i in range(0, len(octets), 16)]
    return "\n".join(lines) + "\n"


def problems_of(exchanges):
    scenario = run.SCENARIOS["s3-resume-tis-tpm20"]
    return run.s3_traffic_problems(scenario, run.tpm_exchanges(swtpm_log(exchanges)))


class S3TrafficCheck(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("the module's commands on both boots and the guest's between them",
             FIRST_BOOT + GUEST + SUSPEND + RESUME + GUEST + POWER_OFF, []),
            ("a second Startup(CLEAR) on the first boot, the guest's commands after it",
             FIRST_BOOT + [(STARTUP_CLEAR, RC_INITIALIZE)] + GUEST + SUSPEND + RESUME + POWER_OFF,
             ["TPM command 4 after the first boot's is a Startup: 80 01 00 00 00 0C 00 00 01 44 "
              "00 00"]),
            ("a Startup(STATE) among the guest's commands before its suspend",
             FIRST_BOOT + GUEST + [(STARTUP_STATE, RC_INITIALIZE)] + SUSPEND + RESUME,
             ["TPM command 6 after the first boot's is a Startup: 80 01 00 00 00 0C 00 00 01 44 "
              "00 01"]),
            ("a second Startup(CLEAR) on the first boot and no suspend",
             FIRST_BOOT + [(STARTUP_CLEAR, RC_INITIALIZE)] + GUEST,
             ["TPM command 4 after the first boot's is a Startup: 80 01 00 00 00 0C 00 00 01 44 "
              "00 00",
              "the guest never sent TPM2_Shutdown(STATE): no suspend reached the TPM"]),
            ("a Startup(CLEAR) after the resume's commands",
             FIRST_BOOT + GUEST + SUSPEND + RESUME + [(STARTUP_CLEAR, RC_INITIALIZE)],
             ["TPM command 9 after the resume is a Startup: 80 01 00 00 00 0C 00 00 01 44 00 00"]),
        ]
        for name, exchanges, expected in cases:
            with self.subTest(name):
                self.assertEqual(problems_of(exchanges), expected)

    def test_the_log_reads_back_as_written(self):
        # The fabricated log goes through the runner's own reader: a log that
        # read back as nothing would leave the cases above judging no traffic.
        exchanges = FIRST_BOOT + GUEST
        self.assertEqual(run.tpm_exchanges(swtpm_log(exchanges)), exchanges)


if __name__ == "__main__":
    unittest.main()
