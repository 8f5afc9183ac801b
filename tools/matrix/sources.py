"""Source tarballs the tools build from, fetched from the Debian mirror's
pool once into the cache and checked against the SHA-256 the table pins:
CPython for the interpreters built from source (places/built.py) and for
its Windows headers (windows.py), and zlib for the musl build."""

from __future__ import annotations

import hashlib
import os
import urllib.request

from . import debian, files, jobs, table
from .files import cache_dir


def sources_dir() -> str:
    return os.path.join(cache_dir(), "sources")


def fetch(source: table.Source, log: jobs.Log) -> str:
    """The tarball, fetched once into the cache and checked by its
    SHA-256; its path."""
    path = os.path.join(sources_dir(), os.path.basename(source.path))
    if os.path.exists(path) and digest(path) == source.sha256:
        return path
    os.makedirs(sources_dir(), exist_ok=True)
    url = f"{debian.mirror()}/{source.path}"
    log.say(f"fetching {url}")
    with urllib.request.urlopen(url, timeout=300) as response:
        data = response.read()
    found = hashlib.sha256(data).hexdigest()
    if found != source.sha256:
        raise jobs.Failed(
            f"{url} has SHA-256 {found}, not {source.sha256} as the table pins"
        )
    files.write_atomic(path, data)
    return path


def digest(path: str) -> str:
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()
