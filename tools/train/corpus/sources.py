"""Which sources the corpus is made of, and the split each one feeds.

The corpus is split by source: every Debian package, synthetic voice engine, noise generator and room
generator feeds exactly one of the splits `train`, `tune` (choosing settings and checkpoints) and
`heldout` (scored once, for the chosen model). data_sources.md says why each one went where.
"""

SPLITS = ("train", "tune", "heldout")

# Kept for an independent evaluation: never downloaded, never used.
RESERVED = frozenset({"fillets-ng-data-nl", "kajongg", "megaglest-data", "tuxpaint-stamps-default",
                      "jconvolver-config-files", "csoundqt-examples"})

# Every origin of audio (or of the text a synthetic voice reads) -> its split.
SPLIT_OF = {
    # recorded speech
    "fillets-ng-data-cs": "train", "festvox-ru": "train", "klettres-data": "train",
    "asterisk-core-sounds-en-g722": "train", "asterisk-core-sounds-es-g722": "train",
    "asterisk-core-sounds-fr-g722": "train", "asterisk-core-sounds-it-g722": "train",
    "gcin-voice": "train",
    "trigger-rally-data": "train",            # co-driver voices, and engine, gravel and wind sounds
    "0ad-data": "train",                      # unit voices and ambiences
    "qabcs-data": "tune", "asterisk-core-sounds-ru-g722": "tune",
    "hedgewars-data": "heldout", "ktuberling-data": "heldout",
    "fillets-ng-data": "heldout",             # the game's music
    # synthetic voice engines, and the prose they read
    "espeak-ng": "train", "flite": "train", "festvox-us-slt-hts": "train", "piper": "train",
    "fortunes": "train",
    # recorded noise
    "lincity-ng-data": "train",               # city sounds, and the help prose the voices read
    "bucklespring-data": "train", "sound-theme-freedesktop": "train", "oxygen-sounds": "train",
    "sound-icons": "train", "sonic-pi-samples": "train", "warzone2100-music": "train",
    "openttd-opensfx": "train",
    "wesnoth-1.16-data": "tune", "asterisk-moh-opsound-g722": "tune", "yaru-theme-sound": "tune",
    "extremetuxracer-data": "tune",
    "redeclipse-data": "heldout", "warmux-data": "heldout",
    # noise generators
    "gen-coloured": "train", "gen-hum": "train", "gen-wind": "train",
    "gen-tonal": "tune",
    "gen-engine": "heldout",
    # room generators ("rooms-exponential" is the trainer's own, tools/train/mixing.py)
    "rooms-shoebox": "train", "rooms-exponential": "train",
    "rooms-materials": "tune",
    "rooms-polygon": "heldout",
}

# Speech sources (the `source` of a record) and the packages or engines each is made of.
SPEECH_SOURCES = {
    "fillets": ["fillets-ng-data-cs"],
    "festvox_ru": ["festvox-ru"],
    "asterisk": ["asterisk-core-sounds-en-g722", "asterisk-core-sounds-es-g722",
                 "asterisk-core-sounds-fr-g722", "asterisk-core-sounds-it-g722"],
    "klettres": ["klettres-data"],
    "0ad_voice": ["0ad-data"],
    "gcin": ["gcin-voice"],
    "trigger_rally": ["trigger-rally-data"],
    "espeak": ["espeak-ng"], "flite": ["flite"], "hts": ["festvox-us-slt-hts"], "piper": ["piper"],
    "qabcs": ["qabcs-data"],
    "asterisk_ru": ["asterisk-core-sounds-ru-g722"],
    "hedgewars": ["hedgewars-data"],
    "ktuberling": ["ktuberling-data"],
}
SYNTHETIC_SOURCES = ("espeak", "flite", "hts", "piper")

# Noise sources (the `source` of a record, the folder under noise/<split>/) -> packages or generators.
# Babble is made of the speech of its own split and takes that speech's packages as its origin.
NOISE_SOURCES = {
    "0ad": ["0ad-data"], "lincity": ["lincity-ng-data"], "keyboard": ["bucklespring-data"],
    "desktop": ["sound-theme-freedesktop", "oxygen-sounds", "sound-icons"],
    "sonicpi": ["sonic-pi-samples"], "warzone_music": ["warzone2100-music"],
    "openttd": ["openttd-opensfx"], "rally": ["trigger-rally-data"],
    "generated": ["gen-coloured", "gen-hum", "gen-wind"],
    "wesnoth": ["wesnoth-1.16-data"], "moh_music": ["asterisk-moh-opsound-g722"],
    "yaru": ["yaru-theme-sound"], "etr": ["extremetuxracer-data"], "tonal": ["gen-tonal"],
    "redeclipse": ["redeclipse-data"], "warmux": ["warmux-data"], "fillets_music": ["fillets-ng-data"],
    "engine": ["gen-engine"],
}
ROOM_GENERATORS = {"train": "rooms-shoebox", "tune": "rooms-materials", "heldout": "rooms-polygon"}

# Packages downloaded (the synthetic engines and generators are not packages of their own here).
SPEECH_PKGS = [p for s, pkgs in SPEECH_SOURCES.items() if s not in SYNTHETIC_SOURCES for p in pkgs]
NOISE_PKGS = sorted({p for pkgs in NOISE_SOURCES.values() for p in pkgs if not p.startswith("gen-")}
                    - set(SPEECH_PKGS))
TEXT_PKGS = ["fortunes"]

# Voice packs that are not plain speech: a vocoded robot and a singer.
HEDGEWARS_DROP = {"Robot", "Singer"}
# ktuberling is held out, klettres trained on: both are KDE children's games whose languages were
# recorded by volunteers, and one person may have recorded a language for both. Only the languages
# klettres has no recording of are used (pt is left out beside klettres' pt_BR).
KTUBERLING_LANGS = {"ca", "el", "fi", "ga", "gl", "ro", "sl", "sr", "sv", "wa"}
LINCITY_DROP = ("Click", "WindowOpen", "WindowClose")
# The synthetic effects of redeclipse's ambience folder (doors, jump pads, teleports, switches).
REDECLIPSE_DROP = ("door", "electro", "jumppad", "switch", "teleport", "wakawaka", "pneumatic", "criticalcore",
                   "outdoorsignal")

# Synthetic voices.
FLITE_VOICES = ["kal16", "slt", "rms", "awb"]
ESPEAK_LANGS = {"en": "en", "de": "de", "fr": "fr", "nl": "nl", "ru": "ru",
                "sv": "sv", "pt_BR": "pt-br", "tr": "tr"}
ESPEAK_VARIANTS = ["m1", "m2", "m3", "m4", "m7", "f1", "f2", "f3", "f4", "f5"]
N_FLITE_PER_VOICE = 45
N_ESPEAK_PER_LANG = 24
N_HTS_SENTENCES = 400   # every English help sentence there is, at most
PIPER_REPO = "rhasspy/piper-voices"
PIPER_VOICES = ["en_US-ljspeech-medium", "en_US-john-medium", "en_GB-cori-high"]
N_PIPER_PER_VOICE = 300
FORTUNE_FILES = ["wisdom", "people", "science", "education", "work", "food", "pets", "platitudes", "love",
                 "humorists", "kids", "sports", "miscellaneous", "art", "politics", "medicine", "magic",
                 "paradoxum", "men-women", "songs-poems", "startrek", "pratchett", "goedel", "tao"]

# Music: at most this many 30 s pieces of each track (evenly spread), so a few albums do not outweigh
# every other kind of noise.
MUSIC_PIECES_PER_TRACK = 3
MUSIC_PIECES_PER_TRACK_OF = {"warzone_music": 1}   # 29 tracks: one piece each is already 15 minutes

# Noise category of each (source, type); anything not named is its source's default.
NOISE_CATEGORY_DEFAULT = {
    "0ad": "ambience", "lincity": "machinery", "keyboard": "keyboard", "desktop": "desktop",
    "sonicpi": "music", "warzone_music": "music", "generated": "generated", "wesnoth": "sfx",
    "moh_music": "music", "yaru": "desktop", "etr": "sfx", "tonal": "alarm", "redeclipse": "ambience",
    "warmux": "sfx", "fillets_music": "music", "engine": "machinery", "babble": "babble",
    "openttd": "traffic", "rally": "traffic",
}
NOISE_CATEGORY = {
    ("0ad", "rain"): "weather", ("0ad", "snowstorm"): "weather", ("0ad", "thunder"): "weather",
    ("0ad", "wind"): "wind", ("0ad", "river"): "water", ("0ad", "waterfall"): "water", ("0ad", "waves"): "water",
    ("0ad", "market_crowd"): "crowd", ("0ad", "fire"): "fire",
    ("lincity", "trafic"): "traffic", ("lincity", "sports"): "crowd",
    ("generated", "wind"): "wind", ("rally", "wind"): "wind",
    ("wesnoth", "ambient"): "ambience",
    ("etr", "music"): "music", ("warmux", "music"): "music",
    ("redeclipse", "distant_cars"): "traffic", ("redeclipse", "wind"): "wind",
}


def noise_category(source, ntype):
    return NOISE_CATEGORY.get((source, ntype), NOISE_CATEGORY_DEFAULT.get(source, "other"))


def split_of_source(source):
    """The split of a speech or noise source: the one split all of its packages feed."""
    pkgs = SPEECH_SOURCES.get(source) or NOISE_SOURCES.get(source)
    if not pkgs:
        raise KeyError(f"unknown source {source!r}")
    splits = {SPLIT_OF[p] for p in pkgs}
    if len(splits) != 1:
        raise ValueError(f"source {source!r} spans the splits {sorted(splits)}")
    return splits.pop()


def check_tables():
    """The source tables themselves: every origin in one known split, no reserved package, every
    source's packages in one split, a room generator per split that no other split uses. Returns a list
    of problems (empty when all is well)."""
    problems = []
    for origin, split in SPLIT_OF.items():
        if split not in SPLITS:
            problems.append(f"{origin}: unknown split {split!r}")
        if origin in RESERVED:
            problems.append(f"{origin} is reserved for the independent evaluation")
    for table in (SPEECH_SOURCES, NOISE_SOURCES):
        for source, pkgs in table.items():
            missing = [p for p in pkgs if p not in SPLIT_OF]
            if missing:
                problems.append(f"source {source}: {missing} have no split")
                continue
            splits = {SPLIT_OF[p] for p in pkgs}
            if len(splits) != 1:
                problems.append(f"source {source} spans {sorted(splits)}")
    for split, gen in ROOM_GENERATORS.items():
        if SPLIT_OF.get(gen) != split:
            problems.append(f"room generator {gen} of {split} is in {SPLIT_OF.get(gen)}")
    for split in SPLITS:
        if not any(SPLIT_OF[p] == split for pkgs in SPEECH_SOURCES.values() for p in pkgs):
            problems.append(f"split {split} has no speech source")
        if not any(SPLIT_OF[p] == split for pkgs in NOISE_SOURCES.values() for p in pkgs):
            problems.append(f"split {split} has no noise source")
    return problems
