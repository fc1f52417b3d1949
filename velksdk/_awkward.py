"""A small stand-in for the awkward array library, used only when awkward is not installed.

It offers what the binned data callbacks need: from_numpy of a one-dimensional (structured) array
and unflatten into one list of records per bin. A jagged Array has len(), indexing by bin (a NumPy
slice of that bin's records), fields and to_list().
"""

import numpy as np

__all__ = ["Array", "from_numpy", "unflatten"]


class Array:
    """A flat array, or a jagged one (one variable-length list per outer index)."""

    def __init__(self, content, offsets=None):
        self._content = np.asarray(content)
        self._offsets = None if offsets is None else np.asarray(offsets, dtype=np.int64)

    @property
    def fields(self):
        names = self._content.dtype.names
        return list(names) if names else []

    def __len__(self):
        return len(self._content) if self._offsets is None else len(self._offsets) - 1

    def __getitem__(self, index):
        if self._offsets is None:
            return self._content[index]
        if isinstance(index, str):
            return Array(self._content[index], self._offsets)
        n = len(self)
        if not isinstance(index, (int, np.integer)):
            raise TypeError("only integer bin indices are supported")
        i = int(index) + n if index < 0 else int(index)
        if not 0 <= i < n:
            raise IndexError(f"bin index {index} out of range for {n} bins")
        return self._content[self._offsets[i]:self._offsets[i + 1]]

    def __iter__(self):
        for i in range(len(self)):
            yield self[i]

    def to_list(self):
        def record(r):
            return {k: r[k].item() for k in self.fields} if self.fields else r.item()
        if self._offsets is None:
            return [record(r) for r in self._content]
        return [[record(r) for r in part] for part in self]

    def __repr__(self):
        return f"<Array {self.to_list()!r}>"


def from_numpy(array):
    """Wraps a one-dimensional NumPy array."""
    array = np.asarray(array)
    if array.ndim != 1:
        raise ValueError("the stand-in takes one-dimensional arrays only")
    return Array(array)


def unflatten(array, counts):
    """Splits a flat array into consecutive lists of the given lengths."""
    content = array._content if isinstance(array, Array) else np.asarray(array)
    counts = np.asarray(counts)
    if counts.ndim != 1 or (counts.size and counts.min() < 0):
        raise ValueError("counts must be a one-dimensional array of non-negative lengths")
    offsets = np.zeros(len(counts) + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    if offsets[-1] != len(content):
        raise ValueError(f"counts add up to {offsets[-1]}, the array has {len(content)} elements")
    return Array(content, offsets)
