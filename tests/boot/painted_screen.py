"""Screen dumps and the pattern the test kernel paints on a framebuffer it
is handed: the BIOS and the UEFI boots both compare the display QEMU shows
with what the kernel was told about it."""


def ppm_pixels(data):
    """(width, height, pixel(x, y) -> (r, g, b)) of a binary PPM."""
    fields, pos = [], 0
    while len(fields) < 4:  # P6, width, height, maxval
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P6" and int(fields[3]) == 255, fields
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos + 1:]

    def pixel(x, y):
        i = 3 * (y * width + x)
        return tuple(pixels[i:i + 3])
    return width, height, pixel


def assert_kernel_pattern(width, height, pixel, tolerance=0):
    """The kernel's pattern: a black border, then red, green, blue and white
    quadrants.  `tolerance` allows for modes with fewer bits per colour."""
    expected = {
        (4, 4): (0, 0, 0),
        (width // 4, height // 4): (255, 0, 0),
        (3 * width // 4, height // 4): (0, 255, 0),
        (width // 4, 3 * height // 4): (0, 0, 255),
        (3 * width // 4, 3 * height // 4): (255, 255, 255),
        (width - 5, height - 5): (0, 0, 0),
    }
    for (x, y), want in expected.items():
        got = pixel(x, y)
        assert all(abs(g - w) <= tolerance for g, w in zip(got, want)), (x, y, got, want)
