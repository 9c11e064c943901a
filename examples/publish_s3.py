"""Publish a database directory to S3 so that DB.open_s3 can read it in place.

    python3 examples/publish_s3.py DB_DIR s3://bucket/prefix [--endpoint URL] [--generation N]

Credentials come from boto3's usual places (environment, ~/.aws). The database must not be
open for writing meanwhile: it is compacted first, so that everything is in the data files.
A path that holds no database is refused (exit status 1), and nothing is created or sent.
"""
import argparse
import json
import sys
import time
import zlib
from pathlib import Path

import boto3

from quendal import DB

SKIP = {"db.lock", "wal.log"}
# Every database directory holds one of these: opening any other path would make an empty
# database there (a mistyped path, say) and publish that.
DATABASE_FILES = ("snapshot.json", "nodes.bin", "wal.log")


class NoDatabase(Exception):
    pass


def publish(directory, url, endpoint=None, generation=1):
    directory = Path(directory)
    if not any((directory / name).is_file() for name in DATABASE_FILES):
        raise NoDatabase(f"{directory} holds no quendal database (none of {', '.join(DATABASE_FILES)}); "
                         "nothing was published")
    with DB(str(directory)) as db:
        db.compact()
    bucket, _, prefix = url.removeprefix("s3://").partition("/")
    prefix = prefix.strip("/")
    s3 = boto3.client("s3", endpoint_url=endpoint)
    segments = []
    for f in sorted(directory.iterdir()):
        if not f.is_file() or f.name in SKIP:
            continue
        data = f.read_bytes()
        s3.put_object(Bucket=bucket, Key=f"{prefix}/{f.name}" if prefix else f.name, Body=data)
        segments.append({"name": f.name, "size": len(data), "crc32": zlib.crc32(data)})
    # Written last: a reader sees the new manifest only once every file it names is there.
    manifest = {"version": 1, "generation": generation, "segments": segments, "created_unix": int(time.time())}
    key = f"{prefix}/manifest.json" if prefix else "manifest.json"
    s3.put_object(Bucket=bucket, Key=key, Body=json.dumps(manifest).encode())
    return manifest


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("directory")
    ap.add_argument("url")
    ap.add_argument("--endpoint")
    ap.add_argument("--generation", type=int, default=1)
    args = ap.parse_args()
    try:
        m = publish(args.directory, args.url, args.endpoint, args.generation)
    except NoDatabase as e:
        sys.exit(f"publish_s3: {e}")
    print(f"published {len(m['segments'])} files to {args.url}")
