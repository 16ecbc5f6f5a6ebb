#!/usr/bin/env python3
"""The demo run behind scripts/demo (which installs and builds first).

Prepares a throw-away installation of Kolu 2.0 (application folder, settings
store, data folder), publishes the sample release 2.1 on the demo server,
runs kolu-updater in that folder and reports what changed.

With a display (DISPLAY set) you click through the windows yourself. Without
one (or with --headless) the demo runs on a private Xvfb display and clicks
Update and then OK itself, saving a screenshot of every window it met.

With --lang (en, zh_CN or ja) the updater runs under that system language:
its own texts, the change log and Qt's standard buttons follow it.

Usage: run_demo.py --build BUILD_DIR [--out DIR] [--rate RATE] [--email ADDRESS] [--headless]
                   [--lang en|zh_CN|ja]
"""

import argparse
import configparser
import hashlib
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPTS = os.path.join(ROOT, "scripts")

OLD_VERSION = "2.0"
USER_EMAIL = "demo.user@example.org"
# Kolu 2.0 as installed before the update.
OLD_FILES = {
    "bin/kolu-core.dat": b"Kolu core 2.0\n",
    "docs/whatsnew.txt": b"Kolu 2.0\n",
    "plugins/legacy-viewer.dll": b"legacy viewer 2.0\n",
    "plugins/export.dll": b"export plug-in 2.0\n",
    "reg.exe": b"registration helper 2.0\n",
    "workspace/notes.txt": b"the user's own notes\n",
}

PROMPT_TITLE = "^Kolu$"
# The update window's and the message boxes' titles in each language.
TITLES = {
    "en": (r"^update Kolu\.\.\.$", "^Information$"),
    "zh_CN": ("^正在更新Kolu$", "^消息$"),
    "ja": (r"^Koluを更新\.\.$", "^情報$"),
}
RUN_TITLE, BOX_TITLE = TITLES["en"]

# Bounds of the unattended run: it gives up instead of hanging.
HEADLESS_RUN_LIMIT = 300
WINDOW_SETTLE = 1.5


def say(text=""):
    print(text, flush=True)


def fail(text):
    sys.exit(f"demo: {text}")


# --- the throw-away installation ------------------------------------------

def settings_organization(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                if line.startswith("KOLU_SETTINGS_ORGANIZATION:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "korvel.example"


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def prepare_installation(run, organization, email):
    app = os.path.join(run, "Kolu")
    home = os.path.join(run, "home")
    for path, data in OLD_FILES.items():
        write(os.path.join(app, path), data)
    record = os.path.join(run, "kolu-started.log")
    write(os.path.join(app, "Kolu.exe"),
          f"#!/bin/sh\necho \"Kolu.exe started in $(pwd) at $(date +%T)\" >> '{record}'\n".encode(), 0o755)
    for folder in (".config", ".local/share/korvel", "tmp", "runtime"):
        os.makedirs(os.path.join(home, folder), exist_ok=True)
    os.chmod(os.path.join(home, "runtime"), 0o700)
    settings = os.path.join(home, ".config", organization, "tolvane.conf")
    write(settings, f"[userinfo]\nversion={OLD_VERSION}\nuseremail={email}\n".encode())
    return app, home, settings, record


def snapshot(folder):
    entries = {}
    for base, dirs, files in os.walk(folder):
        for name in dirs:
            entries[os.path.relpath(os.path.join(base, name), folder) + "/"] = (
                "folder", 0, os.stat(os.path.join(base, name)).st_mode & 0o7777)
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                entries[os.path.relpath(path, folder)] = (hashlib.sha256(f.read()).hexdigest(),
                                                          os.path.getsize(path),
                                                          os.stat(path).st_mode & 0o7777)
    return entries


def stored_version(settings):
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(settings, encoding="utf-8")
    return parser.get("userinfo", "version", fallback="(none)")


# --- server and display ---------------------------------------------------

def display_usable():
    """Whether $DISPLAY names an X server that answers."""
    if not os.environ.get("DISPLAY"):
        return False
    try:
        result = subprocess.run(["xdpyinfo"], capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    if result.returncode != 0:
        say(f"DISPLAY={os.environ['DISPLAY']} does not answer: running without it")
        return False
    return True


def read_first_line(process, limit):
    deadline = time.monotonic() + limit
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or process.poll() is not None:
            return None
        ready, _, _ = select.select([process.stdout], [], [], left)
        if ready:
            chunk = os.read(process.stdout.fileno(), 1)
            if not chunk:
                return None
            line += chunk
    return line.decode().strip()


def wait_for_port(url, limit=15):
    host, port = url.rsplit("/", 1)[-1].split(":")
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            socket.create_connection((host, int(port)), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def start_server(release, state, rate):
    process = subprocess.Popen([os.path.join(SCRIPTS, "demo-server"), "--release", release,
                                "--state", state, "--rate", rate],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    url = read_first_line(process, 30)
    if not url or not wait_for_port(url):
        stop(process)
        fail("the demo server did not start; see " + os.path.join(state, "logs", "error.log"))
    return process, url


def start_xvfb():
    process = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24",
                                "-nolisten", "tcp", "-noreset"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    number = read_first_line(process, 30)
    if not number:
        stop(process)
        fail("Xvfb did not start")
    return process, ":" + number


def stop(process, limit=5):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(limit)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(limit)


# --- working the windows --------------------------------------------------

class Screen:
    def __init__(self, display, shots):
        self.env = dict(os.environ, DISPLAY=display)
        self.shots = shots
        self.count = 0

    def run(self, *command, data=False):
        result = subprocess.run(command, env=self.env, capture_output=True, timeout=20)
        return result.stdout if data else result.stdout.decode(errors="replace")

    def windows(self, pattern):
        # xdotool's own --name match misses titles beyond ASCII: the titles
        # are matched here instead.
        found = []
        for window in self.run("xdotool", "search", "--onlyvisible", "--name", ".").split():
            if re.search(pattern, self.run("xdotool", "getwindowname", window).strip()):
                found.append(window)
        return found

    def shoot(self, window, name):
        self.count += 1
        path = os.path.join(self.shots, f"{self.count:02d}-{name}.png")
        subprocess.run(["import", "-window", window, path], env=self.env,
                       capture_output=True, timeout=20)
        say(f"  screenshot {os.path.relpath(path)}")

    def pixels(self, window):
        data = self.run("import", "-window", window, "-depth", "8", "ppm:-", data=True)
        # Binary PPM: "P6", width, height, maximum, then RGB triples.
        fields, index = [], 0
        while len(fields) < 4 and index < len(data):
            while data[index:index + 1].isspace():
                index += 1
            start = index
            while index < len(data) and not data[index:index + 1].isspace():
                index += 1
            fields.append(data[start:index])
        if len(fields) < 4 or fields[0] != b"P6":
            return 0, 0, b""
        return int(fields[1]), int(fields[2]), data[index + 1:]

    def bottom_buttons(self, window):
        """The push buttons of the window's bottom row, left to right: runs of
        columns that differ from the background below the last gap row."""
        width, height, rgb = self.pixels(window)
        if width < 4 or height < 4 or len(rgb) < width * height * 3:
            return []

        def pixel(x, y):
            at = (y * width + x) * 3
            return rgb[at:at + 3]

        background = pixel(width - 2, height - 2)

        def plain_row(y):
            row = rgb[y * width * 3:(y + 1) * width * 3]
            return row == background * width

        bottom = height - 1
        while bottom >= 0 and plain_row(bottom):
            bottom -= 1
        if bottom < 0:
            return []
        top = bottom
        while top > 0 and not plain_row(top - 1):
            top -= 1
        buttons, start = [], None
        for x in range(width + 1):
            busy = x < width and any(pixel(x, y) != background for y in range(top, bottom + 1))
            if busy and start is None:
                start = x
            if not busy and start is not None:
                if x - start >= 12:
                    buttons.append(((start + x - 1) // 2, (top + bottom) // 2))
                start = None
        return buttons

    def click_button(self, window, index, count, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            buttons = self.bottom_buttons(window)
            if len(buttons) == count:
                x, y = buttons[index]
                self.run("xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1")
                return True
            time.sleep(0.2)
        return False

    def press(self, window, key):
        self.run("xdotool", "windowfocus", window)
        self.run("xdotool", "key", key)


def update_finished(app, release, manifest):
    """True when the folder holds release 2.1: every downloaded file at its
    place with the published content and every deleted file gone."""
    for path in manifest["updatelist"] + manifest["reglist"]:
        local = os.path.join(app, path[7:])
        try:
            with open(local, "rb") as f:
                if hashlib.sha256(f.read()).hexdigest() != manifest["sha256"][path]:
                    return False
        except OSError:
            return False
    return not any(os.path.exists(os.path.join(app, path)) for path in manifest["dellist"])


def drive(screen, updater, app, release, manifest):
    """Clicks through the windows as a user would: Update, then OK once the
    run has finished; Yes on any message box."""
    handled = set()
    told = False  # a message box came up: the run will not finish by itself
    deadline = time.monotonic() + HEADLESS_RUN_LIMIT
    while updater.poll() is None:
        if time.monotonic() > deadline:
            say("  the run takes too long: stopping the updater")
            return False
        for window in screen.windows(BOX_TITLE):
            if window not in handled:
                handled.add(window)
                time.sleep(0.5)
                screen.shoot(window, "information")
                say("  message box: pressing its button (Yes)")
                screen.press(window, "Return")
                told = True
        for window in screen.windows(PROMPT_TITLE):
            if window not in handled:
                handled.add(window)
                time.sleep(WINDOW_SETTLE)  # let the change log render
                screen.shoot(window, "update-prompt")
                say("  update prompt: clicking Update")
                if not screen.click_button(window, 0, 3):
                    say("  could not find the prompt's buttons")
                    return False
        for window in screen.windows(RUN_TITLE):
            if window not in handled:
                handled.add(window)
                time.sleep(WINDOW_SETTLE)
                screen.shoot(window, "update-running")
            if ("done", window) not in handled and (told or update_finished(app, release, manifest)) \
                    and not screen.windows(BOX_TITLE):
                handled.add(("done", window))
                time.sleep(0.5)
                screen.shoot(window, "update-finished")
                say("  update window: the run has ended, pressing OK")
                screen.press(window, "Return")
        time.sleep(0.2)
    return True


# --- report -----------------------------------------------------------------

def report(before, after, version_before, version_after, record, log_file, code, shots, server_log):
    say()
    say("What changed in the application folder:")
    changes = 0
    for path in sorted(set(before) | set(after)):
        old, new = before.get(path), after.get(path)
        if old == new:
            continue
        changes += 1
        if old is None:
            say(f"  added    {path}" + ("" if path.endswith("/") else f"  ({new[1]} bytes)"))
        elif new is None:
            say(f"  removed  {path}")
        else:
            modes = f", mode {old[2]:o}" + ("" if old[2] == new[2] else f" -> {new[2]:o}")
            say(f"  replaced {path}  ({old[1]} -> {new[1]} bytes{modes})")
    if not changes:
        say("  nothing")
    say()
    say(f"Installed version (userinfo/version): {version_before} -> {version_after}")
    say(f"Updater exit code: {code}")
    starts = open(record).read().splitlines() if os.path.exists(record) else []
    say("Relaunch: " + (starts[-1] if starts else "Kolu.exe was not started"))
    if os.path.exists(server_log):
        lines = open(server_log).read().splitlines()
        ranges = [line for line in lines if " 206 " in line]
        say(f"Server: {len(lines)} requests, {len(ranges)} of them byte ranges")
    if os.path.exists(log_file):
        say()
        say(f"Log ({log_file}), the run's main lines:")
        for line in open(log_file, encoding="utf-8", errors="replace").read().splitlines():
            if "::" in line and "rtnString" not in line:
                say("  " + line)
    if shots:
        say()
        say(f"Screenshots: {shots}")


def main():
    parser = argparse.ArgumentParser(description="Run the updater against the demo server.")
    parser.add_argument("--build", required=True)
    parser.add_argument("--out")
    parser.add_argument("--rate", default=os.environ.get("KOLU_DEMO_RATE", "256k"),
                        help="per-connection download limit (nginx notation, 0 = none)")
    parser.add_argument("--email", default=USER_EMAIL,
                        help="the user's e-mail address (nobody@example.org is unknown to the server)")
    parser.add_argument("--headless", action="store_true",
                        default=os.environ.get("KOLU_DEMO_HEADLESS") == "1")
    parser.add_argument("--lang", choices=sorted(TITLES), default="en",
                        help="the system language the updater runs under")
    args = parser.parse_args()
    global RUN_TITLE, BOX_TITLE
    RUN_TITLE, BOX_TITLE = TITLES[args.lang]

    build = os.path.abspath(args.build)
    out = os.path.abspath(args.out or os.path.join(build, "demo"))
    updater_binary = os.path.join(build, "kolu-updater")
    if not os.access(updater_binary, os.X_OK):
        fail(f"{updater_binary} is missing: build first (scripts/build)")
    headless = args.headless or not display_usable()

    release = os.path.join(out, "release")
    run = os.path.join(out, "run")
    shots = os.path.join(out, "screenshots") if headless else None
    shutil.rmtree(run, ignore_errors=True)
    if shots:
        shutil.rmtree(shots, ignore_errors=True)
        os.makedirs(shots)
    subprocess.run([sys.executable, os.path.join(SCRIPTS, "make-sample-release"), release], check=True)

    app, home, settings, record = prepare_installation(run, settings_organization(build), args.email)
    before = snapshot(app)
    say(f"Kolu {OLD_VERSION} installed in {app}")

    server, display_process, updater = None, None, None
    try:
        server, url = start_server(release, os.path.join(run, "server"), args.rate)
        with open(os.path.join(run, "server", "site", "api", "manifest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        limit = "not limited" if args.rate in ("0", "") else f"limited to {args.rate}/s per connection"
        say(f"Demo server on {url}, offering Kolu {manifest['newversion']} (downloads {limit})")
        if headless:
            display_process, display = start_xvfb()
            say(f"No display in use: running on Xvfb {display} and clicking by itself")
        else:
            display = os.environ["DISPLAY"]
            say("Click Update in the prompt, then OK when the update window has finished.")

        env = dict(os.environ,
                   HOME=home,
                   XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_RUNTIME_DIR=os.path.join(home, "runtime"),
                   TMPDIR=os.path.join(home, "tmp"),
                   DISPLAY=display,
                   QT_QPA_PLATFORM="xcb",
                   QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --no-sandbox",
                   QTWEBENGINE_DISABLE_SANDBOX="1",
                   KOLU_UPDATE_SERVER=url,
                   LANG=f"{args.lang}.UTF-8",
                   LC_ALL=f"{args.lang}.UTF-8")
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("LANGUAGE", None)
        env.pop("LC_MESSAGES", None)
        say(f"Running kolu-updater in {app}")
        updater = subprocess.Popen([updater_binary], cwd=app, env=env,
                                   stdout=open(os.path.join(run, "updater-output.txt"), "wb"),
                                   stderr=subprocess.STDOUT)
        if headless:
            drive(Screen(display, shots), updater, app, release, manifest)
            stop(updater)
        code = updater.wait()
        # Kolu.exe is started detached just before the updater ends.
        deadline = time.monotonic() + 5
        while not os.path.exists(record) and time.monotonic() < deadline:
            time.sleep(0.1)
    except KeyboardInterrupt:
        stop(updater)
        code = "interrupted"
    finally:
        stop(updater)
        stop(server)
        stop(display_process)

    report(before, snapshot(app), OLD_VERSION, stored_version(settings), record,
           os.path.join(home, ".local", "share", "korvel", "log", "qzlog.log"), code, shots,
           os.path.join(run, "server", "logs", "access.log"))
    say()
    say(f"Everything of this run is in {run}")
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
