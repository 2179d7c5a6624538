"""Compares two pictures of one page region by region, with Pillow (which
shares no code with the engine's writers or the browser).

    regions.py A.png B.png REGIONS.json [NAME=PICTURE.png ...]

REGIONS.json: {"page_mm": [w, h], "regions": {name: [x, y, w, h] in mm}}.
B is resampled to A's pixel size. For each region, printed as one JSON
object: `off`, the share of pixels of which a colour channel differs by
more than 40 of 255 after both are blurred by about 0.15 mm (anti-aliasing, hinting and
resampling differ between a browser and a rasteriser; what is drawn must
not); `ink`, the largest shift in millimetres of an edge of the region's
ink box (pixels darker than mid-grey); and `ink_a`, `ink_b`, the shares of
ink pixels. Each NAME=PICTURE.png is pasted into region NAME of A first
(scaled to fill it): what A would show with that picture there."""

import json
import sys

from PIL import Image, ImageChops, ImageFilter


def ink_box(img):
    mask = img.convert("L").point(lambda v: 255 if v < 128 else 0)
    hist = mask.histogram()
    return mask.getbbox(), hist[255] / float(max(1, sum(hist)))


def main():
    a_path, b_path, spec_path = sys.argv[1:4]
    with open(spec_path, encoding="utf-8") as f:
        spec = json.load(f)
    a = Image.open(a_path).convert("RGB")
    b = Image.open(b_path).convert("RGB")
    if b.size != a.size:
        b = b.resize(a.size, Image.LANCZOS)
    page_w, page_h = spec["page_mm"]
    sx, sy = a.size[0] / float(page_w), a.size[1] / float(page_h)
    radius = max(1.0, 0.15 * sx)

    def px(rect):
        x, y, w, h = rect
        return (int(round(x * sx)), int(round(y * sy)), int(round((x + w) * sx)), int(round((y + h) * sy)))

    for arg in sys.argv[4:]:
        name, picture = arg.split("=", 1)
        box = px(spec["regions"][name])
        a.paste(Image.open(picture).convert("RGB").resize((box[2] - box[0], box[3] - box[1]), Image.LANCZOS), box[:2])
    out = {}
    for name, rect in spec["regions"].items():
        box = px(rect)
        ca, cb = a.crop(box), b.crop(box)
        r, g, bl = ImageChops.difference(ca.filter(ImageFilter.GaussianBlur(radius)),
                                         cb.filter(ImageFilter.GaussianBlur(radius))).split()
        hist = ImageChops.lighter(ImageChops.lighter(r, g), bl).histogram()
        off = sum(hist[41:]) / float(max(1, sum(hist)))
        (ba, share_a), (bb, share_b) = ink_box(ca), ink_box(cb)
        if ba is None or bb is None:
            shift = 0.0 if ba == bb else float("inf")
        else:
            shift = max(abs(ba[0] - bb[0]) / sx, abs(ba[2] - bb[2]) / sx, abs(ba[1] - bb[1]) / sy,
                        abs(ba[3] - bb[3]) / sy)
        out[name] = {"off": round(off, 5), "ink": round(shift, 3) if shift != float("inf") else None,
                     "ink_a": round(share_a, 5), "ink_b": round(share_b, 5)}
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
