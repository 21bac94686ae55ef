"""fwvol patch refuses what it cannot do, or what is not sound, with one line
and without writing anything: images that are not volumes, truncated, with a
checksum that does not add up or LZMA data that does not decode; GUIDs that
are not there; files that do not fit or are there already."""
import struct
import unittest

from judges import MODULE_FFS, MODULE_GUID, OVMF_CODE, OVMF_PEI_VOLUME, ToolTest, guid_bytes, need

from fwvollib import ffs

# Debian's image: its first volume's header; the file that holds the
# compressed section at 0x78, whose GUID-defined section starts at 0x90 and
# whose LZMA data (13-byte header first) starts at 0xA8.
VOLUME_CHECKSUM = 0x32
FILE_HEADER_CHECKSUM = 0x78 + 16
LZMA_SIZE_FIELD = 0xA8 + 5


class Refusals(ToolTest):
    def setUp(self):
        super().setUp()
        need(OVMF_CODE, "bash scripts/install-deps.sh installs ovmf")
        self.stock = self.read(OVMF_CODE)

    def doctored(self, name, offset, value=None, xor=None):
        data = bytearray(self.stock)
        if xor is not None:
            data[offset] ^= xor
        else:
            data[offset:offset + len(value)] = value
        return self.write(name, bytes(data))

    def test_refusals(self):
        # A freeform file of one raw section, larger than the PEI volume's
        # free space (0xAA000 bytes or so).
        big = self.write("big.ffs", ffs.make_file(
            guid_bytes("11111111-2222-3333-4444-555555555555"), 0x02, 0,
            ffs.make_section(ffs.SECTION_RAW, bytes(0xB0000))))
        size = struct.unpack_from("<Q", self.stock, LZMA_SIZE_FIELD)[0]
        out = self.path("out.fd")
        pei = ["--volume-of", OVMF_PEI_VOLUME]
        cases = [
            ("not a volume", [self.write("text.fd", b"no volume here\n" * 1000), "--delete",
                              MODULE_GUID], "no firmware volume in it"),
            ("truncated image", [self.write("half.fd", self.stock[:0x100000]), "--delete",
                                 MODULE_GUID], "truncated"),
            ("volume header checksum", [self.doctored("vh.fd", VOLUME_CHECKSUM, xor=1),
                                        "--delete", MODULE_GUID],
             "volume header checksum 0x"),
            ("file header checksum", [self.doctored("fh.fd", FILE_HEADER_CHECKSUM, xor=1),
                                      "--delete", MODULE_GUID],
             "file 9E21FD93-9C72-4C15-8C4B-E77F1DB2D792: header checksum 0x"),
            ("LZMA size that does not match", [self.doctored("lz.fd", LZMA_SIZE_FIELD,
                                                             struct.pack("<Q", size + 16)),
                                               "--delete", MODULE_GUID], "LZMA data"),
            ("a GUID to delete that is not there", [OVMF_CODE, "--delete", MODULE_GUID],
             f"file {MODULE_GUID} not found"),
            ("a volume that is not there", [OVMF_CODE, "--volume-of", MODULE_GUID, "--insert",
                                            MODULE_FFS], f"volume or file {MODULE_GUID} not found"),
            ("a file to replace that is not there", [OVMF_CODE, "--replace", MODULE_FFS],
             f"file {MODULE_GUID} not found"),
            ("no room", [OVMF_CODE, *pei, "--insert", big],
             f"no room in volume {OVMF_PEI_VOLUME}"),
            ("a file that is there already", [OVMF_CODE, *pei, "--insert", MODULE_FFS,
                                              "--insert", MODULE_FFS], "already holds file"),
            ("insert without a volume", [OVMF_CODE, "--insert", MODULE_FFS],
             "--insert needs --volume-of"),
            ("nothing to do", [OVMF_CODE], "nothing to do"),
            ("a bad GUID", [OVMF_CODE, "--delete", "8AD3148F-945F"], "bad GUID"),
        ]
        for what, args, message in cases:
            with self.subTest(what):
                self.assert_refused(["patch", "-o", out, *args], message, out)


if __name__ == "__main__":
    unittest.main()
