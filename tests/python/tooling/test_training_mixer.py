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
