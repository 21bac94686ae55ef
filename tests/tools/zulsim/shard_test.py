"""A soak split into shards (soak --shard I/N) and joined again (zulsim merge)
gives byte for byte the unsharded soak's JSON report and JUnit XML; a shard
run with several jobs prints what one job prints; bad shards and shard sets
that are not one soak's whole set are refused in one line, exit 2."""
import json
import unittest
import xml.etree.ElementTree as ElementTree

from zulsim_run import ToolTest, run, schema_errors

# tpm.reset-after-boot breaks ppi-implies-started in the boots it applies to:
# the shards hold failures to join, and the soak exits 1.
SOAK = ["soak", "--boots", "23", "--seed", "11", "--fault", "tpm.reset-after-boot"]


class ShardedSoak(ToolTest):
    @classmethod
    def setUpClass(cls):
        import tempfile
        cls._files = tempfile.TemporaryDirectory()
        cls.files = cls._files.name
        cls.whole = cls.soak(SOAK, "whole")
        cls.shards = [cls.soak(SOAK + ["--shard", f"{i}/3"], f"shard{i}") for i in range(3)]

    @classmethod
    def tearDownClass(cls):
        cls._files.cleanup()

    @classmethod
    def soak(cls, args, name):
        """Runs a soak with --json and --junit; returns (status, json path, xml path)."""
        json_path, xml_path = f"{cls.files}/{name}.json", f"{cls.files}/{name}.xml"
        status, out, err = run(*args, "--json", "--junit", xml_path)
        with open(json_path, "w") as out_file:
            out_file.write(out)
        return status, json_path, xml_path

    def merge(self, *paths):
        return run("merge", *paths)

    @staticmethod
    def read(path):
        with open(path) as text:
            return text.read()

    def test_three_shards_merge_into_the_whole_soak(self):
        self.assertEqual(self.whole[0], 1)
        whole = json.loads(self.read(self.whole[1]))
        self.assertGreater(whole["broken_boots"], 0)  # there are failures to join
        status, merged, err = self.merge(*(shard[1] for shard in reversed(self.shards)))
        self.assertEqual((status, err), (1, ""))
        self.assertEqual(merged, self.read(self.whole[1]))
        self.assertEqual(schema_errors(json.loads(merged)), [])
        status, merged_xml, err = self.merge(*(shard[2] for shard in self.shards))
        self.assertEqual((status, err), (1, ""))
        self.assertEqual(merged_xml, self.read(self.whole[2]))

    def test_each_shard_runs_its_boots_only(self):
        boots = []
        for index, (status, json_path, xml_path) in enumerate(self.shards):
            document = json.loads(self.read(json_path))
            self.assertEqual(schema_errors(document), [])
            self.assertEqual(document["boots"], 23)
            # 23 boots over 3 shards: boots 0, 3, ..., 21 (8), 1, ..., 22 (8), 2, ..., 20 (7).
            self.assertEqual(document["shard"],
                             {"index": index, "count": 3, "boots_run": [8, 8, 7][index]})
            self.assertEqual(sum(document["plans"].values()), [8, 8, 7][index])
            self.assertEqual(status, 1 if document["broken_boots"] else 0)
            for failure in document["failures"]:
                self.assertEqual(failure["boot"] % 3, index)
            suite = ElementTree.parse(xml_path).getroot().find("testsuite")
            names = [case.get("name") for case in suite.findall("testcase")]
            numbers = [int(name.split(":")[0].split()[1]) for name in names]
            self.assertEqual(numbers, list(range(index, 23, 3)))
            boots += numbers
            properties = {p.get("name"): p.get("value") for p in suite.find("properties")}
            self.assertEqual(properties["shard"], f"{index}/3")
        self.assertEqual(sorted(boots), list(range(23)))

    def test_a_shard_with_jobs_prints_what_one_job_prints(self):
        status, json_path, xml_path = self.soak(SOAK + ["--shard", "1/3", "--jobs", "3"], "jobs")
        self.assertEqual(status, self.shards[1][0])
        self.assertEqual(self.read(json_path), self.read(self.shards[1][1]))
        self.assertEqual(self.read(xml_path), self.read(self.shards[1][2]))

    def test_bad_shards_are_refused(self):
        for shard, message in [("3/3", "zulsim: --shard (I of I/N): '3' is not in range 0 to 2\n"),
                               ("0/0", "zulsim: --shard (N of I/N): '0' is not in range 1 to 1024\n"),
                               ("x", "zulsim: --shard: 'x' is not I/N (shard I of N, from 0)\n"),
                               ("1/x", "zulsim: --shard (N of I/N): 'x' is not a number (decimal, "
                                       "or hexadecimal with 0x)\n")]:
            status, out, err = run("soak", "--boots", "3", "--shard", shard)
            self.assertEqual((status, out, err), (2, "", message), shard)

    def test_merges_that_are_not_one_soaks_shards_are_refused(self):
        other_seed = self.soak(["soak", "--boots", "23", "--seed", "12", "--fault",
                                "tpm.reset-after-boot", "--shard", "1/3"], "seed12")
        other_count = self.soak(SOAK + ["--shard", "0/2"], "count2")
        no_fault = self.soak(["soak", "--boots", "23", "--seed", "11", "--shard", "1/3"], "nofault")
        fifo_only = self.soak(SOAK + ["--interface", "fifo", "--shard", "1/3"], "fifo")
        s0, s1, s2 = (shard[1] for shard in self.shards)
        x0, x1, x2 = (shard[2] for shard in self.shards)
        cases = [
            ([s0, other_seed[1], s2], "are shards of different soaks: --seed 11 and 12"),
            ([x0, other_seed[2], x2], "are shards of different soaks: seed '11' and '12'"),
            ([s0, no_fault[1], s2], "are shards of different soaks: --fault"),
            ([x0, no_fault[2], x2], "are shards of different soaks: faults 'tpm.reset-after-boot' and ''"),
            ([s0, fifo_only[1], s2], "are shards of different soaks: the filters (--tpm, "
                                     "--interface, --boot-mode, --tpm-state)"),
            ([x0, fifo_only[2], x2], "are shards of different soaks: filters"),
            ([other_count[1], s1, s2], "shards of different counts: 0/2 in"),
            ([s0, s1], "shard 2/3 is missing"),
            ([x1, x2], "shard 0/3 is missing"),
            ([s0, s1, s1, s2], "shard 1/3 given twice"),
            ([s0, x1, s2], "JSON reports and JUnit files cannot be merged together"),
            ([self.whole[1]], "is a whole soak's report, not a shard's"),
            ([self.whole[2]], "is a whole soak's JUnit XML, not a shard's"),
            ([self.path("missing.json")], "cannot read"),
        ]
        for paths, message in cases:
            status, out, err = self.merge(*paths)
            self.assertEqual((status, out), (2, ""), message)
            self.assertIn(message, err)
            self.assertEqual(err.count("\n"), 1, err)
            self.assertTrue(err.startswith("zulsim: "), err)

    def test_a_report_that_is_no_shard_report_is_refused(self):
        for name, text, message in [
                ("text", "hello\n", "is neither a soak's JSON report nor its JUnit XML"),
                ("boot", json.dumps({"kind": "boot", "schema_version": 1}),
                 "is not a soak report of schema version 2"),
                ("broken", "{", "is not a JSON document"),
                ("other", "<testsuites><testsuite name=\"x\"/></testsuites>",
                 "is not a soak's JUnit XML"),
                ("markup", "<testsuites><testsuite name=\"zulsim.soak\">", "is not zulsim's JUnit XML")]:
            path = self.path(name)
            with open(path, "w") as out_file:
                out_file.write(text)
            status, out, err = self.merge(path)
            self.assertEqual((status, out), (2, ""), name)
            self.assertIn(message, err, name)
            self.assertEqual(err.count("\n"), 1, err)


if __name__ == "__main__":
    unittest.main()
