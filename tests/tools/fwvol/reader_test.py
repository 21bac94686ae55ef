"""The firmware-file reader's checks seen to fire: a file whose data
checksum, header checksum, size, state or alignment is wrong, and nothing
else, is refused with the line that names that field: given alone (fv reads
it) and inside a volume (info reads it). Each bad file differs from a good
one, which is taken, in that one field; the header checksum is made to add
up again wherever the field is under it."""
import unittest

from judges import MODULE_FFS, MODULE_GUID, ToolTest, fix_ffs_header_checksum

# Byte offsets in a firmware file's header (PI volume 3, EFI_FFS_FILE_HEADER).
HEADER_CHECKSUM, DATA_CHECKSUM, ATTRIBUTES, SIZE, STATE = 16, 17, 19, 20, 23
ATTRIB_CHECKSUM = 0x40
# Where fwvol fv puts the first file of a volume: after the 0x48 header bytes,
# its data (24 bytes on) on 16 bytes.
FIRST_FILE = 0x48


def with_size(raw, size, at=0):
    raw[at + SIZE:at + SIZE + 3] = size.to_bytes(3, "little")
    fix_ffs_header_checksum(raw, at)


def with_attributes(raw, attributes, at=0):
    raw[at + ATTRIBUTES] = attributes
    fix_ffs_header_checksum(raw, at)


class Reader(ToolTest):
    def setUp(self):
        super().setUp()
        self.good = self.read(MODULE_FFS)
        # The same file with its data checksum computed (attribute 0x40): the
        # data bytes and the checksum sum to 0.
        summed = bytearray(self.good)
        with_attributes(summed, summed[ATTRIBUTES] | ATTRIB_CHECKSUM)
        summed[DATA_CHECKSUM] = -sum(summed[24:]) & 0xFF
        self.summed = bytes(summed)

    def doctored(self, source, change, at=0):
        raw = bytearray(source)
        change(raw, at)
        return bytes(raw)

    def test_a_file_alone(self):
        size = len(self.good)
        ui_text = self.good.index("ZulTxtTcgPeim".encode("utf-16-le"))
        cases = [
            ("data checksum, fixed", self.good,
             lambda r, a: r.__setitem__(DATA_CHECKSUM, 0xAB), "data checksum 0xAB does not add up"),
            ("data checksum, computed", self.summed,
             lambda r, a: r.__setitem__(ui_text, r[ui_text] ^ 0x20), "data checksum 0x"),
            ("header checksum", self.good,
             lambda r, a: r.__setitem__(HEADER_CHECKSUM, r[HEADER_CHECKSUM] ^ 1),
             f"file {MODULE_GUID}: header checksum 0x"),
            ("size past the data", self.good, lambda r, a: with_size(r, size + 8),
             f"the file claims {size + 8} bytes, {size} are there"),
            ("size short of the data", self.good, lambda r, a: with_size(r, size - 16),
             "16 bytes after the firmware file"),
            ("size inside the header", self.good, lambda r, a: with_size(r, 20),
             f"the file claims 20 bytes, {size} are there"),
            ("state deleted", self.good, lambda r, a: r.__setitem__(STATE, 0x17),
             f"file {MODULE_GUID} is not a valid file (state 0x17)"),
            ("state header only", self.good, lambda r, a: r.__setitem__(STATE, 0x03),
             f"file {MODULE_GUID} is not a valid file (state 0x03)"),
            ("alignment below the image's", self.good, lambda r, a: with_attributes(r, 0x00),
             "its PE32 image needs 16-byte alignment, the file's alignment attribute asks for "
             "8 bytes"),
        ]
        out = self.path("out.fv")
        for source in (self.good, self.summed):
            self.fwvol_ok("fv", "-o", out, self.write("good.ffs", source))
        for what, source, change, message in cases:
            with self.subTest(what):
                bad = self.write("bad.ffs", self.doctored(source, change))
                self.assert_refused(["fv", "-o", out, bad], message, out, status=1)

    def test_a_file_in_a_volume(self):
        volume = self.path("good.fv")
        self.fwvol_ok("fv", "--size", "0x4000", "-o", volume, MODULE_FFS)
        good = self.read(volume)
        self.assertEqual(good[FIRST_FILE:FIRST_FILE + 16], self.good[:16])
        self.fwvol_ok("info", volume)
        at = FIRST_FILE
        cases = [
            ("data checksum", lambda r, a: r.__setitem__(a + DATA_CHECKSUM, 0xAB),
             f"offset 0x48: file {MODULE_GUID}: data checksum 0xAB does not add up"),
            ("header checksum", lambda r, a: r.__setitem__(a + HEADER_CHECKSUM,
                                                           r[a + HEADER_CHECKSUM] ^ 1),
             f"offset 0x48: file {MODULE_GUID}: header checksum 0x"),
            ("size past the volume", lambda r, a: with_size(r, 0x4000, a),
             f"offset 0x48: the file claims {0x4000} bytes, {0x4000 - 0x48} are left in the "
             "volume"),
            ("alignment off the file's place", lambda r, a: with_attributes(r, 0x10, a),
             f"offset 0x48: file {MODULE_GUID}: its data at 0x60 is off the 128-byte "
             "alignment its attributes ask for"),
        ]
        for what, change, message in cases:
            with self.subTest(what):
                bad = self.write("bad.fv", self.doctored(good, change, at))
                self.assert_refused(["info", bad], message, self.path("unused"), status=1)


if __name__ == "__main__":
    unittest.main()
