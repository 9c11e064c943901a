"""close() raises when its checkpoint is refused, after letting go of the database."""
import pytest

from quendal import DB


@pytest.mark.parametrize("leave", ["close", "with"])
def test_close_raises_when_its_checkpoint_is_refused(tmp_path, leave):
    # close() returned normally while its checkpoint refused the entry; every later open refused it.
    d = tmp_path / "db"
    db = DB(str(d))
    for i in range(100):
        db.put(f"a/{i}", '{"x":"' + "y" * 100 + '"}')
    (d / "nodes.bin.tmp").mkdir()
    (d / "nodes.bin.tmp" / "f").write_text("z")
    with pytest.raises(OSError, match=r"nodes\.bin\.tmp"):
        if leave == "close":
            db.close()
        else:
            with db:
                pass
    assert repr(db) == "DB(closed)"
    db.close()  # closed: nothing more to say
    # The lock is let go and the log keeps every write: removed, the entry no longer stands in the way.
    (d / "nodes.bin.tmp" / "f").unlink()
    (d / "nodes.bin.tmp").rmdir()
    with DB(str(d)) as again:
        assert again.get("a/99") is not None


def test_a_with_block_exception_goes_on_when_the_checkpoint_is_refused(tmp_path):
    d = tmp_path / "db"
    with pytest.raises(KeyError):
        with DB(str(d)) as db:
            for i in range(100):
                db.put(f"a/{i}", '{"x":"' + "y" * 100 + '"}')
            (d / "nodes.bin.tmp").mkdir()
            (d / "nodes.bin.tmp" / "f").write_text("z")
            raise KeyError("mine")
