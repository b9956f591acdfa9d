"""Tools around the _creader extension module."""
