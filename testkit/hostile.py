"""Argument objects whose Python code runs while the module converts them, and exceptions for
that code to raise.

Where an object is given an exception instance to raise, it raises that very instance, so that
a test can tell it from a copy. Raising one instance again and again lengthens its traceback;
code that repeats a call many times (the soak) clears it after each call.
"""


def raise_(error):
    raise error


class TypeErrorSubclass(TypeError):
    """Not a plain TypeError: passed through, never prefixed."""


class Interrupt(KeyboardInterrupt):
    pass


class Halt(BaseException):
    """Not an Exception at all."""


class Unprintable:
    """str() of it fails: a TypeError carrying it has no text."""

    def __str__(self):
        raise ValueError("no text")


class OddInt(int):
    """An int subclass converts by its value; an __index__ call would surface as the
    AssertionError."""

    def __index__(self):
        raise AssertionError("__index__ of an int subclass was called")


class IndexLike:
    """Not an int, but has __index__, which returns `result` or raises it. `log`, where given,
    records each call; `hook` runs first (a point where other code can run mid-conversion)."""

    def __init__(self, result, log=None, hook=None):
        self.result, self.log, self.hook = result, log, hook

    def __repr__(self):
        return "IndexLike({!r})".format(self.result)

    def __index__(self):
        if self.hook is not None:
            self.hook()
        if self.log is not None:
            self.log.append("__index__")
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class Sequence:
    """A sequence served by __getitem__ alone (the old protocol). `length` is what __len__
    reports, or the exception it raises: only a capacity hint, whatever it is."""

    def __init__(self, data, length=None):
        self.data = list(data)
        self.length = length

    def __len__(self):
        if self.length is None:
            return len(self.data)
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, index):
        return self.data[index]


class FailingIteration(Sequence):
    """Iterates its items, then raises `error` from the iterator."""

    def __init__(self, error, data=b"\x01\x02"):
        super().__init__(data)
        self.error = error

    def __iter__(self):
        for item in self.data:
            yield item
        raise self.error


class FailingIter(Sequence):
    """__iter__ itself raises `result`, or returns it although it is not an iterator."""

    def __init__(self, result):
        super().__init__(b"")
        self.result = result

    def __iter__(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class StrSubclass(str):
    pass


class KeywordShownAs(str):
    """A keyword whose str() differs from its text: a message shows str()."""

    def __str__(self):
        return "shown"


class Outer:
    class Inner:
        pass


def odd_qualname(getter):
    """An instance of a class whose type reports __qualname__ through `getter()`."""

    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                return getter()
            return super().__getattribute__(name)

    return Meta("Odd", (), {})()

