"""Simulated room responses, one generator per split (pyroomacoustics):

- train, `rooms-shoebox`: shoebox rooms, one frequency-flat absorption for an RT60 of 0.2-1.0 s
  (Sabine), image sources up to order 40;
- tune, `rooms-materials`: shoebox rooms whose walls, floor and ceiling are each one of the measured
  materials of pyroomacoustics' database (octave-band absorption and scattering), air absorption, image
  sources to order 3 and ray tracing for the tail;
- heldout, `rooms-polygon`: rooms whose floor plan is not a rectangle (L, T and U shapes, trapezoids and
  irregular pentagons and hexagons), measured materials, air absorption, image sources and ray tracing.

Every response is shifted so its direct path is at sample 40 with gain 1 and cut where its tail is 60 dB
down. DATA/rir/<split>.npz: clip i is data[starts[i]:starts[i + 1]], with rt60 and the generator's name.
"""
import os

import numpy as np

from . import config
from .config import log
from .sources import ROOM_GENERATORS

DIRECT = 40            # where the direct path sits in every response
ROOM_COUNT = {"train": 1500, "tune": 60, "heldout": 60}
ROOM_SEED = {"train": 7000, "tune": 8500, "heldout": 8000}

WALL_MATERIALS = ["hard_surface", "brickwork", "rough_concrete", "unpainted_concrete", "rough_lime_wash",
                  "smooth_brickwork_flush_pointing", "ceramic_tiles", "limestone_wall", "plasterboard",
                  "wooden_lining", "glass_3mm", "glass_window", "double_glazing_30mm", "wood_1.6cm",
                  "plywood_thin", "wood_16mm", "curtains_cotton_0.5", "curtains_velvet", "curtains_fabric",
                  "panel_fabric_covered_6pcf", "acoustical_plaster_25mm", "gypsum_board", "facing_brick"]
FLOOR_MATERIALS = ["concrete_floor", "marble_floor", "linoleum_on_concrete", "carpet_cotton", "carpet_thin",
                   "carpet_tufted_9.5mm", "carpet_soft_10mm", "felt_5mm", "audience_floor", "stage_floor",
                   "wood_16mm"]
CEILING_MATERIALS = ["ceiling_plasterboard", "ceiling_fibre_absorber", "ceiling_fissured_tile",
                     "ceiling_perforated_gypsum_board", "ceiling_metal_panel", "plasterboard", "rough_concrete",
                     "wooden_lining"]


def _finish(h):
    """Direct path (the strongest tap) moved to sample DIRECT with gain 1, cut 60 dB down its tail."""
    h = np.asarray(h, dtype=np.float64)
    peak = int(np.argmax(np.abs(h)))
    h = h[max(0, peak - DIRECT):] / h[peak]
    if peak < DIRECT:
        h = np.concatenate([np.zeros(DIRECT - peak), h])
    energy = np.cumsum(h[::-1] ** 2)[::-1]
    end = int(np.searchsorted(-energy, -energy[0] * 1e-6))   # where the tail is 60 dB down
    return h[:max(end, int(0.1 * config.SR))].astype(np.float32)


def _rt60(h):
    """Reverberation time from the Schroeder decay between -5 and -25 dB, extrapolated to 60 dB."""
    e = np.cumsum(h[::-1].astype(np.float64) ** 2)[::-1]
    db = 10 * np.log10(e / e[0] + 1e-30)
    a, b = np.searchsorted(-db, 5), np.searchsorted(-db, 25)
    return float(3 * (b - a) / config.SR) if b > a else 0.0


def shoebox_room(rng):
    """Training rooms: a shoebox of random size with one flat absorption for an RT60 of 0.2-1.0 s."""
    import pyroomacoustics as pra

    while True:
        dim = np.array([rng.uniform(3, 12), rng.uniform(2.5, 9), rng.uniform(2.4, 4)])
        rt60 = rng.uniform(0.2, 1.0)
        try:
            absorption, order = pra.inverse_sabine(rt60, dim)
        except ValueError:   # the room is too large for that RT60
            continue
        src = rng.uniform([0.5, 0.5, 1.0], dim - [0.5, 0.5, 0.5])
        mic = rng.uniform([0.5, 0.5, 0.8], dim - [0.5, 0.5, 0.5])
        if not 0.5 <= np.linalg.norm(src - mic) <= 5:
            continue
        room = pra.ShoeBox(dim, fs=config.SR, materials=pra.Material(absorption), max_order=min(order, 40))
        room.add_source(src)
        room.add_microphone(mic)
        room.compute_rir()
        return _finish(room.rir[0][0]), rt60


def _pick(rng, names):
    return names[int(rng.integers(len(names)))]


def _hybrid(room, rng):
    room.set_ray_tracing(receiver_radius=0.5, n_rays=int(rng.integers(3000, 8000)), energy_thres=1e-6)


def _seed_rays(rng):
    """Ray tracing draws from pyroomacoustics' own generators: seed them from ours, so reruns agree."""
    import pyroomacoustics as pra

    pra.random.seed(numpy=int(rng.integers(2 ** 31)), libroom=int(rng.integers(2 ** 31)))


def _absorption(name):
    """Mean absorption of a database material over the 500 Hz and 1 kHz bands."""
    import pyroomacoustics as pra

    for group in pra.materials_data["absorption"].values():
        if name in group:
            c = group[name]["coeffs"]
            return float(np.mean(c[2:4]))
    raise KeyError(name)


def sabine_rt60(volume, surfaces):
    """surfaces: [(area in m^2, material name)]."""
    return 0.161 * volume / max(1e-6, sum(a * _absorption(m) for a, m in surfaces))


RT60_RANGE = (0.15, 1.3)   # rooms outside it (a glass box, an anechoic booth) are drawn again
# and so are rooms whose simulated response decays more slowly than that (hard parallel walls ring on
# far longer than Sabine's estimate says)
MEASURED_RT60_RANGE = (0.15, 1.5)


def material_room(rng):
    """Tuning rooms: shoeboxes with a measured material on each surface."""
    import pyroomacoustics as pra

    while True:
        dim = np.array([rng.uniform(2.5, 15), rng.uniform(2.5, 10), rng.uniform(2.3, 5)])
        src = rng.uniform([0.4, 0.4, 1.0], dim - [0.4, 0.4, 0.6])
        mic = rng.uniform([0.4, 0.4, 0.7], dim - [0.4, 0.4, 0.6])
        if not 0.4 <= np.linalg.norm(src - mic) <= 6:
            continue
        names = {w: _pick(rng, WALL_MATERIALS) for w in ("east", "west", "north", "south")}
        names["floor"], names["ceiling"] = _pick(rng, FLOOR_MATERIALS), _pick(rng, CEILING_MATERIALS)
        x, y, z = dim
        area = {"east": y * z, "west": y * z, "north": x * z, "south": x * z, "floor": x * y, "ceiling": x * y}
        if not RT60_RANGE[0] <= sabine_rt60(x * y * z, [(area[w], m) for w, m in names.items()]) <= RT60_RANGE[1]:
            continue
        materials = {w: pra.Material(m) for w, m in names.items()}
        room = pra.ShoeBox(dim, fs=config.SR, materials=materials, max_order=3, ray_tracing=True,
                           air_absorption=True)
        measured = _measured(room, rng, src, mic)
        if measured is not None:
            return measured


def _measured(room, rng, src, mic):
    """The room's response from src to mic and its measured RT60, or None when that is out of range.
    Raises ValueError when src or mic is outside the room."""
    _hybrid(room, rng)
    room.add_source(src)
    room.add_microphone(mic)
    _seed_rays(rng)
    room.compute_rir()
    h = _finish(room.rir[0][0])
    rt = _rt60(h)
    return (h, rt) if MEASURED_RT60_RANGE[0] <= rt <= MEASURED_RT60_RANGE[1] else None


def floor_plan(rng):
    """Corners (2 x n, counter-clockwise) of a floor plan that is not a rectangle."""
    w, d = rng.uniform(4, 14), rng.uniform(3.5, 10)
    kind = int(rng.integers(5))
    if kind == 0:     # L
        a, b = rng.uniform(0.35, 0.7) * w, rng.uniform(0.35, 0.7) * d
        pts = [(0, 0), (w, 0), (w, b), (a, b), (a, d), (0, d)]
    elif kind == 1:   # T
        a, c, b = rng.uniform(0.2, 0.4) * w, rng.uniform(0.6, 0.8) * w, rng.uniform(0.3, 0.6) * d
        pts = [(a, 0), (c, 0), (c, b), (w, b), (w, d), (0, d), (0, b), (a, b)]
    elif kind == 2:   # U
        a, c, b = rng.uniform(0.25, 0.4) * w, rng.uniform(0.6, 0.75) * w, rng.uniform(0.4, 0.7) * d
        pts = [(0, 0), (w, 0), (w, d), (c, d), (c, d - b), (a, d - b), (a, d), (0, d)]
    elif kind == 3:   # trapezoid
        s = rng.uniform(0.1, 0.3) * w
        pts = [(0, 0), (w, 0), (w - s, d), (s * rng.uniform(0, 1), d)]
    else:             # irregular convex polygon: points on an ellipse at jittered angles
        n = int(rng.integers(5, 7))
        ang = np.sort((np.arange(n) + rng.uniform(-0.3, 0.3, n)) * 2 * np.pi / n)
        pts = [(w / 2 * (1 + np.cos(t)), d / 2 * (1 + np.sin(t))) for t in ang]
    return np.array(pts, dtype=float).T


def polygon_room(rng):
    """Held-out rooms: extruded non-rectangular floor plans with measured materials."""
    import pyroomacoustics as pra

    while True:
        corners = floor_plan(rng)
        height = rng.uniform(2.3, 5)
        wall, floor, ceiling = _pick(rng, WALL_MATERIALS), _pick(rng, FLOOR_MATERIALS), _pick(rng, CEILING_MATERIALS)
        xs, ys = corners
        plan = 0.5 * abs(np.dot(xs, np.roll(ys, 1)) - np.dot(ys, np.roll(xs, 1)))
        perimeter = float(np.sum(np.hypot(np.diff(np.r_[xs, xs[0]]), np.diff(np.r_[ys, ys[0]]))))
        rt = sabine_rt60(plan * height, [(perimeter * height, wall), (plan, floor), (plan, ceiling)])
        if not RT60_RANGE[0] <= rt <= RT60_RANGE[1]:
            continue
        try:
            room = pra.Room.from_corners(corners, fs=config.SR, max_order=3, materials=pra.Material(wall),
                                         ray_tracing=True, air_absorption=True)
            room.extrude(height, materials={"floor": pra.Material(floor), "ceiling": pra.Material(ceiling)})
        except (ValueError, AssertionError):
            continue
        lo, hi = corners.min(axis=1), corners.max(axis=1)
        src = np.r_[rng.uniform(lo, hi), rng.uniform(1.0, min(2.0, height - 0.3))]
        mic = np.r_[rng.uniform(lo, hi), rng.uniform(0.7, min(2.0, height - 0.3))]
        if not (room.is_inside(src) and room.is_inside(mic)) or not 0.4 <= np.linalg.norm(src - mic) <= 6:
            continue
        try:
            measured = _measured(room, rng, src, mic)
        except ValueError:  # the talker or the microphone is outside the floor plan
            continue
        if measured is not None:
            return measured


GENERATOR = {"rooms-shoebox": shoebox_room, "rooms-materials": material_room, "rooms-polygon": polygon_room}


def build_rirs(D, splits=("train", "tune", "heldout")):
    os.makedirs(os.path.join(D, "rir"), exist_ok=True)
    for split in splits:
        gen = ROOM_GENERATORS[split]
        rng = np.random.default_rng(ROOM_SEED[split])
        rooms = [GENERATOR[gen](rng) for _ in range(ROOM_COUNT[split])]
        starts = np.concatenate([[0], np.cumsum([len(h) for h, _ in rooms])]).astype(np.int64)
        np.savez(os.path.join(D, "rir", f"{split}.npz"), data=np.concatenate([h for h, _ in rooms]),
                 starts=starts, rt60=np.array([t for _, t in rooms], np.float32), rate=config.SR, direct=DIRECT,
                 generator=gen)
        log(f"rir {split}: {len(rooms)} rooms ({gen}), RT60 {np.median([t for _, t in rooms]):.2f} s median")


def load_rirs(D, split):
    z = np.load(os.path.join(D, "rir", f"{split}.npz"))
    data = z["data"]  # every z[...] reads the array from the file again
    return [(data[a:b], float(t)) for a, b, t in zip(z["starts"][:-1], z["starts"][1:], z["rt60"])]
