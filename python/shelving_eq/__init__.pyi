from typing import Any, TypeVar

import numpy
import numpy.typing

__version__: str

# The dtypes process() takes, as soundfile reads them; the result has the input's.
_Samples = TypeVar(
    "_Samples",
    numpy.ndarray[Any, numpy.dtype[numpy.float64]],
    numpy.ndarray[Any, numpy.dtype[numpy.float32]],
    numpy.ndarray[Any, numpy.dtype[numpy.int32]],
    numpy.ndarray[Any, numpy.dtype[numpy.int16]],
)

class Equaliser:
    def __init__(
        self,
        rate: float,
        channels: int = 1,
        *,
        low_freq: float = 500.0,
        low_gain: float = -10.0,
        high_freq: float = 4000.0,
        high_gain: float = 2.0,
    ) -> None: ...
    @property
    def rate(self) -> float: ...
    @property
    def channels(self) -> int: ...
    low_freq: float
    low_gain: float
    high_freq: float
    high_gain: float
    def process(self, x: _Samples) -> _Samples: ...
    def reset(self) -> None: ...
    def response(self, frequencies: numpy.typing.ArrayLike) -> numpy.ndarray[Any, numpy.dtype[numpy.float64]]: ...

def process(
    x: _Samples,
    rate: float,
    *,
    low_freq: float = ...,
    low_gain: float = ...,
    high_freq: float = ...,
    high_gain: float = ...,
) -> _Samples: ...
