"""The decompressor's console writes the same text to serial and to the VGA
text screen.  The guest runner prints its whole report through it; the
screen at 0xb8000 is read from outside (QMP pmemsave) and compared with the
serial transcript rendered the way an 80 x 25 text screen shows it."""
import os

from qemu_monitor import run_guest_held

COLS, LINES = 80, 25
TEXT_MEM = 0xB8000


def render(transcript):
    """Rows of the transcript on an endless 80-column screen: line feeds and
    the 80th character of a row start a new row; nothing else is special."""
    rows = [""]
    for ch in transcript:
        if ch == "\n":
            rows.append("")
            continue
        rows[-1] += ch
        if len(rows[-1]) == COLS:
            rows.append("")
    return rows


def test_text_screen_shows_the_end_of_the_serial_transcript(build_dir):
    kernel = os.path.join(build_dir, "tests", "boot", "guest_runner.bin")
    run = run_guest_held(kernel, append="hold", ranges=[(TEXT_MEM, 2 * COLS * LINES)])
    assert run.finished, "guest did not finish:\n" + run.serial
    assert "guest runner: start" in run.serial

    # Serial carries CR LF for each line feed, the screen a new line only.
    transcript = run.serial[run.serial.index("guest runner: start"):].replace("\r\n", "\n")
    assert "\r" not in transcript
    rows = render(transcript)
    # Enough lines that every visible row entered through a scroll, so
    # nothing the BIOS left on the screen can still show.
    assert len(rows) > 2 * LINES
    want = [r.ljust(COLS) for r in rows[-LINES:]]

    mem = run.memory[0]
    got = ["".join(chr(mem[2 * (y * COLS + x)]) for x in range(COLS)) for y in range(LINES)]
    assert got == want
    # The console writes character bytes only: SeaBIOS's grey on black stays.
    assert set(mem[1::2]) == {0x07}
    # The long warning line wrapped onto the next row, as on serial.
    assert any(r.startswith("Avoiding potentially unsafe overlapping memcpy()!") for r in rows)
