"""Files from the Python model writer against the library's reader, through libqorv.so.

The writer was written independently of the reader, so agreement here checks
both against the file format rather than against each other's reading of it.
"""
import dataclasses

import pytest

import qorv_model as qm
from qorv_model import corrupt

import qorv_c
from qorv_c import MODEL_INVALID, SUCCESS, UNALIGNED, VERSION_UNSUPPORTED


@pytest.fixture(scope="module")
def lib():
    return qorv_c.load_library()


@pytest.fixture(scope="module")
def model_bytes():
    return qm.write_model(qm.generate_model(seed=3, model_id="dfn-writer-check", sample_rate=16000))


def test_generated_model_loads_from_buffer_and_file(lib, model_bytes, tmp_path):
    code, model = qorv_c.load_buffer(lib, model_bytes)
    assert code == SUCCESS
    assert model.id() == "dfn-writer-check"
    assert model.optimal_sample_rate() == 16000
    # 49 bins at 16 kHz: one hop is 48 frames at the model's rate, 144 at 48 kHz.
    assert model.optimal_num_frames(16000) == 48
    assert model.optimal_num_frames(48000) == 144
    model.close()

    path = tmp_path / "model.qorv"
    path.write_bytes(model_bytes)
    code, model = qorv_c.load_file(lib, str(path).encode())
    assert code == SUCCESS and model.id() == "dfn-writer-check"
    model.close()


@pytest.mark.parametrize("seed,changes", [
    (1, {}),
    (2, {"separable": True, "linear_groups": 1}),
    (4, {"encoder_gru_layers": 2, "erb_decoder_gru_layers": 1, "df_decoder_gru_layers": 1}),
    (5, {"conv_channels": 16, "gru_hidden_size": 32, "linear_groups": 4}),
])
def test_settings_variants_load(lib, seed, changes):
    settings = dataclasses.replace(qm.default_settings(), **changes)
    code, model = qorv_c.load_buffer(lib, qm.write_model(qm.generate_model(settings, seed=seed)))
    assert code == SUCCESS
    model.close()


@pytest.mark.parametrize("fixed,smooth", [
    (qm.OMIT, qm.OMIT), (0.5, qm.OMIT), (None, qm.OMIT), (0.5, 0.25), (None, None), (0.3, None)])
def test_mix_ratio_layouts_load(lib, fixed, smooth):
    data = qm.write_model(qm.ModelFile(fixed_mix_ratio=fixed, smooth_mix_ratio=smooth))
    code, model = qorv_c.load_buffer(lib, data)
    assert code == SUCCESS
    model.close()


def _corruptions(data):
    id_start, _ = corrupt.id_range(data)
    data_start = corrupt.data_region_start(data)
    ratios = qm.write_model(qm.ModelFile(fixed_mix_ratio=0.5, smooth_mix_ratio=0.25))
    network_only = qm.write_model(qm.ModelFile())
    return [
        ("id letter changed", corrupt.with_byte(data, id_start, ord("D")), MODEL_INVALID),
        ("byte appended", corrupt.append_bytes(data), MODEL_INVALID),
        ("data byte changed", corrupt.with_byte(data, data_start + 5, data[data_start + 5] ^ 0x10), MODEL_INVALID),
        ("version 2, checksum recomputed", corrupt.with_version(data, 2), VERSION_UNSUPPORTED),
        ("version 2, old checksum", corrupt.with_version(data, 2, fix_header_checksum=False), VERSION_UNSUPPORTED),
        ("extra byte after both ratios", corrupt.extend_definition(ratios), MODEL_INVALID),
        ("tag 0 after the network", corrupt.extend_definition(network_only, b"\x00"), SUCCESS),
        ("tag 2 after the network", corrupt.extend_definition(network_only, b"\x02"), MODEL_INVALID),
        ("network 3", qm.write_model(qm.ModelFile(network_kind=3)), MODEL_INVALID),
        ("zero byte in id", qm.write_model(qm.ModelFile(model_id=b"ab\x00cd")), MODEL_INVALID),
        ("invalid UTF-8 id", qm.write_model(qm.ModelFile(model_id=b"ab\xffcd")), MODEL_INVALID),
        ("bytes after the header checksum", qm.write_model(qm.ModelFile(header_tail=b"\x01\x02")), SUCCESS),
    ]


def test_corrupted_files_are_refused(lib, model_bytes):
    for name, data, expected in _corruptions(model_bytes):
        code, model = qorv_c.load_buffer(lib, data)
        assert code == expected, name
        if model:
            model.close()
    code, _ = qorv_c.load_buffer(lib, model_bytes, misalign=1)
    assert code == UNALIGNED
