"""Movie encoder: block coding (DC, runs, end word), whole words, picture
layout and the movie file's header."""
import math
import os
import struct
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import mdec_encode as enc  # noqa: E402


def sext10(v):
    return v - 1024 if v & 0x200 else v


class Blocks(unittest.TestCase):
    def test_flat_block_is_its_dc_and_the_end_word(self):
        # A flat block of 40 has the DC coefficient 8 * 40.
        words = enc.encode_block([40.0] * 64, 5)
        self.assertEqual(words, [(5 << 10) | round(8 * 40 / enc.QUANT[0]), enc.END])

    def test_horizontal_ramp_codes_position_1_and_vertical_ramp_position_2(self):
        # Position 1 of the zig-zag is the first horizontal frequency, 2 the
        # first vertical one; a run of 0 takes position 1, a run of 1 skips it.
        ramp_x = [float((x - 3.5) * 10) for y in range(8) for x in range(8)]
        ramp_y = [float((y - 3.5) * 10) for y in range(8) for x in range(8)]
        wx = enc.encode_block(ramp_x, 1)
        wy = enc.encode_block(ramp_y, 1)
        self.assertEqual(wx[1] >> 10, 0)
        self.assertEqual(wy[1] >> 10, 1)
        self.assertLess(sext10(wx[1] & 0x3FF), 0)  # rising to the right: negative cosine weight
        self.assertEqual(wx[-1], enc.END)

    def test_values_are_clamped_to_ten_bits(self):
        words = enc.encode_block([127.0 if (x + y) % 2 else -128.0 for y in range(8) for x in range(8)], 1)
        for w in words[1:-1]:
            self.assertTrue(-512 <= sext10(w & 0x3FF) <= 511)


class Pictures(unittest.TestCase):
    def test_picture_is_whole_words_and_one_macroblock_per_16_pixels(self):
        grid = [[(x * 8, y * 16, 128) for x in range(32)] for y in range(16)]
        words = enc.encode_picture(32, 16, grid, 2)
        self.assertEqual(len(words) % 2, 0)
        # Count the blocks: every block begins with its DC word.
        blocks, i = 0, 0
        while i < len(words):
            blocks += 1
            i += 1
            k = 0
            while i < len(words) and k < 63:
                w = words[i]
                i += 1
                if w == enc.END:
                    break
                k += 1 + (w >> 10)
        self.assertEqual(blocks, 12)

    def test_movie_file_header_and_frames(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "m.bin")
            rgb = os.path.join(d, "m.rgb")
            self.assertEqual(enc.main(["--width", "32", "--height", "16", "--frames", "2",
                                       "--bin", path, "--rgb", rgb]), 0)
            with open(path, "rb") as f:
                data = f.read()
            w = struct.unpack("<%dI" % (len(data) // 4), data)
            self.assertEqual(w[0], enc.MAGIC)
            self.assertEqual((w[1], w[2] & 0xFFFF, w[2] >> 16), (2, 32, 16))
            self.assertEqual(bytes(data[12:76]), bytes(enc.QUANT))
            self.assertEqual(struct.unpack("<h", data[140:142])[0], int(round(32768 * math.sqrt(0.5))))
            at = 67
            for _ in range(2):
                at += 1 + w[at]
            self.assertEqual(at, len(w))
            self.assertEqual(os.path.getsize(rgb), 2 * 32 * 16 * 3)


if __name__ == "__main__":
    unittest.main()
