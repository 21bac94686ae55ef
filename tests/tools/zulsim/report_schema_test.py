"""zulsim's JSON reports: every kind of real output fits the schema in
tools/zulsim/report.schema.json, documents that break it are refused by it,
and the fields tell the outcomes of a boot apart."""
import copy
import unittest

from zulsim_run import ToolTest, run, run_json, schema_errors


class RealOutputsFitTheSchema(ToolTest):
    CASES = [
        ("default boot", ["boot"]),
        ("FIFO boot with its trace", ["boot", "--interface", "fifo", "--trace"]),
        ("no TPM", ["boot", "--tpm", "none"]),
        ("module kept inactive", ["boot", "--setup-activation", "0"]),
        ("short responses", ["boot", "--interface", "fifo", "--fault", "fifo.response-short"]),
        ("a broken invariant", ["boot", "--fault", "tpm.reset-after-boot"], 1),
        ("commands that never reach the TPM", ["boot", "--fault", "crb.cmd-ready-stuck"]),
        ("wall time asked for", ["boot", "--wall-time"]),
        ("matrix", ["matrix"]),
        ("matrix with skipped rows", ["matrix", "--fault", "fifo.vanish", "--wall-time"]),
        ("soak", ["soak", "--boots", "3", "--seed", "2"]),
        ("soak with failures", ["soak", "--boots", "3", "--fault", "tpm.reset-after-boot"], 1),
    ]

    def test_each_output_validates(self):
        for name, args, *status in self.CASES:
            with self.subTest(name):
                _, document = run_json(*args, status=(status or [0])[0])
                self.assertEqual(schema_errors(document), [])
                self.assertEqual(document["schema_version"], 2)
                self.assertEqual(document["kind"], args[0])


class BrokenDocumentsAreRefused(ToolTest):
    """Each mutation of a real report breaks one rule of the schema."""

    @classmethod
    def setUpClass(cls):
        _, cls.boot = run_json("boot", "--interface", "fifo")
        _, cls.matrix = run_json("matrix", "--fault", "fifo.vanish", "--tpm-state", "fresh")

    def mutated(self, document, change):
        copied = copy.deepcopy(document)
        change(copied)
        return copied

    def test_each_mutation_is_refused(self):
        skipped_row = next(i for i, r in enumerate(self.matrix["rows"]) if r["skipped"])
        mutations = [
            ("no commands", self.boot, lambda d: d.pop("commands")),
            ("another schema version", self.boot, lambda d: d.update(schema_version=1)),
            ("unknown kind", self.boot, lambda d: d.update(kind="reboot")),
            ("a field nobody documented", self.boot, lambda d: d.update(extra=1)),
            ("a message without its level", self.boot, lambda d: d["messages"][0].pop("level")),
            ("bytes in lower case", self.boot,
             lambda d: d["commands"][0].update(sent=d["commands"][0]["sent"].lower())),
            ("startup form not a form", self.boot, lambda d: d.update(startup_form="WARM")),
            ("a violation with an unknown id", self.boot,
             lambda d: d["violations"].append({"id": "no-such-rule", "message": "x"})),
            ("a trace entry of 3 bytes", self.boot,
             lambda d: d.update(trace=[{"index": 0, "time_us": 0, "kind": "mmio-read", "width": 3,
                                        "address": 0, "value": 0, "stray": False}])),
            ("a skipped row with an outcome", self.matrix,
             lambda d: d["rows"][skipped_row].update(skip_tpm_startup_ppi=True)),
            ("a booted row without its verdict", self.matrix,
             lambda d: next(r for r in d["rows"] if not r["skipped"]).pop("violations")),
        ]
        for name, document, change in mutations:
            with self.subTest(name):
                self.assertEqual(schema_errors(document), [])
                self.assertNotEqual(schema_errors(self.mutated(document, change)), [])


class OutcomesAreToldApart(ToolTest):
    FIELDS = ["tpm_present", "module_active", "startup_sent", "startup_form", "startup_accepted",
              "tpm_started", "skip_tpm_startup_ppi"]
    CASES = [
        ("no TPM", ["--tpm", "none"], [False, False, False, None, False, None, False]),
        ("module inactive", ["--setup-activation", "0"], [True, False, False, None, False, False, False]),
        ("started before", ["--tpm-state", "started"], [True, True, False, None, False, True, True]),
        ("Startup(CLEAR) accepted", [], [True, True, True, "CLEAR", True, True, True]),
        ("Startup refused", ["--tpm-state", "failed"], [True, True, True, "CLEAR", False, False, False]),
        ("S3 resume", ["--boot-mode", "s3", "--tpm-state", "s3-saved"],
         [True, True, True, "STATE", True, True, True]),
        # The TPM executes the Startup, but the module gets 6 bytes of each answer.
        ("Startup answered short", ["--interface", "fifo", "--fault", "fifo.response-short"],
         [True, True, True, "CLEAR", False, True, False]),
    ]

    def test_each_outcome(self):
        for name, args, expected in self.CASES:
            with self.subTest(name):
                _, report = run_json("boot", *args)
                self.assertEqual([report[field] for field in self.FIELDS], expected)


class CommandsAsTheModuleAndTheTpmSawThem(ToolTest):
    def test_a_short_response_shows_what_the_module_got_and_what_the_tpm_said(self):
        _, report = run_json("boot", "--interface", "fifo", "--fault", "fifo.response-short")
        probe = report["commands"][0]
        self.assertEqual(probe["name"], "TPM2_PCR_Read")
        self.assertTrue(probe["reached_tpm"])
        self.assertEqual(probe["received"], "80 01 00 00 00 0A")
        self.assertEqual(probe["received_length"], 6)
        self.assertIsNone(probe["response_code"])
        self.assertFalse(probe["module_took_response"])
        self.assertEqual(probe["failure"], "the module did not take the 6 bytes it received")
        self.assertEqual(probe["tpm"]["response"], "80 01 00 00 00 0A 00 00 01 00")
        self.assertEqual(probe["tpm"]["response_code"], 0x100)

    def test_a_good_exchange_holds_the_same_bytes_on_both_sides(self):
        _, report = run_json("boot")
        startup = report["commands"][1]
        self.assertEqual(startup["sent"], "80 01 00 00 00 0C 00 00 01 44 00 00")
        self.assertEqual(startup["tpm"]["command"], startup["sent"])
        self.assertEqual(startup["received"], "80 01 00 00 00 0A 00 00 00 00")
        self.assertEqual(startup["tpm"]["response"], startup["received"])
        self.assertEqual(startup["response_code"], 0)
        self.assertTrue(startup["module_took_response"])
        self.assertIsNone(startup["failure"])

    def test_a_command_that_never_reaches_the_tpm(self):
        # cmdReady never comes: the module never writes START.
        _, report = run_json("boot", "--fault", "crb.cmd-ready-stuck", "--bus-latency-ns", "0")
        probe = report["commands"][0]
        self.assertFalse(probe["reached_tpm"])
        self.assertIsNone(probe["tpm"])
        self.assertIsNone(probe["received"])
        self.assertFalse(probe["module_took_response"])


class MessagesAreWholeWithTheirLevel(ToolTest):
    def test_the_default_boot_messages(self):
        _, report = run_json("boot")
        lines = [(m["level_name"], m["text"]) for m in report["messages"]]
        self.assertEqual(lines[:6], [
            ("info", "TPM Command Buffer:"),
            ("info", " 80 01 00 00 00 1A 00 00 01 7E 00 00 00 02 00 04"),
            ("info", " 03 01 00 00 00 0B 03 01 00 00"),
            ("info", "TPM Response Buffer:"),
            ("info", " 80 01 00 00 00 0A 00 00 01 00"),
            ("error", "[122]: The TPM20 device did not execute Startup."),
        ])
        self.assertEqual(report["messages"][5]["level"], 0x80000000)
        self.assertEqual(report["messages"][0]["level"], 0x40)

    def test_a_message_with_a_blank_after_its_line_end(self):
        _, report = run_json("boot", "--tpm", "none")
        self.assertEqual([m["text"] for m in report["messages"]], ["[346] No TPM Device Detected"])


class NothingVariesFromRunToRun(ToolTest):
    def test_two_runs_print_the_same_bytes(self):
        for args in (["boot", "--json"], ["matrix", "--json", "--tpm-state", "fresh"], ["matrix"]):
            with self.subTest(" ".join(args)):
                first, again = run(*args), run(*args)
                self.assertEqual(first[0], 0, first[2])
                self.assertEqual(first[:2], again[:2])

    def test_wall_time_only_on_request(self):
        self.assertNotIn("wall_seconds", run_json("boot")[1])
        self.assertIn("wall_seconds", run_json("boot", "--wall-time")[1])
        status, out, _ = run("matrix", "--tpm-state", "fresh")
        self.assertEqual(status, 0)
        self.assertNotIn("wall time", out)


if __name__ == "__main__":
    unittest.main()
