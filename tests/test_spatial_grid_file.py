"""The grid image a checkpoint writes beside the topology files."""
import json
import struct

from quendal import DB


def feature(lon, lat):
    return json.dumps({"_collection": "places", "loc": {"type": "Point", "coordinates": [lon, lat]}})


def test_checkpoint_writes_the_grid_of_every_box(tmp_path):
    db = DB(str(tmp_path))
    for i in range(30):
        db.put(f"places/p{i}", feature(13.0 + i / 100, 52.0 + i / 100))
    db.put("places/square", json.dumps({"_collection": "places", "area": {
        "type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]]]}}))
    db.put("notes/n", json.dumps({"text": "no geometry"}))
    db.execute("CREATE INDEX g ON places USING spatial (loc)")
    db.remove("places/p0")
    db.compact()
    raw = (tmp_path / "spatialgrid.bin").read_bytes()
    assert raw[:8] == b"QDGRID01"
    version, cell, metas = struct.unpack_from("<IdI", raw, 8)
    assert version == 1 and 0.0005 <= cell <= 1.0
    assert metas == 30  # 29 points and the square; the removed point and the note have none
    ids = [struct.unpack_from("<Q", raw, 24 + 56 * i)[0] for i in range(metas)]
    assert ids == sorted(ids)
    db.close()
    # The file is written for readers of the directory; an open builds its own grid.
    (tmp_path / "spatialgrid.bin").write_bytes(b"garbage")
    again = DB(str(tmp_path))
    assert again.node_count() == 31
    again.close()
