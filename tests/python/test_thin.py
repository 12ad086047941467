"""thinning.thin against `thin` on the same pixels, and its handling of arrays."""
import re
import sys
import threading

import numpy as np
import pytest

import thinning
from conftest import (SAMPLES, assert_same, blobs, picture, read_image, run_thin, run_thin_file,
                      tqdm_shares)

RANDOM = {
    "1x1": blobs((1, 1), 1, density=1.0, smooth=1),
    "row 1x37": blobs((1, 37), 2, density=0.8, smooth=1),
    "column 37x1": blobs((37, 1), 3, density=0.8, smooth=1),
    "noise 53x37": blobs((53, 37), 4, smooth=1),
    "blobs 64x64": blobs((64, 64), 5, smooth=3),
    "blobs 131x200": blobs((131, 200), 6, density=0.6, smooth=4),
    # Object up to a right edge in the middle of a byte, beside the row's padding bits.
    "bar to the right edge 13x6": picture(["......#######",
                                           ".############",
                                           ".############",
                                           ".############",
                                           "......#######",
                                           "............."]),
}
LIMITS = [None, 1, 3]
CORES = [pytest.param(True, id="all cores"), pytest.param(False, id="one core"),
         pytest.param(3, id="three threads")]


@pytest.mark.parametrize("parallel", CORES)
@pytest.mark.parametrize("limit", LIMITS)
@pytest.mark.parametrize("name", RANDOM)
def test_random_arrays_equal_thin(name, limit, parallel):
    image = RANDOM[name]
    assert_same(thinning.thin(image, limit, parallel=parallel),
                run_thin(image, limit, parallel))


@pytest.mark.parametrize("parallel", CORES)
@pytest.mark.parametrize("limit", LIMITS)
@pytest.mark.parametrize("sample", ["shapes.png", "text.png"])
def test_sample_images_equal_thin(sample, limit, parallel):
    # `thin` reads the file itself: black is its object, True is ours.
    path = SAMPLES / sample
    assert_same(thinning.thin(read_image(path), limit, parallel=parallel),
                run_thin_file(path, limit, parallel))


def test_a_larger_image_equals_thin_on_every_core():
    image = blobs((1531, 1290), 7, density=0.55, smooth=9)
    assert_same(thinning.thin(image), run_thin(image))


@pytest.mark.parametrize("rows, kept", [
    pytest.param(["....", "....", "...."], "nothing", id="empty"),
    pytest.param(["...", ".#.", "..."], "all", id="one pixel"),
    pytest.param([".......", ".#####.", "......."], "all", id="one-pixel line"),
])
def test_thin_shapes_and_nothing_stay_as_they_are(rows, kept):
    image = picture(rows)
    assert_same(thinning.thin(image), image)


def test_true_is_the_object():
    # A thick block shrinks to a few pixels inside it; with the polarity
    # swapped, the background around it would be thinned instead.
    image = np.zeros((20, 24), bool)
    image[3:17, 4:20] = True
    result = thinning.thin(image)
    assert result.any()
    assert not (result & ~image).any()
    assert result.sum() < image.sum() // 5
    assert_same(thinning.thin(image, 1), run_thin(image, 1))


BASE = blobs((47, 61), 8, density=0.55, smooth=2)
VARIANTS = {
    "every 2nd row, 3rd column": lambda b: b[::2, ::3],
    "transposed (Fortran order)": lambda b: b.T,
    "Fortran copy": np.asfortranarray,
    "reversed both ways": lambda b: b[::-1, ::-1],
    "inner window": lambda b: b[5:-3, 7:-1],
    "uint8 255": lambda b: b.astype(np.uint8) * 255,
    "int64 negative": lambda b: b.astype(np.int64) * -3,
    "float 0.5": lambda b: b * 0.5,
    "float32 Fortran view": lambda b: np.asfortranarray(b.astype(np.float32))[1:, 2:],
    "nested lists": lambda b: b.astype(int).tolist(),
}


@pytest.mark.parametrize("name", VARIANTS)
def test_any_dtype_view_and_order(name):
    image = VARIANTS[name](BASE)
    before = np.array(image, copy=True)
    result = thinning.thin(image)
    assert result.dtype == bool
    assert_same(result, run_thin(np.asarray(image) != 0))
    np.testing.assert_array_equal(np.asarray(image), before)  # the input is left as it was


def test_the_input_array_is_not_written():
    image = BASE.copy()
    image.flags.writeable = False
    thinning.thin(image)  # a write would fail on a read-only array
    assert_same(image, BASE)


@pytest.mark.parametrize("shape", [(0, 5), (5, 0), (0, 0)])
def test_an_empty_image_gives_an_empty_result(shape):
    result = thinning.thin(np.zeros(shape, np.uint8))
    assert result.shape == shape and result.dtype == bool


@pytest.mark.parametrize("image", [
    pytest.param(np.zeros(5, bool), id="1-D"),
    pytest.param(np.zeros((2, 3, 4), bool), id="3-D"),
    pytest.param(np.zeros((), bool), id="0-D"),
])
def test_a_shape_it_cannot_take_is_a_value_error_naming_it(image):
    with pytest.raises(ValueError, match=re.escape(repr(image.shape))):
        thinning.thin(image)


@pytest.mark.parametrize("limit", [0, -1, 1.5, 2.0, "3", True, np.float64(2), [1]])
def test_a_limit_other_than_none_or_a_whole_number_from_1_is_a_value_error(limit):
    with pytest.raises(ValueError, match="max_num_iter"):
        thinning.thin(BASE, limit)


def test_limits_beyond_32_bits_and_numpy_integers_are_taken():
    assert_same(thinning.thin(BASE, 2**40), thinning.thin(BASE))
    assert_same(thinning.thin(BASE, np.int16(3)), run_thin(BASE, 3))


def test_progress_reports_fractions_on_the_calling_thread():
    seen = []
    image = blobs((1024, 1024), 9, smooth=24)
    result = thinning.thin(image, progress=lambda f: seen.append((f, threading.get_ident())))
    assert_same(result, thinning.thin(image))
    assert seen and seen[-1][0] == 1.0
    assert all(0.0 <= f <= 1.0 and t == threading.get_ident() for f, t in seen)


def test_progress_true_shows_a_tqdm_bar_of_the_current_iteration(capsys):
    image = blobs((1024, 1024), 9, smooth=24)
    assert_same(thinning.thin(image, progress=True), thinning.thin(image))
    shares = tqdm_shares(capsys.readouterr().err)
    assert shares[0] == 0 and shares[-1] == 100  # and whatever the polls saw between


def test_progress_true_without_tqdm_says_so(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # makes the import fail
    with pytest.raises(ImportError, match="tqdm"):
        thinning.thin(BASE, progress=True)


def test_progress_that_is_not_callable_is_a_type_error():
    with pytest.raises(TypeError, match="progress"):
        thinning.thin(BASE, progress="yes")


def test_threads_at_once_give_what_one_after_the_other_gives():
    images = [blobs((301, 257), 10 + i, density=0.6, smooth=5) for i in range(4)]
    expected = [thinning.thin(im, parallel=p) for im in images for p in (True, False)]
    got = [None] * len(expected)
    failures = []

    def work(slot):
        try:
            for _ in range(3):
                got[slot] = thinning.thin(images[slot // 2], parallel=slot % 2 == 0)
        except Exception as e:  # reported below, on the test's thread
            failures.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(expected))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not failures
    for g, e in zip(got, expected):
        assert_same(g, e)
