"""Save a settings file again and again with fsclobber_save.atomic_save()
while another thread keeps reading it: the reader sees the whole old
content or the whole new, never a half-written file and never no file.
Run it: python examples/atomic_save.py
"""

import json
import os
import tempfile
import threading

from fsclobber_save import atomic_save


def main():
    with tempfile.TemporaryDirectory() as workdir:
        path = os.path.join(workdir, "settings.json")
        atomic_save(path, json.dumps({"version": 0}), encoding="utf-8")

        seen, missing, torn = set(), 0, 0
        stop = threading.Event()

        def reader():
            nonlocal missing, torn
            while not stop.is_set():
                try:
                    with open(path, "rb") as f:
                        seen.add(json.loads(f.read())["version"])
                except FileNotFoundError:
                    missing += 1
                except ValueError:
                    torn += 1

        thread = threading.Thread(target=reader)
        thread.start()
        saves = 2000
        for version in range(1, saves + 1):
            payload = {"version": version, "padding": "x" * 4096}
            atomic_save(path, json.dumps(payload), encoding="utf-8")
        stop.set()
        thread.join()

        with open(path) as f:
            final = json.load(f)["version"]
        print(f"replaced {path} {saves} times; final version {final}")
        print(
            f"the reader saw {len(seen)} distinct versions, "
            f"found the file missing {missing} times "
            f"and half-written {torn} times"
        )
        print("leftover files:", sorted(os.listdir(workdir)))
        if missing or torn or final != saves:
            raise SystemExit("atomic save failed")


if __name__ == "__main__":
    main()
