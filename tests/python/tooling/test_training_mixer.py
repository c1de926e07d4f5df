"""Generated noises of the training mixer (tools/train/mixing.py; NumPy and SciPy only)."""

import numpy as np
import pytest

from tools.train import mixing


def peak_hz(x):
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    return np.argmax(spectrum) * mixing.RATE / len(x)


@pytest.mark.parametrize("seed", range(5))
def test_resampled_noise_moves_a_tone_by_its_speed_factor_and_keeps_the_length(seed):
    rate = mixing.RATE
    tone = np.sin(2 * np.pi * 1000 * np.arange(rate // 4) / rate).astype(np.float32)  # shorter than asked: tiled
    out = mixing.resampled(np.random.default_rng(seed), tone, rate)
    assert out.shape == (rate,) and out.dtype == np.float32
    factor = peak_hz(out) / 1000
    assert 0.74 <= factor <= 1.34
    # the factor differs between draws, so a stretch played at normal speed would fail here
    factors = {round(peak_hz(mixing.resampled(np.random.default_rng(s), tone, rate)) / 1000, 2) for s in range(6)}
    assert len(factors) > 1


def test_birdsong_is_unit_level_tonal_song_above_the_speech_fundamentals():
    rate = mixing.RATE
    for seed in range(4):
        song = mixing.birdsong(np.random.default_rng(seed), 3 * rate)
        assert song.shape == (3 * rate,) and song.dtype == np.float32 and np.all(np.isfinite(song))
        assert np.sqrt(np.mean(song.astype(np.float64) ** 2)) == pytest.approx(1.0, rel=0.01)
        power = np.abs(np.fft.rfft(song)) ** 2
        freq = np.fft.rfftfreq(song.size, 1 / rate)
        assert power[freq < 1000].sum() < 0.01 * power.sum()  # the energy sits where whistles are


def test_voice_shift_moves_pitch_by_its_factor_and_speech_tracks_keep_their_length():
    rate = mixing.RATE
    tone = np.sin(2 * np.pi * 200 * np.arange(2 * rate) / rate).astype(np.float32)
    factors = set()
    for seed in range(8):
        out, factor = mixing.voice_shifted(np.random.default_rng(seed), tone)
        assert factor != 1 and 0.85 <= factor <= 1.15
        assert out.size == pytest.approx(tone.size / factor, abs=1)
        assert peak_hz(out) == pytest.approx(200 * factor, abs=rate / out.size * 1.5)
        factors.add(factor)
    assert len(factors) > 1

    # one source of short clips: every track is full length and finite, and some come back shifted
    clips = [np.sin(2 * np.pi * 200 * np.arange(n) / rate).astype(np.float32) for n in (3000, 5000, 8000)]
    speech = mixing.AudioSet(np.concatenate(clips), np.array([0, 3000, 8000, 16000]), np.zeros(3, np.int32), ["a"],
                             np.full(3, 4000.0))
    mixer = mixing.Mixer(speech, speech, 1.0, 3, voice_shift=True)
    bandwidths = set()
    for _ in range(12):
        track, bandwidth, _ = mixer.speech_track()
        assert track.shape == (rate,) and np.all(np.isfinite(track))
        bandwidths.add(bandwidth)
    assert 4000.0 in bandwidths and len(bandwidths) > 1  # the band edge moves with the voice


def test_band_limits_follow_the_narrowest_piece_and_the_voice_shift_and_rooms_keep_the_length():
    rate = 48000
    # two clips of one source recorded at different band limits, and a noise
    clips = [np.sin(2 * np.pi * 300 * np.arange(n) / rate).astype(np.float32) for n in (rate // 2, rate // 2)]
    speech = mixing.AudioSet(np.concatenate(clips), np.array([0, rate // 2, rate]), np.zeros(2, np.int32), ["a"],
                             np.full(2, 8000.0), rate, np.array([8000.0, 20000.0], np.float32))
    noise = mixing.AudioSet(np.random.default_rng(0).standard_normal(2 * rate).astype(np.float32),
                            np.array([0, 2 * rate]), np.zeros(1, np.int32), ["n"], None, rate)
    room = np.zeros(4800, np.float32)
    room[mixing.ROOM_DIRECT] = 1.0
    room[3000] = 0.5  # an echo 62 ms after the direct path
    mixer = mixing.Mixer(speech, noise, 1.0, 11, voice_shift=True, rooms=[room])
    limits = set()
    for _ in range(40):
        noisy, clean, limit = mixer.example()
        assert noisy.shape == clean.shape == (rate,) and np.all(np.isfinite(noisy))
        limits.add(round(float(limit)))
    # silent targets are full band; a track takes the lowest limit of its clips (nearly always the
    # 8 kHz one), moved with the voice when it is played faster or slower
    assert rate // 2 in limits and 8000 in limits
    assert all(limit == rate // 2 or any(0.85 * f <= limit <= 1.15 * f for f in (8000, 20000)) for limit in limits)
    assert len(limits) > 2
    noisy, clean, limits = mixer.batch(3)
    assert noisy.shape == clean.shape == (3, rate) and limits.shape == (3,)
    with pytest.raises(ValueError):
        mixing.Mixer(speech, mixing.AudioSet(noise.data, noise.starts, noise.groups, ["n"], None, 16000), 1.0, 1)


def test_rooms_load_as_the_data_builder_stores_them(tmp_path):
    rooms = [np.arange(n, dtype=np.float32) for n in (50, 120, 80)]
    (tmp_path / "rir").mkdir()
    starts = np.cumsum([0] + [len(r) for r in rooms])
    np.savez(tmp_path / "rir" / "train.npz", data=np.concatenate(rooms), starts=starts, rt60=np.ones(3), rate=48000,
             direct=mixing.ROOM_DIRECT)
    loaded = mixing.load_rooms(tmp_path)
    assert len(loaded) == 3 and all(np.array_equal(a, b) for a, b in zip(loaded, rooms))
    assert mixing.load_rooms(tmp_path, "eval") is None  # a data set without rooms
    np.savez(tmp_path / "rir" / "train.npz", data=np.concatenate(rooms), starts=starts, rt60=np.ones(3), rate=48000,
             direct=0)
    with pytest.raises(SystemExit, match="direct path"):
        mixing.load_rooms(tmp_path)


def test_every_named_mixer_option_is_a_mixer_switch():
    # the trainer passes exactly these names from its settings; a name the mixer lacks would fail there
    import inspect

    parameters = inspect.signature(mixing.Mixer).parameters
    assert all(parameters[name].default is False for name in mixing.OPTIONS)


@pytest.mark.parametrize("natural_speech, synthetic_share", [(False, 0.5), (True, 0.2)])
def test_natural_speech_draws_a_synthetic_source_at_a_quarter_of_a_recorded_one(natural_speech, synthetic_share):
    rate = mixing.RATE
    # a synthetic source of 300 Hz clips and a recorded one of 1 kHz clips, told apart by pitch
    clips = [np.sin(2 * np.pi * f * np.arange(rate) / rate).astype(np.float32) for f in (300, 300, 1000, 1000)]
    speech = mixing.AudioSet(np.concatenate(clips), np.arange(5) * rate, np.array([0, 0, 1, 1], np.int32),
                             ["flite", "fillets"], np.full(4, 8000.0))
    mixer = mixing.Mixer(speech, speech, 0.5, 5, natural_speech=natural_speech)
    tracks = [mixer.speech_track()[0] for _ in range(600)]
    pitches = [peak_hz(t) for t in tracks if np.any(t)]  # a window can fall inside a pause
    assert len(pitches) > 500
    assert np.mean(np.array(pitches) < 600) == pytest.approx(synthetic_share, abs=0.06)


@pytest.mark.parametrize("snr_range", [(3.0, 3.0), (-5.0, 20.0)])
def test_mixtures_take_their_speech_to_noise_ratio_from_the_configured_range(snr_range):
    rate = 48000
    speech = mixing.AudioSet(np.sin(2 * np.pi * 300 * np.arange(rate) / rate).astype(np.float32), np.array([0, rate]),
                             np.zeros(1, np.int32), ["a"], np.full(1, 8000.0), rate)
    noise = mixing.AudioSet(np.random.default_rng(0).standard_normal(2 * rate).astype(np.float32),
                            np.array([0, 2 * rate]), np.zeros(1, np.int32), ["n"], None, rate)
    room = np.zeros(mixing.ROOM_DIRECT + 1, np.float32)
    room[mixing.ROOM_DIRECT] = 1.0  # direct path only: the target is the speech in the mixture
    mixer = mixing.Mixer(speech, noise, 0.5, 4, rooms=[room], snr_range=snr_range)
    snrs = []
    for _ in range(60):
        noisy, clean, _ = mixer.example()
        if np.any(clean):
            residual = noisy.astype(np.float64) - clean
            snrs.append(10 * np.log10(mixing.active_power(clean, rate // 50) / np.mean(residual ** 2)))
    assert len(snrs) > 40
    assert min(snrs) >= snr_range[0] - 0.05 and max(snrs) <= snr_range[1] + 0.05
    assert max(snrs) - min(snrs) >= 0.5 * (snr_range[1] - snr_range[0])


# Augmentations (tools/train/augment.py) -------------------------------------------------------

from tools.train import augment  # noqa: E402


def harmonic_voice(rate, seconds=2.0, f0=150.0, formant=800.0):
    t = np.arange(int(seconds * rate)) / rate
    x = sum(np.sin(2 * np.pi * f0 * k * t) * np.exp(-(((f0 * k - formant) / 300) ** 2)) for k in range(1, 60))
    return (0.3 * x / np.std(x)).astype(np.float32)


def centroid(freq, power, below=3000):
    band = freq < below
    return np.sum(freq[band] * power[band]) / np.sum(power[band])


def signal_welch(x, rate):
    from scipy import signal

    return signal.welch(x, rate, nperseg=4096)


@pytest.mark.parametrize("rate", [16000, 48000])
@pytest.mark.parametrize("factor", [0.85, 1.2])
def test_formant_warp_moves_the_envelope_and_keeps_the_harmonics(rate, factor):
    x = harmonic_voice(rate)
    y = augment.formant_warped(x, factor, rate)
    assert y.shape == x.shape and y.dtype == np.float32
    freq, px = signal_welch(x, rate)
    _, py = signal_welch(y, rate)
    # the formant (the spectrum's centroid) moves the factor's way, by about the factor (the
    # smoothed envelope is broader than this narrow formant, which moves it farther)
    assert np.log(centroid(freq, py) / centroid(freq, px)) / np.log(factor) == pytest.approx(1.0, abs=0.5)
    # and every line stays a harmonic of 150 Hz: the pitch is where it was
    on_harmonics = np.abs(((freq + 75) % 150) - 75) < 25
    assert py[on_harmonics].sum() > 0.95 * py.sum()
    np.testing.assert_array_equal(augment.formant_warped(x, 1.0, rate), x)


def test_voice_change_moves_pitch_and_formants_apart():
    rate = 16000
    x = harmonic_voice(rate, f0=150.0, formant=800.0)
    freq, px = signal_welch(x, rate)
    seen = set()
    for seed in range(6):
        y, p = augment.voice_changed(np.random.default_rng(seed), x, rate, (0.8, 1.3), (1.0, 1.0))
        assert 0.8 - 0.02 <= p <= 1.3 + 0.02 and y.size == pytest.approx(x.size / p, abs=2)
        freq, py = signal_welch(y, rate)
        # the lines moved to the harmonics of 150 p Hz, while the formant stayed near 800 Hz
        spacing = 150 * p
        on_harmonics = np.abs(((freq + spacing / 2) % spacing) - spacing / 2) < 20
        assert py[on_harmonics].sum() > 0.9 * py.sum()
        if abs(np.log(p)) > 0.05:  # the formant moved much less than the pitch
            assert abs(np.log(centroid(freq, py) / centroid(freq, px))) < 0.75 * abs(np.log(p))
        seen.add(round(p, 3))
    assert len(seen) > 2


def speech_and_noise(rate, seconds=3.0, noise_level=1.0):
    rng = np.random.default_rng(0)
    clips = [harmonic_voice(rate, 1.0, f0) for f0 in (120, 180, 240)]
    speech = mixing.AudioSet(np.concatenate(clips), np.arange(4) * rate, np.zeros(3, np.int32), ["a"],
                             np.full(3, rate / 2), rate, np.full(3, rate / 2, np.float32))
    steady = rng.standard_normal(int(seconds * rate)).astype(np.float32)
    bursts = steady * (np.arange(steady.size) % rate < rate // 5)  # 200 ms in every second
    noise = mixing.AudioSet(np.concatenate([steady, bursts]).astype(np.float32) * noise_level,
                            np.array([0, steady.size, 2 * steady.size]), np.zeros(2, np.int32), ["n"], None, rate)
    return speech, noise


# the augmentations that act alike on input and target: with next to no noise they must agree
LINEAR = ["voice", "equaliser", "band_limit", "level"]


@pytest.mark.parametrize("name", LINEAR)
def test_linear_augmentations_keep_input_and_target_the_same_speech(name):
    rate = 16000
    speech, noise = speech_and_noise(rate)
    room = np.zeros(mixing.ROOM_DIRECT + 1, np.float32)
    room[mixing.ROOM_DIRECT] = 1.0
    settings = {name: {"share": 1.0} if name != "level" else {"ride_share": 1.0}}
    mixer = mixing.Mixer(speech, noise, 1.0, 3, rooms=[room], snr_range=(90.0, 90.0), augment=settings)
    plain = mixing.Mixer(speech, noise, 1.0, 3, rooms=[room], snr_range=(90.0, 90.0))
    changed = 0
    for _ in range(12):
        noisy, clean, limit = mixer.example()
        reference, _, _ = plain.example()
        if not np.any(clean):
            continue
        assert np.max(np.abs(noisy - clean)) < 1e-3 * np.max(np.abs(clean))
        assert np.max(np.abs(noisy)) <= 0.99 + 1e-6
        assert limit == rate / 2 or name == "voice"  # a voice played faster or slower moves its band edge
        changed += noisy.shape != reference.shape or not np.allclose(noisy, reference, atol=1e-6)
    assert changed >= 8  # the augmentation did change the examples


def full_augment():
    return {name: True for name in augment.DEFAULTS}


def test_augmented_mixtures_are_bounded_finite_and_the_same_under_a_seed():
    rate = 48000
    speech, noise = speech_and_noise(rate)
    rooms = [np.exp(-np.arange(9600) / 1500).astype(np.float32) * np.random.default_rng(1).standard_normal(9600)
             .astype(np.float32)]
    rooms[0][: mixing.ROOM_DIRECT] = 0
    rooms[0][mixing.ROOM_DIRECT] = 1.0

    def batches(seed):
        mixer = mixing.Mixer(speech, noise, 1.0, seed, rooms=rooms, natural_speech=True, augment=full_augment())
        return [mixer.batch(6) for _ in range(5)]

    first, again, other = batches(7), batches(7), batches(8)
    for (a_noisy, a_clean, a_limit), (b_noisy, b_clean, b_limit) in zip(first, again):
        np.testing.assert_array_equal(a_noisy, b_noisy)
        np.testing.assert_array_equal(a_clean, b_clean)
        np.testing.assert_array_equal(a_limit, b_limit)
    assert not all(np.array_equal(a[0], b[0]) for a, b in zip(first, other))
    lo, hi = augment.DEFAULTS["level"]["range_db"]
    ride = augment.DEFAULTS["level"]["ride_db"]
    for noisy, clean, limit in first:
        assert np.all(np.isfinite(noisy)) and np.all(np.isfinite(clean))
        assert np.max(np.abs(noisy)) <= 1.0
        assert np.all((limit > 0) & (limit <= rate / 2))
        for x, y in zip(noisy, clean):
            if np.any(y):
                level = 10 * np.log10(mixing.active_power(y, rate // 50))
                # the speech's level lies in the range, give or take the ride, a room and the
                # peak limit; the input never far above its speech
                assert lo - ride - 25 < level < hi + ride + 6
                assert 10 * np.log10(np.mean(x.astype(np.float64) ** 2)) < level + 20


@pytest.mark.parametrize("rate", [16000, 48000])
def test_codecs_keep_the_input_aligned_and_report_the_band_they_pass(rate):
    x = harmonic_voice(rate, 2.0) * 0.5
    x += 0.02 * np.random.default_rng(0).standard_normal(x.size).astype(np.float32)
    names = set()
    for seed in range(12):
        y, passed, name = augment.codec(np.random.default_rng(seed), x, rate)
        names.add(name)
        assert y.shape == x.shape and y.dtype == np.float32 and np.all(np.isfinite(y))
        # aligned: the best match of the decoded speech is at no lag
        lags = {lag: float(np.dot(np.roll(y, -lag), x)) for lag in range(-8, 9)}
        assert max(lags, key=lags.get) == 0
        assert np.corrcoef(y, x)[0, 1] > 0.6
        assert 0 < passed <= rate / 2
        if name in ("gsm", "g721", "mu-law"):
            assert passed <= 4150  # they run at 8 kHz
    assert len(names) >= 3


def test_a_codec_lowers_the_band_limit_and_leaves_the_target_as_it_was():
    rate = 16000
    speech, noise = speech_and_noise(rate)
    room = np.zeros(mixing.ROOM_DIRECT + 1, np.float32)
    room[mixing.ROOM_DIRECT] = 1.0
    mixer = mixing.Mixer(speech, noise, 1.0, 5, rooms=[room], snr_range=(30.0, 30.0),
                         augment={"codec": {"share": 1.0}})
    limits = []
    for _ in range(16):
        noisy, clean, limit = mixer.example()
        if not np.any(clean):
            continue
        limits.append(limit)
        # the input is the coded speech: close to the target below the band it passed
        assert np.corrcoef(noisy, clean)[0, 1] > 0.7
    assert min(limits) <= 4100 and max(limits) > min(limits)


def test_clipping_cuts_the_input_and_not_the_target():
    x = harmonic_voice(16000, 1.0) + 0.01 * np.random.default_rng(0).standard_normal(16000).astype(np.float32)
    for seed in range(6):
        y = augment.clipped(np.random.default_rng(seed), x, (0.001, 0.02))
        assert 0.0005 <= np.mean(y != x) <= 0.1 and np.max(np.abs(y)) < np.max(np.abs(x))
        below = np.abs(x) < 0.7 * np.max(np.abs(y))
        np.testing.assert_array_equal(y[below], x[below])  # quiet samples pass unchanged
    speech, noise = speech_and_noise(16000)
    room = np.zeros(mixing.ROOM_DIRECT + 1, np.float32)
    room[mixing.ROOM_DIRECT] = 1.0
    mixer = mixing.Mixer(speech, noise, 1.0, 2, rooms=[room], snr_range=(40.0, 40.0),
                         augment={"clipping": {"share": 1.0}})
    for _ in range(8):
        noisy, clean, _ = mixer.example()
        if np.any(clean):
            assert np.max(np.abs(noisy)) < np.max(np.abs(clean))


def test_varied_rooms_keep_the_direct_path_and_scale_the_decay():
    rate = 16000
    rng = np.random.default_rng(0)
    t = np.arange(rate) / rate
    h = (rng.standard_normal(rate) * np.exp(-6.9 * t / 0.5)).astype(np.float32)
    h[: mixing.ROOM_DIRECT] = 0
    h[mixing.ROOM_DIRECT] = 2.0
    rt60 = augment.decay_time(h, rate, mixing.ROOM_DIRECT)
    assert rt60 == pytest.approx(0.5, rel=0.1)
    for scale in (0.6, 1.4):
        out = augment.varied_room(rng, h, mixing.ROOM_DIRECT, rate, (0.0, 0.0), (0.0, 0.0), (scale, scale))
        assert out[mixing.ROOM_DIRECT] == 2.0
        np.testing.assert_array_equal(out[: mixing.ROOM_DIRECT + int(0.05 * rate)],
                                      h[: mixing.ROOM_DIRECT + int(0.05 * rate)])
        assert augment.decay_time(out, rate, mixing.ROOM_DIRECT) == pytest.approx(scale * rt60, rel=0.15)
    for seed in range(4):
        room = augment.synthetic_room(np.random.default_rng(seed), rate, (0.2, 0.8), mixing.ROOM_DIRECT)
        assert np.argmax(np.abs(room)) == mixing.ROOM_DIRECT and np.all(np.isfinite(room))
        assert 0.1 < augment.decay_time(room, rate, mixing.ROOM_DIRECT) < 1.2


@pytest.mark.parametrize("flags", [None, np.array([True, False])])
def test_nonstationary_noise_is_drawn_by_its_weight(flags):
    rate = 16000
    speech, noise = speech_and_noise(rate)
    noise.stationary = flags  # from the manifest, or measured when it has none
    mixer = mixing.Mixer(speech, noise, 0.5, 1, augment={"noise": {"nonstationary_weight": 4.0}})
    assert mixer.stationary_share == 0.5
    picks = [mixer.recorded_noise() for _ in range(400)]
    bursty = np.mean([np.mean(p == 0) > 0.3 for p in picks])  # the burst clip is mostly silence
    assert bursty == pytest.approx(0.8, abs=0.07)


def test_unknown_augmentations_and_settings_are_refused():
    assert augment.settings({"codec": True, "voice": False}) == {"codec": augment.DEFAULTS["codec"]}
    assert augment.settings({"codec": {"share": 0.5}})["codec"]["share"] == 0.5
    for bad, match in (({"codecs": True}, "unknown augmentation"), ({"codec": {"shares": 1}}, "unknown settings"),
                       ({"codec": 1}, "expected true")):
        with pytest.raises(ValueError, match=match):
            augment.settings(bad)


def test_sets_are_cached_memory_mapped_with_the_manifest_fields(tmp_path):
    import json

    import soundfile as sf

    rate = 16000
    for name, n in (("a/x.flac", 1600), ("a/y.flac", 800), ("b/z.flac", 400)):
        path = tmp_path / "noise" / "train" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        sf.write(path, np.full(n, 0.25 if name.startswith("a") else -0.5, np.float32), rate)
    records = [{"path": "noise/train/a/x.flac", "stationary": True, "band_limit_hz": 5000},
               {"path": "noise/train/a/y.flac", "stationary": False}, {"path": "noise/train/b/z.flac",
                                                                        "stationary": "stationary"}]
    (tmp_path / "manifest.json").write_text(json.dumps({"rate": rate, "records": records}))
    cache = mixing.cache_path(tmp_path / "cache", "noise")
    for _ in range(2):  # built, then read back
        audio = mixing.load_set(tmp_path, "noise", mixing.TRAIN_SPLIT, cache)
        assert isinstance(audio.data, np.memmap)
        assert len(audio) == 3 and audio.group_names == ["a", "b"] and list(audio.groups) == [0, 0, 1]
        np.testing.assert_allclose(audio.clip(2), -0.5, atol=1e-4)
        assert audio.clip(1).size == 800
        assert list(audio.stationary) == [True, False, True]
        assert list(audio.band_limit) == [5000, rate / 2, rate / 2]
    records[1].pop("stationary")  # a flag missing: the mixer measures every clip instead
    (tmp_path / "manifest.json").write_text(json.dumps({"rate": rate, "records": records}))
    assert mixing.load_set(tmp_path, "noise", mixing.TRAIN_SPLIT, cache).stationary is None
    # a rebuilt corpus (a file more, a file rewritten) is decoded again, not read from the old cache
    sf.write(tmp_path / "noise" / "train" / "b" / "w.flac", np.full(10, 0.125, np.float32), rate)
    sf.write(tmp_path / "noise" / "train" / "b" / "z.flac", np.full(400, 0.75, np.float32), rate)
    audio = mixing.load_set(tmp_path, "noise", mixing.TRAIN_SPLIT, cache)
    assert len(audio) == 4 and audio.clip(3).size == 400
    np.testing.assert_allclose(audio.clip(3), 0.75, atol=1e-4)
    np.testing.assert_allclose(audio.clip(2), 0.125, atol=1e-4)
    with pytest.raises(SystemExit, match="no audio"):
        mixing.load_set(tmp_path, "speech", mixing.TRAIN_SPLIT, mixing.cache_path(tmp_path / "cache", "speech"))
