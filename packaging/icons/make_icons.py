#!/usr/bin/python3
"""Scales the page's brand image (src/desktop/page/brand.png, 200x200) to the hicolor
theme sizes that desktops look up, named after the application id.

The 200x200 drawing is only ever scaled down, so 128 is the largest size; a larger
icon would only be a blurred copy. Needs python3-pil (Debian). Run it again after
the brand image changes:

    /usr/bin/python3 packaging/icons/make_icons.py [OUTPUT]

OUTPUT (default: this folder) receives hicolor/<size>x<size>/apps/<id>.png; the package
tests write to a temporary folder and compare the result with the checked-in icons.
"""

import os
import sys

from PIL import Image

APP_ID = "com.pelnore.Brindlow"
SIZES = (16, 22, 24, 32, 48, 64, 128)

here = os.path.dirname(os.path.abspath(__file__))
output = sys.argv[1] if len(sys.argv) > 1 else here
source = os.path.join(here, "..", "..", "src", "desktop", "page", "brand.png")

with Image.open(source) as brand:
    brand = brand.convert("RGBA")
    if brand.width != brand.height:
        sys.exit(f"make_icons: {source} is not square ({brand.width}x{brand.height})")
    for size in SIZES:
        folder = os.path.join(output, "hicolor", f"{size}x{size}", "apps")
        os.makedirs(folder, exist_ok=True)
        icon = brand.resize((size, size), Image.LANCZOS)
        # No time stamps or other chunks that change from run to run.
        icon.save(os.path.join(folder, f"{APP_ID}.png"), optimize=True)
