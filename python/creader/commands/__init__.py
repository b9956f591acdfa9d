"""The tool's commands, one module each: `run(...)` does the command and returns
its exit status. Commands use the library modules of `creader`, never each other;
`creader.__main__` parses the command line and calls them."""
