"""Tools around the _creader extension module."""

from creader.frame_text import describe

__all__ = ["describe"]
