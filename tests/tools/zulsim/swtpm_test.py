"""zulsim --engine swtpm: the same report as the in-process libtpms engine,
and a boot from a team's own TPM state (--tpm-state-dir), which it never
writes."""
import hashlib
import os
import subprocess
import unittest

from zulsim_run import ToolTest, run, run_json


class SameReportAsLibtpms(ToolTest):
    CASES = [
        ["boot"],
        ["boot", "--interface", "fifo", "--tpm-state", "started"],
        ["boot", "--interface", "ptt", "--boot-mode", "s3", "--tpm-state", "s3-saved"],
        ["boot", "--interface", "crb", "--boot-mode", "s3", "--tpm-state", "s3-lost"],
        ["boot", "--tpm", "1.2", "--interface", "fifo", "--boot-mode", "s3", "--tpm-state", "s3-saved"],
        ["boot", "--tpm", "1.2", "--interface", "fifo", "--tpm-state", "failed"],
    ]

    def test_diff_finds_no_difference(self):
        for args in self.CASES:
            with self.subTest(" ".join(args)):
                for engine in ("libtpms", "swtpm"):
                    status, out, err = run(*args, "--engine", engine, "--json")
                    self.assertEqual(status, 0, err)
                    with open(self.path(engine + ".json"), "w") as file:
                        file.write(out)
                self.assertEqual(run("diff", "--ignore-setting", "engine",
                                     self.path("libtpms.json"), self.path("swtpm.json")),
                                 (0, "", ""))

    def test_a_state_swtpm_cannot_reach_is_refused(self):
        self.assertRefused(["boot", "--engine", "swtpm", "--tpm-state", "failed"],
                           "--tpm-state failed does not apply to --engine swtpm")
        _, matrix = run_json("matrix", "--engine", "swtpm", "--tpm-state", "failed")
        self.assertEqual(matrix["summary"], {"rows": 8, "booted": 2, "skipped": 6, "broken": 0})


def files(directory):
    """Each file of DIRECTORY with the SHA-256 of its bytes."""
    digests = {}
    for name in os.listdir(directory):
        with open(os.path.join(directory, name), "rb") as file:
            digests[name] = hashlib.sha256(file.read()).hexdigest()
    return digests


class ATeamsOwnTpmState(ToolTest):
    def setUp(self):
        super().setUp()
        # A TPM 2.0 manufactured by swtpm_setup with the SHA-256 bank only.
        self.state = self.path("state")
        os.mkdir(self.state)
        subprocess.run(["swtpm_setup", "--tpm2", "--tpmstate", self.state, "--overwrite",
                        "--pcr-banks", "sha256"], check=True, capture_output=True)

    def test_the_boot_starts_from_it_and_leaves_it_as_it_was(self):
        before = files(self.state)
        status, own = run_json("boot", "--engine", "swtpm", "--tpm-state", "started",
                               "--tpm-state-dir", self.state)
        self.assertEqual(status, 0)
        self.assertEqual(files(self.state), before)
        self.assertEqual(own["configuration"]["tpm_state_dir"], self.state)
        self.assertTrue(own["replay"].endswith(" --engine swtpm --tpm-state-dir " + self.state))
        _, manufactured = run_json("boot", "--engine", "swtpm", "--tpm-state", "started")
        # The probe reads PCR 0 of the SHA-1 bank, which this TPM does not have:
        # an empty selection comes back where a newly manufactured one gives a digest.
        self.assertNotEqual(own["commands"][0]["received"], manufactured["commands"][0]["received"])
        self.assertEqual(own["commands"][0]["response_code"], 0)
        self.assertTrue(own["skip_tpm_startup_ppi"])

    def test_a_state_directory_needs_the_swtpm_engine(self):
        self.assertRefused(["boot", "--tpm-state-dir", self.state], "--tpm-state-dir needs --engine swtpm")
        self.assertRefused(["boot", "--engine", "swtpm", "--tpm-state-dir", self.path("none")],
                           "is not a directory")


if __name__ == "__main__":
    unittest.main()
