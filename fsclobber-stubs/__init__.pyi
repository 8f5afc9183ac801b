from _typeshed import ReadableBuffer

# str, or bytes-like (bytes, bytearray, memoryview, ...) decoded with the
# file-system encoding.  Path objects are refused: pass os.fspath(path).
def replace(
    old: str | ReadableBuffer, new: str | ReadableBuffer, /
) -> None: ...
