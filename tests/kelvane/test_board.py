"""The scoreboard followed at generation time against the runtime's rules:
from random settled states, random stretches of register instructions and
loads must cost the same cycles, one by one, and the state the generated
code writes must be the state the rules reach."""
import os
import random
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "kelvane"))

import board  # noqa: E402


class Rules:
    """The runtime header's scoreboard steps, on concrete values."""

    def __init__(self, lat, ci, lp, pt, pl):
        self.lat, self.ci, self.lp, self.pt, self.pl = list(lat), ci, lp, pt, pl

    def _slot(self):
        return self.ci if self.ci <= 32 else 32

    def _consume(self):
        s = self._slot()
        if self.lat[s] == 0:
            return 1
        self.lat[s] -= 1
        return 0

    def _clear(self, mask):
        for r in range(1, 32):
            if (mask >> r) & 1:
                self.lat[r] = 0

    def _promote(self, target):
        t = self.pt if self.pt <= 32 else 32
        if t == target:
            t = 0
        self.lat[t] = self.pl & 0xFF
        self.lp = t
        self.ci = (self.ci | (t & 0x1F)) & 0xFF
        self.pt = 32

    def plain(self, mask):
        cost = self._consume()
        self._clear(mask)
        self._promote(33)
        return cost

    def load(self, target, mask):
        first = self._consume()
        self._clear(mask)
        self._promote(target)
        self.lat[self._slot()] = 0
        self.ci = 0
        self.pl = 5
        own = 7 if self.lp == 32 else 5
        self.pt = target & 31
        return first, own

    def state(self):
        return (tuple(self.lat), self.ci, self.lp, self.pt, self.pl)


def apply_stores(rules, lines):
    """Runs the C++ lines BoardSim writes against a concrete state."""
    for line in lines:
        m = re.fullmatch(r"sb->latency\[(\d+)\] = (?:(\d+)u|\(uint8_t\)sb->pending_latency);", line)
        if m:
            rules.lat[int(m.group(1))] = int(m.group(2)) if m.group(2) else rules.pl & 0xFF
            continue
        m = re.fullmatch(r"sb->(count_index|last_promoted|pending_target|pending_latency) = (\d+)u;", line)
        if not m:
            raise AssertionError("unexpected line: " + line)
        field = {"count_index": "ci", "last_promoted": "lp", "pending_target": "pt",
                 "pending_latency": "pl"}[m.group(1)]
        setattr(rules, field, int(m.group(2)))


def settled_state(rng, with_load):
    lat = [rng.choice((0, 0, 1, 3, 5, 200)) for _ in range(33)]
    ci = rng.randrange(32)
    lat[ci] = 0
    if with_load:
        lat[0] = 0
    return lat, ci, rng.randrange(34), rng.randrange(32, 256), rng.randrange(256)


class FollowedScoreboard(unittest.TestCase):
    def test_random_stretches_match_the_rules(self):
        rng = random.Random(1234)
        followed = passing = 0
        for _ in range(3000):
            steps = []
            for _ in range(rng.randrange(1, 9)):
                mask = rng.getrandbits(32) & rng.getrandbits(32) & ~1
                if rng.random() < 0.35:
                    steps.append(("load", rng.choice((0, 2, 3, 31)), mask & rng.getrandbits(32)))
                else:
                    steps.append(("plain", None, mask))
            with_load = any(kind == "load" for kind, _, _ in steps)
            entry = settled_state(rng, with_load)
            sim = board.BoardSim()
            rules = Rules(*entry)
            try:
                for kind, target, mask in steps:
                    if kind == "load":
                        self.assertEqual(sim.load(target, mask), rules.load(target, mask))
                    else:
                        self.assertEqual(sim.plain(mask), rules.plain(mask))
            except board.Unknown:
                continue
            followed += 1
            written = Rules(*entry)
            apply_stores(written, sim.store_lines())
            self.assertEqual(written.state(), rules.state(), steps)
            # A state said to pass the next stretch's test does pass it.
            for need_slot0 in (False, True):
                if sim.passes_settled_test(with_load, need_slot0):
                    passing += 1
                    self.assertTrue(rules.ci < 32 and rules.lat[rules.ci] == 0 and rules.pt >= 32, steps)
                    if need_slot0:
                        self.assertEqual(rules.lat[0], 0, steps)
        self.assertGreater(followed, 2500, "most stretches can be followed")
        self.assertGreater(passing, 1000, "most end states are known to pass")

    def test_a_stretch_followed_from_the_board_the_previous_one_leaves(self):
        # A block end from a settled rendering knows its board, settled or
        # not: the next stretch followed from there must cost what the rules
        # say, and what it writes (at its end, or before an instruction when
        # it leaves early) on top of the board the first one wrote must be
        # the rules' state there.
        rng = random.Random(4321)
        followed = unsettled = 0

        def run(sim, rules, kind, target, mask):
            if kind == "load":
                return sim.load(target, mask), rules.load(target, mask)
            return sim.plain(mask), rules.plain(mask)

        for _ in range(3000):
            first, second = [[("load", rng.choice((0, 2, 3, 31)), rng.getrandbits(32) & ~1)
                              if rng.random() < 0.4 else
                              ("plain", None, rng.getrandbits(32) & rng.getrandbits(32) & ~1)
                              for _ in range(rng.randrange(1, 7))] for _ in range(2)]
            with_load = any(kind == "load" for kind, _, _ in first)
            entry = settled_state(rng, with_load)
            rules = Rules(*entry)
            sim = board.BoardSim()
            try:
                for step in first:
                    got, want = run(sim, rules, *step)
                    self.assertEqual(got, want, first)
                block_end = Rules(*entry)
                apply_stores(block_end, sim.store_lines())
                self.assertEqual(block_end.state(), rules.state(), first)
                nxt = sim.entered_from(with_load)
                for step in second:
                    before, rules_before = nxt.copy(), rules.state()
                    got, want = run(nxt, rules, *step)
                    self.assertEqual(got, want, (first, second))
                    left = Rules(*block_end.state())
                    apply_stores(left, before.store_lines())
                    self.assertEqual(left.state(), rules_before, (first, second))
            except board.Unknown:
                continue
            followed += 1
            if not sim.passes_settled_test(with_load, True):
                unsettled += 1
            written = Rules(*block_end.state())
            apply_stores(written, nxt.store_lines())
            self.assertEqual(written.state(), rules.state(), (first, second))
        self.assertGreater(followed, 1000, "most pairs can be followed")
        self.assertGreater(unsettled, 300, "many second stretches start unsettled")

    def test_two_loads_into_one_register_overlap(self):
        sim = board.BoardSim()
        self.assertEqual(sim.load(2, 1 << 4), (1, 7))
        self.assertEqual(sim.load(2, 1 << 4), (1, 5), "the second promotes into slot 0")

    def test_the_settled_test_asks_for_slot_0_only_when_loading(self):
        self.assertNotIn("latency[0]", board.settled_test(False))
        self.assertIn("sb->latency[0] == 0", board.settled_test(True))


if __name__ == "__main__":
    unittest.main()
