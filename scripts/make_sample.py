#!/usr/bin/env python3
"""Draws the sample focus stack that ships in samples/stack/.

The scene is procedural: textured panels, fine lines and lettering at several
depths in front of a textured background. Each frame is focused at another
depth, so every part of the scene is sharp in some frame and blurred in the
others; like a real lens the frames also drift by a pixel or two and grow
slightly as the focus moves ("focus breathing").

    python3 scripts/make_sample.py [OUTPUT_FOLDER]

Needs numpy and an installed tessaplane (for writing the JPEG files).
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

WIDTH, HEIGHT = 960, 640
FRAMES = 8
SEED = 20261214

# A 5x7 bitmap font for the lettering, one string of 7 rows of 5 bits each.
FONT = {
    "A": "01110 10001 10001 11111 10001 10001 10001",
    "C": "01110 10001 10000 10000 10000 10001 01110",
    "E": "11111 10000 10000 11110 10000 10000 11111",
    "F": "11111 10000 10000 11110 10000 10000 10000",
    "K": "10001 10010 10100 11000 10100 10010 10001",
    "L": "10000 10000 10000 10000 10000 10000 11111",
    "N": "10001 11001 10101 10011 10001 10001 10001",
    "O": "01110 10001 10001 10001 10001 10001 01110",
    "P": "11110 10001 10001 11110 10000 10000 10000",
    "R": "11110 10001 10001 11110 10100 10010 10001",
    "S": "01111 10000 10000 01110 00001 00001 11110",
    "T": "11111 00100 00100 00100 00100 00100 00100",
    "U": "10001 10001 10001 10001 10001 10001 01110",
    " ": "00000 00000 00000 00000 00000 00000 00000",
}


def texture(rng: np.random.Generator, h: int, w: int, scale: float) -> np.ndarray:
    """Band-limited noise in 0..1: white noise low-passed in the frequency domain."""
    noise = rng.standard_normal((h, w))
    fy = np.fft.fftfreq(h)[:, None]
    fx = np.fft.fftfreq(w)[None, :]
    spectrum = np.fft.fft2(noise) * np.exp(-((fx**2 + fy**2) * (scale**2)))
    t = np.real(np.fft.ifft2(spectrum))
    t -= t.min()
    return t / max(t.max(), 1e-9)


def draw_text(mask: np.ndarray, text: str, x: int, y: int, size: int) -> None:
    for i, ch in enumerate(text):
        rows = FONT[ch].split()
        for r, bits in enumerate(rows):
            for c, bit in enumerate(bits):
                if bit == "1":
                    x0 = x + (i * 6 + c) * size
                    y0 = y + r * size
                    mask[y0 : y0 + size, x0 : x0 + size] = 1.0


def scene(rng: np.random.Generator) -> list[tuple[float, np.ndarray, np.ndarray]]:
    """The scene as layers, far to near: (depth 0 near .. 1 far, colour (H, W, 3)
    in 0..1, coverage (H, W) in 0..1). Every layer is complete where it covers,
    so blurring a near layer never uncovers a hole in a far one."""
    h, w = HEIGHT, WIDTH
    yy, xx = np.mgrid[0:h, 0:w]
    layers = []

    # Background: a warm mottled wall with a fine weave.
    base = texture(rng, h, w, 40.0)
    weave = 0.5 + 0.5 * np.sin(xx * 0.9) * np.sin(yy * 0.9)
    wall = np.stack(
        [0.45 + 0.35 * base + 0.08 * weave, 0.35 + 0.30 * base + 0.08 * weave, 0.25 + 0.20 * base + 0.08 * weave],
        axis=-1,
    )
    layers.append((1.0, wall, np.ones((h, w))))

    panels = [
        # (x0, y0, x1, y1, depth, colour, texture scale, lettering)
        (120, 380, 520, 610, 0.85, (0.9, 0.8, 0.3), 5.0, ("PLANE", 150, 420, 4)),
        (580, 60, 920, 330, 0.65, (0.3, 0.7, 0.35), 8.0, ("STACK", 600, 90, 5)),
        (300, 200, 640, 470, 0.40, (0.85, 0.3, 0.25), 4.0, None),
        (40, 60, 360, 300, 0.15, (0.2, 0.45, 0.8), 6.0, ("FOCUS", 60, 90, 6)),
    ]
    for x0, y0, x1, y1, d, colour, scale, lettering in panels:
        cover = ((xx >= x0) & (xx < x1) & (yy >= y0) & (yy < y1)).astype(np.float64)
        t = texture(rng, h, w, scale)
        img = np.stack([colour[k] * (0.55 + 0.6 * t) for k in range(3)], axis=-1)
        # One-pixel hatching that only survives where the panel is sharp.
        img[((xx - x0) + (yy - y0)) % 7 == 0] *= 0.35
        if lettering:
            letters = np.zeros((h, w))
            draw_text(letters, *lettering)
            img[letters > 0] = 0.05
        layers.append((d, np.clip(img, 0, 1), cover))

    # A thin wire in front of everything.
    wire = np.clip(1.5 - np.abs(yy - (0.35 * xx + 120)), 0, 1)
    layers.append((0.0, np.full((h, w, 3), 0.95), wire))
    return layers


def gaussian_blur(img: np.ndarray, sigma: float) -> np.ndarray:
    if sigma < 0.3:
        return img
    r = int(np.ceil(3 * sigma))
    k = np.exp(-0.5 * (np.arange(-r, r + 1) / sigma) ** 2)
    k /= k.sum()
    out = img
    for axis in (0, 1):
        pad = [(0, 0)] * img.ndim
        pad[axis] = (r, r)
        padded = np.pad(out, pad, mode="reflect")
        acc = np.zeros_like(out)
        for i, wgt in enumerate(k):
            sl = [slice(None)] * img.ndim
            sl[axis] = slice(i, i + out.shape[axis])
            acc += wgt * padded[tuple(sl)]
        out = acc
    return out


def breathe(img: np.ndarray, scale: float, dx: float, dy: float) -> np.ndarray:
    """Magnifies about the centre and shifts, sampling bilinearly."""
    h, w = img.shape[:2]
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float64)
    sx = (xx - w / 2 - dx) / scale + w / 2
    sy = (yy - h / 2 - dy) / scale + h / 2
    sx = np.clip(sx, 0, w - 1.001)
    sy = np.clip(sy, 0, h - 1.001)
    x0 = np.floor(sx).astype(int)
    y0 = np.floor(sy).astype(int)
    fx = (sx - x0)[..., None]
    fy = (sy - y0)[..., None]
    return (
        img[y0, x0] * (1 - fx) * (1 - fy)
        + img[y0, x0 + 1] * fx * (1 - fy)
        + img[y0 + 1, x0] * (1 - fx) * fy
        + img[y0 + 1, x0 + 1] * fx * fy
    )


def frames() -> list[np.ndarray]:
    rng = np.random.default_rng(SEED)
    layers = scene(rng)
    out = []
    for f in range(FRAMES):
        focus = f / (FRAMES - 1)
        frame = np.zeros((HEIGHT, WIDTH, 3))
        # Blur every layer by its distance from the focus plane and composite
        # the layers back to front.
        for d, colour, cover in layers:
            sigma = 9.0 * abs(d - focus)
            alpha = gaussian_blur(cover, sigma)[..., None]
            frame = frame * (1 - alpha) + gaussian_blur(colour * cover[..., None], sigma)
        frame = breathe(frame, 1.0 + 0.0025 * f, 0.8 * f - 2.5, -0.5 * f + 1.5)
        frame += rng.normal(0, 0.006, frame.shape)
        out.append((np.clip(frame, 0, 1) * 255 + 0.5).astype(np.uint8))
    return out


def main() -> int:
    from tessaplane import _core

    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "samples" / "stack"
    folder.mkdir(parents=True, exist_ok=True)
    for i, frame in enumerate(frames()):
        _core.write_image(frame, str(folder / f"frame_{i + 1:02}.jpg"), 90)
    print(f"Wrote {FRAMES} frames to {folder}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
